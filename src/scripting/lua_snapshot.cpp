// The snapshot tables a hook sees: zav_user, zav_map, zav_rank, zav_npc_type, zav_npc.
//
// They describe the server's tables at the moment of a hook call; a script writing to them
// changes nothing in the server. Building may raise a Lua error when memory runs out, so it
// always runs protected and nothing here owns C++ resources.
//
// A hook pays only for what it reads: before each call the five globals are merely forgotten,
// and the host's metatable on the globals table builds a table when the hook first reads its
// name. zav_user goes further and builds one player's entry when it is first looked up (a
// position hook reading its own player costs the same with 1 or 200 players); pairs() over it
// fills in the rest. A hook file that puts its own metatable on the globals gets all five
// tables built before each call instead. A zav_user kept for later goes on building the
// entries it is asked for from the state at that time; entries read before stay as they were.
#include <lua.hpp>

#include <cstring>

#include "scripting/lua.h"
#include "scripting/lua_internal.h"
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

namespace {

// The five snapshot tables and what builds each one whole.
struct snapshot_row {
    const char *name;
    void (*push)(lua_State *);
};
const snapshot_row snapshot_rows[] = {
    {"zav_user", lua_snapshot_push_users},         {"zav_map", lua_snapshot_push_maps},
    {"zav_rank", lua_snapshot_push_ranks},         {"zav_npc_type", lua_snapshot_push_npc_types},
    {"zav_npc", lua_snapshot_push_npcs},
};

// Registry key of the host's metatable on the globals.
constexpr const char *SNAPSHOT_GLOBALS_META = "zav.snapshot.globals";

void snapshot_set_global(lua_State *state, const char *name, void (*push)(lua_State *)) {
    // Raw set: a metatable on the globals (strict mode) must not see or veto the snapshot.
    lua_pushstring(state, name);
    push(state);
    lua_rawset(state, -3);
}

// The session a zav_user key names: exact name, playing, logging in or switching maps; the
// last slot wins, as when the table is built whole.
const user_struct *snapshot_user_find(const char *key, size_t length) {
    const user_struct *found = nullptr;
    if (length == 0 || length > sizeof found->name) return nullptr;
    for (const user_struct &session : user) {
        if (session.current_mode <= MODE_AUTHENTICATING || session.current_mode == MODE_DISCONNECTING) continue;
        if (session.name[0] == key[0] && memcmp(session.name, key, length) == 0 &&
            (length == sizeof session.name || session.name[length] == '\0'))
            found = &session;
    }
    return found;
}

// __index of a lazy zav_user: builds and keeps one player's entry.
int snapshot_user_index(lua_State *state) {
    if (lua_type(state, 2) != LUA_TSTRING) return 0;
    size_t length = 0;
    const char *key = lua_tolstring(state, 2, &length);
    const user_struct *session = snapshot_user_find(key, length);
    if (!session) return 0;
    snapshot_push_user(state, *session);
    lua_pushvalue(state, 2);
    lua_pushvalue(state, -2);
    lua_rawset(state, 1);
    return 1;
}

int snapshot_next(lua_State *state) {
    lua_settop(state, 2);
    if (lua_next(state, 1)) return 2;
    lua_pushnil(state);
    return 1;
}

// __pairs of a lazy zav_user: fills in every entry not read yet, then iterates the table.
int snapshot_user_pairs(lua_State *state) {
    // From the last slot down, so a name held twice keeps the later slot's entry.
    for (int slot = USER_MAX - 1; slot >= 0; slot--) {
        const user_struct &session = user[static_cast<size_t>(slot)];
        if (session.current_mode <= MODE_AUTHENTICATING || session.current_mode == MODE_DISCONNECTING) continue;
        lua_pushlstring(state, session.name, strnlen(session.name, sizeof session.name));
        lua_pushvalue(state, -1);
        lua_rawget(state, 1);
        if (!lua_isnil(state, -1)) {
            lua_pop(state, 2);
            continue;
        }
        lua_pop(state, 1);
        snapshot_push_user(state, session);
        lua_rawset(state, 1);
    }
    lua_pushcfunction(state, snapshot_next);
    lua_pushvalue(state, 1);
    lua_pushnil(state);
    return 3;
}

// Registry key of the metatable every lazy zav_user of an interpreter shares.
constexpr const char *SNAPSHOT_USER_META = "zav.snapshot.user";

// Pushes an empty zav_user whose entries are built as they are read.
void snapshot_push_lazy_users(lua_State *state) {
    lua_newtable(state);
    lua_getfield(state, LUA_REGISTRYINDEX, SNAPSHOT_USER_META);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        lua_createtable(state, 0, 2);
        lua_pushcfunction(state, snapshot_user_index);
        lua_setfield(state, -2, "__index");
        lua_pushcfunction(state, snapshot_user_pairs);
        lua_setfield(state, -2, "__pairs");
        lua_pushvalue(state, -1);
        lua_setfield(state, LUA_REGISTRYINDEX, SNAPSHOT_USER_META);
    }
    lua_setmetatable(state, -2);
}

// __index of the globals table: builds a snapshot table the first time its name is read.
int snapshot_globals_index(lua_State *state) {
    if (lua_type(state, 2) != LUA_TSTRING) return 0;
    const char *key = lua_tostring(state, 2);
    for (const snapshot_row &row : snapshot_rows) {
        if (strcmp(row.name, key) != 0) continue;
        if (row.push == lua_snapshot_push_users) {
            snapshot_push_lazy_users(state);
        } else {
            row.push(state);
        }
        lua_pushvalue(state, 2);
        lua_pushvalue(state, -2);
        lua_rawset(state, 1);
        return 1;
    }
    return 0;
}

// 1 when the globals table (at `globals`) carries the host's metatable, installing it when the
// table has none; 0 when the script gave it a metatable of its own.
int snapshot_globals_lazy(lua_State *state, int globals) {
    if (!lua_getmetatable(state, globals)) {
        lua_getfield(state, LUA_REGISTRYINDEX, SNAPSHOT_GLOBALS_META);
        if (lua_isnil(state, -1)) {
            lua_pop(state, 1);
            lua_createtable(state, 0, 1);
            lua_pushcfunction(state, snapshot_globals_index);
            lua_setfield(state, -2, "__index");
            lua_pushvalue(state, -1);
            lua_setfield(state, LUA_REGISTRYINDEX, SNAPSHOT_GLOBALS_META);
        }
        lua_setmetatable(state, globals);
        return 1;
    }
    lua_getfield(state, LUA_REGISTRYINDEX, SNAPSHOT_GLOBALS_META);
    int ours = lua_rawequal(state, -1, -2);
    lua_pop(state, 1);
    if (ours) {
        lua_pushstring(state, "__index");
        lua_rawget(state, -2);
        ours = lua_tocfunction(state, -1) == snapshot_globals_index;
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    return ours;
}

} // namespace

int lua_snapshot_set(lua_State *state) {
    lua_pushglobaltable(state);
    for (const snapshot_row &row : snapshot_rows) snapshot_set_global(state, row.name, row.push);
    lua_pop(state, 1);
    return 0;
}

int lua_snapshot_prepare(lua_State *state) {
    lua_pushglobaltable(state);
    int globals = lua_gettop(state);
    if (!snapshot_globals_lazy(state, globals)) {
        lua_pop(state, 1);
        return lua_snapshot_set(state);
    }
    for (const snapshot_row &row : snapshot_rows) {
        lua_pushstring(state, row.name);
        lua_pushnil(state);
        lua_rawset(state, globals);
    }
    lua_pop(state, 1);
    return 0;
}
