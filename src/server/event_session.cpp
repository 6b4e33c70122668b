// Session events: arrival on a map, departure, position reports, nickname changes and the
// away mark. Each tells the other players, fires the script hooks of that moment (a hook that
// returns nonzero claims the event and the server's own reaction is skipped) and updates the
// records involved. Main thread only.
#include <sys/stat.h>

#include <ctime>

#include "announce/announce.h"
#include "core/easy.h"
#include "core/log.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/event.h"
#include "server/map_server.h"
#include "server/packet.h"
#include "server/process.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"

namespace {

// Both names are relative, so they resolve against the working directory; either file is simply
// skipped when absent.
constexpr const char *RULES_FILE = "rules.txt";
constexpr const char *MOTD_FILE = "motd.txt";

// True only for a non-null, non-empty path that stat finds and that names a regular file, so a
// directory, a missing file or a rank with no motd_file all give false.
bool file_exists(const char *path) {
    struct stat status;
    return path != nullptr && path[0] != '\0' && stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// The dialog's result is discarded: a message file is shown if it can be, and nothing else depends
// on it.
void show_file_if_present(user_struct *session, const char *path) {
    if (file_exists(path))
        (void)user_show_message_file_dialog(session, path);
}

// The first arrival after login: messages of the day and the arrival notice.
void arrival_after_login(user_struct *session) {
    // Runs before any hook, so the IP record is kept even when a hook claims the arrival.
    user_iptable_update(session);
    // A new user gets the rules file unless the new-user hook claims it; this happens before the
    // connected hook, so the rules are shown even if that hook then claims the arrival.
    if (session->new_user) {
        if (!lua_hook_call("zav_user_event_new", session))
            show_file_if_present(session, RULES_FILE);
    }
    // A claiming connected hook skips the log line, both message files and the broadcast; the
    // caller still marks the session connected and announces it.
    if (lua_hook_call("zav_user_event_connected", session))
        return;
    log_printf(session, LOG_NOTE, "%s has arrived", session->name);
    show_file_if_present(session, MOTD_FILE);
    if (session->rank_entry != nullptr)
        show_file_if_present(session, session->rank_entry->motd_file);
    // names is owned by this function once filled and is freed whenever it is non-null, whichever
    // broadcast ran.
    char *names = nullptr;
    if (user_ip_lookup(session, &names) != 0 && names != nullptr) {
        user_message_broadcast(session, MESSAGE_SERVER, "Player %s has arrived. (Same IP address as %s)",
                               session->name, names);
    } else {
        user_message_broadcast(session, MESSAGE_SERVER, "Player %s has arrived.", session->name);
    }
    if (names != nullptr)
        _free(names);
}

} // namespace

// The reaction depends on the mode held during loading: a first login, a map switch, or any other
// mode, which gets no message. In every case the player is then marked connected, announced, shown
// mail and an announcement is hurried.
void event_map_loading_complete(user_struct *session) {
    log_printf(session, LOG_DEBUG, "Map send complete");
    if (session->current_mode == MODE_CONNECTING) {
        arrival_after_login(session);
    } else if (session->current_mode == MODE_SWITCHING_MAP) {
        if (!lua_hook_call("zav_user_event_map_switch", session))
            user_message_broadcast(session, MESSAGE_SERVER, "Player %s has joined map %s", session->name,
                                   session->map != nullptr ? session->map->file : "");
    }
    user_connection_history_update(session->name);
    user_mode_set(session, MODE_CONNECTED);
    user_announce_player(session, nullptr);
    user_mail_display(session);
    // Seconds since the epoch, narrowed to 32 bits to fit the field.
    session->last_connect_time = static_cast<int32_t>(time(nullptr));
    announce_force_soon();
}

// previous_mode is the mode held before the disconnect began, so a session that never got into the
// game, or has no map, returns with nothing broadcast or saved.
void event_user_disconnect(user_struct *session) {
    // A player who leaves in the middle of a map switch was in the game too; its record is
    // saved like anybody else's.
    if ((session->previous_mode != MODE_CONNECTED && session->previous_mode != MODE_SWITCHING_MAP) ||
        session->map == nullptr)
        return;
    map_struct *map = session->map;
    // On an area map, the player's claim and every invitation it gave are dropped before the
    // others are told of the departure.
    if ((session->current_mode == MODE_CONNECTED || session->current_mode == MODE_DISCONNECTING) &&
        map_is_area_map(map)) {
        area_release(session);
        area_uninvite_player_all(session);
    }
    log_printf(session, LOG_DEBUG, "event_user_disconnect %i -> %i", session->previous_mode,
               session->current_mode);
    (void)packet_broadcast(map, MODE_CONNECTED, session, packet_denounce_player(session->index));
    // A message already set elsewhere is kept; only an empty one gets the default text.
    if (session->disconnect_message[0] == '\0')
        snprintf(session->disconnect_message, sizeof session->disconnect_message, "Player %s has departed.",
                 session->name);
    // A claiming hook only stops the broadcast; the log line and the record save still happen.
    if (!lua_hook_call("zav_user_event_disconnect", session))
        user_message_broadcast(session, MESSAGE_SERVER, "%s", session->disconnect_message);
    log_printf(session, LOG_NOTE, "%s", session->disconnect_message);
    (void)user_record_save(session, session->uid);
    g_force_announcement = 0;
}

// The hook runs before every guard below, so it sees each report, with the five stored values of
// the old position followed by the five new ones.
void event_player_position_changed(user_struct *session, double x, double y, double z, double u, double v) {
    (void)lua_hook_call("zav_user_event_position_changed", session,
                        {session->position_x, session->position_y, session->position_z, session->position_u,
                         session->position_v, x, y, z, u, v});

    map_struct *map = session->map;
    // index is range-checked here because it indexes player_area below.
    if (map == nullptr || !map_is_area_map(map) || session->current_mode != MODE_CONNECTED ||
        session->area_welcome_disabled || session->index < 0 || session->index >= USER_MAX)
        return;
    // The welcome is decided on the position the player is leaving (the one stored).
    int area = area_in(map, static_cast<int>(session->position_x), static_cast<int>(session->position_y));
    int16_t &recorded = map->player_area[session->index];
    // player_area holds area + 1, so an area of -1 is stored as 0. Example: area 3 recorded as 4;
    // a later report still in area 3 gives 3 + 1 == 4 and returns. Positions at or above the map's
    // height are skipped too.
    if (area + 1 == recorded || !(session->position_z < static_cast<float>(map->dimension_z)))
        return;
    // An unowned area or an out-of-range result still updates the record, just without a greeting,
    // so each entry greets at most once.
    if (area >= 0 && area < AREA_MAX && map->areas[area].owner_name[0] != '\0')
        user_message(session, MESSAGE_SERVER, "Welcome to %s's area.", map->areas[area].owner_name);
    recorded = static_cast<int16_t>(area + 1);
}

void event_nick_change(user_struct *session) {
    // An empty chat_name means there is no nickname to announce.
    if (session->chat_name[0] == '\0')
        return;
    user_message_broadcast(session, MESSAGE_SERVER,
                           "Player \x1b%c%s\x1b\x03 has changed their nickname to \x1b%c%s", session->color,
                           session->name, session->color, session->chat_name);
}

// With a non-empty reason it is appended after a colon; a null or empty one gives the short form.
void event_user_is_afk(user_struct *session, const char *reason) {
    if (reason != nullptr && reason[0] != '\0')
        user_message_broadcast(session, MESSAGE_SERVER, "Player \x1b%c%s\x1b\x08 is AFK: \x1b\x09%s",
                               session->color, user_name(session, 0), reason);
    else
        user_message_broadcast(session, MESSAGE_SERVER, "Player \x1b%c%s \x1b\x08is AFK", session->color,
                               user_name(session, 0));
}

// Same two forms as event_user_is_afk, for the return.
void event_user_not_afk(user_struct *session, const char *reason) {
    if (reason != nullptr && reason[0] != '\0')
        user_message_broadcast(session, MESSAGE_SERVER,
                               "Player \x1b%c%s\x1b\x08 is no longer AFK: \x1b\x09%s", session->color,
                               user_name(session, 0), reason);
    else
        user_message_broadcast(session, MESSAGE_SERVER, "Player \x1b%c%s \x1b\x08is no longer AFK",
                               session->color, user_name(session, 0));
}
