// Operator commands on the real server: a restart countdown typed by an owner, chat and moving
// commands seen by another player, a reload under players, and commands typed on the console.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/packet.h"
#include "support/session_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using zav_test::frame;
using zav_test::player_chat_lines;
using zav_test::player_join;
using zav_test::player_say;
using zav_test::player_wait_for_chat;
using zav_test::server_process;
using zav_test::test_client;

namespace {

// Seconds given to each receive and wait helper below; when they run out the helper reports
// failure, and the test fails instead of hanging.
constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds
constexpr const char *OWNER = "Boss";
constexpr int OWNER_UID = 100;
constexpr const char *PLAYER = "Other";
constexpr int PLAYER_UID = 200;

// The server with "Boss" in its owner list.
void operator_owner_list(const server_process &server) {
    // Each test calls this before server.start(), so the file is already in the server's home
    // directory when the server runs. It holds the one name on a CRLF-ended line.
    std::ofstream out(server.home() + "/owner.txt", std::ios::binary);
    out << OWNER << "\r\n";
}

// Copies the four bytes instead of casting the pointer, so an unaligned offset is fine. The bytes
// are read in host order, and the caller must keep offset + 4 within the payload.
float operator_float(const std::vector<uint8_t> &payload, size_t offset) {
    float value = 0;
    memcpy(&value, payload.data() + offset, sizeof value);
    return value;
}

// Receives until the client is told that player `slot` stands at (x, y, z).
bool operator_wait_for_move(test_client &client, int slot, float x, float y, float z) {
    // Each receive gets a full WAIT of its own, so a steady stream of unrelated frames can stretch
    // the total wait beyond WAIT. Only a receive that times out ends the loop with false.
    for (;;) {
        std::optional<frame> f = client.receive(WAIT);
        if (!f)
            return false;
        // Only move frames of exactly 21 bytes whose last byte is the wanted slot are examined. In
        // those frames x, y and z sit at offsets 0, 4 and 8.
        if (f->type != PACKET_MOVE_PLAYER || f->payload.size() != 21 || f->payload[20] != slot)
            continue;
        // Exact float equality is used here, which holds for the whole-number targets these tests
        // ask for, such as 63, 5, 3.
        if (operator_float(f->payload, 0) == x && operator_float(f->payload, 4) == y &&
            operator_float(f->payload, 8) == z)
            return true;
    }
}

// Counts stored chat lines that contain `text` anywhere in them. Two warnings with different
// numbers of seconds therefore both count for the same fixed fragment.
size_t operator_count_chat(const test_client &client, const std::string &text) {
    size_t count = 0;
    for (const std::string &line : player_chat_lines(client))
        if (line.find(text) != std::string::npos)
            count++;
    return count;
}

} // namespace

