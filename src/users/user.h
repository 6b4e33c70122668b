// Users and sessions: login, chat and messages, moderation, presence.
#pragma once

#include <cstddef>
#include <cstdint>

struct user_struct;
struct map_struct;

// Message flags of user_message and user_message_broadcast.
enum message_flags {
    MESSAGE_NOTICE = 1,    // yellow, sender field = recipient's slot
    MESSAGE_SERVER = 2,    // gray, sender field 0
    MESSAGE_BRIGHT = 4,    // gold with 1, rainbow with 2
};

// Checks a PACKET_AUTHENTICATE payload; 1 = logged in, 0 = refused (disconnect already sent).
int user_authenticate(user_struct *session, const uint8_t *payload, int length);
// Sends PACKET_DISCONNECT and moves the session to Disconnecting (nothing when already there).
void user_disconnect(user_struct *session, int reason, int value, const char *text);
// One server message to one session (printed for the console session).
void user_message(user_struct *session, int flags, const char *format, ...) __attribute__((format(printf, 3, 4)));
// One message to every session (sender's map rules in the chat code).
void user_message_broadcast(user_struct *sender, int flags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A public chat line typed by a player.
void user_message_chat(user_struct *session, const char *text);
// A private message: the text after "@" is the target name, a blank, the message.
void user_chat_private(user_struct *session, const char *text);
// Away-from-keyboard marks.
void user_afk_set(user_struct *session, const char *text);
void user_afk_clear(user_struct *session, const char *text);
// Health: damage from an attacker (or none) and the death test run by the health step.
void user_damage(user_struct *attacker, user_struct *victim, int points);
void user_dead_test(user_struct *session);
// The post-login transfer, installed as write event after a successful login.
int user_send_crap(user_struct *session, int first_call);
// The first write event of a map switch: streams the session's map again (the palette,
// abilities and loading end follow as further write events).
int user_send_map(user_struct *session, int first_call);
// Relays changed positions (force: send even when unchanged).
void user_send_player_updates(int force);
// Loads connection_history.bin at start-up.
void user_connection_history_initialize();
