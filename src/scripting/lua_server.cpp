// Script functions about the server: its settings (also through the object tables zav_server
// and zav_map), the shutdown countdown, the clock, running a system command, list files, hook
// files and code strings.
#include <lua.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "scripting/lua.h"
#include "scripting/lua_internal.h"
#include "server/map_server.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"

extern char **environ;

namespace {

// ---- Settings ---------------------------------------------------------------------------------

// zav_server_get(setting): the setting's value; nothing for an unknown setting.
int lua_server_get(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_server_get");
    const char *setting = nullptr;
    if (!lua_parameter_expand(state, "lua_server_get", "s", &setting)) return 0;
    if (strcmp(setting, "name") == 0) {
        lua_pushlstring(state, config.name, strnlen(config.name, sizeof config.name));
    } else if (strcmp(setting, "external_address") == 0) {
        lua_pushlstring(state, config.external_address, strnlen(config.external_address, sizeof config.external_address));
    } else if (strcmp(setting, "connection_limit") == 0) {
        lua_pushinteger(state, config.connection_limit);
    } else if (strcmp(setting, "connection_timeout") == 0) {
        lua_pushinteger(state, config.connection_timeout);
    } else if (strcmp(setting, "restart_deadtime") == 0) {
        lua_pushinteger(state, config.restart_deadtime);
    } else if (strcmp(setting, "local_connections") == 0) {
        lua_pushinteger(state, config.local_connections);
    } else if (strcmp(setting, "announce_disabled") == 0) {
        lua_pushinteger(state, config.announce_disabled);
    } else if (strcmp(setting, "default_rank_name") == 0) {
        lua_pushlstring(state, config.default_rank_name,
                        strnlen(config.default_rank_name, sizeof config.default_rank_name));
    } else if (strcmp(setting, "minimum_client_version") == 0) {
        lua_pushinteger(state, config.minimum_client_version);
    } else if (strcmp(setting, "online") == 0) {
        lua_pushinteger(state, config.online);
    } else if (strcmp(setting, "ansi") == 0) {
        lua_pushinteger(state, config.ansi);
    } else if (strcmp(setting, "pause_exit") == 0) {
        lua_pushinteger(state, config.pause_exit);
    } else if (strcmp(setting, "debug_mode") == 0) {
        lua_pushinteger(state, config.debug_mode);
    } else {
        log_printf(nullptr, LOG_DEBUG, "[%s]", setting);
        return 0;
    }
    return 1;
}

// zav_server_set(setting, value): the value given (for announce_disabled the value before);
// nothing for an unknown setting. Numbers are read from the start of the value's text.
int lua_server_set(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_server_set");
    // The value is handed back as it was given; checking turns a number into its text.
    int given_number = lua_gettop(state) >= 1 && lua_type(state, -1) == LUA_TNUMBER;
    lua_Number given = given_number ? lua_tonumber(state, -1) : 0;
    const char *setting = nullptr, *value = nullptr;
    if (!lua_parameter_expand(state, "lua_server_set", "ss", &setting, &value)) return 0;
    int number = lua_text_to_int(value);
    if (strcmp(setting, "name") == 0) {
        _strncpy(config.name, value, 63);
        g_force_announcement = 1;
    } else if (strcmp(setting, "external_address") == 0) {
        _strncpy(config.external_address, value, 255);
        g_force_announcement = 1;
    } else if (strcmp(setting, "connection_limit") == 0) {
        config.connection_limit = number;
        g_force_announcement = 1;
    } else if (strcmp(setting, "connection_timeout") == 0) {
        config.connection_timeout = number;
        g_force_announcement = 1;
    } else if (strcmp(setting, "restart_deadtime") == 0) {
        config.restart_deadtime = static_cast<uint8_t>(number);
    } else if (strcmp(setting, "local_connections") == 0) {
        config.local_connections = static_cast<int8_t>(number);
    } else if (strcmp(setting, "announce_disabled") == 0) {
        int previous = config.announce_disabled;
        config.announce_disabled = static_cast<int8_t>(number);
        lua_pushinteger(state, previous);
        return 1;
    } else if (strcmp(setting, "default_rank_name") == 0) {
        _strncpy(config.default_rank_name, value, sizeof config.default_rank_name);
    } else if (strcmp(setting, "minimum_client_version") == 0) {
        config.minimum_client_version = number;
    } else if (strcmp(setting, "online") == 0) {
        (void)config_server_online(static_cast<int8_t>(number));
    } else if (strcmp(setting, "ansi") == 0) {
        config.ansi = static_cast<int8_t>(number);
        g_log_ansi = config.ansi;
    } else if (strcmp(setting, "pause_exit") == 0) {
        config.pause_exit = static_cast<int8_t>(number);
    } else if (strcmp(setting, "debug_mode") == 0) {
        config.debug_mode = number;
        g_debug_mode = number;
    } else {
        log_printf(nullptr, LOG_DEBUG, "[%s]", setting);
        return 0;
    }
    if (given_number) {
        lua_pushnumber(state, given);
    } else {
        lua_pushvalue(state, -1);
    }
    return 1;
}

// ---- The object tables --------------------------------------------------------------------------
// Their messages go to the console (standard output), not to the log.

// __index of zav_server and of zav_map (until the first hook call replaces zav_map): "name" is
// the server name, anything else nil.
int zav_server__index(lua_State *state) {
    if (lua_type(state, 2) != LUA_TSTRING) {
        fputs("yikes\n", stdout);
        return 0;
    }
    const char *key = lua_tostring(state, 2);
    if (strcmp(key, "name") == 0) {
        lua_pushlstring(state, config.name, strnlen(config.name, sizeof config.name));
        return 1;
    }
    printf("zav_server: unknown variable [%s]\n", key);
    return 0;
}

// __newindex of zav_server: writes the few settings it knows; nothing is stored in the table.
int zav_server__newindex(lua_State *state) {
    if (lua_type(state, 2) != LUA_TSTRING) return 0;
    const char *key = lua_tostring(state, 2);
    int is_text = lua_type(state, 3) == LUA_TSTRING;
    int is_number = lua_type(state, 3) == LUA_TNUMBER;
    int number = is_number ? lua_number_to_int(lua_tonumber(state, 3)) : 0;
    if (strcmp(key, "name") == 0) {
        if (!is_text) {
            fputs("name must have a string assigned to it.\n", stdout);
            return 0;
        }
        _strncpy(config.name, lua_tostring(state, 3), 32);
        g_force_announcement = 1;
    } else if (strcmp(key, "external_address") == 0) {
        if (!is_text) {
            fputs("external_address must have a string assigned to it.\n", stdout);
            return 0;
        }
        _strncpy(config.external_address, lua_tostring(state, 3), 255);
        g_force_announcement = 1;
    } else if (strcmp(key, "default_rank_name") == 0) {
        if (!is_text) {
            fputs("default_rank_name must have a string assigned to it.\n", stdout);
            return 0;
        }
        _strncpy(config.default_rank_name, lua_tostring(state, 3), sizeof config.default_rank_name);
    } else if (strcmp(key, "connection_limit") == 0) {
        if (!is_number) {
            fputs("connection_limit must have a number assigned to it.\n", stdout);
            return 0;
        }
        config.connection_limit = number;
        g_force_announcement = 1;
    } else if (strcmp(key, "connection_timeout") == 0) {
        if (!is_number) {
            fputs("connection_timeout must have a number assigned to it.\n", stdout);
            return 0;
        }
        config.connection_timeout = number;
    } else if (strcmp(key, "restart_deadtime") == 0) {
        if (!is_number) {
            fputs("restart_deadtime must have a number assigned to it.\n", stdout);
            return 0;
        }
        config.restart_deadtime = static_cast<uint8_t>(number);
    } else if (strcmp(key, "online") == 0) {
        if (!is_number) {
            fputs("online must have a number assigned to it.\n", stdout);
            return 0;
        }
        // Stored directly: no listener is opened or closed here (zav_server_set does that).
        config.online = static_cast<int8_t>(number);
        g_force_announcement = 1;
    } else {
        printf("zav_server: unknown variable [%s]\n", key);
    }
    return 0;
}

// __newindex of zav_map before the first hook call: prints what was assigned, stores nothing.
int zav_map__newindex(lua_State *state) {
    if (lua_type(state, 2) != LUA_TSTRING) return 0;
    const char *key = lua_tostring(state, 2);
    const char *value = luaL_tolstring(state, 3, nullptr);
    printf("idx [%s] map [%s] variable [%s] value [%s]\n", key, "", key, value);
    return 0;
}

// An empty global table whose metatable (registered under `name`) has these functions.
void object_table_register(lua_State *state, const char *name, lua_CFunction index, lua_CFunction newindex) {
    lua_newtable(state);
    luaL_newmetatable(state, name);
    lua_pushcfunction(state, index);
    lua_setfield(state, -2, "__index");
    lua_pushcfunction(state, newindex);
    lua_setfield(state, -2, "__newindex");
    lua_setmetatable(state, -2);
    lua_setglobal(state, name);
}

// ---- Shutdown and time ------------------------------------------------------------------------

// Starts a countdown of that word ("shutdown" or "restart"); the periodic task counts down.
// A shutdown already under way is left alone.
int server_countdown(lua_State *state, const char *function, const char *word) {
    log_printf(nullptr, LOG_DEBUG, "%s", function);
    int seconds = 0;
    const char *message = nullptr;
    if (!lua_parameter_expand(state, function, "ns", &seconds, &message)) return 0;
    if (g_server_shutdown_timeout == 0) {
        log_printf(nullptr, LOG_WARNING, "%s: the server is shutting down already", function);
        lua_pushnumber(state, 0);
        return 1;
    }
    long long now = static_cast<long long>(time(nullptr));
    long long wait = seconds < 0 ? 0 : seconds;
    if (wait > INT_MAX - now) wait = INT_MAX - now;
    _strncpy(g_shutdown_type, word, sizeof g_shutdown_type);
    _strncpy(g_shutdown_message, message, sizeof g_shutdown_message);
    g_server_shutdown_timeout = static_cast<int>(now + wait);
    stamp = 0; // the first warning goes out at once
    lua_pushnumber(state, 1);
    return 1;
}

int lua_server_shutdown(lua_State *state) { return server_countdown(state, "lua_server_shutdown", "shutdown"); }
int lua_server_restart(lua_State *state) { return server_countdown(state, "lua_server_restart", "restart"); }

// zav_server_shutdown_cancel(): ends a countdown (a shutdown already under way goes on).
int lua_server_shutdown_cancel(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_server_shutdown_cancel");
    if (g_server_shutdown_timeout != 0) g_server_shutdown_timeout = -1;
    lua_pushnumber(state, 1);
    return 1;
}

// zav_time(): seconds, with fractions, of the server's monotonic clock.
int lua_time(lua_State *state) {
    lua_pushnumber(state, easy_time());
    return 1;
}

// ---- System commands ----------------------------------------------------------------------------

// Signals the server handles or ignores that a command must find at their defaults.
const int system_default_signals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGTTIN, SIGCHLD};

