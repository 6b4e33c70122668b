// NPCs on the real server: an owner defines a type and spawns NPCs, a player on the map sees
// them announced with the type's skin and moving; a hunter walks up to a player and hits it
// until the death notice; hazard blocks and projectiles kill hunters; /npc_exterminate removes
// them all; NPCs come back from config.txt after a restart, once, and are shown to players who
// arrive later.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/easy.h"
#include "core/sha1.h"
#include "server/packet.h"
#include "support/test_client.h"
#include "support/test_player.h"
#include "world/map.h"

using zav_test::frame;
using zav_test::player_join;
using zav_test::player_say;
using zav_test::player_wait_for_chat;
using zav_test::server_process;
using zav_test::test_client;

namespace {

constexpr double WAIT = 30; // safety net only; every step normally takes well under a second
constexpr const char *OWNER = "Boss";
constexpr int OWNER_UID = 100;
constexpr const char *PLAYER = "Walker";
constexpr int PLAYER_UID = 200;
constexpr int NPC_MODEL = 11;
constexpr int GROUND = 15;                  // the first air layer of the test map: where one stands
constexpr int HAZARD_X = 20, HAZARD_Y = 20; // block 148 under this column

// The server with "Boss" in its owner list, on a 64 x 64 x 32 stone map whose ground (z 14)
// holds the hazard block 148 in one cell.
std::unique_ptr<server_process> npc_server() {
    auto server = std::make_unique<server_process>();
    {
        std::ofstream out(server->home() + "/owner.txt", std::ios::binary);
        out << OWNER << "\r\n";
    }
    map_struct map{};
    _strncpy(map.file, "default.map", sizeof map.file);
    _strncpy(map.minimum_build_rank_name, "guest", sizeof map.minimum_build_rank_name);
    _strncpy(map.block_palette_name, "textures", sizeof map.block_palette_name);
    map.dimension_x = 64;
    map.dimension_y = 64;
    map.dimension_z = 32;
    map.sealevel = 16;
    map.scale = 1.0f;
    map.spawn_x = 32;
    map.spawn_y = 32;
    map.spawn_z = 20;
    map.grass_block = map.dirt_block = map.border_block = 1;
    map.data_length = 64 * 64 * 32;
    std::vector<uint8_t> blocks(map.data_length, MAP_BLOCK_AIR);
    memset(blocks.data(), 1, 64 * 64 * GROUND);
    blocks[static_cast<size_t>(HAZARD_X + 64 * (HAZARD_Y + 64 * (GROUND - 1)))] = 148;
    map.data = blocks.data();
    std::error_code error;
    std::string previous = std::filesystem::current_path(error).string();
    bool saved = chdir(server->home().c_str()) == 0 && map_save(&map) == 1;
    EXPECT_EQ(chdir(previous.c_str()), 0);
    EXPECT_TRUE(saved);
    return server;
}

std::vector<uint8_t> floats(std::initializer_list<float> values) {
    std::vector<uint8_t> out;
    for (float value : values) {
        uint8_t bytes[4];
        memcpy(bytes, &value, sizeof bytes);
        out.insert(out.end(), bytes, bytes + 4);
    }
    return out;
}

float float_at(const std::vector<uint8_t> &payload, size_t offset) {
    float value = 0;
    memcpy(&value, payload.data() + offset, sizeof value);
    return value;
}

// The client reports standing at (x, y, z).
bool move_to(test_client &client, float x, float y, float z) {
    return client.send_frame(PACKET_MOVE_PLAYER, floats({x, y, z, 0, 0}));
}

// Runs an owner command and waits until the server has handled it (its echo of the line).
bool owner_command(test_client &owner, const std::string &line) {
    return player_say(owner, "/" + line) && player_wait_for_chat(owner, line, WAIT);
}

// Looks through what the client received from `cursor` on, receiving more as needed, for a
// frame that `match` accepts; the cursor then points past it.
std::optional<frame> wait_for_frame(test_client &client, size_t &cursor,
                                    const std::function<bool(const frame &)> &match, double seconds = WAIT) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    for (;;) {
        while (cursor < client.received.size()) {
            const frame &f = client.received[cursor++];
            if (match(f))
                return f;
        }
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !client.receive(left))
            return std::nullopt;
    }
}

