/*
 * Computes SHA-256 incrementally. sha256_init loads the starting state, and sha256_update feeds
 * bytes, buffering a partial block in the context and compressing each full 64-byte block.
 * sha256_final pads, appends the bit length and writes the digest big-endian. compress is chosen
 * at build time: 64-bit hosts get an unrolled form with a 16-word rolling schedule, and other
 * targets a plain 64-word loop; both wipe their schedule. After sha256_final the state is not
 * reset, so a context must be reinitialised or overwritten before reuse.
 */
#include "sha256.hpp"

#include <cstdint>
#include <cstring>

#include "secrets.hpp"

namespace {

// One constant per round, in round order; the unrolled compress reads them sixteen at a time from
// kRoundConstants[i].
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie in 1..31, because n of 0 would shift a 32-bit value by 32, which is undefined; every
// caller passes a fixed nonzero count.
constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

// Bytes are assembled one at a time: the block may sit at any address, and MIPS traps
// unaligned word loads.
inline void load_words(const std::uint8_t *block, std::uint32_t *w) {
    for (unsigned i = 0; i < 16; ++i) {
        // Big-endian: byte 4i becomes the word's top byte, so bytes 01 02 03 04 give 0x01020304.
        w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 3]);
    }
}

// Adds the working variables into the chaining state and counts the block.
inline void add_block(Sha256Context *ctx, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                      std::uint32_t d, std::uint32_t e, std::uint32_t f, std::uint32_t g,
                      std::uint32_t h) {
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
    // 512 bits per compressed block; while fill is below 64, the message length so far is
    // bit_count plus 8 * fill.
    ctx->bit_count += kSha256BlockSize * 8;
}

#if UINTPTR_MAX > 0xffffffffu
// A factory host compresses whole production batches: the rounds unrolled with the working
// variables renamed, not moved, and the schedule kept as its last 16 words. The device keeps the
// plain loop below, a fraction of the flash.
// The sums nest their rotations, so that each needs one copy of its input, not three.
constexpr std::uint32_t big_sigma0(std::uint32_t a) {
    return rotr(rotr(rotr(a, 9) ^ a, 11) ^ a, 2);  // rotr 2 ^ rotr 13 ^ rotr 22
}
constexpr std::uint32_t big_sigma1(std::uint32_t e) {
    return rotr(rotr(rotr(e, 14) ^ e, 5) ^ e, 6);  // rotr 6 ^ rotr 11 ^ rotr 25
}
constexpr std::uint32_t small_sigma0(std::uint32_t x) {
    return rotr(rotr(x, 11) ^ x, 7) ^ (x >> 3);  // rotr 7 ^ rotr 18 ^ shr 3
}
constexpr std::uint32_t small_sigma1(std::uint32_t x) {
    return rotr(rotr(x, 2) ^ x, 17) ^ (x >> 10);  // rotr 17 ^ rotr 19 ^ shr 10
}

// One round, the working variables renamed by the caller instead of moved.
inline void compress_round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t &d,
                           std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t &h,
                           std::uint32_t kw) {
    std::uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + kw;
    // d receives the new e and h the new a, so the caller's next round passes h in a's place and d
    // in e's.
    d += t1;
    h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));
}

void compress(Sha256Context *ctx, const std::uint8_t *block) {
    std::array<std::uint32_t, 16> w;
    load_words(block, w.data());
    std::uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    std::uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (unsigned i = 0; i < 64; i += 16) {
        if (i > 0) {
            // The ring holds W[t-16..t-1] for t = i + j: w[(j+1)&15] is W[t-15], w[(j+9)&15] is
            // W[t-7], and w[(j+14)&15] is W[t-2], already updated this pass once j is 2 or more.
            // For example, at i = 16 and j = 0, W16 is built from W0, W1, W9 and W14.
            for (unsigned j = 0; j < 16; ++j)
                w[j] += small_sigma0(w[(j + 1) & 15]) + w[(j + 9) & 15] +
                        small_sigma1(w[(j + 14) & 15]);
        }
        const std::uint32_t *k = &kRoundConstants[i];
        // Each round shifts the names one place; after eight rounds they are back in order, so
        // sixteen leave a through h where add_block expects them.
        compress_round(a, b, c, d, e, f, g, h, k[0] + w[0]);
        compress_round(h, a, b, c, d, e, f, g, k[1] + w[1]);
        compress_round(g, h, a, b, c, d, e, f, k[2] + w[2]);
        compress_round(f, g, h, a, b, c, d, e, k[3] + w[3]);
        compress_round(e, f, g, h, a, b, c, d, k[4] + w[4]);
        compress_round(d, e, f, g, h, a, b, c, k[5] + w[5]);
        compress_round(c, d, e, f, g, h, a, b, k[6] + w[6]);
        compress_round(b, c, d, e, f, g, h, a, k[7] + w[7]);
        compress_round(a, b, c, d, e, f, g, h, k[8] + w[8]);
        compress_round(h, a, b, c, d, e, f, g, k[9] + w[9]);
        compress_round(g, h, a, b, c, d, e, f, k[10] + w[10]);
        compress_round(f, g, h, a, b, c, d, e, k[11] + w[11]);
        compress_round(e, f, g, h, a, b, c, d, k[12] + w[12]);
        compress_round(d, e, f, g, h, a, b, c, k[13] + w[13]);
        compress_round(c, d, e, f, g, h, a, b, k[14] + w[14]);
        compress_round(b, c, d, e, f, g, h, a, k[15] + w[15]);
    }
    add_block(ctx, a, b, c, d, e, f, g, h);
    // The schedule is password material on the stack; leave none of it behind.
    wipe(w.data(), sizeof w);
}

