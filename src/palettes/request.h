// Deliverable files: texture and skin files registered by digest, and each session's queue of
// files it asked for.
#pragma once

#include <array>
#include <cstdint>

#include "core/sha1.h"

struct user_struct;

constexpr int FILE_REQUEST_MAX = 4096;  // registered files, and entries of a session's queue
constexpr int FILE_REQUEST_SENDING = 0;  // queue entry of the file being sent; 1..4095 wait
constexpr int FILE_SEND_CHUNK_MAX = 32767;            // bytes of one PACKET_BUFFER_APPEND
constexpr long long FILE_SEND_SIZE_MAX = 16LL << 20;  // largest file a session is sent

struct file_request_struct {
    char path[256];          // the file's path as written in the palette file
    uint8_t sha1[SHA1_SIZE]; // digest at registration time
    uint8_t in_use;          // 1 = entry used
};

// Files clients may ask for, registered as palettes load; entries are never removed (a palette
// reload registers its files again). Owned by the main thread.
extern std::array<file_request_struct, FILE_REQUEST_MAX> file_request;

// Empties the registration table (start-up).
void request_initialize();
// Registers a file by its path: the entry already holding that path gets the file's current
// digest, else the first free entry takes it, so palette reloads never use up the table.
// 1 registered, 0 when the file cannot be read, its path is longer than 255 characters or the
// table is full (ERROR logged).
int request_file_add(const char *path);
// Queues the registered file with that digest for the session (PACKET_FILE_REQUEST) in the
// first free waiting entry 1..4095 and marks the session's transfer active. A full queue or a
// digest no palette registered is logged and the request dropped. Main thread.
void request_queue_by_sha1(user_struct *session, const uint8_t digest[SHA1_SIZE]);
// One step of the session's file transfer, run by the write-event pump once the output has
// drained: starts the next queued file (read whole into file_data, PACKET_BUFFER_RESET), sends
// the next PACKET_BUFFER_APPEND of at most 32,767 bytes and ends a file with
// PACKET_BUFFER_IS_FILE_DATA. Clears request_active when nothing is left. A file that cannot
// be read or is larger than FILE_SEND_SIZE_MAX is logged and skipped. Main thread.
void request_send_proc(user_struct *session);
