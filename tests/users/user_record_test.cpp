// User records (users/user.txt), iplist.dat, connection_history.bin and the list files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/config.h"
#include "core/easy.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"
#include "users/user_writer.h"

#include "support/temp_directory.h"

namespace {

// Reads the whole file as raw bytes. A missing file yields an empty string, because the failed
// stream gives an empty range.
std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and writes in binary mode, so CR, LF and NUL bytes land in the file exactly as given.
void write_file(const char *path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every test runs in a fresh temporary directory holding an empty "users" directory, with the
// default ranks installed and the default settings.
class UserFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // All paths below are relative, so each test works inside the temporary directory. The
        // mkdir must succeed, which means users starts out absent and empty.
        ASSERT_TRUE(temp_.enter("zav_user_test"));
        directory_ = temp_.path();
        ASSERT_EQ(mkdir("users", 0700), 0);
        rank_initialize();
        rank_use_internal_defaults();
        config_initialize();
        // Every slot of the global user table starts free, so in-game lookups find no stale
        // sessions.
        for (user_struct &s : user)
            s.current_mode = MODE_FREE;
        session_ = std::make_unique<user_struct>();
    }
    void TearDown() override {
        // Clears the mode, name and uid of every slot, because some tests fill slots of the global
        // table by hand.
        for (user_struct &s : user) {
            s.current_mode = MODE_FREE;
            s.name[0] = '\0';
            s.uid = 0;
        }
        EXPECT_TRUE(temp_.leave());
        rank_initialize();
    }

    // A session as a logged-in player would have it.
    user_struct *player(int uid, const char *name) {
        // Resets the owned struct to value-initialized state before filling it. Each call
        // therefore returns the same object, overwritten. blocks_placed is 4000000000, above the
        // signed 32-bit range, so saving must format it as unsigned.
        user_struct *s = session_.get();
        *s = user_struct{};
        s->uid = uid;
        std::strcpy(s->name, name);
        std::strcpy(s->rank_name, "member");
        s->color = 7;
        s->rainbow_disabled = 1;
        std::strcpy(s->skin_name, "knight");
        s->banned = 0;
        std::strcpy(s->ip_address, "10.0.0.5");
        s->last_connect_time = 1700000000;
        s->blocks_placed = 4000000000u;
        s->blocks_removed = 12;
        s->area_welcome_disabled = 1;
        return s;
    }

    zav_test::temp_directory temp_;
    std::string directory_;
    // Owns the struct that player() hands out, so it stays valid for the whole test.
    std::unique_ptr<user_struct> session_;
};

using UserRecordTest = UserFileTest;
using UserListTest = UserFileTest;
using ConnectionHistoryTest = UserFileTest;
using UserRecordIpTableTest = UserFileTest;

const char *const kUserFile = "users/user.txt";

} // namespace

// ---- UserRecord: saving ------------------------------------------------------------------

TEST_F(UserRecordTest, UserRecordSaveWritesTheExactLine) {
    user_struct *s = player(42, "Alice");
    ASSERT_EQ(user_record_save(s, 42), 1);
    // One line of 13 fields, separated by ", " and ended by CRLF. In order: uid, name, rank,
    // colour, a fixed fifth field, rainbow_disabled, skin, banned, address, last connect time,
    // blocks placed, blocks removed, and area_welcome_disabled.
    EXPECT_EQ(read_file(kUserFile),
              "42, Alice, member, 7, 0x0x0x0x0, 1, knight, 0, 10.0.0.5, 1700000000, 4000000000, 12, 1\r\n");
    // No temporary or .old file is left behind.
    EXPECT_FALSE(std::filesystem::exists("users/.user.txt"));
    EXPECT_FALSE(std::filesystem::exists("users/user.txt.old"));
}

TEST_F(UserRecordTest, UserRecordSaveAppendsThenReplacesInPlace) {
    const std::string before = "1, first, guest, 2, 0x0x0x0x0, 0, , 0, 1.1.1.1, 5, 0, 0, 0\r\n"
                               "3, old_style, admin\n"           // LF only, few fields
                               "\r\n"                            // empty line: dropped
                               "no comma here\r\n"               // no comma: dropped
                               "9, last, twit, 1, 0x0x0x0x0, 0"; // no final line end
    write_file(kUserFile, before);
    user_struct *s = player(42, "Alice");
    // Saving rewrites the existing lines. The LF-only line gains CR, the empty and comma-less
    // lines are dropped, the last line gains its line end, and the new record goes at the end.
    ASSERT_EQ(user_record_save(s, 42), 1);
    const std::string alice1 =
        "42, Alice, member, 7, 0x0x0x0x0, 1, knight, 0, 10.0.0.5, 1700000000, 4000000000, 12, 1\r\n";
    const std::string kept = "1, first, guest, 2, 0x0x0x0x0, 0, , 0, 1.1.1.1, 5, 0, 0, 0\r\n"
                             "3, old_style, admin\r\n"
                             "9, last, twit, 1, 0x0x0x0x0, 0\r\n";
    EXPECT_EQ(read_file(kUserFile), kept + alice1);

    // A new user goes to the end; the existing line is replaced where it stands.
    user_struct bob{};
    bob.uid = 77;
    std::strcpy(bob.name, "Bob");
    std::strcpy(bob.rank_name, "guest");
    bob.color = 2;
    ASSERT_EQ(user_record_save(&bob, 77), 1);
    // Unset text fields such as the skin and the address are written as empty fields, and unset
    // numbers as 0.
    const std::string bob_line = "77, Bob, guest, 2, 0x0x0x0x0, 0, , 0, , 0, 0, 0, 0\r\n";
    EXPECT_EQ(read_file(kUserFile), kept + alice1 + bob_line);

    s->blocks_placed = 5;
    std::strcpy(s->rank_name, "admin");
    // Saving an existing uid again replaces its line in place, so Alice's line stays ahead of
    // Bob's.
    ASSERT_EQ(user_record_save(s, 42), 1);
    const std::string alice2 =
        "42, Alice, admin, 7, 0x0x0x0x0, 1, knight, 0, 10.0.0.5, 1700000000, 5, 12, 1\r\n";
    EXPECT_EQ(read_file(kUserFile), kept + alice2 + bob_line);
}

