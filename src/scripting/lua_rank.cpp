// Script functions about ranks: the highest and lowest rank, lookups and comparisons by name,
// permissions, and reading and writing rank fields.
//
// A rank name a function needs to find that names no rank stops the calling script (as an
// unknown rank field does): such a script is taken to be written for another configuration.
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "scripting/lua_internal.h"

namespace {

// Logs "<function>: <what> <name> is unknown." (what: "rank" or "variable") and stops the
// calling script.
[[noreturn]] void rank_unknown(lua_State *state, const char *function, const char *what, const char *name) {
    char message[256];
    snprintf(message, sizeof message, "%s: %s %s is unknown.", function, what, name);
    log_printf(nullptr, LOG_WARNING, "%s", message);
    lua_api_stop(state, message);
}

// The rank of that name, or the script is stopped.
rank_struct *rank_required(lua_State *state, const char *function, const char *name) {
    rank_struct *found = rank_find_struct_by_name(name);
    if (!found) rank_unknown(state, function, "rank", name);
    return found;
}

// zav_user_rank_name_by_highest(): the name of the highest rank.
int lua_user_rank_name_by_highest(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_name_by_highest");
    lua_pushstring(state, rank_name(rank_struct_by_highest()));
    return 1;
}

// zav_user_rank_id_by_highest(): the id of the highest rank.
int lua_user_rank_id_by_highest(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_id_by_highest");
    lua_pushnumber(state, rank_id_by_highest());
    return 1;
}

// zav_user_rank_name_by_lowest(): the name of the lowest rank ("" when there is none).
int lua_user_rank_name_by_lowest(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_name_by_lowest");
    lua_pushstring(state, rank_name(rank_struct_by_lowest()));
    return 1;
}

// zav_user_rank_id_by_name(rank): its id, -1 when there is no such rank.
int lua_user_rank_id_by_name(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_id_by_name");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_id_by_name", "s", &name)) return 0;
    lua_pushnumber(state, rank_id_by_name(name));
    return 1;
}

// zav_user_rank_compare_by_name(a, b): 1 when rank a outranks rank b.
int lua_user_rank_compare_by_name(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_compare_by_name");
    const char *a = nullptr, *b = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_compare_by_name", "ss", &a, &b)) return 0;
    lua_pushnumber(state, rank_compare_by_name(a, b));
    return 1;
}

// zav_user_rank_promote_limits(rank): the highest level the rank may give, -1 when it may not
// promote (or its limit names no rank).
int lua_user_rank_promote_limits(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_promote_limits");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_promote_limits", "s", &name)) return 0;
    rank_struct *found = rank_required(state, "lua_user_rank_promote_limits", name);
    int level = -1;
    if (!rank_struct_promote_limits(found, &level)) level = -1;
    lua_pushnumber(state, level);
    return 1;
}

// zav_lua_user_rank_menu_allowed(rank, menu): 1 when the rank may open the menu.
int lua_user_rank_menu_allowed(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_menu_allowed");
    const char *name = nullptr, *menu = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_menu_allowed", "ss", &name, &menu)) return 0;
    rank_struct *found = rank_required(state, "lua_user_rank_menu_allowed", name);
    lua_pushnumber(state, rank_menu_allowed(found, menu) ? 1 : 0);
    return 1;
}

// zav_user_rank_command_allowed(rank, command): 1 when the rank may use the command.
int lua_user_rank_command_allowed(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_command_allowed");
    const char *name = nullptr, *command = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_command_allowed", "ss", &name, &command)) return 0;
    rank_struct *found = rank_required(state, "lua_user_rank_command_allowed", name);
    lua_pushnumber(state, rank_command_allowed(found, command) ? 1 : 0);
    return 1;
}

// ---- Rank fields ------------------------------------------------------------------------------

