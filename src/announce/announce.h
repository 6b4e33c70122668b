// Server list announcement: once a minute (or at once when something changed) the server opens
// a TCP connection to the server list, sends one 415-byte record describing itself, reads a
// one-byte verdict and closes the connection. Main thread only.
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

// Time of the last attempt (seconds since 1970); 0 at start.
extern int last_announce;

// Announces the server to the server list once a minute, or at once when forced. Called on
// every pass of the main loop with g_force_announcement, which the caller clears afterwards.
void announce_server(int force);
// Builds the record from the settings and the salt with the given player count and local
// address (none = empty).
void announce_record_build(uint8_t record[ANNOUNCE_RECORD_SIZE], int players, const char *local_address);
// The logged text of a verdict byte ("ANNOUNCE_BAD_PORT", ..., "Unknown %i"), into `out`.
const char *announce_verdict_text(int verdict, char *out, size_t out_size);
// Number of sessions in slots 1..254 that are in the game.
int announce_player_count();
