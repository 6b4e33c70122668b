// The snapshot tables a hook sees: zav_user, zav_map, zav_rank, zav_npc_type, zav_npc.
//
// They are built fresh before every hook call from the server's tables at that moment; a
// script writing to them changes nothing in the server. Building may raise a Lua error when
// memory runs out, so lua_snapshot_set runs protected and nothing here owns C++ resources.
#include <lua.hpp>

#include <cstring>

#include "scripting/lua.h"
#include "scripting/lua_snapshot_npc.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "world/map.h"

// ---- Field helpers (the table being filled is on top of the stack) ------------------------

template <size_t N>
static void snapshot_field_text(lua_State *state, const char *key, const char (&value)[N]) {
    lua_pushlstring(state, value, strnlen(value, N));
    lua_setfield(state, -2, key);
}

static void snapshot_field_string(lua_State *state, const char *key, const char *value) {
    lua_pushstring(state, value);
    lua_setfield(state, -2, key);
}

static void snapshot_field_integer(lua_State *state, const char *key, long long value) {
    lua_pushinteger(state, static_cast<lua_Integer>(value));
    lua_setfield(state, -2, key);
}

static void snapshot_field_number(lua_State *state, const char *key, double value) {
    lua_pushnumber(state, value);
    lua_setfield(state, -2, key);
}

const char *lua_snapshot_color(int color) {
    // Colour bytes 1..16 in order; anything else has no code and reads as "".
    static const char *const codes[] = {"1", "2", "3", "4", "5", "6", "7", "8",
                                        "9", "0", "a", "b", "c", "d", "e", "f"};
    if (color < 1 || color > 16) return "";
    return codes[color - 1];
}

// ---- zav_user -----------------------------------------------------------------------------

// The file name of a session's map, or nullptr when it has none.
static const char *snapshot_map_file(const map_struct *map) { return map && map->file[0] ? map->file : nullptr; }

static void snapshot_push_user(lua_State *state, const user_struct &session) {
    lua_createtable(state, 0, 21);
    snapshot_field_text(state, "name", session.name);
    if (session.chat_name[0] != '\0') {
        snapshot_field_text(state, "chat_name", session.chat_name);
    } else {
        snapshot_field_text(state, "chat_name", session.name);
    }
    snapshot_field_text(state, "rank_name", session.rank_name);
    snapshot_field_text(state, "skin_name", session.skin_name);
    if (session.map) {
        const char *map_file = snapshot_map_file(session.map);
        if (map_file) snapshot_field_string(state, "map_file", map_file);
    }
    snapshot_field_text(state, "ip_address", session.ip_address);
    snapshot_field_integer(state, "id", session.index);
    snapshot_field_integer(state, "current_mode", session.current_mode);
    snapshot_field_integer(state, "new", session.new_user ? 1 : 0);
    snapshot_field_integer(state, "client_version", session.client_version);
    snapshot_field_integer(state, "uid", session.uid);
    snapshot_field_integer(state, "socket", session.socket);
    snapshot_field_number(state, "position_x", session.position_x);
    snapshot_field_number(state, "position_y", session.position_y);
    snapshot_field_number(state, "position_z", session.position_z);
    snapshot_field_number(state, "position_u", session.position_u);
    snapshot_field_number(state, "position_v", session.position_v);
    snapshot_field_string(state, "color", lua_snapshot_color(session.color));
}

void lua_snapshot_push_users(lua_State *state) {
    lua_newtable(state);
    for (const user_struct &session : user) {
        // Players that are logging in, playing or switching maps; not free, authenticating
        // or leaving sessions.
        if (session.current_mode <= MODE_AUTHENTICATING || session.current_mode == MODE_DISCONNECTING) continue;
        lua_pushlstring(state, session.name, strnlen(session.name, sizeof session.name));
        snapshot_push_user(state, session);
        lua_rawset(state, -3);
    }
}

// ---- zav_map, zav_rank, zav_npc_type, zav_npc --------------------------------------------
// The map, rank and NPC records are not declared to this module yet. Until they are, these
// tables are set but stay empty; once the records exist each gets one entry per record in use
// with the fields listed in its function.

