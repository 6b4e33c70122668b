// Users and sessions: login, chat and messages, moderation, presence.
#pragma once

#include <string>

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

// Puts the player at a point: the others on its map see it appear there, the client is moved,
// the position-changed event runs and the position is stored.
void user_spawn(user_struct *session, double x, double y, double z, double u, double v);

// The signed login record a client sends as PACKET_AUTHENTICATE: name (24 bytes, NUL-padded),
// uid (signed 32-bit little-endian), stamp (32-bit seconds since 1970, little-endian), and the
// SHA-1 of the salt followed by the first 32 bytes.
constexpr int USER_AUTH_PAYLOAD_SIZE = 52;
constexpr int USER_AUTH_NAME_SIZE = 24;
constexpr int USER_AUTH_UID_OFFSET = 24;
constexpr int USER_AUTH_STAMP_OFFSET = 28;
constexpr int USER_AUTH_DIGEST_OFFSET = 32;
constexpr int USER_AUTH_SIGNED_SIZE = 32;        // bytes of the record covered by the digest
constexpr long long USER_AUTH_KEY_LIFETIME = 3600; // seconds a signature stays current
constexpr int USER_SALT_SIZE = 20;

// Reads the salt from salt.bin in the working directory, or creates a new one from the system's
// random source and saves it there (owner-only). A salt that cannot be saved ends the server
// (ERROR logged, exit status 1). Called once at start-up from config_initialize. Main thread.
void user_salt_initialize();
// The 20 bytes of the salt (all zero before user_salt_initialize). A secret: it goes to the
// server list and nowhere else, never into a log or a message.
const uint8_t *user_salt();
// Checks a PACKET_AUTHENTICATE payload of `length` bytes and logs the player in: 1 = logged in
// (PACKET_SERVER_NAME sent, mode Connecting), 0 = refused (PACKET_DISCONNECT sent, mode
// Disconnecting). Unsigned or wrongly signed logins are taken only with
// server.local_connections on and from a loopback peer. Main thread.
int user_authenticate(user_struct *session, const uint8_t *payload, int length);
// The same, judging the stamp against `now` (seconds since 1970) instead of the clock.
int user_authenticate_at(user_struct *session, const uint8_t *payload, int length, long long now);
// The record part of a login for a session whose name and uid are set: puts it on `map` (when
// given), loads or registers its user record, applies the owner list, resolves rank and skin.
// 1 on success; 0 with *reason 1 (no name), 5 (new user from a banned user's address) or
// 6 (banned). Main thread.
[[nodiscard]] int user_login(user_struct *session, map_struct *map, int *reason);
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
// Player text as it may be shown to others: colour escapes (ESC + colour 1..16) are kept, an
// ESC followed by anything else is dropped, tabs become blanks and every other control
// character is dropped, so a line cannot break the chat window, forge a line or pass for
// another sender.
void user_text_sanitize(std::string &text);
// Cuts sanitized text to at most `length` bytes without leaving a lone ESC at the end.
void user_text_cut(std::string &text, size_t length);

// ---- Chat details (user_chat.cpp, user_mail.cpp) -------------------------------------------

constexpr int MESSAGE_BUFFER_SIZE = 65536;          // formatting buffer of one message
constexpr int MESSAGE_TEXT_MAX = 65533;             // characters formatted after the colour head
constexpr const char *MAIL_DIRECTORY = "private_mail"; // one file per recipient uid
constexpr int MAIL_LINE_MAX = 65535;                // characters of a stored mail line that are read
constexpr int NICKNAME_MAX = 24;                    // longest player nickname

// Leading colour byte of a message class (flags of user_message).
int user_message_color(int flags);
// Display name: the console's nickname; "\x02" + nickname for a player who has one (unless
// `login_name` asks for the login name), in a static buffer the next call overwrites; else the
// login name. Main thread.
const char *user_name(user_struct *session, int login_name);
// Shows the session's stored private messages sent at or after its last_connect_time, then removes
// its mail file (what was shown no longer waits). A file larger than the mailbox limit is read
// from its newest part only. Called by the arrival event before last_connect_time is updated.
// Main thread.
void user_mail_display(user_struct *session);
// Appends one stored message "<time>\x01<sender>\x01<text>\n" to private_mail/<uid>; line
// breaks in the sender or text become blanks. 1 stored, 0 the file could not be written (errno
// tells why), -1 for a uid that is not positive, MAIL_STORE_FULL when the recipient's mailbox
// holds server.mail_limit messages or server.mail_size_limit bytes, MAIL_STORE_SENDER_FULL when
// it holds server.mail_sender_limit messages from this sender.
[[nodiscard]] int user_mail_store(int uid, long long time, const char *sender, const char *text);
constexpr int MAIL_STORE_FULL = -2;
constexpr int MAIL_STORE_SENDER_FULL = -3;
// "private_mail/<uid>" into `out`.
void user_mail_path(int uid, char *out, size_t out_size);

// Ignore lists (positions 1..254 of ignore_list; -1 = free). Only registered users (uid > 0) can
// be ignored, so a list that was never set up ignores nobody.
// Stores the uid in the first free position (once); the ignoring player stops seeing that
// user's in-game session. 1 stored or already there, 0 list full or uid not positive.
int user_ignore_add(user_struct *session, int uid);
// Frees the position holding the uid; the two players see each other again. 1 removed, -1 not
// found.
int user_ignore_remove(user_struct *session, int uid);
// 1 when the session ignores the uid.
[[nodiscard]] int user_is_ignored(const user_struct *session, int uid);
// 1 when the actor may ignore the target: the actor's rank has "ignore" and the target's rank
// has none of "kick", "ban", "ipban" and "rank" (staff cannot be ignored).
[[nodiscard]] int user_test_ignore(const user_struct *actor, const user_struct *target);

