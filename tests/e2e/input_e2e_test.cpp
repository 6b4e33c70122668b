// Client input the real server relays or trusts: positions that are not numbers or lie far off,
// stray colour escapes and line breaks in chat, projectile hits aimed across maps or from afar,
// names that carry colour codes, and packets that would flood the log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/packet.h"
#include "server/packet_test_support.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

namespace fs = std::filesystem;

constexpr double WAIT = 30; // safety net only
using bytes = std::vector<uint8_t>;

bytes payload_of(const packet_payload &packet) {
    bytes all = packet_test::packet_bytes(packet);
    return bytes(all.begin() + PACKET_HEADER_SIZE, all.end());
}

bytes floats(std::initializer_list<float> values) {
    bytes out;
    for (float value : values) {
        uint8_t raw[4];
        memcpy(raw, &value, sizeof raw);
        out.insert(out.end(), raw, raw + 4);
    }
    return out;
}

bool append_config(const server_process &server, const std::string &lines) {
    std::ofstream out(server.home() + "/config.txt", std::ios::binary | std::ios::app);
    out << lines;
    return static_cast<bool>(out);
}

// The id under which `client` sees the player `name` (from its announcement), or -1.
int player_id(test_client &client, const std::string &name) {
    auto announced = [&](const frame &f) {
        return f.type == PACKET_ANNOUNCE_PLAYER && !f.payload.empty() &&
               f.payload == payload_of(packet_announce_player(f.payload[0], 9, name.c_str()));
    };
    int at = edit_wait(client, announced, 0, WAIT);
    return at < 0 ? -1 : client.received[static_cast<size_t>(at)].payload[0];
}

class InputE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;
    test_client boss, gina, tom;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    // The staged map (and a second one, "second.map"), Boss and Tom owners, Gina a guest.
    void start(const std::string &config = "") {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        edit_world world;
        world.owners = {"Boss", "Tom"};
        ASSERT_TRUE(edit_world_stage(*server, world));
        std::error_code error;
        fs::copy_file(fs::path(server->home()) / "maps" / EDIT_MAP_FILE,
                      fs::path(server->home()) / "maps" / "second.map", error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(append_config(*server, "/map_load second.map\r\n" + config));
        ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
        ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, gina, "Gina", 200, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, tom, "Tom", 300, WAIT)) << server->log_text();
    }

    static bool move(test_client &client, float x, float y, float z, float u = 0, float v = 0) {
        return client.send_frame(PACKET_MOVE_PLAYER, floats({x, y, z, u, v}));
    }
};

