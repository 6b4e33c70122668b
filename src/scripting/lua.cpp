// The script host: temporary interpreters, the hook file table and hook calls.
//
// Interpreters may be re-entered: a hook can call a script function that fires another event,
// and that event reaches the same interpreter again, or loads, reloads or stops hook files
// (its own included). An interpreter is therefore never closed while a call into it is still
// on the C stack: closing it is deferred until the outermost call into it has returned.
#include "scripting/lua.h"

#include <lua.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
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
    lua_close(state);
}

// Marks a call into `state` as running; 0 (logged) when scripts are nested too deeply.
[[nodiscard]] static int lua_state_enter(const char *caller, lua_State *state) {
    if (lua_running_count >= LUA_NESTING_MAX) {
        log_printf(nullptr, LOG_WARNING, "%s: scripts are nested too deeply; call refused", caller);
        return 0;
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
    if (!lua_state_is_running(state)) {
        int index = lua_state_doomed_index(state);
        if (index >= 0) {
            lua_state_undoom(index);
            lua_close(state);
        }
    }
}

// A new interpreter with the standard libraries and the server's functions; temporary
// interpreters also get `zav_arguments`. nullptr (logged) when no memory is left.
static lua_State *lua_state_new(const char *caller, int temporary, const char *arguments) {
    lua_State *state = luaL_newstate();
    if (!state) {
        log_printf(nullptr, LOG_ERROR, "%s: cannot create a Lua interpreter", caller);
        return nullptr;
    }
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
    return state;
}

int lua_broke(lua_State *state) {
    if (!state) return 1;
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
    // A state still being called stays open until that call returns; drop the message so the
    // caller's stack is left as it was.
    if (lua_state_is_running(state) && lua_gettop(state) > 0) lua_pop(state, 1);
    lua_state_release(state);
    return 1;
}

// ---- Paths -------------------------------------------------------------------------------

// 1 when `name` cannot leave the directory it is resolved against: no ".." step ("/" and "\"
// both count as separators) and, with `refuse_absolute`, no absolute or drive-letter form.
static int lua_path_contained(const char *name, int refuse_absolute) {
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
// end. On an error the failure routine runs.
static int lua_exec_run(lua_State *state) {
    if (!lua_state_enter("lua_exec", state)) {
        lua_state_release(state);
        return 0;
    }
    int status = lua_pcall(state, 0, LUA_MULTRET, 0);
    if (status != LUA_OK) {
        lua_broke(state);
        lua_state_leave(state);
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
static int lua_hookfile_load_named(const char *caller, const char *file) {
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
    if (lua_pcall(state, 0, 0, 0) != LUA_OK) lua_broke(state);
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

// zav_hookfile_load(file): loads or reloads a hook file; the number 1 when loaded, else 0.
static int lua_hookfile_load_lua(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_hookfile");
    if (lua_gettop(state) < 1 || !lua_isstring(state, -1)) {
        log_printf(nullptr, LOG_WARNING, "%s: Parameter %i must be a string", "lua_hookfile", 0);
        return 0;
    }
    const char *file = lua_tostring(state, -1); // stays on the stack for the whole call
    int result = lua_hookfile_load_named("lua_hookfile", file);
    lua_pushnumber(state, result);
    return 1;
}

void lua_exec_init(lua_State *state) {
    // The object tables and the remaining script functions are registered here as they are
    // built; only zav_hookfile_load exists so far.
    lua_register(state, "zav_hookfile_load", lua_hookfile_load_lua);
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

        // Raw lookup: a metatable on the globals (strict mode) must not run outside protection.
        lua_pushglobaltable(state);
        lua_pushstring(state, hook);
        lua_rawget(state, -2);
        lua_remove(state, -2);
        if (!lua_isfunction(state, -1)) {
            lua_pop(state, 1);
            continue;
        }

        if (!lua_checkstack(state, 2 + static_cast<int>(args.size())) ||
            !lua_state_enter("lua_hook_call", state)) {
            lua_pop(state, 1);
            return 0;
        }
        int status = LUA_OK;
        if (g_batch_depth == 0 || slot.snapshot_batch != g_batch_number) {
            lua_pushcfunction(state, lua_snapshot_set);
            status = lua_pcall(state, 0, 0, 0);
            slot.snapshot_batch = status == LUA_OK && g_batch_depth > 0 ? g_batch_number : 0;
        }
        if (status == LUA_OK) {
            int pushed = lua_hook_push_arguments(state, hook, count, session, args);
            status = lua_pcall(state, pushed, 1, 0);
        } else {
            lua_remove(state, -2); // the hook function below the error message
        }
        if (status != LUA_OK) {
            lua_broke(state);
            lua_state_leave(state);
            return 0;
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
        lua_pop(state, 1);
        lua_state_leave(state);
    }
    return claimed;
}