TEST_F(UserRecordTest, UserRecordSaveMatchesTheUidAsAnInteger) {
    // "420" and " 42x" are different users from 42 only when their integer differs.
    write_file(kUserFile, "420, other, guest\r\n4, four, guest\r\n");
    user_struct *s = player(42, "Alice");
    ASSERT_EQ(user_record_save(s, 42), 1);
    std::string content = read_file(kUserFile);
    // rfind(x, 0) == 0 is a starts-with check. Both 420 and 4 are kept unchanged and Alice is
    // appended, so neither line was taken as uid 42.
    EXPECT_EQ(content.rfind("420, other, guest\r\n4, four, guest\r\n42, Alice,", 0), 0u) << content;
}

TEST_F(UserRecordTest, UserRecordSaveSkipsWhatIsNotARegisteredUser) {
    user_struct *s = player(42, "Alice");
    // A uid argument of 0 or below, a session uid of 0, or an empty name each return 1 but write
    // nothing.
    EXPECT_EQ(user_record_save(s, 0), 1);
    EXPECT_EQ(user_record_save(s, -3), 1);
    s->uid = 0;
    EXPECT_EQ(user_record_save(s, 42), 1);
    s->uid = 42;
    s->name[0] = '\0';
    EXPECT_EQ(user_record_save(s, 42), 1);
    EXPECT_FALSE(std::filesystem::exists(kUserFile));
}

TEST_F(UserRecordTest, UserRecordSaveFailsWithoutTheDirectory) {
    std::filesystem::remove_all("users");
    user_struct *s = player(42, "Alice");
    // Without the users directory the save returns 0 and creates no file.
    EXPECT_EQ(user_record_save(s, 42), 0);
    EXPECT_FALSE(std::filesystem::exists(kUserFile));
}

TEST_F(UserRecordTest, UserRecordSaveLeavesTheFileAloneWhenTheTempFileFails) {
    write_file(kUserFile, "1, first, guest\r\n");
    // A directory at the temporary path makes the temporary file impossible to open. The save
    // returns 0 and the real file keeps its old content.
    std::filesystem::create_directory("users/.user.txt"); // cannot be opened for writing
    user_struct *s = player(42, "Alice");
    EXPECT_EQ(user_record_save(s, 42), 0);
    EXPECT_EQ(read_file(kUserFile), "1, first, guest\r\n");
}

TEST_F(UserRecordTest, UserRecordSaveRefusesWhenTheFileCannotBeRead) {
    // A user.txt that exists but cannot be read must not be rewritten from nothing.
    std::filesystem::create_directory(kUserFile);
    write_file("users/user.txt/marker", "x");
    user_struct *s = player(42, "Alice");
    // The save returns 0 and leaves the unreadable path and its contents in place.
    EXPECT_EQ(user_record_save(s, 42), 0);
    EXPECT_TRUE(std::filesystem::is_directory(kUserFile));
    EXPECT_TRUE(std::filesystem::exists("users/user.txt/marker"));
}

TEST_F(UserRecordTest, UserRecordSaveKeepsOverlongLinesWhole) {
    std::string long_line = "5, " + std::string(3000, 'x') + ", guest";
    write_file(kUserFile, long_line + "\r\n");
    user_struct *s = player(42, "Alice");
    ASSERT_EQ(user_record_save(s, 42), 1);
    std::string content = read_file(kUserFile);
    // A 3000-character line is copied through whole, not cut at any buffer size.
    EXPECT_EQ(content.rfind(long_line + "\r\n42, Alice,", 0), 0u);
}

TEST_F(UserRecordTest, UserRecordSaveNeutralisesSeparatorsInTextFields) {
    user_struct *s = player(42, "Al,ice");
    std::strcpy(s->skin_name, "a\"b\r\nc");
    ASSERT_EQ(user_record_save(s, 42), 1);
    // Commas, double quotes, CR and LF in text fields are each replaced with '_'. For example,
    // "a\"b\r\nc" becomes a_b__c, so the field count stays at 13.
    EXPECT_EQ(read_file(kUserFile),
              "42, Al_ice, member, 7, 0x0x0x0x0, 1, a_b__c, 0, 10.0.0.5, 1700000000, 4000000000, 12, 1\r\n");
    // Reading it back cannot shift the banned or rank fields.
    user_struct loaded{};
    ASSERT_EQ(user_record_load(&loaded, 42), 1);
    EXPECT_STREQ(loaded.name, "Al_ice");
    EXPECT_STREQ(loaded.rank_name, "member");
    EXPECT_EQ(loaded.banned, 0);
}

TEST_F(UserRecordTest, UserRecordNicknameIsAFourteenthFieldOnlyWhenSet) {
    user_struct *s = player(42, "Alice");
    std::strcpy(s->chat_name, "Al, the \"great\"");
    ASSERT_EQ(user_record_save(s, 42), 1);
    // A set nickname adds a 14th field with the same replacements. area_welcome_disabled is still
    // read from the 13th field.
    EXPECT_EQ(read_file(kUserFile),
              "42, Alice, member, 7, 0x0x0x0x0, 1, knight, 0, 10.0.0.5, 1700000000, 4000000000, "
              "12, 1, Al_ the _great_\r\n");
    user_struct loaded{};
    ASSERT_EQ(user_record_load(&loaded, 42), 1);
    EXPECT_STREQ(loaded.chat_name, "Al_ the _great_");
    EXPECT_EQ(loaded.area_welcome_disabled, 1);

    // Taking the nickname off writes the thirteen fields again; a line without the field leaves
    // the session's nickname as it was.
    s->chat_name[0] = '\0';
    ASSERT_EQ(user_record_save(s, 42), 1);
    EXPECT_EQ(read_file(kUserFile),
              "42, Alice, member, 7, 0x0x0x0x0, 1, knight, 0, 10.0.0.5, 1700000000, 4000000000, 12, 1\r\n");
    // Presetting "kept" shows that loading a line with only 13 fields leaves chat_name unchanged.
    std::strcpy(loaded.chat_name, "kept");
    ASSERT_EQ(user_record_load(&loaded, 42), 1);
    EXPECT_STREQ(loaded.chat_name, "kept");
}

