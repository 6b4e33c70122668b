// Login: every refusal with its reason, value, text and log line; signed, local and repeated
// logins; the owner list; the salt in salt.bin.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "core/sha1.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"
#include "support/test_client.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"

#include "../server/packet_test_support.h"

#include "support/temp_directory.h"

namespace {

// The stamp every login is judged against. The tests accept stamps up to 3600 seconds before or
// after it and refuse stamps 3601 seconds off, so the window is one hour each way, bounds
// included.
constexpr long long NOW = 1800000000; // the clock the tests judge stamps against
// The peer address `open()` gives a session by default. The AddressListed and FamiliarAddress
// cases list this same address so that those refusals are triggered.
constexpr const char *REMOTE = "192.0.2.7";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// the record comparisons rely on when users/user.txt was never written.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes in binary and truncates first, so the "\r\n" line ends in the fixtures reach the file
// unchanged and any earlier content is gone.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The fields start at -1 and empty so that a missing or short frame cannot be mistaken for a real
// frame carrying reason 0 and value 0.
struct disconnect_frame {
    int reason = -1;
    int value = -1;
    std::string text;
};

// The one PACKET_DISCONNECT queued for the session (a test failure when there is not exactly one frame).
disconnect_frame only_disconnect(const user_struct *session) {
    // EXPECT rather than ASSERT lets the helper return a value: on a failed check it records the
    // failure and hands back the -1 defaults.
    disconnect_frame result;
    std::vector<packet_test::frame> frames = packet_test::session_frames(session);
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1)
        return result;
    EXPECT_EQ(frames[0].type, PACKET_DISCONNECT);
    const std::vector<uint8_t> &p = frames[0].payload;
    EXPECT_GE(p.size(), 2u);
    if (p.size() < 2)
        return result;
    // The payload layout read here is byte 0 the reason, byte 1 the value, and every remaining
    // byte the text, with no terminator expected.
    result.reason = p[0];
    result.value = p[1];
    result.text.assign(p.begin() + 2, p.end());
    return result;
}

// Every test runs in a fresh directory with its own log, the default ranks and settings, a new
// salt, an empty session table and map table.
class UserLoginTest : public ::testing::Test {
  protected:
    // Entering the temporary directory comes first because every path used later is relative.
    // users and logs must exist before log_open, since the log is read back from logs/log.txt.
    void SetUp() override {
        ASSERT_TRUE(temp_.enter("zav_login"));
        directory_ = temp_.path();
        ASSERT_EQ(mkdir("users", 0700), 0);
        ASSERT_EQ(mkdir("logs", 0700), 0);
        // The global config and the two output flags are saved here so that TearDown can put back
        // whatever an individual test changes.
        saved_config_ = config;
        saved_stdout_ = g_print_to_stdout;
        saved_debug_ = g_debug_mode;
        g_print_to_stdout = 0;
        g_debug_mode = 0;
        log_open();
        rank_initialize();
        rank_use_internal_defaults();
        config_initialize();
        map_initialize();
        // Clears every session slot so that no mode, name or buffer carries over from an earlier
        // test.
        for (user_struct &s : user)
            s = user_struct{};
        // Keeps a copy of the salt that exists by this point (UserSaltTest reads the salt.bin made
        // during SetUp). `sign()` uses this copy to produce payloads the server accepts.
        memcpy(salt_, user_salt(), sizeof salt_);
    }
    void TearDown() override {
        // Only slots that still own an output buffer were opened through packet_test, so only
        // those are closed before every slot is wiped.
        for (int slot = 1; slot < USER_MAX; slot++)
            if (user[static_cast<size_t>(slot)].output_buffer)
                packet_test::session_close(&user[static_cast<size_t>(slot)]);
        for (user_struct &s : user)
            s = user_struct{};
        log_close();
        config = saved_config_;
        g_print_to_stdout = saved_stdout_;
        g_debug_mode = saved_debug_;
        // Re-runs rank initialisation so the default ranks loaded in SetUp do not stay in the rank
        // table after the test.
        rank_initialize();
        EXPECT_TRUE(temp_.leave());
    }

    // A connection that has agreed on its packet types and waits to log in.
    user_struct *open(int slot, const char *address = REMOTE) {
        // Opens a session in MODE_AUTHENTICATING with no name, so any name it ends up with comes
        // from the login. The address is copied bounded by the field size.
        user_struct *session = packet_test::session_open(slot, MODE_AUTHENTICATING);
        session->name[0] = '\0';
        _strncpy(session->ip_address, address, sizeof session->ip_address);
        return session;
    }
    // Signs with the fixture's salt copy. The stamp is cut to 32 bits because that is how it is
    // stored in the payload.
    std::vector<uint8_t> sign(const std::string &name, int32_t uid, long long stamp = NOW) {
        return zav_test::authenticate_payload_sign(salt_, name, uid, static_cast<uint32_t>(stamp));
    }
    // Passing `now` explicitly makes the stamp checks compare against NOW instead of the wall
    // clock, which keeps the one-hour boundary tests exact.
    static int login(user_struct *session, const std::vector<uint8_t> &payload, long long now = NOW) {
        return user_authenticate_at(session, payload.data(), static_cast<int>(payload.size()), now);
    }
    static std::string log_text() {
        // Flushes the log first so that lines still sitting in the stdio buffer appear in the text
        // that is read back.
        if (g_log_file_handle)
            fflush(g_log_file_handle);
        return read_file("logs/log.txt");
    }
    // The log line that ends with `message`, or "" when there is none.
    static std::string log_line(const std::string &message) {
        std::string text = log_text();
        // Searching for the message followed by "\r\n" only matches a line that ends with it. The
        // returned slice runs from the line start through the message, so it includes the prefix
        // where the "] LEVEL" check looks.
        size_t at = text.find(message + "\r\n");
        if (at == std::string::npos)
            return "";
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return text.substr(start, at + message.size() - start);
    }
    static std::string user_file() { return read_file("users/user.txt"); }

