// Playing on the real server from a test: a whole join (signed login, map, 'U' echo, arrival)
// and the chat lines a player sends and receives.
#pragma once

#include <string>
#include <vector>

#include "support/test_client.h"

namespace zav_test {

// Connects `client`, logs in as `name` (uid) signed with the server's salt.bin, receives
// everything up to the closing PACKET_MAP_LOADING, echoes the 'U' ping and waits until the
// server logs the arrival. true when the player is in the game; `received` then holds what
// came after the closing packet.
bool player_join(const server_process &server, test_client &client, const std::string &name, int uid,
                 double seconds = 30);
// The same, keeping every frame of the transfer (server name to the closing packet) in
// `transfer`.
bool player_join(const server_process &server, test_client &client, const std::string &name, int uid,
                 double seconds, std::vector<frame> *transfer);

// The same; `transfer` (when given) receives every frame of the transfer up to and including
// the closing PACKET_MAP_LOADING.
bool player_join_keeping(const server_process &server, test_client &client, const std::string &name, int uid,
                         std::vector<frame> *transfer, double seconds = 30);

// Sends one chat line as the client types it (a command when it starts with '/').
bool player_say(test_client &client, const std::string &text);

// The text of every chat message in `client.received`, in order (the sender byte dropped).
std::vector<std::string> player_chat_lines(const test_client &client);

// true when one of the chat messages received so far contains `text`.
bool player_chat_has(const test_client &client, const std::string &text);

// Receives until a chat message containing `text` arrives (messages already received count);
// false after `seconds`.
bool player_wait_for_chat(test_client &client, const std::string &text, double seconds = 30);

// Receives whatever arrives for `seconds` into `client.received` (to show that something did
// not come).
void player_drain(test_client &client, double seconds);

// Number of times `text` occurs in the server's log so far.
size_t player_log_count(const server_process &server, const std::string &text);

} // namespace zav_test
