// The registration table of deliverable files.
#include <cstring>
#include <string>

#include "core/sha1.h"
#include "palette_fixture.h"

namespace {

using FileRequest = PaletteFixture;

// Entries fill from index 0 in call order, each holding the path and the digest of the file's
// whole content; the entry after the last stays free.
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

// Registering a path already in the table reuses its entry and recomputes the digest from the file
// as it is now, instead of adding a second entry.
TEST_F(FileRequest, SamePathIsRegisteredOnceWithItsCurrentDigest) {
    write("a.png", "x");
    write("b.png", "y");
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_EQ(request_file_add("b.png"), 1);
    // The file changed on disk, then its palette was loaded again: one entry, the new digest.
    write("a.png", "changed");
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_EQ(registered("a.png"), 1);
    EXPECT_STREQ(file_request[0].path, "a.png");
    uint8_t digest[SHA1_SIZE];
    sha1(digest, "changed", 7);
    EXPECT_EQ(memcmp(file_request[0].sha1, digest, SHA1_SIZE), 0);
    EXPECT_EQ(registered_total(), 2);
}

TEST_F(FileRequest, ReloadsNeverUseUpTheTable) {
    // Every reload of a palette registers its files again; far more reloads than the table has
    // entries still leave room for a file that appears later.
    write("a.png", "x");
    write("b.png", "y");
    // FILE_REQUEST_MAX + 10 rounds of two registrations would overflow the table if each took a
    // new entry; refreshing in place keeps the count at 2.
    for (int reload = 0; reload < FILE_REQUEST_MAX + 10; reload++) {
        ASSERT_EQ(request_file_add("a.png"), 1);
        ASSERT_EQ(request_file_add("b.png"), 1);
    }
    EXPECT_EQ(registered_total(), 2);
    write("new.png", "z");
    EXPECT_EQ(request_file_add("new.png"), 1);
    EXPECT_EQ(registered("new.png"), 1);
}

// A file that cannot be read returns 0 and leaves entry 0 free, so the next successful
// registration takes it.
TEST_F(FileRequest, UnreadableFileLeavesTheEntryFree) {
    write("a.png", "x");
    EXPECT_EQ(request_file_add("missing.png"), 0);
    EXPECT_TRUE(logged("request_add_file missing.png cannot be opened to read sha1"));
    EXPECT_EQ(file_request[0].in_use, 0);
    EXPECT_EQ(request_file_add("a.png"), 1);
    EXPECT_STREQ(file_request[0].path, "a.png");
    // A null path is refused the same way, without using an entry.
    EXPECT_EQ(request_file_add(nullptr), 0);
    EXPECT_EQ(registered_total(), 1);
}

TEST_F(FileRequest, OverlongPathIsRefused) {
    // 120 + 1 + 140 + 4 = 265 characters, more than an entry's path can hold, so it is refused
    // even though the file exists.
    const std::string name = std::string(120, 'd') + "/" + std::string(140, 'f') + ".png";
    write(name, "x");
    EXPECT_EQ(request_file_add(name.c_str()), 0);
    EXPECT_TRUE(logged("file_request_add: path too long"));
    EXPECT_EQ(registered_total(), 0);
}

TEST_F(FileRequest, FullTable) {
    for (int index = 0; index < FILE_REQUEST_MAX; index++) {
        const std::string name = "t" + std::to_string(index) + ".png";
        write(name, "x");
        ASSERT_EQ(request_file_add(name.c_str()), 1);
    }
    EXPECT_EQ(registered_total(), FILE_REQUEST_MAX);
    write("last.png", "y");
    // With every entry taken, a new path returns 0 and is logged, while a path already present can
    // still be refreshed.
    EXPECT_EQ(request_file_add("last.png"), 0);
    EXPECT_TRUE(logged("file_request_add: no space left for [last.png]"));
    EXPECT_EQ(registered("last.png"), 0);
    // A path already registered is still refreshed in place.
    EXPECT_EQ(request_file_add("t7.png"), 1);
}

// request_initialize marks every entry free and clears its path, after which registration starts
// again at entry 0.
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
