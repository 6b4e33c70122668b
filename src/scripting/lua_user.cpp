// Script functions about players: reading and changing their fields, messages and dialogs,
// moderation, moving them, the packets a script may send to one player and the menu packets.
//
// A player parameter names a session (any case) that is neither free nor leaving; a few
// functions only take players in the game (mode 3). Texts a script passes may come from
// players: they are always handed on as values ("%s"), never as formats.
#include <lua.hpp>

#include <cstring>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "scripting/lua_internal.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"
#include "world/map_journal.h"

namespace {

// Logs that the player a function was given is not there.
void player_missing(const char *message, const char *name) { lua_log_missing(message, name); }

// ---- Player fields ----------------------------------------------------------------------------

// Pushes a fixed-size text field.
template <size_t N> void push_field(lua_State *state, const char (&value)[N]) {
    lua_pushlstring(state, value, strnlen(value, N));
}

// zav_user_get(player, field): the field's value; nil for an unknown field, nothing for an
// unknown player.
int lua_user_get(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_get");
    const char *name = nullptr, *field = nullptr;
    if (!lua_parameter_expand(state, "lua_user_get", "ss", &name, &field)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_get: %s is not connected", name);
        return 0;
    }
    if (strcmp(field, "current_mode") == 0) {
        lua_pushinteger(state, session->current_mode);
    } else if (strcmp(field, "name") == 0) {
        push_field(state, session->name);
    } else if (strcmp(field, "chat_name") == 0) {
        if (session->chat_name[0] != '\0') {
            push_field(state, session->chat_name);
        } else {
            push_field(state, session->name);
        }
    } else if (strcmp(field, "ip_address") == 0) {
        push_field(state, session->ip_address);
    } else if (strcmp(field, "rank_name") == 0) {
        push_field(state, session->rank_name);
    } else if (strcmp(field, "uid") == 0) {
        lua_pushinteger(state, session->uid);
    } else if (strcmp(field, "color") == 0) {
        lua_pushstring(state, lua_snapshot_color(session->color));
    } else if (strcmp(field, "socket") == 0) {
        lua_pushinteger(state, session->socket);
    } else if (strcmp(field, "new") == 0) {
        lua_pushinteger(state, session->new_user ? 1 : 0);
    } else if (strcmp(field, "client_version") == 0) {
        lua_pushinteger(state, session->client_version);
    } else if (strcmp(field, "skin_name") == 0) {
        push_field(state, session->skin_name);
    } else if (strcmp(field, "map_id") == 0) {
        lua_pushinteger(state, session->map ? session->map->id : -1);
    } else if (strcmp(field, "who_enabled") == 0) {
        lua_pushinteger(state, session->who_enabled);
    } else if (strcmp(field, "position_x") == 0) {
        lua_pushnumber(state, session->position_x);
    } else if (strcmp(field, "position_y") == 0) {
        lua_pushnumber(state, session->position_y);
    } else if (strcmp(field, "position_z") == 0) {
        lua_pushnumber(state, session->position_z);
    } else if (strcmp(field, "position_u") == 0) {
        lua_pushnumber(state, session->position_u);
    } else if (strcmp(field, "position_v") == 0) {
        lua_pushnumber(state, session->position_v);
    } else {
        log_printf(nullptr, LOG_WARNING, "lu_user_get: %s is unknown.", field);
        lua_pushnil(state);
    }
    return 1;
}

// Gives the player the skin of that name from its map's palette and shows it to the others.
void user_skin_set(user_struct *session, const char *skin_name) {
    char wanted[32];
    _strncpy(wanted, skin_name, sizeof wanted);
    palette_struct *palette = session->map ? session->map->palette : nullptr;
    int skin = texture_skin_find(palette, wanted);
    if (skin < 0) {
        log_printf(session, LOG_WARNING, "zav_user_set: skin not found");
        return;
    }
    const skin_struct &found = palette->skins[static_cast<size_t>(skin)];
    _strncpy(session->skin_name, found.name, sizeof session->skin_name);
    session->skin_id = found.texture ? found.texture->id : -1;
    // Player id 0 means "yourself" to a client: the console (slot 0) is shown to nobody.
    if (session->map && session->index != 0)
        (void)packet_broadcast(session->map, MODE_CONNECTED, session,
                               packet_player_properties(session->index, session->skin_id));
}

// zav_user_set(player, field, value): the value; nothing for an unknown player or field, or a
// value of the wrong kind.
int lua_user_set(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_set");
    const char *name = nullptr, *field = nullptr;
    if (!lua_parameter_expand_before(state, "lua_user_set", "ss", 1, &name, &field)) return 0;
    int value = lua_gettop(state);
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_set: %s is not connected", name);
        return 0;
    }
    int numeric = strcmp(field, "current_mode") == 0 || strcmp(field, "color") == 0 ||
                  strcmp(field, "who_enabled") == 0;
    int text = strcmp(field, "name") == 0 || strcmp(field, "skin_name") == 0 ||
               strcmp(field, "error_message") == 0;
    if (!numeric && !text) {
        log_printf(nullptr, LOG_DEBUG, "[%s]", field);
        return 0;
    }
    if (numeric && !lua_isnumber(state, value)) {
        log_printf(nullptr, LOG_WARNING, "lua_user_set: %s must have a number assigned to it", field);
        return 0;
    }
    if (text && !lua_isstring(state, value)) {
        log_printf(nullptr, LOG_WARNING, "lua_user_set: %s must have a string assigned to it", field);
        return 0;
    }
    lua_pushvalue(state, value); // the result; a number stays a number
    if (strcmp(field, "current_mode") == 0) {
        int mode = lua_number_to_int(lua_tonumber(state, value));
        // Mode 0 marks a slot free: set on a live connection it would hand the slot, its
        // socket and buffers to the next connection. Only the modes of a live session are taken,
        // and the console (which has no connection) stays as it is.
        if (mode < MODE_AUTHENTICATING || mode > MODE_SWITCHING_MAP || session == &user[0]) {
            log_printf(session, LOG_WARNING, "lua_user_set: %i is not the mode of a live session", mode);
            lua_pop(state, 1);
            return 0;
        }
        session->current_mode = mode;
    } else if (strcmp(field, "color") == 0) {
        session->color = static_cast<uint8_t>(lua_number_to_int(lua_tonumber(state, value)));
    } else if (strcmp(field, "who_enabled") == 0) {
        session->who_enabled = lua_number_to_int(lua_tonumber(state, value));
    } else if (strcmp(field, "name") == 0) {
        _strncpy(session->name, lua_tostring(state, value), USER_NAME_MAX + 1);
    } else if (strcmp(field, "error_message") == 0) {
        _strncpy(session->error_message, lua_tostring(state, value), sizeof session->error_message);
    } else {
        user_skin_set(session, lua_tostring(state, value));
    }
    return 1;
}