// ---- UserRecord: loading -----------------------------------------------------------------

TEST_F(UserRecordTest, UserRecordRoundTrip) {
    user_struct *s = player(42, "Alice");
    s->banned = 1;
    s->rainbow_disabled = -2;
    ASSERT_EQ(user_record_save(s, 42), 1);
    // The preset address checks that the load does not overwrite ip_address.
    user_struct loaded{};
    std::strcpy(loaded.ip_address, "9.9.9.9");
    ASSERT_EQ(user_record_load(&loaded, 42), 1);
    EXPECT_EQ(loaded.uid, 42);
    EXPECT_STREQ(loaded.name, "Alice");
    EXPECT_STREQ(loaded.rank_name, "member");
    // "member" resolves to rank[2] under the internal default ranks. rainbow_disabled keeps a
    // negative value, -2, through the round trip.
    EXPECT_EQ(loaded.rank_entry, &rank[2]);
    EXPECT_EQ(loaded.color, 7);
    EXPECT_EQ(loaded.rainbow_disabled, -2);
    EXPECT_STREQ(loaded.skin_name, "knight");
    EXPECT_EQ(loaded.banned, 1);
    EXPECT_STREQ(loaded.ip_address, "9.9.9.9"); // never read back
    EXPECT_EQ(loaded.last_connect_time, 1700000000);
    EXPECT_EQ(loaded.blocks_placed, 4000000000u);
    EXPECT_EQ(loaded.blocks_removed, 12u);
    EXPECT_EQ(loaded.area_welcome_disabled, 1);
}

TEST_F(UserRecordTest, UserRecordLoadUidZeroLeavesTheSessionAlone) {
    user_struct s{};
    std::strcpy(s.name, "anon");
    s.color = 0;
    // A uid of 0 or below returns 1 and changes nothing, not even rank_entry.
    EXPECT_EQ(user_record_load(&s, 0), 1);
    EXPECT_EQ(user_record_load(&s, -5), 1);
    EXPECT_STREQ(s.name, "anon");
    EXPECT_EQ(s.color, 0);
    EXPECT_EQ(s.rank_entry, nullptr);
}

TEST_F(UserRecordTest, UserRecordLoadMissingFileOrLine) {
    user_struct s{};
    // A missing file, or a file without the uid, returns 0 and leaves the session untouched.
    EXPECT_EQ(user_record_load(&s, 42), 0);
    write_file(kUserFile, "1, one, guest\r\n");
    EXPECT_EQ(user_record_load(&s, 42), 0);
    EXPECT_EQ(s.uid, 0);
    EXPECT_STREQ(s.name, "");
}

TEST_F(UserRecordTest, UserRecordLoadColourFallback) {
    struct colour_case {
        const char *stored;
        int expected;
    };
    // Stored colours from 1 to 16 are kept. Zero, 17, negative numbers, large numbers and text all
    // become 3.
    const colour_case cases[] = {{"0", 3},  {"17", 3},  {"16", 16}, {"1", 1},
                                 {"-1", 3}, {"259", 3}, {"junk", 3}};
    for (const colour_case &c : cases) {
        SCOPED_TRACE(c.stored);
        write_file(kUserFile, std::string("8, eight, guest, ") + c.stored + "\r\n");
        user_struct s{};
        ASSERT_EQ(user_record_load(&s, 8), 1);
        EXPECT_EQ(s.color, c.expected);
    }
    // A line without a colour field keeps the session's colour, still checked.
    write_file(kUserFile, "8, eight, guest\r\n");
    user_struct s{};
    s.color = 12;
    ASSERT_EQ(user_record_load(&s, 8), 1);
    EXPECT_EQ(s.color, 12);
    // The range check also applies to a colour the session already had: 12 stays, but 0 becomes 3.
    s.color = 0;
    ASSERT_EQ(user_record_load(&s, 8), 1);
    EXPECT_EQ(s.color, 3);
}

TEST_F(UserRecordTest, UserRecordLoadRankFallback) {
    write_file(kUserFile, "8, eight, ghost, 5\r\n");
    user_struct s{};
    // An unknown rank name points rank_entry at the default rank, rank[1] "guest", but keeps
    // "ghost" in rank_name. The next save therefore writes "ghost" back.
    ASSERT_EQ(user_record_load(&s, 8), 1);
    EXPECT_EQ(s.rank_entry, &rank[1]); // server.default_rank_name "guest"
    EXPECT_STREQ(s.rank_name, "ghost");
    // The next save writes the old name back.
    s.uid = 8;
    ASSERT_EQ(user_record_save(&s, 8), 1);
    EXPECT_EQ(read_file(kUserFile), "8, eight, ghost, 5, 0x0x0x0x0, 0, , 0, , 0, 0, 0, 0\r\n");

    // Without the default rank: slot 0.
    std::strcpy(config.default_rank_name, "nonexistent");
    user_struct t{};
    ASSERT_EQ(user_record_load(&t, 8), 1);
    EXPECT_EQ(t.rank_entry, &rank[0]);
    // Rank names are found in any case.
    write_file(kUserFile, "8, eight, ADMIN\r\n");
    // "ADMIN" resolves to rank[4], so rank names are matched ignoring case.
    ASSERT_EQ(user_record_load(&t, 8), 1);
    EXPECT_EQ(t.rank_entry, &rank[4]);
}

