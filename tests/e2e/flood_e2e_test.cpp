// Floods on the real server: a client that sends chat lines, commands or edits far faster than a
// human has the excess dropped with one notice, and one that keeps it up is disconnected.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only
constexpr int COBBLE = 20;
constexpr int Z = EDIT_GROUND;
using bytes = std::vector<uint8_t>;

class FloodE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;
    test_client boss, gina, tom;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    void start() {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        edit_world world;
        world.owners = {"Boss"};
        ASSERT_TRUE(edit_world_stage(*server, world));
        ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
        ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, gina, "Gina", 200, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, tom, "Tom", 300, WAIT)) << server->log_text();
    }

    // Many chat frames sent in one write, as a flooding client sends them.
    static bytes chat_burst(const std::string &prefix, int count) {
        bytes all;
        for (int i = 0; i < count; i++) {
            std::string text = prefix + std::to_string(i);
            bytes payload = {0};
            payload.insert(payload.end(), text.begin(), text.end());
            bytes frame = frame_encode(PACKET_CHAT_MESSAGE, payload);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return all;
    }

    static size_t lines_with(const test_client &client, const std::string &text) {
        size_t count = 0;
        for (const std::string &line : player_chat_lines(client))
            if (line.find(text) != std::string::npos)
                count++;
        return count;
    }
};

TEST_F(FloodE2E, ExcessChatLinesCommandsAndEditsAreDroppedWithOneNotice) {
    start();
    // 200 chat lines at once: at most the burst of ten (and what refills meanwhile) reach Tom.
    ASSERT_TRUE(gina.send_raw(chat_burst("spam line ", 200)));
    ASSERT_TRUE(player_wait_for_chat(gina, "You are sending chat lines too fast", WAIT))
        << server->log_text();
    ASSERT_TRUE(player_say(boss, "after the chat flood"));
    ASSERT_TRUE(player_wait_for_chat(tom, "after the chat flood", WAIT));
    size_t relayed = lines_with(tom, "spam line ");
    EXPECT_GE(relayed, 10u);
    EXPECT_LT(relayed, 40u);
    EXPECT_EQ(lines_with(gina, "You are sending chat lines too fast"), 1u);

    // 150 commands at once: at most 25 a second are run.
    ASSERT_TRUE(tom.send_raw(chat_burst("/server ", 150)));
    ASSERT_TRUE(player_wait_for_chat(tom, "You are sending commands too fast", WAIT));
    player_drain(tom, 0.5);
    size_t answered = lines_with(tom, "Map scale is");
    EXPECT_GE(answered, 25u);
    EXPECT_LT(answered, 100u);

    // 3000 single edits at once: the burst of 400 and 100 a second are applied, no more.
    bytes edits;
    for (int i = 0; i < 3000; i++) {
        bytes frame = frame_encode(PACKET_MAP_MODIFY,
                                   edit_modify_payload(i % EDIT_X, (i / EDIT_X) % EDIT_Y, Z, COBBLE));
        edits.insert(edits.end(), frame.begin(), frame.end());
    }
    size_t from = boss.received.size();
    ASSERT_TRUE(gina.send_raw(edits));
    ASSERT_TRUE(player_wait_for_chat(gina, "You are sending block edits too fast", WAIT));
    ASSERT_TRUE(player_say(gina, "after the edits"));
    ASSERT_TRUE(player_wait_for_chat(boss, "after the edits", WAIT));
    size_t applied = 0;
    for (size_t i = from; i < boss.received.size(); i++)
        if (boss.received[i].type == PACKET_MAP_MODIFY)
            applied++;
    EXPECT_GE(applied, 400u);
    EXPECT_LT(applied, 3000u);
}

TEST_F(FloodE2E, AFloodThatGoesOnEndsTheSession) {
    start();
    // Fifty lines a second, far above the ten in five seconds a player may send.
    bool closed = false;
    for (int round = 0; round < 300 && !closed; round++) {
        if (!gina.send_raw(chat_burst("again ", 5)))
            break;
        player_drain(gina, 0.1);
        closed = gina.closed_by_server();
    }
    std::optional<std::vector<uint8_t>> goodbye;
    for (const frame &f : gina.received)
        if (f.type == PACKET_DISCONNECT)
            goodbye = f.payload;
    ASSERT_TRUE(goodbye.has_value()) << server->log_text();
    std::string text(goodbye->begin() + 2, goodbye->end());
    EXPECT_EQ((*goodbye)[0], 5);
    EXPECT_NE(text.find("You were disconnected for flooding the server."), std::string::npos);
    EXPECT_TRUE(server->wait_for_log("Gina was disconnected for flooding (chat lines)", WAIT));
    // The others play on.
    ASSERT_TRUE(player_say(boss, "still here"));
    EXPECT_TRUE(player_wait_for_chat(tom, "still here", WAIT));
}

} // namespace
