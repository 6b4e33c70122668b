// NPCs in-process: the player numbers they share with sessions, adding, showing and removing
// them, moving and blocking, the percent rolls, and hunters, spawners and animals stepping with
// a fixed sequence of random draws.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../server/packet_test_support.h"
#include "../world/map_test_support.h"
#include "menus/menu_stack.h"
#include "npcs/npc.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "server/socket.h"

namespace {

// ---- The fixed random sequence --------------------------------------------------------------

std::vector<int> draws;      // handed out in order ...
// fixed_draw stands in for the NPC random source. It hands out the draws in order, then
// draws_after_the_end for ever: draws_set({5000, 0}, 32767) yields 5000, 0, 32767, 32767 and so
// on.
size_t draws_taken = 0;      // ... this many so far
int draws_after_the_end = 0; // then this, for ever

int fixed_draw() {
    return draws_taken < draws.size() ? draws[draws_taken++] : draws_after_the_end;
}

// Restarts from the first entry. SetUp calls draws_set({}), so every draw is 0 until a test sets
// more.
void draws_set(std::vector<int> sequence, int after = 0) {
    draws = std::move(sequence);
    draws_taken = 0;
    draws_after_the_end = after;
}

// Reads the float stored at a byte offset in host order; memcpy avoids an unaligned read from the
// byte vector.
float payload_float(const std::vector<uint8_t> &payload, size_t offset) {
    float value = 0;
    memcpy(&value, payload.data() + offset, sizeof value);
    return value;
}

constexpr int GROUND_TOP = 3; // solid cells z 0..3, air above: an NPC stands at z 4

// Every test starts with an empty NPC table and the fixed random source. Maps 0 and 1 are 32 x 32
// x 16 cells at scale 1, filled by ground_fill.
class NpcTest : public MapTestDirectory {
  protected:
    // Sessions made by player; TearDown clears their menu stacks and closes them.
    std::vector<user_struct *> opened;

    void SetUp() override {
        MapTestDirectory::SetUp();
        npc_initialize();
        npc_random_source_set(fixed_draw);
        draws_set({});
        ground_map(0, "first.map", 32, 32, 16, 1.0f);
        ground_map(1, "second.map", 32, 32, 16, 1.0f);
    }

    // Resets the NPC table and random source before closing sessions. Entries without an output
    // buffer, such as those made by slot_taken, are wiped back to default so the next test finds
    // free slots.
    void TearDown() override {
        npc_initialize();
        npc_random_source_set(nullptr);
        for (user_struct &entry : user)
            if (entry.output_buffer == nullptr)
                entry = user_struct{};
        for (user_struct *session : opened) {
            (void)menu_stack_clear(session);
            packet_test::session_close(session);
        }
        MapTestDirectory::TearDown();
    }

    // A loaded map of stone up to GROUND_TOP, air above.
    static map_struct *ground_map(int slot, const char *file, int x, int y, int z, float scale) {
        // map_test_fill loads the map; ground_fill then overwrites every cell, and the scale is
        // set last.
        map_struct *map = map_test_fill(slot, file, x, y, z);
        ground_fill(map);
        map->scale = scale;
        return map;
    }

    static void ground_fill(map_struct *map) {
        // Cells with z up to GROUND_TOP get block 1 and the rest air, so an NPC added at z 4
        // stands on the surface.
        for (int cz = 0; cz < map->dimension_z; cz++)
            for (int cy = 0; cy < map->dimension_y; cy++)
                for (int cx = 0; cx < map->dimension_x; cx++)
                    *map_get_block_pointer(map, cx, cy, cz) = cz <= GROUND_TOP ? 1 : MAP_BLOCK_AIR;
    }

    // Returns the entry even for a slot without a loaded map, which lets tests hand such a map to
    // npc_add.
    static map_struct *map(int slot) { return &map_array[static_cast<size_t>(slot)]; }

    static void set_block(int slot, int x, int y, int z, int block) {
        *map_get_block_pointer(map(slot), x, y, z) = static_cast<uint8_t>(block);
    }

    // An in-game session (with an output buffer) on a map at a position.
    user_struct *player(int slot, int map_slot, float x, float y, float z) {
        // The session is connected and named playerN after its slot; its map and position are
        // written straight into the struct.
        user_struct *session = packet_test::session_open(slot, MODE_CONNECTED);
        snprintf(session->name, sizeof session->name, "player%i", slot);
        session->map = map(map_slot);
        session->position_x = x;
        session->position_y = y;
        session->position_z = z;
        (void)menu_stack_clear(session);
        session->output_length = 0; // what clearing the menu sent
        opened.push_back(session);
        return session;
    }

    // A slot taken by a session that is not in the game (no buffers: nothing is sent to it).
    static void slot_taken(int slot) {
        // The slot's number counts as held by a session, so NPCs must pick other numbers. TearDown
        // wipes the entry because its output_buffer stays null.
        user[static_cast<size_t>(slot)] = user_struct{};
        user[static_cast<size_t>(slot)].index = slot;
        user[static_cast<size_t>(slot)].current_mode = MODE_AUTHENTICATING;
    }

    // Creates a type with fixed defaults: 10 hit points, speed 1 and sight 10. Callers change
    // fields through the returned pointer.
    static npc_type_struct *type(const char *name, int thing_type) {
        int index = npc_type_create(name);
        EXPECT_GE(index, 0) << name;
        npc_type_struct *created = &npc_type[static_cast<size_t>(index)];
        created->thing_type = thing_type;
        created->hitpoints = 10;
        created->speed = 1;
        created->sight = 10;
        return created;
    }

    // Returns every frame queued so far and empties the output, so each take sees only what was
    // sent since the last one.
    static std::vector<packet_test::frame> take(user_struct *session) {
        std::vector<packet_test::frame> frames = packet_test::session_frames(session);
        session->output_length = 0;
        return frames;
    }

    static std::vector<packet_test::frame> of_type(const std::vector<packet_test::frame> &frames, int type) {
        std::vector<packet_test::frame> found;
        for (const packet_test::frame &f : frames)
            if (f.type == type)
                found.push_back(f);
        return found;
    }

    // Matches a substring anywhere in a chat payload, so bytes before the text do not matter.
    static bool chat_has(const std::vector<packet_test::frame> &frames, const std::string &text) {
        for (const packet_test::frame &f : frames)
            if (f.type == PACKET_CHAT_MESSAGE &&
                std::string(f.payload.begin(), f.payload.end()).find(text) != std::string::npos)
                return true;
        return false;
    }