TEST_F(UserRecordTest, UserRecordLoadShortLinesLeaveTheRestUntouched) {
    write_file(kUserFile, "bogus\r\n7\r\n8, eight\r\n");
    user_struct s{};
    std::strcpy(s.rank_name, "member");
    std::strcpy(s.skin_name, "keep");
    s.banned = 1;
    s.blocks_placed = 99;
    // "bogus" has no comma and "7" is another uid, so the two-field line for 8 is used. It sets
    // only the name. rank_entry is still resolved from the rank_name already in the session,
    // "member", giving rank[2].
    ASSERT_EQ(user_record_load(&s, 8), 1);
    EXPECT_STREQ(s.name, "eight");
    EXPECT_STREQ(s.rank_name, "member");
    EXPECT_STREQ(s.skin_name, "keep");
    EXPECT_EQ(s.banned, 1);
    EXPECT_EQ(s.blocks_placed, 99u);
    EXPECT_EQ(s.rank_entry, &rank[2]);
}

TEST_F(UserRecordTest, UserRecordLoadCutsOverlongFields) {
    std::string name(200, 'n');
    std::string rank_name(200, 'r');
    std::string skin(5000, 's');
    write_file(kUserFile, "8, " + name + ", " + rank_name + ", 4, 0x0x0x0x0, 0, " + skin + ", 1\r\n");
    user_struct s{};
    ASSERT_EQ(user_record_load(&s, 8), 1);
    // The name is cut to 24 characters and the rank name to 31.
    EXPECT_EQ(std::string(s.name), std::string(24, 'n'));
    EXPECT_EQ(std::string(s.rank_name), std::string(31, 'r'));
    // The skin field ran past the 1023-character cut, so it is cut there and fields after it are gone.
    EXPECT_EQ(std::strlen(s.skin_name), 31u);
    EXPECT_EQ(s.banned, 0);
}

TEST_F(UserRecordTest, UserRecordLoadNeverParsesTheTailOfAnOverlongLine) {
    // Characters past 1023 of a line must not turn into a record of their own.
    std::string line = "1, " + std::string(1020, 'x') + "42, evil, owner, 5";
    write_file(kUserFile, line + "\r\n");
    user_struct s{};
    EXPECT_EQ(user_record_load(&s, 42), 0);
    int uid = -1;
    // The name lookup finds no "evil" either; on a miss it returns 0 and sets the uid to 0.
    EXPECT_EQ(user_id_by_name(nullptr, "evil", &uid), 0);
    EXPECT_EQ(uid, 0);
}

TEST_F(UserRecordTest, UserRecordLoadHugeNumbersAreClamped) {
    write_file(kUserFile, "8, eight, guest, 3, 0x0x0x0x0, 99999999999, , 99999999999, , 99999999999, "
                          "99999999999, -4, 99999999999\r\n");
    user_struct s{};
    ASSERT_EQ(user_record_load(&s, 8), 1);
    // Values out of range are clamped. Signed fields take 2147483647, blocks placed takes
    // 4294967295, and a negative blocks removed takes 0.
    EXPECT_EQ(s.banned, 2147483647);
    EXPECT_EQ(s.last_connect_time, 2147483647);
    EXPECT_EQ(s.blocks_placed, 4294967295u);
    EXPECT_EQ(s.blocks_removed, 0u);
    EXPECT_EQ(s.area_welcome_disabled, 2147483647);
}

TEST_F(UserRecordTest, UserRecordLoadBinaryGarbageIsHarmless) {
    std::string garbage;
    // Since 37 is odd, (i * 37) & 0xFF cycles through all 256 byte values, including NUL and LF.
    // The LF-delimited line in the middle must still load.
    for (int i = 0; i < 5000; i++)
        garbage.push_back(static_cast<char>((i * 37) & 0xFF));
    write_file(kUserFile, garbage + "\n8, eight, guest\n" + garbage);
    user_struct s{};
    EXPECT_EQ(user_record_load(&s, 8), 1);
    EXPECT_STREQ(s.name, "eight");
}

// ---- UserRecord: lookups -----------------------------------------------------------------

TEST_F(UserRecordTest, UserRecordIdByNameFromTheFile) {
    write_file(kUserFile, "x\r\n5, Carol, guest\r\n6, dave, guest\r\n7, carol, admin\r\n");
    int uid = -1;
    // File lookups compare whole names ignoring case and take the first match, uid 5 rather than
    // 7. A miss returns 0 and sets the uid to 0, and a prefix such as "Car" does not match.
    EXPECT_EQ(user_id_by_name(nullptr, "CAROL", &uid), 1);
    EXPECT_EQ(uid, 5); // the first line that matches
    EXPECT_EQ(user_id_by_name(nullptr, "Dave", &uid), 1);
    EXPECT_EQ(uid, 6);
    EXPECT_EQ(user_id_by_name(nullptr, "Eve", &uid), 0);
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(user_id_by_name(nullptr, "Car", &uid), 0);
}

TEST_F(UserRecordTest, UserRecordIdByNamePrefersSessionsInGame) {
    write_file(kUserFile, "5, Carol, guest\r\n");
    user[3].current_mode = MODE_CONNECTED;
    std::strcpy(user[3].name, "carol");
    user[3].uid = 99;
    int uid = 0;
    // A connected session with a matching name, in any case, answers before the file, giving 99.
    EXPECT_EQ(user_id_by_name(nullptr, "Carol", &uid), 1);
    EXPECT_EQ(uid, 99);
    // Only sessions that are in the game count.
    user[3].current_mode = MODE_CONNECTING;
    EXPECT_EQ(user_id_by_name(nullptr, "Carol", &uid), 1);
    EXPECT_EQ(uid, 5);
    // An anonymous player in the game answers "not found" without reading the file.
    user[3].current_mode = MODE_CONNECTED;
    user[3].uid = 0;
    EXPECT_EQ(user_id_by_name(nullptr, "Carol", &uid), 0);
    EXPECT_EQ(uid, 0);
}

