// Session events: the write-event pump that paces long transfers, and the moments in a
// session's life that other subsystems react to.
#pragma once

#include "server/session.h"

constexpr int WRITE_EVENT_IDLE_BYTES = 60; // a write event runs only with at most this much queued

// The write event being run by the pump (for diagnostics); nullptr outside a call.
extern write_event_function write_event;

// Runs one step of the session's write event once its output has drained, then the next piece
// of a file transfer. Main thread.
void event_proc(user_struct *session);
// The last step of a transfer: the empty PACKET_MAP_LOADING when `flag` is set, then the
// 'U' ping whose echo completes the loading; removes the write event. Always 1.
int user_send_complete(user_struct *session, int flag);

// ---- Defined with the packet code -------------------------------------------------------

// Installs a write event and marks its first call.
void user_set_write_event(user_struct *session, write_event_function event);

// ---- Session events ---------------------------------------------------------------------

// The client reported that the map is drawn: the session enters the game.
void event_map_loading_complete(user_struct *session);
// The client moved: runs before the new position is stored in the session.
void event_player_position_changed(user_struct *session, double x, double y, double z, double u, double v);
// The session has ended and its output has drained; runs before the slot is freed.
void event_user_disconnect(user_struct *session);
// The player changed its chat nickname: everybody on its map is told (nothing for an empty one).
void event_nick_change(user_struct *session);
// The player was marked away from the keyboard / is back; `reason` may be null or empty.
void event_user_is_afk(user_struct *session, const char *reason);
void event_user_not_afk(user_struct *session, const char *reason);