    // Steps the simulation `count` times, 0.125 s apart, from `start`.
    static double steps(int count, double start = 100) {
        // Calls npc_proc_at at start, then start + NPC_STEP_SECONDS, and so on, and returns the
        // time one step after the last call. steps(4) runs at 100, 100.125, 100.25 and 100.375 and
        // returns 100.5. Later calls use a fresh start such as 200 so that their first step is
        // due.
        double now = start;
        for (int i = 0; i < count; i++, now += NPC_STEP_SECONDS)
            npc_proc_at(now);
        return now;
    }
};

// ---- Player numbers -------------------------------------------------------------------------

TEST_F(NpcTest, NpcsTakeTheHighestFreeNumbersAndSessionsKeepTheirs) {
    // Sessions hold 254, 253 and 100. NPCs count down from the highest free number, so the first
    // gets 252 and the second 251. Type names match regardless of case, and a number held by a
    // session is not reported as held by an NPC.
    type("zombie", NPC_THING_HUNTER);
    slot_taken(254);
    slot_taken(253);
    slot_taken(100);
    int first = npc_add(map(0), "zombie", 5, 5, 4);
    int second = npc_add(map(0), "ZOMBIE", 6, 5, 4);
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 1);
    EXPECT_EQ(npc[0].player_id, 252);
    EXPECT_EQ(npc[1].player_id, 251);
    EXPECT_EQ(npc_player_id_held(252), 1);
    EXPECT_EQ(npc_player_id_held(254), 0);
    EXPECT_EQ(npc_by_player_id(251), 1);

    // A freed number is taken again; the slot index is the first free one.
    npc_remove(0);
    EXPECT_EQ(npc_player_id_held(252), 0);
    EXPECT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    EXPECT_EQ(npc[0].player_id, 252);
}

TEST_F(NpcTest, NoNpcWhenEveryNumberIsTakenAndTheTableIsLeftAsItWas) {
    // With slots 1 to 252 taken, only numbers 253 and 254 remain. The third add fails and leaves
    // NPC slot 2 inactive.
    type("zombie", NPC_THING_HUNTER);
    for (int slot = 1; slot <= 252; slot++)
        slot_taken(slot);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 1);
    EXPECT_EQ(npc_add(map(0), "zombie", 5, 5, 4), -1);
    EXPECT_EQ(npc_count_active(), 2);
    EXPECT_EQ(npc[2].active, 0);
}

TEST_F(NpcTest, WithSessionsInHighSlotsNoClientSeesTwoEntitiesUnderOneNumber) {
    // Sessions fill slots 1 to 199 and a player is in slot 200, so NPCs can use only the numbers
    // above 200 up to NPC_PLAYER_ID_LAST. The first byte of each announce frame the watcher got is
    // the number; each must be above 200 and appear once.
    type("zombie", NPC_THING_HUNTER);
    for (int slot = 1; slot < 200; slot++)
        slot_taken(slot);
    user_struct *watcher = player(200, 0, 16, 16, 4);
    int added = 0;
    while (npc_add(map(0), "zombie", 5, 5, 4) >= 0)
        added++;
    EXPECT_EQ(added, NPC_PLAYER_ID_LAST - 200);

    std::vector<int> announced;
    for (const packet_test::frame &f : of_type(take(watcher), PACKET_ANNOUNCE_PLAYER))
        announced.push_back(f.payload[0]);
    ASSERT_EQ(announced.size(), static_cast<size_t>(added));
    std::vector<bool> used(256, false);
    for (int id : announced) {
        EXPECT_GT(id, 200) << "a number a session holds";
        EXPECT_FALSE(used[static_cast<size_t>(id)]) << "announced twice: " << id;
        used[static_cast<size_t>(id)] = true;
    }
}

// A listener on a loopback port as the server's, for accepting a real connection.
class NpcAcceptTest : public NpcTest {
  protected:
    // The client end of the connection, closed in TearDown.
    int peer = -1;
    int port = 0;

    // Creates any write semaphore not yet made and binds the listener to port 0 on loopback so the
    // system picks a free port. getsockname then reads that port back.
    void SetUp() override {
        NpcTest::SetUp();
        socket_initialize();
        for (semaphore_struct &guard : user_mutex_write)
            if (!guard.created)
                semaphore_create(&guard, 1);
        g_bind_socket = socket_bind("127.0.0.1", 0);
        ASSERT_GE(g_bind_socket, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(g_bind_socket, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }

    // Slots holding both a socket and an input buffer came from an accepted connection. They are
    // closed, deallocated and wiped before the listener is unbound.
    void TearDown() override {
        for (int slot = 1; slot < USER_MAX; slot++) {
            user_struct &entry = user[static_cast<size_t>(slot)];
            if (entry.socket > 0 && entry.input_buffer != nullptr) {
                socket_close(entry.socket);
                user_deallocate(&entry);
                entry = user_struct{};
            }
        }
        if (peer >= 0)
            socket_close(peer);
        socket_listener_unbind();
        NpcTest::TearDown();
    }

    // Offers the pending connection to the accept step for a while; the slot it went to, or -1.
    static int accept_pending() {
        // Up to 500 attempts 2 ms apart, about one second, for the connection to reach
        // MODE_CONNECTING in some slot.
        for (int attempt = 0; attempt < 500; attempt++) {
            user_connection_setup();
            for (int slot = 1; slot < USER_MAX; slot++)
                if (user[static_cast<size_t>(slot)].current_mode == MODE_CONNECTING)
                    return slot;
            usleep(2000);
        }
        return -1;
    }
};

// Slots 1 to 253 are taken, so the only free number, 254, goes to the NPC and leaves no slot for a
// new connection.
TEST_F(NpcAcceptTest, AConnectionIsNeverAcceptedIntoANumberAnNpcHolds) {
    type("zombie", NPC_THING_HUNTER);
    for (int slot = 1; slot <= 253; slot++)
        slot_taken(slot);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    ASSERT_EQ(npc[0].player_id, 254);

    // Slot 254 is free, but its number is the NPC's: the server is full.
    peer = socket_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr);
    ASSERT_GE(peer, 0);
    // Twenty passes give the accept step time to see the pending connection and refuse it.
    for (int attempt = 0; attempt < 20; attempt++)
        user_connection_setup();
    EXPECT_EQ(user[254].current_mode, MODE_FREE);
    EXPECT_TRUE(log_has("Server is full."));

    // The refused connection was told and closed; once a number frees, the next one takes it.
    socket_close(peer);
    // Resetting slot 10 frees its number, so the second connection is expected to land there.
    user[10] = user_struct{};
    peer = socket_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(accept_pending(), 10);
}

// ---- Adding, showing, removing --------------------------------------------------------------

TEST_F(NpcTest, AddRefusesUnknownTypesMissingMapsBadPositionsAndTheHundredAndTwentyEighth) {
    // Each refusal leaves the table empty: an unknown type name, a null map, a slot without a
    // loaded map, and a NaN or infinite coordinate. Then NPC_MAX adds fill indexes from 0 upward,
    // and one more fails.
    type("zombie", NPC_THING_HUNTER);
    EXPECT_EQ(npc_add(map(0), "ghost", 5, 5, 4), -1);
    EXPECT_EQ(npc_add(nullptr, "zombie", 5, 5, 4), -1);
    EXPECT_EQ(npc_add(map(2), "zombie", 5, 5, 4), -1); // a slot without a loaded map
    EXPECT_EQ(npc_add(map(0), "zombie", NAN, 5, 4), -1);
    EXPECT_EQ(npc_add(map(0), "zombie", 5, INFINITY, 4), -1);
    EXPECT_EQ(npc_count_active(), 0);
    for (int i = 0; i < NPC_MAX; i++)
        ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), i);
    EXPECT_EQ(npc_add(map(0), "zombie", 5, 5, 4), -1);
    EXPECT_EQ(npc_count_active(), NPC_MAX);
}