// The 20-byte login salt kept in salt.bin (defined with the login code).
const uint8_t *user_salt();

// ---- Presence (user_presence.cpp) ----------------------------------------------------------
// All main thread.

// Away-from-keyboard marks: set raises the is-away event (text = reason, null or empty for none)
// unless already away; clear raises the not-away event when the player was away; toggle does
// whichever applies.
void user_afk_set(user_struct *session, const char *text);
void user_afk_clear(user_struct *session, const char *text);
void user_afk_toggle(user_struct *session, const char *text);
// Damage from an attacker (or none) to a victim: tells the victim, and everybody when it died.
void user_damage(user_struct *attacker, user_struct *victim, int points);
// Run by the health step: a player without hit points left is marked dead (once) and gets the
// death notice.
void user_dead_test(user_struct *session);
// The post-login transfer, installed as write event after a successful login: one step per
// call, driven by login_step (map stream, palette, abilities, the 'U' ping). Returns 0.
int user_send_crap(user_struct *session, int first_call);
// Moves the session to the loaded map with that file name (any case): the old map's players
// forget it, the new map is streamed by the write events below. 1 switched; 0 when no such map
// is loaded (the player is told "no map named %s exists." and stays).
int user_map_switch(user_struct *session, const char *map_name);
// The write events of a map switch, in the order they follow each other. Each returns 0.
int user_send_map(user_struct *session, int first_call);
int user_send_block_data(user_struct *session, int first_call);
int user_send_player_abilities(user_struct *session, int first_call);
// The session has arrived on its map: it is placed, `text` (or none) is broadcast from it,
// positions are flushed, and it learns of every other player in the game.
void user_announce_player(user_struct *session, const char *text);
// Puts the player at a point: the others on its map see it appear there, the client is moved,
// the position-changed event runs and the position is stored.
void user_spawn(user_struct *session, double x, double y, double z, double u, double v);
// Relays the positions that changed since they were last sent (force: all of them) to the
// other players of each map; at most one batch per map every 0.125 s.
void user_send_player_updates(int force);
// Sends every line of a text file to the player as chat lines (at most 254 characters each);
// a missing file logs WARNING "unable to show message file [%s]". 1 shown, 0 missing.
int user_show_message_file(user_struct *session, const char *path);
// The whole file (its first 64 KiB) in a message box titled "file" with an "OK" link; a missing
// file logs the same WARNING. 1 shown, 0 missing.
int user_show_message_file_dialog(user_struct *session, const char *path);
// A rank limit in metres as blocks: the marker -0.1 gives -1, another negative value is a
// block count (its negation, rounded), a positive value is metres / scale rounded.
int user_meters_to_blocks(double meters, double scale);
// Lookups over slots 0..254 in order; the first match or nullptr.
// In-game (mode 3) session with that login name, any case.
user_struct *user_connected_find_by_name(const char *name);
// Session neither free nor disconnecting with that login name, any case.
user_struct *user_attached_find_by_name(const char *name);
// In-game session of that user id.
user_struct *user_connected_find_by_id(int uid);
// Any non-free session of that user id; its slot goes to *slot when given (-1 when none).
user_struct *user_online_find_by_id(int uid, int *slot);

// Loads connection_history.bin at start-up.
void user_connection_history_initialize();

// ---- Moderation (user_moderation.cpp) ------------------------------------------------------
// All main thread. The actor may be any session, the console (slot 0, top rank) included; the
// target is named by user id. A target whose rank level is not below the actor's is left alone
// without a word.

constexpr int USER_DISCONNECT_KICKED = 5;  // PACKET_DISCONNECT reason of a kick
constexpr int USER_DISCONNECT_BANNED = 6;  // PACKET_DISCONNECT reason of a ban or IP ban
constexpr const char *USER_IP_BAN_FILE = "ip_banned.txt";
constexpr int USER_MODERATION_TEXT_MAX = 1024; // disconnect text of a kick or ban, reason included

// Disconnects the in-game player of that uid (reason 5, "Kicked: <reason>") and tells the
// actor. 1 kicked, 0 left alone (rank), -1 not in the game (actor told).
int user_kick(user_struct *actor, int uid, const char *reason);
// Marks the user banned and saves the record; an in-game player is disconnected (reason 6,
// "Banned!  <reason>"), an absent one is banned through its record. 1 banned, 0 left alone
// (rank, or uid <= 0), -1 no such player nor record (actor told).
int user_ban(user_struct *actor, int uid, const char *reason);
// Adds the in-game player's address to ip_banned.txt and disconnects the player (reason 6,
// "Banned! <reason>") and every other session from that address. The record is not marked.
// 1 done, 0 left alone (rank), -1 not in the game (actor told).
int user_ipban(user_struct *actor, int uid, const char *reason);
// Gives the user the rank in slot `level` within the actor's promotion limit, saves the record
// and sends an in-game player its new abilities. 1 changed; 0 refused (actor told, or uid <= 0);
// -1 no such player nor record (actor told).
int user_rank_change(user_struct *actor, int uid, int level);
// Clears the banned mark of the user's record and saves it; ip_banned.txt is not touched. The
// actor hears "<name> has been unbanned" (1), "<name> is not banned." (0) or, when the record
// is missing, "<name>'s record is missing.  I smell a conspiracy!" with `name` as given (-1).
int user_unban(user_struct *actor, int uid, const char *name);
// Fills a scratch session (cleared first, in no slot, on `map`) from the record of an absent
// user, the address stored with the record included, so saving it changes only what the caller
// changed. 1 loaded, 0 no record (or uid <= 0).
[[nodiscard]] int user_record_load_absent(user_struct *scratch, int uid, map_struct *map);