TEST_F(InputE2E, PositionsThatAreNoNumbersAreDroppedAndFarOnesClampedToTheMap) {
    start();
    int gina_id = player_id(tom, "Gina");
    ASSERT_GT(gina_id, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(move(gina, nan, 5, 5));
    ASSERT_TRUE(move(gina, 5, infinity, 5));
    ASSERT_TRUE(move(gina, 5, 5, 5, nan, 0));
    // A position far outside: relayed at the map's edge plus the margin of 64 cells.
    ASSERT_TRUE(move(gina, 1e9f, -1e9f, 7));
    bytes clamped = payload_of(packet_move_player(EDIT_X + 64, -64, 7, 0, 0, gina_id));
    ASSERT_GE(edit_wait_frame(tom, PACKET_MOVE_PLAYER, clamped, 0, WAIT), 0) << server->log_text();
    for (const frame &f : tom.received) {
        if (f.type != PACKET_MOVE_PLAYER || f.payload.size() < 20)
            continue;
        for (size_t at = 0; at < 20; at += 4) {
            float value;
            memcpy(&value, f.payload.data() + at, sizeof value);
            EXPECT_TRUE(std::isfinite(value));
        }
    }
}

TEST_F(InputE2E, ChatKeepsOnlyWellFormedColourEscapesAndChatLogLinesStayLines) {
    start();
    // An escape with a colour outside 1..16, a stray escape, control bytes and line breaks.
    std::string sent = std::string("red \x1b\x02ok \x1b\x30no \x1b\x7f"
                                   "bell\x07 two\r\nforged: line\x1b");
    ASSERT_TRUE(player_say(gina, sent));
    ASSERT_TRUE(player_wait_for_chat(tom, "forged: line", WAIT)) << server->log_text();
    std::string relayed;
    for (const std::string &line : player_chat_lines(tom))
        if (line.find("forged: line") != std::string::npos)
            relayed = line;
    EXPECT_NE(relayed.find("red \x1b\x02ok 0no bell twoforged: line"), std::string::npos) << relayed;
    EXPECT_EQ(relayed.back(), 'e') << "no lone escape at the end";

    // A line cut at 200 characters whose cut falls between an escape and its colour.
    std::string long_line = std::string(199, 'a') + "\x1b\x05" + "tail";
    ASSERT_TRUE(player_say(gina, long_line));
    ASSERT_TRUE(player_wait_for_chat(tom, std::string(199, 'a'), WAIT));
    for (const std::string &line : player_chat_lines(tom)) {
        if (line.find(std::string(199, 'a')) != std::string::npos) {
            EXPECT_NE(line.back(), '\x1b');
        }
    }

    // chat.txt: one line per chat line, control characters written as escapes.
    std::string log = server->read_home_file("chat.txt");
    EXPECT_EQ(log.find("\nforged: line"), std::string::npos) << log;
    size_t lines = 0;
    for (char c : log)
        lines += c == '\n';
    EXPECT_EQ(lines, 2u) << log;
}

TEST_F(InputE2E, ProjectilesHitOnlyOnTheShootersMapAndNearTheirTarget) {
    start("/set map.edit.map.violence 1\r\n/set map.second.map.violence 1\r\n");
    int tom_id = player_id(gina, "Tom");
    int boss_id = player_id(gina, "Boss");
    ASSERT_GT(tom_id, 0);
    ASSERT_GT(boss_id, 0);
    // Everyone stands at the spawn point; Tom goes to the other map.
    size_t from = tom.received.size();
    ASSERT_TRUE(player_say(tom, "/join second.map"));
    auto loaded = [](const frame &f) { return f.type == PACKET_PING_REQUEST && f.payload == bytes{'U'}; };
    ASSERT_GE(edit_wait(tom, loaded, from, WAIT), 0) << server->log_text();
    ASSERT_TRUE(tom.send_frame(PACKET_PING_RESPONSE, {'U'}));
    auto hit = [](float x, float y, float z, int target) {
        bytes payload = {1};
        bytes position = floats({x, y, z});
        payload.insert(payload.end(), position.begin(), position.end());
        payload.push_back(1);
        payload.push_back(static_cast<uint8_t>(target));
        return payload;
    };
    const float sx = EDIT_X / 2.0f, sy = EDIT_Y / 2.0f, sz = EDIT_GROUND + 3;
    // Tom is on another map: no damage, wherever the hit is said to be.
    ASSERT_TRUE(gina.send_frame(PACKET_PROJECTILE_COLLISION, hit(sx, sy, sz, tom_id)));
    // Boss is here, but the hit lies 20 cells away from him.
    ASSERT_TRUE(gina.send_frame(PACKET_PROJECTILE_COLLISION, hit(sx, sy, sz + 20, boss_id)));
    // A hit right at Boss counts.
    ASSERT_TRUE(gina.send_frame(PACKET_PROJECTILE_COLLISION, hit(sx, sy, sz, boss_id)));
    ASSERT_TRUE(player_wait_for_chat(boss, "You have taken", WAIT)) << server->log_text();
    player_drain(tom, 0.5);
    EXPECT_FALSE(player_chat_has(tom, "You have taken"));
    size_t damage = 0;
    for (const std::string &line : player_chat_lines(boss))
        damage += line.find("You have taken") != std::string::npos;
    EXPECT_EQ(damage, 1u);
}

TEST_F(InputE2E, NamesWithColourCodesAreRefused) {
    start();
    test_client forger;
    std::vector<uint8_t> login =
        authenticate_payload_from_salt_file(server->home() + "/salt.bin", "|5Boss|8", 400);
    ASSERT_EQ(login.size(), 52u);
    ASSERT_TRUE(forger.connect(server->port(), WAIT));
    ASSERT_TRUE(forger.negotiate(full_type_selection(), WAIT));
    ASSERT_TRUE(forger.send_frame(PACKET_AUTHENTICATE, login));
    std::optional<std::vector<uint8_t>> goodbye = forger.wait_for(PACKET_DISCONNECT, WAIT);
    ASSERT_TRUE(goodbye.has_value()) << server->log_text();
    EXPECT_EQ(forger.wait_for(PACKET_SERVER_NAME, 0.2), std::nullopt);
    EXPECT_FALSE(player_chat_has(boss, "|5Boss"));
    player_drain(boss, 0.3);
    for (const std::string &line : player_chat_lines(boss))
        EXPECT_EQ(line.find("Boss\x1b"), std::string::npos) << line;
}

TEST_F(InputE2E, AMisbehavingClientWritesOnlyAFewLogLines) {
    start();
    size_t before = server->log_text().size();
    // Before login: a thousand client versions, each of which used to log an ERROR.
    test_client noisy;
    ASSERT_TRUE(noisy.connect(server->port(), WAIT));
    bytes burst;
    for (int i = 0; i < 1000; i++) {
        bytes frame = frame_encode(PACKET_CLIENT_VERSION, {0, 1, 0, 0, 0});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // Then a thousand packets of a type it never selected, each worth a WARNING.
    for (int i = 0; i < 1000; i++) {
        bytes frame = frame_encode(44, {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(noisy.send_raw(burst));
    // A ping after the burst shows when it has all been read.
    ASSERT_TRUE(noisy.send_frame(PACKET_PING_REQUEST, {'e', 'n', 'd'}));
    ASSERT_TRUE(noisy.wait_for(PACKET_PING_RESPONSE, WAIT).has_value());
    std::string written = server->log_text().substr(before);
    size_t lines = 0;
    for (char c : written)
        lines += c == '\n';
    EXPECT_LT(lines, 60u) << written.substr(0, 2000);
}

} // namespace