void lua_snapshot_push_maps(lua_State *state) {
    lua_newtable(state);
    for (const map_struct &map : map_array) {
        if (!map.active || map.file[0] == '\0') continue;
        lua_pushlstring(state, map.file, strnlen(map.file, sizeof map.file));
        lua_createtable(state, 0, 26);
        snapshot_field_text(state, "file", map.file);
        snapshot_field_text(state, "build_rank_name", map.minimum_build_rank_name);
        snapshot_field_text(state, "block_palette_name", map.block_palette_name);
        snapshot_field_integer(state, "id", map.id);
        snapshot_field_integer(state, "dimension_x", map.dimension_x);
        snapshot_field_integer(state, "dimension_y", map.dimension_y);
        snapshot_field_integer(state, "dimension_z", map.dimension_z);
        snapshot_field_integer(state, "sealevel", map.sealevel);
        snapshot_field_integer(state, "save_counter", map.save_counter);
        snapshot_field_integer(state, "map_journal", map.map_journal);
        snapshot_field_integer(state, "area_map", map.area_map);
        snapshot_field_integer(state, "grass_block", map.grass_block);
        snapshot_field_integer(state, "dirt_block", map.dirt_block);
        snapshot_field_integer(state, "border_block", map.border_block);
        snapshot_field_integer(state, "area_num_x", map.area_num_x);
        snapshot_field_integer(state, "area_num_y", map.area_num_y);
        snapshot_field_integer(state, "area_border_size", map.area_border_size);
        snapshot_field_integer(state, "area_x", map.area_x);
        snapshot_field_integer(state, "area_y", map.area_y);
        snapshot_field_number(state, "spawn_x", map.spawn_x);
        snapshot_field_number(state, "spawn_y", map.spawn_y);
        snapshot_field_number(state, "spawn_z", map.spawn_z);
        snapshot_field_number(state, "spawn_u", map.spawn_u);
        snapshot_field_number(state, "spawn_v", map.spawn_v);
        snapshot_field_number(state, "scale", map.scale);
        lua_rawset(state, -3);
    }
}

void lua_snapshot_push_ranks(lua_State *state) {
    lua_newtable(state);
    for (const rank_struct &entry : rank) {
        if (entry.name[0] == '\0') continue;
        lua_pushlstring(state, entry.name, strnlen(entry.name, sizeof entry.name));
        lua_createtable(state, 0, 13);
        snapshot_field_text(state, "name", entry.name);
        snapshot_field_text(state, "promote_to", entry.promote_to);
        snapshot_field_text(state, "motd_file", entry.motd_file);
        snapshot_field_integer(state, "id", entry.id);
        snapshot_field_integer(state, "can_chat", entry.can_chat);
        snapshot_field_integer(state, "can_build", entry.can_build);
        snapshot_field_integer(state, "chat_color", entry.color);
        snapshot_field_integer(state, "can_fly", entry.can_fly);
        snapshot_field_integer(state, "can_sonic_fly", entry.can_sonic_fly);
        snapshot_field_integer(state, "can_noclip", entry.can_noclip);
        snapshot_field_number(state, "cuboid_size_limit_meters", entry.cuboid_size_limit_meters);
        snapshot_field_number(state, "cuboid_volume_limit_meters", entry.cuboid_volume_limit_meters);
        snapshot_field_string(state, "color", lua_snapshot_color(entry.color));
        lua_rawset(state, -3);
    }
}

void lua_snapshot_push_npc_types(lua_State *state) { lua_snapshot_npc_types_build(state); }

void lua_snapshot_push_npcs(lua_State *state) { lua_snapshot_npcs_build(state); }

// ---- Setting them -------------------------------------------------------------------------

static void snapshot_set_global(lua_State *state, const char *name, void (*push)(lua_State *)) {
    // Raw set: a metatable on the globals (strict mode) must not see or veto the snapshot.
    lua_pushstring(state, name);
    push(state);
    lua_rawset(state, -3);
}

int lua_snapshot_set(lua_State *state) {
    lua_pushglobaltable(state);
    snapshot_set_global(state, "zav_user", lua_snapshot_push_users);
    snapshot_set_global(state, "zav_map", lua_snapshot_push_maps);
    snapshot_set_global(state, "zav_rank", lua_snapshot_push_ranks);
    snapshot_set_global(state, "zav_npc_type", lua_snapshot_push_npc_types);
    snapshot_set_global(state, "zav_npc", lua_snapshot_push_npcs);
    lua_pop(state, 1);
    return 0;
}