// On a 32 x 32 x 16 map the coordinates clamp to 0 .. dimension - 1: x 1e9 becomes 31, y -3
// becomes 0 and z 40 becomes 15. A type with hit points below 1 is itself set to 1, and a log line
// notes it.
TEST_F(NpcTest, AddClampsThePositionAndGivesATypeWithoutHitPointsOne) {
    npc_type_struct *zombie = type("zombie", NPC_THING_HUNTER);
    zombie->hitpoints = -4;
    int index = npc_add(map(0), "zombie", 1e9, -3, 40);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(npc[0].position_x, 31);
    EXPECT_EQ(npc[0].position_y, 0);
    EXPECT_EQ(npc[0].position_z, 15);
    EXPECT_EQ(npc[0].hitpoints, 1);
    EXPECT_EQ(zombie->hitpoints, 1);
    EXPECT_TRUE(log_has("Npc type zombie has no hitpoints; adjusting to 1."));
}

// At scale 0.5 the third float of the move frame is the eye height, 4 + 1.66 / 0.5 = 7.32. The
// move frame holds five floats and the number at byte 20. The announce frame is the number,
// NPC_MODEL and zeros up to 26 bytes. At add time only in-game players on map 0 get these frames.
// npc_announce later shows the NPC to any player on its map, including one still connecting, and
// to no one elsewhere.
TEST_F(NpcTest, AddShowsTheNpcToTheInGamePlayersOfItsMapOnly) {
    type("zombie", NPC_THING_HUNTER);
    map(0)->scale = 0.5f;
    user_struct *here = player(1, 0, 10, 10, 4);
    user_struct *elsewhere = player(2, 1, 10, 10, 4);
    user_struct *loading = player(3, 0, 10, 10, 4);
    loading->current_mode = MODE_CONNECTING;
    int index = npc_add(map(0), "zombie", 5, 6, 4);
    ASSERT_EQ(index, 0);
    const int id = npc[0].player_id;

    std::vector<packet_test::frame> frames = take(here);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, PACKET_MOVE_PLAYER);
    ASSERT_EQ(frames[0].payload.size(), 21u);
    EXPECT_EQ(payload_float(frames[0].payload, 0), 5.0f);
    EXPECT_EQ(payload_float(frames[0].payload, 4), 6.0f);
    EXPECT_FLOAT_EQ(payload_float(frames[0].payload, 8), 4.0f + 1.66f / 0.5f); // the eye height
    EXPECT_EQ(payload_float(frames[0].payload, 12), 0.0f);
    EXPECT_EQ(payload_float(frames[0].payload, 16), 0.0f);
    EXPECT_EQ(frames[0].payload[20], id);
    std::vector<uint8_t> announce{static_cast<uint8_t>(id), NPC_MODEL};
    announce.resize(26, 0);
    EXPECT_EQ(frames[1].type, PACKET_ANNOUNCE_PLAYER);
    EXPECT_EQ(frames[1].payload, announce);
    EXPECT_TRUE(take(elsewhere).empty());
    EXPECT_TRUE(take(loading).empty());

    // Arriving later on that map, a player is shown it the same way.
    npc_announce(elsewhere);
    EXPECT_TRUE(take(elsewhere).empty());
    npc_announce(loading);
    std::vector<packet_test::frame> later = take(loading);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].payload, frames[0].payload);
    EXPECT_EQ(later[1].payload, frames[1].payload);
}

// Removing sends one denounce frame, whose only byte is the number, to players on that map alone.
// A second remove of the same index sends nothing, and 127 and -1 are logged as invalid.
TEST_F(NpcTest, RemoveDenouncesTheNpcAndRejectsBadIndexes) {
    type("zombie", NPC_THING_HUNTER);
    user_struct *here = player(1, 0, 10, 10, 4);
    user_struct *elsewhere = player(2, 1, 10, 10, 4);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 6, 4), 0);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 6, 4), 1);
    const int id = npc[1].player_id;
    take(here);
    npc_remove(1);
    std::vector<packet_test::frame> frames = take(here);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_DENOUNCE_PLAYER);
    EXPECT_EQ(frames[0].payload, std::vector<uint8_t>{static_cast<uint8_t>(id)});
    EXPECT_TRUE(take(elsewhere).empty());

    npc_remove(1); // already gone: nothing
    EXPECT_TRUE(take(here).empty());
    npc_remove(127);
    npc_remove(-1);
    EXPECT_TRUE(log_has("npc_remove: 127 is not a valid index value."));
    EXPECT_TRUE(log_has("npc_remove: -1 is not a valid index value."));

    npc_exterminate();
    EXPECT_EQ(npc_count_active(), 0);
    EXPECT_EQ(of_type(take(here), PACKET_DENOUNCE_PLAYER).size(), 1u);
}

// ---- Moving and blocking --------------------------------------------------------------------

