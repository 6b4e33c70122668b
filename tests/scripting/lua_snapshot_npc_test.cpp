// The NPC snapshot tables scripts read: zav_npc_type keyed by type name, zav_npc by NPC index.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "core/easy.h"
#include "npcs/npc.h"
#include "scripting/lua_snapshot_npc.h"
#include "world/map.h"

namespace {

// Each test gets an emptied NPC table, a fresh Lua state with the standard libraries, and one
// active 64-cube map named field.map, whose file name the NPC snapshot reports as map_file.
class LuaSnapshotNpc : public ::testing::Test {
  protected:
    lua_State *state = nullptr;
    map_struct map{};

    void SetUp() override {
        // Called in both SetUp and TearDown, so types and NPCs created in one test never reach
        // another.
        npc_initialize();
        state = luaL_newstate();
        luaL_openlibs(state);
        _strncpy(map.file, "field.map", sizeof map.file);
        map.active = 1;
        map.dimension_x = map.dimension_y = map.dimension_z = 64;
        map.scale = 1;
    }

    void TearDown() override {
        lua_close(state);
        npc_initialize();
    }

    // Sets both tables as globals, then evaluates `expression` with tostring.
    std::string eval(const std::string &expression) {
        // Both tables are rebuilt on every eval, so each expression sees the NPC state at that
        // moment. Each builder leaves its table on the stack for lua_setglobal to pop.
        lua_snapshot_npc_types_build(state);
        lua_setglobal(state, "zav_npc_type");
        lua_snapshot_npcs_build(state);
        lua_setglobal(state, "zav_npc");
        // Wrapping the expression in tostring turns nil into "nil" and numbers into Lua's own
        // text, such as 1.5 and 2.25 for the float fields.
        std::string chunk = "return tostring(" + expression + ")";
        // On failure the error message is on top of the stack and comes back as the result, so the
        // failed expectation shows it.
        if (luaL_dostring(state, chunk.c_str()) != 0)
            return std::string("error: ") + lua_tostring(state, -1);
        std::string value = lua_tostring(state, -1);
        lua_pop(state, 1);
        return value;
    }
};

TEST_F(LuaSnapshotNpc, TablesHoldEveryTypeAndEveryActiveNpc) {
    // Type indices follow creation order: zombie 0, cow 1.
    ASSERT_EQ(npc_type_create("zombie"), 0);
    ASSERT_EQ(npc_type_create("cow"), 1);
    npc_type_struct &zombie = npc_type[0];
    _strncpy(zombie.skin, "Robot", sizeof zombie.skin);
    zombie.thing_type = 0;
    zombie.hitpoints = 30;
    zombie.defense = 2;
    zombie.strength = 7;
    zombie.attack_range = 3;
    zombie.attack_chance = 40;
    zombie.randomness = 15;
    zombie.hunger = 4;
    zombie.energy = 5;
    zombie.comfort = 6;
    zombie.sight = 12;
    zombie.speed = 1.5f;
    zombie.decay = 2.25f;
    // NPC indices also follow creation order, 0 to 2. Removing NPC 1 leaves a gap: the table then
    // has no entry '1', while entry '2' keeps its index as its key.
    ASSERT_EQ(npc_add(&map, "zombie", 4, 5, 6), 0);
    ASSERT_EQ(npc_add(&map, "cow", 7, 8, 9), 1);
    ASSERT_EQ(npc_add(&map, "zombie", 1, 1, 1), 2);
    npc_remove(1);
    // NPC 2 is changed after it was added, so its entries show the current values. NPC 0 is left
    // alone and reports the type's 30 hitpoints.
    _strncpy(npc[2].user_spawned, "alice", sizeof npc[2].user_spawned);
    npc[2].mode = 3;
    npc[2].hitpoints = 17;

    static const struct {
        const char *expression;
        const char *value;
    } expected[] = {
        {"zav_npc_type.zombie.name", "zombie"},
        {"zav_npc_type.zombie.skin", "Robot"},
        {"zav_npc_type.zombie.thing_type", "0"},
        {"zav_npc_type.zombie.hitpoints", "30"},
        {"zav_npc_type.zombie.defense", "2"},
        {"zav_npc_type.zombie.strength", "7"},
        {"zav_npc_type.zombie.attack_range", "3"},
        {"zav_npc_type.zombie.attack_chance", "40"},
        {"zav_npc_type.zombie.randomnes", "15"},
        {"zav_npc_type.zombie.hunger", "4"},
        {"zav_npc_type.zombie.energy", "5"},
        {"zav_npc_type.zombie.comfort", "6"},
        {"zav_npc_type.zombie.sight", "12"},
        {"zav_npc_type.zombie.speed", "1.5"},
        {"zav_npc_type.zombie.decay", "2.25"},
        {"zav_npc_type.cow.name", "cow"},
        {"zav_npc['0'].type_name", "zombie"},
        {"zav_npc['0'].map_file", "field.map"},
        {"zav_npc['0'].user_spawned", ""},
        {"zav_npc['0'].id", "0"},
        {"zav_npc['0'].player_id", "254"},
        {"zav_npc['0'].hitpoints", "30"},
        {"zav_npc['0'].position_x", "4"},
        {"zav_npc['0'].position_y", "5"},
        {"zav_npc['0'].position_z", "6"},
        {"zav_npc['0'].position_u", "0"},
        {"zav_npc['0'].position_v", "0"},
        {"zav_npc['1']", "nil"},
        {"zav_npc['2'].user_spawned", "alice"},
        {"zav_npc['2'].mode", "3"},
        {"zav_npc['2'].hitpoints", "17"},
        {"zav_npc['2'].player_id", "252"},
        {"zav_npc[2]", "nil"}, // keyed by the number written out
    };
    for (const auto &row : expected)
        EXPECT_EQ(eval(row.expression), row.value) << row.expression;
}

} // namespace
