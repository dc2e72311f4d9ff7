// The zero fill for whatever held secret or identifying data.
#pragma once

#include <cstddef>

// Zeroes `length` bytes one at a time through a volatile pointer, so the store is never dropped.
void wipe(void *buffer, std::size_t length);
