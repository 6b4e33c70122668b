// The script host: temporary interpreters, the hook file table and hook calls.
//
// Interpreters may be re-entered: a hook can call a script function that fires another event,
// and that event reaches the same interpreter again, or loads, reloads or stops hook files
// (its own included). An interpreter is therefore never closed while a call into it is still
// on the C stack: closing it is deferred until the outermost call into it has returned.
#include "scripting/lua.h"
#include "status/metrics.h"

#include <lua.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "scripting/lua_internal.h"
#include "server/loop.h"
#include "server/session.h"

std::array<hookfile_struct, LUA_HOOKFILE_MAX> lua_hookfile{};

hook_arg::hook_arg(const char *value)
    : kind(STRING), number(0), text(value ? value : ""), length(value ? strlen(value) : 0) {}

hook_arg::hook_arg(const char *value, size_t value_length)
    : kind(STRING), number(0), text(value ? value : ""), length(value ? value_length : 0) {}

// ---- Interpreter lifetime ---------------------------------------------------------------

// Deepest nesting of script runs and hook calls; a script that keeps reloading itself or
// firing events from its own hooks is stopped here instead of exhausting the C stack.
constexpr int LUA_NESTING_MAX = 64;

static std::array<lua_State *, LUA_NESTING_MAX> lua_running{}; // interpreters being called, innermost last
static int lua_running_count = 0;
static std::array<lua_State *, LUA_NESTING_MAX> lua_doomed{};  // released while still running
static int lua_doomed_count = 0;

// End of the time budget of the outermost run under way (easy_time), and whether there is one.
static double lua_deadline = 0;
static int lua_deadline_set = 0;

double lua_time_left() {
    if (!lua_deadline_set) return 1e300;
    return lua_deadline - easy_time();
}

lua_state_info *lua_state_info_get(lua_State *state) {
    void *data = nullptr;
    lua_Alloc allocate = lua_getallocf(state, &data);
    (void)allocate;
    return static_cast<lua_state_info *>(data);
}

lua_State *lua_state_main(lua_State *state) {
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State *main = lua_tothread(state, -1);
    lua_pop(state, 1);
    return main ? main : state;
}

static void lua_count_hook(lua_State *state, lua_Debug *debug);

// The allocator of every interpreter: plain heap blocks, counted, refused beyond
// server.lua_memory_limit while a protected run is under way (outside one a refusal would end
// the process instead of the script). Shrinking never fails, as Lua expects.
static void *lua_allocate(void *data, void *block, size_t old_size, size_t new_size) {
    auto *info = static_cast<lua_state_info *>(data);
    if (block == nullptr) old_size = 0; // old_size then only tells the kind of object
    if (new_size == 0) {
        free(block);
        info->used -= old_size < info->used ? old_size : info->used;
        return nullptr;
    }
    if (new_size > old_size && info->enforcing && config.lua_memory_limit > 0) {
        unsigned long long after = static_cast<unsigned long long>(info->used) - old_size + new_size;
        if (after > static_cast<unsigned long long>(config.lua_memory_limit)) {
            info->refused = 1;
            return nullptr;
        }
    }
    void *moved = realloc(block, new_size);
    if (moved == nullptr) {
        if (new_size <= old_size) moved = block;
        else return nullptr;
    }
    info->used = info->used - old_size + new_size;
    return moved;
}

void lua_time_up(lua_State *state) {
    // Every interpreter still running stops at its next instruction too: the calls into them
    // are part of the same run.
    for (int i = 0; i < lua_running_count; i++) lua_sethook(lua_running[i], lua_count_hook, LUA_MASKCOUNT, 1);
    lua_sethook(state, lua_count_hook, LUA_MASKCOUNT, 1);
    luaL_error(state, "the script ran longer than %d ms (server.lua_time_limit) and was stopped",
               config.lua_time_limit);
    abort(); // luaL_error does not return
}

