// Player presence: the transfers that bring a player onto a map (after login and after a map
// switch), announcing players to each other, spawning, relaying positions, the away mark,
// damage, message files and the session lookups by name and id. Main thread only; the map
// stream itself comes from the map compression thread, which is only started and polled here.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "npcs/npc.h"
#include "palettes/texture.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/event.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

namespace {

constexpr int PLAYER_MODEL = 9;                   // the model id of a player in PACKET_ANNOUNCE_PLAYER
constexpr double PLAYER_UPDATE_INTERVAL = 0.125;  // at most eight position batches a second per map
constexpr size_t MESSAGE_FILE_LINE_MAX = 254;     // characters per chat line of a message file
constexpr size_t MESSAGE_FILE_DIALOG_MAX = 65536; // bytes of a message file shown in a dialog
constexpr const char *TEXT_DECOMPRESSING = "Decompressing map";
constexpr const char *TEXT_TEXTURES = "Sending Textures";

enum login_steps {
    LOGIN_STEP_START = 0,
    LOGIN_STEP_STREAM = 1,
    LOGIN_STEP_PALETTE = 2,
    LOGIN_STEP_ABILITIES = 3,
    LOGIN_STEP_FINISH = 4,
};

bool session_in_game(const user_struct &session) {
    return session.current_mode == MODE_CONNECTED;
}

void position_get(const user_struct *session, float out[5]) {
    out[0] = session->position_x;
    out[1] = session->position_y;
    out[2] = session->position_z;
    out[3] = session->position_u;
    out[4] = session->position_v;
}

// The palette of the session's map, as the post-login transfer and the map switch send it.
// "Sending Textures" belongs to the post-login transfer only; a map switch goes straight from
// "Decompressing map" to the palette.
void send_palette(user_struct *session, bool after_login) {
    if (after_login)
        (void)packet_send(session, packet_map_loading(255, TEXT_TEXTURES));
    (void)texture_send_texture_info(session);
    (void)texture_send_block_groups(session);
    (void)texture_send_blocks(session);
    (void)texture_send_skybox_info(session);
}

// Starts the map stream: on an area map the player gets a plot first.
void start_map_stream(user_struct *session) {
    if (map_is_area_map(session->map))
        area_load_player(session);
    (void)map_compress_send(session, 1);
}

// Relays the position of every in-game session on each map whose batch is due; `force` sends
// unchanged positions too. Maps are visited in slot order and the visit stops at the first
// map whose batch is not yet due, so all maps keep one common rhythm.
void player_updates(int force) {
    double now = easy_time();
    for (map_struct &map : map_array) {
        if (!map.active)
            continue;
        if (map.next_player_update > now)
            break;
        for (int slot = 1; slot < USER_MAX; slot++) {
            user_struct *session = &user[static_cast<size_t>(slot)];
            if (!session_in_game(*session) || session->map != &map)
                continue;
            float position[5];
            position_get(session, position);
            if (!force && memcmp(position, session->last_sent_position, sizeof position) == 0)
                continue;
            memcpy(session->last_sent_position, position, sizeof position);
            log_printf(session, LOG_DEBUG, "send player update for %i", slot);
            (void)packet_broadcast(
                &map, MODE_CONNECTED, session,
                packet_move_player(position[0], position[1], position[2], position[3], position[4], slot));
        }
        map.next_player_update = now + PLAYER_UPDATE_INTERVAL;
    }
}

// Waits for a send that is still running for the session (one abandoned by an earlier map
// switch), then starts the map switch transfer afresh.
int user_send_map_wait(user_struct *session, int) {
    if (map_compress_send(session, 0))
        user_set_write_event(session, user_send_map);
    return 0;
}

} // namespace

// ---- Transfers --------------------------------------------------------------------------

int user_send_crap(user_struct *session, int) {
    switch (session->login_step) {
    case LOGIN_STEP_START:
        // A send abandoned by an earlier switch still holds the compression record.
        if (!map_compress_send(session, 0))
            return 0;
        start_map_stream(session);
        session->login_step = LOGIN_STEP_STREAM;
        return 0;
    case LOGIN_STEP_STREAM:
        if (map_compress_send(session, 0)) {
            (void)packet_send(session, packet_map_loading(255, TEXT_DECOMPRESSING));
            session->login_step = LOGIN_STEP_PALETTE;
        }
        return 0;
    case LOGIN_STEP_PALETTE:
        send_palette(session, true);
        session->login_step = LOGIN_STEP_ABILITIES;
        return 0;
    case LOGIN_STEP_ABILITIES:
        user_send_player_abilities(session);
        session->login_step = LOGIN_STEP_FINISH;
        return 0;
    default: {
        static const uint8_t map_ready[] = {'U'};
        (void)packet_send(session, packet_ping_request(map_ready, sizeof map_ready));
        (void)packet_send(session, packet_map_loading(0, nullptr));
        session->write_handler = nullptr;
        session->write_handler_first = 1;
        session->login_step = LOGIN_STEP_START;
        return 0;
    }
    }
}

