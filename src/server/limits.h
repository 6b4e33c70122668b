// Connection and flood limits: how often one address may connect and how many of its
// connections may wait unauthenticated, how long a connection has to log in, and how fast a
// player may chat, run commands, edit, fill and upload. The limits are server settings
// (rows of the settings table) with defaults no human reaches; 0 turns one off. Main thread only.
#pragma once

#include "server/session.h"

// What a client packet costs, for its rate limit.
enum limit_kind {
    LIMIT_CHAT = 0,    // a chat line or private message
    LIMIT_COMMAND = 1, // a chat line starting with '/'
    LIMIT_EDIT = 2,    // PACKET_MAP_MODIFY
    LIMIT_FILL = 3,    // PACKET_MAP_FILL, PACKET_MAP_DATA, PACKET_BUFFER_IS_MAP_DATA
    LIMIT_KIND_COUNT = 4,
};

constexpr double LIMIT_EPISODE_QUIET = 2.0; // seconds without a dropped packet end an episode of excess
constexpr double LIMIT_EPISODE_KICK = 10.0; // an episode this long ends the session

// 1 when the session has logged in (it has a map); only logged-in sessions count as players.
[[nodiscard]] int limits_logged_in(const user_struct *session);

// Called right after a connection was accepted into `session` (its address known): counts the
// attempt and answers 1 when the connection may stay, 0 when its address made too many
// attempts this second or holds too many connections that have not logged in. A refused
// connection is told why (at most once a second per address) and closed; the slot is left for
// the caller to clear.
[[nodiscard]] int limits_connection_admit(user_struct *session);
// With every slot taken: accepts one pending connection from `listener`, tells it the server is
// full (at most once a second per address) and closes it, so the listener never stays readable
// and the main loop never spins on it. "Server is full." is logged at most once a second.
void limits_connection_refuse_full(int listener);
// Starts the session's limits at accept: login deadline, empty rate buckets.
void limits_session_start(user_struct *session);
// 1 when the session has not logged in within server.login_timeout seconds of its accept.
[[nodiscard]] int limits_login_expired(const user_struct *session, int now);
// The rate limit of one client packet: 1 when it may be handled, 0 when it is dropped. The
// first dropped packet of an episode of excess tells the player; an episode that lasts
// LIMIT_EPISODE_KICK seconds disconnects the session ("flooding"). The owner's rank (the top
// rank) is not limited.
[[nodiscard]] int limits_packet_allowed(user_struct *session, limit_kind kind);
// The output a session may have queued: server.login_output_limit before login, else
// server.output_limit.
[[nodiscard]] long long limits_output_cap(const user_struct *session);
