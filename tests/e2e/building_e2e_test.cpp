// Building on the real server with two players: an owner (listed in owner.txt) and a guest.
// The map is 32 x 32 x 16 cells at 0.5 metres per cell, stone in layers 0..2 and air above; it
// keeps a journal and allows projectiles. The palette adds an explosive block, "tnt".
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/easy.h"
#include "server/packet.h"
#include "support/test_client.h"
#include "support/test_player.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_journal.h"

using zav_test::player_chat_has;
using zav_test::player_drain;
using zav_test::player_join;
using zav_test::player_say;
using zav_test::player_wait_for_chat;
using zav_test::server_process;
using zav_test::test_client;

namespace {

namespace fs = std::filesystem;

// Seconds used as the default deadline for every wait in this file.
constexpr double WAIT = 60; // safety net only; every step normally takes milliseconds
// FLOOR_TOP is the highest stone layer, so layer 3 is the first air layer above the floor.
constexpr int SIZE_X = 32, SIZE_Y = 32, SIZE_Z = 16, FLOOR_TOP = 2;
// Block ids as the map stores them; TNT must match the id 30 given to the block appended to the
// palette in building_stage.
constexpr int STONE = 1, DIRT = 3, SAND = 4, WATER = 6, TNT = 30, AIR = 255;
constexpr const char *MAP_FILE = "build.map";
// The owner's name must match the line written to owner.txt; the two uids differ so journal
// records and broadcast frames can tell the players apart.
constexpr const char *OWNER = "Olga";
constexpr int OWNER_UID = 501;
constexpr const char *GUEST = "Gus";
constexpr int GUEST_UID = 502;

using cell = std::tuple<int, int, int>;
using cell_block = std::tuple<int, int, int, int>;

// x varies fastest, then y, then z; for example (1, 2, 3) gives 1 + 32 * (2 + 32 * 3) = 3137.
size_t cell_index(int x, int y, int z) {
    return static_cast<size_t>(x + SIZE_X * (y + SIZE_Y * z));
}

// The map as written before the server starts.
std::vector<uint8_t> building_initial_blocks() {
    // Starts all air and fills layers 0..2 with stone: 3 * 32 * 32 = 3072 stone cells out of
    // 16384.
    std::vector<uint8_t> blocks(static_cast<size_t>(SIZE_X * SIZE_Y * SIZE_Z), AIR);
    for (int z = 0; z <= FLOOR_TOP; z++)
        for (int y = 0; y < SIZE_Y; y++)
            for (int x = 0; x < SIZE_X; x++)
                blocks[cell_index(x, y, z)] = STONE;
    return blocks;
}

// Stages the home: the bundled palette with an explosive block added, the map, the owner list
// and a configuration that loads the map.
bool building_stage(const server_process &server) {
    const std::string home = server.home();
    std::error_code error;
    // Copies the bundled palette into the home, replacing anything there, so the extra block can
    // be appended to the copy.
    fs::copy(fs::path(ZAV_SOURCE_DIR) / "data" / "textures", fs::path(home) / "textures",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    if (error)
        return false;
    {
        // Opened for appending; the leading CRLF keeps the new section off the last existing line.
        // Block 30 is made explosive for the projectile test.
        std::ofstream extra(home + "/textures/blocks_extra.txt", std::ios::binary | std::ios::app);
        extra << "\r\n[block:30.tnt]\r\ngroup = Special\r\ntexture = textures/brick.png\r\nvisible = yes\r\n"
                 "impassible = yes\r\nexplosiveness = 1.0\r\n";
    }
    {
        std::ofstream owners(home + "/owner.txt", std::ios::binary);
        owners << OWNER << "\r\n";
    }
    {
        // Appending the load command makes the server open this map when it starts.
        std::ofstream config(home + "/config.txt", std::ios::binary | std::ios::app);
        config << "/map_load " << MAP_FILE << "\r\n";
    }
    // The result of creating the maps directory is not checked here; whether map_save succeeds
    // decides the return value.
    fs::create_directory(home + "/maps", error);
    auto map = std::make_unique<map_struct>();
    // Names, sizes and flags are set on a fresh map_struct, which map_save then writes out as a
    // file.
    _strncpy(map->file, MAP_FILE, sizeof map->file);
    _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
    _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
    map->dimension_x = SIZE_X;
    map->dimension_y = SIZE_Y;
    map->dimension_z = SIZE_Z;
    map->sealevel = FLOOR_TOP + 1;
    // Half a metre per cell; the explosion test relies on this to turn a 1 metre reach into a 2
    // cell radius.
    map->scale = 0.5f;
    // The journal must be on for building_journal to find records; violence must be on for the
    // projectile test.
    map->map_journal = 1;
    map->violence = 1;
    map->spawn_x = 16;
    map->spawn_y = 16;
    map->spawn_z = 6;
    map->grass_block = map->dirt_block = map->border_block = STONE;
    std::vector<uint8_t> blocks = building_initial_blocks();
    map->data_length = static_cast<uint32_t>(blocks.size());
    map->data = static_cast<uint8_t *>(EASY_MALLOC(blocks.size()));
    if (map->data == nullptr)
        return false;
    memcpy(map->data, blocks.data(), blocks.size());
    // map_save writes relative to the working directory, so the test moves into the home and back;
    // failing to move back also counts as failure.
    std::string previous = fs::current_path(error).string();
    bool saved = false;
    if (chdir(home.c_str()) == 0) {
        saved = map_save(map.get()) == 1;
        if (chdir(previous.c_str()) != 0)
            saved = false;
    }
    // The block buffer allocated above is freed whether or not the save worked.
    map_data_free(map.get());
    return saved;
}

// The blocks of the map file as the stopped server left it.
std::vector<uint8_t> building_saved_blocks(const server_process &server) {
    // Reads the saved map from the home; an empty vector means it could not be read, which the
    // callers catch by comparing sizes or contents.
    auto map = std::make_unique<map_struct>();
    std::error_code error;
    std::string previous = fs::current_path(error).string();
    std::vector<uint8_t> out;
    if (chdir(server.home().c_str()) == 0) {
        if (map_file_read(map.get(), MAP_FILE) == 1 && map->data != nullptr)
            out.assign(map->data, map->data + map->data_length);
        // EXPECT rather than ASSERT, since this helper returns a value and a fatal assertion needs
        // a void function.
        EXPECT_EQ(chdir(previous.c_str()), 0);
    }
    map_data_free(map.get());
    return out;
}

std::vector<map_journal_record> building_journal(const server_process &server) {
    // The journal is read as fixed 16-byte records; a trailing partial record is ignored.
    std::string text = server.read_home_file(std::string("maps/") + MAP_FILE + ".journal");
    std::vector<map_journal_record> out;
    for (size_t at = 0; at + 16 <= text.size(); at += 16)
        out.push_back(map_journal_record_decode(reinterpret_cast<const uint8_t *>(text.data()) + at));
    return out;
}

// Reads a little-endian signed 16-bit value; bytes 0xFE 0xFF give -2.
int s16(const std::vector<uint8_t> &payload, size_t offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(payload[offset] | (payload[offset + 1] << 8)));
}

// The eight-byte edit frame: x, y and z as little-endian 16-bit values, then the block and a zero
// byte; (5, 5, 3, SAND) gives 05 00 05 00 03 00 04 00.
std::vector<uint8_t> edit_payload(int x, int y, int z, int block) {
    return {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
            static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(z), static_cast<uint8_t>(z >> 8),
            static_cast<uint8_t>(block), 0};
}

// The single-cell changes a client received, in order.
std::vector<cell_block> modify_frames(const test_client &client) {
    std::vector<cell_block> out;
    // Frames shorter than seven bytes are skipped. The whole received history is rescanned on each
    // call, so clearing `received` starts the count afresh.
    for (const zav_test::frame &f : client.received)
        if (f.type == PACKET_MAP_MODIFY && f.payload.size() >= 7)
            out.push_back({s16(f.payload, 0), s16(f.payload, 2), s16(f.payload, 4), f.payload[6]});
    return out;
}

// Receives until `done` holds for what has arrived; false after `seconds`.
bool receive_until(test_client &client, const std::function<bool()> &done, double seconds = WAIT) {
    // The deadline is fixed once; each receive is given only the time that is left, so the total
    // wait never exceeds `seconds`.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!done()) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Gives up when the time is used up or a receive fails.
        if (left <= 0 || !client.receive(left))
            return false;
    }
    return true;
}