    // USER_SALT_SIZE bytes. The layout test treats it as 20 bytes when it hashes salt and head
    // together.
    uint8_t salt_[USER_SALT_SIZE];
    zav_test::temp_directory temp_;
    std::string directory_;
    config_struct saved_config_;
    int saved_stdout_ = 1;
    int saved_debug_ = 0;
};

// ---- Refusals ---------------------------------------------------------------------------

struct refusal_case {
    const char *label;
    // Runs before the session is opened, so any extra sessions it opens (ServerFull opens slot 9)
    // already exist when the login runs.
    std::function<void(UserLoginTest &)> prepare; // files and settings
    // Receives the fixture's salt. OtherSalt ignores it and signs with a different salt instead.
    std::function<std::vector<uint8_t>(const uint8_t *salt)> payload;
    int reason;
    int value;
    const char *text;
    const char *log_level; // as it appears in the log line
    const char *log_message;
};

// A free-standing counterpart of `sign()` for the table's lambdas, which have no fixture to call
// through.
std::vector<uint8_t> signed_payload(const uint8_t *salt, const std::string &name, int32_t uid,
                                    long long stamp = NOW) {
    return zav_test::authenticate_payload_sign(salt, name, uid, static_cast<uint32_t>(stamp));
}

// Every row is refused: the login returns 0, a single disconnect frame carries the listed reason,
// value and text, a log line ends with the message at the listed level, and users/user.txt is left
// untouched.
const refusal_case refusal_cases[] = {
    {"ServerFull",
     [](UserLoginTest &) {
         // With a limit of 2, the one player in slot 9 plus the new session itself makes 2/2.
         // ConnectionLimitCountsTheNewSessionItself shows that the new session is counted.
         config.connection_limit = 2;
         // Giving the session a map is what makes it count as a player. Connections without a map
         // are not counted.
         packet_test::session_open(9, MODE_CONNECTED)->map = &map_array[0]; // one player in
     },
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42); }, 3, 0,
     "This server is full.  Come back later.", "NOTE", "Server full (2/2)"},
    {"PayloadOneShort", [](UserLoginTest &) {},
     [](const uint8_t *salt) {
         // A signed payload is 52 bytes, so dropping one byte produces "51/52" in the log.
         std::vector<uint8_t> p = signed_payload(salt, "Alice", 42);
         p.pop_back();
         return p;
     },
     1, 0, "You must connect through the ZAV Server Portal.", "NOTE",
     "Auth packet not the right size: 51/52"},
    {"PayloadOneLong", [](UserLoginTest &) {},
     [](const uint8_t *salt) {
         // One extra byte is refused in the same way as one byte too few, so the size must match
         // exactly.
         std::vector<uint8_t> p = signed_payload(salt, "Alice", 42);
         p.push_back(0);
         return p;
     },
     1, 0, "You must connect through the ZAV Server Portal.", "NOTE",
     "Auth packet not the right size: 53/52"},
    {"ClientTooOld", [](UserLoginTest &) { config.minimum_client_version = 5; },
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42); }, 0, 0,
     "Download the latest client and try again!", "NOTE", "Client 4 falls below our threshold."},
    {"StampExpired", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42, NOW - 3601); }, 1, 0,
     "Your session has expired.  Please log in again.", "NOTE", "Alice has an out-of-date key"},
    {"StampFarAhead", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42, NOW + 3601); }, 1, 0,
     "Your session has expired.  Please log in again.", "NOTE", "Alice has an out-of-date key"},
    {"DigestWrong", [](UserLoginTest &) {},
     [](const uint8_t *salt) {
         // Bytes 32 to 51 hold the digest, so this flips the low bit of its last byte.
         std::vector<uint8_t> p = signed_payload(salt, "Alice", 42);
         p[51] ^= 0x01;
         return p;
     },
     0, 1, "Your authentication key is invalid.  Please log in again.", "NOTE", "Alice has an invalid key"},
    {"SignedFieldChanged", [](UserLoginTest &) {},
     [](const uint8_t *salt) {
         std::vector<uint8_t> p = signed_payload(salt, "Alice", 42);
         // Bytes 24 to 27 hold the uid in little-endian order. Changing its low byte from 42 to 43
         // leaves the digest unchanged, so the check fails.
         p[24] = 43; // another uid under Alice's signature
         return p;
     },
     0, 1, "Your authentication key is invalid.  Please log in again.", "NOTE", "Alice has an invalid key"},
    {"OtherSalt", [](UserLoginTest &) {},
     [](const uint8_t *) {
         // A payload correctly signed under a different salt gets the same refusal as a corrupted
         // digest.
         uint8_t other[USER_SALT_SIZE] = {1, 2, 3};
         return signed_payload(other, "Alice", 42);
     },
     0, 1, "Your authentication key is invalid.  Please log in again.", "NOTE", "Alice has an invalid key"},
    {"ZeroUid", [](UserLoginTest &) {}, [](const uint8_t *salt) { return signed_payload(salt, "Alice", 0); },
     0, 0, "Your connection data is invalid.", "NOTE", "Alice has a zero user id"},
    {"ConsoleName", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "CoNsOlE", 42); }, 0, 0,
     "Console is a reserved name.  Goodbye.", "NOTE", "Tried to connect with name: CoNsOlE"},
    {"AddressListed",
     [](UserLoginTest &) { write_file("ip_banned.txt", "# bans\r\n10.1.1.1\r\n   192.0.2.7  \r\n"); },
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42); }, 6, 0,
     "You have been banned from this server.", "NOTE", "IP 192.0.2.7 is banned"},
    {"RecordBanned",
     [](UserLoginTest &) {
         // The only difference from an accepted record is the eighth field, which is 1 where a new
         // registration writes 0.
         write_file("users/user.txt",
                    "42, Alice, member, 7, 0x0x0x0x0, 0, , 1, 198.51.100.1, 0, 0, 0, 0\r\n");
     },
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42); }, 6, 0, "You are banned.", "NOTE",
     "Alice is banned"},
    {"FamiliarAddress",
     [](UserLoginTest &) {
         // The record belongs to another uid but matches the peer address and has that same field
         // set, so Alice is refused even though she has no record of her own.
         write_file("users/user.txt", "7, Mallory, guest, 3, 0x0x0x0x0, 0, , 1, 192.0.2.7, 0, 0, 0, 0\r\n");
     },
     [](const uint8_t *salt) { return signed_payload(salt, "Alice", 42); }, 6, 0,
     "You look way too familiar...", "NOTE",
     "Login refused for Alice: IP address matches previously-banned user."},
    {"NoName", [](UserLoginTest &) {}, [](const uint8_t *salt) { return signed_payload(salt, "", 42); }, 1, 0,
     "You may not connect at this time.", "NOTE", "Registering new user  (#42) from 192.0.2.7"},
    {"NameWithSlash", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "../etc", 42); }, 0, 0,
     "Your connection data is invalid.", "NOTE",
     "Login name refused, it holds a character that is not allowed: ../etc"},
    {"NameWithComma", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "Al,ice", 42); }, 0, 0,
     "Your connection data is invalid.", "NOTE",
     "Login name refused, it holds a character that is not allowed: Al,ice"},
    {"NameWithQuote", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "Al\"ice", 42); }, 0, 0,
     "Your connection data is invalid.", "NOTE",
     "Login name refused, it holds a character that is not allowed: Al\"ice"},
    {"NameWithControl", [](UserLoginTest &) {},
     [](const uint8_t *salt) { return signed_payload(salt, "Al\nice", 42); }, 0, 0,
     "Your connection data is invalid.", "NOTE",
     "Login name refused, it holds a character that is not allowed: Al?ice"},
    {"NameWithColorEscape", [](UserLoginTest &) {},
     [](const uint8_t *salt) {
         // Both non-printable bytes show up as '?' in the logged name, and so does the newline in
         // NameWithControl.
         return signed_payload(salt,
                               "\x1b\x04"
                               "Alice",
                               42);
     },
     0, 0, "Your connection data is invalid.", "NOTE",
     "Login name refused, it holds a character that is not allowed: ??Alice"},
    {"LocalOnButRemotePeer", [](UserLoginTest &) { config.local_connections = 1; },
     [](const uint8_t *) { return std::vector<uint8_t>(10, 'x'); }, 1, 0,
     "You must connect through the ZAV Server Portal.", "NOTE", "Auth packet not the right size: 10/52"},
};

