// Joining the real server: a signed login receives the server name, its map as one zlib stream,
// the palette, its abilities, the 'U' ping and the closing loading packet; the echo brings the
// player into the game, a second player sees it arrive, and both see each other move.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/packet.h"
#include "support/test_client.h"
#include "world/map_test_support.h"
#include "server/packet_test_support.h"

using zav_test::full_type_selection;
using zav_test::server_process;
using zav_test::test_client;

namespace {

namespace fs = std::filesystem;

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds
using join_clock = std::chrono::steady_clock;

// Seconds left until `deadline` (at least a little, so a last receive can still complete).
double join_left(join_clock::time_point deadline) {
    double left = std::chrono::duration<double>(deadline - join_clock::now()).count();
    return left > 0 ? left : 0.001;
}

constexpr int JOIN_X = 32, JOIN_Y = 24, JOIN_Z = 16, JOIN_SEALEVEL = 4;

bytes join_payload(const packet_payload &packet) {
    bytes all = packet_test::packet_bytes(packet);
    return bytes(all.begin() + PACKET_HEADER_SIZE, all.end());
}

// A small map in the bundled palette, written as a map file: ground below sea level, air
// above, and a few scattered blocks so the stream carries more than two values.
bytes join_map_blocks() {
    bytes blocks(static_cast<size_t>(JOIN_X * JOIN_Y * JOIN_Z), 255);
    for (size_t i = 0; i < blocks.size(); i++) {
        size_t z = i / (JOIN_X * JOIN_Y);
        if (z < static_cast<size_t>(JOIN_SEALEVEL))
            blocks[i] = static_cast<uint8_t>(1 + z);
        else if (i % 97 == 0)
            blocks[i] = static_cast<uint8_t>(1 + i % 7);
    }
    return blocks;
}

void join_stage_home(const server_process &server, const bytes &blocks) {
    fs::copy(fs::path(ZAV_SOURCE_DIR) / "data" / "textures", fs::path(server.home()) / "textures",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(fs::path(server.home()) / "maps");
    bytes file = {'B', 'T', 'R', 0};
    map_test_append(file, map_test_record(10, "minimum_build_rank_name", map_test_text("guest")));
    map_test_append(file, map_test_record(10, "block_palette_name", map_test_text("textures")));
    map_test_append(file, map_test_record(5, "scale", map_test_float(0.5f)));
    bytes spawn;
    for (float value : {16.5f, 12.5f, 10.0f, 0.0f, 0.0f})
        map_test_append(spawn, map_test_float(value));
    map_test_append(file, map_test_record(5, "spawn", spawn));
    map_test_append(file, map_test_record(2, "dimension_x", map_test_u16(JOIN_X)));
    map_test_append(file, map_test_record(2, "dimension_y", map_test_u16(JOIN_Y)));
    map_test_append(file, map_test_record(2, "dimension_z", map_test_u16(JOIN_Z)));
    map_test_append(file, map_test_record(2, "sealevel", map_test_u16(JOIN_SEALEVEL)));
    map_test_append(file, map_test_record(1, "data", blocks));
    map_test_write_file(server.home() + "/maps/default.map", file);
}

bytes join_position(float x, float y, float z, float u, float v) {
    bytes out;
    for (float value : {x, y, z, u, v})
        map_test_append(out, map_test_float(value));
    return out;
}

// Logs in and receives everything up to the closing PACKET_MAP_LOADING; the frames after the
// server name, in order.
std::vector<zav_test::frame> join_login(const server_process &server, test_client &client, const char *name,
                                        int uid) {
    std::vector<zav_test::frame> none;
    std::vector<uint8_t> login =
        zav_test::authenticate_payload_from_salt_file(server.home() + "/salt.bin", name, uid);
    EXPECT_EQ(login.size(), 52u);
    if (!client.connect(server.port(), WAIT) || !client.negotiate(full_type_selection(), WAIT) ||
        !client.send_frame(PACKET_AUTHENTICATE, login))
        return none;
    client.received.clear();
    std::optional<std::vector<uint8_t>> server_name = client.wait_for(PACKET_SERVER_NAME, WAIT);
    EXPECT_TRUE(server_name.has_value()) << server.log_text();
    if (!server_name)
        return none;
    EXPECT_EQ(std::string(server_name->begin(), server_name->end()),
              std::string(name) + " -- ZAV Map Server");
    EXPECT_EQ(client.received.size(), 1u) << "the server name comes first";
    client.received.clear();
    join_clock::time_point deadline = join_clock::now() + std::chrono::seconds(static_cast<int>(WAIT));
    for (;;) {
        std::optional<zav_test::frame> f =
            join_clock::now() < deadline ? client.receive(join_left(deadline)) : std::nullopt;
        EXPECT_TRUE(f.has_value()) << server.log_text();
        if (!f)
            return none;
        if (f->type == PACKET_IDLE_PING)
            continue;
        if (f->type == PACKET_MAP_LOADING && f->payload.empty())
            break;
    }
    std::vector<zav_test::frame> frames = client.received;
    client.received.clear();
    return frames;
}

int join_find(const std::vector<zav_test::frame> &frames, const packet_payload &packet, size_t from = 0) {
    bytes payload = join_payload(packet);
    for (size_t i = from; i < frames.size(); i++)
        if (frames[i].type == packet.type && frames[i].payload == payload)
            return static_cast<int>(i);
    return -1;
}

// Receives until a frame equal to `packet` arrives; true when it did.
bool join_wait_for(test_client &client, const packet_payload &packet) {
    bytes payload = join_payload(packet);
    for (const zav_test::frame &f : client.received)
        if (f.type == packet.type && f.payload == payload)
            return true;
    join_clock::time_point deadline = join_clock::now() + std::chrono::seconds(static_cast<int>(WAIT));
    for (;;) {
        std::optional<zav_test::frame> f =
            join_clock::now() < deadline ? client.receive(join_left(deadline)) : std::nullopt;
        if (!f)
            return false;
        if (f->type == packet.type && f->payload == payload)
            return true;
    }
}

// Receives until the announcement of player `name` arrives; that player's id, or -1. The id is
// compared against the announcement as the server encodes it.
int join_wait_for_announce(test_client &client, const char *name) {
    for (int id = 1; id < 255; id++) {
        bytes payload = join_payload(packet_announce_player(id, 9, name));
        for (const zav_test::frame &f : client.received)
            if (f.type == PACKET_ANNOUNCE_PLAYER && f.payload == payload)
                return id;
    }
    join_clock::time_point deadline = join_clock::now() + std::chrono::seconds(static_cast<int>(WAIT));
    for (;;) {
        std::optional<zav_test::frame> f =
            join_clock::now() < deadline ? client.receive(join_left(deadline)) : std::nullopt;
        if (!f)
            return -1;
        if (f->type == PACKET_ANNOUNCE_PLAYER && !f->payload.empty() &&
            f->payload == join_payload(packet_announce_player(f->payload[0], 9, name)))
            return f->payload[0];
    }
}

// Receives until a chat line holding `text` arrives; true when it did.
bool join_wait_for_chat(test_client &client, const std::string &text) {
    auto holds = [&](const zav_test::frame &f) {
        return f.type == PACKET_CHAT_MESSAGE &&
               std::string(f.payload.begin(), f.payload.end()).find(text) != std::string::npos;
    };
    for (const zav_test::frame &f : client.received)
        if (holds(f))
            return true;
    join_clock::time_point deadline = join_clock::now() + std::chrono::seconds(static_cast<int>(WAIT));
    for (;;) {
        std::optional<zav_test::frame> f =
            join_clock::now() < deadline ? client.receive(join_left(deadline)) : std::nullopt;
        if (!f)
            return false;
        if (holds(*f))
            return true;
    }
}

bool join_chat_has(const test_client &client, const std::string &text) {
    for (const zav_test::frame &f : client.received)
        if (f.type == PACKET_CHAT_MESSAGE &&
            std::string(f.payload.begin(), f.payload.end()).find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(E2EJoin, LoginStreamsTheMapAndTwoPlayersSeeEachOther) {
    server_process server;
    bytes blocks = join_map_blocks();
    join_stage_home(server, blocks);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client alice;
    std::vector<zav_test::frame> frames = join_login(server, alice, "Alice", 42);
    ASSERT_GE(frames.size(), 9u) << server.log_text();

    // The map stream: set-up, placement, properties, then data with the progress between.
    EXPECT_EQ(frames[0].payload, join_payload(packet_map_loading(0, "Loading the map..")));
    EXPECT_EQ(frames[1].type, PACKET_MAP_TOTAL_RESET);
    EXPECT_EQ(frames[2].payload, join_payload(packet_map_setup(JOIN_X, JOIN_Y, JOIN_Z, JOIN_SEALEVEL)));
    EXPECT_EQ(frames[3].payload, join_payload(packet_move_player(16.5, 12.5, 10.0, 0.0, 0.0, 0)));
    EXPECT_EQ(frames[4].payload, join_payload(packet_map_properties(0, 0.5)));
    int decompressing = join_find(frames, packet_map_loading(255, "Decompressing map"));
    ASSERT_GT(decompressing, 4);
    bytes stream;
    int last_progress = 0;
    for (size_t i = 5; i < static_cast<size_t>(decompressing); i++) {
        if (frames[i].type == PACKET_MAP_TOTAL_DATA) {
            EXPECT_LE(frames[i].payload.size(), 16384u);
            map_test_append(stream, frames[i].payload);
        } else {
            ASSERT_EQ(frames[i].type, PACKET_MAP_LOADING);
            ASSERT_FALSE(frames[i].payload.empty());
            EXPECT_GT(frames[i].payload[0], last_progress);
            last_progress = frames[i].payload[0];
        }
    }
    EXPECT_EQ(last_progress, 255);
    bool complete = false;
    bytes inflated = map_test_inflate(stream, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(inflated, blocks);

    // The palette, the abilities, the 'U' ping and the closing packet.
    size_t i = static_cast<size_t>(decompressing) + 1;
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].payload, join_payload(packet_map_loading(255, "Sending Textures")));
    i++;
    while (i < frames.size() &&
           (frames[i].type == PACKET_TEXTURE_SETUP || frames[i].type == PACKET_GROUP_SETUP ||
            frames[i].type == PACKET_BLOCK_SETUP || frames[i].type == PACKET_SKY_BOX))
        i++;
    ASSERT_EQ(frames.size(), i + 3);
    EXPECT_EQ(frames[i].type, PACKET_PLAYER_ABILITIES);
    EXPECT_EQ(frames[i + 1].type, PACKET_PING_REQUEST);
    EXPECT_EQ(frames[i + 1].payload, bytes{'U'});
    EXPECT_TRUE(frames[i + 2].payload.empty());

    // The echo brings Alice in: she is spawned at the map's spawn point.
    ASSERT_TRUE(alice.send_frame(PACKET_PING_RESPONSE, {'U'}));
    ASSERT_TRUE(join_wait_for(alice, packet_move_player(16.5, 12.5, 10.0, 0.0, 0.0, 0))) << server.log_text();
    ASSERT_TRUE(server.wait_for_log("Alice has arrived", WAIT)) << server.log_text();

    // Bob arrives: Alice sees him appear, Bob learns of Alice.
    test_client bob;
    std::vector<zav_test::frame> bob_frames = join_login(server, bob, "Bob", 43);
    ASSERT_FALSE(bob_frames.empty()) << server.log_text();
    ASSERT_TRUE(bob.send_frame(PACKET_PING_RESPONSE, {'U'}));
    int alice_id = join_wait_for_announce(bob, "Alice");
    int bob_id = join_wait_for_announce(alice, "Bob");
    ASSERT_GT(alice_id, 0) << server.log_text();
    ASSERT_GT(bob_id, 0) << server.log_text();
    EXPECT_NE(alice_id, bob_id);
    EXPECT_TRUE(join_chat_has(alice, "Player Bob has arrived.")) << server.log_text();

    // Each sees the other move.
    bytes bob_moves = join_position(3.0f, 4.0f, 5.0f, 1.0f, 2.0f);
    ASSERT_TRUE(bob.send_frame(PACKET_MOVE_PLAYER, bob_moves));
    EXPECT_TRUE(join_wait_for(alice, packet_move_player(3.0, 4.0, 5.0, 1.0, 2.0, bob_id)))
        << server.log_text();
    bytes alice_moves = join_position(7.0f, 8.0f, 9.0f, 0.5f, 0.25f);
    ASSERT_TRUE(alice.send_frame(PACKET_MOVE_PLAYER, alice_moves));
    EXPECT_TRUE(join_wait_for(bob, packet_move_player(7.0, 8.0, 9.0, 0.5, 0.25, alice_id)))
        << server.log_text();

    // Bob's connection drops: Alice sees him go, and his record is saved.
    bob.close();
    EXPECT_TRUE(join_wait_for(alice, packet_denounce_player(bob_id))) << server.log_text();
    EXPECT_TRUE(join_wait_for_chat(alice, "Bob has disconnected (recv): eof")) << server.log_text();
    EXPECT_TRUE(server.wait_for_home_file("users/user.txt", "Bob", WAIT)) << server.read_home_file("users/user.txt");

    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EJoin, ALoginOnAQuietServerNeverWaitsForTheLoopsTimer) {
    // A functional check, not a benchmark: each step of the login transfer (set-up, stream,
    // palette, abilities) goes out as soon as the previous one has been written. A step held
    // back only by output that the same pass then wrote used to wait for the loop's next timer,
    // a second per step: on a server with nobody else on it a login took three seconds or more.
    server_process server;
    join_stage_home(server, join_map_blocks());
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    for (int round = 0; round < 2; round++) { // the first compresses the map, the second reuses it
        SCOPED_TRACE(round);
        test_client client;
        auto began = join_clock::now();
        std::vector<zav_test::frame> frames = join_login(server, client, round == 0 ? "Amy" : "Ben", 50 + round);
        double took = std::chrono::duration<double>(join_clock::now() - began).count();
        ASSERT_FALSE(frames.empty()) << server.log_text();
        EXPECT_LT(took, 1.5) << "the login's steps waited for the loop's timer";
    }
    EXPECT_EQ(server.stop(), 1);
}
