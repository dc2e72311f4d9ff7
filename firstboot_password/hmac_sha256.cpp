#include "hmac_sha256.hpp"

#include <array>

#include "secrets.hpp"

void hmac_sha256_key(HmacSha256Key *hmac, const std::uint8_t *key, std::size_t length) {
    std::array<std::uint8_t, kSha256BlockSize> pad{};
    for (std::size_t i = 0; i < pad.size(); ++i)
        pad[i] = static_cast<std::uint8_t>((i < length ? key[i] : 0) ^ 0x36);
    sha256_init(&hmac->inner);
    sha256_update(&hmac->inner, pad.data(), pad.size());
    // 0x36 ^ 0x5c turns the inner pad into the outer one without touching the key again.
    for (std::uint8_t &byte : pad)
        byte = static_cast<std::uint8_t>(byte ^ (0x36 ^ 0x5c));
    sha256_init(&hmac->outer);
    sha256_update(&hmac->outer, pad.data(), pad.size());
    wipe(pad.data(), pad.size());
}

void hmac_sha256(const HmacSha256Key *hmac, Sha256Context *work, const void *data,
                 std::size_t length, Sha256Digest *mac) {
    // The inner digest goes where the MAC will: no other buffer holds it.
    *work = hmac->inner;
    sha256_update(work, data, length);
    sha256_final(work, mac);
    *work = hmac->outer;
    sha256_update(work, mac->data(), mac->size());
    sha256_final(work, mac);
}
