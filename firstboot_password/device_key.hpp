// The per-device key of the keyed factory passwords, and the factory's master key: 32 bytes kept
// as 64 lower-case hex digits in a file that only its owner may touch.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "hmac_sha256.hpp"

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kKeyHexLength = 2 * kKeySize;

using KeyBytes = std::array<std::uint8_t, kKeySize>;
using KeyHex = std::array<char, kKeyHexLength + 1>;

// Why a key file was refused; the caller words it.
enum class KeyFileStatus {
    kOk,
    kUnreadable,    // missing or a failed read; errno says why
    kNotRegular,    // a directory, FIFO, device or the like
    kWrongOwner,    // not owned by the account that must own it
    kOpenToOthers,  // a permission bit for group or others
    kMalformed,     // not exactly 64 lower-case hex digits and an optional line feed
};

// Reads the key file at path, owned by `owner` with no permission bits for group or others,
// without ever waiting on it. On kOk the key is in `key`, otherwise `key` is zero; the file's
// text is wiped either way.
KeyFileStatus read_key_file(const char *path, uid_t owner, KeyBytes *key);

// The device key the factory writes into a device's factory data: HMAC-SHA256 under the master
// key over the MAC line as the kernel writes it. `work` is left holding secrets, as in hmac_sha256.
void derive_device_key(const HmacSha256Key *master, Sha256Context *work, const char *mac_line,
                       KeyBytes *device_key);

// The key file's form of a key: 64 lower-case hex digits, terminated.
void key_to_hex(const KeyBytes &key, KeyHex *hex);
