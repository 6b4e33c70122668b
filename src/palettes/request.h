// Deliverable files: texture and skin files registered by digest, and each session's queue of
// files it asked for.
#pragma once

#include <array>
#include <cstdint>

#include "core/sha1.h"

struct user_struct;

constexpr int FILE_REQUEST_MAX = 4096;  // registered files, and entries of a session's queue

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
// Registers a file by its digest in the first free entry: 1 registered, 0 when the file cannot
// be read, its path is longer than 255 characters or the table is full (ERROR logged).
int request_file_add(const char *path);
// Queues the registered file with that digest for the session.
void request_queue_by_sha1(user_struct *session, const uint8_t digest[SHA1_SIZE]);
// Sends the next piece of the session's file transfer; run by the write-event pump.
void request_send_proc(user_struct *session);