TEST_F(NpcTest, BodySizeFollowsTheMapScale) {
    // Expected half width, height and climb in cells for each scale; smaller scales give larger
    // bodies. For example, scale 0.2 gives half width 1, height 9 and climb 3.
    struct row {
        float scale;
        int half_width, height, climb;
    };
    static const row rows[] = {
        {1.0f, 0, 2, 1}, {0.5f, 0, 4, 1}, {0.4f, 1, 5, 2}, {0.2f, 1, 9, 3}, {0.1f, 2, 17, 5}};
    for (const row &r : rows) {
        map(0)->scale = r.scale;
        npc_body body = npc_body_size(map(0));
        EXPECT_EQ(body.half_width, r.half_width) << r.scale;
        EXPECT_EQ(body.height, r.height) << r.scale;
        EXPECT_EQ(body.climb, r.climb) << r.scale;
    }
}

// Speed 1.5 from (10, 10). A target within half a cell in one coordinate leaves that coordinate as
// it is; a farther one moves at most the speed toward it. position_u points along the move: 0 for
// +x, pi for -x and -pi/2 for -y. The passed z of 99 changes nothing.
TEST_F(NpcTest, MoveStepsAtMostTheSpeedAndOnlyBeyondHalfACell) {
    npc_type_struct *walker = type("walker", NPC_THING_ANIMAL);
    walker->speed = 1.5f;
    struct row {
        const char *name;
        double target_x, target_y;
        int moved;
        float x, y, angle;
    };
    static const row rows[] = {
        {"one cell away", 11, 10, 1, 11, 10, 0},
        {"0.4 away", 10.4, 10, 0, 10, 10, 0},
        {"far away", 20, 10, 1, 11.5f, 10, 0},
        {"0.4 in x, far in y", 10.4, 5, 1, 10, 8.5f, static_cast<float>(-M_PI / 2)},
        {"beyond the map edge", -50, 10, 1, 8.5f, 10, static_cast<float>(M_PI)},
    };
    for (const row &r : rows) {
        npc_exterminate();
        ASSERT_EQ(npc_add(map(0), "walker", 10, 10, 4), 0);
        EXPECT_EQ(npc_move(&npc[0], r.target_x, r.target_y, 99, 1), r.moved) << r.name;
        EXPECT_EQ(npc[0].position_x, r.x) << r.name;
        EXPECT_EQ(npc[0].position_y, r.y) << r.name;
        EXPECT_EQ(npc[0].position_z, 4) << r.name; // the target's height does not matter
        if (r.moved) {
            EXPECT_FLOAT_EQ(npc[0].position_u, r.angle) << r.name;
        }
    }
    // x and y stay within 1 .. dimension - 1.
    npc_exterminate();
    // Speed 100 would carry the NPC off the 32-cell map, so x stops at 1 and y at 31.
    walker->speed = 100;
    ASSERT_EQ(npc_add(map(0), "walker", 10, 10, 4), 0);
    EXPECT_EQ(npc_move(&npc[0], -50, 500, 4, 1), 1);
    EXPECT_EQ(npc[0].position_x, 1);
    EXPECT_EQ(npc[0].position_y, 31);
}

TEST_F(NpcTest, MoveClimbsSlidesFallsOrIsStuck) {
    type("walker", NPC_THING_ANIMAL);
    // Scale 0.2: half-width 1, height 9, climb 3.
    ground_map(2, "small.map", 32, 32, 32, 0.2f);
    // At scale 0.2 the block at x 12 lies within half width 1 of x 11. With climb 3 the NPC rises
    // to z 5 instead of stopping.
    set_block(2, 12, 10, 4, 1); // a step in front
    ASSERT_EQ(npc_add(map(2), "walker", 10, 10, 4), 0);
    EXPECT_EQ(npc_move(&npc[0], 11, 10, 4, 1), 1);
    EXPECT_EQ(npc[0].position_x, 11);
    EXPECT_EQ(npc[0].position_z, 5);

    // Scale 1 (no climbing): blocked diagonally, it keeps its old y, else its old x, else it
    // is stuck.
    struct row {
        const char *name;
        std::vector<std::pair<int, int>> walls; // cells (x, y) blocked at the NPC's height
        int moved;
        float x, y;
    };
    // Moving from (10, 10) toward (12, 12) first tries (11, 11). Each row adds a wall so that one
    // more fallback fails. With all three blocked nothing moves, and "Stuck 11x11x4" is logged.
    const row rows[] = {
        {"keeps its old y", {{11, 11}}, 1, 11, 10},
        {"keeps its old x", {{11, 11}, {11, 10}}, 1, 10, 11},
        {"stuck", {{11, 11}, {11, 10}, {10, 11}}, 0, 10, 10},
    };
    for (const row &r : rows) {
        npc_exterminate();
        ground_fill(map(0));
        for (const auto &wall : r.walls)
            set_block(0, wall.first, wall.second, 4, 1);
        ASSERT_EQ(npc_add(map(0), "walker", 10, 10, 4), 0);
        EXPECT_EQ(npc_move(&npc[0], 12, 12, 4, 1), r.moved) << r.name;
        EXPECT_EQ(npc[0].position_x, r.x) << r.name;
        EXPECT_EQ(npc[0].position_y, r.y) << r.name;
    }
    EXPECT_TRUE(log_has("Stuck 11x11x4"));

    // From the air it falls to the ground; a long fall is noted.
    npc_exterminate();
    // Added at z 12 above ground that ends at z 3, the NPC lands at z 4 after one move that keeps
    // its own x and y, and a debug line containing "fall" is logged.
    ASSERT_EQ(npc_add(map(0), "walker", 20, 20, 12), 0);
    EXPECT_EQ(npc_move(&npc[0], 20, 20, 0, 1), 1);
    EXPECT_EQ(npc[0].position_z, GROUND_TOP + 1);
    EXPECT_TRUE(log_has("] DEBUG   fall"));
}

