// The script API's common parts: parameter checking, the lookups every function shares and
// the registration of everything a new interpreter gets.
//
// Every script function follows one pattern: log its own name at level 0, check its
// parameters (lua_parameter_expand), look up the player, map or rank it is about (a failed
// lookup is logged at level 2 and answered with 0 or nothing), call the server operation and
// answer a number or nothing. Scripts never see a Lua error from them, except where an unknown
// rank or NPC type stops the calling script.
//
// These functions run inside a protected call into the interpreter, and a Lua error (the memory
// limit, a stopped script) unwinds them with a long jump. They therefore keep nothing on the
// C stack that needs destroying (no std::string, no owning handles) while they call into Lua,
// and push their results last.
#include <lua.hpp>

#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "scripting/lua.h"
#include "scripting/lua_internal.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

int lua_number_to_int(lua_Number value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<lua_Number>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

int lua_text_to_int(const char *text) {
    long long value = strtoll(text ? text : "", nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

double lua_text_to_number(const char *text) {
    double value = strtod(text ? text : "", nullptr);
    return std::isfinite(value) ? value : 0.0;
}

namespace {

// A Lua number as a float, held within the float range.
float parameter_real(lua_Number value) {
    constexpr lua_Number limit = 3.4e38;
    if (value > limit) return static_cast<float>(limit);
    if (value < -limit) return static_cast<float>(-limit);
    return static_cast<float>(value);
}

} // namespace

int lua_parameter_expand_list(lua_State *state, const char *function, const char *format, int skip,
                              const lua_parameter_out *out, int count) {
    int letters = static_cast<int>(strlen(format));
    int top = lua_gettop(state) - skip;
    int result = 1;
    for (int i = 0; i < letters; i++) {
        // The letters describe the last values: the first one lies `letters` values below the top.
        int index = top - letters + 1 + i;
        int type = index >= 1 ? lua_type(state, index) : LUA_TNONE;
        char letter = format[i];
        const lua_parameter_out *target = i < count ? &out[i] : nullptr;
        lua_parameter_out::kind_type wanted = letter == 'n'   ? lua_parameter_out::INTEGER
                                              : letter == 'f' ? lua_parameter_out::REAL
                                                              : lua_parameter_out::TEXT;
        if ((letter != 's' && letter != '?' && letter != 'n' && letter != 'f') || target == nullptr ||
            target->kind != wanted) {
            log_printf(nullptr, LOG_ERROR, "lua_parameter_expand: %x is not a valid parameter type",
                       static_cast<unsigned>(static_cast<unsigned char>(letter)));
            result = 0;
            continue;
        }
        switch (letter) {
        case 's':
        case '?':
            if (type == LUA_TSTRING || type == LUA_TNUMBER) {
                // A number becomes its text in place on the stack.
                *static_cast<const char **>(target->target) = lua_tostring(state, index);
            } else if (letter == 's') {
                log_printf(nullptr, LOG_WARNING, "%s: Parameter %i must be a string", function, i);
                result = 0;
            } else {
                log_printf(nullptr, LOG_WARNING,
                           "%s: Parameter %i is not a valid value: it must be a number or a string", function, i);
                result = 0;
            }
            break;
        default: // 'n' and 'f'
            if (index >= 1 && lua_isnumber(state, index)) {
                lua_Number value = lua_tonumber(state, index);
                if (letter == 'n') {
                    *static_cast<int *>(target->target) = lua_number_to_int(value);
                } else {
                    *static_cast<float *>(target->target) = parameter_real(value);
                }
            } else {
                log_printf(nullptr, LOG_WARNING, "%s: Parameter %i must be a number", function, i);
                result = 0;
            }
            break;
        }
    }
    return result;
}

void lua_log_missing(const char *message, const char *name) {
    const char *hole = strstr(message, "%s");
    int before = hole ? static_cast<int>(hole - message) : static_cast<int>(strlen(message));
    log_printf(nullptr, LOG_WARNING, "%.*s%s%s", before, message, hole ? name : "", hole ? hole + 2 : "");
}

user_struct *lua_player_find(const char *name) {
    return name ? user_attached_find_by_name(name) : nullptr;
}

user_struct *lua_player_find_playing(const char *name) {
    return name ? user_connected_find_by_name(name) : nullptr;
}

map_struct *lua_player_map(user_struct *session) {
    map_struct *map = session ? session->map : nullptr;
    return map && map->active && map->data ? map : nullptr;
}

void lua_exec_init(lua_State *state) {
    lua_register_object_tables(state);
    lua_register_user_functions(state);
    lua_register_map_functions(state);
    lua_register_rank_functions(state);
    lua_register_npc_functions(state);
    lua_register_server_functions(state);
}