bool is_npc_announce(const frame &f) {
    return f.type == PACKET_ANNOUNCE_PLAYER && f.payload.size() == 26 && f.payload[1] == NPC_MODEL;
}

std::function<bool(const frame &)> denounce_of(int id) {
    return [id](const frame &f) {
        return f.type == PACKET_DENOUNCE_PLAYER && f.payload.size() == 1 && f.payload[0] == id;
    };
}

// Every NPC announcement received so far: the player ids.
std::vector<int> npc_announced(const test_client &client) {
    std::vector<int> ids;
    for (const frame &f : client.received)
        if (is_npc_announce(f))
            ids.push_back(f.payload[0]);
    return ids;
}

// Joins like player_join but keeps the frames of the transfer, and answers the texture id the
// palette gave the file `texture` (its SHA-1 digest identifies it), or -1.
int join_and_find_texture(const server_process &server, test_client &client, const std::string &name, int uid,
                          const std::string &texture) {
    uint8_t digest[20];
    if (!sha1_file((std::string(ZAV_SOURCE_DIR) + "/data/textures/" + texture).c_str(), digest))
        return -1;
    std::vector<uint8_t> login =
        zav_test::authenticate_payload_from_salt_file(server.home() + "/salt.bin", name, uid);
    if (!client.connect(server.port()) || !client.negotiate(zav_test::full_type_selection()) ||
        !client.send_frame(PACKET_AUTHENTICATE, login))
        return -1;
    int id = -1;
    bool pinged = false;
    for (;;) {
        std::optional<frame> f = client.receive(WAIT);
        if (!f)
            return -1;
        if (f->type == PACKET_TEXTURE_SETUP && f->payload.size() >= 22 &&
            memcmp(f->payload.data() + 2, digest, 20) == 0)
            id = f->payload[0] | (f->payload[1] << 8);
        if (f->type == PACKET_PING_REQUEST && f->payload.size() == 1 && f->payload[0] == 'U')
            pinged = true;
        if (pinged && f->type == PACKET_MAP_LOADING && f->payload.empty())
            break;
    }
    client.received.clear();
    if (!client.send_frame(PACKET_PING_RESPONSE, {'U'}) || !server.wait_for_log(name + " has arrived", WAIT))
        return -1;
    return id;
}

// A hunter type `name` that stands still (speed 0) and never attacks, with `hitpoints`.
bool statue_type(test_client &owner, const std::string &name, int hitpoints) {
    return owner_command(owner, "npc_create_type " + name) &&
           owner_command(owner, "set npc_type." + name + ".hitpoints " + std::to_string(hitpoints)) &&
           owner_command(owner, "set npc_type." + name + ".skin Robot");
}

} // namespace

TEST(E2ENpcs, OwnerDefinesATypeAndAPlayerSeesItsNpcWithTheSkinMoving) {
    auto server = npc_server();
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss, walker;
    ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
    int robot = join_and_find_texture(*server, walker, PLAYER, PLAYER_UID, "skin_robot.png");
    ASSERT_GE(robot, 0) << server->log_text();
    ASSERT_TRUE(move_to(boss, 60, 60, GROUND));
    ASSERT_TRUE(move_to(walker, 40, 32, GROUND));

    ASSERT_TRUE(owner_command(boss, "npc_create_type chaser"));
    ASSERT_TRUE(owner_command(boss, "set npc_type.chaser.skin Robot"));
    ASSERT_TRUE(owner_command(boss, "set npc_type.chaser.speed 1"));
    ASSERT_TRUE(owner_command(boss, "set npc_type.chaser.hitpoints 10"));
    ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map chaser 30 32 15"));

    // Shown where it stands (eye height above its feet), announced as an NPC, then its skin.
    size_t cursor = 0;
    std::optional<frame> announce = wait_for_frame(walker, cursor, is_npc_announce);
    ASSERT_TRUE(announce.has_value()) << server->log_text();
    const int id = announce->payload[0];
    EXPECT_GE(id, 200); // NPCs take the highest free numbers
    EXPECT_EQ(std::vector<uint8_t>(announce->payload.begin() + 2, announce->payload.end()),
              std::vector<uint8_t>(24, 0));
    const frame &shown = walker.received[cursor - 2];
    ASSERT_EQ(shown.type, PACKET_MOVE_PLAYER);
    ASSERT_EQ(shown.payload.size(), 21u);
    EXPECT_EQ(shown.payload[20], id);
    EXPECT_EQ(float_at(shown.payload, 0), 30.0f);
    EXPECT_EQ(float_at(shown.payload, 4), 32.0f);
    EXPECT_FLOAT_EQ(float_at(shown.payload, 8), 15.0f + 1.66f);
    std::optional<frame> skin =
        wait_for_frame(walker, cursor, [](const frame &f) { return f.type == PACKET_PLAYER_PROPERTIES; });
    ASSERT_TRUE(skin.has_value());
    ASSERT_GE(skin->payload.size(), 3u);
    EXPECT_EQ(skin->payload[0], id);
    EXPECT_EQ(skin->payload[1] | (skin->payload[2] << 8), robot);

    // It walks towards the nearest player, one cell a step.
    std::optional<frame> step = wait_for_frame(walker, cursor, [id](const frame &f) {
        return f.type == PACKET_MOVE_PLAYER && f.payload.size() == 21 && f.payload[20] == id &&
               float_at(f.payload, 0) == 33.0f;
    });
    ASSERT_TRUE(step.has_value()) << server->log_text();
    EXPECT_EQ(float_at(step->payload, 4), 32.0f);
    EXPECT_EQ(server->stop(), 1);
}