// In the file a substring match is enough, but it is case-sensitive. The in-game check needs the
// whole name, in any case.
TEST_F(UserRecordTest, UserRecordIdByNamePartial) {
    write_file(kUserFile, "5, Carolina, guest\r\n6, Bob, guest\r\n");
    int uid = -1;
    EXPECT_EQ(user_id_by_name_partial(nullptr, "rol", &uid), 1);
    EXPECT_EQ(uid, 5);
    EXPECT_EQ(user_id_by_name_partial(nullptr, "ob", &uid), 1);
    EXPECT_EQ(uid, 6);
    // The text is not lower-cased, so an upper-case letter never matches in the file.
    EXPECT_EQ(user_id_by_name_partial(nullptr, "Rol", &uid), 0);
    EXPECT_EQ(uid, 0);
    // In the game the whole name must match, in any case.
    user[4].current_mode = MODE_CONNECTED;
    std::strcpy(user[4].name, "Zed");
    user[4].uid = 31;
    EXPECT_EQ(user_id_by_name_partial(nullptr, "ZED", &uid), 1);
    EXPECT_EQ(uid, 31);
    EXPECT_EQ(user_id_by_name_partial(nullptr, "ze", &uid), 0);
}

TEST_F(UserRecordTest, UserRecordNameById) {
    write_file(kUserFile, "5, Carol, guest\r\n");
    char name[25] = "untouched";
    // Uid 0 returns 0 and leaves the buffer alone. An id that is not in the file still returns 1,
    // with "ID " and the number.
    EXPECT_EQ(user_name_by_id(nullptr, name, 0), 0);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(user_name_by_id(nullptr, name, 5), 1);
    EXPECT_STREQ(name, "Carol");
    EXPECT_EQ(user_name_by_id(nullptr, name, 2147483647), 1);
    EXPECT_STREQ(name, "ID 2147483647");
}

TEST_F(UserRecordTest, UserRecordIpBanTest) {
    // An address counts as banned only on a line with at least nine fields, the banned field
    // exactly 1, and the whole address matching. An empty address or a missing file gives 0.
    write_file(kUserFile, "1, a, guest, 3, 0x0x0x0x0, 0, , 1\r\n"               // 8 fields, no address
                          "2, b, guest, 3, 0x0x0x0x0, 0, , 0, 1.2.3.4, 0\r\n"   // not banned
                          "3, c, guest\r\n"                                     // too short
                          "4, d, guest, 3, 0x0x0x0x0, 0, , 1, 5.6.7.8, 0\r\n"   // banned
                          "5, e, guest, 3, 0x0x0x0x0, 0, , 2, 9.9.9.9, 0\r\n"); // not exactly 1
    EXPECT_EQ(user_ip_is_banned(nullptr, "5.6.7.8"), 1);
    EXPECT_EQ(user_ip_is_banned(nullptr, "1.2.3.4"), 0);
    EXPECT_EQ(user_ip_is_banned(nullptr, "9.9.9.9"), 0);
    EXPECT_EQ(user_ip_is_banned(nullptr, "5.6.7.80"), 0);
    EXPECT_EQ(user_ip_is_banned(nullptr, ""), 0);
    std::filesystem::remove(kUserFile);
    EXPECT_EQ(user_ip_is_banned(nullptr, "5.6.7.8"), 0);
}

TEST_F(UserRecordTest, UserRecordIpBanTestAfterSave) {
    user_struct *s = player(42, "Alice");
    s->banned = 1;
    std::strcpy(s->ip_address, "Host.Example");
    ASSERT_EQ(user_record_save(s, 42), 1);
    // The stored "Host.Example" matches "host.example", so addresses are compared ignoring case.
    EXPECT_EQ(user_ip_is_banned(nullptr, "host.example"), 1);
}

// ---- UserIpTable -------------------------------------------------------------------------

TEST_F(UserRecordIpTableTest, UserIpTableRecordLayout) {
    user_struct *s = player(42, "Alice");
    user_iptable_update(s);
    std::string content = read_file("iplist.dat");
    // Each record is 89 bytes: the address, NUL-padded, in bytes 0 to 63, then the name,
    // NUL-padded, in bytes 64 to 88.
    ASSERT_EQ(content.size(), 89u);
    std::string expected(89, '\0');
    expected.replace(0, 8, "10.0.0.5");
    expected.replace(64, 5, "Alice");
    EXPECT_EQ(content, expected);

    // The same pair again adds nothing; a second address adds a record; either again nothing.
    user_iptable_update(s);
    EXPECT_EQ(read_file("iplist.dat").size(), 89u);
    std::strcpy(s->ip_address, "10.0.0.6");
    user_iptable_update(s);
    EXPECT_EQ(read_file("iplist.dat").size(), 178u);
    user_iptable_update(s);
    std::strcpy(s->ip_address, "10.0.0.5");
    user_iptable_update(s);
    EXPECT_EQ(read_file("iplist.dat").size(), 178u);
    // Names compare case-sensitively.
    std::strcpy(s->name, "alice");
    user_iptable_update(s);
    EXPECT_EQ(read_file("iplist.dat").size(), 267u);
}

TEST_F(UserRecordIpTableTest, UserIpTableAnonymousIsNotRecorded) {
    user_struct *s = player(0, "anon");
    user_iptable_update(s);
    EXPECT_FALSE(std::filesystem::exists("iplist.dat"));
    // The non-null value 1 shows that the lookup writes null into names when it finds nothing. Uid
    // 0 is neither recorded nor looked up.
    char *names = reinterpret_cast<char *>(1);
    EXPECT_EQ(user_ip_lookup(s, &names), 0);
    EXPECT_EQ(names, nullptr);
}