// The one-byte rank fields, by name.
struct rank_byte_field {
    const char *name;
    uint8_t rank_struct::*field;
};
const rank_byte_field rank_byte_fields[] = {
    {"can_chat", &rank_struct::can_chat},         {"can_build", &rank_struct::can_build},
    {"can_fly", &rank_struct::can_fly},           {"can_sonic_fly", &rank_struct::can_sonic_fly},
    {"can_noclip", &rank_struct::can_noclip},     {"transferable", &rank_struct::transferable},
};

// zav_user_rank_variable_get(rank, field): the field's value (field names in any case).
int lua_user_rank_variable_get(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_variable_get");
    const char *name = nullptr, *field = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_variable_get", "ss", &name, &field)) return 0;
    rank_struct *found = rank_required(state, "lua_user_rank_variable_get", name);
    if (strcasecmp(field, "name") == 0) {
        lua_pushlstring(state, found->name, strnlen(found->name, sizeof found->name));
    } else if (strcasecmp(field, "id") == 0) {
        lua_pushinteger(state, found->id);
    } else if (strcasecmp(field, "promote_to") == 0) {
        lua_pushlstring(state, found->promote_to, strnlen(found->promote_to, sizeof found->promote_to));
    } else if (strcasecmp(field, "color") == 0) {
        lua_pushstring(state, lua_snapshot_color(found->color));
    } else {
        for (const rank_byte_field &row : rank_byte_fields) {
            if (strcasecmp(field, row.name) == 0) {
                lua_pushinteger(state, found->*row.field);
                return 1;
            }
        }
        rank_unknown(state, "lua_user_rank_variable_get", "variable", field);
    }
    return 1;
}

// zav_user_rank_variable_put(rank, field, value): writes the field; nothing is returned. Fields
// other than texts take the number the value's text begins with.
int lua_user_rank_variable_put(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "%s", "lua_user_rank_variable_put");
    const char *name = nullptr, *field = nullptr, *value = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_variable_put", "ss?", &name, &field, &value)) return 0;
    rank_struct *found = rank_required(state, "lua_user_rank_variable_put", name);
    if (strcasecmp(field, "name") == 0) {
        // An empty name would mark the slot free while players and maps still use the rank.
        if (value[0] == '\0') {
            log_printf(nullptr, LOG_WARNING, "lua_user_rank_variable_put: a rank name may not be empty");
            return 0;
        }
        _strncpy(found->name, value, sizeof found->name);
    } else if (strcasecmp(field, "id") == 0) {
        found->id = lua_text_to_int(value);
    } else if (strcasecmp(field, "promote_to") == 0) {
        _strncpy(found->promote_to, value, sizeof found->promote_to);
    } else if (strcasecmp(field, "color") == 0) {
        found->color = static_cast<uint8_t>(lua_text_to_int(value));
    } else {
        for (const rank_byte_field &row : rank_byte_fields) {
            if (strcasecmp(field, row.name) == 0) {
                found->*row.field = static_cast<uint8_t>(lua_text_to_int(value));
                return 0;
            }
        }
        rank_unknown(state, "lua_user_rank_variable_put", "variable", field);
    }
    return 0;
}

const luaL_Reg rank_functions[] = {
    {"zav_user_rank_name_by_highest", lua_user_rank_name_by_highest},
    {"zav_user_rank_id_by_highest", lua_user_rank_id_by_highest},
    {"zav_user_rank_name_by_lowest", lua_user_rank_name_by_lowest},
    {"zav_user_rank_id_by_name", lua_user_rank_id_by_name},
    {"zav_user_rank_compare_by_name", lua_user_rank_compare_by_name},
    {"zav_user_rank_promote_limits", lua_user_rank_promote_limits},
    {"zav_lua_user_rank_menu_allowed", lua_user_rank_menu_allowed},
    {"zav_user_rank_command_allowed", lua_user_rank_command_allowed},
    {"zav_user_rank_variable_get", lua_user_rank_variable_get},
    {"zav_user_rank_variable_put", lua_user_rank_variable_put},
};

} // namespace

void lua_register_rank_functions(lua_State *state) {
    for (const luaL_Reg &function : rank_functions) lua_register(state, function.name, function.func);
}