TEST_F(NpcTest, BlockedByCellsOutsideTheMapPlayersAndHuntersOnItsOwnMap) {
    // Checks the body on map 2, half width 1. At z 3 the corner cell 9x9x3 is stone, x 0 puts x -
    // 1 outside the map, and z 30 with height 9 passes the 32-cell top. A player at x 15.5 blocks
    // a body at x 15 but not at x 17, and stops blocking once moved to map 3. Among NPCs only a
    // hunter blocks, and never itself.
    type("walker", NPC_THING_ANIMAL);
    type("hunter", NPC_THING_HUNTER);
    ground_map(2, "small.map", 32, 32, 32, 0.2f); // half-width 1
    ground_map(3, "other.map", 32, 32, 32, 0.2f);
    ASSERT_EQ(npc_add(map(2), "walker", 10, 10, 4), 0);
    const npc_struct *one = &npc[0];
    EXPECT_EQ(npc_move_blocked(one, 10, 10, 4), 0);
    EXPECT_EQ(npc_move_blocked(one, 10, 10, 3), 1);
    EXPECT_TRUE(log_has("Stuck at 9x9x3 by block 1"));
    EXPECT_EQ(npc_move_blocked(one, 0, 10, 4), 1);   // x - 1 is outside the map
    EXPECT_EQ(npc_move_blocked(one, 10, 10, 30), 1); // the body reaches above the map

    user_struct *near_player = player(5, 2, 15.5f, 10, 4);
    EXPECT_EQ(npc_move_blocked(one, 15, 10, 4), 1);
    EXPECT_EQ(npc_move_blocked(one, 17, 10, 4), 0);
    near_player->map = map(3);
    EXPECT_EQ(npc_move_blocked(one, 15, 10, 4), 0);

    ASSERT_EQ(npc_add(map(2), "hunter", 20, 20, 4), 1);
    ASSERT_EQ(npc_add(map(2), "walker", 25, 25, 4), 2);
    EXPECT_EQ(npc_move_blocked(one, 20, 20, 4), 1);
    EXPECT_EQ(npc_move_blocked(one, 25, 25, 4), 0);     // only hunters stand in the way
    EXPECT_EQ(npc_move_blocked(&npc[1], 20, 20, 4), 0); // not in its own way
}

// ---- Random draws ---------------------------------------------------------------------------

TEST_F(NpcTest, PercentRollsCompareTheHundredthsOfTheDraw) {
    // Draws run from 0 to 32767. The rows agree with success when draw x 100 / 32768, rounded
    // down, is below percent. For example, 327 gives 0.998, rounded to 0, which is below 1. 328
    // gives 1.0009, rounded to 1, which is not. 32767 gives 99, below 100 but not below 99. A
    // percent of 0 or less never succeeds.
    struct row {
        int draw, percent, result;
    };
    static const row rows[] = {{0, 1, 1},       {327, 1, 1},   {328, 1, 0},    {32767, 99, 0},
                               {32767, 100, 1}, {0, 0, 0},     {16383, 50, 1}, {16384, 50, 0},
                               {9830, 30, 1},   {9831, 30, 0}, {0, -5, 0}};
    for (const row &r : rows) {
        draws_set({r.draw});
        EXPECT_EQ(npc_roll(r.percent), r.result) << r.draw << " " << r.percent;
    }
}

// ---- Hunters ----------------------------------------------------------------------------------

TEST_F(NpcTest, HunterOnAHazardDiesAtItsSecondStepAndIsDenounced) {
    // Speed 0 keeps the hunter on its hazard cell at (5, 5, GROUND_TOP). The step at 100 takes it
    // from 5 to 2 hit points, and a call 0.05 s later is not due. The step at 100.125 removes it,
    // denounces its number and frees the number.
    npc_type_struct *zombie = type("zombie", NPC_THING_HUNTER);
    zombie->hitpoints = 5;
    zombie->speed = 0;
    user_struct *watcher = player(1, 0, 30, 30, 4);
    set_block(0, 5, 5, GROUND_TOP, NPC_HAZARD_BLOCK_A);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    const int id = npc[0].player_id;
    take(watcher);

    npc_proc_at(100);
    EXPECT_EQ(npc[0].hitpoints, 2);
    npc_proc_at(100.05); // not due yet
    EXPECT_EQ(npc[0].hitpoints, 2);
    npc_proc_at(100.125);
    EXPECT_EQ(npc[0].active, 0);
    std::vector<packet_test::frame> denounced = of_type(take(watcher), PACKET_DENOUNCE_PLAYER);
    ASSERT_EQ(denounced.size(), 1u);
    EXPECT_EQ(denounced[0].payload[0], id);
    EXPECT_EQ(npc_player_id_held(id), 0);

    // The other hazard block does the same; other classes do not die of it.
    set_block(0, 5, 5, GROUND_TOP, NPC_HAZARD_BLOCK_B);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    steps(2, 200);
    EXPECT_EQ(npc[0].active, 0);
    // The same type switched to spawner survives four steps on the hazard.
    zombie->thing_type = NPC_THING_SPAWNER;
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    steps(4, 300);
    EXPECT_EQ(npc[0].active, 1);
}

TEST_F(NpcTest, HunterWalksToTheNearestPlayerOnItsMapAndHitsWithTheExactMessage) {
    // The hunter at (10, 10) moves one cell per step toward the player at x 15.5 on its map. After
    // four steps it is at 14, and each step sent the watcher a move frame. The fifth step brings
    // it to 15, where the 7-point hit leaves 93 and a chat line tells the target.
    npc_type_struct *zombie = type("zombie", NPC_THING_HUNTER);
    zombie->strength = 7;
    zombie->attack_range = 1;
    zombie->attack_chance = 100;
    user_struct *target = player(1, 0, 15.5f, 10, 4);
    // At the hunter's very coordinates, but on another map: neither chased nor hit.
    user_struct *elsewhere = player(2, 1, 10, 10, 4);
    user_struct *watcher = player(3, 0, 30, 30, 4);
    ASSERT_EQ(npc_add(map(0), "zombie", 10, 10, 4), 0);
    EXPECT_EQ(npc_target_user_closest(&npc[0]), target);
    take(watcher);

    steps(4);
    EXPECT_EQ(npc[0].position_x, 14);
    EXPECT_EQ(target->hitpoints, 100); // not yet within reach when it attacked
    std::vector<packet_test::frame> moves = of_type(take(watcher), PACKET_MOVE_PLAYER);
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(payload_float(moves[3].payload, 0), 14.0f);
    EXPECT_EQ(moves[3].payload[20], npc[0].player_id);

    steps(1, 200);
    EXPECT_EQ(npc[0].position_x, 15);
    EXPECT_EQ(target->hitpoints, 93);
    EXPECT_TRUE(chat_has(take(target), "You have taken 7 points of damage!"));
    EXPECT_EQ(elsewhere->hitpoints, 100);
    EXPECT_TRUE(take(elsewhere).empty());

    // The last hit opens the death notice; a dead player is hit no more.
    target->hitpoints = 5;
    // With 5 hit points left, the 7-point hit stops at 0 and marks the player dead. Instead of the
    // damage chat, a menu text carries the death notice after its first three bytes. Later steps
    // send no more.
    steps(1, 300);
    EXPECT_EQ(target->hitpoints, 0);
    EXPECT_EQ(target->dead, 1);
    std::vector<packet_test::frame> frames = take(target);
    bool notice = false;
    for (const packet_test::frame &f : of_type(frames, PACKET_MENU_TEXT))
        notice =
            notice || std::string(f.payload.begin() + 3, f.payload.end()) == "You died.  Click OK to respan.";
    EXPECT_TRUE(notice);
    EXPECT_FALSE(chat_has(frames, "points of damage"));
    steps(3, 400);
    EXPECT_EQ(target->hitpoints, 0);
    EXPECT_TRUE(of_type(take(target), PACKET_MENU_TEXT).empty());
}

