// Per-session state of a running map send (the map stream compressed for one client).
#pragma once

#include <array>
#include <cstdint>

#include <zlib.h>

struct map_struct;
struct user_struct;

constexpr int MAP_COMPRESS_SESSIONS = 255; // one record per session slot
constexpr uint32_t MAP_COMPRESS_BUFFER_SIZE = 65536;
constexpr uint32_t MAP_COMPRESS_BLOCK_SIZE = 16384;

// While a send runs (the session's compress_busy is set) only its send thread touches the
// record, except `map`, which the main thread sets before it starts the thread and may read
// while the thread runs. The main thread touches the rest only at start-up and at session
// teardown (after compress_busy has cleared).
struct map_compress_send_struct {
    z_stream stream;     // compressor state of the running send
    uint8_t *buffer;     // MAP_COMPRESS_BUFFER_SIZE bytes while a send runs (tracked), else nullptr
    uint32_t total;      // uncompressed size of the session's map
    uint32_t consumed;   // bytes handed to the compressor so far
    uint32_t block_size; // input per step and output space per deflate call
    int32_t live;        // 1 while `stream` is initialised and must be ended
    int32_t progress;    // last progress value sent, 0..255
    map_struct *map;     // the map whose block array the send reads; set by the main thread before
                         // the thread starts, never written by the thread
};

// Indexed by session slot. Zeroed by map_initialize.
extern std::array<map_compress_send_struct, MAP_COMPRESS_SESSIONS> d_map_compress_send;

// The send thread's body: the initialising step, then streaming steps 1 ms apart until the
// send has ended; finally clears the session's compress_busy. `session` is a user_struct *.
void *map_compress_send_thread(void *session);
// One step of a send, run by the send thread: with `initialise` set, starts the stream and sends
// the set-up packets (0 on success, 1 when the send could not start); otherwise hands the next
// input to the compressor and sends what it produced: 0 to be called again, 1 when the send has
// ended (finished, or abandoned because the session left or moved to another map).
int map_compress_send_internal(user_struct *session, int initialise);
// 1 when a send that reads `map` is running for the session (compress_busy set and the send's
// map, or the session's map, is `map`). Main thread.
int map_compress_send_reads(const user_struct *session, const map_struct *map);
