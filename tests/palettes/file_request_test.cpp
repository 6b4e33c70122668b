// The registration table of deliverable files.
#include <cstring>
#include <string>

#include "core/sha1.h"
#include "palette_fixture.h"

namespace {

using FileRequest = PaletteFixture;

TEST_F(FileRequest, RegistersPathAndDigest) {
    write("tex/a.png", "first file");
    write("tex/b.png", std::string(70000, 'b'));
    EXPECT_EQ(request_file_add("tex/a.png"), 1);
    EXPECT_EQ(request_file_add("tex/b.png"), 1);
    EXPECT_EQ(file_request[0].in_use, 1);
    EXPECT_STREQ(file_request[0].path, "tex/a.png");
    uint8_t digest[SHA1_SIZE];
    sha1(digest, "first file", 10);
    EXPECT_EQ(memcmp(file_request[0].sha1, digest, SHA1_SIZE), 0);
    const std::string big(70000, 'b');
    sha1(digest, big.data(), big.size());
    EXPECT_STREQ(file_request[1].path, "tex/b.png");
    EXPECT_EQ(memcmp(file_request[1].sha1, digest, SHA1_SIZE), 0);
    EXPECT_EQ(file_request[2].in_use, 0);
}

TEST_F(FileRequest, SameFileTwiceGivesTwoEntries) {
    write("a.png", "x");
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_EQ(registered("a.png"), 2);
    EXPECT_EQ(memcmp(file_request[0].sha1, file_request[1].sha1, SHA1_SIZE), 0);
}

TEST_F(FileRequest, UnreadableFileLeavesTheEntryFree) {
    write("a.png", "x");
    EXPECT_EQ(request_file_add("missing.png"), 0);
    EXPECT_TRUE(logged("request_add_file missing.png cannot be opened to read sha1"));
    EXPECT_EQ(file_request[0].in_use, 0);
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_STREQ(file_request[0].path, "a.png");
    EXPECT_EQ(request_file_add(nullptr), 0);
    EXPECT_EQ(registered_total(), 1);
}

TEST_F(FileRequest, OverlongPathIsRefused) {
    const std::string name = std::string(120, 'd') + "/" + std::string(140, 'f') + ".png";
    write(name, "x");
    EXPECT_EQ(request_file_add(name.c_str()), 0);
    EXPECT_TRUE(logged("file_request_add: path too long"));
    EXPECT_EQ(registered_total(), 0);
}

TEST_F(FileRequest, FullTable) {
    write("a.png", "x");
    write("last.png", "y");
    for (int index = 0; index < FILE_REQUEST_MAX; index++) ASSERT_EQ(request_file_add("a.png"), 1);
    EXPECT_EQ(registered_total(), FILE_REQUEST_MAX);
    EXPECT_EQ(request_file_add("last.png"), 0);
    EXPECT_TRUE(logged("file_request_add: no space left for [last.png]"));
    EXPECT_EQ(registered("last.png"), 0);
}

TEST_F(FileRequest, InitializeEmptiesTheTable) {
    write("a.png", "x");
    ASSERT_EQ(request_file_add("a.png"), 1);
    request_initialize();
    EXPECT_EQ(registered_total(), 0);
    EXPECT_STREQ(file_request[0].path, "");
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_EQ(file_request[0].in_use, 1);
}

} // namespace