TEST_F(NpcTest, HunterWithoutAPlayerOnItsMapStandsStill) {
    // The only player is on map 1, so the hunter on map 0 has no target and keeps its cell over
    // five steps.
    type("zombie", NPC_THING_HUNTER);
    player(2, 1, 3, 3, 4);
    ASSERT_EQ(npc_add(map(0), "zombie", 10, 10, 4), 0);
    steps(5);
    EXPECT_EQ(npc[0].position_x, 10);
    EXPECT_EQ(npc[0].position_y, 10);
}

TEST_F(NpcTest, ProjectileHitsTheSessionOrTheNpcHoldingTheNumber) {
    // Violence is on for both maps. A collision payload is 15 bytes: a projectile kind, three
    // floats at bytes 1 to 12, a 1 at byte 13 and the target number at byte 14. A hit costs 5 or 6
    // hit points, so 100 becomes 94 or 95.
    npc_type_struct *zombie = type("zombie", NPC_THING_HUNTER);
    zombie->hitpoints = 100;
    map(0)->violence = 1;
    map(1)->violence = 1;
    user_struct *shooter = player(1, 0, 10, 10, 4);
    user_struct *high = player(200, 0, 12, 10, 4);
    user_struct *far_shooter = player(2, 1, 10, 10, 4);
    ASSERT_EQ(npc_add(map(0), "zombie", 5, 5, 4), 0);
    const int id = npc[0].player_id;
    // The hit lies where the target stands, as a client reports it.
    auto collision = [](int target, float x, float y, float z) {
        std::vector<uint8_t> payload(15, 0);
        const float at[3] = {x, y, z};
        memcpy(payload.data() + 1, at, sizeof at); // after the projectile kind; little-endian like the wire
        payload[13] = 1;
        payload[14] = static_cast<uint8_t>(target);
        return payload;
    };
    std::vector<uint8_t> at_npc = collision(id, 5, 5, 4);
    (void)process_packet(shooter, PACKET_PROJECTILE_COLLISION, at_npc.data(),
                         static_cast<int>(at_npc.size()));
    EXPECT_TRUE(npc[0].hitpoints == 94 || npc[0].hitpoints == 95) << npc[0].hitpoints;
    int left = npc[0].hitpoints;
    // From another map the NPC cannot be seen, so it cannot be hit.
    (void)process_packet(far_shooter, PACKET_PROJECTILE_COLLISION, at_npc.data(),
                         static_cast<int>(at_npc.size()));
    EXPECT_EQ(npc[0].hitpoints, left);

    // A session in a high slot is a player, not an NPC.
    std::vector<uint8_t> at_high = collision(200, 12, 10, 4);
    (void)process_packet(shooter, PACKET_PROJECTILE_COLLISION, at_high.data(),
                         static_cast<int>(at_high.size()));
    EXPECT_TRUE(high->hitpoints == 94 || high->hitpoints == 95) << high->hitpoints;
    EXPECT_EQ(npc[0].hitpoints, left);

    // A hunter out of hit points dies at its next step.
    npc_damage(0, 1000);
    // npc_damage just above drops the hit points; the removal itself happens in this step.
    steps(1);
    EXPECT_EQ(npc[0].active, 0);
}

// ---- Spawners -------------------------------------------------------------------------------

TEST_F(NpcTest, SpawnerSpawnsOnceWhenAPlayerOfItsMapComesIntoSight) {
    // The nest at x 10.7 has sight 5. A visitor at x 25 is 14.3 away, so nothing spawns in three
    // steps. At x 14, 3.3 away, the draws 5000 and 0 pass the randomness roll of 100 and the 30
    // percent roll, so a zippy spawns at the nest's cell. Five more steps with the visitor still
    // in sight spawn nothing.
    npc_type_struct *nest = type("nest", NPC_THING_SPAWNER);
    nest->randomness = 100;
    nest->sight = 5;
    type("zombie", NPC_THING_HUNTER)->speed = 0;
    type("zippy", NPC_THING_HUNTER)->speed = 0;
    ASSERT_EQ(npc_add(map(0), "nest", 10.7, 10, 4), 0);
    user_struct *visitor = player(1, 0, 25, 10, 4);
    user_struct *elsewhere = player(2, 1, 10, 10, 4); // same coordinates, other map
    (void)elsewhere;

    steps(3);
    EXPECT_EQ(npc_count_active(), 1);

    // Into sight: one spawn (the randomness roll, then the 30 percent roll: 0 is a zippy).
    visitor->position_x = 14;
    draws_set({5000, 0}, 32767);
    steps(1, 200);
    ASSERT_EQ(npc_count_active(), 2);
    EXPECT_STREQ(npc[1].type->name, "zippy");
    EXPECT_EQ(npc[1].position_x, 10); // the spawner's cell
    steps(5, 300);
    EXPECT_EQ(npc_count_active(), 2);

    // Out of sight and back: another one; the roll of 32767 is no zippy.
    visitor->position_x = 16;
    // At x 16, 5.3 away, the visitor is out of sight; back at 15, 4.3 away, a new sighting spawns
    // again. The draw 32767 gives 99, which is not below 30, so the spawn is a zombie.
    steps(1, 400);
    visitor->position_x = 15;
    steps(1, 500);
    ASSERT_EQ(npc_count_active(), 3);
    EXPECT_STREQ(npc[2].type->name, "zombie");
}

