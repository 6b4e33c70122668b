/*
 * Checks the SHA-1 routines against known digests and checks the hex formatter and the file
 * hasher. Each case goes through sha1_hex, which hashes a buffer and then formats it. The same
 * expected strings are reused for the file and empty-file cases.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/sha1.h"
#include "core_tempdir.h"

namespace {

// Hashes a buffer and returns the lowercase hex text: two characters per digest byte plus the
// terminator that sha1_to_str writes.
std::string sha1_hex(const std::string &message) {
    uint8_t digest[SHA1_SIZE];
    sha1(digest, message.data(), message.size());
    char text[SHA1_SIZE * 2 + 1];
    sha1_to_str(text, digest);
    return text;
}

struct Sha1Case {
    const char *name;
    std::string message;
    const char *digest;
};

TEST(CoreSha1, PublishedVectors) {
    // The 55-, 56- and 64-byte runs sit on the padding boundary. 55 bytes plus the 0x80 marker
    // plus the 8-byte length fill exactly one 64-byte block, while 56 bytes forces a second block.
    const Sha1Case cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"55 bytes", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"56 bytes", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {"64 bytes", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {"million", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"fox", "The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sha1_hex(c.message), c.digest) << c.name;
}

TEST(CoreSha1, ToStrIsLowercaseAndTerminated) {
    uint8_t digest[SHA1_SIZE];
    for (int i = 0; i < SHA1_SIZE; i++)
        digest[i] = static_cast<uint8_t>(0xA0 + i);
    // One byte larger than needed and prefilled with 'X'. The check on the last byte proves the
    // formatter writes 40 characters and a terminator and nothing past them.
    char text[SHA1_SIZE * 2 + 2];
    memset(text, 'X', sizeof text);
    sha1_to_str(text, digest);
    EXPECT_STREQ(text, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    EXPECT_EQ(text[SHA1_SIZE * 2 + 1], 'X');
}

TEST(CoreSha1, FileMatchesBuffer) {
    CoreTempDir dir;
    FILE *file = fopen("data.bin", "wb");
    ASSERT_NE(file, nullptr);
    fputs("abc", file);
    fclose(file);
    uint8_t digest[SHA1_SIZE];
    // sha1_file returns 1 when the file was hashed and 0 when it could not be opened, as
    // MissingFileFails shows.
    ASSERT_EQ(sha1_file("data.bin", digest), 1);
    char text[41];
    sha1_to_str(text, digest);
    EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");

    file = fopen("empty.bin", "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    // A zero-length file must give the same digest as the empty buffer above.
    ASSERT_EQ(sha1_file("empty.bin", digest), 1);
    sha1_to_str(text, digest);
    EXPECT_STREQ(text, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CoreSha1, MissingFileFails) {
    CoreTempDir dir;
    uint8_t digest[SHA1_SIZE];
    EXPECT_EQ(sha1_file("nothing-here.png", digest), 0);
}

} // namespace