TEST_F(UserRecordIpTableTest, UserIpTableLookupListsOtherNames) {
    user_struct *s = player(1, "Alice");
    user_iptable_update(s);
    std::strcpy(s->name, "Bob");
    user_iptable_update(s);
    std::strcpy(s->name, "Carol");
    std::strcpy(s->ip_address, "10.9.9.9");
    user_iptable_update(s);
    std::strcpy(s->name, "Dave");
    std::strcpy(s->ip_address, "10.0.0.5");
    user_iptable_update(s);

    std::strcpy(s->name, "Bob");
    char *names = nullptr;
    // Bob's lookup returns the count of other names at his address, 2, joined by ", " in file
    // order. The caller releases the string with _free.
    ASSERT_EQ(user_ip_lookup(s, &names), 2);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "Alice, Dave");
    _free(names);

    std::strcpy(s->name, "Carol");
    std::strcpy(s->ip_address, "10.9.9.9");
    names = nullptr;
    // A name that is alone at its address returns 0 and null.
    EXPECT_EQ(user_ip_lookup(s, &names), 0);
    EXPECT_EQ(names, nullptr);
}

TEST_F(UserRecordIpTableTest, UserIpTableDamagedFile) {
    // A full-width name without NUL and a trailing partial record.
    std::string record(89, '\0');
    record.replace(0, 8, "10.0.0.5");
    record.replace(64, 25, std::string(25, 'Z'));
    write_file("iplist.dat", record + std::string(40, 'q'));
    user_struct *s = player(1, "Alice");
    char *names = nullptr;
    // A 25-byte name with no NUL is read as exactly 25 characters, and the 40-byte partial tail is
    // ignored.
    ASSERT_EQ(user_ip_lookup(s, &names), 1);
    EXPECT_EQ(std::string(names), std::string(25, 'Z'));
    _free(names);
    // The update writes whole records only; the partial tail is overwritten.
    user_iptable_update(s);
    std::string content = read_file("iplist.dat");
    // The new record is written at offset 89, over the tail, giving 178 bytes. The first record is
    // unchanged and Alice sits at 89 + 64.
    ASSERT_EQ(content.size(), 178u);
    EXPECT_EQ(content.substr(0, 89), record);
    EXPECT_EQ(content.substr(89 + 64, 6), std::string("Alice\0", 6));
}

// ---- ConnectionHistory -------------------------------------------------------------------

TEST_F(ConnectionHistoryTest, ConnectionHistoryFileLayout) {
    user_connection_history_initialize();
    user_connection_history_update_at("Alice", 0x01020304);
    std::string content = read_file("connection_history.bin");
    // The file holds 20 entries of 32 bytes each, 640 in all. The name, NUL-padded, fills bytes 0
    // to 23, and the time is stored low byte first at bytes 28 to 31.
    ASSERT_EQ(content.size(), 640u);
    std::string entry(32, '\0');
    entry.replace(0, 5, "Alice");
    entry[28] = 0x04;
    entry[29] = 0x03;
    entry[30] = 0x02;
    entry[31] = 0x01;
    EXPECT_EQ(content.substr(0, 32), entry);
    EXPECT_EQ(content.substr(32), std::string(608, '\0'));
    EXPECT_STREQ(user_connection_history[0].name, "Alice");
    EXPECT_EQ(user_connection_history[0].time, 0x01020304);
    EXPECT_STREQ(user_connection_history[1].name, "");
}

TEST_F(ConnectionHistoryTest, ConnectionHistoryKeepsTheTwentyNewest) {
    user_connection_history_initialize();
    // Inserting 21 names keeps the newest 20, newest first, so player1 drops off the end.
    for (int i = 1; i <= 21; i++)
        user_connection_history_update_at(("player" + std::to_string(i)).c_str(), 1000 + i);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(std::string(user_connection_history[i].name), "player" + std::to_string(21 - i));
        EXPECT_EQ(user_connection_history[i].time, 1000 + 21 - i);
    }
    // The file holds the same list, and a restart reads it back.
    EXPECT_EQ(read_file("connection_history.bin").size(), 640u);
    user_connection_history_initialize();
    EXPECT_STREQ(user_connection_history[0].name, "player21");
    EXPECT_STREQ(user_connection_history[19].name, "player2");
    EXPECT_EQ(user_connection_history[19].time, 1002);
}

TEST_F(ConnectionHistoryTest, ConnectionHistoryReturningNameMovesToTheFront) {
    user_connection_history_initialize();
    user_connection_history_update_at("a", 1);
    user_connection_history_update_at("b", 2);
    user_connection_history_update_at("c", 3);
    // "B" matches the earlier "b" ignoring case. It moves to the front with the new spelling and
    // time, leaving no duplicate.
    user_connection_history_update_at("B", 4);
    EXPECT_STREQ(user_connection_history[0].name, "B");
    EXPECT_EQ(user_connection_history[0].time, 4);
    EXPECT_STREQ(user_connection_history[1].name, "c");
    EXPECT_STREQ(user_connection_history[2].name, "a");
    EXPECT_STREQ(user_connection_history[3].name, "");
}

TEST_F(ConnectionHistoryTest, ConnectionHistoryLongNamesAreCut) {
    user_connection_history_initialize();
    // A 40-character name is cut to 24 in memory and in the file, and bytes 24 to 27 stay zero.
    user_connection_history_update_at(std::string(40, 'n').c_str(), 5);
    EXPECT_EQ(std::string(user_connection_history[0].name), std::string(24, 'n'));
    std::string content = read_file("connection_history.bin");
    EXPECT_EQ(content.substr(0, 24), std::string(24, 'n'));
    EXPECT_EQ(content.substr(24, 4), std::string(4, '\0'));
}

