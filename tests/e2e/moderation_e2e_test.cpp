// Moderation on the real server: an owner and guests in the game, kicks, bans, an IP ban, an
// unban and rank changes typed in chat and on the console, and the logins they refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/packet.h"
#include "support/test_client.h"
#include "support/test_player.h"

using zav_test::player_chat_has;
using zav_test::player_join;
using zav_test::player_say;
using zav_test::player_wait_for_chat;
using zav_test::server_process;
using zav_test::test_client;

namespace {

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds

constexpr int OWNER_UID = 5001, BOB_UID = 5002, CID_UID = 5003;

// A server with a console pipe whose owner.txt names "Olga".
server_process::options moderation_options() {
    server_process::options settings;
    settings.stdin_pipe = true;
    return settings;
}

bool moderation_start(server_process &server) {
    std::ofstream owners(server.home() + "/owner.txt", std::ios::binary);
    owners << "Olga\r\n";
    owners.close();
    return server.start();
}

std::vector<uint8_t> disconnect_payload(int reason, int value, const std::string &text) {
    std::vector<uint8_t> payload = {static_cast<uint8_t>(reason), static_cast<uint8_t>(value)};
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// Waits for the client's PACKET_DISCONNECT; its payload, or empty.
std::vector<uint8_t> moderation_disconnect(test_client &client) {
    std::optional<std::vector<uint8_t>> payload = client.wait_for(PACKET_DISCONNECT, WAIT);
    return payload ? *payload : std::vector<uint8_t>{};
}

// A signed login that the server is expected to refuse; the refusal's payload, or empty.
std::vector<uint8_t> moderation_refused_login(const server_process &server, test_client &client,
                                              const std::string &name, int uid) {
    std::vector<uint8_t> login =
        zav_test::authenticate_payload_from_salt_file(server.home() + "/salt.bin", name, uid);
    if (login.size() != 52 || !client.connect(server.port(), WAIT) ||
        !client.negotiate(zav_test::full_type_selection(), WAIT) || !client.send_frame(PACKET_AUTHENTICATE, login))
        return {};
    return moderation_disconnect(client);
}

// true when a chat line received so far ends in `text` (whatever its colour head).
bool moderation_chat_ends(const test_client &client, const std::string &text) {
    for (const std::string &line : zav_test::player_chat_lines(client))
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

} // namespace

TEST(ModerationE2E, KickSendsReasonFiveAndTheOthersSeeWhy) {
    server_process server(moderation_options());
    ASSERT_TRUE(moderation_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob, cid;
    ASSERT_TRUE(player_join(server, olga, "Olga", OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    ASSERT_TRUE(player_say(olga, "/kick bob flooding the chat"));
    EXPECT_EQ(moderation_disconnect(bob), disconnect_payload(5, 0, "Kicked: flooding the chat"));
    EXPECT_TRUE(bob.wait_closed(WAIT));
    EXPECT_TRUE(player_wait_for_chat(olga, "You have kicked Bob.", WAIT));
    EXPECT_TRUE(player_wait_for_chat(cid, "Bob has been kicked: flooding the chat", WAIT));
    EXPECT_TRUE(server.wait_for_log("Bob has been kicked: flooding the chat (by Olga)", WAIT));

    // A kicked player may come straight back.
    test_client again;
    EXPECT_TRUE(player_join(server, again, "Bob", BOB_UID)) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}

TEST(ModerationE2E, BanRefusesTheNextLoginUntilTheConsoleUnbans) {
    server_process server(moderation_options());
    ASSERT_TRUE(moderation_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob;
    ASSERT_TRUE(player_join(server, olga, "Olga", OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();

    ASSERT_TRUE(player_say(olga, "/ban Bob griefing"));
    EXPECT_EQ(moderation_disconnect(bob), disconnect_payload(6, 0, "Banned!  griefing"));
    EXPECT_TRUE(bob.wait_closed(WAIT));
    EXPECT_TRUE(player_wait_for_chat(olga, "Bob has been banned!  griefing", WAIT));
    EXPECT_TRUE(moderation_chat_ends(olga, "Bob has been banned"));
    EXPECT_TRUE(server.wait_for_log("Olga banned Bob: griefing", WAIT));

    test_client refused;
    EXPECT_EQ(moderation_refused_login(server, refused, "Bob", BOB_UID), disconnect_payload(6, 0, "You are banned."));

    ASSERT_TRUE(server.write_stdin("/unban bob\n"));
    EXPECT_TRUE(server.wait_for_stdout("Bob has been unbanned", WAIT)) << server.stdout_text();
    ASSERT_TRUE(server.write_stdin("/unban bob\n"));
    EXPECT_TRUE(server.wait_for_stdout("Bob is not banned.", WAIT)) << server.stdout_text();

    test_client back;
    EXPECT_TRUE(player_join(server, back, "Bob", BOB_UID)) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}

TEST(ModerationE2E, IpBanSendsEveryoneFromTheAddressAwayAndKeepsItOut) {
    server_process server(moderation_options());
    ASSERT_TRUE(moderation_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob, cid;
    ASSERT_TRUE(player_join(server, olga, "Olga", OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    ASSERT_TRUE(player_say(olga, "/ipban Bob ban evasion"));
    EXPECT_EQ(moderation_disconnect(bob), disconnect_payload(6, 0, "Banned! ban evasion"));
    // Everybody else plays from 127.0.0.1 too, the owner who typed the command included.
    EXPECT_EQ(moderation_disconnect(cid), disconnect_payload(6, 0, "You have been banned!"));
    EXPECT_EQ(moderation_disconnect(olga), disconnect_payload(6, 0, "You have been banned!"));
    EXPECT_TRUE(player_chat_has(olga, "You have banned IP 127.0.0.1"));
    EXPECT_TRUE(server.wait_for_log("Olga banned ip 127.0.0.1: ban evasion", WAIT));
    EXPECT_EQ(server.read_home_file("ip_banned.txt"), "127.0.0.1\r\n");

    test_client refused;
    EXPECT_EQ(moderation_refused_login(server, refused, "Dora", 5004),
              disconnect_payload(6, 0, "You have been banned from this server."));

    // Unbanning the user does not lift the address ban.
    ASSERT_TRUE(server.write_stdin("/unban Bob\n"));
    EXPECT_TRUE(server.wait_for_stdout("Bob is not banned.", WAIT)) << server.stdout_text();
    EXPECT_EQ(server.read_home_file("ip_banned.txt"), "127.0.0.1\r\n");
    EXPECT_EQ(server.stop(), 1);
}

TEST(ModerationE2E, RankChangesFromTheConsoleAndInChatWithRefusals) {
    server_process server(moderation_options());
    ASSERT_TRUE(moderation_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob, cid;
    ASSERT_TRUE(player_join(server, olga, "Olga", OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    ASSERT_TRUE(server.write_stdin("/rank Bob operator\n"));
    EXPECT_TRUE(player_wait_for_chat(bob, "Your rank has been changed to operator.", WAIT));
    EXPECT_TRUE(bob.wait_for(PACKET_PLAYER_ABILITIES, WAIT).has_value());
    EXPECT_TRUE(server.wait_for_stdout("Bob's rank has been changed to operator.", WAIT)) << server.stdout_text();
    EXPECT_TRUE(server.wait_for_log("console changed Bob's rank to operator", WAIT));

    // An operator may give member, nothing higher, and cannot touch the owner.
    ASSERT_TRUE(player_say(bob, "/rank Cid admin"));
    EXPECT_TRUE(player_wait_for_chat(bob, "Your rank prevents you from promoting someone to that rank.", WAIT));
    ASSERT_TRUE(player_say(bob, "/rank Cid member"));
    EXPECT_TRUE(player_wait_for_chat(cid, "Your rank has been changed to member.", WAIT));
    EXPECT_TRUE(player_wait_for_chat(bob, "Cid's rank has been changed to member.", WAIT));
    ASSERT_TRUE(player_say(bob, "/rank Bob guest"));
    EXPECT_TRUE(player_wait_for_chat(bob, "You cannot change your own rank.", WAIT));

    // The kick of a higher rank does nothing and says nothing: the answer to the next command
    // is the first thing Bob hears after it, and Olga is still in the game.
    bob.received.clear();
    ASSERT_TRUE(player_say(bob, "/kick Olga bye"));
    ASSERT_TRUE(player_say(bob, "/rank Olga"));
    EXPECT_TRUE(player_wait_for_chat(bob, "Olga's rank is \x1b\x01owner", WAIT));
    for (const std::string &line : zav_test::player_chat_lines(bob))
        EXPECT_EQ(line.find("kicked"), std::string::npos) << line;
    olga.received.clear();
    ASSERT_TRUE(player_say(olga, "/rank cid"));
    EXPECT_TRUE(player_wait_for_chat(olga, "Cid's rank is \x1b"
                                           "3member",
                                     WAIT));
    for (const zav_test::frame &f : olga.received)
        EXPECT_NE(f.type, PACKET_DISCONNECT);

    // Both changes are on record at once.
    std::string records = server.read_home_file("users/user.txt");
    EXPECT_NE(records.find(std::to_string(BOB_UID) + ", Bob, operator, "), std::string::npos) << records;
    EXPECT_NE(records.find(std::to_string(CID_UID) + ", Cid, member, "), std::string::npos) << records;
    EXPECT_EQ(server.stop(), 1);
}