int user_map_switch(user_struct *session, const char *map_name) {
    if (session == nullptr)
        return 0;
    map_struct *target = map_name != nullptr ? map_struct_find_by_filename(map_name) : nullptr;
    if (target == nullptr || target->data == nullptr) {
        user_message(session, MESSAGE_NOTICE, "no map named %s exists.", map_name != nullptr ? map_name : "");
        return 0;
    }
    if (map_struct *old = session->map) {
        (void)packet_broadcast(old, MODE_CONNECTED, session, packet_denounce_player(session->index));
        user_message_broadcast(session, MESSAGE_SERVER, "%s is switching from map %s to %s.", session->name,
                               old->file, target->file);
    }
    user_map_set(session, target); // a map send of the old map may be checking it
    session->skin_id =
        target->palette != nullptr ? skin_texture_find_id_by_name(target->palette, session->skin_name) : -1;
    user_mode_set(session, MODE_SWITCHING_MAP);
    session->login_step = LOGIN_STEP_START;
    user_set_write_event(session, user_send_map);
    (void)lua_hook_call("zav_user_event_map_switch", session);
    return 1;
}

int user_send_map(user_struct *session, int first_call) {
    if (first_call) {
        if (!map_compress_send(session, 0)) {
            // The send of the previous map has not noticed the switch yet.
            session->write_handler = user_send_map_wait;
            return 0;
        }
        start_map_stream(session);
        return 0;
    }
    if (map_compress_send(session, 0)) {
        (void)packet_send(session, packet_map_loading(255, TEXT_DECOMPRESSING));
        user_set_write_event(session, user_send_block_data);
    }
    return 0;
}

int user_send_block_data(user_struct *session, int) {
    send_palette(session, false);
    user_set_write_event(session, static_cast<write_event_function>(user_send_player_abilities));
    return 0;
}

int user_send_player_abilities(user_struct *session, int first_call) {
    if (first_call)
        user_send_player_abilities(session);
    else
        user_set_write_event(session, user_send_complete); // the empty loading packet, then 'U'
    return 0;
}

// ---- Arrival, spawn and positions -------------------------------------------------------

void user_announce_player(user_struct *session, const char *text) {
    map_struct *map = session->map;
    if (map != nullptr) {
        if (map_is_area_map(map))
            area_player_locate(session, area_for_player(session));
        else
            user_spawn(session, map->spawn_x, map->spawn_y, map->spawn_z, map->spawn_u, map->spawn_v);
    }
    if (text != nullptr)
        user_message_broadcast(session, MESSAGE_SERVER, "%s", text);

    player_updates(1);

    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *other = &user[static_cast<size_t>(slot)];
        if (other == session || !session_in_game(*other))
            continue;
        (void)packet_send(session, packet_move_player(other->position_x, other->position_y, other->position_z,
                                                      other->position_u, other->position_v, slot));
        (void)packet_send(session, packet_announce_player(slot, PLAYER_MODEL, other->name));
        if (other->skin_name[0] != '\0')
            texture_skin_change(session, slot, other->skin_name);
    }
    (void)lua_hook_call("zav_user_event_player_announced", session);
    npc_announce(session);
}

void user_spawn(user_struct *session, double x, double y, double z, double u, double v) {
    map_struct *map = session->map;
    // (A null map would make the broadcasts reach every map.)
    if (map != nullptr)
        (void)packet_broadcast(map, MODE_CONNECTED, session, packet_denounce_player(session->index));
    (void)packet_send(session, packet_move_player(x, y, z, u, v, 0));
    if (map != nullptr) {
        (void)packet_broadcast(map, MODE_CONNECTED, session,
                               packet_announce_player(session->index, PLAYER_MODEL, session->name));
        if (session->skin_name[0] != '\0')
            texture_skin_change_broadcast(map, session, session->index, session->skin_name);
    }
    event_player_position_changed(session, x, y, z, u, v);
    // Stored, so lookups see where the player is and the next batch shows the others.
    session->position_x = static_cast<float>(x);
    session->position_y = static_cast<float>(y);
    session->position_z = static_cast<float>(z);
    session->position_u = static_cast<float>(u);
    session->position_v = static_cast<float>(v);
}