// Makes gtest print a case by its label instead of dumping the struct's bytes.
void PrintTo(const refusal_case &c, std::ostream *out) {
    *out << c.label;
}

class UserLoginRefusal : public UserLoginTest, public ::testing::WithParamInterface<refusal_case> {};

// The order matters: prepare first, then open the session, then capture the user file, so the
// comparison sees the file exactly as prepare left it.
TEST_P(UserLoginRefusal, SendsReasonValueTextAndLogs) {
    const refusal_case &c = GetParam();
    c.prepare(*this);
    user_struct *session = open(3);
    // The session reports version 4. ClientTooOld raises the minimum to 5, which produces "Client
    // 4" in the log.
    session->client_version = 4;
    std::vector<uint8_t> payload = c.payload(salt_);
    std::string users_before = user_file();

    EXPECT_EQ(login(session, payload), 0);
    EXPECT_EQ(session->current_mode, MODE_DISCONNECTING);
    disconnect_frame frame = only_disconnect(session);
    EXPECT_EQ(frame.reason, c.reason);
    EXPECT_EQ(frame.value, c.value);
    EXPECT_EQ(frame.text, c.text);
    std::string line = log_line(c.log_message);
    EXPECT_NE(line, "") << log_text();
    // The level is found after "] ", which ends the prefix in front of it in each log line.
    EXPECT_NE(line.find(std::string("] ") + c.log_level), std::string::npos) << line;
    // A refusal never writes a record.
    EXPECT_EQ(user_file(), users_before);
}

