// Two ways of writing a SHA-256 digest in base 62 that give the same digits: one byte divided by
// 62 a step, which a 32-bit device runs (no 64-bit divide from the runtime library, less flash),
// and 32-bit limbs divided by 62^5, which a factory host's batch runs in a tenth of the steps.
// Both are inline: a program carries only the one it calls, and the tests check each against the
// other in every build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "secrets.hpp"
#include "sha256.hpp"

constexpr const char *kBase62Alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Writes the digits of the digest, read as one big-endian number, least significant first, into
// `digits` (places) and their count into *count; the last is the most significant non-zero digit
// ("0" alone for zero). 0, or -1 once the digits would not fit; on success the work copy of the
// number is wiped.
inline int base62_digits_bytewise(const Sha256Digest &digest, char *digits, std::size_t places,
                                  std::size_t *count) {
    Sha256Digest work = digest;
    std::size_t length = work.size();
    *count = 0;
    do {
        unsigned remainder = 0;
        std::size_t stored = 0;
        for (std::size_t i = 0; i < length; ++i) {
            unsigned x = remainder * 256 + work[i];
            unsigned quotient = x / 62;
            remainder = x % 62;
            if (quotient != 0 || stored != 0)
                work[stored++] = static_cast<std::uint8_t>(quotient);
        }
        length = stored;
        if (*count == places)
            return -1;
        digits[(*count)++] = kBase62Alphabet[remainder];
    } while (length != 0);
    wipe(work.data(), work.size());
    return 0;
}

// Long division of eight 32-bit limbs by 62^5: five digits a pass, and two passes share one loop,
// the second dividing each quotient limb as the first produces it, so that their chains of
// dependent steps overlap. The last group stops at its most significant non-zero digit.
inline int base62_digits_by_limbs(const Sha256Digest &digest, char *digits, std::size_t places,
                                  std::size_t *count) {
    constexpr std::uint64_t kGroup = 62ull * 62 * 62 * 62 * 62;
    constexpr unsigned kGroupDigits = 5;
    std::array<std::uint32_t, kSha256DigestSize / 4> work;
    for (std::size_t i = 0; i < work.size(); ++i)
        work[i] = static_cast<std::uint32_t>(digest[4 * i]) << 24 |
                  static_cast<std::uint32_t>(digest[4 * i + 1]) << 16 |
                  static_cast<std::uint32_t>(digest[4 * i + 2]) << 8 |
                  static_cast<std::uint32_t>(digest[4 * i + 3]);
    *count = 0;
    auto append = [&](std::uint32_t group, bool last) {
        for (unsigned k = 0; k < kGroupDigits; ++k) {
            if (k > 0 && group == 0 && last)
                break;
            if (*count == places)
                return false;
            digits[(*count)++] = kBase62Alphabet[group % 62];
            group /= 62;
        }
        return true;
    };
    std::size_t first = 0;  // first non-zero limb
    while (first < work.size() && work[first] == 0)
        ++first;
    do {
        std::uint64_t low = 0, high = 0, between = 0;
        for (std::size_t i = first; i < work.size(); ++i) {
            std::uint64_t x = low << 32 | work[i];
            std::uint64_t q = x / kGroup;
            low = x % kGroup;
            between |= q;
            std::uint64_t y = high << 32 | q;
            work[i] = static_cast<std::uint32_t>(y / kGroup);
            high = y % kGroup;
        }
        while (first < work.size() && work[first] == 0)
            ++first;
        if (!append(static_cast<std::uint32_t>(low), between == 0) ||
            (between != 0 && !append(static_cast<std::uint32_t>(high), first == work.size())))
            return -1;
    } while (first < work.size());
    wipe(work.data(), sizeof work);
    return 0;
}
