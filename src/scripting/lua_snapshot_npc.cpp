// The NPC snapshot tables: built fresh before every hook call from the NPC tables; a script
// writing to them changes nothing in the server.
#include "scripting/lua_snapshot_npc.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>

#include "npcs/npc.h"
#include "world/map.h"

namespace {

// Field setters for the table on top of the stack.
template <size_t N> void npc_field_text(lua_State *state, const char *key, const char (&value)[N]) {
    // Bounding the length by N means a text that fills its whole array without a terminating byte
    // is still read only within the array.
    lua_pushlstring(state, value, strnlen(value, N));
    // The value sits at -1 and the table at -2; lua_setfield pops the value, leaving the table on
    // top for the next setter.
    lua_setfield(state, -2, key);
}

// Integer fields become Lua integers and not floats, so scripts compare them exactly.
void npc_field_integer(lua_State *state, const char *key, long long value) {
    lua_pushinteger(state, static_cast<lua_Integer>(value));
    lua_setfield(state, -2, key);
}

void npc_field_number(lua_State *state, const char *key, double value) {
    lua_pushnumber(state, value);
    lua_setfield(state, -2, key);
}

} // namespace

// Types whose name is empty are skipped as unused slots. A later type with the same name
// overwrites an earlier one, since each entry is keyed by its name.
void lua_snapshot_npc_types_build(lua_State *state) {
    lua_newtable(state);
    for (const npc_type_struct &type : npc_type) {
        if (type.name[0] == '\0')
            continue;
        lua_pushlstring(state, type.name, strnlen(type.name, sizeof type.name));
        // The 15 hash slots match the 15 fields set below, so filling the record needs no rehash.
        lua_createtable(state, 0, 15);
        npc_field_text(state, "name", type.name);
        npc_field_text(state, "skin", type.skin);
        npc_field_integer(state, "thing_type", type.thing_type);
        npc_field_integer(state, "hitpoints", type.hitpoints);
        npc_field_integer(state, "defense", type.defense);
        npc_field_integer(state, "strength", type.strength);
        npc_field_integer(state, "attack_range", type.attack_range);
        npc_field_integer(state, "attack_chance", type.attack_chance);
        npc_field_integer(state, "randomnes", type.randomness);
        npc_field_integer(state, "hunger", type.hunger);
        npc_field_integer(state, "energy", type.energy);
        npc_field_integer(state, "comfort", type.comfort);
        npc_field_integer(state, "sight", type.sight);
        npc_field_number(state, "speed", type.speed);
        npc_field_number(state, "decay", type.decay);
        // The stack holds the outer table, the name and the record; lua_rawset pops the last two
        // and leaves the outer table on top.
        lua_rawset(state, -3);
    }
}

void lua_snapshot_npcs_build(lua_State *state) {
    lua_newtable(state);
    for (size_t index = 0; index < npc.size(); index++) {
        const npc_struct &one = npc[index];
        if (!one.active)
            continue;
        char key[16];
        // The key is a string, so NPC 7 is read as zav_npc["7"] and not as zav_npc[7]. The same
        // index is stored again below as the integer "id".
        snprintf(key, sizeof key, "%i", static_cast<int>(index));
        lua_pushstring(state, key);
        // The 16 slots cover every field set below. "type_name" and "map_file" are left out when
        // their pointer is null, so scripts must handle nil.
        lua_createtable(state, 0, 16);
        if (one.type != nullptr)
            npc_field_text(state, "type_name", one.type->name);
        if (one.map != nullptr)
            npc_field_text(state, "map_file", one.map->file);
        npc_field_text(state, "user_spawned", one.user_spawned);
        npc_field_integer(state, "id", static_cast<long long>(index));
        npc_field_integer(state, "player_id", one.player_id);
        npc_field_integer(state, "skin_id", one.skin_id);
        npc_field_integer(state, "mode", one.mode);
        npc_field_integer(state, "hitpoints", one.hitpoints);
        npc_field_integer(state, "hunger", one.hunger);
        npc_field_integer(state, "energy", one.energy);
        npc_field_integer(state, "comfort", one.comfort);
        npc_field_number(state, "position_x", one.position_x);
        npc_field_number(state, "position_y", one.position_y);
        npc_field_number(state, "position_z", one.position_z);
        npc_field_number(state, "position_u", one.position_u);
        npc_field_number(state, "position_v", one.position_v);
        lua_rawset(state, -3);
    }
}