// Places a block as the client does and waits until the server's broadcast of it comes back.
bool place(test_client &client, int x, int y, int z, int block) {
    if (!client.send_frame(PACKET_MAP_MODIFY, edit_payload(x, y, z, block)))
        return false;
    // Any broadcast with this exact cell and block counts, including one already in the history
    // from an earlier identical edit.
    return receive_until(client, [&] {
        for (const cell_block &c : modify_frames(client))
            if (c == cell_block{x, y, z, block})
                return true;
        return false;
    });
}

// Cells within rounded distance below r of the centre, inside the map.
std::set<cell> ball(int x, int y, int z, int r) {
    // The upper bounds exclude x + r and the like; those cells are at distance r and would fail
    // the test anyway. With r = 2 only squared distances 0, 1 and 2 round below 2 (sqrt 2 rounds
    // to 1), giving 1 + 6 + 12 = 19 cells.
    std::set<cell> out;
    for (int cx = std::max(x - r, 0); cx < std::min(x + r, SIZE_X); cx++)
        for (int cy = std::max(y - r, 0); cy < std::min(y + r, SIZE_Y); cy++)
            for (int cz = std::max(z - r, 0); cz < std::min(z + r, SIZE_Z); cz++) {
                double dx = cx - x, dy = cy - y, dz = cz - z;
                if (std::lround(std::sqrt(dx * dx + dy * dy + dz * dz)) < r)
                    out.insert({cx, cy, cz});
            }
    return out;
}

