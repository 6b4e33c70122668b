// Server list announcement: once a minute (or at once when something changed) the server opens
// a TCP connection to the server list, sends one 415-byte record describing itself, reads a
// one-byte verdict and closes the connection. The main loop decides when and prepares the
// record; a thread of its own makes the exchange, so a slow list never holds the loop.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ANNOUNCE_RECORD_SIZE = 415;
constexpr int ANNOUNCE_INTERVAL = 60;          // seconds between regular announcements
constexpr int ANNOUNCE_NAME_SIZE = 64;         // server.name, at most 63 characters
constexpr int ANNOUNCE_SALT_SIZE = 20;
constexpr int ANNOUNCE_ADDRESS_SIZE = 256;     // server.external_address, at most 255 characters
constexpr int ANNOUNCE_LOCAL_SIZE = 64;        // the local address of the connection
// Readiness limit of the send and of the verdict. The exchange runs on the main loop, so it is
// kept far below the general 20-second transfer limit: a healthy list answers in milliseconds.
constexpr int ANNOUNCE_TRANSFER_SECONDS = 3;

// Offsets of the record's fields.
constexpr int ANNOUNCE_OFFSET_LENGTH = 0;
constexpr int ANNOUNCE_OFFSET_NAME = 2;
constexpr int ANNOUNCE_OFFSET_SALT = 66;
constexpr int ANNOUNCE_OFFSET_ADDRESS = 86;
constexpr int ANNOUNCE_OFFSET_PLAYERS = 342;
constexpr int ANNOUNCE_OFFSET_LIMIT = 346;
constexpr int ANNOUNCE_OFFSET_TYPE = 350;
constexpr int ANNOUNCE_OFFSET_LOCAL = 351;

constexpr int ANNOUNCE_FORCE_SOON = 2;    // force value for arrivals and departures
constexpr int ANNOUNCE_FORCE_SPACING = 5; // seconds between announcements they force

// Time of the last attempt (seconds since 1970); 0 at start.
extern int last_announce;

// Announces the server to the server list once a minute, or at once when forced (1). A force of
// ANNOUNCE_FORCE_SOON (players arriving or leaving) announces at once unless the last attempt
// was less than ANNOUNCE_FORCE_SPACING seconds ago, and otherwise as soon as it is that old.
// Called on every pass of the main loop with g_force_announcement, which the caller clears
// afterwards. Main thread: the record (settings, salt, player count) and the script hook are
// taken here; the exchange runs on the announcement thread when it is running, else at once.
void announce_server(int force);
// Asks for an announcement because a player arrived or left (see ANNOUNCE_FORCE_SOON); an
// operator's force already pending is kept. Main thread.
void announce_force_soon();
// Starts the announcement thread (the server does at start-up; without it the exchange runs on
// the caller's thread). Main thread.
void announce_thread_start();
// Stops the announcement thread, giving a job under way up to `seconds` to end. Main thread.
void announce_thread_stop(double seconds);
// Finds and logs the local interface address (get_interface_thing) on the announcement thread,
// before its next announcement; at once when the thread is not running.
void announce_discover_local_address();
// Builds the record from the settings and the salt with the given player count and local
// address (none = empty).
void announce_record_build(uint8_t record[ANNOUNCE_RECORD_SIZE], int players, const char *local_address);
// The logged text of a verdict byte ("ANNOUNCE_BAD_PORT", ..., "Unknown %i"), into `out`.
const char *announce_verdict_text(int verdict, char *out, size_t out_size);
// Number of sessions in slots 1..254 that are in the game.
int announce_player_count();