TEST_F(ConnectionHistoryTest, ConnectionHistoryDamagedFiles) {
    // Missing file: all empty.
    user_connection_history_update_at("stale", 1);
    std::filesystem::remove("connection_history.bin");
    user_connection_history_initialize();
    for (const connection_history_struct &entry : user_connection_history)
        EXPECT_STREQ(entry.name, "");

    // Truncated: only whole entries; a name filling its 24 bytes is terminated.
    std::string raw(32 * 2 + 10, 'A');
    write_file("connection_history.bin", raw);
    user_connection_history_initialize();
    EXPECT_EQ(std::string(user_connection_history[0].name), std::string(24, 'A'));
    EXPECT_EQ(std::string(user_connection_history[1].name), std::string(24, 'A'));
    EXPECT_STREQ(user_connection_history[2].name, "");

    // Too long: the excess is ignored.
    write_file("connection_history.bin", std::string(5000, 'B'));
    user_connection_history_initialize();
    EXPECT_EQ(std::string(user_connection_history[19].name), std::string(24, 'B'));
    // And the next update writes a proper 640-byte file: the new name first, 19 old entries after.
    user_connection_history_update_at("new", 9);
    std::string content = read_file("connection_history.bin");
    ASSERT_EQ(content.size(), 640u);
    EXPECT_EQ(content.substr(0, 4), std::string("new\0", 4));
    EXPECT_STREQ(user_connection_history[0].name, "new");
    EXPECT_EQ(std::string(user_connection_history[19].name), std::string(24, 'B'));
    // The old 19th entry, index 18, has moved to index 19, which starts at offset 19 * 32 = 608.
    EXPECT_EQ(content.substr(19 * 32, 24), std::string(24, 'B'));
}

// ---- UserList ----------------------------------------------------------------------------

TEST_F(UserListTest, UserListAddWritesCrLfLines) {
    // Each add appends the name and CRLF and returns 1, even for a duplicate. in_list ignores
    // case.
    EXPECT_EQ(add_to_list("Alice", "owner.txt"), 1);
    EXPECT_EQ(add_to_list("Bob", "owner.txt"), 1);
    EXPECT_EQ(add_to_list("Bob", "owner.txt"), 1); // a duplicate is appended again
    EXPECT_EQ(read_file("owner.txt"), "Alice\r\nBob\r\nBob\r\n");
    EXPECT_EQ(in_list("bob", "owner.txt"), 1);
    EXPECT_EQ(in_list("ALICE", "owner.txt"), 1);
    EXPECT_EQ(in_list("Carol", "owner.txt"), 0);
}