// The name generator turns each label into the test's name, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Table, UserLoginRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<refusal_case> &info) { return info.param.label; });

TEST_F(UserLoginTest, NamelessUserLogsAnError) {
    // An existing record without a name: the record part refuses it.
    write_file("users/user.txt", "42, , member, 7\r\n");
    // Here the refusal is logged at ERROR, unlike the NOTE level used by every table row.
    user_struct *session = open(3);
    EXPECT_EQ(login(session, sign("Alice", 42)), 0);
    disconnect_frame frame = only_disconnect(session);
    EXPECT_EQ(frame.reason, 1);
    EXPECT_EQ(frame.text, "You may not connect at this time.");
    EXPECT_NE(log_line("Connected user does not have a name").find("] ERROR"), std::string::npos);
}

// After this refusal the session keeps neither Alice's name nor her uid, and no record for her is
// written.
TEST_F(UserLoginTest, FamiliarAddressClearsNameAndUid) {
    write_file("users/user.txt", "7, Mallory, guest, 3, 0x0x0x0x0, 0, , 1, 192.0.2.7, 0, 0, 0, 0\r\n");
    user_struct *session = open(3);
    EXPECT_EQ(login(session, sign("Alice", 42)), 0);
    EXPECT_STREQ(session->name, "");
    EXPECT_EQ(session->uid, 0);
    EXPECT_EQ(user_file().find("Alice"), std::string::npos);
}

// The count is: slots 10 to 15 are 6 players, slot 20 is leaving, slot 21 is free, and slots 30 to
// 39 have not logged in. That gives 6 players plus the new session, 7 of 8, which is accepted.
TEST_F(UserLoginTest, ConnectionLimitCountsTheNewSessionItself) {
    config.connection_limit = 8;
    // Players: logged in, so they have a map.
    for (int slot = 10; slot < 16; slot++)
        packet_test::session_open(slot, MODE_CONNECTED)->map = &map_array[0];
    packet_test::session_open(20, MODE_DISCONNECTING)->map = &map_array[0]; // leaving: not counted
    packet_test::session_open(21, MODE_FREE);
    // Connections that have not logged in are no players: they never fill the server.
    for (int slot = 30; slot < 40; slot++)
        packet_test::session_open(slot, slot % 2 ? MODE_AUTHENTICATING : MODE_CONNECTING);
    user_struct *seventh = open(3);
    EXPECT_EQ(login(seventh, sign("Alice", 42)), 1);
    // Marks the seventh session as leaving so that it drops out of the count used for the next
    // login.
    seventh->current_mode = MODE_DISCONNECTING;

    // Now slots 10 to 16 make 7 players. The eighth session brings the count to 8 of 8, which is
    // refused, so the server counts as full once the count including the newcomer reaches the
    // limit.
    packet_test::session_open(16, MODE_CONNECTED)->map = &map_array[0]; // now 7 other players
    user_struct *eighth = open(4);
    EXPECT_EQ(login(eighth, sign("Bob", 43)), 0);
    EXPECT_EQ(only_disconnect(eighth).reason, 3);
    EXPECT_NE(log_line("Server full (8/8)"), "");
}

// Both one-hour boundaries are accepted, 3600 seconds behind and 3600 seconds ahead.
TEST_F(UserLoginTest, StampExactlyOneHourOldIsCurrent) {
    user_struct *old_key = open(3);
    EXPECT_EQ(login(old_key, sign("Alice", 42, NOW - 3600)), 1);
    user_struct *ahead = open(4);
    EXPECT_EQ(login(ahead, sign("Bob", 43, NOW + 3600)), 1);
}

// ---- Successful logins ------------------------------------------------------------------

TEST_F(UserLoginTest, SignedLoginRegistersANewUser) {
    // A successful login moves the session from AUTHENTICATING to CONNECTING and queues exactly
    // one frame, the server name with the user's name in front.
    user_struct *session = open(3);
    ASSERT_EQ(login(session, sign("Alice", 42)), 1);
    EXPECT_EQ(session->current_mode, MODE_CONNECTING);
    EXPECT_EQ(session->previous_mode, MODE_AUTHENTICATING);
    std::vector<packet_test::frame> frames = packet_test::session_frames(session);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_SERVER_NAME);
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "Alice -- ZAV Map Server");
    EXPECT_STREQ(session->name, "Alice");
    EXPECT_EQ(session->uid, 42);
    EXPECT_EQ(session->new_user, 1);
    EXPECT_EQ(session->map, &map_array[0]);
    EXPECT_STREQ(session->rank_name, "guest");
    EXPECT_EQ(session->rank_entry, rank_find_struct_by_name("guest"));
    // A new user gets color 4, no skin (-1), the first map and the guest rank.
    EXPECT_EQ(session->color, 4);
    EXPECT_EQ(session->skin_id, -1);
    // A new user's record is written at login, including the peer address.
    EXPECT_EQ(user_file(), "42, Alice, guest, 4, 0x0x0x0x0, 0, , 0, 192.0.2.7, 0, 0, 0, 0\r\n");
    EXPECT_NE(log_line("Registering new user Alice (#42) from 192.0.2.7"), "");
}