class E2EBuilding : public ::testing::Test {
  protected:
    // The harness installs no world; building_stage supplies the map and configuration before the
    // server starts.
    server_process server{[] {
        server_process::options settings;
        settings.install_world = false;
        return settings;
    }()};
    test_client owner, guest;

    // Staging must come before start, since the appended configuration is what loads the map. The
    // log wait confirms that the first player was recognised from owner.txt.
    void SetUp() override {
        ASSERT_TRUE(building_stage(server));
        ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
        ASSERT_TRUE(player_join(server, owner, OWNER, OWNER_UID)) << server.log_text();
        ASSERT_TRUE(player_join(server, guest, GUEST, GUEST_UID)) << server.log_text();
        ASSERT_TRUE(server.wait_for_log("Owner connected; Olga", WAIT)) << server.log_text();
    }

    // Stops the server, which saves the map and closes its journal.
    void stop() { EXPECT_EQ(server.stop(), 1); }
};

} // namespace

TEST_F(E2EBuilding, SphereReachesTheOtherPlayerIsJournalledAndUndoLeavesIt) {
    // Centre (16, 16, 8), radius 2 and block 1 (stone), matching ball(16, 16, 8, 2) below.
    ASSERT_TRUE(player_say(owner, "/sphere 16 16 8 2 1"));
    ASSERT_TRUE(player_wait_for_chat(owner, "Drawing sphere"));
    const std::set<cell> sphere = ball(16, 16, 8, 2);
    ASSERT_EQ(sphere.size(), 19u);
    // The guest gets the region around the ball as compressed chunks that show it.
    std::vector<uint8_t> seen(static_cast<size_t>(SIZE_X * SIZE_Y * SIZE_Z), 0);
    // Decodes every map-data frame the guest holds: a 12-byte header of two corners as 16-bit
    // values, then zlib data for the box in x-fastest order. Later frames overwrite earlier ones
    // in `seen`.
    auto sphere_seen = [&] {
        for (const zav_test::frame &f : guest.received) {
            if (f.type != PACKET_MAP_DATA || f.payload.size() < 12)
                continue;
            int x1 = s16(f.payload, 0), y1 = s16(f.payload, 2), z1 = s16(f.payload, 4);
            int x2 = s16(f.payload, 6), y2 = s16(f.payload, 8), z2 = s16(f.payload, 10);
            size_t cells = static_cast<size_t>((x2 - x1 + 1) * (y2 - y1 + 1) * (z2 - z1 + 1));
            std::vector<uint8_t> raw(cells);
            uLongf length = static_cast<uLongf>(cells);
            // Frames that fail to decompress, or decompress to a size other than the box, are
            // skipped.
            if (uncompress(raw.data(), &length, f.payload.data() + 12, f.payload.size() - 12) != Z_OK ||
                length != cells)
                continue;
            size_t i = 0;
            for (int z = z1; z <= z2; z++)
                for (int y = y1; y <= y2; y++)
                    for (int x = x1; x <= x2; x++)
                        seen[cell_index(x, y, z)] = raw[i++];
        }
        for (const cell &c : sphere)
            if (seen[cell_index(std::get<0>(c), std::get<1>(c), std::get<2>(c))] != STONE)
                return false;
        return true;
    };
    ASSERT_TRUE(receive_until(guest, sphere_seen));
    // (16, 16, 10) and (18, 16, 8) are at distance 2 from the centre, just outside the ball.
    EXPECT_EQ(seen[cell_index(16, 16, 10)], AIR); // outside the ball, inside the region
    EXPECT_EQ(seen[cell_index(18, 16, 8)], AIR);

    // No undo records: the owner's undo has nothing to take back.
    ASSERT_TRUE(player_say(owner, "/undo"));
    // The sphere is journalled but leaves nothing for /undo to take back.
    ASSERT_TRUE(player_wait_for_chat(owner, "Undo: nothing to undo!"));
    stop();

    std::vector<uint8_t> blocks = building_saved_blocks(server);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(SIZE_X * SIZE_Y * SIZE_Z));
    std::vector<uint8_t> expected = building_initial_blocks();
    for (const cell &c : sphere)
        expected[cell_index(std::get<0>(c), std::get<1>(c), std::get<2>(c))] = STONE;
    // The saved map must equal the initial map plus exactly the sphere's stone.
    EXPECT_EQ(blocks, expected);
    auto journal = building_journal(server);
    // One journal record per sphere cell, each by the owner, each turning air into stone.
    ASSERT_EQ(journal.size(), sphere.size());
    for (const map_journal_record &record : journal) {
        EXPECT_EQ(record.uid, OWNER_UID);
        EXPECT_EQ(record.new_block, STONE);
        EXPECT_EQ(record.old_block, AIR);
        EXPECT_EQ(sphere.count({record.x, record.y, record.z}), 1u);
    }
}

