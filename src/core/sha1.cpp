// SHA-1 digests (FIPS 180-1). The working state is local to each call, so digests on
// different threads never disturb each other.
#include "core/sha1.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/easy.h"
#include "core/log.h"

namespace {

// Block size in bytes; the split into whole blocks and the padded tail in sha1 depends on it.
constexpr size_t SHA1_BLOCK = 64;

// The only shift counts used in this file are 1, 5 and 30, so neither shift is ever by 0 or 32
// bits, which would be undefined for a 32-bit value.
uint32_t sha1_rotate(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// Folds one 64-byte block into the five-word running state: each group of four bytes is read
// big-endian into w[0..15], then the block's 80 rounds run.
void sha1_block(uint32_t state[5], const uint8_t block[SHA1_BLOCK]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = static_cast<uint32_t>(block[i * 4]) << 24 | static_cast<uint32_t>(block[i * 4 + 1]) << 16 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 8 | static_cast<uint32_t>(block[i * 4 + 3]);
    for (int i = 16; i < 80; i++)
        w[i] = sha1_rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Rounds 0-19, 20-39, 40-59 and 60-79 each use their own mixing function f and constant k.
    // Rounds 20-39 and 60-79 share the parity function but not k.
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = sha1_rotate(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = sha1_rotate(b, 30);
        b = a;
        a = t;
    }
    // Adding the round result back into the incoming state is what chains one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

void sha1(uint8_t digest[SHA1_SIZE], const void *data, size_t length) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The length is rounded down to whole blocks. For example, 100 bytes gives whole 64, so one
    // block is hashed here and 36 bytes are left for the tail.
    size_t whole = length - length % SHA1_BLOCK;
    for (size_t offset = 0; offset < whole; offset += SHA1_BLOCK)
        sha1_block(state, bytes + offset);

    // The tail, the 0x80 marker, zeros and the length in bits: one or two final blocks.
    uint8_t tail[SHA1_BLOCK * 2] = {};
    size_t rest = length - whole;
    if (rest)
        memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    // With 36 bytes left, 36 + 1 + 8 = 45 fits in one block. With 56 left, the 65 bytes do not
    // fit, so two blocks are used. The remainder is at most 63, so the marker always lands inside
    // tail.
    size_t tail_size = rest + 1 + 8 <= SHA1_BLOCK ? SHA1_BLOCK : SHA1_BLOCK * 2;
    // The length in bits goes big-endian into the last 8 bytes of the tail. For example, 100 bytes
    // is 800 bits (0x320), so the tail ends in 0x03 0x20.
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; i++)
        tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t offset = 0; offset < tail_size; offset += SHA1_BLOCK)
        sha1_block(state, tail + offset);

    // The state words are written out big-endian, 4 bytes each, giving the 20-byte digest.
    for (int i = 0; i < 5; i++) {
        digest[i * 4] = static_cast<uint8_t>(state[i] >> 24);
        digest[i * 4 + 1] = static_cast<uint8_t>(state[i] >> 16);
        digest[i * 4 + 2] = static_cast<uint8_t>(state[i] >> 8);
        digest[i * 4 + 3] = static_cast<uint8_t>(state[i]);
    }
}

// Writes the high nibble first, so byte 0xa9 becomes "a9". out must hold 41 bytes.
void sha1_to_str(char *out, const uint8_t digest[SHA1_SIZE]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < SHA1_SIZE; i++) {
        out[i * 2] = hex[digest[i] >> 4];
        out[i * 2 + 1] = hex[digest[i] & 15];
    }
    out[SHA1_SIZE * 2] = '\0';
}

int sha1_file(const char *path, uint8_t digest[SHA1_SIZE]) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        log_printf(nullptr, LOG_WARNING, "sha1_file: unable to open [%s]: %s", path, strerror(errno));
        return 0;
    }
    // size stays -1 when the seek fails, so the single check below covers both the seek and ftell
    // failing.
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        log_printf(nullptr, LOG_WARNING, "sha1_file: unable to open [%s]: %s", path, strerror(errno));
        fclose(file);
        return 0;
    }
    auto *buffer = static_cast<uint8_t *>(EASY_MALLOC(static_cast<size_t>(size)));
    if (!buffer) {
        fclose(file);
        return 0;
    }
    size_t got = fread(buffer, 1, static_cast<size_t>(size), file);
    // The error flag is read before fclose, because the stream cannot be asked afterwards.
    int read_error = ferror(file);
    fclose(file);
    // A short read, such as a file that shrank after its size was taken, is refused rather than
    // hashed.
    if (read_error || got != static_cast<size_t>(size)) {
        log_printf(nullptr, LOG_WARNING, "sha1_file: unable to read [%s]", path);
        _free(buffer);
        return 0;
    }
    sha1(digest, buffer, got);
    _free(buffer);
    return 1;
}