// The zombie type is itself a spawner. With every draw 32767 the randomness roll passes and the
// type roll picks zombie, yet after 20 steps the expected count is two, so the spawned one does
// not spawn in turn.
TEST_F(NpcTest, SpawnerThatSpawnsSpawnersMakesOneGenerationNotAChain) {
    npc_type_struct *zombie = type("zombie", NPC_THING_SPAWNER);
    zombie->randomness = 100;
    zombie->sight = 5;
    ASSERT_EQ(npc_add(map(0), "zombie", 10, 10, 4), 0);
    player(1, 0, 12, 12, 4);
    draws_set({}, 32767); // always a zombie
    steps(20);
    EXPECT_EQ(npc_count_active(), 2);
}

// ---- Animals --------------------------------------------------------------------------------

TEST_F(NpcTest, AnimalChoosesTheMostUrgentNeed) {
    // Each row clears the log and the table and sets behaviour to null so a need is chosen on the
    // next step. It pushes next_decay far ahead so needs do not decay, and marks the cow as having
    // seen itself. Water 2 beats food 3, comfort 3 beats water 4, social 2 beats comfort 3, and
    // social 5 alone is chosen. With all at 10 the cow falls back to random movement.
    npc_type_struct *cow = type("cow", NPC_THING_ANIMAL);
    cow->randomness = 0;
    cow->decay = 1000;
    struct row {
        const char *name;
        int food, water, comfort, social;
        const char *log;
    };
    static const row rows[] = {
        {"water before food", 3, 2, 10, 10, "find water 0"},
        {"comfort below the need chosen", 10, 4, 3, 10, "find comfort: 0"},
        {"social below comfort", 10, 10, 3, 2, "find social: 0"},
        {"social alone", 10, 10, 10, 5, "find social: 0"},
        {"nothing: random movement", 10, 10, 10, 10, "ignore move"},
    };
    for (const row &r : rows) {
        npc_exterminate();
        log_reset();
        ASSERT_EQ(npc_add(map(0), "cow", 10, 10, 4), 0);
        npc_struct &one = npc[0];
        one.behaviour = nullptr;
        one.next_decay = 1e9;
        one.seen.set(one.player_id); // it has seen itself already
        one.food = r.food;
        one.water = r.water;
        one.comfort = r.comfort;
        one.social = r.social;
        steps(1);
        EXPECT_TRUE(log_has(r.log)) << r.name << "\n" << log_text();
    }
}

// After the first step the cow has comfort 10 and fun 0. Forcing f_npc_find_water keeps the next
// step from choosing a need, so only new sightings change mood. The player and the wolf each give
// -1 comfort and -1 fun, and the other cow gives +1 comfort: 10 - 1 - 1 + 1 = 9 and 0 - 1 - 1 =
// -2. Those on map 1 count for nothing, and a third step sees nothing new.
TEST_F(NpcTest, AnimalMoodChangesOnlyForWhatComesNewlyIntoSightOnItsMap) {
    npc_type_struct *cow = type("cow", NPC_THING_ANIMAL);
    cow->decay = 1000;
    type("wolf", NPC_THING_ANIMAL)->decay = 1000;
    ASSERT_EQ(npc_add(map(0), "cow", 10, 10, 4), 0);
    npc_struct &one = npc[0];
    steps(1); // itself comes into sight, then its needs are set up
    EXPECT_EQ(one.comfort, 10);
    EXPECT_EQ(one.fun, 0);
    player(1, 0, 12, 12, 4);
    player(2, 1, 12, 12, 4); // another map
    ASSERT_EQ(npc_add(map(0), "wolf", 11, 11, 4), 1);
    ASSERT_EQ(npc_add(map(0), "cow", 9, 9, 4), 2);
    ASSERT_EQ(npc_add(map(1), "wolf", 10, 10, 4), 3);
    one.behaviour = f_npc_find_water; // keeps it from choosing anything else
    steps(1, 200);
    // The player: -1 -1. The wolf: -1 -1. The other cow: +1.
    EXPECT_EQ(one.comfort, 9);
    EXPECT_EQ(one.fun, -2);
    one.behaviour = f_npc_find_water;
    steps(1, 300);
    EXPECT_EQ(one.fun, -2); // nothing new
}

// The draws are the roll, the distance and the direction. The rows agree with distance = draw x
// sight / 32768 rounded down, so 16384 gives 5, and with direction = draw / 4096. The eight
// directions offset (10, 10) as follows: 0 +x, 1 -x, 2 +y, 3 -y, 4 -x -y, 5 +x +y, 6 +x -y, 7 -x
// +y.
TEST_F(NpcTest, RandomMovementPicksDistanceAndDirectionFromTwoDraws) {
    npc_type_struct *cow = type("cow", NPC_THING_ANIMAL);
    cow->randomness = 100;
    cow->sight = 10;
    ASSERT_EQ(npc_add(map(0), "cow", 10, 10, 4), 0);
    npc_struct &one = npc[0];
    struct row {
        int direction;
        float x, y;
    };
    static const row rows[] = {{0, 15, 10}, {1, 5, 10},  {2, 10, 15}, {3, 10, 5},
                               {4, 5, 5},   {5, 15, 15}, {6, 15, 5},  {7, 5, 15}};
    for (const row &r : rows) {
        one.target_position_x = 10;
        one.target_position_y = 10;
        draws_set({0, 16384, r.direction * 4096});
        f_npc_random_movement(&one, 1);
        EXPECT_EQ(one.behaviour, f_npc_random_movement);
        EXPECT_EQ(one.target_position_x, r.x) << r.direction;
        EXPECT_EQ(one.target_position_y, r.y) << r.direction;
    }
    // Negative targets are raised to 0; the start without the roll (2) draws only twice.
    one.position_x = 2;
    // Mode 2 takes no roll: 32767 gives distance 9 and direction 7 points toward -x, so from x 2
    // the target is -7, which is logged and raised to 0.
    draws_set({32767, 7 * 4096});
    f_npc_random_movement(&one, 2);
    EXPECT_EQ(one.target_position_x, 0);
    EXPECT_TRUE(log_has("New: -7x"));
    // Then it walks; when it no longer moves, the movement is complete.
    one.target_position_x = 4;
    one.target_position_y = 10;
    one.position_y = 10;
    // Mode 0 walks at speed 1: x goes from 2 to 3, then 4. The third call moves nothing, so
    // behaviour is cleared and the completion is logged.
    f_npc_random_movement(&one, 0);
    EXPECT_EQ(one.position_x, 3);
    f_npc_random_movement(&one, 0);
    f_npc_random_movement(&one, 0);
    EXPECT_EQ(one.behaviour, nullptr);
    EXPECT_TRUE(log_has("move complete"));
}

