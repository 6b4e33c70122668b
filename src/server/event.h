// Session events: arrival on a map, position changes, departure.
#pragma once

#include "server/session.h"

// Installs `event` as the session's write event; its first call sees first_call = 1.
void user_set_write_event(user_struct *session, write_event_function event);

// The client has finished loading its map (the 'U' echo or an early game packet): the session
// becomes Connected and is announced.
void event_map_loading_complete(user_struct *session);
// A player moved; called with the new values before they are stored in the session.
void event_player_position_changed(user_struct *session, double x, double y, double z, double u, double v);
