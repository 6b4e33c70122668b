// Script functions about NPCs: creating NPC types and writing their fields, spawning NPCs,
// writing NPC fields and removing NPCs.
//
// NPCs are addressed by their number (index) 0..126, as in the zav_npc snapshot table; the
// player number clients know an NPC by is its field "id". NPC types are addressed by name (any
// case). A type name a function needs that names no type stops the calling script, as an unknown
// rank does. Values that would break the simulation are held to what it can take, with a
// warning, as /set does for NPC type variables.
#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "scripting/lua_internal.h"
#include "server/session.h"
#include "world/map.h"

namespace {

// The field tables, as the unknown-field messages list them.
constexpr const char *NPC_FIELDS = "id, mode, position_x, position_y, position_z, position_u, position_v, "
                                   "target_position_x, target_position_y, target_position_z, food, water, "
                                   "health, hunger, comfort, fun, social, bladder, user_spawned";
constexpr const char *NPC_TYPE_FIELDS =
    "skin, speed, hitpoints, defense, thing_type, strength, attack_range, "
    "attack_chance, randomness, hunger, comfort, sight, decay, name";

// Needs the simulation counts up and down by one per step are held within this, so they can
// never run past the integer range.
constexpr int NPC_NEED_LIMIT = 1000000000;
// The largest magnitude a float field takes.
constexpr double NPC_FLOAT_LIMIT = 3.0e38;

// The value argument of a _set function (the last argument), remembered before checking turns a
// number into its text, so the result hands it back as it was given.
struct given_value {
    int number;
    lua_Number value;
};

given_value given_value_take(lua_State *state) {
    given_value given{};
    given.number = lua_gettop(state) >= 1 && lua_type(state, -1) == LUA_TNUMBER;
    given.value = given.number ? lua_tonumber(state, -1) : 0;
    return given;
}

// Pushes the value argument as it was given; the text on top of the stack otherwise.
int given_value_push(lua_State *state, const given_value &given) {
    if (given.number) {
        lua_pushnumber(state, given.value);
    } else {
        lua_pushvalue(state, -1);
    }
    return 1;
}

// ---- Types ------------------------------------------------------------------------------------

// zav_npc_create_type(name): 1 when the type was created, 0 when the name is taken (or empty, or
// holds a blank), nothing when the type table is full.
int lua_npc_create_type(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_npc_create_type");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_npc_create_type", "s", &name))
        return 0;
    int index = name[0] == '\0' ? -4 : npc_type_create(name);
    switch (index) {
    case -4:
        log_printf(nullptr, LOG_WARNING, "lua_npc_create_type: a type name cannot be empty.");
        break;
    case -3:
        log_printf(nullptr, LOG_WARNING, "lua_npc_create_type: npc type %s: a type name cannot hold blanks.",
                   name);
        break;
    case -2:
        log_printf(nullptr, LOG_WARNING, "lua_npc_create_type: npc type table is full.");
        return 0;
    case -1:
        log_printf(nullptr, LOG_WARNING, "lua_npc_create_type: npc type %s is already in use.", name);
        break;
    default:
        lua_pushnumber(state, 1);
        return 1;
    }
    lua_pushnumber(state, 0);
    return 1;
}

// Renames the type. Refused (0, logged) for an empty name, a name with a blank (config.txt and
// /npc_spawn_type could not name it) or one another type has: the type's NPCs would lose it, or
// lookups by name would find the other one.
int npc_type_rename(npc_type_struct *type, const char *value) {
    char name[NPC_TYPE_NAME_SIZE];
    _strncpy(name, value, sizeof name);
    if (name[0] == '\0') {
        log_printf(nullptr, LOG_WARNING, "lua_npc_type_set: a type name cannot be empty.");
        return 0;
    }
    if (strpbrk(name, " \t") != nullptr) {
        log_printf(nullptr, LOG_WARNING, "lua_npc_type_set: npc type %s: a type name cannot hold blanks.",
                   name);
        return 0;
    }
    npc_type_struct *other = npc_find_type_struct_by_name(name);
    if (other != nullptr && other != type) {
        log_printf(nullptr, LOG_WARNING, "lua_npc_type_set: npc type %s is already in use.", name);
        return 0;
    }
    _strncpy(type->name, name, sizeof type->name);
    return 1;
}