// The Bob line comes first, so finding Alice's record means looking past other lines.
TEST_F(UserLoginTest, SignedLoginLoadsTheExistingRecord) {
    write_file("users/user.txt",
               "5, Bob, guest, 3\r\n42, Alice, member, 7, 0x0x0x0x0, 1, , 0, 1.2.3.4, 99, 10, 2, 1\r\n");
    user_struct *session = open(3);
    // The lowercase "alice" still loads the record, and the session takes the name as the record
    // spells it.
    ASSERT_EQ(login(session, sign("alice", 42)), 1);
    EXPECT_STREQ(session->name, "Alice"); // the record's spelling
    EXPECT_EQ(session->new_user, 0);
    EXPECT_STREQ(session->rank_name, "member");
    EXPECT_EQ(session->rank_entry, rank_find_struct_by_name("member"));
    EXPECT_EQ(session->color, 7);
    // Field eleven of the record loads into blocks_placed. The save checks in later tests read
    // that same position.
    EXPECT_EQ(session->blocks_placed, 10u);
    EXPECT_NE(log_line("User Alice (#42) connected from 192.0.2.7"), "");
}

TEST_F(UserLoginTest, UnknownStoredRankFallsBackToTheDefault) {
    // A stored rank that does not exist is replaced by the default rank instead of refusing the
    // login.
    write_file("users/user.txt", "42, Alice, wizard, 7\r\n");
    user_struct *session = open(3);
    ASSERT_EQ(login(session, sign("Alice", 42)), 1);
    EXPECT_STREQ(session->rank_name, "guest");
    EXPECT_EQ(session->rank_entry, rank_find_struct_by_name("guest"));
}

// 24 bytes fill the payload's name area with no terminator, and the session still ends up with all
// 24 characters.
TEST_F(UserLoginTest, NameOfTwentyFourBytesWithoutTerminator) {
    std::vector<uint8_t> payload = sign("ABCDEFGHIJKLMNOPQRSTUVWX", 42);
    user_struct *session = open(3);
    ASSERT_EQ(login(session, payload), 1);
    EXPECT_STREQ(session->name, "ABCDEFGHIJKLMNOPQRSTUVWX");
}

// The owner list skips lines starting with '#', trims the spaces around "alice", and matches the
// name without regard to case.
TEST_F(UserLoginTest, OwnerListGivesTheTopRank) {
    write_file("owner.txt", "# owners\r\n  alice  \r\n");
    write_file("users/user.txt", "42, Alice, member, 7\r\n");
    user_struct *session = open(3);
    ASSERT_EQ(login(session, sign("Alice", 42)), 1);
    EXPECT_STREQ(session->rank_name, "owner");
    EXPECT_EQ(session->rank_entry, &rank[RANK_TOP]);
    EXPECT_NE(log_line("Owner connected; Alice (#42)"), "");
    // The new rank name is what the next save stores.
    ASSERT_EQ(user_record_save(session, 42), 1);
    EXPECT_EQ(user_file().rfind("42, Alice, owner, 7, ", 0), 0u) << user_file();

    // A user not on the list still gets the default rank, so the owner rank does not leak to other
    // sessions.
    user_struct *other = open(4);
    ASSERT_EQ(login(other, sign("Bob", 43)), 1);
    EXPECT_STREQ(other->rank_name, "guest");
}

// Marks the first session as playing, gives it a changed counter, and clears its queued output so
// that `only_disconnect` later sees only the disconnect frame.
TEST_F(UserLoginTest, DuplicateSessionIsReplacedAfterSaving) {
    user_struct *first = open(3);
    ASSERT_EQ(login(first, sign("Alice", 42)), 1);
    first->current_mode = MODE_CONNECTED;
    first->blocks_placed = 77;
    first->output_length = 0;

    user_struct *second = open(4);
    // Same uid, different case: the earlier session is saved (blocks 77 appears in the record) and
    // disconnected, and the new one proceeds.
    ASSERT_EQ(login(second, sign("ALICE", 42)), 1);
    EXPECT_EQ(first->current_mode, MODE_DISCONNECTING);
    disconnect_frame frame = only_disconnect(first);
    EXPECT_EQ(frame.reason, 0);
    EXPECT_EQ(frame.value, 0);
    EXPECT_EQ(frame.text, "You have logged in from somewhere else.");
    EXPECT_NE(user_file().find(", 77, 0, 0\r\n"), std::string::npos) << user_file();
    EXPECT_NE(log_line("ALICE is already connected"), "");
    EXPECT_EQ(second->current_mode, MODE_CONNECTING);
}

// Sessions with the same name but different uids do not replace each other: the first session
// keeps its mode and gets no frame.
TEST_F(UserLoginTest, SameNameOtherUidBothStay) {
    user_struct *first = open(3);
    ASSERT_EQ(login(first, sign("Alice", 42)), 1);
    first->current_mode = MODE_CONNECTED;
    first->output_length = 0;
    user_struct *second = open(4);
    ASSERT_EQ(login(second, sign("Alice", 43)), 1);
    EXPECT_EQ(first->current_mode, MODE_CONNECTED);
    EXPECT_EQ(first->output_length, 0);
}

