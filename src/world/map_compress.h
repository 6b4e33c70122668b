// Per-session state of a running map send (the map stream compressed for one client).
#pragma once

#include <array>
#include <cstdint>

#include <zlib.h>

constexpr int MAP_COMPRESS_SESSIONS = 255; // one record per session slot
constexpr uint32_t MAP_COMPRESS_BUFFER_SIZE = 65536;
constexpr uint32_t MAP_COMPRESS_BLOCK_SIZE = 16384;

// Only the send thread of the session touches a record while `live` is set; the main thread
// touches it only at start-up and at session teardown (after compress_busy has cleared).
struct map_compress_send_struct {
    z_stream stream;     // compressor state of the running send
    uint8_t *buffer;     // MAP_COMPRESS_BUFFER_SIZE bytes while a send runs (tracked), else nullptr
    uint32_t total;      // uncompressed size of the session's map
    uint32_t consumed;   // bytes handed to the compressor so far
    uint32_t block_size; // input per step and output space per deflate call
    int32_t live;        // 1 while `stream` is initialised and must be ended
    int32_t progress;    // last progress value sent, 0..255
};

// Indexed by session slot. Zeroed by map_initialize.
extern std::array<map_compress_send_struct, MAP_COMPRESS_SESSIONS> d_map_compress_send;