void user_send_player_updates(int force) {
    player_updates(force);
}

// ---- Away from keyboard -----------------------------------------------------------------

void user_afk_set(user_struct *session, const char *text) {
    if (session->afk)
        return;
    event_user_is_afk(session, text);
    session->afk = 1;
}

void user_afk_clear(user_struct *session, const char *text) {
    if (session->afk)
        event_user_not_afk(session, text);
    session->afk = 0;
}

void user_afk_toggle(user_struct *session, const char *text) {
    if (session->afk)
        user_afk_clear(session, text);
    else
        user_afk_set(session, text);
}

// ---- Health -----------------------------------------------------------------------------

void user_damage(user_struct *attacker, user_struct *victim, int points) {
    if (victim == nullptr)
        return;
    user_message(victim, MESSAGE_NOTICE, "You have taken %i points of damage! (%i/100 remain)", points,
                 victim->hitpoints);
    victim->hitpoints -= points;
    if (victim->hitpoints <= 0)
        user_message_broadcast(nullptr, MESSAGE_SERVER, "%s has killed %s",
                               attacker != nullptr ? attacker->name : "Someone", victim->name);
}

void user_dead_test(user_struct *session) {
    if (session->hitpoints > 0 || session->dead)
        return;
    session->hitpoints = 0;
    session->dead = 1;
    (void)menu_killed_dialog(session, MENU_OPEN);
}

// ---- Message files ----------------------------------------------------------------------

int user_show_message_file(user_struct *session, const char *path) {
    FILE *file = path != nullptr ? fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        log_printf(session, LOG_WARNING, "unable to show message file [%s]", path != nullptr ? path : "");
        return 0;
    }
    char line[MESSAGE_FILE_LINE_MAX + 1];
    while (fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        (void)packet_send(session, packet_chat_message(session->index, line));
    }
    fclose(file);
    return 1;
}

int user_show_message_file_dialog(user_struct *session, const char *path) {
    FILE *file = path != nullptr ? fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        log_printf(session, LOG_WARNING, "unable to show message file [%s]", path != nullptr ? path : "");
        return 0;
    }
    // The dialog shows a few hundred lines at most; a bigger file is cut rather than held whole.
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while (text.size() < MESSAGE_FILE_DIALOG_MAX && (got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    if (text.size() > MESSAGE_FILE_DIALOG_MAX)
        text.resize(MESSAGE_FILE_DIALOG_MAX);
    (void)menu_dialog(session, MENU_OPEN, "file", text.c_str(), "OK");
    return 1;
}

// ---- Units ------------------------------------------------------------------------------

int user_meters_to_blocks(double meters, double scale) {
    if (static_cast<float>(meters) == -0.1f)
        return -1;
    if (meters < 0)
        return static_cast<int>(std::lround(-meters));
    if (!(scale > 0))
        scale = 1.0;
    return static_cast<int>(std::lround(meters / scale));
}

// ---- Lookups ----------------------------------------------------------------------------

user_struct *user_connected_find_by_name(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (user_struct &session : user)
        if (session.current_mode == MODE_CONNECTED && strcasecmp(session.name, name) == 0)
            return &session;
    return nullptr;
}

user_struct *user_attached_find_by_name(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (user_struct &session : user)
        if (session.current_mode != MODE_FREE && session.current_mode != MODE_DISCONNECTING &&
            strcasecmp(session.name, name) == 0)
            return &session;
    return nullptr;
}

user_struct *user_connected_find_by_id(int uid) {
    for (user_struct &session : user)
        if (session.current_mode == MODE_CONNECTED && session.uid == uid)
            return &session;
    return nullptr;
}

user_struct *user_online_find_by_id(int uid, int *slot) {
    for (int index = 0; index < USER_MAX; index++) {
        user_struct &session = user[static_cast<size_t>(index)];
        if (session.current_mode != MODE_FREE && session.uid == uid) {
            if (slot != nullptr)
                *slot = index;
            return &session;
        }
    }
    if (slot != nullptr)
        *slot = -1;
    return nullptr;
}