// zav_npc_type_set(type, field, value): the value given; nothing when the field is unknown or
// the value refused. A type that does not exist stops the script.
int lua_npc_type_set(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_npc_type_set");
    given_value given = given_value_take(state);
    const char *type_name = nullptr, *field = nullptr, *value = nullptr;
    if (!lua_parameter_expand(state, "lua_npc_type_set", "sss", &type_name, &field, &value))
        return 0;
    npc_type_struct *type = npc_find_type_struct_by_name(type_name);
    if (type == nullptr) {
        char message[256];
        snprintf(message, sizeof message, "lua_npc_type_set: npc type %s is not defined", type_name);
        log_printf(nullptr, LOG_WARNING, "%s", message);
        lua_api_stop(state, message);
    }
    if (strcmp(field, "name") == 0) {
        if (!npc_type_rename(type, value))
            return 0;
    } else if (strcmp(field, "hunger") == 0) {
        type->hunger = lua_text_to_int(value);
    } else if (strcmp(field, "comfort") == 0) {
        type->comfort = lua_text_to_int(value);
    } else {
        // The fields /set npc_type.<type>.<field> writes, held to the same ranges.
        npc_variable_result result = npc_type_variable_set(type, field, value);
        if (result == NPC_VARIABLE_UNKNOWN) {
            log_printf(nullptr, LOG_ERROR, "lua_npc_type_set: %s is not a valid variable: %s", field,
                       NPC_TYPE_FIELDS);
            log_printf(nullptr, LOG_DEBUG, "[%s]", field);
            return 0;
        }
        if (result == NPC_VARIABLE_CLAMPED) {
            char stored[32];
            log_printf(nullptr, LOG_WARNING,
                       "lua_npc_type_set: %s of npc type %s is out of range; set to %s.", field, type->name,
                       npc_type_variable_get(type, field, stored, sizeof stored));
        }
    }
    return given_value_push(state, given);
}

// ---- NPCs -------------------------------------------------------------------------------------

// zav_npc_spawn_type(map file, type, x, y, z): the new NPC's number; -1 when the map is not
// loaded, the type unknown or no NPC slot or player number is free. A position outside the map
// is moved into it.
int lua_npc_spawn_type(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_npc_spawn_type");
    const char *file = nullptr, *type_name = nullptr;
    int x = 0, y = 0, z = 0;
    if (!lua_parameter_expand(state, "lua_npc_spawn_type", "ssnnn", &file, &type_name, &x, &y, &z))
        return 0;
    map_struct *map = map_struct_find_by_filename(file);
    if (map == nullptr || !map->active || map->data == nullptr) {
        log_printf(nullptr, LOG_WARNING, "lua_npc_spawn_type: Map %s is not loaded.", file);
        lua_pushnumber(state, -1);
        return 1;
    }
    int clamped = 0;
    int index = npc_spawn_type(map, type_name, x, y, z, &clamped);
    if (index == NPC_SPAWN_NO_TYPE) {
        log_printf(nullptr, LOG_WARNING, "lua_npc_spawn_type: npc type %s is not defined", type_name);
    } else if (index < 0) {
        log_printf(nullptr, LOG_WARNING,
                   "lua_npc_spawn_type: No room for another NPC: every NPC slot or player number is in use.");
    } else if (clamped) {
        const npc_struct &one = npc[static_cast<size_t>(index)];
        log_printf(nullptr, LOG_WARNING,
                   "lua_npc_spawn_type: %ix%ix%i is outside the map; the NPC stands at %0.0fx%0.0fx%0.0f.", x,
                   y, z, static_cast<double>(one.position_x), static_cast<double>(one.position_y),
                   static_cast<double>(one.position_z));
    }
    lua_pushnumber(state, index < 0 ? -1 : index);
    return 1;
}

// The active NPC of that number, or nullptr (logged with the function's name).
npc_struct *npc_find_active(const char *function, int id) {
    if (id < 0 || id >= NPC_MAX) {
        log_printf(nullptr, LOG_WARNING, "%s: npc id %i is not valid", function, id);
        return nullptr;
    }
    npc_struct &one = npc[static_cast<size_t>(id)];
    if (!one.active) {
        log_printf(nullptr, LOG_WARNING, "%s: npc id %i is not active", function, id);
        return nullptr;
    }
    return &one;
}

// The NPC float fields, by name.
struct npc_float_field {
    const char *name;
    float npc_struct::*field;
    int axis; // 0..2: a position held inside the map on x, y or z; -1 an angle; 3 a target
};
const npc_float_field npc_float_fields[] = {
    {"position_x", &npc_struct::position_x, 0},
    {"position_y", &npc_struct::position_y, 1},
    {"position_z", &npc_struct::position_z, 2},
    {"position_u", &npc_struct::position_u, -1},
    {"position_v", &npc_struct::position_v, -1},
    {"target_position_x", &npc_struct::target_position_x, 3},
    {"target_position_y", &npc_struct::target_position_y, 3},
    {"target_position_z", &npc_struct::target_position_z, 3},
};

// The NPC integer fields, by name; `need` marks those the simulation counts up and down.
struct npc_integer_field {
    const char *name;
    int32_t npc_struct::*field;
    int need;
};
const npc_integer_field npc_integer_fields[] = {
    {"mode", &npc_struct::mode, 0},       {"food", &npc_struct::food, 1},
    {"water", &npc_struct::water, 1},     {"health", &npc_struct::health, 0},
    {"hunger", &npc_struct::hunger, 0},   {"comfort", &npc_struct::comfort, 1},
    {"fun", &npc_struct::fun, 1},         {"social", &npc_struct::social, 1},
    {"bladder", &npc_struct::bladder, 0},
};