// ---- Messages and dialogs ---------------------------------------------------------------------

// zav_user_send_message(player, text): a server message to one player.
int lua_user_message(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_message");
    const char *name = nullptr, *text = nullptr;
    if (!lua_parameter_expand(state, "lua_user_message", "ss", &name, &text)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_message: %s is not connected", name);
        return 0;
    }
    user_message(session, MESSAGE_SERVER, "%s", text);
    return 0;
}

// zav_user_send_message_broadcast(sender, text): a message to everyone from that player, or from
// no one when the sender is "null".
int lua_user_message_broadcast(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_message_broadcast");
    const char *name = nullptr, *text = nullptr;
    if (!lua_parameter_expand(state, "lua_user_message_broadcast", "ss", &name, &text)) return 0;
    user_struct *sender = nullptr;
    if (strcasecmp(name, "null") != 0) {
        sender = lua_player_find(name);
        if (!sender) {
            log_printf(nullptr, LOG_WARNING, "%s: %s is not connected", "lua_user_message_broadcast", name);
            return 0;
        }
    }
    user_message_broadcast(sender, 0, "%s", text);
    return 0;
}

// zav_user_chat_private(player, text): the text as the player's private message ("name text").
int lua_user_chat_private(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_chat_private");
    const char *name = nullptr, *text = nullptr;
    if (!lua_parameter_expand(state, "lua_user_chat_private", "ss", &name, &text)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_chat_private: %s is not connected", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    user_chat_private(session, text);
    lua_pushnumber(state, 1);
    return 1;
}

// zav_user_message_dialog(player, text): a message box titled "Message" with an "OK" button.
int lua_user_message_dialog(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_message_dialog");
    const char *name = nullptr, *text = nullptr;
    if (!lua_parameter_expand(state, "lua_user_message_dialog", "ss", &name, &text)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_message_dialog: %s is not connected", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    (void)menu_dialog(session, MENU_OPEN, "Message", text, "OK");
    lua_pushnumber(state, 1);
    return 1;
}

// The message file functions: the file must stay below the server's directory.
int user_message_file(lua_State *state, const char *function, const char *missing, int dialog) {
    log_printf(nullptr, LOG_DEBUG, "%s", function);
    const char *name = nullptr, *file = nullptr;
    if (!lua_parameter_expand(state, function, "ss", &name, &file)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing(missing, name);
        lua_pushnumber(state, 0);
        return 1;
    }
    if (file[0] == '\0' || !lua_path_contained(file, 1)) {
        log_printf(session, LOG_WARNING, "%s: Refusing message file %s: it must be a file below the server's directory",
                   function, file);
        lua_pushnumber(state, 0);
        return 1;
    }
    if (dialog) {
        (void)user_show_message_file_dialog(session, file);
    } else {
        (void)user_show_message_file(session, file);
    }
    lua_pushnumber(state, 1);
    return 1;
}

// zav_user_show_message_file(player, file): the file's lines as messages.
int lua_user_show_message_file(lua_State *state) {
    return user_message_file(state, "lua_user_show_message_file", "lua_show_message_file: %s is not connected", 0);
}

// zav_user_show_message_file_dialog(player, file): the file in a message box.
int lua_user_show_message_file_dialog(lua_State *state) {
    return user_message_file(state, "lua_user_show_message_file_dialog",
                             "lua_show_message_file_dialog: %s is not connected", 1);
}

// ---- Moderation -------------------------------------------------------------------------------

// Kick, ban and IP ban: (acting player, target, reason); 1 when the acting player exists.
int user_moderate(lua_State *state, const char *function, int (*operation)(user_struct *, int, const char *)) {
    log_printf(nullptr, LOG_DEBUG, "%s", function);
    const char *actor_name = nullptr, *target = nullptr, *reason = nullptr;
    if (!lua_parameter_expand(state, function, "sss", &actor_name, &target, &reason)) return 0;
    user_struct *actor = lua_player_find(actor_name);
    if (!actor) {
        log_printf(nullptr, LOG_WARNING, "%s: %s is not connected", function, actor_name);
        lua_pushnumber(state, 0);
        return 1;
    }
    int uid = 0;
    if (!user_id_by_name(nullptr, target, &uid)) {
        user_message(actor, MESSAGE_NOTICE, "%s does not appear to be a user; did you spell it correctly?", target);
    } else {
        (void)operation(actor, uid, reason);
    }
    lua_pushnumber(state, 1);
    return 1;
}

int lua_user_kick(lua_State *state) { return user_moderate(state, "lua_user_kick", user_kick); }
int lua_user_ban(lua_State *state) { return user_moderate(state, "lua_user_ban", user_ban); }
int lua_user_ipban(lua_State *state) { return user_moderate(state, "lua_user_ipban", user_ipban); }

// The PACKET_DISCONNECT reasons a script names by word.
struct disconnect_reason_row {
    const char *word;
    int code;
};
const disconnect_reason_row disconnect_reasons[] = {
    {"ERROR", 1}, {"REBOOT", 2}, {"FULL", 3}, {"IDLE", 4}, {"KICK", 5}, {"BAN", 6}, {"RANDOM", 7},
};

// zav_user_disconnect(player, reason word, number, message).
int lua_user_disconnect(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_disconnect");
    const char *name = nullptr, *word = nullptr, *message = nullptr;
    int number = 0;
    if (!lua_parameter_expand(state, "lua_user_disconnect", "ssns", &name, &word, &number, &message)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_disconnect: %s is not connected", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    if (session == &user[0]) {
        // The console has no connection; leaving it would only stop its commands.
        log_printf(nullptr, LOG_WARNING, "lua_user_disconnect: the console cannot be disconnected");
        lua_pushnumber(state, 0);
        return 1;
    }
    int reason = -1;
    for (const disconnect_reason_row &row : disconnect_reasons) {
        if (strcasecmp(row.word, word) == 0) reason = row.code;
    }
    if (reason < 0) {
        log_printf(nullptr, LOG_WARNING, "lua_user_disconnect: %s is not a valid reason; defaulting to NULL.", word);
        reason = 0;
    }
    user_disconnect(session, reason, number, message);
    lua_pushnumber(state, 1);
    return 1;
}

// ---- Moving and acting players ----------------------------------------------------------------

// zav_user_map_switch(player, map): moves the player to the loaded map of that file name.
int lua_user_map_switch(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_map_switch");
    const char *name = nullptr, *map_name = nullptr;
    if (!lua_parameter_expand(state, "lua_user_map_switch", "ss", &name, &map_name)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_map_switch: %s is not connected", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    int result = 0;
    if (session == &user[0]) {
        // The console has no client to stream a map to: it only stands on the map.
        map_struct *map = map_struct_find_by_filename(map_name);
        if (map && map->data) {
            session->map = map;
            result = 1;
        }
    } else {
        result = user_map_switch(session, map_name);
    }
    lua_pushnumber(state, result);
    return 1;
}

// zav_user_teleport(player, x, y, z, u, v): moves the player; everybody on its map sees it.
int lua_user_teleport(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_teleport");
    const char *name = nullptr;
    float x = 0, y = 0, z = 0, u = 0, v = 0;
    if (!lua_parameter_expand(state, "lua_user_teleport", "sfffff", &name, &x, &y, &z, &u, &v)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_teleport: user %s is not connected", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    session->position_x = x;
    session->position_y = y;
    session->position_z = z;
    session->position_u = u;
    session->position_v = v;
    (void)packet_send(session, packet_move_player(x, y, z, u, v, 0));
    // Player id 0 means "yourself" to a client: moving the console (slot 0) moves nobody else.
    if (session->map && session->index != 0)
        (void)packet_broadcast(session->map, -1, nullptr, packet_move_player(x, y, z, u, v, session->index));
    lua_pushnumber(state, 1);
    return 1;
}

// zav_user_undo(player, seconds): reverts the player's recent edits.
int lua_user_undo(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_undo");
    const char *name = nullptr;
    int seconds = 0;
    if (!lua_parameter_expand(state, "lua_user_undo", "sn", &name, &seconds)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_undo: %s is not connected.", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    map_undo_undo(session, seconds > 0 ? seconds : 1);
    lua_pushnumber(state, 1);
    return 1;
}

// zav_user_afk(player, message): toggles the away mark of a player in the game.
int lua_user_afk(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_afk");
    const char *name = nullptr, *message = nullptr;
    if (!lua_parameter_expand(state, "lua_user_afk", "ss", &name, &message)) return 0;
    user_struct *session = lua_player_find_playing(name);
    if (!session) {
        player_missing("lua_user_afk: user %s is not connected", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    user_afk_toggle(session, message);
    lua_pushnumber(state, 1);
    return 1;
}

// zav_user_command_allowed(player, command): 1 when the player's rank may use the command.
int lua_user_command_allowed(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_command_allowed");
    const char *name = nullptr, *command = nullptr;
    if (!lua_parameter_expand(state, "lua_user_command_allowed", "ss", &name, &command)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_user_command_allowed: %s is not connected.", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    lua_pushnumber(state, rank_command_allowed(session->rank_entry, command) ? 1 : 0);
    return 1;
}

// zav_user_is_connected(name): 1 when a player of that name is in the game.
int lua_user_is_connected(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_is_connected");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_user_rank_required", "s", &name)) return 0;
    lua_pushnumber(state, lua_player_find_playing(name) ? 1 : 0);
    return 1;
}

// zav_user_valid(name): 1 when a user of that name is known (in the game or in user.txt).
int lua_user_valid(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_valid");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_user_valid", "s", &name)) return 0;
    int uid = 0;
    lua_pushnumber(state, user_id_by_name(nullptr, name, &uid) ? 1 : 0);
    return 1;
}

// zav_global_connected_users(table): the names of the players in the game at 1, 2, ...; their
// count.
int lua_global_connected_users(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_global_connected_users");
    int table = lua_gettop(state);
    if (table < 1 || lua_type(state, table) != LUA_TTABLE) {
        log_printf(nullptr, LOG_WARNING, " lua_global_connected_users: Parameter must be a table");
        return 0;
    }
    int count = 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &session = user[static_cast<size_t>(slot)];
        if (session.current_mode != MODE_CONNECTED) continue;
        lua_pushlstring(state, session.name, strnlen(session.name, sizeof session.name));
        lua_rawseti(state, table, ++count);
    }
    lua_pushnumber(state, count);
    return 1;
}

// ---- Packets to one player --------------------------------------------------------------------

// zav_user_send_move_player(player, x, y, z, u, v, id).
int lua_send_move_player(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_send_move_player");
    const char *name = nullptr;
    int x = 0, y = 0, z = 0, u = 0, v = 0, id = 0;
    if (!lua_parameter_expand(state, "lua_send_move_player", "snnnnnn", &name, &x, &y, &z, &u, &v, &id)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_send_player_announce: %s is not connected", name);
        return 0;
    }
    (void)packet_send(session, packet_move_player(x, y, z, u, v, id));
    return 0;
}

// zav_user_send_player_announce(player, model, id, name): PACKET_ANNOUNCE_PLAYER.
int lua_send_player_announce(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_send_player_announce");
    const char *name = nullptr, *shown = nullptr;
    int model = 0, id = 0;
    if (!lua_parameter_expand(state, "lua_send_player_announce", "snns", &name, &model, &id, &shown)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_send_player_announce: %s is not connected", name);
        return 0;
    }
    (void)packet_send(session, packet_announce_player(id, model, shown));
    return 0;
}

// zav_user_send_player_denounce(player, id): PACKET_DENOUNCE_PLAYER.
int lua_send_player_denounce(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_send_player_denounce");
    const char *name = nullptr;
    int id = 0;
    if (!lua_parameter_expand(state, "lua_send_player_denounce", "sn", &name, &id)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_send_player_announce: %s is not connected", name);
        return 0;
    }
    (void)packet_send(session, packet_denounce_player(id));
    return 0;
}

// zav_user_send_packet_map_modify(player, x, y, z, block): one cell as this player sees it.
int lua_send_packet_map_modify(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_send_packet_map_modify");
    const char *name = nullptr;
    int x = 0, y = 0, z = 0, block = 0;
    if (!lua_parameter_expand(state, "lua_send_packet_map_modify", "snnnn", &name, &x, &y, &z, &block)) return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("zav_packet_send: %s is not connected", name);
        return 0;
    }
    log_printf(session, LOG_DEBUG, "[%s] %ix%ix%i: %i", session->name, x, y, z, block);
    (void)packet_send(session, packet_map_modify(x, y, z, block, 0));
    return 0;
}

// zav_user_send_map_region(player, x1, y1, z1, x2, y2, z2): every cell of the box of the
// player's own map as it is, one PACKET_MAP_MODIFY each. Cells outside the map are skipped; the
// sending stops when the player stops reading (its output passed the cap), and the script is
// stopped when its time budget is spent.
int lua_send_map_region(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_send_map_region");
    const char *name = nullptr;
    int x1 = 0, y1 = 0, z1 = 0, x2 = 0, y2 = 0, z2 = 0;
    if (!lua_parameter_expand(state, "lua_send_map_region", "snnnnnn", &name, &x1, &y1, &z1, &x2, &y2, &z2))
        return 0;
    user_struct *session = lua_player_find(name);
    if (!session) {
        player_missing("lua_send_map_region: %s is not connected", name);
        return 0;
    }
    map_struct *map = lua_player_map(session);
    if (!map || x2 < x1) return 0;
    int sent = 0;
    for (int x = x1 < 0 ? 0 : x1; x <= x2 && x < map->dimension_x; x++) {
        for (int y = y1 < 0 ? 0 : y1; y <= y2 && y < map->dimension_y; y++) {
            for (int z = z1 < 0 ? 0 : z1; z <= z2 && z < map->dimension_z; z++) {
                (void)packet_send(session, packet_map_modify(x, y, z, map_get(map, x, y, z), 0));
                if (++sent % LUA_CELLS_PER_TIME_CHECK != 0) continue;
                if (session->current_mode == MODE_DISCONNECTING) return 0;
                if (lua_time_left() < 0) lua_time_up(state);
            }
        }
    }
    return 0;
}

// ---- Menu packets -----------------------------------------------------------------------------
// Sent straight to the player, outside its menu stack.

// The player of a menu function, or nullptr (logged with the function's name).
user_struct *menu_player(const char *function, const char *name) {
    user_struct *session = lua_player_find(name);
    if (!session) log_printf(nullptr, LOG_WARNING, "%s: %s is not connected", function, name);
    return session;
}

// zav_user_menu_reset(player, menu, width, height, style).
int lua_user_menu_reset(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_menu_reset");
    const char *name = nullptr;
    int a = 0, b = 0, c = 0, d = 0;
    if (!lua_parameter_expand(state, "lua_user_menu_reset", "snnnn", &name, &a, &b, &c, &d)) return 0;
    if (user_struct *session = menu_player("lua_user_menu_reset", name))
        (void)packet_send(session, packet_menu_reset(a, b, c, d));
    return 0;
}

// zav_user_menu_text(player, id, x, y, text).
int lua_user_menu_text(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_menu_text");
    const char *name = nullptr, *text = nullptr;
    int id = 0, x = 0, y = 0;
    if (!lua_parameter_expand(state, "lua_user_menu_text", "snnns", &name, &id, &x, &y, &text)) return 0;
    if (user_struct *session = menu_player("lua_user_menu_text", name))
        (void)packet_send(session, packet_menu_text(id, x, y, text));
    return 0;
}

// The link, check box and radio button functions share their parameters:
// (player, id, x, y, name, value, state, text).
int menu_choice(lua_State *state, const char *function,
                packet_payload (*encode)(int, int, int, int, int, int, const char *)) {
    log_printf(nullptr, LOG_DEBUG, "%s", function);
    const char *name = nullptr, *text = nullptr;
    int id = 0, x = 0, y = 0, choice = 0, value = 0, marked = 0;
    if (!lua_parameter_expand(state, function, "snnnnnns", &name, &id, &x, &y, &choice, &value, &marked, &text))
        return 0;
    if (user_struct *session = menu_player(function, name))
        (void)packet_send(session, encode(id, x, y, choice, value, marked, text));
    return 0;
}

int lua_user_menu_link(lua_State *state) { return menu_choice(state, "lua_user_menu_link", packet_menu_link); }
int lua_user_menu_check(lua_State *state) { return menu_choice(state, "lua_user_menu_check", packet_menu_check); }
int lua_user_menu_radio(lua_State *state) { return menu_choice(state, "lua_user_menu_radio", packet_menu_radio); }

// zav_user_menu_button(player, id, x, y, name, value, width, pressed, text).
int lua_user_menu_button(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_menu_button");
    const char *name = nullptr, *text = nullptr;
    int id = 0, x = 0, y = 0, choice = 0, value = 0, width = 0, pressed = 0;
    if (!lua_parameter_expand(state, "lua_user_menu_button", "snnnnnnns", &name, &id, &x, &y, &choice, &value,
                              &width, &pressed, &text))
        return 0;
    if (user_struct *session = menu_player("lua_user_menu_button", name))
        (void)packet_send(session, packet_menu_button(id, x, y, choice, value, width, pressed, text));
    return 0;
}

// zav_user_menu_input(player, id, x, y, name, value, width, text): the maximum length and the
// byte after it, which the script does not give, are sent as 0.
int lua_user_menu_input(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_menu_input");
    const char *name = nullptr, *text = nullptr;
    int id = 0, x = 0, y = 0, choice = 0, value = 0, width = 0;
    if (!lua_parameter_expand(state, "lua_user_menu_input", "snnnnnns", &name, &id, &x, &y, &choice, &value, &width,
                              &text))
        return 0;
    if (user_struct *session = menu_player("lua_user_menu_input", name))
        (void)packet_send(session, packet_menu_input(id, x, y, choice, value, width, 0, text));
    return 0;
}

// zav_user_menu_kill(player): closes the player's menu; its menu stack stays.
int lua_user_menu_kill(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_menu_kill");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_user_menu_kill", "s", &name)) return 0;
    if (user_struct *session = menu_player("lua_user_menu_kill", name)) (void)menu_kill(session);
    return 0;
}

