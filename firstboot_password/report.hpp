// The provisioner's only reporting channel, which only its run control calls.
#pragma once

#include <cstddef>

constexpr const char *kLogIdent = "zu-firstboot-password";

// Logs one message at LOG_ERR to the auth facility, opening and closing the log around it.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
