// The script host: Lua hook files and hook calls.
//
// Two kinds of script run. The start-up script and one-off code strings run once in a
// temporary interpreter that is closed afterwards. Hook files stay loaded, each in an
// interpreter of its own, and the server calls their functions with fixed names ("hooks") at
// notable events; a hook's result can claim the event so the server skips its own handling.
// Everything here runs on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

struct user_struct;
struct lua_State;

constexpr int LUA_HOOKFILE_MAX = 32;          // hook files loaded at once
constexpr int LUA_HOOKFILE_NAME_SIZE = 256;   // stored path, at most 255 characters
constexpr int LUA_PATH_SIZE = 260;            // script paths, at most 259 characters
constexpr const char *LUA_DIRECTORY = "lua";  // scripts live below the working directory
constexpr const char *LUA_STARTUP_FILE = "startup.lua";
constexpr int LUA_COMMAND_WORD_MAX = 63;      // longest command word handed to zav_user_command

// One loaded hook file. A slot is in use exactly when its name is not empty.
struct hookfile_struct {
    lua_State *state;                    // the hook file's interpreter; null when none
    char name[LUA_HOOKFILE_NAME_SIZE];   // "lua/<file>" as loaded; empty = free slot
    unsigned snapshot_batch;             // batch whose snapshot tables this interpreter holds; 0 none
};

// The hook file table; zeroed by lua_initialize. Main thread only.
extern std::array<hookfile_struct, LUA_HOOKFILE_MAX> lua_hookfile;

// One argument handed to a hook: a number or a string (with its length).
struct hook_arg {
    enum kind_type { NUMBER, STRING } kind;
    double number;
    const char *text;
    size_t length;

    // Any integer or floating-point value becomes a Lua number.
    template <typename T>
        requires std::is_arithmetic_v<T>
    hook_arg(T value) : kind(NUMBER), number(static_cast<double>(value)), text(nullptr), length(0) {}
    // A C string; null is passed as the empty string.
    hook_arg(const char *value);
    // Bytes that may hold zeros; null is passed as the empty string.
    hook_arg(const char *value, size_t value_length);
};

// Closes any hook file left over, zeroes the hook file table and runs lua/startup.lua for the
// console session without arguments; returns that run's result (1 or 0).
int lua_initialize();

// Runs a script file once in a temporary interpreter whose `zav_arguments` is `arguments`
// (nil when null). A name starting with "./" or ".\" is a path below the working directory,
// any other name is looked up in the "lua" directory. Names with ".." steps (and absolute names
// for the "lua" form) are refused. Returns 1 when the script ran to its end, else 0.
int lua_exec(user_struct *session, const char *file, const char *arguments);

// Runs a code string once in a temporary interpreter; 1 when it ran to its end, else 0.
int lua_exec_mem(user_struct *session, const char *code, const char *arguments);

// Loads lua/<file> into a hook file slot, or reloads it in its own slot when a slot of that
// name (ignoring case) exists. Returns 0 when the file is missing, the name leaves the "lua"
// directory, no slot is free or the file does not compile; 1 otherwise, even when the file's
// own start-up code raised an error (the slot is then freed again).
int lua_hookfile_load(const char *file);

// Closes the hook file whose stored name ("lua/<file>") is exactly `name`; 1 found, 0 not.
int lua_hookfile_remove(const char *name);

// Closes every hook file.
void lua_exterminate();

// The failure routine for an interpreter that raised an error: frees every slot of `state`,
// logs the error message on top of its stack, closes it (once no call into it is running any
// more). Returns 1.
int lua_broke(lua_State *state);

// Registers the object tables zav_server and zav_map and the script functions in a new
// interpreter. Raises a Lua error when memory runs out, so it runs protected.
void lua_exec_init(lua_State *state);

// A batch of hook calls over one unchanged server state (the cells of one fill or upload):
// inside it each interpreter builds its snapshot tables once, not once per call, so a per-cell
// hook costs the call alone. Batches nest; main thread only.
void lua_hook_batch_begin();
void lua_hook_batch_end();
struct lua_hook_batch {
    lua_hook_batch() { lua_hook_batch_begin(); }
    ~lua_hook_batch() { lua_hook_batch_end(); }
    lua_hook_batch(const lua_hook_batch &) = delete;
    lua_hook_batch &operator=(const lua_hook_batch &) = delete;
};

// Calls `hook` in every loaded hook file in slot order and returns 1 when one of them claimed
// the event (true, or a number that is not 0 once its fraction is cut; any result that is
// neither boolean nor number also claims, with a warning), else
// 0. A hook that raises an error stops its hook file and ends the call with 0 at once.
// `args` are the hook's own arguments. The hook argument table decides what reaches the
// script: the player's name (from `session`) followed by `args` for the hooks listed there,
// nothing at all for every other hook. zav_user_command gets its word cut to 63 characters and
// "  " for an empty rest; zav_user_packet_menu_reponse gets a one-byte zero string of length 1
// for an empty response text.
int lua_hook_call(const char *hook, user_struct *session, std::initializer_list<hook_arg> args = {});

// 1 when a loaded hook file defines `hook` as a function.
int lua_hook_defined(const char *hook);

// Number of arguments after the player's name that `hook` takes, or -1 for a hook that gets
// no arguments at all (not even the name).
int lua_hook_argument_count(const char *hook);

// ---- Snapshot tables (lua_snapshot.cpp) ---------------------------------------------------
// Each pushes a fresh table describing the server's state at this moment.

// `zav_user`: one entry per session in mode 2, 3 or 5, keyed by name.
void lua_snapshot_push_users(lua_State *state);
// `zav_map`, `zav_rank`, `zav_npc_type`, `zav_npc`.
void lua_snapshot_push_maps(lua_State *state);
void lua_snapshot_push_ranks(lua_State *state);
void lua_snapshot_push_npc_types(lua_State *state);
void lua_snapshot_push_npcs(lua_State *state);
// Builds the five snapshot tables whole and sets them as globals of `state` (what a hook file
// with its own metatable on the globals gets before each call). May raise a Lua error (out of
// memory), so it is run protected (as a lua_CFunction); returns 0.
int lua_snapshot_set(lua_State *state);
// The one-character colour code for a colour byte 1..16 ("1".."9", "0", "a".."f"); "" else.
const char *lua_snapshot_color(int color);
