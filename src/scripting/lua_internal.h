// What the script host and the script API files share: the interpreter bookkeeping the API
// needs, parameter checking and the registration of each group of functions. Not for use
// outside src/scripting. Everything here runs on the main thread.
#pragma once

#include <lua.hpp>

#include <cstddef>

struct user_struct;
struct map_struct;

// ---- Interpreters (lua.cpp) ----------------------------------------------------------------

// VM instructions between two looks at the clock while a script runs.
constexpr int LUA_HOOK_INSTRUCTIONS = 10000;

// What the host keeps about each interpreter it created (the allocator's user data).
struct lua_state_info {
    size_t used;   // bytes the interpreter holds
    int enforcing; // 1 while a protected run is under way: only then may an allocation be refused
    int refused;   // an allocation was refused for server.lua_memory_limit
    int broken;    // the failure routine has run; the interpreter only waits to be closed
};

// The interpreter's own record, or nullptr for an interpreter the host did not create.
lua_state_info *lua_state_info_get(lua_State *state);
// The main thread of the interpreter `state` belongs to (a C function may run in a coroutine).
lua_State *lua_state_main(lua_State *state);

// 1 when `name` cannot leave the directory it is resolved against: no ".." step ("/" and "\"
// both separate steps) and, with `refuse_absolute`, no absolute or drive-letter form.
int lua_path_contained(const char *name, int refuse_absolute);

// Stops the script that called a server function: the failure routine runs at once for its
// interpreter (its hook file slot is freed, "Lua died; stopping instance" and the message are
// logged) and a Lua error unwinds the script, whose interpreter is closed once the call into
// it has returned. `message` is logged as "[%s]". Never returns.
[[noreturn]] void lua_api_stop(lua_State *state, const char *message);

// Stops the script run under way (and every run it is nested in) for having outlived its time
// budget, as the instruction-count hook does. Never returns.
[[noreturn]] void lua_time_up(lua_State *state);

// Seconds left of the time budget of the script run under way; a negative number when it is
// spent, a very large one when no run is under way or the budget is off.
double lua_time_left();

// ---- Parameters (lua_api.cpp) --------------------------------------------------------------

// Where one checked parameter goes: a text for the letters "s" and "?", an integer for "n", a
// float for "f".
struct lua_parameter_out {
    enum kind_type { TEXT, INTEGER, REAL } kind;
    void *target;
    lua_parameter_out(const char **text) : kind(TEXT), target(text) {}
    lua_parameter_out(int *integer) : kind(INTEGER), target(integer) {}
    lua_parameter_out(float *real) : kind(REAL), target(real) {}
};

// Checks the parameters of a script function call against `format`, one letter per parameter:
// "s" a string (a number is converted), "n" a number or numeric string as a 32-bit integer
// (fraction cut, held within the integer range), "f" the same as a float, "?" a number or a
// string as text. The letters describe the last values on the stack, ending `skip` values
// below its top: extra arguments in front are ignored. A value of the wrong type logs
// "<function>: Parameter <i> must be a string" (or "a number", or for "?" "is not a valid
// value") at level 2 with its position counted from 0. 1 when every parameter was accepted;
// texts stay valid while the values stay on the stack.
int lua_parameter_expand_list(lua_State *state, const char *function, const char *format, int skip,
                              const lua_parameter_out *out, int count);

template <typename... T>
int lua_parameter_expand(lua_State *state, const char *function, const char *format, T *...out) {
    const lua_parameter_out list[] = {lua_parameter_out(out)...};
    return lua_parameter_expand_list(state, function, format, 0, list, static_cast<int>(sizeof...(out)));
}

// The same for parameters that end `skip` values below the top (a value taken as it is
// follows them).
template <typename... T>
int lua_parameter_expand_before(lua_State *state, const char *function, const char *format, int skip,
                                T *...out) {
    const lua_parameter_out list[] = {lua_parameter_out(out)...};
    return lua_parameter_expand_list(state, function, format, skip, list, static_cast<int>(sizeof...(out)));
}

// Logs at level 2 that what a function was given is not there: `message` with `name` in place
// of its one "%s" (a name from a script is only ever a value, never part of a format).
void lua_log_missing(const char *message, const char *name);

// A session named by a script: the player of that name (any case) whose session is neither free
// nor leaving, or nullptr.
user_struct *lua_player_find(const char *name);
// The same among the players in the game (mode 3) only.
user_struct *lua_player_find_playing(const char *name);
// The session's map when it holds blocks (a loaded map), else nullptr.
map_struct *lua_player_map(user_struct *session);

// ---- Registration of the function groups ---------------------------------------------------

void lua_register_user_functions(lua_State *state);   // players, chat, packets, menus (lua_user.cpp)
void lua_register_map_functions(lua_State *state);    // maps and palettes (lua_map.cpp)
void lua_register_rank_functions(lua_State *state);   // ranks (lua_rank.cpp)
void lua_register_npc_functions(lua_State *state);    // NPC types and NPCs (lua_npc.cpp)
void lua_register_server_functions(lua_State *state); // server, lists, scripts (lua_server.cpp)
// The object tables zav_server and zav_map with their metatables (lua_server.cpp).
void lua_register_object_tables(lua_State *state);

// ---- Snapshot tables (lua_snapshot.cpp) -----------------------------------------------------

// Readies the five snapshot tables of a hook call in `state` (run protected). While the globals
// table carries the host's own metatable, the tables are only forgotten here and each is built
// when the hook first reads it; zav_user even builds one player's entry at a time. A globals
// table with a metatable of the script's own gets the five tables built whole. Returns 0.
int lua_snapshot_prepare(lua_State *state);

// ---- Hook files (lua.cpp) ------------------------------------------------------------------

// lua_hookfile_load with `caller` naming the entry point in every message ("lua_hookfile" for
// scripts).
int lua_hookfile_load_named(const char *caller, const char *file);

// ---- Value conversions (lua_api.cpp) -------------------------------------------------------

// A Lua number as a 32-bit integer: the fraction cut, held within the integer range, NaN as 0.
int lua_number_to_int(lua_Number value);
// The leading decimal integer of a text ("12abc" 12, "abc" 0), held within the integer range.
int lua_text_to_int(const char *text);
// The leading decimal number of a text, 0 when there is none or it is not finite.
double lua_text_to_number(const char *text);

// Cells a server function walks between two looks at the time budget.
constexpr int LUA_CELLS_PER_TIME_CHECK = 65536;