TEST_F(E2EBuilding, UndoRestoresExactlyThePlayersOwnEdits) {
    ASSERT_TRUE(place(guest, 5, 5, 3, SAND));
    ASSERT_TRUE(place(guest, 6, 5, 3, SAND));
    ASSERT_TRUE(place(guest, 5, 5, 4, SAND));
    // (5, 6, 2) is a floor cell, so undoing this edit must put stone back rather than air.
    ASSERT_TRUE(place(guest, 5, 6, 2, AIR)); // digs into the floor
    ASSERT_TRUE(place(owner, 7, 5, 3, DIRT));
    // Waits until the owner has seen all five edits before clearing, so only the undo's broadcasts
    // remain to be counted.
    ASSERT_TRUE(receive_until(owner, [&] { return modify_frames(owner).size() >= 5; }));
    owner.received.clear();

    ASSERT_TRUE(player_say(guest, "/undo"));
    ASSERT_TRUE(player_wait_for_chat(guest, "Undo: Reverted 4/4 blocks."));
    // The owner sees the four cells go back, newest first, each naming the guest.
    ASSERT_TRUE(receive_until(owner, [&] { return modify_frames(owner).size() >= 4; }));
    player_drain(owner, 0.5);
    // The guest's four edits come back in reverse order; the owner's dirt at (7, 5, 3) does not
    // appear.
    EXPECT_EQ(modify_frames(owner), (std::vector<cell_block>{{5, 6, 2, STONE}, {5, 5, 4, AIR}, {6, 5, 3, AIR},
                                                             {5, 5, 3, AIR}}));
    for (const zav_test::frame &f : owner.received)
        if (f.type == PACKET_MAP_MODIFY) {
            ASSERT_EQ(f.payload.size(), 8u);
            // The last payload byte carries the low byte of the editing uid: 502 & 0xFF = 246.
            EXPECT_EQ(f.payload[7], GUEST_UID & 0xFF);
        }
    stop();

    std::vector<uint8_t> expected = building_initial_blocks();
    expected[cell_index(7, 5, 3)] = DIRT; // the owner's edit stays
    EXPECT_EQ(building_saved_blocks(server), expected);
}

