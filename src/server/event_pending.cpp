// Session events that are not built yet.
#include "core/log.h"
#include "server/event.h"

// Only writes a debug log line; no arrival message, hook call, mode change or mail display happens
// here.
void event_map_loading_complete(user_struct *session) {
    log_printf(session, LOG_DEBUG, "Map loading complete (session events are not available yet)");
}
// Position reports are accepted and ignored.
void event_player_position_changed(user_struct *, double, double, double, double, double) {}
// Only logs; nothing is broadcast and no record is saved.
void event_user_disconnect(user_struct *session) {
    log_printf(session, LOG_DEBUG, "Departure (session events are not available yet)");
}