// Writes a float field, held within the float range. A position is held inside the map (the
// simulation reads the cells around it, and it is where npc_add puts a new NPC); after a
// position or an angle the players of its map are told where the NPC now stands and looks. 1
// when stored as given, 2 when held.
int npc_float_set(npc_struct &one, const npc_float_field &row, const char *value) {
    double number = lua_text_to_number(value);
    double held = number;
    if (held > NPC_FLOAT_LIMIT)
        held = NPC_FLOAT_LIMIT;
    if (held < -NPC_FLOAT_LIMIT)
        held = -NPC_FLOAT_LIMIT;
    if (row.axis >= 0 && row.axis <= 2) {
        const map_struct *map = one.map;
        const int dimension[3] = {map ? map->dimension_x : 0, map ? map->dimension_y : 0,
                                  map ? map->dimension_z : 0};
        double top = dimension[row.axis] > 0 ? dimension[row.axis] - 1 : 0;
        if (held < 0)
            held = 0;
        if (held > top)
            held = top;
    }
    one.*row.field = static_cast<float>(held);
    if (row.axis <= 2)
        npc_send_position(&one);
    return held == number ? 1 : 2;
}

// zav_npc_set(npc number, field, value): the value given; nothing for an unknown or inactive
// NPC, an unknown field or a refused value.
int lua_npc_set(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_npc_set");
    given_value given = given_value_take(state);
    int id = 0;
    const char *field = nullptr, *value = nullptr;
    if (!lua_parameter_expand(state, "lua_npc_set", "nss", &id, &field, &value))
        return 0;
    npc_struct *one = npc_find_active("lua_npc_set", id);
    if (one == nullptr)
        return 0;
    if (strcmp(field, "id") == 0) {
        // The player number clients know the NPC by, shared with the sessions: never one a
        // session or another NPC holds, or two entities would answer to it.
        int number = lua_text_to_int(value);
        if (number < NPC_PLAYER_ID_FIRST || number > NPC_PLAYER_ID_LAST) {
            log_printf(nullptr, LOG_WARNING,
                       "lua_npc_set: %i is not a player number an NPC can hold (%i to %i)", number,
                       NPC_PLAYER_ID_FIRST, NPC_PLAYER_ID_LAST);
            return 0;
        }
        if (!npc_player_id_change(id, number)) {
            log_printf(nullptr, LOG_WARNING,
                       "lua_npc_set: player number %i is held by a player or another NPC", number);
            return 0;
        }
        return given_value_push(state, given);
    }
    if (strcmp(field, "user_spawned") == 0) {
        _strncpy(one->user_spawned, value, sizeof one->user_spawned);
        return given_value_push(state, given);
    }
    for (const npc_float_field &row : npc_float_fields) {
        if (strcmp(field, row.name) != 0)
            continue;
        if (npc_float_set(*one, row, value) != 1)
            log_printf(nullptr, LOG_WARNING, "lua_npc_set: %s %s is out of range; set to %g.", field, value,
                       static_cast<double>(one->*row.field));
        return given_value_push(state, given);
    }
    for (const npc_integer_field &row : npc_integer_fields) {
        if (strcmp(field, row.name) != 0)
            continue;
        int number = lua_text_to_int(value);
        if (row.need && (number > NPC_NEED_LIMIT || number < -NPC_NEED_LIMIT)) {
            number = number > 0 ? NPC_NEED_LIMIT : -NPC_NEED_LIMIT;
            log_printf(nullptr, LOG_WARNING, "lua_npc_set: %s %s is out of range; set to %i.", field, value,
                       number);
        }
        one->*row.field = number;
        return given_value_push(state, given);
    }
    log_printf(nullptr, LOG_ERROR, "lua_npc_set: %s is not a valid variable: %s", field, NPC_FIELDS);
    log_printf(nullptr, LOG_DEBUG, "[%s]", field);
    return 0;
}

// zav_npc_remove(npc number): removes the NPC; returns nothing.
int lua_npc_remove(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_npc_remove");
    int id = 0;
    if (!lua_parameter_expand(state, "lua_npc_remove", "n", &id))
        return 0;
    printf("Remove #%i\n", id);
    if (npc_find_active("lua_npc_remove", id) != nullptr)
        npc_remove(id);
    return 0;
}

const luaL_Reg npc_functions[] = {
    {"zav_npc_create_type", lua_npc_create_type}, {"zav_npc_type_set", lua_npc_type_set},
    {"zav_npc_spawn_type", lua_npc_spawn_type},   {"zav_npc_set", lua_npc_set},
    {"zav_npc_remove", lua_npc_remove},
};

} // namespace

void lua_register_npc_functions(lua_State *state) {
    for (const luaL_Reg &function : npc_functions)
        lua_register(state, function.name, function.func);
}