TEST_F(E2EBuilding, RegionSavedAndLoadedElsewhereChangesExactlyTheDifferingCells) {
    ASSERT_TRUE(place(owner, 1, 1, 3, SAND));
    ASSERT_TRUE(place(owner, 2, 2, 4, DIRT));
    ASSERT_TRUE(place(owner, 3, 3, 2, AIR));
    // The saved box 0..4, 0..4, 0..5 covers all three edits as well as unchanged stone and air.
    ASSERT_TRUE(player_say(owner, "/map_region_save piece.region 0 0 0 4 4 5"));
    ASSERT_TRUE(player_wait_for_chat(owner, "map_region_save (piece.region) complete."));
    EXPECT_FALSE(server.read_home_file("maps/piece.region").empty());

    // The guest must see the three edits before its history is cleared, or they would be counted
    // as changes from the load.
    ASSERT_TRUE(receive_until(guest, [&] { return modify_frames(guest).size() >= 3; }));
    guest.received.clear();
    // Loads the piece shifted by 20 in x and y at the same heights, so each edit reappears at (x +
    // 20, y + 20, z).
    ASSERT_TRUE(player_say(owner, "/map_region_load piece.region 20 20 0 24 24 5"));
    ASSERT_TRUE(player_wait_for_chat(owner, "map_region_load (piece.region) complete."));
    ASSERT_TRUE(receive_until(guest, [&] { return modify_frames(guest).size() >= 3; }));
    player_drain(guest, 0.5);
    // Air in the region is air on the map too; only the three differing cells change.
    std::vector<cell_block> changes = modify_frames(guest);
    EXPECT_EQ(std::set<cell_block>(changes.begin(), changes.end()),
              (std::set<cell_block>{{21, 21, 3, SAND}, {22, 22, 4, DIRT}, {23, 23, 2, AIR}}));
    // The set check fixes which cells change; the size check rules out the same cell being sent
    // twice.
    EXPECT_EQ(changes.size(), 3u);
    stop();

    std::vector<uint8_t> expected = building_initial_blocks();
    for (int offset : {0, 20}) {
        expected[cell_index(1 + offset, 1 + offset, 3)] = SAND;
        expected[cell_index(2 + offset, 2 + offset, 4)] = DIRT;
        expected[cell_index(3 + offset, 3 + offset, 2)] = AIR;
    }
    EXPECT_EQ(building_saved_blocks(server), expected);
    // Only the owner's three placements are in the journal.
    EXPECT_EQ(building_journal(server).size(), 3u); // the load is the server's own, not journalled
}

TEST_F(E2EBuilding, FlowSpreadsOverTheFloorAndStops) {
    // Arms a flow of block 6 (water); the owner's next placement becomes its source.
    ASSERT_TRUE(player_say(owner, "/flow_block 6"));
    ASSERT_TRUE(player_wait_for_chat(owner, "Place the block which you want to flow.  Destroy-click to cancel."));
    // The source sits at layer 3, directly on the stone floor.
    ASSERT_TRUE(owner.send_frame(PACKET_MAP_MODIFY, edit_payload(16, 16, 3, WATER)));
    std::set<cell> wet;
    auto all_wet = [&] {
        for (const cell_block &c : modify_frames(guest))
            if (std::get<3>(c) == WATER)
                wet.insert({std::get<0>(c), std::get<1>(c), std::get<2>(c)});
        // Done once the guest has seen water in 32 * 32 = 1024 distinct cells, one for every
        // column.
        return wet.size() >= static_cast<size_t>(SIZE_X * SIZE_Y);
    };
    ASSERT_TRUE(receive_until(guest, all_wet)) << wet.size();
    guest.received.clear();
    // A full second with no further changes shows the flow has stopped.
    player_drain(guest, 1.0);
    EXPECT_TRUE(modify_frames(guest).empty()); // the flow has stopped
    for (const cell &c : wet)
        EXPECT_EQ(std::get<2>(c), 3);

    // Armed again, a destroy-click cancels it.
    ASSERT_TRUE(player_say(owner, "/flow_block 6"));
    // A placement of air counts as a destroy-click and cancels the armed flow.
    ASSERT_TRUE(owner.send_frame(PACKET_MAP_MODIFY, edit_payload(4, 4, 4, AIR)));
    ASSERT_TRUE(player_wait_for_chat(owner, "Flow canceled."));
    ASSERT_TRUE(player_say(owner, "/flow_kill"));
    stop();

    auto journal = building_journal(server);
    // One journal record per wet cell, each credited to the owner who placed the source.
    EXPECT_EQ(journal.size(), static_cast<size_t>(SIZE_X * SIZE_Y));
    for (const map_journal_record &record : journal) {
        EXPECT_EQ(record.uid, OWNER_UID);
        EXPECT_EQ(record.new_block, WATER);
    }
    std::vector<uint8_t> blocks = building_saved_blocks(server);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(SIZE_X * SIZE_Y * SIZE_Z));
    for (int y = 0; y < SIZE_Y; y++)
        for (int x = 0; x < SIZE_X; x++)
            EXPECT_EQ(blocks[cell_index(x, y, 3)], WATER);
}