TEST(E2ENpcs, HunterWalksToThePlayerHitsWithTheExactMessageAndKills) {
    auto server = npc_server();
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss, walker;
    ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
    ASSERT_TRUE(player_join(*server, walker, PLAYER, PLAYER_UID)) << server->log_text();
    ASSERT_TRUE(move_to(boss, 2, 2, GROUND));
    ASSERT_TRUE(move_to(walker, 40, 32, GROUND));
    for (const char *line : {"npc_create_type brute", "set npc_type.brute.speed 1",
                             "set npc_type.brute.hitpoints 50", "set npc_type.brute.strength 30",
                             "set npc_type.brute.attack_range 1", "set npc_type.brute.attack_chance 100"})
        ASSERT_TRUE(owner_command(boss, line)) << line;
    ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map brute 35 32 15"));

    size_t cursor = 0;
    std::optional<frame> announce = wait_for_frame(walker, cursor, is_npc_announce);
    ASSERT_TRUE(announce.has_value());
    const int id = announce->payload[0];
    std::optional<frame> arrived = wait_for_frame(walker, cursor, [id](const frame &f) {
        return f.type == PACKET_MOVE_PLAYER && f.payload.size() == 21 && f.payload[20] == id &&
               float_at(f.payload, 0) == 39.0f;
    });
    ASSERT_TRUE(arrived.has_value()) << server->log_text();
    // 100 hit points: three hits of 30 are told, the fourth kills.
    ASSERT_TRUE(player_wait_for_chat(walker, "You have taken 30 points of damage!", WAIT));
    std::optional<frame> notice = wait_for_frame(walker, cursor, [](const frame &f) {
        return f.type == PACKET_MENU_TEXT && f.payload.size() > 3 &&
               std::string(f.payload.begin() + 3, f.payload.end()) == "You died.  Click OK to respan.";
    });
    ASSERT_TRUE(notice.has_value()) << server->log_text();
    size_t told = 0;
    for (const std::string &line : zav_test::player_chat_lines(walker))
        told += line.find("You have taken 30 points of damage!") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 3u);
    EXPECT_EQ(server->stop(), 1);
}

TEST(E2ENpcs, HunterOnAHazardBlockDiesAndIsDenounced) {
    auto server = npc_server();
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss;
    ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
    ASSERT_TRUE(statue_type(boss, "statue", 5));
    ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map statue 20 20 15"));
    size_t cursor = 0;
    std::optional<frame> announce = wait_for_frame(boss, cursor, is_npc_announce);
    ASSERT_TRUE(announce.has_value());
    EXPECT_TRUE(wait_for_frame(boss, cursor, denounce_of(announce->payload[0])).has_value())
        << server->log_text();
    EXPECT_EQ(server->stop(), 1);
}

