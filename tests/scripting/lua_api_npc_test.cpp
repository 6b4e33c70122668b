// The script functions about NPC types and NPCs, run through a real interpreter: a table of
// calls per function (good calls, wrong types, unknown NPCs and types, NPC numbers out of range
// or inactive, extra leading arguments) checked for the result, the log and the effect on the
// NPC tables and on what the map's players are sent.
#include "lua_api_support.h"

#include <lua.hpp>

#include "npcs/npc.h"

namespace {

using bytes = std::vector<uint8_t>;

class LuaApiNpc : public LuaApiFixture {
  protected:
    void SetUp() override {
        LuaApiFixture::SetUp();
        npc_initialize();
    }

    void TearDown() override {
        npc_initialize();
        LuaApiFixture::TearDown();
    }

    // A type with hit points (so spawning it logs no warning) and an NPC of it at (x, y, z).
    int npc_make(const char *type_name, double x, double y, double z) {
        if (npc_find_type_by_name(type_name) < 0) {
            int type = npc_type_create(type_name);
            EXPECT_GE(type, 0);
            npc_type[static_cast<size_t>(type)].hitpoints = 10;
        }
        int index = npc_add(map, type_name, x, y, z);
        EXPECT_GE(index, 0);
        return index;
    }

    static bytes frame_bytes(const packet_payload &payload) { return packet_test::packet_bytes(payload); }
};

// ---- Types --------------------------------------------------------------------------------------

TEST_F(LuaApiNpc, CreatingTypes) {
    std::string long_name(40, 'k');
    run_cases({
        {"return zav_npc_create_type('zombie')", "1|number:1", "lua_npc_create_type"},
        {"return zav_npc_create_type('ZOMBIE')", "1|number:0",
         "lua_npc_create_type: npc type ZOMBIE is already in use."},
        {"return zav_npc_create_type(nil, 'cow')", "1|number:1", ""}, // extra leading argument
        {"return zav_npc_create_type(7)", "1|number:1", ""},          // a number is its text
        {"return zav_npc_create_type('" + long_name + "')", "1|number:1", ""},
        // Stored cut to 31 characters: the cut name is the same type.
        {"return zav_npc_create_type('" + long_name.substr(0, 31) + "')", "1|number:0", "is already in use."},
        {"return zav_npc_create_type('two words')", "1|number:0",
         "lua_npc_create_type: npc type two words: a type name cannot hold blanks."},
        {"return zav_npc_create_type('')", "1|number:0", "lua_npc_create_type: a type name cannot be empty."},
        {"return zav_npc_create_type({})", "0", "lua_npc_create_type: Parameter 0 must be a string"},
    });
    EXPECT_STREQ(npc_type[0].name, "zombie");
    EXPECT_STREQ(npc_type[1].name, "cow");
    EXPECT_STREQ(npc_type[2].name, "7");
    EXPECT_EQ(std::string(npc_type[3].name), long_name.substr(0, 31));
    EXPECT_EQ(npc_type[4].name[0], '\0');

    // A full table answers nothing.
    for (int i = 4; i < NPC_TYPE_MAX; i++)
        ASSERT_GE(npc_type_create(("filler" + std::to_string(i)).c_str()), 0);
    run_cases(
        {{"return zav_npc_create_type('one_more')", "0", "lua_npc_create_type: npc type table is full."}});
    EXPECT_EQ(npc_find_type_by_name("one_more"), -1);
}

TEST_F(LuaApiNpc, TypeFields) {
    ASSERT_EQ(npc_type_create("zombie"), 0);
    ASSERT_EQ(npc_type_create("cow"), 1);
    std::string long_skin(40, 's');
    run_cases({
        {"return zav_npc_type_set('Zombie', 'speed', 1.5)", "1|number:1.5", "lua_npc_type_set"},
        {"return zav_npc_type_set('zombie', 'skin', 'Robot')", "1|string:Robot", ""},
        {"return zav_npc_type_set('zombie', 'hitpoints', '30')", "1|string:30", ""},
        {"return zav_npc_type_set('zombie', 'defense', 2)", "1|number:2", ""},
        {"return zav_npc_type_set('zombie', 'thing_type', 2)", "1|number:2", ""},
        {"return zav_npc_type_set('zombie', 'strength', 7)", "1|number:7", ""},
        {"return zav_npc_type_set('zombie', 'attack_range', 3)", "1|number:3", ""},
        {"return zav_npc_type_set('zombie', 'attack_chance', 40)", "1|number:40", ""},
        {"return zav_npc_type_set('zombie', 'randomness', 15)", "1|number:15", ""},
        {"return zav_npc_type_set('zombie', 'hunger', '4 and more')", "1|string:4 and more", ""},
        {"return zav_npc_type_set('zombie', 'comfort', 6)", "1|number:6", ""},
        {"return zav_npc_type_set('zombie', 'sight', 12)", "1|number:12", ""},
        {"return zav_npc_type_set('zombie', 'decay', 2.25)", "1|number:2.25", ""},
        {"return zav_npc_type_set(1, 'cow', 'skin', '" + long_skin + "')", "1|string:" + long_skin, ""},
        // What would turn the simulation around is held, as /set does.
        {"return zav_npc_type_set('cow', 'speed', -2)", "1|number:-2",
         "lua_npc_type_set: speed of npc type cow is out of range; set to 0."},
        {"return zav_npc_type_set('cow', 'strength', -5)", "1|number:-5",
         "lua_npc_type_set: strength of npc type cow is out of range; set to 0."},
        {"return zav_npc_type_set('cow', 'sight', -1)", "1|number:-1", "set to 0."},
        {"return zav_npc_type_set('cow', 'decay', -1)", "1|number:-1", "set to 0."},
        // The snapshot's spelling, energy and case variants are not fields here.
        {"return zav_npc_type_set('cow', 'randomnes', 5)", "0",
         "lua_npc_type_set: randomnes is not a valid variable: skin, speed,"},
        {"return zav_npc_type_set('cow', 'energy', 5)", "0", "[energy]"},
        {"return zav_npc_type_set('cow', 'Speed', 5)", "0",
         "lua_npc_type_set: Speed is not a valid variable"},
        {"return zav_npc_type_set('cow', 'speed', {})", "0",
         "lua_npc_type_set: Parameter 2 must be a string"},
        {"return zav_npc_type_set('cow', nil, 1)", "0", "lua_npc_type_set: Parameter 1 must be a string"},
    });
    const npc_type_struct &zombie = npc_type[0], &cow = npc_type[1];
    EXPECT_FLOAT_EQ(zombie.speed, 1.5f);
    EXPECT_STREQ(zombie.skin, "Robot");
    EXPECT_EQ(zombie.hitpoints, 30);
    EXPECT_EQ(zombie.defense, 2);
    EXPECT_EQ(zombie.thing_type, NPC_THING_ANIMAL);
    EXPECT_EQ(zombie.strength, 7);
    EXPECT_EQ(zombie.attack_range, 3);
    EXPECT_EQ(zombie.attack_chance, 40);
    EXPECT_EQ(zombie.randomness, 15);
    EXPECT_EQ(zombie.hunger, 4);
    EXPECT_EQ(zombie.comfort, 6);
    EXPECT_EQ(zombie.sight, 12);
    EXPECT_FLOAT_EQ(zombie.decay, 2.25f);
    EXPECT_EQ(std::string(cow.skin), long_skin.substr(0, 31));
    EXPECT_EQ(cow.speed, 0.0f);
    EXPECT_EQ(cow.strength, 0);
    EXPECT_EQ(cow.sight, 0);
    EXPECT_EQ(cow.decay, 0.0f);
    EXPECT_EQ(cow.energy, 0);
}

TEST_F(LuaApiNpc, RenamingATypeKeepsItsNpcs) {
    int walker = npc_make("zombie", 4, 4, 2);
    ASSERT_EQ(npc_type_create("cow"), 1);
    run_cases({
        {"return zav_npc_type_set('zombie', 'name', 'walker')", "1|string:walker", ""},
        // A name another type has, an empty one or one with a blank would lose the type.
        {"return zav_npc_type_set('walker', 'name', 'COW')", "0",
         "lua_npc_type_set: npc type COW is already in use."},
        {"return zav_npc_type_set('walker', 'name', '')", "0",
         "lua_npc_type_set: a type name cannot be empty."},
        {"return zav_npc_type_set('walker', 'name', 'two words')", "0",
         "lua_npc_type_set: npc type two words: a type name cannot hold blanks."},
        {"return zav_npc_type_set('walker', 'name', 'Walker')", "1|string:Walker",
         ""}, // its own name, another case
    });
    EXPECT_STREQ(npc_type[0].name, "Walker");
    EXPECT_STREQ(npc_type[1].name, "cow");
    EXPECT_EQ(npc_find_type_by_name("zombie"), -1);
    npc_proc_at(1000.0); // its next step: the NPC still has its type
    EXPECT_TRUE(npc[static_cast<size_t>(walker)].active);
    EXPECT_EQ(npc[static_cast<size_t>(walker)].type, &npc_type[0]);
}

TEST_F(LuaApiNpc, AnUnknownTypeStopsTheScript) {
    // In a hook file: the file is stopped, its slot freed, the event not claimed, even though
    // the script caught the error and returned true.
    write_file("lua/npcs.lua", "function zav_global_event_announce()\n"
                               "  local ok = pcall(function() zav_npc_type_set('ghost', 'speed', 1) end)\n"
                               "  marker = 'ran on'\n"
                               "  return true\n"
                               "end\n");
    ASSERT_EQ(lua_hookfile_load("npcs.lua"), 1);
    log_reset();
    EXPECT_EQ(lua_hook_call("zav_global_event_announce", nullptr), 0);
    EXPECT_EQ(lua_hookfile[0].name[0], '\0');
    EXPECT_EQ(lua_hookfile[0].state, nullptr);
    EXPECT_TRUE(log_has("lua_npc_type_set: npc type ghost is not defined")) << log_text();
    EXPECT_TRUE(log_has("Lua died; stopping instance"));
    EXPECT_TRUE(log_has("[lua_npc_type_set: npc type ghost is not defined]"));
    // In a temporary script: the run fails, and nothing after the call runs.
    EXPECT_EQ(run("zav_npc_type_set('ghost', 'speed', 1)\nreturn 1"), "<stopped>");
    // A wrong parameter is no unknown type: the script goes on.
    EXPECT_EQ(run("zav_npc_type_set('ghost', {}, 1)\nreturn 1"), "1|number:1");
}

// ---- Spawning -----------------------------------------------------------------------------------

TEST_F(LuaApiNpc, SpawningNpcs) {
    ASSERT_EQ(npc_type_create("zombie"), 0);
    npc_type[0].hitpoints = 12;
    output_clear(alice);
    output_clear(bob);
    run_cases({
        {"return zav_npc_spawn_type('edit.map', 'zombie', 4, 5, 3)", "1|number:0", "lua_npc_spawn_type"},
        {"return zav_npc_spawn_type('EDIT.MAP', 'ZOMBIE', 1.9, 1, 1)", "1|number:1", ""},
        {"return zav_npc_spawn_type('junk', 'edit.map', 'zombie', 2, 2, 2)", "1|number:2",
         ""}, // extra leading argument
        // Outside the map: it stands at the nearest cell inside.
        {"return zav_npc_spawn_type('edit.map', 'zombie', 40, -3, 99)", "1|number:3",
         "lua_npc_spawn_type: 40x-3x99 is outside the map; the NPC stands at 15x0x7."},
        {"return zav_npc_spawn_type('edit.map', 'ghost', 1, 1, 1)", "1|number:-1",
         "lua_npc_spawn_type: npc type ghost is not defined"},
        // A map that is not loaded answers -1, not 0, which is an NPC's number.
        {"return zav_npc_spawn_type('gone.map', 'zombie', 1, 1, 1)", "1|number:-1",
         "lua_npc_spawn_type: Map gone.map is not loaded."},
        {"return zav_npc_spawn_type('edit.map', 'zombie', 'x', 1, 1)", "0",
         "lua_npc_spawn_type: Parameter 2 must be a number"},
        {"return zav_npc_spawn_type('edit.map', {}, 1, 1, 1)", "0",
         "lua_npc_spawn_type: Parameter 1 must be a string"},
    });
    EXPECT_EQ(npc_count_active(), 4);
    const npc_struct &first = npc[0];
    EXPECT_EQ(first.map, map);
    EXPECT_EQ(first.type, &npc_type[0]);
    EXPECT_EQ(first.hitpoints, 12);
    EXPECT_FLOAT_EQ(first.position_x, 4.0f);
    EXPECT_FLOAT_EQ(first.position_y, 5.0f);
    EXPECT_FLOAT_EQ(first.position_z, 3.0f);
    EXPECT_FLOAT_EQ(npc[1].position_x, 1.0f);
    // The highest free player numbers, and the players on the map see each arrive.
    EXPECT_EQ(first.player_id, NPC_PLAYER_ID_LAST);
    EXPECT_EQ(npc[1].player_id, NPC_PLAYER_ID_LAST - 1);
    std::vector<bytes> announced;
    for (int i = 0; i < 4; i++)
        announced.push_back(frame_bytes(packet_announce_player(NPC_PLAYER_ID_LAST - i, NPC_MODEL, "")));
    EXPECT_EQ(sent(alice, PACKET_ANNOUNCE_PLAYER), announced);
    EXPECT_EQ(sent(bob, PACKET_ANNOUNCE_PLAYER), announced);

    // Every NPC slot taken: -1.
    EXPECT_EQ(run("for i = 1, 200 do zav_npc_spawn_type('edit.map', 'zombie', 8, 8, 3) end\nreturn 1"),
              "1|number:1");
    EXPECT_EQ(npc_count_active(), NPC_MAX);
    run_cases({{"return zav_npc_spawn_type('edit.map', 'zombie', 8, 8, 3)", "1|number:-1",
                "lua_npc_spawn_type: No room for another NPC: every NPC slot or player number is in use."}});
}

// ---- NPC fields ---------------------------------------------------------------------------------

TEST_F(LuaApiNpc, NpcFields) {
    int index = npc_make("cow", 4, 4, 2);
    ASSERT_EQ(index, 0);
    const npc_struct &cow = npc[0];
    std::string long_name(40, 'n');
    output_clear(alice);
    run_cases({
        {"return zav_npc_set(0, 'mode', 3)", "1|number:3", "lua_npc_set"},
        {"return zav_npc_set(0, 'position_x', 7.5)", "1|number:7.5", ""},
        {"return zav_npc_set(0, 'position_y', '6')", "1|string:6", ""},
        {"return zav_npc_set(0, 'position_z', 3)", "1|number:3", ""},
        {"return zav_npc_set(0, 'position_u', 1.25)", "1|number:1.25", ""},
        {"return zav_npc_set(0, 'position_v', -0.5)", "1|number:-0.5", ""},
        {"return zav_npc_set(0, 'target_position_x', 9)", "1|number:9", ""},
        {"return zav_npc_set(0, 'target_position_y', 10)", "1|number:10", ""},
        {"return zav_npc_set(0, 'target_position_z', 2)", "1|number:2", ""},
        {"return zav_npc_set(0, 'food', '12')", "1|string:12", ""},
        {"return zav_npc_set(0, 'water', 5)", "1|number:5", ""},
        {"return zav_npc_set(0, 'health', 80)", "1|number:80", ""},
        {"return zav_npc_set(0, 'hunger', 1)", "1|number:1", ""},
        {"return zav_npc_set(0, 'comfort', 2)", "1|number:2", ""},
        {"return zav_npc_set(0, 'fun', -3)", "1|number:-3", ""},
        {"return zav_npc_set(0, 'social', 4)", "1|number:4", ""},
        {"return zav_npc_set(0, 'bladder', 6)", "1|number:6", ""},
        {"return zav_npc_set(0, 'user_spawned', 'alice')", "1|string:alice", ""},
        {"return zav_npc_set('junk', 0, 'health', 81)", "1|number:81", ""}, // extra leading argument
        // Not fields: energy (the simulation's own), hit points, another case.
        {"return zav_npc_set(0, 'energy', 1)", "0", "lua_npc_set: energy is not a valid variable: id, mode,"},
        {"return zav_npc_set(0, 'hitpoints', 1)", "0", "[hitpoints]"},
        {"return zav_npc_set(0, 'Mode', 1)", "0", "lua_npc_set: Mode is not a valid variable"},
        // Unknown NPCs.
        {"return zav_npc_set(127, 'mode', 1)", "0", "lua_npc_set: npc id 127 is not valid"},
        {"return zav_npc_set(-1, 'mode', 1)", "0", "lua_npc_set: npc id -1 is not valid"},
        {"return zav_npc_set(5, 'mode', 1)", "0", "lua_npc_set: npc id 5 is not active"},
        // Wrong types.
        {"return zav_npc_set('zero', 'mode', 1)", "0", "lua_npc_set: Parameter 0 must be a number"},
        {"return zav_npc_set(0, 'mode', {})", "0", "lua_npc_set: Parameter 2 must be a string"},
    });
    EXPECT_EQ(cow.mode, 3);
    EXPECT_FLOAT_EQ(cow.position_x, 7.5f);
    EXPECT_FLOAT_EQ(cow.position_y, 6.0f);
    EXPECT_FLOAT_EQ(cow.position_z, 3.0f);
    EXPECT_FLOAT_EQ(cow.position_u, 1.25f);
    EXPECT_FLOAT_EQ(cow.position_v, -0.5f);
    EXPECT_FLOAT_EQ(cow.target_position_x, 9.0f);
    EXPECT_FLOAT_EQ(cow.target_position_y, 10.0f);
    EXPECT_FLOAT_EQ(cow.target_position_z, 2.0f);
    EXPECT_EQ(cow.food, 12);
    EXPECT_EQ(cow.water, 5);
    EXPECT_EQ(cow.health, 81);
    EXPECT_EQ(cow.hunger, 1);
    EXPECT_EQ(cow.comfort, 2);
    EXPECT_EQ(cow.fun, -3);
    EXPECT_EQ(cow.social, 4);
    EXPECT_EQ(cow.bladder, 6);
    EXPECT_STREQ(cow.user_spawned, "alice");
    // The players on the map see where it now stands (one move per position or angle set),
    // the last at eye height above its feet.
    std::vector<bytes> moves = sent(alice, PACKET_MOVE_PLAYER);
    ASSERT_EQ(moves.size(), 5u);
    EXPECT_EQ(moves.back(),
              frame_bytes(packet_move_player(7.5, 6, 3 + npc_eye_height(map), 1.25, -0.5, cow.player_id)));

    EXPECT_EQ(call("zav_npc_set(0, 'user_spawned', '" + long_name + "')"), "1|string:" + long_name);
    EXPECT_EQ(std::string(cow.user_spawned), long_name.substr(0, 31));
}

TEST_F(LuaApiNpc, ValuesTheSimulationCannotTakeAreHeld) {
    ASSERT_EQ(npc_make("cow", 4, 4, 2), 0);
    const npc_struct &cow = npc[0];
    npc_type[0].thing_type = NPC_THING_ANIMAL;
    npc_proc_at(1000.0); // its first step sets its needs
    run_cases({
        // A position stays inside the 16 x 16 x 8 map, as when the NPC was added.
        {"return zav_npc_set(0, 'position_x', 100)", "1|number:100",
         "lua_npc_set: position_x 100 is out of range; set to 15."},
        {"return zav_npc_set(0, 'position_y', -4)", "1|number:-4",
         "lua_npc_set: position_y -4 is out of range; set to 0."},
        {"return zav_npc_set(0, 'position_z', 1e300)", "1|number:1e+300", "set to 7."},
        // Floats hold what a float can.
        {"return zav_npc_set(0, 'target_position_x', -1e300)", "1|number:-1e+300", "set to -3e+38."},
        {"return zav_npc_set(0, 'position_u', 'nan')", "1|string:nan", ""},
        // Needs the simulation counts down and up stay far from the integer's ends.
        {"return zav_npc_set(0, 'food', -5000000000)", "1|number:-5000000000",
         "lua_npc_set: food -5000000000 is out of range; set to -1000000000."},
        {"return zav_npc_set(0, 'comfort', 3000000000)", "1|number:3000000000", "set to 1000000000."},
        {"return zav_npc_set(0, 'mode', 3000000000)", "1|number:3000000000", ""}, // free for scripts
    });
    EXPECT_FLOAT_EQ(cow.position_x, 15.0f);
    EXPECT_FLOAT_EQ(cow.position_y, 0.0f);
    EXPECT_FLOAT_EQ(cow.position_z, 7.0f);
    EXPECT_FLOAT_EQ(cow.target_position_x, -3.0e38f);
    EXPECT_EQ(cow.position_u, 0.0f);
    EXPECT_EQ(cow.food, -1000000000);
    EXPECT_EQ(cow.comfort, 1000000000);
    EXPECT_EQ(cow.mode, INT32_MAX);
    // The simulation takes it from there.
    npc_proc_at(1001.0); // one food point lost
    EXPECT_TRUE(cow.active);
    EXPECT_EQ(cow.food, -1000000001);
}

TEST_F(LuaApiNpc, PlayerNumbersStayUnique) {
    ASSERT_EQ(npc_make("cow", 4, 4, 2), 0);
    ASSERT_EQ(npc_make("cow", 6, 6, 2), 1);
    ASSERT_EQ(npc[0].player_id, 254);
    ASSERT_EQ(npc[1].player_id, 253);
    user_struct *carol = player_make(5, "carol", EDIT_RANK_GUEST);
    carol->current_mode = MODE_DISCONNECTING; // leaving still holds the number
    output_clear(alice);
    run_cases({
        {"return zav_npc_set(0, 'id', 2)", "0",
         "lua_npc_set: player number 2 is held by a player or another NPC"},
        {"return zav_npc_set(0, 'id', 5)", "0",
         "lua_npc_set: player number 5 is held by a player or another NPC"},
        {"return zav_npc_set(0, 'id', 253)", "0",
         "lua_npc_set: player number 253 is held by a player or another NPC"},
        {"return zav_npc_set(0, 'id', 0)", "0",
         "lua_npc_set: 0 is not a player number an NPC can hold (1 to 254)"},
        {"return zav_npc_set(0, 'id', 255)", "0", "lua_npc_set: 255 is not a player number an NPC can hold"},
        {"return zav_npc_set(0, 'id', 510)", "0", "lua_npc_set: 510 is not a player number an NPC can hold"},
        {"return zav_npc_set(0, 'id', 'x')", "0", "lua_npc_set: 0 is not a player number"},
    });
    EXPECT_EQ(npc[0].player_id, 254);
    EXPECT_TRUE(sent(alice, PACKET_DENOUNCE_PLAYER).empty());

    // A free number: the players see it leave under the old number and arrive under the new.
    EXPECT_EQ(call("zav_npc_set(0, 'id', 100)"), "1|number:100");
    EXPECT_EQ(npc[0].player_id, 100);
    EXPECT_EQ(npc_by_player_id(100), 0);
    EXPECT_EQ(npc_player_id_held(254), 0);
    EXPECT_EQ(sent(alice, PACKET_DENOUNCE_PLAYER),
              std::vector<bytes>{frame_bytes(packet_denounce_player(254))});
    EXPECT_EQ(sent(alice, PACKET_ANNOUNCE_PLAYER),
              std::vector<bytes>{frame_bytes(packet_announce_player(100, NPC_MODEL, ""))});
    // Its own number again changes nothing; the freed number goes to the next NPC.
    output_clear(alice);
    EXPECT_EQ(call("zav_npc_set(0, 'id', 100)"), "1|number:100");
    EXPECT_TRUE(sent(alice, PACKET_DENOUNCE_PLAYER).empty());
    EXPECT_EQ(npc[static_cast<size_t>(npc_make("cow", 8, 8, 2))].player_id, 254);
    // Removing it frees its new number.
    npc_remove(0);
    EXPECT_EQ(npc_player_id_held(100), 0);
}

// ---- Removing -----------------------------------------------------------------------------------

TEST_F(LuaApiNpc, RemovingNpcs) {
    ASSERT_EQ(npc_make("cow", 4, 4, 2), 0);
    ASSERT_EQ(npc_make("cow", 6, 6, 2), 1);
    output_clear(alice);
    testing::internal::CaptureStdout();
    run_cases({
        {"return zav_npc_remove(0)", "0", "lua_npc_remove"},
        {"return zav_npc_remove(0)", "0", "lua_npc_remove: npc id 0 is not active"},
        {"return zav_npc_remove(-1)", "0", "lua_npc_remove: npc id -1 is not valid"},
        {"return zav_npc_remove(127)", "0", "lua_npc_remove: npc id 127 is not valid"},
        {"return zav_npc_remove('one')", "0", "lua_npc_remove: Parameter 0 must be a number"},
        {"return zav_npc_remove('junk', 1)", "0", ""}, // extra leading argument
    });
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Remove #0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Remove #127\n"), std::string::npos) << printed;
    EXPECT_FALSE(
        log_has("npc_remove: -1 is not a valid index value.")); // refused before the table is touched
    EXPECT_EQ(npc_count_active(), 0);
    EXPECT_EQ(sent(alice, PACKET_DENOUNCE_PLAYER),
              (std::vector<bytes>{frame_bytes(packet_denounce_player(254)),
                                  frame_bytes(packet_denounce_player(253))}));
}

// ---- From a hook ----------------------------------------------------------------------------------

TEST_F(LuaApiNpc, AHookMakesAnNpcItsSnapshotShows) {
    write_file("lua/herd.lua", "function zav_user_command(name, word, rest)\n"
                               "  if word ~= 'herd' then return false end\n"
                               "  zav_npc_create_type('sheep')\n"
                               "  zav_npc_type_set('sheep', 'hitpoints', 5)\n"
                               "  local n = zav_npc_spawn_type(zav_user[name].map_file, 'sheep', 3, 4, 2)\n"
                               "  zav_npc_set(n, 'user_spawned', name)\n"
                               "  return true\n"
                               "end\n"
                               "function zav_global_event_announce()\n"
                               "  local one = zav_npc['0']\n"
                               "  seen = one.type_name .. ' ' .. one.user_spawned .. ' ' .. one.player_id\n"
                               "  return false\n"
                               "end\n");
    ASSERT_EQ(lua_hookfile_load("herd.lua"), 1);
    output_clear(bob);
    EXPECT_EQ(lua_hook_call("zav_user_command", alice, {"herd", "  "}), 1);
    ASSERT_EQ(npc_count_active(), 1);
    EXPECT_STREQ(npc[0].user_spawned, "alice");
    EXPECT_EQ(sent(bob, PACKET_ANNOUNCE_PLAYER),
              std::vector<bytes>{frame_bytes(packet_announce_player(254, NPC_MODEL, ""))});
    EXPECT_EQ(lua_hook_call("zav_global_event_announce", nullptr), 0);
    ASSERT_NE(lua_hookfile[0].state, nullptr);
    lua_getglobal(lua_hookfile[0].state, "seen");
    EXPECT_STREQ(lua_tostring(lua_hookfile[0].state, -1), "sheep alice 254");
    lua_pop(lua_hookfile[0].state, 1);
}

} // namespace