// Starts "/bin/sh -c <command>" in a process group of its own with standard input from
// /dev/null (the console's input stays the server's); its pid, or -1.
pid_t system_start(const char *command) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    (void)posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigemptyset(&empty);
    for (int signal_number : system_default_signals) sigaddset(&defaults, signal_number);
    (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
    (void)posix_spawnattr_setsigmask(&attributes, &empty);
    (void)posix_spawnattr_setpgroup(&attributes, 0);
    (void)posix_spawnattr_setflags(&attributes,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char shell[] = "sh", option[] = "-c";
    char *arguments[] = {shell, option, const_cast<char *>(command), nullptr};
    pid_t child = -1;
    int status = posix_spawn(&child, "/bin/sh", &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        errno = status;
        return -1;
    }
    return child;
}

// zav_system(command): runs the command through the system's shell and waits for it; its exit
// status (128 + the signal when a signal ended it, -1 when it could not run). A command that
// outlives the script's time budget is killed with its process group, and the script is then
// stopped like any script that ran too long.
int lua_system(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_system");
    const char *command = nullptr;
    if (!lua_parameter_expand(state, "lua_system", "s", &command)) return 0;
    pid_t child = system_start(command);
    if (child < 0) {
        log_printf(nullptr, LOG_WARNING, "lua_system: cannot run [%s]: %s", command, strerror(errno));
        lua_pushnumber(state, -1);
        return 1;
    }
    int status = 0;
    useconds_t pause = 200;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (lua_time_left() < 0) {
            kill(-child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            log_printf(nullptr, LOG_WARNING, "lua_system: [%s] outlived the script's time and was killed", command);
            lua_time_up(state);
        }
        usleep(pause);
        if (pause < 10000) pause *= 2;
    }
    int result = -1;
    if (status != -1 && WIFEXITED(status)) result = WEXITSTATUS(status);
    else if (status != -1 && WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
    lua_pushnumber(state, result);
    return 1;
}

// ---- List files ---------------------------------------------------------------------------------

// The list file a script names, when it stays below the server's directory; else nullptr
// (logged).
const char *list_path(const char *function, const char *file) {
    if (file[0] != '\0' && lua_path_contained(file, 1)) return file;
    log_printf(nullptr, LOG_WARNING, "%s: Refusing list file %s: it must be a file below the server's directory",
               function, file);
    return nullptr;
}

// zav_global_add_to_list(entry, list file): 1 (0 for a list outside the server's directory).
int lua_global_add_to_list(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_global_add_to_list");
    const char *entry = nullptr, *file = nullptr;
    if (!lua_parameter_expand(state, "lua_global_add_to_list", "ss", &entry, &file)) return 0;
    const char *path = list_path("lua_global_add_to_list", file);
    if (path) (void)add_to_list(entry, path);
    lua_pushnumber(state, path ? 1 : 0);
    return 1;
}

// zav_global_remove_from_list(entry, list file): 1 when the entry was there and is gone.
int lua_global_remove_from_list(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_global_remove_from_list");
    const char *entry = nullptr, *file = nullptr;
    if (!lua_parameter_expand(state, "lua_global_remove_from_list", "ss", &entry, &file)) return 0;
    const char *path = list_path("lua_global_remove_from_list", file);
    lua_pushnumber(state, path ? remove_from_list(entry, path) : 0);
    return 1;
}

// zav_global_in_list(entry, list file): 1 when the list holds the entry.
int lua_global_in_list(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_global_in_list");
    const char *entry = nullptr, *file = nullptr;
    if (!lua_parameter_expand(state, "lua_global_in_list", "ss", &entry, &file)) return 0;
    const char *path = list_path("lua_global_in_list", file);
    lua_pushnumber(state, path ? in_list(entry, path) : 0);
    return 1;
}

// ---- Scripts ----------------------------------------------------------------------------------

// zav_hookfile_load(file): loads or reloads lua/<file> as a hook file; 1 loaded, else 0.
int lua_hookfile_load_lua(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_hookfile");
    const char *file = nullptr;
    if (!lua_parameter_expand(state, "lua_hookfile", "s", &file)) return 0;
    lua_pushnumber(state, lua_hookfile_load_named("lua_hookfile", file));
    return 1;
}

// zav_lua_run_string(player, code [, arguments]): runs the code in a temporary interpreter for
// that player, with the optional third string as its zav_arguments; 1 when it ran to its end.
int lua_run_string(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_run_string");
    // A trailing nil is no argument string (zav_lua_run_string(name, code, maybe_nil)).
    if (lua_gettop(state) >= 3 && lua_isnil(state, -1)) lua_pop(state, 1);
    const char *name = nullptr, *code = nullptr, *arguments = nullptr;
    int ok = lua_gettop(state) >= 3
                 ? lua_parameter_expand(state, "lua_run_string", "sss", &name, &code, &arguments)
                 : lua_parameter_expand(state, "lua_run_string", "ss", &name, &code);
    if (!ok) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        log_printf(nullptr, LOG_WARNING, "lua_run_string: %s is not connected.", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    int result = lua_exec_mem(session, code, arguments);
    if (lua_time_left() < 0) lua_time_up(state); // the code string used up the caller's time too
    lua_pushnumber(state, result);
    return 1;
}

const luaL_Reg server_functions[] = {
    {"zav_server_get", lua_server_get},
    {"zav_server_set", lua_server_set},
    {"zav_server_shutdown", lua_server_shutdown},
    {"zav_server_restart", lua_server_restart},
    {"zav_server_shutdown_cancel", lua_server_shutdown_cancel},
    {"zav_time", lua_time},
    {"zav_system", lua_system},
    {"zav_global_add_to_list", lua_global_add_to_list},
    {"zav_global_remove_from_list", lua_global_remove_from_list},
    {"zav_global_in_list", lua_global_in_list},
    {"zav_hookfile_load", lua_hookfile_load_lua},
    {"zav_lua_run_string", lua_run_string},
};

} // namespace

void lua_register_object_tables(lua_State *state) {
    object_table_register(state, "zav_server", zav_server__index, zav_server__newindex);
    object_table_register(state, "zav_map", zav_server__index, zav_map__newindex);
}

void lua_register_server_functions(lua_State *state) {
    for (const luaL_Reg &function : server_functions) lua_register(state, function.name, function.func);
}