TEST_F(NpcTest, HungryAnimalWalksToFoodWithinHalfItsSightAndEatsIt) {
    // The food block sits 3 cells from the cow, within half its sight of 10. Food 5 with a far
    // next_decay makes food the chosen need on the second step, which targets x 13 and moves to
    // 11. Standing on it, the fourth step raises food to 6 and turns the block to air. It also
    // sends a map modify: x, y and z as two-byte little-endian values, then the new block.
    npc_type_struct *cow = type("cow", NPC_THING_ANIMAL);
    cow->decay = 1000;
    cow->sight = 10;
    user_struct *watcher = player(1, 1, 3, 3, 4); // another map: no effect on the mood
    (void)watcher;
    user_struct *here = player(2, 0, 30, 30, 4);
    set_block(0, 13, 10, GROUND_TOP, NPC_FOOD_BLOCK);
    ASSERT_EQ(npc_add(map(0), "cow", 10, 10, 4), 0);
    npc_struct &one = npc[0];
    steps(1);
    one.food = 5;
    one.next_decay = 1e9;
    draws_set({}, 32767);
    steps(1, 200); // chooses food, finds it 3 cells away, takes a step
    EXPECT_EQ(one.behaviour, f_npc_find_food);
    EXPECT_EQ(one.target_position_x, 13);
    EXPECT_EQ(one.position_x, 11);
    EXPECT_TRUE(log_has("Grass at 13x10x3"));
    take(here);
    steps(1, 300); // a step towards it, then the search steps again
    EXPECT_EQ(one.position_x, 13);
    steps(1, 400); // standing on it: eats
    EXPECT_EQ(one.food, 6);
    EXPECT_EQ(map_get(map(0), 13, 10, GROUND_TOP), MAP_BLOCK_AIR);
    std::vector<packet_test::frame> modifies = of_type(take(here), PACKET_MAP_MODIFY);
    ASSERT_EQ(modifies.size(), 1u);
    EXPECT_EQ(modifies[0].payload, (std::vector<uint8_t>{13, 0, 10, 0, GROUND_TOP, 0, MAP_BLOCK_AIR}));
    EXPECT_TRUE(log_has("Chomp! 13x10x3"));

    // Food beyond half its sight is not found: it wanders instead.
    npc_exterminate();
    // With sight 4, half is 2, so the block 3 cells away is missed and the search hands over to
    // random movement.
    log_reset();
    cow->sight = 4;
    set_block(0, 13, 10, GROUND_TOP, NPC_FOOD_BLOCK);
    ASSERT_EQ(npc_add(map(0), "cow", 10, 10, 4), 0);
    f_npc_initialize(&npc[0], 1);
    npc[0].food = 5;
    f_npc_find_food(&npc[0], 1);
    EXPECT_EQ(npc[0].behaviour, f_npc_random_movement);
    EXPECT_TRUE(log_has("no food.  Randomly move."));
}

TEST_F(NpcTest, AFoodSearchWithAHugeSightStaysBounded) {
    // Sight 2000000000 would make a search square far larger than the map. The call must still
    // return, and with no food found it switches to random movement.
    npc_type_struct *cow = type("cow", NPC_THING_ANIMAL);
    cow->sight = 2000000000;
    ASSERT_EQ(npc_add(map(0), "cow", 10, 10, 4), 0);
    npc[0].food = 5;
    draws_set({}, 0);
    f_npc_find_food(&npc[0], 1); // the whole map, no food: wanders
    EXPECT_EQ(npc[0].behaviour, f_npc_random_movement);
}

TEST_F(NpcTest, NpcOfAMapThatWentAwayIsRemoved) {
    // Once map 1 is marked inactive, the next step removes its NPC.
    type("zombie", NPC_THING_HUNTER);
    ASSERT_EQ(npc_add(map(1), "zombie", 10, 10, 4), 0);
    map(1)->active = 0;
    steps(1);
    EXPECT_EQ(npc_count_active(), 0);
}

TEST_F(NpcTest, TypeVariablesAreReadAndWrittenWithTheirRanges) {
    // Each row sets a type variable from text and reads it back into out. Negative speed, decay,
    // sight and strength clamp to 0 and are reported as clamped, while defense keeps -4. Text that
    // is not a number, such as nan or abc, is stored as 0 but counts as set. An unknown name
    // returns NPC_VARIABLE_UNKNOWN and reads back as null.
    npc_type_struct *zombie = type("zombie", NPC_THING_HUNTER);
    struct row {
        const char *variable, *value;
        npc_variable_result result;
        const char *stored;
    };
    static const row rows[] = {
        {"speed", "2.5", NPC_VARIABLE_SET, "2.5"},     {"speed", "-1", NPC_VARIABLE_CLAMPED, "0"},
        {"speed", "nan", NPC_VARIABLE_SET, "0"},       {"decay", "-3", NPC_VARIABLE_CLAMPED, "0"},
        {"hitpoints", "0", NPC_VARIABLE_SET, "0"}, {"hitpoints", "40", NPC_VARIABLE_SET, "40"},
        {"sight", "-2", NPC_VARIABLE_CLAMPED, "0"},    {"strength", "-9", NPC_VARIABLE_CLAMPED, "0"},
        {"strength", "abc", NPC_VARIABLE_SET, "0"},    {"thing_type", "2", NPC_VARIABLE_SET, "2"},
        {"attack_range", "3", NPC_VARIABLE_SET, "3"},  {"attack_chance", "50", NPC_VARIABLE_SET, "50"},
        {"randomness", "7", NPC_VARIABLE_SET, "7"},    {"defense", "-4", NPC_VARIABLE_SET, "-4"},
        {"skin", "Robot", NPC_VARIABLE_SET, "Robot"},  {"hunger", "1", NPC_VARIABLE_UNKNOWN, nullptr},
    };
    char out[64];
    for (const row &r : rows) {
        EXPECT_EQ(npc_type_variable_set(zombie, r.variable, r.value), r.result)
            << r.variable << " " << r.value;
        char *value = npc_type_variable_get(zombie, r.variable, out, sizeof out);
        if (r.stored == nullptr)
            EXPECT_EQ(value, nullptr);
        else
            EXPECT_STREQ(value, r.stored) << r.variable << " " << r.value;
    }
    // A name with a space gives -3, and a name that differs from an existing type only in case
    // gives -1.
    EXPECT_EQ(npc_type_create("two words"), -3);
    EXPECT_EQ(npc_type_create("Zombie"), -1);
}

} // namespace
