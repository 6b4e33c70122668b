// The snapshot tables a hook sees: zav_user, zav_map, zav_rank, zav_npc_type, zav_npc.
//
// They are built fresh before every hook call from the server's tables at that moment; a
// script writing to them changes nothing in the server. Building may raise a Lua error when
// memory runs out, so lua_snapshot_set runs protected and nothing here owns C++ resources.
#include <lua.hpp>

#include <cstring>

#include "scripting/lua.h"
#include "server/session.h"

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
// The map record is not declared to this module yet, so "map_file" is left out for now; once
// map_struct exists this returns the map's file name.
static const char *snapshot_map_file(const map_struct *map) {
    (void)map;
    return nullptr;
}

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
    // One entry per map in use keyed by its file name: "file", "build_rank_name",
    // "block_palette_name"; "id", the dimensions, "sealevel", "save_counter", "map_journal",
    // "area_map", the grass, dirt and border blocks, the area layout; spawn and "scale".
    lua_newtable(state);
}

void lua_snapshot_push_ranks(lua_State *state) {
    // One entry per rank in use keyed by its name: "name", "promote_to", "motd_file"; "id",
    // the can_* flags, "chat_color"; the cuboid limits; "color" from the chat colour.
    lua_newtable(state);
}

void lua_snapshot_push_npc_types(lua_State *state) {
    // One entry per NPC type in use keyed by its name: "name", "skin", the integer traits,
    // "speed" and "decay".
    lua_newtable(state);
}

void lua_snapshot_push_npcs(lua_State *state) {
    // One entry per NPC in use keyed by its number in decimal: "type_name", "map_file",
    // "user_spawned"; "id", "skin_id", "mode", the needs; the position.
    lua_newtable(state);
}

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
