// Server variables: /set, variable_get_value, logic values and going online or offline.
//
// Every tunable value is a dotted name: server.*, console.nick, map.<map>.<variable>,
// rank.<rank>.<variable> and npc_type.<type>.<variable>. A map, rank or type name may itself
// hold dots: the variable is always the part after the last dot.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "commands/command.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/map_server.h"
#include "server/packet.h"
#include "server/session.h"
#include "server/socket.h"
#include "users/user.h"
#include "world/map.h"

// Reads base-10 text for every integer variable and setting. Null or non-numeric text gives 0,
// trailing text is ignored ("12abc" is 12), and values beyond the int range are clamped, so
// "99999999999" gives INT_MAX where long is 64 bits.
int command_int(const char *text) {
    long value = strtol(text != nullptr ? text : "", nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

namespace {

// Size of the buffer a one-word /set query formats its answer into.
constexpr size_t VARIABLE_NAME_MAX = 1024;

// ---- Lenient numbers ------------------------------------------------------------------------
// Text that is not a number reads as 0; values beyond the range are clamped.

double variable_double(const char *text) {
    // strtod turns "inf", "nan" and overflowing text such as "1e999" into non-finite values; all
    // of those read as 0 here rather than being clamped.
    double value = strtod(text, nullptr);
    return std::isfinite(value) ? value : 0.0;
}

// The bounds sit just inside float's range, so the cast never overflows: "1e39" gives 3.0e38.
float variable_float(const char *text) {
    double value = variable_double(text);
    if (value > static_cast<double>(3.0e38f))
        return 3.0e38f;
    if (value < static_cast<double>(-3.0e38f))
        return -3.0e38f;
    return static_cast<float>(value);
}

// A name split into family and rest at its first ".": no "." makes the whole name both.
struct variable_name {
    std::string family;
    std::string rest;
};

// Example: "map.world.v1.scale" gives family "map" and rest "world.v1.scale"; a bare "server"
// gives "server" for both parts.
variable_name variable_split_family(const char *name) {
    const char *dot = strchr(name, '.');
    if (dot == nullptr)
        return {name, name};
    return {std::string(name, static_cast<size_t>(dot - name)), std::string(dot + 1)};
}

// The rest of a map, rank or type name split at its last ".": false when there is none.
bool variable_split_object(const std::string &rest, std::string &object, std::string &variable) {
    // Splitting at the last dot lets object names contain dots: "world.v1.scale" gives object
    // "world.v1" and variable "scale", while a bare "scale" returns false.
    size_t dot = rest.rfind('.');
    if (dot == std::string::npos)
        return false;
    object = rest.substr(0, dot);
    variable = rest.substr(dot + 1);
    return true;
}

// An out_size of 0 writes nothing at all.
void variable_text(char *out, size_t out_size, const char *value) {
    if (out_size > 0)
        _strncpy(out, value, out_size);
}

// ---- The server listing -----------------------------------------------------------------

void set_listing(user_struct *session, bool complete) {
    // Prints straight from config fields rather than the settings table, so a new table row does
    // not appear here unless it is added by hand. "/set server.?" shows only the short form, and a
    // bare /set shows the complete form.
    command_message(session, MESSAGE_NOTICE, "server.name %s", config.name);
    command_message(session, MESSAGE_NOTICE, "server.external_address %s", config.external_address);
    command_message(session, MESSAGE_NOTICE, "server.connection_limit %i", config.connection_limit);
    command_message(session, MESSAGE_NOTICE, "server.connection_timeout %i", config.connection_timeout);
    command_message(session, MESSAGE_NOTICE, "server.restart_deadtime %i", config.restart_deadtime);
    command_message(session, MESSAGE_NOTICE, "server.local_connections %i", config.local_connections);
    command_message(session, MESSAGE_NOTICE, "server.announce_disabled %i", config.announce_disabled);
    command_message(session, MESSAGE_NOTICE, "server.default_rank_name %s", config.default_rank_name);
    command_message(session, MESSAGE_NOTICE, "server.minimum_client_version %i",
                    config.minimum_client_version);
    command_message(session, MESSAGE_NOTICE, "server.online %i", config.online);
    command_message(session, MESSAGE_NOTICE, "server.ansi %i", config.ansi);
    command_message(session, MESSAGE_NOTICE, "server.pause_exit %i", config.pause_exit);
    command_message(session, MESSAGE_NOTICE, "server.debug_mode %i", config.debug_mode);
    command_message(session, MESSAGE_NOTICE, "server.config_sync %i", config.config_sync);
    if (!complete)
        return;
    command_message(session, MESSAGE_NOTICE, "server.type %i", config.type);
    command_message(session, MESSAGE_NOTICE, "usage: set <name> <value>");
}

// ---- Writing ----------------------------------------------------------------------------

void set_server(user_struct *session, const std::string &setting, const char *value) {
    // The table is tried first; "?" is reached only because no row carries that name.
    const char *name = setting.c_str();
    if (config_setting_set(name, value))
        return;
    if (strcmp(name, "?") == 0)
        set_listing(session, false);
    else
        command_message(session, MESSAGE_NOTICE, "The /set command server.[%s] is not valid", name);
}

// Stores a new scale (clamped with a warning) and tells the players on the map.
void set_map_scale(map_struct *map, const char *value) {
    // Non-numeric text reads as 0 and is raised to MAP_SCALE_MIN: "0.05" becomes the minimum and
    // "2" the maximum.
    float scale = variable_float(value);
    if (scale < MAP_SCALE_MIN) {
        log_printf(nullptr, LOG_WARNING,
                   "command_map_create: map scale must be at least 0.1.  Defaulting to 0.1");
        scale = MAP_SCALE_MIN;
    } else if (scale > MAP_SCALE_MAX) {
        log_printf(nullptr, LOG_WARNING,
                   "command_map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0");
        scale = MAP_SCALE_MAX;
    }
    map->scale = scale;
    // Slot 0 is the console session and is skipped. Only connected players standing on this map
    // get the new properties packet and a notice.
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *player = &user[static_cast<size_t>(slot)];
        if (player->current_mode != MODE_CONNECTED || player->map != map)
            continue;
        packet_send(player, packet_map_properties(0, static_cast<double>(scale)));
        command_message(player, MESSAGE_NOTICE, "Map scale has been changed.");
    }
}

// 1 when the map variable was written.
bool set_map_variable(map_struct *map, const char *variable, const char *value) {
    // Each branch parses its own kind; any name not listed returns false without touching the map.
    if (strcmp(variable, "minimum_build_rank_name") == 0) {
        _strncpy(map->minimum_build_rank_name, value, sizeof map->minimum_build_rank_name);
        // The rank takes effect at once; an unknown rank means the default rank, as at load.
        map->minimum_build_rank = rank_find_struct_by_name(map->minimum_build_rank_name);
        if (map->minimum_build_rank == nullptr)
            map->minimum_build_rank = rank_find_struct_by_name(config.default_rank_name);
    } else if (strcmp(variable, "map_journal") == 0) {
        map->map_journal = static_cast<uint8_t>(config_logic_symbol(value));
    } else if (strcmp(variable, "area_map") == 0) {
        map->area_map = config_logic_symbol(value);
    } else if (strcmp(variable, "block_palette_name") == 0) {
        _strncpy(map->block_palette_name, value, sizeof map->block_palette_name);
    } else if (strcmp(variable, "spawn_x") == 0) {
        map->spawn_x = variable_float(value);
    } else if (strcmp(variable, "spawn_y") == 0) {
        map->spawn_y = variable_float(value);
    } else if (strcmp(variable, "spawn_z") == 0) {
        map->spawn_z = variable_float(value);
    } else if (strcmp(variable, "spawn_u") == 0) {
        map->spawn_u = variable_float(value);
    } else if (strcmp(variable, "spawn_v") == 0) {
        map->spawn_v = variable_float(value);
    } else if (strcmp(variable, "scale") == 0) {
        set_map_scale(map, value);
    } else if (strcmp(variable, "violence") == 0) {
        map->violence = static_cast<uint8_t>(config_logic_symbol(value));
    } else if (strcmp(variable, "sealevel") == 0) {
        map->sealevel = command_int(value);
    } else {
        return false;
    }
    // Every accepted write increments save_counter, even one that stores an unchanged value;
    // unknown names returned before reaching this line.
    map->save_counter++;
    return true;
}

// A copy of the value without the blanks around it, for names and list items.
std::string variable_trimmed(const char *value) {
    // strim edits in place, so the value is copied into a writable buffer with its own terminating
    // NUL before trimming.
    std::string copy = value;
    std::vector<char> buffer(copy.begin(), copy.end());
    buffer.push_back('\0');
    strim("lr", buffer.data());
    return std::string(buffer.data());
}

// Logic words go through config_logic_symbol; numbers and text are read leniently. Unlike map
// writes, nothing here increments a counter.
bool set_rank_variable(rank_struct *r, const char *variable, const char *value) {
    if (strcmp(variable, "can_fly") == 0)
        r->can_fly = static_cast<uint8_t>(config_logic_symbol(value));
    else if (strcmp(variable, "can_sonic_fly") == 0)
        r->can_sonic_fly = static_cast<uint8_t>(config_logic_symbol(value));
    else if (strcmp(variable, "can_chat") == 0)
        r->can_chat = static_cast<uint8_t>(config_logic_symbol(value));
    else if (strcmp(variable, "can_build") == 0)
        r->can_build = static_cast<uint8_t>(config_logic_symbol(value));
    else if (strcmp(variable, "can_noclip") == 0)
        r->can_noclip = static_cast<uint8_t>(config_logic_symbol(value));
    else if (strcmp(variable, "color") == 0)
        r->color = static_cast<uint8_t>(command_int(value) + '0');
    else if (strcmp(variable, "promote_to") == 0)
        _strncpy(r->promote_to, value, sizeof r->promote_to);
    else if (strcmp(variable, "cuboid_volume_limit_meters") == 0)
        r->cuboid_volume_limit_meters = variable_double(value);
    else if (strcmp(variable, "cuboid_size_limit_meters") == 0)
        r->cuboid_size_limit_meters = variable_double(value);
    else if (strcmp(variable, "allowed_command_add") == 0)
        rank_command_allowed_add(r, variable_trimmed(value).c_str());
    else if (strcmp(variable, "allowed_command_remove") == 0)
        rank_command_allowed_remove(r, variable_trimmed(value).c_str());
    else if (strcmp(variable, "allowed_commands") == 0)
        rank_command_allowed_set(r, value);
    else if (strcmp(variable, "allowed_menus") == 0)
        rank_menu_allowed_set(r, value);
    else
        return false;
    return true;
}

// Floats are clamped by variable_float and integers by command_int, so any text is accepted and
// non-numbers store 0.
bool set_npc_type_variable(npc_type_struct *type, const char *variable, const char *value) {
    if (strcmp(variable, "skin") == 0)
        _strncpy(type->skin, value, sizeof type->skin);
    else if (strcmp(variable, "speed") == 0)
        type->speed = variable_float(value);
    else if (strcmp(variable, "decay") == 0)
        type->decay = variable_float(value);
    else if (strcmp(variable, "hitpoints") == 0)
        type->hitpoints = command_int(value);
    else if (strcmp(variable, "defense") == 0)
        type->defense = command_int(value);
    else if (strcmp(variable, "strength") == 0)
        type->strength = command_int(value);
    else if (strcmp(variable, "thing_type") == 0)
        type->thing_type = command_int(value);
    else if (strcmp(variable, "attack_range") == 0)
        type->attack_range = command_int(value);
    else if (strcmp(variable, "attack_chance") == 0)
        type->attack_chance = command_int(value);
    else if (strcmp(variable, "sight") == 0)
        type->sight = command_int(value);
    else if (strcmp(variable, "randomness") == 0)
        type->randomness = command_int(value);
    else
        return false;
    return true;
}

// /set name value.
void set_value(user_struct *session, const char *name, const char *value) {
    // The family is the part before the first dot. Only server goes through the settings table;
    // map, rank and npc_type need an object name and then a variable.
    variable_name split = variable_split_family(name);
    const std::string &family = split.family;
    if (family == "server") {
        set_server(session, split.rest, value);
        return;
    }
    if (family == "console") {
        // Only console.nick is writable; any other console.* name is ignored without a message.
        if (split.rest == "nick")
            _strncpy(user[0].chat_name, value, sizeof user[0].chat_name);
        return;
    }
    std::string object, variable;
    if (family == "map") {
        if (!variable_split_object(split.rest, object, variable)) {
            command_message(
                session, MESSAGE_NOTICE,
                "The /set map requires a map name as well as the variable: /set map.something.something "
                "value");
            return;
        }
        // Maps are found by file name, and only among those loaded.
        map_struct *map = map_struct_find_by_filename(object.c_str());
        if (map == nullptr) {
            command_message(session, MESSAGE_NOTICE, "There is no map called '%s' loaded.", object.c_str());
            return;
        }
        if (!set_map_variable(map, variable.c_str(), value))
            command_message(session, MESSAGE_NOTICE, "%s is not a valid map variable.", variable.c_str());
        return;
    }
    if (family == "rank") {
        if (!variable_split_object(split.rest, object, variable)) {
            command_message(session, MESSAGE_NOTICE,
                            "The /set rank requires a rank name as well as the variable: /set "
                            "rank.something.something value");
            return;
        }
        rank_struct *r = rank_find_struct_by_name(object.c_str());
        if (r == nullptr) {
            command_message(session, MESSAGE_NOTICE, "There is no rank called '%s'.", object.c_str());
            return;
        }
        if (!set_rank_variable(r, variable.c_str(), value))
            command_message(session, MESSAGE_NOTICE, "%s is not a valid rank variable.", variable.c_str());
        return;
    }
    if (family == "npc_type") {
        if (!variable_split_object(split.rest, object, variable)) {
            command_message(session, MESSAGE_NOTICE,
                            "The /set npc_type requires a npc type name as well as the variable: /set "
                            "npc_type.something.something value");
            return;
        }
        npc_type_struct *type = npc_find_type_struct_by_name(object.c_str());
        if (type == nullptr) {
            command_message(session, MESSAGE_NOTICE, "There is no npc type called '%s'.", object.c_str());
            return;
        }
        if (!set_npc_type_variable(type, variable.c_str(), value))
            command_message(session, MESSAGE_NOTICE, "%s is not a valid npc type variable.",
                            variable.c_str());
        return;
    }
    // Reached by any family other than the five handled above.
    command_message(session, MESSAGE_NOTICE, "The /set command [%s].[%s] is not valid", family.c_str(),
                    split.rest.c_str());
}

// ---- Reading ----------------------------------------------------------------------------

char *get_server(const std::string &setting, char *out, size_t out_size) {
    // Rows flagged write-only, and unknown names, come back as nullptr.
    return config_setting_get(setting.c_str(), out, out_size);
}

// Also answers the area_* variables, which have no setter, so /set can read them but reports them
// as invalid when written. Unknown names return nullptr without a message of their own, and
// command_set then reports an unknown variable.
char *get_map(const map_struct *map, const char *variable, char *out, size_t out_size) {
    auto integer = [&](long long value) {
        snprintf(out, out_size, "%lli", value);
        return out;
    };
    auto real = [&](float value) {
        snprintf(out, out_size, "%g", static_cast<double>(value));
        return out;
    };
    if (strcmp(variable, "minimum_build_rank_name") == 0) {
        variable_text(out, out_size, map->minimum_build_rank_name);
        return out;
    }
    if (strcmp(variable, "block_palette_name") == 0) {
        variable_text(out, out_size, map->block_palette_name);
        return out;
    }
    if (strcmp(variable, "map_journal") == 0)
        return integer(map->map_journal);
    if (strcmp(variable, "area_map") == 0)
        return integer(map->area_map);
    if (strcmp(variable, "spawn_x") == 0)
        return real(map->spawn_x);
    if (strcmp(variable, "spawn_y") == 0)
        return real(map->spawn_y);
    if (strcmp(variable, "spawn_z") == 0)
        return real(map->spawn_z);
    if (strcmp(variable, "spawn_u") == 0)
        return real(map->spawn_u);
    if (strcmp(variable, "spawn_v") == 0)
        return real(map->spawn_v);
    if (strcmp(variable, "scale") == 0)
        return real(map->scale);
    if (strcmp(variable, "violence") == 0)
        return integer(map->violence);
    if (strcmp(variable, "sealevel") == 0)
        return integer(map->sealevel);
    if (strcmp(variable, "area_num_x") == 0)
        return integer(map->area_num_x);
    if (strcmp(variable, "area_num_y") == 0)
        return integer(map->area_num_y);
    if (strcmp(variable, "area_border_size") == 0)
        return integer(map->area_border_size);
    if (strcmp(variable, "area_x") == 0)
        return integer(map->area_x);
    if (strcmp(variable, "area_y") == 0)
        return integer(map->area_y);
    return nullptr;
}

// Integers are printed through long long, so the unsigned byte flags print as 0 or 1 and color
// prints as its character code.
char *get_rank(const rank_struct *r, const char *variable, char *out, size_t out_size) {
    auto integer = [&](long long value) {
        snprintf(out, out_size, "%lli", value);
        return out;
    };
    if (strcmp(variable, "can_fly") == 0)
        return integer(r->can_fly);
    if (strcmp(variable, "can_sonic_fly") == 0)
        return integer(r->can_sonic_fly);
    if (strcmp(variable, "can_chat") == 0)
        return integer(r->can_chat);
    if (strcmp(variable, "can_build") == 0)
        return integer(r->can_build);
    if (strcmp(variable, "can_noclip") == 0)
        return integer(r->can_noclip);
    if (strcmp(variable, "color") == 0)
        return integer(r->color);
    if (strcmp(variable, "promote_to") == 0) {
        variable_text(out, out_size, r->promote_to);
        return out;
    }
    if (strcmp(variable, "cuboid_volume_limit_meters") == 0) {
        snprintf(out, out_size, "%g", r->cuboid_volume_limit_meters);
        return out;
    }
    if (strcmp(variable, "cuboid_size_limit_meters") == 0) {
        snprintf(out, out_size, "%g", r->cuboid_size_limit_meters);
        return out;
    }
    if (strcmp(variable, "allowed_commands") == 0) {
        // rank_list_text formats the list into out within out_size.
        rank_list_text(r->allowed_commands, out, out_size);
        return out;
    }
    if (strcmp(variable, "allowed_menus") == 0) {
        rank_list_text(r->allowed_menus, out, out_size);
        return out;
    }
    return nullptr;
}

char *get_npc_type(const npc_type_struct *type, const char *variable, char *out, size_t out_size) {
    auto integer = [&](long long value) {
        snprintf(out, out_size, "%lli", value);
        return out;
    };
    if (strcmp(variable, "skin") == 0) {
        variable_text(out, out_size, type->skin);
        return out;
    }
    if (strcmp(variable, "speed") == 0) {
        snprintf(out, out_size, "%g", static_cast<double>(type->speed));
        return out;
    }
    if (strcmp(variable, "decay") == 0) {
        snprintf(out, out_size, "%g", static_cast<double>(type->decay));
        return out;
    }
    if (strcmp(variable, "hitpoints") == 0)
        return integer(type->hitpoints);
    if (strcmp(variable, "defense") == 0)
        return integer(type->defense);
    if (strcmp(variable, "strength") == 0)
        return integer(type->strength);
    if (strcmp(variable, "thing_type") == 0)
        return integer(type->thing_type);
    if (strcmp(variable, "attack_range") == 0)
        return integer(type->attack_range);
    if (strcmp(variable, "attack_chance") == 0)
        return integer(type->attack_chance);
    if (strcmp(variable, "sight") == 0)
        return integer(type->sight);
    if (strcmp(variable, "randomness") == 0)
        return integer(type->randomness);
    return nullptr;
}

} // namespace

// Rejects a null name, a null buffer and a zero size before anything else. Malformed names and
// unknown objects are reported to session; an unknown family returns nullptr silently.
char *variable_get_value(user_struct *session, const char *name, char *out, size_t out_size) {
    if (name == nullptr || out == nullptr || out_size == 0)
        return nullptr;
    variable_name split = variable_split_family(name);
    const std::string &family = split.family;
    if (family == "server")
        return get_server(split.rest, out, out_size);
    if (family == "console") {
        // Any console.* other than nick reads as an empty string rather than as an error.
        variable_text(out, out_size, split.rest == "nick" ? user[0].chat_name : "");
        return out;
    }
    std::string object, variable;
    if (family == "map") {
        if (!variable_split_object(split.rest, object, variable)) {
            command_message(session, MESSAGE_NOTICE,
                            "Map variables require the following format: map.the_map_name.the_variable");
            return nullptr;
        }
        map_struct *map = map_struct_find_by_filename(object.c_str());
        if (map == nullptr) {
            command_message(session, MESSAGE_NOTICE, "There is no map called '%s' loaded.", object.c_str());
            return nullptr;
        }
        return get_map(map, variable.c_str(), out, out_size);
    }
    if (family == "rank") {
        if (!variable_split_object(split.rest, object, variable)) {
            command_message(session, MESSAGE_NOTICE,
                            "rank variables require the following format: rank.the_rank_name.the_variable");
            return nullptr;
        }
        rank_struct *r = rank_find_struct_by_name(object.c_str());
        if (r == nullptr) {
            command_message(session, MESSAGE_NOTICE, "There is no rank called '%s'.", object.c_str());
            return nullptr;
        }
        // An unknown rank variable is reported here; get_map's nullptr for maps carries no such
        // message.
        char *value = get_rank(r, variable.c_str(), out, out_size);
        if (value == nullptr)
            command_message(session, MESSAGE_NOTICE, "%s is not a valid rank variable.", variable.c_str());
        return value;
    }
    if (family == "npc_type") {
        if (!variable_split_object(split.rest, object, variable)) {
            command_message(
                session, MESSAGE_NOTICE,
                "npc_type variables require the following format: npc_type.the_type.the_variable");
            return nullptr;
        }
        npc_type_struct *type = npc_find_type_struct_by_name(object.c_str());
        if (type == nullptr) {
            command_message(session, MESSAGE_NOTICE, "There is no npc type called '%s'.", object.c_str());
            return nullptr;
        }
        char *value = get_npc_type(type, variable.c_str(), out, out_size);
        if (value == nullptr)
            command_message(session, MESSAGE_NOTICE, "%s is not a valid npc type variable.",
                            variable.c_str());
        return value;
    }
    return nullptr;
}

// Returns 0 only when command_allowed refuses; every other path returns 1.
int command_set(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    // A bare /set prints the complete listing, including server.type and the usage line.
    if (arguments == nullptr || arguments[0] == '\0') {
        set_listing(session, true);
        return 1;
    }
    const char *space = strchr(arguments, ' ');
    // With a single word the command is a query: it prints "<name> <value>" or an unknown-variable
    // notice.
    if (space == nullptr) {
        char value[VARIABLE_NAME_MAX];
        if (variable_get_value(session, arguments, value, sizeof value) != nullptr)
            command_message(session, MESSAGE_NOTICE, "%s %s", arguments, value);
        else
            command_message(session, MESSAGE_NOTICE, "%s: unknown variable", arguments);
        return 1;
    }
    // Only the first space separates name from value, so the value keeps its later spaces: "/set
    // server.name My Server" stores "My Server".
    std::string name(arguments, static_cast<size_t>(space - arguments));
    const char *value = space + 1;
    // Changes made by the console session, including those from config.txt at start-up, are not
    // logged.
    if (!command_is_console(session))
        log_printf(session, LOG_NOTE, "command_set: %s %s", name.c_str(), value);
    set_value(session, name.c_str(), value);
    return 1;
}

// Matching is case-insensitive on the trimmed word, so " Yes " gives 1. Null reads as "", and any
// unknown word, "2" for instance, gives 0 along with a warning.
int config_logic_symbol(const char *text) {
    static const char *const yes[] = {"1", "true", "on", "yes"};
    static const char *const no[] = {"0", "false", "off", "no"};
    if (text == nullptr)
        text = "";
    // Blanks around the word (a value typed with a trailing space) do not change it.
    std::string word = variable_trimmed(text);
    for (const char *candidate : yes)
        if (strcasecmp(word.c_str(), candidate) == 0)
            return 1;
    for (const char *candidate : no)
        if (strcasecmp(word.c_str(), candidate) == 0)
            return 0;
    log_printf(nullptr, LOG_WARNING, "Unknown logic symbol [%s].", text);
    return 0;
}

// Returns the state reached: 0 after going offline, 1 after going online, -1 when binding fails.
// When maps or palettes are missing it stays offline and returns 0.
int config_server_online(int online) {
    if (config.online && !online) {
        socket_listener_unbind();
        config.online = 0;
        log_printf(nullptr, LOG_WARNING, "server.online:  Offline.");
        g_force_announcement = 1;
        return 0;
    }
    if (!config.online && online) {
        int result = config.online;
        // Going online needs at least one active map and one active texture palette; otherwise
        // config.online stays 0.
        if (map_count_active() <= 0) {
            log_printf(
                nullptr, LOG_WARNING,
                "server.online: No maps are currently loaded; the map server must have at least one map "
                "available before allowing connections.");
        } else if (texture_palette_count_active() <= 0) {
            log_printf(
                nullptr, LOG_WARNING,
                "server.online: No textures are currently loaded; the map server must have at least one "
                "texture palette available before allowing connections.");
        } else {
            // The listener is unbound first, so the bind always starts with no listener held.
            socket_listener_unbind();
            if (socket_listener_bind()) {
                config.online = 1;
                log_printf(nullptr, LOG_WARNING, "server.online: Online.");
                result = 1;
            } else {
                log_printf(
                    nullptr, LOG_WARNING,
                    "server.online: The server could not go online.  Check the console or log file for "
                    "details.");
                result = -1;
            }
        }
        // The announcement is forced on every attempt to go online, whether it succeeded or not.
        g_force_announcement = 1;
        return result;
    }
    // Asking for the current state changes nothing and returns it.
    log_printf(nullptr, LOG_WARNING, "server.online: no change");
    return config.online;
}