// The size refusal queues a frame. Clearing the output lets the next check prove that the second
// attempt queues nothing at all.
TEST_F(UserLoginTest, RefusedSessionStaysRefused) {
    user_struct *session = open(3);
    EXPECT_EQ(login(session, std::vector<uint8_t>(4, 0)), 0);
    session->output_length = 0;
    // A valid login parsed after the refusal from the same buffered input changes nothing.
    EXPECT_EQ(login(session, sign("Alice", 42)), 0);
    EXPECT_EQ(session->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(session->output_length, 0);
    EXPECT_EQ(user_file(), "");
}

// The record's fourteenth field is the chat name, "Ali".
TEST_F(UserLoginTest, RepeatedLoginStartsFromACleanIdentity) {
    write_file("users/user.txt", "42, Alice, admin, 7, 0x0x0x0x0, 0, , 0, 1.2.3.4, 99, 10, 2, 1, Ali\r\n");
    user_struct *session = open(3);
    ASSERT_EQ(login(session, sign("Alice", 42)), 1);
    EXPECT_STREQ(session->chat_name, "Ali");
    session->current_mode = MODE_CONNECTED;
    session->blocks_placed = 11;
    // Logging in again on the same session first saves Alice's record (now with the current
    // address and blocks 11) and then resets rank, counters and chat name before Bob's identity is
    // loaded.
    ASSERT_EQ(login(session, sign("Bob", 43)), 1);
    EXPECT_STREQ(session->rank_name, "guest");
    EXPECT_EQ(session->blocks_placed, 0u);
    std::string users = user_file();
    // Alice's nickname stays hers.
    EXPECT_STREQ(session->chat_name, "");
    EXPECT_NE(users.find("42, Alice, admin, 7, 0x0x0x0x0, 0, , 0, 192.0.2.7, 99, 11, 2, 1, Ali\r\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find("43, Bob, guest, 4, 0x0x0x0x0, 0, , 0, 192.0.2.7, 0, 0, 0, 0\r\n"),
              std::string::npos)
        << users;
}

// The palette has skin 3 named "Robot", which points at texture 5 with id 6. The stored "robot"
// matches it without regard to case, and skin_id takes the texture's id.
TEST_F(UserLoginTest, StoredSkinIsKeptOnlyWhenTheMapPaletteHasIt) {
    auto palette = std::make_unique<palette_struct>();
    palette->textures[5].id = 6;
    _strncpy(palette->skins[3].name, "Robot", sizeof palette->skins[3].name);
    palette->skins[3].texture = &palette->textures[5];
    map_array[0].palette = palette.get();
    write_file(
        "users/user.txt",
        "42, Alice, member, 7, 0x0x0x0x0, 0, robot, 0\r\n43, Bob, member, 7, 0x0x0x0x0, 0, Ghost, 0\r\n");

    user_struct *alice = open(3);
    ASSERT_EQ(login(alice, sign("Alice", 42)), 1);
    EXPECT_EQ(alice->skin_id, 6);
    // The name keeps the stored spelling, not the palette's "Robot".
    EXPECT_STREQ(alice->skin_name, "robot");
    user_struct *bob = open(4);
    ASSERT_EQ(login(bob, sign("Bob", 43)), 1);
    // "Ghost" is not in the palette, so the skin is dropped: id -1 and an empty name.
    EXPECT_EQ(bob->skin_id, -1);
    EXPECT_STREQ(bob->skin_name, "");
    // Detaches the palette before the unique_ptr frees it, so map 0 is not left pointing at freed
    // memory.
    map_array[0].palette = nullptr;
}

TEST_F(UserLoginTest, NameIsPrintedOnStandardOutput) {
    g_print_to_stdout = 1;
    user_struct *session = open(3);
    ::testing::internal::CaptureStdout();
    // The result is checked only after capture ends. An ASSERT that failed during capture would
    // return early and leave stdout captured.
    int result = login(session, sign("Alice", 42));
    std::string printed = ::testing::internal::GetCapturedStdout();
    g_print_to_stdout = 0;
    ASSERT_EQ(result, 1);
    EXPECT_NE(printed.find("name [Alice]\n"), std::string::npos) << printed;
}

// ---- Local connections ------------------------------------------------------------------

TEST_F(UserLoginTest, LocalUnsignedLoginFromLoopback) {
    // Local connections on and a loopback peer.
    config.local_connections = 1;
    write_file("ip_banned.txt", "127.0.0.1\r\n"); // not consulted for an unsigned login
    user_struct *session = open(3, "127.0.0.1");
    ASSERT_EQ(login(session, std::vector<uint8_t>(51, 'x')), 1);
    // The temporary name is built from the slot number, slot 3 here, and the uid stays 0.
    EXPECT_STREQ(session->name, "+player_3");
    EXPECT_EQ(session->uid, 0);
    EXPECT_EQ(session->map, &map_array[0]);
    EXPECT_STREQ(session->rank_name, "guest");
    std::vector<packet_test::frame> frames = packet_test::session_frames(session);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "+player_3 -- ZAV Map Server");
    EXPECT_NE(log_line("User authentication skipped..."), "");
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

// Byte 40 lies inside the digest, so the signature fails. Locally that gives a temporary identity
// instead of a refusal.
TEST_F(UserLoginTest, LocalWrongDigestGivesATemporaryIdentity) {
    config.local_connections = 1;
    write_file("owner.txt", "Alice\r\n");
    std::vector<uint8_t> payload = sign("Alice", 42);
    payload[40] ^= 0xFF;
    user_struct *session = open(7, "127.0.0.1");
    ASSERT_EQ(login(session, payload), 1);
    EXPECT_STREQ(session->name, "Alice");
    // The uid is the slot number negated: slot 7 gives -7.
    EXPECT_EQ(session->uid, -7);
    EXPECT_STREQ(session->rank_name, "guest"); // an unsigned name never claims the owner list
    // Saving such an identity reports success yet writes no record file.
    EXPECT_EQ(user_record_save(session, session->uid), 1);
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

// "::1" counts as local as well. A key two hours old is not refused here but becomes the temporary
// uid -7.
TEST_F(UserLoginTest, LocalExpiredKeyIsNotTrusted) {
    config.local_connections = 1;
    user_struct *session = open(7, "::1");
    ASSERT_EQ(login(session, sign("Alice", 42, NOW - 7200)), 1);
    EXPECT_EQ(session->uid, -7);
}

TEST_F(UserLoginTest, LocalZeroUids) {
    config.local_connections = 1;
    std::vector<uint8_t> wrong = sign("Alice", 0);
    // Byte 33 is in the digest. With a zero uid, the unsigned local login keeps uid 0 instead of
    // the negated slot number.
    wrong[33] ^= 1;
    user_struct *a = open(3, "127.0.0.1");
    ASSERT_EQ(login(a, wrong), 1);
    EXPECT_EQ(a->uid, 0);
    user_struct *b = open(4, "127.1.2.3");
    ASSERT_EQ(login(b, sign("Bob", 0)), 1);
    EXPECT_EQ(b->uid, 0);
    EXPECT_NE(log_line("Bob has a zero user id"), "");
}

// A correct signature from a local peer keeps its real uid and registers a record, the same as a
// remote login would.
TEST_F(UserLoginTest, LocalSignedLoginKeepsItsUid) {
    config.local_connections = 1;
    user_struct *session = open(3, "127.0.0.1");
    ASSERT_EQ(login(session, sign("Alice", 42)), 1);
    EXPECT_EQ(session->uid, 42);
    EXPECT_NE(user_file().find("42, Alice, guest"), std::string::npos);
}

// ---- Payload bounds ---------------------------------------------------------------------

TEST_F(UserLoginTest, PayloadsOfAnyLengthAreReadInBounds) {
    // Each payload lives in a heap block of exactly its length, so a read past it is caught.
    const int lengths[] = {0, 1, 23, 24, 31, 32, 51, 53, 100, 65535};
    // Every length is refused remotely and accepted locally, including 0, 65535, and 51 and 53 on
    // either side of the signed size.
    for (int local = 0; local <= 1; local++) {
        for (int length : lengths) {
            config.local_connections = local;
            user_struct *session = open(3, "127.0.0.1");
            std::vector<uint8_t> payload(static_cast<size_t>(length), 0x41);
            // An empty payload is passed as nullptr explicitly instead of whatever data() returns
            // for an empty vector.
            int result = user_authenticate_at(session, length ? payload.data() : nullptr, length, NOW);
            EXPECT_EQ(result, local) << length;
            if (!local) {
                EXPECT_EQ(only_disconnect(session).text, "You must connect through the ZAV Server Portal.");
            }
            // Closes the session each round so slot 3 can be opened again on the next pass.
            packet_test::session_close(session);
        }
    }
    // A null payload with exactly the right length is still refused with reason 1. A null session
    // with no payload makes user_authenticate return 0.
    user_struct *session = open(3);
    EXPECT_EQ(user_authenticate_at(session, nullptr, USER_AUTH_PAYLOAD_SIZE, NOW), 0);
    EXPECT_EQ(only_disconnect(session).reason, 1);
    EXPECT_EQ(user_authenticate(nullptr, nullptr, 0), 0);
}

// The helper reads the salt.bin written during SetUp. user_authenticate, which takes no explicit
// time, accepts the payload it produces. A missing salt file gives an empty payload.
TEST_F(UserLoginTest, PortalHelperSignsWithTheSaltFile) {
    std::vector<uint8_t> payload = zav_test::authenticate_payload_from_salt_file("salt.bin", "Alice", 42);
    ASSERT_EQ(payload.size(), static_cast<size_t>(USER_AUTH_PAYLOAD_SIZE));
    user_struct *session = open(3);
    EXPECT_EQ(user_authenticate(session, payload.data(), static_cast<int>(payload.size())), 1);
    EXPECT_TRUE(zav_test::authenticate_payload_from_salt_file("missing.bin", "Alice", 42).empty());
}

// Worked layout: name "Al" padded to 24 bytes; uid -2 as little-endian FE FF FF FF; stamp
// 0x01020304 as 04 03 02 01. Then SHA-1 over the 20 salt bytes followed by these 32, giving 52
// bytes in all.
TEST_F(UserLoginTest, SignedLayoutByteForByte) {
    std::vector<uint8_t> payload = sign("Al", -2, 0x01020304);
    ASSERT_EQ(payload.size(), 52u);
    const uint8_t head[32] = {'A', 'l', 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,
                              0,   0,   0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(memcmp(payload.data(), head, sizeof head), 0);
    uint8_t data[52];
    memcpy(data, salt_, 20);
    memcpy(data + 20, head, 32);
    uint8_t digest[SHA1_SIZE];
    sha1(digest, data, sizeof data);
    EXPECT_EQ(memcmp(payload.data() + 32, digest, SHA1_SIZE), 0);
}

// ---- user_login on its own --------------------------------------------------------------

TEST_F(UserLoginTest, UserLoginReasons) {
    // user_login alone: a null map gives reason 1, and a banned session gives reason 6 while its
    // map is still stored.
    user_struct *session = open(3);
    int reason = -1;
    EXPECT_EQ(user_login(session, nullptr, &reason), 0);
    EXPECT_EQ(reason, 1);

    _strncpy(session->name, "Alice", sizeof session->name);
    session->banned = 1;
    EXPECT_EQ(user_login(session, &map_array[2], &reason), 0);
    EXPECT_EQ(reason, 6);
    EXPECT_EQ(session->map, &map_array[2]);

    session->banned = 0;
    _strncpy(session->rank_name, "member", sizeof session->rank_name);
    // Once it is unbanned, the stored rank name is resolved to its rank entry and the call
    // succeeds.
    EXPECT_EQ(user_login(session, nullptr, &reason), 1);
    EXPECT_EQ(session->rank_entry, rank_find_struct_by_name("member"));
}

// ---- The salt ---------------------------------------------------------------------------

class UserSaltTest : public UserLoginTest {};

TEST_F(UserSaltTest, CreatedOnceAndReusedAcrossRestarts) {
    // SetUp made the salt in an empty directory.
    std::string stored = read_file("salt.bin");
    // The salt is 20 bytes, matches the one in memory, and is not all zeros.
    ASSERT_EQ(stored.size(), 20u);
    EXPECT_EQ(memcmp(stored.data(), user_salt(), 20), 0);
    EXPECT_NE(stored, std::string(20, '\0'));
    struct stat info;
    ASSERT_EQ(stat("salt.bin", &info), 0);
    // The file is readable and writable by the owner only. No ".salt.bin" is left behind after a
    // successful write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(".salt.bin"));

    // A restart reads the existing file back instead of making a new salt.
    user_salt_initialize(); // a restart
    EXPECT_EQ(read_file("salt.bin"), stored);
    EXPECT_EQ(memcmp(stored.data(), user_salt(), 20), 0);
}

TEST_F(UserSaltTest, ExistingFileIsUsedAsItIs) {
    std::string known;
    for (int i = 0; i < 20; i++)
        known.push_back(static_cast<char>(0xA0 + i));
    // Only the first 20 bytes are used. The file is neither rewritten nor trimmed.
    write_file("salt.bin", known + "trailing bytes are ignored");
    user_salt_initialize();
    EXPECT_EQ(memcmp(known.data(), user_salt(), 20), 0);
    EXPECT_EQ(read_file("salt.bin"), known + "trailing bytes are ignored");
}

TEST_F(UserSaltTest, ShortFileIsReplacedByANewSalt) {
    // A file shorter than 20 bytes is not used. A new 20-byte salt replaces it.
    write_file("salt.bin", "short");
    user_salt_initialize();
    std::string stored = read_file("salt.bin");
    ASSERT_EQ(stored.size(), 20u);
    EXPECT_EQ(memcmp(stored.data(), user_salt(), 20), 0);
}

TEST_F(UserSaltTest, EveryInstallationGetsItsOwnSalt) {
    std::string first = read_file("salt.bin");
    // Deleting salt.bin and initialising again produces a different salt.
    ASSERT_EQ(std::remove("salt.bin"), 0);
    user_salt_initialize();
    std::string second = read_file("salt.bin");
    ASSERT_EQ(second.size(), 20u);
    EXPECT_NE(first, second);
}

TEST_F(UserSaltTest, NeverWrittenToTheLog) {
    char hex[41];
    // The log contains neither the hex form of the salt nor its raw bytes.
    sha1_to_str(hex, user_salt());
    std::string text = log_text();
    EXPECT_EQ(text.find(hex), std::string::npos);
    EXPECT_EQ(text.find(read_file("salt.bin")), std::string::npos);
}

TEST_F(UserSaltTest, SaltThatCannotBeSavedStopsTheServer) {
    ASSERT_EQ(std::remove("salt.bin"), 0);
    // A directory occupying ".salt.bin" makes the save fail.
    ASSERT_EQ(mkdir(".salt.bin", 0700), 0); // the new salt cannot be written
    // With pause_exit at 0 the failure exits at once, and EXPECT_EXIT sees exit code 1. The log
    // line written by the child process is then read from the shared log file.
    config.pause_exit = 0;
    EXPECT_EXIT(user_salt_initialize(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log_line("Unable to save salt.bin: Is a directory"), "") << log_text();
}

} // namespace
