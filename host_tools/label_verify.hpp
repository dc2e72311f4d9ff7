// zu-factory-label --verify: whether a shadow file stores hashes of exactly a label's passwords.
#pragma once

#include <cstddef>
#include <string_view>

// The largest shadow file the check reads; a larger one is refused.
constexpr std::size_t kMaxShadowSize = 1 << 20;

// Reads a whole shadow file, a pipe's included (waiting for its data), into a heap buffer the
// caller frees; null when it cannot be read or holds kMaxShadowSize bytes or more.
char *read_shadow_copy(const char *path, std::size_t *length);

// 0 when user's stored hash (a SHA-512 crypt hash) is a hash of password; -1 when it is not, or
// when the user has no entry or its hash is of another kind.
int verify_stored_hash(std::string_view shadow, const char *user, const char *password);