TEST_F(E2EBuilding, ProjectileOnAnExplosiveBlockSetsOffTheChain) {
    ASSERT_TRUE(place(owner, 10, 10, 3, TNT));
    ASSERT_TRUE(place(owner, 11, 10, 3, TNT));
    // (13, 10, 3) is two cells from (11, 10, 3), and a radius-2 ball excludes distance 2.
    ASSERT_TRUE(place(owner, 13, 10, 3, TNT)); // two cells from the second: out of its reach
    ASSERT_TRUE(receive_until(guest, [&] { return modify_frames(guest).size() >= 3; }));
    guest.received.clear();

    // 1 metre at 0.5 metres per cell: each explosion clears the cells within rounded distance 1.
    std::set<cell> expected = ball(10, 10, 3, 2);
    std::set<cell> second = ball(11, 10, 3, 2);
    expected.insert(second.begin(), second.end());
    for (auto it = expected.begin(); it != expected.end();)
        it = std::get<2>(*it) > FLOOR_TOP && *it != cell{10, 10, 3} && *it != cell{11, 10, 3} ? expected.erase(it)
                                                                                               : std::next(it);
    std::vector<uint8_t> hit{0};
    // The three floats are copied in host byte order after a leading zero byte.
    for (float value : {10.5f, 10.5f, 3.5f}) {
        uint8_t bytes[4];
        memcpy(bytes, &value, 4);
        hit.insert(hit.end(), bytes, bytes + 4);
    }
    hit.push_back(0);     // a block was hit
    hit.push_back(STONE); // the projectile's block
    ASSERT_TRUE(guest.send_frame(PACKET_PROJECTILE_COLLISION, hit));

    std::set<cell> cleared;
    // `cleared` persists across calls, so each call only adds cells from the current history.
    auto all_cleared = [&] {
        for (const cell_block &c : modify_frames(guest))
            if (std::get<3>(c) == AIR)
                cleared.insert({std::get<0>(c), std::get<1>(c), std::get<2>(c)});
        return cleared.size() >= expected.size();
    };
    ASSERT_TRUE(receive_until(guest, all_cleared)) << cleared.size();
    player_drain(guest, 0.5);
    // Run again after draining so any extra cleared cell that arrived late shows up in the
    // comparison.
    all_cleared();
    EXPECT_EQ(cleared, expected);
    stop();

    std::vector<uint8_t> blocks = building_saved_blocks(server);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(SIZE_X * SIZE_Y * SIZE_Z));
    for (const cell &c : expected)
        EXPECT_EQ(blocks[cell_index(std::get<0>(c), std::get<1>(c), std::get<2>(c))], AIR);
    // The third explosive block was out of reach and survives.
    EXPECT_EQ(blocks[cell_index(13, 10, 3)], TNT);
    // The owner's three placements, then one record per destroyed cell but the first centre.
    auto journal = building_journal(server);
    // Three placement records, then one per destroyed cell except the centre of the first
    // explosion, which gets no record.
    ASSERT_EQ(journal.size(), 3 + expected.size() - 1);
    for (size_t i = 3; i < journal.size(); i++) {
        EXPECT_EQ(journal[i].uid, GUEST_UID);
        EXPECT_EQ(journal[i].new_block, AIR);
        EXPECT_NE(cell(journal[i].x, journal[i].y, journal[i].z), cell(10, 10, 3));
    }
}
