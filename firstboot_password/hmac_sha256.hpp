// HMAC-SHA256 (RFC 2104) on our own SHA-256, for the keyed factory passwords.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256.hpp"

constexpr std::size_t kHmacMaxKeySize = kSha256BlockSize;

// A key made ready once: the states after its inner and outer padded blocks. Secret.
struct HmacSha256Key {
    Sha256Context inner;
    Sha256Context outer;
};

// Prepares a key of at most 64 bytes (longer keys are not used here; RFC 2104 would hash them).
void hmac_sha256_key(HmacSha256Key *hmac, const std::uint8_t *key, std::size_t length);

// The MAC of `length` bytes under a prepared key. `work` is the caller's scratch, left holding
// secrets for the caller to wipe: a batch wipes it once, not once a call.
void hmac_sha256(const HmacSha256Key *hmac, Sha256Context *work, const void *data,
                 std::size_t length, Sha256Digest *mac);
