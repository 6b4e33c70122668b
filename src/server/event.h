// Session events: arrival on a map, position changes, departure.
#pragma once

struct user_struct;

// The client has finished loading its map (the 'U' echo or an early game packet): the session
// becomes Connected and is announced.
void event_map_loading_complete(user_struct *session);
// A player moved; called with the new values before they are stored in the session.
void event_player_position_changed(user_struct *session, double x, double y, double z, double u, double v);
