/*
 * Turns an account's password into a SHA-512 crypt string. 16 random bytes from getrandom become a
 * "$6$...$" salt setting, crypt hashes the password with it, and the result is copied into the
 * entry after its prefix and length are checked. Once the random bytes are obtained, they and the
 * setting are wiped whatever the outcome.
 */
#include "shadow_hash.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secrets.hpp"

namespace {

// Exactly 64 characters, so byte & 0x3f reaches each one; for example, byte 0xff gives index 63,
// "/".
constexpr const char *kSaltAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
constexpr const char *kSha512Prefix = "$6$";

// Blocks until the kernel's pool is ready; short reads and interrupted calls are carried on.
int fill_random(std::array<std::uint8_t, kSaltBytes> *random) {
    std::size_t have = 0;
    while (have < random->size()) {
        ssize_t got = getrandom(random->data() + have, random->size() - have, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        have += static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace

void make_salt_setting(const std::array<std::uint8_t, kSaltBytes> &random, char *setting) {
    std::size_t at = 0;
    for (const char *p = kSha512Prefix; *p != '\0'; ++p)
        setting[at++] = *p;
    for (std::uint8_t byte : random)
        setting[at++] = kSaltAlphabet[byte & 0x3f];
    setting[at++] = '$';
    // The written length is 3 + 16 + 1 plus the terminator, 21 of the kSaltTextSize places.
    setting[at] = '\0';
}

Failure make_shadow_hash(AccountEntry *entry) {
    std::array<std::uint8_t, kSaltBytes> random;
    std::array<char, kSaltTextSize> setting{};
    if (fill_random(&random) != 0)
        return Failure::kRandomSalt;
    make_salt_setting(random, setting.data());
    const char *hash = crypt(entry->password.data(), setting.data());
    Failure result = Failure::kNone;
    // Anything not beginning "$6$", a null result included, is refused, so no other kind of hash
    // is ever stored.
    if (hash == nullptr || std::strncmp(hash, kSha512Prefix, std::strlen(kSha512Prefix)) != 0) {
        result = Failure::kCryptFailed;
    } else {
        // Copied out of crypt's own result buffer; a hash that would not fit whole is reported
        // rather than truncated.
        int length =
            std::snprintf(entry->shadow_hash.data(), entry->shadow_hash.size(), "%s", hash);
        if (length < 0 || static_cast<std::size_t>(length) >= entry->shadow_hash.size())
            result = Failure::kHashTooLong;
    }
    wipe(random.data(), random.size());
    wipe(setting.data(), setting.size());
    return result;
}
