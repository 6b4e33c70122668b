// Map transfers: the whole block array of a map, compressed once per version of the map into
// one zlib stream that every player arriving on that version receives, cut into packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct map_struct;
struct map_stream;
struct packet_payload;
struct user_struct;

constexpr int MAP_COMPRESS_SESSIONS = 255;           // one record per session slot
constexpr uint32_t MAP_COMPRESS_BLOCK_SIZE = 16384;  // stream bytes per PACKET_MAP_TOTAL_DATA
constexpr int MAP_COMPRESS_STEP_PACKETS = 4;         // data packets queued per transfer step
constexpr size_t MAP_COMPRESS_DEFERRED_MAX = 8 << 20; // edits held for one arriving player

// One session's transfer. Main thread only: the stream it delivers is made by compression
// workers, and each piece of it is read here only once complete.
struct map_compress_send_struct {
    std::shared_ptr<map_stream> stream; // the map stream being delivered; nullptr when idle
    map_struct *map;                    // the map the transfer is for
    uint32_t total;                     // uncompressed size: the map's cell count
    uint32_t consumed;                  // stream bytes queued so far
    uint32_t segment;                   // the stream's part being queued (header, pieces, trailer)
    uint32_t segment_offset;            // bytes of it queued
    uint32_t block_size;                // stream bytes per data packet
    int32_t live;                       // 1 while a transfer runs
    int32_t progress;                   // last progress value sent, 0..255
    int32_t retries;                    // fresh streams asked for after a failed one
    std::vector<uint8_t> deferred;      // framed edits of the map, sent once the stream is out
    int32_t deferred_overflow;          // too many edits held: the rest go out at once
};

// Indexed by session slot. Zeroed by map_initialize.
extern std::array<map_compress_send_struct, MAP_COMPRESS_SESSIONS> d_map_compress_send;

// 1 when a transfer of `map` is running for the session. Main thread.
int map_compress_send_reads(const user_struct *session, const map_struct *map);
// Holds a packet that changes cells (PACKET_MAP_MODIFY, PACKET_MAP_DATA) for a session whose map
// stream is still being delivered: the stream holds the map as it was when the transfer began,
// so later edits must reach the client after it. 1 held (the caller sends nothing now), 0 send
// it now. Called by packet_send with the session's write guard held. Main thread.
int map_compress_defer(user_struct *session, const packet_payload &packet);
// Drops the cached stream of the map (its block array is freed or replaced). Main thread.
void map_stream_forget(map_struct *map);
// Number of map streams compressed since start-up (diagnostics and tests). Main thread.
uint64_t map_stream_compressions();
// 1 when the map has a complete stream of its current version ready to send. Main thread.
int map_stream_ready(const map_struct *map);
// Starts compressing the stream of the map's current version unless it exists already (as the
// first arrival does). 1 when there is one, 0 when the map has no cells. Main thread.
int map_stream_start(map_struct *map);
// Bytes of the map's complete stream of its current version; 0 while it is not ready. Main thread.
uint64_t map_stream_size(const map_struct *map);