#else
void compress(Sha256Context *ctx, const std::uint8_t *block) {
    std::array<std::uint32_t, 64> w;
    load_words(block, w.data());
    // Expands the 16 loaded words to all 64 schedule words before any round runs.
    for (unsigned i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    std::uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (unsigned i = 0; i < 64; ++i) {
        std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t ch = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
        std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = s0 + maj;
        // Moves each working variable one place along, with e and a taking the round's two new
        // values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    add_block(ctx, a, b, c, d, e, f, g, h);
    // The schedule is password material on the stack; leave none of it behind.
    wipe(w.data(), sizeof w);
}

#endif

}  // namespace

void sha256_init(Sha256Context *ctx) {
    ctx->state = kInitialState;
    ctx->bit_count = 0;
    ctx->block = {};
    ctx->fill = 0;
}

void sha256_update(Sha256Context *ctx, const void *data, std::size_t length) {
    const std::uint8_t *bytes = static_cast<const std::uint8_t *>(data);
    while (length > 0) {
        // Whole blocks are compressed where they are: a key's padded block is one.
        if (ctx->fill == 0 && length >= kSha256BlockSize) {
            compress(ctx, bytes);
            bytes += kSha256BlockSize;
            length -= kSha256BlockSize;
            continue;
        }
        // For example, with fill 60 and 10 bytes, 4 bytes complete the block and compress it, and
        // the other 6 start a new block, leaving fill 6.
        std::size_t room = kSha256BlockSize - ctx->fill;
        std::size_t take = length < room ? length : room;
        std::memcpy(ctx->block.data() + ctx->fill, bytes, take);
        ctx->fill += static_cast<std::uint32_t>(take);
        bytes += take;
        length -= take;
        if (ctx->fill == kSha256BlockSize) {
            compress(ctx, ctx->block.data());
            ctx->fill = 0;
        }
    }
}

void sha256_final(Sha256Context *ctx, Sha256Digest *digest) {
    // Taken before any padding block is compressed, since each compression raises bit_count too.
    std::uint64_t total_bits = ctx->bit_count + static_cast<std::uint64_t>(ctx->fill) * 8;
    std::uint32_t at = ctx->fill;
    // fill is always below 64 here, so the 0x80 marker always fits.
    ctx->block[at++] = 0x80;
    // The length needs the last 8 bytes. Fill 55 leaves them free after the marker, while fill 56
    // sets at to 57 and forces one extra block of padding.
    if (at > kSha256BlockSize - 8) {
        std::memset(ctx->block.data() + at, 0, kSha256BlockSize - at);
        compress(ctx, ctx->block.data());
        at = 0;
    }
    std::memset(ctx->block.data() + at, 0, kSha256BlockSize - 8 - at);
    // Stores the length big-endian in bytes 56 to 63.
    for (unsigned i = 0; i < 8; ++i)
        ctx->block[kSha256BlockSize - 1 - i] = static_cast<std::uint8_t>(total_bits >> (8 * i));
    compress(ctx, ctx->block.data());
    ctx->fill = 0;
    // Writes each state word big-endian, state[0] first, giving the 32-byte digest.
    for (unsigned i = 0; i < 8; ++i) {
        (*digest)[4 * i] = static_cast<std::uint8_t>(ctx->state[i] >> 24);
        (*digest)[4 * i + 1] = static_cast<std::uint8_t>(ctx->state[i] >> 16);
        (*digest)[4 * i + 2] = static_cast<std::uint8_t>(ctx->state[i] >> 8);
        (*digest)[4 * i + 3] = static_cast<std::uint8_t>(ctx->state[i]);
    }
}
