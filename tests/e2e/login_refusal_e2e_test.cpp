// Logins the real server refuses: every refusal a client can provoke over the wire ends with
// its own PACKET_DISCONNECT reason, value and text and its own log line, and writes no record.
// Also the logins it takes in the relaxed local mode, the full server, and a second login of
// the same user, which replaces the first session.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/packet.h"
#include "support/session_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using zav_test::frame;
using zav_test::server_process;
using zav_test::session_refusal;
using zav_test::test_client;

namespace {

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds

uint32_t login_now() { return static_cast<uint32_t>(time(nullptr)); }

using login_payload_builder = std::function<std::vector<uint8_t>(const server_process &)>;

// A login signed with the server's salt.
login_payload_builder login_signed(const std::string &name, int32_t uid, long long stamp_offset = 0) {
    return [=](const server_process &server) {
        long long stamp = static_cast<long long>(login_now()) + stamp_offset;
        return zav_test::session_signed_login(server, name, uid, static_cast<uint32_t>(stamp));
    };
}

// A signed login with one byte of its digest changed.
login_payload_builder login_forged_digest(const std::string &name, int32_t uid) {
    return [=](const server_process &server) {
        std::vector<uint8_t> payload = zav_test::session_signed_login(server, name, uid, login_now());
        if (payload.size() == 52)
            payload[51] ^= 0x5A;
        return payload;
    };
}

// A signed login whose uid was changed after signing: the digest no longer covers it.
login_payload_builder login_changed_uid(const std::string &name, int32_t signed_uid, int32_t sent_uid) {
    return [=](const server_process &server) {
        std::vector<uint8_t> payload = zav_test::session_signed_login(server, name, signed_uid, login_now());
        if (payload.size() == 52)
            for (int i = 0; i < 4; i++)
                payload[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(sent_uid) >> (8 * i));
        return payload;
    };
}

// A signed login cut or padded to `length` bytes.
login_payload_builder login_resized(size_t length) {
    return [=](const server_process &server) {
        std::vector<uint8_t> payload = zav_test::session_signed_login(server, "Sizer", 42, login_now());
        payload.resize(length, 0);
        return payload;
    };
}

struct login_refusal_case {
    const char *label;
    std::vector<std::string> config_lines;                          // appended to config.txt
    std::vector<std::pair<std::string, std::string>> home_lines;   // (file below the home, line)
    login_payload_builder payload;
    std::vector<frame> before; // frames sent between the negotiation and the login
    int reason;
    int value;
    const char *text;
    const char *log_text;
    const char *log_level;
    const char *never_registered; // a name that must not reach users/user.txt
};

std::vector<uint8_t> client_version_payload(uint32_t version) {
    std::vector<uint8_t> payload{0};
    for (int i = 0; i < 4; i++)
        payload.push_back(static_cast<uint8_t>(version >> (8 * i)));
    return payload;
}

std::vector<login_refusal_case> login_refusal_cases() {
    const std::string banned_elsewhere = zav_test::session_user_line(77, "Villain", "guest", 4, 1, "10.9.8.7", 0);
    const std::string banned_here = zav_test::session_user_line(77, "Villain", "guest", 4, 1, "127.0.0.1", 0);
    const std::string nameless = zav_test::session_user_line(79, "", "guest", 4, 0, "127.0.0.1", 0);
    return {
        {"PayloadOneByteShort", {}, {}, login_resized(51), {}, 1, 0, "You must connect through the ZAV Server Portal.",
         "Auth packet not the right size: 51/52", "NOTE", "Sizer"},
        {"PayloadOneByteLong", {}, {}, login_resized(53), {}, 1, 0, "You must connect through the ZAV Server Portal.",
         "Auth packet not the right size: 53/52", "NOTE", "Sizer"},
        {"PayloadEmpty", {}, {}, login_resized(0), {}, 1, 0, "You must connect through the ZAV Server Portal.",
         "Auth packet not the right size: 0/52", "NOTE", "Sizer"},
        {"ForgedDigest", {}, {}, login_forged_digest("Mallory", 42), {}, 0, 1,
         "Your authentication key is invalid.  Please log in again.", "Mallory has an invalid key", "NOTE", "Mallory"},
        {"UidChangedAfterSigning", {}, {}, login_changed_uid("Mallory", 42, 1), {}, 0, 1,
         "Your authentication key is invalid.  Please log in again.", "Mallory has an invalid key", "NOTE", "Mallory"},
        {"StampOlderThanAnHour", {}, {}, login_signed("Oldtimer", 42, -3700), {}, 1, 0,
         "Your session has expired.  Please log in again.", "Oldtimer has an out-of-date key", "NOTE", "Oldtimer"},
        {"StampAnHourAhead", {}, {}, login_signed("Traveller", 42, 3700), {}, 1, 0,
         "Your session has expired.  Please log in again.", "Traveller has an out-of-date key", "NOTE", "Traveller"},
        {"SignedZeroUid", {}, {}, login_signed("Nobody", 0), {}, 0, 0, "Your connection data is invalid.",
         "Nobody has a zero user id", "NOTE", "Nobody"},
        {"ReservedName", {}, {}, login_signed("CoNsOlE", 42), {}, 0, 0, "Console is a reserved name.  Goodbye.",
         "Tried to connect with name: CoNsOlE", "NOTE", "CoNsOlE"},
        {"NameWithPathCharacters", {}, {}, login_signed("../evil", 42), {}, 0, 0, "Your connection data is invalid.",
         "Login name refused, it holds a character that is not allowed: ../evil", "NOTE", "evil"},
        {"NameWithComma", {}, {}, login_signed("Bob, owner", 42), {}, 0, 0, "Your connection data is invalid.",
         "Login name refused, it holds a character that is not allowed: Bob, owner", "NOTE", "Bob"},
        {"NameWithQuote", {}, {}, login_signed("Quo\"te", 42), {}, 0, 0, "Your connection data is invalid.",
         "Login name refused, it holds a character that is not allowed: Quo\"te", "NOTE", "Quo"},
        {"AddressBanned",
         {},
         {{"ip_banned.txt", "# troublemakers"}, {"ip_banned.txt", "  127.0.0.1  "}},
         login_signed("Alice", 42),
         {},
         6,
         0,
         "You have been banned from this server.",
         "IP 127.0.0.1 is banned",
         "NOTE",
         "Alice"},
        {"UserBanned", {}, {{"users/user.txt", banned_elsewhere}}, login_signed("Villain", 77), {}, 6, 0,
         "You are banned.", "Villain is banned", "NOTE", nullptr},
        {"NewUserFromBannedAddress", {}, {{"users/user.txt", banned_here}}, login_signed("Newcomer", 78), {}, 6, 0,
         "You look way too familiar...", "Login refused for Newcomer: IP address matches previously-banned user.",
         "NOTE", "Newcomer"},
        {"RecordWithoutName", {}, {{"users/user.txt", nameless}}, login_signed("Ghost", 79), {}, 1, 0,
         "You may not connect at this time.", "Connected user does not have a name", "ERROR", "Ghost"},
        {"NewUserWithoutName", {}, {}, login_signed("", 80), {}, 1, 0, "You may not connect at this time.",
         "Registering new user  (#80) from 127.0.0.1", "NOTE", nullptr},
        {"ClientTooOld",
         {"/set server.minimum_client_version 5"},
         {},
         login_signed("Oldclient", 42),
         {{PACKET_CLIENT_VERSION, client_version_payload(4)}},
         0,
         0,
         "Download the latest client and try again!",
         "Client 4 falls below our threshold.",
         "NOTE",
         "Oldclient"},
        {"ClientVersionNeverSent", {"/set server.minimum_client_version 5"}, {}, login_signed("Quiet", 42), {}, 0, 0,
         "Download the latest client and try again!", "Client 0 falls below our threshold.", "NOTE", "Quiet"},
    };
}

void PrintTo(const login_refusal_case &c, std::ostream *out) { *out << c.label; }

class E2ELoginRefusal : public ::testing::TestWithParam<login_refusal_case> {};

TEST_P(E2ELoginRefusal, RefusalSendsItsReasonAndLogsIt) {
    const login_refusal_case &c = GetParam();
    server_process server;
    for (const std::string &line : c.config_lines)
        ASSERT_TRUE(zav_test::session_home_append(server, "config.txt", line));
    std::filesystem::create_directories(server.home() + "/users");
    for (const auto &[file, line] : c.home_lines)
        ASSERT_TRUE(zav_test::session_home_append(server, file, line));
    const std::string records_before = server.read_home_file("users/user.txt");
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client client;
    std::optional<session_refusal> refusal =
        zav_test::session_login_refused(server, client, c.payload(server), c.before, WAIT);
    ASSERT_TRUE(refusal.has_value()) << server.log_text();
    EXPECT_EQ(refusal->reason, c.reason);
    EXPECT_EQ(refusal->value, c.value);
    EXPECT_EQ(refusal->text, c.text);
    for (const frame &f : client.received)
        EXPECT_NE(f.type, PACKET_SERVER_NAME) << "a refused login is never greeted";
    EXPECT_TRUE(client.wait_closed(WAIT)) << "the server closes a refused connection";

    std::string line = zav_test::session_log_line(server, c.log_text, WAIT);
    ASSERT_FALSE(line.empty()) << server.log_text();
    EXPECT_EQ(zav_test::session_log_level(line), c.log_level) << line;

    // A refusal writes no record: users/user.txt is as it was before the attempt.
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(server.read_home_file("users/user.txt"), records_before);
    if (c.never_registered) {
        EXPECT_EQ(server.read_home_file("users/user.txt").find(c.never_registered), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, E2ELoginRefusal, ::testing::ValuesIn(login_refusal_cases()),
                         [](const ::testing::TestParamInfo<login_refusal_case> &info) { return info.param.label; });

// The server is full when the sessions in use, the new one included, reach the limit;
// once a player leaves the same login is taken.
TEST(E2ELoginLimit, FullServerRefusesUntilASlotFrees) {
    server_process server;
    ASSERT_TRUE(zav_test::session_home_append(server, "config.txt", "/set server.connection_limit 2"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client alice;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();

    test_client bob;
    std::optional<session_refusal> refusal =
        zav_test::session_login_refused(server, bob, zav_test::session_signed_login(server, "Bob", 43, login_now()));
    ASSERT_TRUE(refusal.has_value()) << server.log_text();
    EXPECT_EQ(refusal->reason, 3);
    EXPECT_EQ(refusal->value, 0);
    EXPECT_EQ(refusal->text, "This server is full.  Come back later.");
    EXPECT_TRUE(bob.wait_closed(WAIT));
    std::string line = zav_test::session_log_line(server, "Server full (2/2)", WAIT);
    ASSERT_FALSE(line.empty()) << server.log_text();
    EXPECT_EQ(zav_test::session_log_level(line), "NOTE");

    alice.close();
    ASSERT_TRUE(server.wait_for_log("Alice has disconnected", WAIT)) << server.log_text();
    // A leaving session no longer counts; Bob tries a few times in case the server has not yet
    // read the end of Alice's connection.
    bool joined = false;
    for (int attempt = 0; attempt < 50 && !joined; attempt++) {
        test_client again;
        joined = zav_test::player_join(server, again, "Bob", 43, WAIT);
        if (joined) {
            EXPECT_TRUE(zav_test::player_say(again, "made it"));
        }
    }
    EXPECT_TRUE(joined) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}

// With local connections on, a login from this machine that the portal did not sign still gets
// in: unsigned as "+player_<slot>" with no record; signed wrongly under a temporary negative
// uid that is never saved.
TEST(E2ELoginLocal, UnsignedLoginEntersAsSlotPlayerWithoutRecord) {
    server_process server;
    ASSERT_TRUE(zav_test::session_home_append(server, "config.txt", "/set server.local_connections on"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client client;
    ASSERT_TRUE(client.connect(server.port(), WAIT));
    ASSERT_TRUE(client.negotiate(zav_test::full_type_selection(), WAIT));
    ASSERT_TRUE(client.send_frame(PACKET_AUTHENTICATE, std::vector<uint8_t>(24, 'x')));
    std::optional<std::vector<uint8_t>> name = client.wait_for(PACKET_SERVER_NAME, WAIT);
    ASSERT_TRUE(name.has_value()) << server.log_text();
    std::string greeting(name->begin(), name->end());
    const std::string suffix = " -- ZAV Map Server";
    ASSERT_GT(greeting.size(), suffix.size());
    std::string player = greeting.substr(0, greeting.size() - suffix.size());
    EXPECT_EQ(greeting.substr(player.size()), suffix);
    ASSERT_EQ(player.rfind("+player_", 0), 0u) << greeting;
    int slot = std::stoi(player.substr(8));
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, 254);
    EXPECT_FALSE(zav_test::session_log_line(server, "User authentication skipped...", WAIT).empty());

    ASSERT_TRUE(zav_test::session_finish_map_load(client, WAIT)) << server.log_text();
    EXPECT_TRUE(server.wait_for_log(player + " has arrived", WAIT)) << server.log_text();
    client.close();
    EXPECT_TRUE(server.wait_for_log(player + " has disconnected", WAIT)) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(server.read_home_file("users/user.txt").find("+player_"), std::string::npos);
}

struct local_login_case {
    const char *label;
    login_payload_builder payload;
    const char *name;
    const char *log_text; // a line this login writes
};

TEST(E2ELoginLocal, UnvouchedSignedLoginsPlayUnderATemporaryIdentity) {
    const local_login_case cases[] = {
        {"forged digest", login_forged_digest("Drifter", 42), "Drifter", "User Drifter (#-"},
        {"stale stamp", login_signed("Sleeper", 43, -3700), "Sleeper", "User Sleeper (#-"},
        {"forged digest with uid 0", login_forged_digest("Zero", 0), "Zero", "Zero has a zero user id"},
    };
    server_process server;
    ASSERT_TRUE(zav_test::session_home_append(server, "config.txt", "/set server.local_connections on"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    for (const local_login_case &c : cases) {
        SCOPED_TRACE(c.label);
        test_client client;
        ASSERT_TRUE(client.connect(server.port(), WAIT));
        ASSERT_TRUE(client.negotiate(zav_test::full_type_selection(), WAIT));
        ASSERT_TRUE(client.send_frame(PACKET_AUTHENTICATE, c.payload(server)));
        std::optional<std::vector<uint8_t>> name = client.wait_for(PACKET_SERVER_NAME, WAIT);
        ASSERT_TRUE(name.has_value()) << server.log_text();
        EXPECT_EQ(std::string(name->begin(), name->end()), std::string(c.name) + " -- ZAV Map Server");
        EXPECT_FALSE(zav_test::session_log_line(server, c.log_text, WAIT).empty()) << server.log_text();
        ASSERT_TRUE(zav_test::session_finish_map_load(client, WAIT)) << server.log_text();
        EXPECT_TRUE(server.wait_for_log(std::string(c.name) + " has arrived", WAIT)) << server.log_text();
        client.close();
        EXPECT_TRUE(server.wait_for_log(std::string(c.name) + " has disconnected", WAIT)) << server.log_text();
    }
    EXPECT_EQ(server.stop(), 1);
    // None of them is a vouched identity: nothing is registered.
    std::string records = server.read_home_file("users/user.txt");
    for (const local_login_case &c : cases)
        EXPECT_EQ(records.find(c.name), std::string::npos) << records;
    EXPECT_EQ(server.log_text().find("Registering new user"), std::string::npos);
}

// A user who logs in again replaces the first session: it is told why it goes and closed, its
// record is saved, and the new session plays on. The same name under another uid is another
// user: both stay.
TEST(E2ELoginDuplicate, SecondLoginReplacesTheFirstSession) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client first, watcher;
    ASSERT_TRUE(zav_test::player_join(server, first, "Alice", 42, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, watcher, "Bob", 43, WAIT)) << server.log_text();

    // The second login spells the name in another case; the record's spelling is the one used.
    test_client second;
    ASSERT_TRUE(second.connect(server.port(), WAIT));
    ASSERT_TRUE(second.negotiate(zav_test::full_type_selection(), WAIT));
    std::vector<uint8_t> again = zav_test::session_signed_login(server, "alice", 42, login_now());
    ASSERT_TRUE(second.send_frame(PACKET_AUTHENTICATE, again));
    std::optional<std::vector<uint8_t>> greeting = second.wait_for(PACKET_SERVER_NAME, WAIT);
    ASSERT_TRUE(greeting.has_value()) << server.log_text();
    EXPECT_EQ(std::string(greeting->begin(), greeting->end()), "Alice -- ZAV Map Server");

    ASSERT_TRUE(first.wait_for(PACKET_DISCONNECT, WAIT).has_value()) << server.log_text();
    std::optional<session_refusal> refusal = zav_test::session_disconnect_received(first);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->reason, 0);
    EXPECT_EQ(refusal->value, 0);
    EXPECT_EQ(refusal->text, "You have logged in from somewhere else.");
    EXPECT_TRUE(first.wait_closed(WAIT));
    std::string line = zav_test::session_log_line(server, "alice is already connected", WAIT);
    ASSERT_FALSE(line.empty()) << server.log_text();
    EXPECT_EQ(zav_test::session_log_level(line), "NOTE");
    EXPECT_TRUE(server.wait_for_home_file("users/user.txt", "42, Alice, ", WAIT))
        << server.read_home_file("users/user.txt");

    ASSERT_TRUE(zav_test::session_finish_map_load(second, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_wait_for_chat(watcher, "Player Alice has arrived.", WAIT)) << server.log_text();

    // The new session plays on: Bob hears it.
    ASSERT_TRUE(zav_test::player_say(second, "still here"));
    EXPECT_TRUE(zav_test::player_wait_for_chat(watcher, "still here", WAIT)) << server.log_text();

    // Same name, another uid: a different user, so nobody is replaced.
    test_client namesake;
    ASSERT_TRUE(zav_test::player_join(server, namesake, "Alice", 99, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_say(second, "both of us"));
    EXPECT_TRUE(zav_test::player_wait_for_chat(watcher, "both of us", WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_say(namesake, "me too"));
    EXPECT_TRUE(zav_test::player_wait_for_chat(watcher, "me too", WAIT)) << server.log_text();
    EXPECT_EQ(zav_test::player_log_count(server, "is already connected"), 1u) << server.log_text();
    EXPECT_FALSE(zav_test::session_disconnect_received(second).has_value());
    EXPECT_FALSE(zav_test::session_disconnect_received(namesake).has_value());
    EXPECT_EQ(server.stop(), 1);
}

} // namespace
