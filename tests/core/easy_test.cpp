/*
 * Covers the core utility layer in four groups. These are the tracked allocator and its
 * bookkeeping; time formatting and the seeded random generator; string helpers for copying,
 * trimming, CSV splitting and colour codes; and file helpers for directories, copying and
 * replacing a file through .new and .old siblings. Allocator tests compare alloc_count before and
 * after, so they hold whatever blocks other tests leave live. File tests each run in a CoreTempDir
 * so relative paths land in a fresh directory, and calls that log have their console output
 * silenced or captured through g_print_to_stdout.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/easy.h"
#include "core/log.h"
#include "core_tempdir.h"

namespace {

// ---- Allocator --------------------------------------------------------------------------

// A table of static storage, as the server's session and map tables are.
uint8_t zero_table_storage[6 * 4096 + 100];

// Each range is filled with 0xAB first, and afterwards only the bytes inside it may read 0, so
// clearing too little or too much at either ragged end fails.
TEST(CoreAlloc, ZeroTableClearsExactlyItsBytesWhereverItsEndsFall) {
    // Ranges across whole pages with ragged ends, within one page, and of none.
    const struct {
        size_t from, length;
    } ranges[] = {{7, 5 * 4096 + 30}, {4096, 2 * 4096}, {100, 50}, {4090, 12}, {3, 0}};
    for (const auto &range : ranges) {
        SCOPED_TRACE(std::to_string(range.from) + "+" + std::to_string(range.length));
        // Refilled for every range so one case's zeroes cannot hide another's.
        memset(zero_table_storage, 0xAB, sizeof zero_table_storage);
        easy_zero_table(zero_table_storage + range.from, range.length);
        for (size_t i = 0; i < sizeof zero_table_storage; i++) {
            bool inside = i >= range.from && i < range.from + range.length;
            ASSERT_EQ(zero_table_storage[i], inside ? 0 : 0xAB) << "byte " << i;
        }
    }
}

TEST(CoreAlloc, BlockLayoutTagLengthCanary) {
    _malloc_init();
    // The tag keeps only the file's base name and the line, here "map.cpp:77".
    auto *p = static_cast<uint8_t *>(easy_malloc("src/world/map.cpp", 77, 10));
    ASSERT_NE(p, nullptr);
    // A header of MALLOC_HEADER bytes sits just before the pointer returned to the caller.
    const uint8_t *block = p - MALLOC_HEADER;
    EXPECT_STREQ(reinterpret_cast<const char *>(block), "map.cpp:77");
    int32_t length;
    // The requested length is stored as a 32-bit value at offset 32 of the header.
    memcpy(&length, block + 32, 4);
    EXPECT_EQ(length, 10);
    uint32_t canary;
    // The canary lies 8 bytes past the end of the requested 10 bytes.
    memcpy(&canary, p + 10 + 8, 4);
    EXPECT_EQ(canary, MALLOC_CANARY);
    _free(p);
}

TEST(CoreAlloc, IndexGrowsPast128AndFreesEverything) {
    int before = alloc_count();
    std::vector<void *> blocks;
    // 300 live blocks force the index past its starting size; each block has a distinct size and
    // fill byte.
    for (int i = 0; i < 300; i++) {
        void *p = EASY_MALLOC(16 + i);
        ASSERT_NE(p, nullptr);
        memset(p, i & 0xFF, 16 + i);
        blocks.push_back(p);
    }
    EXPECT_EQ(alloc_count(), before + 300);
    // Asserts at least 384 slots once 300 blocks are live, and a size that is a whole number of
    // MALLOC_INDEX_STEP steps.
    EXPECT_GE(alloc_index_size(), 384);
    EXPECT_EQ(alloc_index_size() % MALLOC_INDEX_STEP, 0);
    for (size_t i = 0; i < blocks.size(); i++) {
        auto *bytes = static_cast<uint8_t *>(blocks[i]);
        // Byte 15+i is the last of block i's 16+i bytes, proving no block was overwritten while
        // the index grew.
        EXPECT_EQ(bytes[15 + i], i & 0xFF);
        _free(blocks[i]);
    }
    EXPECT_EQ(alloc_count(), before);
}

TEST(CoreAlloc, ReallocKeepsDataAndMovesCanary) {
    auto *p = static_cast<uint8_t *>(EASY_MALLOC(8));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefgh", 8);
    // Counted after p exists, so the realloc must leave the count unchanged and the free must drop
    // it by one.
    int before = alloc_count();
    auto *q = static_cast<uint8_t *>(easy_realloc("net.cpp", 5, p, 100000));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "abcdefgh", 8), 0);
    EXPECT_EQ(alloc_count(), before);
    // The tag is rewritten with the realloc caller's file and line.
    EXPECT_STREQ(reinterpret_cast<const char *>(q - MALLOC_HEADER), "net.cpp:5");
    uint32_t canary;
    // The canary moved to 8 bytes past the new length of 100000.
    memcpy(&canary, q + 100000 + 8, 4);
    EXPECT_EQ(canary, MALLOC_CANARY);
    // Filling all 100000 bytes stops short of the slack and canary, so the free below must not
    // exit.
    memset(q, 1, 100000);
    _free(q); // canary intact: no exit
    EXPECT_EQ(alloc_count(), before - 1);
}

TEST(CoreAlloc, UntrackedPointersAreRefused) {
    int saved = g_print_to_stdout;
    // The refusals below log, so the console is silenced for them.
    g_print_to_stdout = 0;
    static uint8_t outside[128];
    int before = alloc_count();
    // A pointer into static storage was never tracked, so realloc returns null and the count stays
    // the same.
    EXPECT_EQ(EASY_REALLOC(outside + 64, 10), nullptr);
    _free(outside + 64); // logged, nothing else
    _free(nullptr);
    EXPECT_EQ(alloc_count(), before);
    g_print_to_stdout = saved;
}

TEST(CoreAlloc, LeakReportNamesLiveBlocks) {
    int saved = g_print_to_stdout;
    g_print_to_stdout = 1;
    void *p = easy_malloc("leaky.cpp", 9, 33);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStdout();
    // alloc_exit prints a NOTE line for each block still live, here the 33-byte one tagged
    // leaky.cpp:9.
    alloc_exit();
    std::string report = testing::internal::GetCapturedStdout();
    // Freed after the report so the block does not stay live for later tests.
    _free(p);
    g_print_to_stdout = saved;
    EXPECT_NE(report.find("NOTE    Unallocated malloc of 33 bytes by [leaky.cpp:9]\n"), std::string::npos) << report;
}

TEST(CoreAllocDeathTest, DeadCanaryStopsTheServer) {
    // The threadsafe style re-executes the test binary for the child instead of forking a copy of
    // a possibly threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, stdout is pointed at stderr, where EXPECT_EXIT matches the message; writing
    // 4+8+1 bytes reaches one byte into the canary, and _free must exit with status 1.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            auto *p = static_cast<uint8_t *>(easy_malloc("victim.cpp", 12, 4));
            memset(p, 'x', 4 + 8 + 1); // runs over the slack into the canary
            _free(p);
        },
        testing::ExitedWithCode(1), "Canary died for \\[victim.cpp:12\\] \\([0-9a-f]+\\)");
}

// ---- Time -------------------------------------------------------------------------------

TEST(CoreTime, TimeAgoTable) {
    struct Case {
        long long span;
        const char *text;
    };
    // Each span is added to 1000. The output names at most the two largest non-zero units,
    // skipping zero units between them, and a span of zero or less reads "Just now". For example,
    // 90061 = 86400 + 3600 + 61 gives 1 day 1 hour and drops the minute and second.
    const Case cases[] = {
        {3661, "1 hour 1 minute ago"},      {90061, "1 day 1 hour ago"},
        {604805, "1 week 5 seconds ago"},   {0, "Just now"},
        {-50, "Just now"},                  {1, "1 second ago"},
        {2, "2 seconds ago"},               {60, "1 minute ago"},
        {125, "2 minutes 5 seconds ago"},   {7200, "2 hours ago"},
        {172800 + 7, "2 days 7 seconds ago"}, {2 * 604800 + 3 * 86400, "2 weeks 3 days ago"},
        {604800 + 3600 + 60 + 1, "1 week 1 hour ago"},
    };
    for (const auto &c : cases) {
        char out[64];
        time_ago(1000, 1000 + c.span, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.span;
    }
}

TEST(CoreTime, TimeAgoNeverOverflowsItsBuffer) {
    char out[8];
    // "2 weeks 3 days ago" is cut to its first 7 characters plus the terminator.
    time_ago(0, 2 * 604800 + 3 * 86400, out, sizeof out);
    EXPECT_EQ(strlen(out), 7u);
}

TEST(CoreTime, IsoTimeFormat) {
    char out[64];
    // Only the layout is checked: 25 characters ending in " (EST)", with '-' at index 4 and ':' at
    // index 13.
    iso_time_str(0, out, sizeof out);
    ASSERT_EQ(strlen(out), strlen("2000-01-01 00:00:00 (EST)"));
    EXPECT_STREQ(out + 19, " (EST)");
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[13], ':');
}

TEST(CoreTime, EasyTimeIsMonotonic) {
    double a = easy_time();
    double b = easy_time();
    EXPECT_GE(b, a);
    EXPECT_GT(a, 0.0);
}

TEST(CoreTime, RandRangeAndSeed) {
    // Reseeding with the same value must replay the same sequence, and each value stays within
    // 0..EASY_RAND_MAX.
    easy_srand(42);
    int first[5];
    for (int &v : first) {
        v = easy_rand();
        EXPECT_GE(v, 0);
        EXPECT_LE(v, EASY_RAND_MAX);
    }
    easy_srand(42);
    for (int v : first)
        EXPECT_EQ(easy_rand(), v);
}

// ---- Text -------------------------------------------------------------------------------

TEST(CoreText, StrncpyTruncatesFillsAndTerminates) {
    char out[8];
    // Prefilled with 'Z' to show that every byte after the copied text is set to NUL.
    memset(out, 'Z', sizeof out);
    _strncpy(out, "ab", sizeof out);
    EXPECT_STREQ(out, "ab");
    for (size_t i = 2; i < sizeof out; i++)
        EXPECT_EQ(out[i], '\0');
    // A source longer than the buffer keeps size-1 characters and a terminator.
    _strncpy(out, "abcdefghijk", sizeof out);
    EXPECT_STREQ(out, "abcdefg");
    char one[1] = {'Z'};
    // Size 1 leaves room only for the terminator, and size 0 writes nothing.
    _strncpy(one, "abc", 1);
    EXPECT_EQ(one[0], '\0');
    char guard[4] = {'Z', 'Z', 'Z', 'Z'};
    _strncpy(guard, "abc", 0);
    EXPECT_EQ(guard[0], 'Z');
}

TEST(CoreText, StrimModes) {
    struct Case {
        const char *mode;
        const char *in;
        const char *out;
    };
    // Mode letters 'l' and 'r' trim the left and right ends in either order. Tabs become spaces
    // even with an empty mode. Only the first two mode characters are read, so "xl" trims but
    // "xxl" does not.
    const Case cases[] = {
        {"lr", "  a b  ", "a b"},   {"l", "  a b  ", "a b  "},   {"r", "  a b  ", "  a b"},
        {"rl", "\ta\t", "a"},       {"", "\tx\t", " x "},         {"lr", "    ", ""},
        {"lr", "", ""},             {"xl", "  q", "q"},           {"xxl", "  q", "  q"},
    };
    for (const auto &c : cases) {
        char buffer[32];
        _strncpy(buffer, c.in, sizeof buffer);
        strim(c.mode, buffer);
        EXPECT_STREQ(buffer, c.out) << "[" << c.mode << "] [" << c.in << "]";
    }
}

TEST(CoreText, CsvParseTable) {
    struct Case {
        const char *in;
        char separator;
        int max_fields;
        std::vector<std::string> fields;
    };
    // Spaces around unquoted fields are trimmed, and quoted fields keep their quotes and any
    // separators inside. The last allowed field takes the rest of the line. With a space separator
    // a run of spaces splits once, but a leading space still yields an empty first field.
    const Case cases[] = {
        {"a, \"b,c\" ,d", ',', 5, {"a", "\"b,c\"", "d"}},
        {"x   y z", ' ', 5, {"x", "y", "z"}},
        {" x y", ' ', 5, {"", "x", "y"}},
        {"a,,b", ',', 5, {"a", "", "b"}},
        {"a,b,c,d,e", ',', 3, {"a", "b", "c,d,e"}},
        {"one", ',', 5, {"one"}},
        {"a,", ',', 5, {"a", ""}},
        {"  spaced  ,  out ", ',', 5, {"spaced", "out"}},
        {"\"q w\" e", ' ', 5, {"\"q w\"", "e"}},
        {"a b", ' ', 1, {"a b"}},
    };
    for (const auto &c : cases) {
        char buffer[64];
        _strncpy(buffer, c.in, sizeof buffer);
        char *fields[8];
        int count = csv_parse(buffer, c.separator, fields, c.max_fields);
        ASSERT_EQ(count, static_cast<int>(c.fields.size())) << c.in;
        for (int i = 0; i < count; i++)
            EXPECT_EQ(std::string(fields[i]), c.fields[i]) << c.in << " field " << i;
        // Slots from count up to max_fields are set to empty strings, not left unset.
        for (int i = count; i < c.max_fields; i++)
            EXPECT_STREQ(fields[i], "") << c.in << " unused field " << i;
    }
    char empty[1] = "";
    char *fields[2];
    // An empty string and a null pointer both yield zero fields.
    EXPECT_EQ(csv_parse(empty, ',', fields, 2), 0);
    EXPECT_EQ(csv_parse(nullptr, ',', fields, 2), 0);
}

TEST(CoreText, StrInvalidFirstSetCharacterWins) {
    const char *text = "ab/c\\d";
    // The set is searched in its own order, so the first set character found anywhere in the text
    // wins: the backslash at offset 4 when it leads the set, the slash at offset 2 when that
    // leads.
    EXPECT_EQ(str_invalid(text, "\\/"), text + 4);
    EXPECT_EQ(str_invalid(text, "/\\"), text + 2);
    EXPECT_EQ(str_invalid(text, "xyz"), nullptr);
    EXPECT_EQ(str_invalid(text, ""), nullptr);
}

TEST(CoreText, ColorizeStripAndAscii) {
    char text[32] = "|4Hi ||x |q";
    str_colorize(text);
    // "|4" becomes ESC and code 4, "||" becomes one '|', and a '|' before a character that is no
    // colour code is dropped, keeping that character.
    const char expected[] = {0x1B, 0x04, 'H', 'i', ' ', '|', 'x', ' ', 'q', 0};
    EXPECT_STREQ(text, expected);

    struct Case {
        const char *in;
        const char *colorized;
        const char *stripped;
    };
    // Colour characters map 1-9 to 1-9, 0 to 10 and a-f to 11-16, so "|0" gives ESC 0x0a and "|f"
    // gives ESC 0x10. A trailing '|' is dropped. Stripping removes every code and keeps a '|' only
    // where "||" stood.
    const Case cases[] = {
        {"", "", ""},
        {"|0a|fb", "\x1b\x0a" "a\x1b\x10" "b", "ab"},
        {"end|", "end", "end"},
        {"|||1", "|\x1b\x01", "|"},
        {"plain", "plain", "plain"},
        {"|a|z", "\x1b\x0bz", "z"},
    };
    for (const auto &c : cases) {
        char buffer[32];
        _strncpy(buffer, c.in, sizeof buffer);
        str_colorize(buffer);
        EXPECT_STREQ(buffer, c.colorized) << c.in;
        _strncpy(buffer, c.in, sizeof buffer);
        str_color_strip(buffer);
        EXPECT_STREQ(buffer, c.stripped) << c.in;
    }

    char wire[32] = "\x1b\x04Hi\tthere\x1b\x0a!\x1b";
    // Each ESC is removed together with the byte after it, a trailing lone ESC is removed, and the
    // tab is removed.
    zav_to_ascii(wire);
    EXPECT_STREQ(wire, "Hithere!");
    char high[8] = "\xc3\xa9\x01x";
    // Control bytes are removed while bytes above 0x7F are kept.
    zav_to_ascii(high);
    EXPECT_STREQ(high, "\xc3\xa9x");
}

TEST(CoreText, ColorTable) {
    EXPECT_STREQ(color_list[0], "invalid");
    EXPECT_STREQ(color_list[10], "black");
    EXPECT_STREQ(color_list[16], "emerald");
    // Codes 1-16 convert both ways between character and number, anything outside gives 0, and
    // color_by_name returns -1 for an unknown name.
    EXPECT_EQ(color_from_char('1'), 1);
    EXPECT_EQ(color_from_char('0'), 10);
    EXPECT_EQ(color_from_char('f'), 16);
    EXPECT_EQ(color_from_char('g'), 0);
    EXPECT_EQ(color_from_char('\0'), 0);
    EXPECT_EQ(color_to_char(10), '0');
    EXPECT_EQ(color_to_char(11), 'a');
    EXPECT_EQ(color_to_char(0), 0);
    EXPECT_EQ(color_to_char(17), 0);
    EXPECT_EQ(color_by_name("Ruby"), 15);
    EXPECT_EQ(color_by_name("nope"), -1);
}

// ---- Files ------------------------------------------------------------------------------

void write_text(const char *path, const char *text) {
    // ASSERT_NE returns only from this helper, so the calling test goes on after a failed open and
    // fails on its later checks.
    FILE *file = fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    fputs(text, file);
    fclose(file);
}

// The "<missing>" marker lets an expectation tell an absent file from an empty one.
std::string read_text(const char *path) {
    std::string text;
    FILE *file = fopen(path, "rb");
    if (!file)
        return "<missing>";
    int c;
    while ((c = fgetc(file)) != EOF)
        text.push_back(static_cast<char>(c));
    fclose(file);
    return text;
}

TEST(CoreFiles, MkdirExistsAndRights) {
    CoreTempDir dir;
    EXPECT_EQ(easy_mkdir("maps"), 1);
    // A second call on an existing directory still succeeds.
    EXPECT_EQ(easy_mkdir("maps"), 1);
    // With owner rights cut to read and execute, easy_mkdir must still report success and give the
    // owner full rwx back, as checked below.
    ASSERT_EQ(chmod("maps", 0500), 0);
    EXPECT_EQ(easy_mkdir("maps"), 1);
    struct stat status;
    ASSERT_EQ(stat("maps", &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & S_IRWXU, static_cast<mode_t>(S_IRWXU));
    EXPECT_EQ(file_exists("maps"), 1);
    EXPECT_EQ(file_exists("nope"), 0);
}

TEST(CoreFiles, CopyFile) {
    CoreTempDir dir;
    std::string big(10000, 'b');
    // A marker in the middle of 10,000 bytes shows the whole content is copied in order.
    big[5000] = 'X';
    write_text("a.txt", big.c_str());
    EXPECT_EQ(copy_file("a.txt", "b.txt"), 1);
    EXPECT_EQ(read_text("b.txt"), big);
    // A missing source fails without creating the destination, and a destination in a missing
    // directory fails too.
    EXPECT_EQ(copy_file("missing.txt", "c.txt"), 0);
    EXPECT_EQ(file_exists("c.txt"), 0);
    EXPECT_EQ(copy_file("a.txt", "no/such/dir.txt"), 0);
}

TEST(CoreFiles, ReplaceKeepsOldCopy) {
    CoreTempDir dir;
    write_text("map.txt", "old");
    write_text("map.txt.new", "new");
    FILE *file = fopen("map.txt.new", "ab");
    ASSERT_NE(file, nullptr);
    // file_sync on an open stream returns 1.
    EXPECT_EQ(file_sync(file), 1);
    fclose(file);
    // The target moves to map.txt.old and the .new file takes its place, so .new no longer exists
    // afterwards.
    EXPECT_EQ(file_replace("map.txt", "map.txt.new"), 1);
    EXPECT_EQ(read_text("map.txt"), "new");
    EXPECT_EQ(read_text("map.txt.old"), "old");
    EXPECT_EQ(file_exists("map.txt.new"), 0);

    write_text("map.txt.new", "newer");
    // A second replace overwrites the earlier .old copy.
    EXPECT_EQ(file_replace("map.txt", "map.txt.new"), 1);
    EXPECT_EQ(read_text("map.txt"), "newer");
    EXPECT_EQ(read_text("map.txt.old"), "new");

    write_text("fresh.txt.new", "first");
    // With no existing target, replace still succeeds.
    EXPECT_EQ(file_replace("fresh.txt", "fresh.txt.new"), 1);
    EXPECT_EQ(read_text("fresh.txt"), "first");
}

TEST(CoreFiles, ReplaceFailureLeavesTargetIntact) {
    CoreTempDir dir;
    write_text("map.txt", "keep");
    // The rewritten file is missing.
    EXPECT_EQ(file_replace("map.txt", "map.txt.new"), 0);
    EXPECT_EQ(read_text("map.txt"), "keep");
    // The rewritten file cannot be renamed over the target (it is a directory).
    ASSERT_EQ(mkdir("dir.new", 0700), 0);
    ASSERT_EQ(mkdir("dir.new/inner", 0700), 0);
    // A non-empty directory cannot be renamed over the file, so replace returns 0 and map.txt
    // still holds "keep".
    EXPECT_EQ(file_replace("map.txt", "dir.new"), 0);
    EXPECT_EQ(read_text("map.txt"), "keep");
    // The .old sibling cannot be replaced (a non-empty directory is in the way).
    unlink("map.txt.old"); // left by the attempt above
    ASSERT_EQ(mkdir("map.txt.old", 0700), 0);
    write_text("map.txt.old/x", "x");
    write_text("map.txt.new", "new");
    // With a non-empty directory at map.txt.old, replace fails and leaves both map.txt and
    // map.txt.new as they were.
    EXPECT_EQ(file_replace("map.txt", "map.txt.new"), 0);
    EXPECT_EQ(read_text("map.txt"), "keep");
    EXPECT_EQ(read_text("map.txt.new"), "new");
}

TEST(CoreFiles, SyncRejectsNull) { EXPECT_EQ(file_sync(nullptr), 0); }

} // namespace