TEST_F(UserListTest, UserListAddRefusesLineBreaks) {
    // A name containing CR or LF, or an empty name, is refused with 0 and nothing is written. An
    // unreachable path also returns 0.
    EXPECT_EQ(add_to_list("Alice\r\nMallory", "owner.txt"), 0);
    EXPECT_EQ(add_to_list("Mallory\n", "owner.txt"), 0);
    EXPECT_EQ(add_to_list("", "owner.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists("owner.txt"));
    EXPECT_EQ(add_to_list("x", "no_such_dir/list.txt"), 0);
}

TEST_F(UserListTest, UserListInListReadsCommentsAndLineEnds) {
    write_file("list.txt", "# owners\r\n#Bob\r\n  Alice  \r\nCarol\nDave\rjunk\n\tEve\t\r\n\r\nlast");
    struct in_case {
        const char *entry;
        int expected;
    };
    // Lines starting with '#' are skipped, and spaces and tabs around a line are trimmed. The
    // entry itself is not trimmed, so "  Alice  " misses. Text after a lone CR is not an entry of
    // its own, and a last line with no line end still counts.
    const in_case cases[] = {
        {"alice", 1}, {"Carol", 1}, {"dave", 1},     {"junk", 0}, {"Eve", 1},       {"last", 1},
        {"Bob", 0},   {"#Bob", 0},  {"# owners", 0}, {"", 0},     {"  Alice  ", 0},
    };
    for (const in_case &c : cases)
        EXPECT_EQ(in_list(c.entry, "list.txt"), c.expected) << "[" << c.entry << "]";
    EXPECT_EQ(in_list("alice", "missing.txt"), 0);
}

TEST_F(UserListTest, UserListInListComparesWholeLongLines) {
    std::string entry(126, 'a');
    write_file("list.txt", std::string(300, 'a') + "\r\n" + std::string(126, 'b') + "tail\r\n");
    // Lines are compared whole: a 126-character prefix does not match the 300-character line, and
    // "tail" inside a line is not an entry.
    EXPECT_EQ(in_list(entry.c_str(), "list.txt"), 0);
    EXPECT_EQ(in_list("tail", "list.txt"), 0);
    EXPECT_EQ(in_list(std::string(300, 'a').c_str(), "list.txt"), 1);
}

TEST_F(UserListTest, UserListRemoveRewritesTrimmedLines) {
    write_file("ip_banned.txt", "# banned\r\n  1.2.3.4 \r\n5.6.7.8\n1.2.3.4\r\n\r\n9.9.9.9");
    // Every matching line is removed, ignoring case. The remaining lines are rewritten trimmed and
    // ended with CRLF, with comments and empty lines kept, and no "tempfile" is left behind.
    EXPECT_EQ(remove_from_list("1.2.3.4", "ip_banned.txt"), 1);
    EXPECT_EQ(read_file("ip_banned.txt"), "# banned\r\n5.6.7.8\r\n\r\n9.9.9.9\r\n");
    EXPECT_FALSE(std::filesystem::exists("tempfile"));
    // Nothing to remove: 0, the list is still there.
    EXPECT_EQ(remove_from_list("1.2.3.4", "ip_banned.txt"), 0);
    EXPECT_EQ(read_file("ip_banned.txt"), "# banned\r\n5.6.7.8\r\n\r\n9.9.9.9\r\n");
    // Any case.
    write_file("owner.txt", "Alice\r\nBob\r\n");
    EXPECT_EQ(remove_from_list("ALICE", "owner.txt"), 1);
    EXPECT_EQ(read_file("owner.txt"), "Bob\r\n");
}

TEST_F(UserListTest, UserListRemoveKeepsLongLinesWhole) {
    std::string long_line(5000, 'k');
    write_file("list.txt", long_line + "\r\nx\r\n");
    // A 5000-character line survives the rewrite whole.
    EXPECT_EQ(remove_from_list("x", "list.txt"), 1);
    EXPECT_EQ(read_file("list.txt"), long_line + "\r\n");
}

TEST_F(UserListTest, UserListRemoveFromMissingList) {
    // A missing list returns 0 and leaves neither the list nor a temporary file behind.
    EXPECT_EQ(remove_from_list("x", "missing.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists("missing.txt"));
    EXPECT_FALSE(std::filesystem::exists("tempfile"));
}

// ---- The writer thread ---------------------------------------------------------------------

namespace {

// The user file writer running for the test, stopped (everything queued written) at the end.
class UserWriterTest : public UserFileTest {
  protected:
    void SetUp() override {
        UserFileTest::SetUp();
        // The writer must report running before any save, so that saves go through its queue.
        user_writer_start();
        ASSERT_EQ(user_writer_running(), 1);
    }
    void TearDown() override {
        // Stopping writes everything still queued, and afterwards the writer must no longer report
        // running.
        user_writer_stop();
        EXPECT_EQ(user_writer_running(), 0);
        UserFileTest::TearDown();
    }
};

} // namespace

TEST_F(UserWriterTest, QueuedRecordsAreReadAsIfWrittenAndLandInOneBatch) {
    write_file(kUserFile, "1, first, guest, 2, 0x0x0x0x0, 0, , 0, 1.1.1.1, 5, 0, 0, 0\r\n");
    user_struct *s = player(42, "Alice");
    ASSERT_EQ(user_record_save(s, 42), 1);
    s->blocks_placed = 9;
    // With the writer running, saving a uid that is already queued replaces the queued line, so
    // Alice is written once, with 9.
    ASSERT_EQ(user_record_save(s, 42), 1); // replaces the queued line
    user_struct bob{};
    bob.uid = 77;
    std::strcpy(bob.name, "Bob");
    std::strcpy(bob.rank_name, "guest");
    ASSERT_EQ(user_record_save(&bob, 77), 1);
    std::strcpy(bob.rank_name, "member");
    bob.banned = 1;
    std::strcpy(bob.ip_address, "10.1.1.1");
    ASSERT_EQ(user_record_save(&bob, 77), 1);

    // Whether or not the writer has got to them yet, every reader sees the newest lines.
    user_struct loaded{};
    // The loads and lookups read the queued lines over the file, so they see Alice with 9 and
    // Bob's second save, including the ban.
    ASSERT_EQ(user_record_load(&loaded, 42), 1);
    EXPECT_EQ(loaded.blocks_placed, 9u);
    int uid = 0;
    EXPECT_EQ(user_id_by_name(nullptr, "bob", &uid), 1);
    EXPECT_EQ(uid, 77);
    EXPECT_EQ(user_ip_is_banned(nullptr, "10.1.1.1"), 1);
    char name[USER_NAME_SIZE];
    EXPECT_EQ(user_name_by_id(nullptr, name, 77), 1);
    EXPECT_STREQ(name, "Bob");
    ASSERT_EQ(user_record_load(&loaded, 1), 1);
    EXPECT_STREQ(loaded.name, "first");

    // After the flush the file holds the kept line, then 42, then 77. Bob's colour 0 is written as
    // given, and no hidden temporary file remains.
    user_writer_flush();
    EXPECT_EQ(read_file(kUserFile),
              "1, first, guest, 2, 0x0x0x0x0, 0, , 0, 1.1.1.1, 5, 0, 0, 0\r\n"
              "42, Alice, member, 7, 0x0x0x0x0, 1, knight, 0, 10.0.0.5, 1700000000, 9, 12, 1\r\n"
              "77, Bob, member, 0, 0x0x0x0x0, 0, , 1, 10.1.1.1, 0, 0, 0, 0\r\n");
    EXPECT_FALSE(std::filesystem::exists("users/.user.txt"));
}

TEST_F(UserWriterTest, AddressesAndTheHistoryAreQueuedToo) {
    user_struct *s = player(1, "Alice");
    user_iptable_update(s);
    // A pair already waiting in the queue is not queued again, so the flush leaves exactly two
    // 89-byte records.
    user_iptable_update(s); // already queued: nothing more
    std::strcpy(s->name, "Bob");
    user_iptable_update(s);
    char *names = nullptr;
    ASSERT_EQ(user_ip_lookup(s, &names), 1); // Alice, queued or written
    EXPECT_STREQ(names, "Alice");
    _free(names);
    user_connection_history_initialize();
    user_connection_history_update_at("Alice", 1000);
    user_connection_history_update_at("Bob", 2000);

    user_writer_flush();
    EXPECT_EQ(read_file("iplist.dat").size(), 2u * 89);
    std::string history = read_file("connection_history.bin");
    ASSERT_EQ(history.size(), 640u);
    // The history is written newest first: Bob at offset 0, then Alice at 32.
    EXPECT_EQ(history.substr(0, 3), "Bob");
    EXPECT_EQ(history.substr(32, 5), "Alice");
    // Written under hidden names and renamed into place: nothing else is left.
    EXPECT_FALSE(std::filesystem::exists(".iplist.dat"));
    EXPECT_FALSE(std::filesystem::exists(".connection_history.bin"));
}

TEST_F(UserWriterTest, AFailedWriteKeepsTheChangeAndTriesAgain) {
    // users/ is not a directory for a while: the batch cannot be written.
    std::filesystem::remove_all("users");
    // A plain file named users makes the batch write fail. The queued record stays readable after
    // the failed flush.
    write_file("users", "in the way");
    user_struct *s = player(42, "Alice");
    ASSERT_EQ(user_record_save(s, 42), 1);
    user_writer_flush();
    user_struct loaded{};
    EXPECT_EQ(user_record_load(&loaded, 42), 1) << "the queued record is still there";

    std::filesystem::remove("users");
    std::filesystem::create_directory("users");
    user_struct bob{};
    bob.uid = 77;
    std::strcpy(bob.name, "Bob");
    // Once the directory is back, the next flush writes both the kept record and the new one.
    ASSERT_EQ(user_record_save(&bob, 77), 1);
    user_writer_flush();
    std::string content = read_file(kUserFile);
    EXPECT_NE(content.find("42, Alice"), std::string::npos) << content;
    EXPECT_NE(content.find("77, Bob"), std::string::npos) << content;
}
