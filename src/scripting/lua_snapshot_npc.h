// The NPC snapshot tables a hook sees: zav_npc_type and zav_npc.
#pragma once

struct lua_State;

// Pushes a fresh table with one entry per NPC type in use, keyed by its name: "name", "skin";
// the integers "thing_type", "hitpoints", "defense", "strength", "attack_range",
// "attack_chance", "randomnes" (so spelt, as scripts read it), "hunger", "energy", "comfort",
// "sight"; the numbers "speed" and "decay". May raise a Lua error (out of memory).
void lua_snapshot_npc_types_build(lua_State *state);
// Pushes a fresh table with one entry per active NPC, keyed by its index in decimal: "type_name",
// "map_file", "user_spawned"; the integers "id", "player_id" (its number on the wire), "skin_id",
// "mode", "hitpoints", "hunger", "energy", "comfort"; the numbers "position_x" .. "position_v".
// May raise a Lua error (out of memory).
void lua_snapshot_npcs_build(lua_State *state);
