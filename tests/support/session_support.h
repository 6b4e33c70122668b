// Sessions on the real server from a test: logins that are expected to be refused, the log line
// a refusal writes, a player's own home files (config lines, user records, lists) and the
// exact chat frames a player receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_client.h"

namespace zav_test {

// What a refused login received: the PACKET_DISCONNECT fields.
struct session_refusal {
    int reason = -1;
    int value = -1;
    std::string text;
};

// Appends `line` and CR LF to the file below the server's home (created when missing).
bool session_home_append(const server_process &server, const std::string &relative, const std::string &line);

// A users/user.txt line as the server writes it (13 fields).
std::string session_user_line(int uid, const std::string &name, const std::string &rank, int color,
                              int banned, const std::string &address, long long last_connect_time);

// Connects, negotiates the full type set, sends every frame of `before` and then
// PACKET_AUTHENTICATE with `payload`; returns the PACKET_DISCONNECT that follows, or nullopt
// when none arrives (the frames received stay in `client.received`).
std::optional<session_refusal> session_login_refused(const server_process &server, test_client &client,
                                                     const std::vector<uint8_t> &payload,
                                                     const std::vector<frame> &before = {},
                                                     double seconds = 30);

// The decoded PACKET_DISCONNECT among the frames received so far, or nullopt.
std::optional<session_refusal> session_disconnect_received(const test_client &client);

// The first line of the server's log that holds `text`; empty when there is none within
// `seconds`.
std::string session_log_line(const server_process &server, const std::string &text, double seconds = 30);

// The level word of a log line ("NOTE", "ERROR", ...), or empty for a line of another shape.
std::string session_log_level(const std::string &line);

// A login signed with the server's salt.bin, for the name, uid and stamp given.
std::vector<uint8_t> session_signed_login(const server_process &server, const std::string &name, int32_t uid,
                                          uint32_t stamp);

// The chat messages received so far as (sender, text) pairs, in order.
std::vector<std::pair<int, std::string>> session_chat_frames(const test_client &client);

// Receives until a chat message with exactly this sender and text arrives (messages received
// before count too); false after `seconds`.
bool session_wait_for_chat_frame(test_client &client, int sender, const std::string &text,
                                 double seconds = 30);

// Receives until the player announcement of `name` arrives; that player's id, or -1.
int session_wait_for_announce(test_client &client, const std::string &name, double seconds = 30);

// Receives until the server pings with 'U' after a map transfer, then echoes it (the client has
// drawn the new map). true once the server has taken the echo (a ping sent behind it came back).
bool session_finish_map_load(test_client &client, double seconds = 30);

// Sends one frame (a menu request or answer) and a ping with a fresh token behind it; returns
// the menu frames (types PACKET_MENU_RESET to PACKET_MENU_PASSWORD and PACKET_MENU_TEXTURE, each
// whole as frame_encode makes it) the server sent in between. Frames of one session go out in
// the order they were queued, so whatever the frame made the server send has arrived once the
// ping's echo is in. Every frame received stays in `client.received`; a failure is reported
// to the running test.
std::vector<std::vector<uint8_t>>
session_menu_round(test_client &client, int type, const std::vector<uint8_t> &payload, double seconds = 30);

} // namespace zav_test