TEST(E2EOperatorCommands, RestartCountdownWarnsThenDisconnectsEveryPlayerAndExits) {
    server_process server;
    operator_owner_list(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client boss, other;
    ASSERT_TRUE(player_join(server, boss, OWNER, OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, other, PLAYER, PLAYER_UID)) << server.log_text();

    // Ten seconds of countdown with the reason "bye". The rest of the test reads both back, from
    // the warnings and from the disconnect frame.
    ASSERT_TRUE(player_say(boss, "/shutdown restart 10 bye"));
    for (test_client *client : {&boss, &other}) {
        std::optional<std::vector<uint8_t>> disconnect = client->wait_for(PACKET_DISCONNECT, WAIT);
        ASSERT_TRUE(disconnect.has_value()) << server.log_text();
        ASSERT_GE(disconnect->size(), 2u);
        // The disconnect payload as checked here: byte 0 is the kind, byte 1 is the pause, and the
        // rest is the reason text.
        EXPECT_EQ((*disconnect)[0], 2); // restart
        // The restart pause: 1 plus the seconds the start-up took, plus one.
        EXPECT_GE((*disconnect)[1], 2);
        EXPECT_LE((*disconnect)[1], 30);
        EXPECT_EQ(std::string(disconnect->begin() + 2, disconnect->end()), "bye");
        // The warnings came first, at halving intervals: at least the first two.
        EXPECT_GE(operator_count_chat(*client, "\x1b\x04Server will restart in \x1b\x01"), 2u);
        EXPECT_GE(operator_count_chat(*client, " seconds\x1b\x04 (bye)"), 2u);
        EXPECT_TRUE(client->wait_closed(WAIT));
    }
    // After the countdown the server leaves on its own. The test expects exit status 1, the same
    // value stop() yields in the other tests.
    EXPECT_EQ(server.wait_exit(WAIT), 1);
    EXPECT_NE(server.log_text().find("server will shut down"), std::string::npos);
}

TEST(E2EOperatorCommands, ChatAndMovingCommandsAreSeenByTheOtherPlayer) {
    server_process server;
    operator_owner_list(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client boss, other;
    ASSERT_TRUE(player_join(server, boss, OWNER, OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, other, PLAYER, PLAYER_UID)) << server.log_text();
    // The slot by which the other player's client knows the owner; the move frames below are
    // matched against it.
    int boss_slot = zav_test::session_wait_for_announce(other, OWNER, WAIT);
    ASSERT_GT(boss_slot, 0);

    ASSERT_TRUE(player_say(boss, "/me waves"));
    // The action line starts with the owner's name and two control bytes, followed by the action
    // text.
    EXPECT_TRUE(player_wait_for_chat(other, std::string(OWNER) + "\x1b\x03 waves", WAIT));
    ASSERT_TRUE(player_say(boss, "/all hello all maps"));
    EXPECT_TRUE(player_wait_for_chat(other, "<<broadcast>> Boss: hello all maps", WAIT));
    ASSERT_TRUE(player_say(boss, "/say plain chat"));
    EXPECT_TRUE(player_wait_for_chat(other, "plain chat", WAIT));
    // Two coordinates are refused, and the refusal is checked on the sender's own client.
    ASSERT_TRUE(player_say(boss, "/goto 1,2"));
    EXPECT_TRUE(player_wait_for_chat(boss, "goto: requires 3 parameters separated by a comma.", WAIT));

    // The map is 64 x 64 x 32: x is clamped to the edge cell.
    ASSERT_TRUE(player_say(boss, "/goto 100,5,3"));
    // 100 lies past the last cell of a 64-wide map, so x lands on 63 while y 5 and z 3 stay as
    // typed.
    EXPECT_TRUE(operator_wait_for_move(other, boss_slot, 63, 5, 3));
    // Teleporting to the other player puts the owner where that player stands (the spawn).
    ASSERT_TRUE(player_say(boss, "/tp other"));
    // The lowercase name still finds the player "Other", and the owner lands at that player's
    // position.
    EXPECT_TRUE(operator_wait_for_move(other, boss_slot, 32, 32, 20));

    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EOperatorCommands, ReloadUnderPlayersResendsThePaletteAndStaysOnline) {
    server_process server;
    operator_owner_list(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client boss, other;
    ASSERT_TRUE(player_join(server, boss, OWNER, OWNER_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, other, PLAYER, PLAYER_UID)) << server.log_text();

    ASSERT_TRUE(player_say(boss, "/reload"));
    EXPECT_TRUE(player_wait_for_chat(boss, "Ranks have been reloaded and applied.", WAIT))
        << server.log_text();
    EXPECT_TRUE(player_wait_for_chat(other, "Textures, blocks, and skins have been reloaded.", WAIT));
    // Scans every frame kept since the join, because `received` is never cleared in this test.
    bool blocks = false;
    for (const frame &f : other.received)
        if (f.type == PACKET_BLOCK_SETUP)
            blocks = true;
    EXPECT_TRUE(blocks);

    // Still online, still the owner's server: a newcomer joins and the players still talk.
    test_client late;
    // A third client joining after the reload shows that the server still takes connections.
    ASSERT_TRUE(player_join(server, late, "Late", 300)) << server.log_text();
    ASSERT_TRUE(player_say(boss, "/all after the reload"));
    EXPECT_TRUE(player_wait_for_chat(late, "<<broadcast>> Boss: after the reload", WAIT));
    EXPECT_TRUE(player_wait_for_chat(other, "<<broadcast>> Boss: after the reload", WAIT));

    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EOperatorCommands, CommandsTypedOnTheConsoleReachThePlayers) {
    server_process::options settings;
    // The pipe to the server's standard input is what lets write_stdin type console commands. No
    // owner list is needed for the console.
    settings.stdin_pipe = true;
    server_process server(settings);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client other;
    ASSERT_TRUE(player_join(server, other, PLAYER, PLAYER_UID)) << server.log_text();

    ASSERT_TRUE(server.write_stdin("/say hello from the console\n"));
    EXPECT_TRUE(player_wait_for_chat(other, "hello from the console", WAIT))
        << server.stdout_text() << server.log_text();
    ASSERT_TRUE(server.write_stdin("/all console wide\n"));
    // A broadcast typed on the console names its sender "console".
    EXPECT_TRUE(player_wait_for_chat(other, "<<broadcast>> console: console wide", WAIT));
    ASSERT_TRUE(server.write_stdin("/list_connections\n"));
    // The connection listing goes to standard output, with the player's uid and name.
    EXPECT_TRUE(server.wait_for_stdout(": User #200, Other: (Connected)", WAIT)) << server.stdout_text();
    // /quit ends the server, which exits with status 1 like the shutdowns in the other tests.
    ASSERT_TRUE(server.write_stdin("/quit\n"));
    EXPECT_EQ(server.wait_exit(WAIT), 1);
}