TEST(E2ENpcs, AProjectileHitDamagesAnNpc) {
    auto server = npc_server();
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss;
    ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
    ASSERT_TRUE(owner_command(boss, "set map.default.map.violence 1"));
    ASSERT_TRUE(statue_type(boss, "target", 5));
    ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map target 30 30 15"));
    size_t cursor = 0;
    std::optional<frame> announce = wait_for_frame(boss, cursor, is_npc_announce);
    ASSERT_TRUE(announce.has_value());
    const int id = announce->payload[0];
    // Left alone on plain ground, it lives.
    EXPECT_FALSE(wait_for_frame(boss, cursor, denounce_of(id), 1.0).has_value());

    std::vector<uint8_t> hit = floats({30, 30, 16});
    hit.insert(hit.begin(), 0);
    hit.push_back(1);                        // a player or NPC was hit ...
    hit.push_back(static_cast<uint8_t>(id)); // ... this one
    ASSERT_TRUE(boss.send_frame(PACKET_PROJECTILE_COLLISION, hit));
    // 5 or 6 points from its 5: it dies at its next step.
    EXPECT_TRUE(wait_for_frame(boss, cursor, denounce_of(id)).has_value()) << server->log_text();
    EXPECT_EQ(server->stop(), 1);
}

TEST(E2ENpcs, ExterminateDenouncesEveryNpc) {
    auto server = npc_server();
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss, walker;
    ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
    ASSERT_TRUE(player_join(*server, walker, PLAYER, PLAYER_UID)) << server->log_text();
    ASSERT_TRUE(statue_type(boss, "statue", 10));
    for (int x : {10, 12, 14})
        ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map statue " + std::to_string(x) + " 10 15"));
    size_t cursor = 0;
    std::vector<int> ids;
    for (int i = 0; i < 3; i++) {
        std::optional<frame> announce = wait_for_frame(walker, cursor, is_npc_announce);
        ASSERT_TRUE(announce.has_value()) << i;
        ids.push_back(announce->payload[0]);
    }
    ASSERT_TRUE(player_say(boss, "/npc_exterminate"));
    EXPECT_TRUE(player_wait_for_chat(boss, "Eterminating all NPCs.", WAIT));
    for (int id : ids) {
        size_t from = cursor;
        EXPECT_TRUE(wait_for_frame(walker, from, denounce_of(id)).has_value()) << id;
    }
    EXPECT_EQ(server->stop(), 1);
}

TEST(E2ENpcs, NpcsComeBackFromConfigOnceAndArePresentedToLaterArrivals) {
    auto server = npc_server();
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    {
        test_client boss;
        ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
        ASSERT_TRUE(statue_type(boss, "statue", 10));
        ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map statue 10 10 15"));
        ASSERT_TRUE(owner_command(boss, "npc_spawn_type default.map statue 12 10 15"));
    }
    EXPECT_EQ(server->stop(), 1);
    std::string saved = server->read_home_file("config.txt");
    EXPECT_NE(saved.find("/npc_create_type statue\r\n/set npc_type.statue.skin Robot\r\n"), std::string::npos)
        << saved;
    EXPECT_NE(
        saved.find(
            "/npc_spawn_type default.map statue 10 10 15\r\n/npc_spawn_type default.map statue 12 10 15\r\n"),
        std::string::npos)
        << saved;

    // After the restart a player arriving is shown both.
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss, walker;
    ASSERT_TRUE(player_join(*server, boss, OWNER, OWNER_UID)) << server->log_text();
    size_t cursor = 0;
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(wait_for_frame(boss, cursor, is_npc_announce).has_value()) << i;

    // /reload and /config_reload run config.txt again: still two NPCs.
    ASSERT_TRUE(player_say(boss, "/reload"));
    ASSERT_TRUE(player_wait_for_chat(boss, "Textures, blocks, and skins have been reloaded.", WAIT));
    ASSERT_TRUE(player_say(boss, "/config_reload"));
    ASSERT_TRUE(owner_command(boss, "config_save"));
    saved = server->read_home_file("config.txt");
    size_t lines = 0;
    for (size_t at = saved.find("/npc_spawn_type"); at != std::string::npos;
         at = saved.find("/npc_spawn_type", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << saved;

    ASSERT_TRUE(player_join(*server, walker, PLAYER, PLAYER_UID)) << server->log_text();
    zav_test::player_drain(walker, 0.5);
    std::vector<int> shown = npc_announced(walker);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(server->stop(), 1);
}