// The instruction-count hook: a run that outlives its time budget is stopped with an error.
// From then on it fires on every instruction, so a script that catches the error with pcall
// meets it again as soon as it goes on.
static void lua_count_hook(lua_State *state, lua_Debug *) {
    if (lua_deadline_set && easy_time() > lua_deadline) lua_time_up(state);
    if (lua_gethookcount(state) != LUA_HOOK_INSTRUCTIONS)
        lua_sethook(state, lua_count_hook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
}

// Starts the time budget when no run is under way yet.
static int lua_deadline_begin() {
    if (lua_deadline_set || config.lua_time_limit <= 0) return 0;
    lua_deadline = easy_time() + config.lua_time_limit / 1000.0;
    lua_deadline_set = 1;
    return 1;
}

// Closes an interpreter for good; finalizers that run on the way are held to a time budget too.
static void lua_state_close(lua_State *state) {
    lua_state_info *info = lua_state_info_get(state);
    int started = lua_running_count == 0 ? lua_deadline_begin() : 0;
    lua_close(state);
    if (started) lua_deadline_set = 0;
    delete info;
}

static int lua_state_is_running(const lua_State *state) {
    for (int i = 0; i < lua_running_count; i++) {
        if (lua_running[i] == state) return 1;
    }
    return 0;
}

static int lua_state_doomed_index(const lua_State *state) {
    for (int i = 0; i < lua_doomed_count; i++) {
        if (lua_doomed[i] == state) return i;
    }
    return -1;
}

static void lua_state_undoom(int index) {
    lua_doomed[index] = lua_doomed[lua_doomed_count - 1];
    lua_doomed[--lua_doomed_count] = nullptr;
}

// Closes `state` now, or once the last call into it has returned.
static void lua_state_release(lua_State *state) {
    if (!state) return;
    if (lua_state_is_running(state)) {
        // Every doomed state is also running, so the list never outgrows the running stack.
        if (lua_state_doomed_index(state) < 0) lua_doomed[lua_doomed_count++] = state;
        return;
    }
    int index = lua_state_doomed_index(state);
    if (index >= 0) lua_state_undoom(index);
    lua_state_close(state);
}

// Marks a call into `state` as running; 0 (logged) when scripts are nested too deeply. The
// outermost run starts the time budget every nested run shares.
[[nodiscard]] static int lua_state_enter(const char *caller, lua_State *state) {
    if (lua_running_count >= LUA_NESTING_MAX) {
        log_printf(nullptr, LOG_WARNING, "%s: scripts are nested too deeply; call refused", caller);
        return 0;
    }
    if (lua_running_count == 0) {
        lua_deadline_set = 0;
        (void)lua_deadline_begin();
    }
    lua_running[lua_running_count++] = state;
    return 1;
}

// Ends the innermost call (into `state`); closes `state` when it was released meanwhile and no
// outer call still runs in it. `state` must not be used afterwards unless it is known alive.
static void lua_state_leave(lua_State *state) {
    if (lua_running_count > 0 && lua_running[lua_running_count - 1] == state) {
        lua_running[--lua_running_count] = nullptr;
    }
    if (lua_running_count == 0) lua_deadline_set = 0;
    if (!lua_state_is_running(state)) {
        int index = lua_state_doomed_index(state);
        if (index >= 0) {
            lua_state_undoom(index);
            lua_state_close(state);
        }
    }
}

// A protected call in an interpreter of the host, with its memory limit in force.
static int lua_state_pcall(lua_State *state, int arguments, int results) {
    lua_state_info *info = lua_state_info_get(state);
    int saved = info ? info->enforcing : 0;
    if (info) info->enforcing = 1;
    int status = lua_pcall(state, arguments, results, 0);
    if (info) info->enforcing = saved;
    // A run stopped for its time may have left the hook firing on every instruction.
    lua_sethook(state, lua_count_hook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
    return status;
}

// The setup of a new interpreter, run protected: the standard libraries, the server's tables and
// functions, and for temporary interpreters `zav_arguments` (a string or nil).
static int lua_state_setup(lua_State *state) {
    const char *arguments = static_cast<const char *>(lua_touserdata(state, 1));
    int temporary = lua_toboolean(state, 2);
    lua_settop(state, 0);
    luaL_openlibs(state);
    lua_exec_init(state);
    if (temporary) {
        if (arguments) {
            lua_pushstring(state, arguments);
        } else {
            lua_pushnil(state);
        }
        lua_setglobal(state, "zav_arguments");
    }
    return 0;
}

// A new interpreter with the standard libraries and the server's functions; temporary
// interpreters also get `zav_arguments`. nullptr (logged) when it cannot be set up.
static lua_State *lua_state_new(const char *caller, int temporary, const char *arguments) {
    auto *info = new lua_state_info{};
    lua_State *state = lua_newstate(lua_allocate, info);
    if (!state) {
        delete info;
        log_printf(nullptr, LOG_ERROR, "%s: cannot create a Lua interpreter", caller);
        return nullptr;
    }
    lua_sethook(state, lua_count_hook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
    lua_pushcfunction(state, lua_state_setup);
    lua_pushlightuserdata(state, const_cast<char *>(arguments));
    lua_pushboolean(state, temporary);
    int started = lua_running_count == 0 ? lua_deadline_begin() : 0;
    int status = lua_state_pcall(state, 2, 0);
    if (started) lua_deadline_set = 0;
    if (status != LUA_OK) {
        const char *message = lua_tostring(state, -1);
        log_printf(nullptr, LOG_ERROR, "%s: cannot set up a Lua interpreter: %s", caller,
                   message ? message : "unknown error");
        lua_state_close(state);
        return nullptr;
    }
    return state;
}

int lua_broke(lua_State *state) {
    if (!state) return 1;
    state = lua_state_main(state);
    lua_state_info *info = lua_state_info_get(state);
    if (info && info->broken) {
        // Stopped once already (a server function ended the script); only the error that
        // unwound it is left to drop.
        if (lua_gettop(state) > 0) lua_pop(state, 1);
        return 1;
    }
    if (info) info->broken = 1;
    for (hookfile_struct &slot : lua_hookfile) {
        if (slot.state == state) {
            slot.name[0] = '\0';
            slot.state = nullptr;
        }
    }
    log_printf(nullptr, LOG_ERROR, "Lua died; stopping instance");
    const char *message = lua_gettop(state) > 0 ? lua_tostring(state, -1) : nullptr;
    if (message) {
        log_printf(nullptr, LOG_ERROR, "[%s]", message);
    } else {
        log_printf(nullptr, LOG_ERROR, "[%s]",
                   lua_gettop(state) > 0 ? luaL_typename(state, -1) : "no error message");
    }
    if (info && info->refused) {
        log_printf(nullptr, LOG_ERROR,
                   "The script needed more than %lld bytes (server.lua_memory_limit) and was stopped",
                   config.lua_memory_limit);
    }
    // A state still being called stays open until that call returns; drop the message so the
    // caller's stack is left as it was.
    if (lua_state_is_running(state) && lua_gettop(state) > 0) lua_pop(state, 1);
    lua_state_release(state);
    return 1;
}

void lua_api_stop(lua_State *state, const char *message) {
    lua_State *main = lua_state_main(state);
    lua_pushstring(main, message);
    lua_broke(main);
    lua_pushstring(state, message);
    lua_error(state);
    abort(); // lua_error does not return
}

// ---- Paths -------------------------------------------------------------------------------

// 1 when `name` cannot leave the directory it is resolved against: no ".." step ("/" and "\"
// both count as separators) and, with `refuse_absolute`, no absolute or drive-letter form.
int lua_path_contained(const char *name, int refuse_absolute) {
    if (refuse_absolute) {
        if (name[0] == '/' || name[0] == '\\') return 0;
        if (name[0] != '\0' && name[1] == ':') return 0;
    }
    const char *step = name;
    for (;;) {
        size_t length = strcspn(step, "/\\");
        if (length == 2 && step[0] == '.' && step[1] == '.') return 0;
        if (step[length] == '\0') return 1;
        step += length + 1;
    }
}

// Refuses (logged at level 2) a script name that would leave its directory.
[[nodiscard]] static int lua_path_check(const char *caller, user_struct *session, const char *name,
                                        int refuse_absolute) {
    if (lua_path_contained(name, refuse_absolute)) return 1;
    log_printf(session, LOG_WARNING, "%s: Refusing script path %s: scripts must stay inside their directory", caller,
               name);
    return 0;
}

// Fills `path` with "lua/<name>" (or `name` itself when `as_is`); 0 (logged) when it does not
// fit in `limit` - 1 characters.
[[nodiscard]] static int lua_path_build(const char *caller, user_struct *session, char *path, size_t limit,
                                        const char *name, int as_is) {
    int length = as_is ? snprintf(path, limit, "%s", name) : snprintf(path, limit, "%s/%s", LUA_DIRECTORY, name);
    if (length < 0 || static_cast<size_t>(length) >= limit) {
        log_printf(session, LOG_WARNING, "%s: Refusing script path %s: the name is too long", caller, name);
        return 0;
    }
    return 1;
}

// ---- Temporary interpreters -------------------------------------------------------------

// Runs the chunk on top of a fresh temporary interpreter and closes it; 1 when it ran to its
// end. On an error the failure routine runs; a script a server function stopped has not run to
// its end either, even when it caught the error.
static int lua_exec_run(lua_State *state) {
    if (!lua_state_enter("lua_exec", state)) {
        lua_state_release(state);
        return 0;
    }
    lua_state_info *info = lua_state_info_get(state);
    int status = lua_state_pcall(state, 0, LUA_MULTRET);
    if (status != LUA_OK) lua_broke(state);
    if (status != LUA_OK || info->broken) {
        lua_state_leave(state); // closes it: the failure routine released it
        return 0;
    }
    lua_state_leave(state);
    lua_state_release(state);
    return 1;
}

int lua_exec(user_struct *session, const char *file, const char *arguments) {
    if (!file) file = "";
    int as_is = file[0] == '.' && (file[1] == '/' || file[1] == '\\');
    char path[LUA_PATH_SIZE];
    if (!lua_path_check("lua_exec", session, file, !as_is)) return 0;
    if (!lua_path_build("lua_exec", session, path, sizeof path, file, as_is)) return 0;

    struct stat status {};
    if (stat(path, &status) != 0) {
        log_printf(session, LOG_WARNING, "lua_exec: Cannot run lua file %s: %s", path, strerror(errno));
        return 0;
    }
    lua_State *state = lua_state_new("lua_exec", 1, arguments);
    if (!state) return 0;
    if (luaL_loadfilex(state, path, nullptr) != LUA_OK) {
        lua_broke(state);
        log_printf(session, LOG_NOTE, "lua_exec: %s could not be started.", path);
        return 0;
    }
    return lua_exec_run(state);
}

int lua_exec_mem(user_struct *session, const char *code, const char *arguments) {
    if (!code) code = "";
    lua_State *state = lua_state_new("lua_exec", 1, arguments);
    if (!state) return 0;
    int ran = 0;
    if (luaL_loadstring(state, code) != LUA_OK) {
        lua_broke(state);
    } else {
        ran = lua_exec_run(state);
    }
    if (!ran) {
        log_printf(session, LOG_NOTE, "lua_exec: the code [%s] could not be run.", code);
        return 0;
    }
    return 1;
}

int lua_initialize() {
    lua_exterminate();
    lua_hookfile.fill(hookfile_struct{});
    return lua_exec(&user[0], LUA_STARTUP_FILE, nullptr);
}

// ---- Hook files -------------------------------------------------------------------------

// Loads or reloads lua/<file>; `caller` names the entry point in every message.
int lua_hookfile_load_named(const char *caller, const char *file) {
    if (!file) file = "";
    char path[LUA_PATH_SIZE];
    if (!lua_path_check(caller, nullptr, file, 1)) return 0;
    // The stored name holds the whole path, so a longer one could never be reloaded or removed.
    if (!lua_path_build(caller, nullptr, path, LUA_HOOKFILE_NAME_SIZE, file, 0)) return 0;

    struct stat status {};
    if (stat(path, &status) != 0) {
        log_printf(nullptr, LOG_WARNING, "%s: Cannot run lua file %s: %s", caller, path, strerror(errno));
        return 0;
    }

    int slot_index = -1;
    for (int i = 0; i < LUA_HOOKFILE_MAX; i++) {
        if (lua_hookfile[i].name[0] != '\0' && strcasecmp(lua_hookfile[i].name, path) == 0) {
            slot_index = i; // reload: the slot and its name stay, the interpreter is replaced
            lua_state_release(lua_hookfile[i].state);
            lua_hookfile[i].state = nullptr;
            break;
        }
    }
    if (slot_index < 0) {
        for (int i = 0; i < LUA_HOOKFILE_MAX; i++) {
            if (lua_hookfile[i].name[0] == '\0') {
                slot_index = i;
                break;
            }
        }
        if (slot_index < 0) {
            log_printf(nullptr, LOG_WARNING, "lua_hookfile_new: No more space for hookfiles.");
            log_printf(nullptr, LOG_WARNING, "%s: %s; no hookfile space left.", caller, file);
            return 0;
        }
        _strncpy(lua_hookfile[slot_index].name, path, LUA_HOOKFILE_NAME_SIZE);
        lua_hookfile[slot_index].state = nullptr;
    }

    hookfile_struct &slot = lua_hookfile[slot_index];
    lua_State *state = lua_state_new(caller, 0, nullptr);
    if (!state) {
        slot.name[0] = '\0';
        return 0;
    }
    slot.state = state;
    slot.snapshot_batch = 0;
    if (luaL_loadfilex(state, path, nullptr) != LUA_OK) {
        lua_broke(state);
        log_printf(nullptr, LOG_WARNING, "%s: %s could not be started.", caller, path);
        return 0;
    }
    if (!lua_state_enter(caller, state)) {
        lua_pop(state, 1);
        slot.name[0] = '\0';
        slot.state = nullptr;
        lua_state_release(state);
        return 0;
    }
    // The chunk defines the hooks and runs the file's own start-up code; an error there frees
    // the slot again, but the file was loaded.
    if (lua_state_pcall(state, 0, 0) != LUA_OK) lua_broke(state);
    lua_state_leave(state);
    return 1;
}

int lua_hookfile_load(const char *file) { return lua_hookfile_load_named("lua_hookfile_load", file); }

int lua_hookfile_remove(const char *name) {
    if (!name || name[0] == '\0') return 0;
    for (hookfile_struct &slot : lua_hookfile) {
        if (slot.name[0] != '\0' && strcmp(slot.name, name) == 0) {
            lua_State *state = slot.state;
            slot.name[0] = '\0';
            slot.state = nullptr;
            lua_state_release(state);
            return 1;
        }
    }
    return 0;
}

void lua_exterminate() {
    for (hookfile_struct &slot : lua_hookfile) {
        if (slot.name[0] == '\0' && !slot.state) continue;
        lua_State *state = slot.state;
        slot.name[0] = '\0';
        slot.state = nullptr;
        lua_state_release(state);
    }
}

// ---- Hook calls -------------------------------------------------------------------------

// The hooks that get arguments: the player's name, then this many of the caller's arguments.
struct hook_argument_row {
    const char *hook;
    int count;
};

static const hook_argument_row hook_argument_table[] = {
    {"zav_user_packet_menu_reponse", 6},         // menu, name, value, flags, text, text length
    {"zav_user_event_position_changed", 10},     // old x, y, z, u, v, new x, y, z, u, v
    {"zav_user_receive_packet_chat_message", 1}, // the chat text
    {"zav_user_format_chat_message", 1},         // the chat text
    {"zav_user_receive_packet_map_fill", 8},     // x1, y1, z1, x2, y2, z2, block, extra
    {"zav_user_receive_packet_map_modify", 5},   // x, y, z, block, extra
    {"zav_user_map_modify_allow", 5},            // x, y, z, block, extra
    {"zav_user_command", 2},                     // command word, rest of the line
    {"zav_user_event_connected", 0},
    {"zav_user_receive_packet_menu_request", 0},
    {"zav_user_event_player_announced", 0},
};

int lua_hook_argument_count(const char *hook) {
    if (!hook) return -1;
    for (const hook_argument_row &row : hook_argument_table) {
        if (strcmp(row.hook, hook) == 0) return row.count;
    }
    return -1;
}

// Pushes what `hook` hands to its script; the number of values pushed.
static int lua_hook_push_arguments(lua_State *state, const char *hook, int count, user_struct *session,
                                   std::initializer_list<hook_arg> args) {
    if (count < 0) return 0;
    const char *name = session ? session->name : "";
    lua_pushlstring(state, name, strnlen(name, USER_NAME_SIZE));
    int is_command = strcmp(hook, "zav_user_command") == 0;
    int is_menu_response = strcmp(hook, "zav_user_packet_menu_reponse") == 0;
    int empty_response = 0;
    int index = 0;
    for (const hook_arg &arg : args) {
        if (index >= count) break;
        if (arg.kind == hook_arg::NUMBER) {
            if (is_menu_response && index == 5 && empty_response) {
                lua_pushnumber(state, 1);
            } else {
                lua_pushnumber(state, arg.number);
            }
        } else if (is_command && index == 0) {
            lua_pushlstring(state, arg.text, arg.length < LUA_COMMAND_WORD_MAX ? arg.length : LUA_COMMAND_WORD_MAX);
        } else if (is_command && index == 1 && arg.length == 0) {
            lua_pushstring(state, "  ");
        } else if (is_menu_response && index == 4 && arg.length == 0) {
            empty_response = 1; // a response without text: one zero byte, length 1
            lua_pushlstring(state, "", 1);
        } else {
            lua_pushlstring(state, arg.text, arg.length);
        }
        index++;
    }
    return 1 + index;
}

namespace {
int g_batch_depth = 0;        // open lua_hook_batch scopes
unsigned g_batch_number = 0;  // the current batch, counted from 1; 0 = none yet
} // namespace

void lua_hook_batch_begin() {
    if (g_batch_depth++ == 0 && ++g_batch_number == 0)
        g_batch_number = 1;
}

void lua_hook_batch_end() {
    if (g_batch_depth > 0)
        g_batch_depth--;
}

int lua_hook_defined(const char *hook) {
    if (!hook)
        return 0;
    for (hookfile_struct &slot : lua_hookfile) {
        if (slot.name[0] == '\0' || !slot.state)
            continue;
        lua_pushglobaltable(slot.state);
        lua_pushstring(slot.state, hook);
        lua_rawget(slot.state, -2);
        bool defined = lua_isfunction(slot.state, -1);
        lua_pop(slot.state, 2);
        if (defined)
            return 1;
    }
    return 0;
}

namespace {
// One hook call into one hook file, handed to the protected trampoline.
struct hook_call_context {
    const char *hook;
    int count;                              // arguments after the name, -1 for none at all
    user_struct *session;
    std::initializer_list<hook_arg> args;
    hookfile_struct *slot;
    int snapshot;                           // ready the snapshot tables first
    int called;                             // set once the hook function is called
};

// Runs protected in the hook file's interpreter: finds the hook (a raw lookup, so a metatable on
// the globals is not asked), readies the snapshot tables, pushes the arguments and calls it.
// Returns no value when the file defines no such function, else the hook's first result.
int lua_hook_trampoline(lua_State *state) {
    auto *call = static_cast<hook_call_context *>(lua_touserdata(state, 1));
    lua_settop(state, 0);
    lua_pushglobaltable(state);
    lua_pushstring(state, call->hook);
    lua_rawget(state, 1);
    if (!lua_isfunction(state, -1)) return 0;
    if (call->snapshot) {
        lua_snapshot_prepare(state);
        call->slot->snapshot_batch = g_batch_depth > 0 ? g_batch_number : 0;
    }
    luaL_checkstack(state, 2 + static_cast<int>(call->args.size()), "too many hook arguments");
    int pushed = lua_hook_push_arguments(state, call->hook, call->count, call->session, call->args);
    call->called = 1;
    lua_call(state, pushed, 1);
    return 1;
}
// Books the time a hook call spent in scripts on the main loop's pass (for its lag report).
struct hook_clock {
    std::chrono::steady_clock::time_point started{};
    bool running = false;
    void start() {
        if (!running)
            started = std::chrono::steady_clock::now();
        running = true;
    }
    ~hook_clock() {
        if (running)
            loop_hook_time_add(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
};
} // namespace

int lua_hook_call(const char *hook, user_struct *session, std::initializer_list<hook_arg> args) {
    if (!hook) return 0;
    int count = lua_hook_argument_count(hook);
    int expected = count < 0 ? 0 : count;
    if (static_cast<int>(args.size()) != expected) {
        log_printf(session, LOG_ERROR, "lua_hook_call: %s takes %i arguments, %i given", hook, expected,
                   static_cast<int>(args.size()));
    }

    int claimed = 0;
    hook_clock clock;
    for (int i = 0; i < LUA_HOOKFILE_MAX; i++) {
        hookfile_struct &slot = lua_hookfile[i];
        if (slot.name[0] == '\0' || !slot.state) continue;
        lua_State *state = slot.state;
        clock.start();

        if (!lua_checkstack(state, 4) || !lua_state_enter("lua_hook_call", state)) return 0;
        // Inside a batch the tables readied by the batch's first call serve all of its calls.
        int snapshot = g_batch_depth == 0 || slot.snapshot_batch != g_batch_number;
        hook_call_context call{hook, count, session, args, &slot, snapshot, 0};
        lua_state_info *info = lua_state_info_get(state);
        int base = lua_gettop(state);
        lua_pushcfunction(state, lua_hook_trampoline);
        lua_pushlightuserdata(state, &call);
        int status = lua_state_pcall(state, 1, LUA_MULTRET);
        if (call.called) metrics_add(g_metrics.hook_calls);
        if (status != LUA_OK) {
            metrics_add(g_metrics.hook_failures);
            lua_broke(state);
            lua_state_leave(state);
            return 0;
        }
        int results = lua_gettop(state) - base;
        if (info && info->broken) {
            // A server function stopped the script; its result does not count.
            metrics_add(g_metrics.hook_failures);
            lua_settop(state, base);
            lua_state_leave(state);
            return 0;
        }
        if (results == 0) {
            lua_state_leave(state);
            continue;
        }

        if (lua_isboolean(state, -1)) {
            if (lua_toboolean(state, -1)) claimed = 1;
        } else if (lua_type(state, -1) == LUA_TNUMBER) {
            // The number as an integer with its fraction cut: claims from 1 (or -1) outwards.
            // Compared as a number so huge values claim too and NaN never does.
            lua_Number value = lua_tonumber(state, -1);
            if (value >= 1.0 || value <= -1.0) claimed = 1;
        } else {
            log_printf(session, LOG_WARNING, "hooks must return numbers or boolean\n");
            claimed = 1;
        }
        lua_settop(state, base);
        lua_state_leave(state);
    }
    return claimed;
}