// zav_user_menu_map_loading(player, text, progress): PACKET_MAP_LOADING.
int lua_user_menu_map_loading(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_user_menu_map_loading");
    const char *name = nullptr, *text = nullptr;
    int progress = 0;
    if (!lua_parameter_expand(state, "lua_user_menu_map_loading", "ssn", &name, &text, &progress)) return 0;
    if (user_struct *session = menu_player("lua_user_menu_map_loading", name))
        (void)packet_send(session, packet_map_loading(progress, text));
    return 0;
}

const luaL_Reg user_functions[] = {
    {"zav_user_get", lua_user_get},
    {"zav_user_set", lua_user_set},
    {"zav_user_send_message", lua_user_message},
    {"zav_user_send_message_broadcast", lua_user_message_broadcast},
    {"zav_user_chat_private", lua_user_chat_private},
    {"zav_user_message_dialog", lua_user_message_dialog},
    {"zav_user_show_message_file", lua_user_show_message_file},
    {"zav_user_show_message_file_dialog", lua_user_show_message_file_dialog},
    {"zav_user_kick", lua_user_kick},
    {"zav_user_ban", lua_user_ban},
    {"zav_user_ipban", lua_user_ipban},
    {"zav_user_disconnect", lua_user_disconnect},
    {"zav_user_map_switch", lua_user_map_switch},
    {"zav_user_teleport", lua_user_teleport},
    {"zav_user_undo", lua_user_undo},
    {"zav_user_afk", lua_user_afk},
    {"zav_user_command_allowed", lua_user_command_allowed},
    {"zav_user_is_connected", lua_user_is_connected},
    {"zav_user_valid", lua_user_valid},
    {"zav_global_connected_users", lua_global_connected_users},
    {"zav_user_send_move_player", lua_send_move_player},
    {"zav_user_send_player_announce", lua_send_player_announce},
    {"zav_user_send_player_denounce", lua_send_player_denounce},
    {"zav_user_send_packet_map_modify", lua_send_packet_map_modify},
    {"zav_user_send_map_region", lua_send_map_region},
    {"zav_user_menu_reset", lua_user_menu_reset},
    {"zav_user_menu_text", lua_user_menu_text},
    {"zav_user_menu_link", lua_user_menu_link},
    {"zav_user_menu_check", lua_user_menu_check},
    {"zav_user_menu_radio", lua_user_menu_radio},
    {"zav_user_menu_button", lua_user_menu_button},
    {"zav_user_menu_input", lua_user_menu_input},
    {"zav_user_menu_kill", lua_user_menu_kill},
    {"zav_user_menu_map_loading", lua_user_menu_map_loading},
};

} // namespace

void lua_register_user_functions(lua_State *state) {
    for (const luaL_Reg &function : user_functions) lua_register(state, function.name, function.func);
}
