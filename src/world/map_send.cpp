// Map transfers: the block array of a map deflated once per version of the map into one zlib
// stream, shared by every player who arrives on that version and kept for the next arrival
// while the map does not change.
//
// Threads: a compression worker per stream compresses a snapshot of the cells
// (world/map_snapshot.h) and publishes the finished stream through `state`; everything else
// runs on the main thread, which queues the stream to each arriving session in paced steps
// (the session's write event), so no other thread ever touches a session.
#include <atomic>

#include <libdeflate.h>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "world/map.h"
#include "world/map_compress.h"
#include "world/map_snapshot.h"

namespace {

constexpr const char *MAP_LOADING_TEXT = "Loading the map..";
constexpr int MAP_PROGRESS_MAX = 255;
// libdeflate's level 6 compresses about as well as zlib's default level, several times faster.
constexpr int MAP_STREAM_LEVEL = 6;
constexpr int MAP_STREAM_RETRIES = 2; // fresh streams asked for when one could not be made

enum map_stream_state { STREAM_COMPRESSING = 0, STREAM_READY = 1, STREAM_FAILED = 2 };

} // namespace

// One compressed version of a map's block array.
struct map_stream {
    uint64_t version = 0;                // the map's data_version it holds
    uint32_t cells = 0;                  // uncompressed length
    std::shared_ptr<map_snapshot> snapshot; // the cells; the worker's until it publishes
    std::vector<uint8_t> bytes;          // the zlib stream; written by the worker before `state`
    std::atomic<int> state{STREAM_COMPRESSING}; // set last by the worker (release)
};

namespace {

using stream_pointer = std::shared_ptr<map_stream>;

// The newest stream of each map slot, kept for the next arrival while the map is unchanged.
// Main thread.
std::array<stream_pointer, MAP_MAX> map_stream_cache;
std::atomic<uint64_t> map_stream_count{0};

// The compression worker: one libdeflate call over the whole snapshot.
void *map_stream_thread(void *argument) {
    auto *held = static_cast<stream_pointer *>(argument);
    map_stream &stream = **held;
    int state = STREAM_FAILED;
    uint64_t length = 0;
    const uint8_t *cells = map_snapshot_wait(stream.snapshot.get(), &length);
    libdeflate_compressor *compressor = cells != nullptr ? libdeflate_alloc_compressor(MAP_STREAM_LEVEL) : nullptr;
    if (compressor != nullptr) {
        // The bound is about the size of the map; only the pages the stream fills are touched.
        size_t bound = libdeflate_zlib_compress_bound(compressor, length);
        uint8_t *out = map_blocks_alloc(bound);
        size_t produced = out != nullptr ? libdeflate_zlib_compress(compressor, cells, length, out, bound) : 0;
        if (produced > 0) {
            stream.bytes.assign(out, out + produced);
            state = STREAM_READY;
        }
        map_blocks_free(out, bound);
        libdeflate_free_compressor(compressor);
    }
    if (cells != nullptr && state != STREAM_READY)
        log_printf(nullptr, LOG_ERROR, "Zlib compression failure");
    map_snapshot_release(stream.snapshot);
    stream.snapshot.reset();
    map_stream_count.fetch_add(1, std::memory_order_relaxed);
    stream.state.store(state, std::memory_order_release);
    delete held;
    return nullptr;
}

// The stream of the map's current version: the cached one, or a new one being compressed.
// nullptr when no snapshot could be taken. Main thread.
stream_pointer map_stream_for(map_struct *map) {
    stream_pointer &cached = map_stream_cache[static_cast<size_t>(map->id)];
    if (cached != nullptr && cached->version == map->data_version && cached->cells == map->data_length &&
        cached->state.load(std::memory_order_acquire) != STREAM_FAILED)
        return cached;
    auto stream = std::make_shared<map_stream>();
    stream->version = map->data_version;
    stream->cells = map->data_length;
    stream->snapshot = map_snapshot_take(map);
    if (stream->snapshot == nullptr)
        return nullptr;
    cached = stream;
    (void)thread_create(map_stream_thread, new stream_pointer(stream));
    return stream;
}

map_compress_send_struct *map_compress_record(const user_struct *session) {
    if (session == nullptr || session->index < 0 || session->index >= MAP_COMPRESS_SESSIONS)
        return nullptr;
    return &d_map_compress_send[static_cast<size_t>(session->index)];
}

bool map_session_alive(const user_struct *session) {
    return session->current_mode != MODE_FREE && session->current_mode != MODE_DISCONNECTING;
}

// A map whose whole block array can be sent: loaded, with every cell of its dimensions.
bool map_sendable(const map_struct *map) {
    if (map == nullptr || !map->active || map->data == nullptr || map->id < 0 || map->id >= MAP_MAX ||
        &map_array[static_cast<size_t>(map->id)] != map)
        return false;
    uint64_t cells = 0;
    if (map->dimension_x > 0 && map->dimension_y > 0 && map->dimension_z > 0)
        cells = static_cast<uint64_t>(map->dimension_x) * static_cast<uint64_t>(map->dimension_y) *
                static_cast<uint64_t>(map->dimension_z);
    return cells > 0 && cells == map->data_length;
}

// Ends the session's transfer; the edits held for it go out with `deliver_deferred`.
void map_transfer_end(user_struct *session, map_compress_send_struct *record, bool deliver_deferred) {
    if (deliver_deferred && !record->deferred.empty()) {
        semaphore_struct *guard = &user_mutex_write[static_cast<size_t>(session->index - 1)];
        semaphore_wait(guard);
        process_send_raw_data(session, record->deferred.data(), static_cast<int>(record->deferred.size()));
        semaphore_release(guard);
    }
    record->stream.reset();
    record->live = 0;
    record->deferred.clear();
    record->deferred.shrink_to_fit();
    record->deferred_overflow = 0;
}

// Queues the next pieces of a ready stream; 1 when the whole stream is queued.
int map_transfer_step(user_struct *session, map_compress_send_struct *record) {
    const std::vector<uint8_t> &bytes = record->stream->bytes;
    const size_t size = bytes.size();
    for (int packet = 0; packet < MAP_COMPRESS_STEP_PACKETS && record->consumed < size; packet++) {
        size_t piece = std::min<size_t>(record->block_size, size - record->consumed);
        bool last = record->consumed + piece >= size;
        // Progress follows the stream; 255 comes with the last piece, as the client expects
        // once every cell has gone into the compressor.
        int progress = last ? MAP_PROGRESS_MAX
                            : static_cast<int>(static_cast<double>(record->consumed) * MAP_PROGRESS_MAX /
                                               static_cast<double>(size));
        if (progress > record->progress) {
            (void)packet_send(session, packet_map_loading(progress, MAP_LOADING_TEXT));
            record->progress = progress;
        }
        if (last)
            log_printf(session, LOG_DEBUG, "* finish");
        log_printf(session, LOG_DEBUG, "Send Map data %i", static_cast<int>(piece));
        (void)packet_send(session, packet_map_total_data(bytes.data() + record->consumed, piece));
        record->consumed += static_cast<uint32_t>(piece);
    }
    return record->consumed >= size ? 1 : 0;
}

// Starts a transfer: the set-up packets now, the stream as soon as it is compressed.
void map_transfer_start(user_struct *session, map_compress_send_struct *record) {
    if (record->live)
        map_transfer_end(session, record, false);
    map_struct *map = session->map;
    // A session that is leaving, or whose map went away before its turn came, gets nothing.
    if (!map_session_alive(session) || !map_sendable(map)) {
        log_printf(session, LOG_DEBUG, "map_compress_send: no map to send");
        return;
    }
    record->map = map;
    record->progress = 0;
    record->consumed = 0;
    record->retries = 0;
    record->block_size = MAP_COMPRESS_BLOCK_SIZE;
    record->total = map->data_length;
    (void)packet_send(session, packet_map_loading(0, MAP_LOADING_TEXT));
    log_printf(session, LOG_DEBUG, "compress: Begin initialization; map [%s] is %ix%ix%i ", map->file,
               map->dimension_x, map->dimension_y, map->dimension_z);
    log_printf(session, LOG_DEBUG, "compressed block size = %zu, total data size = %zu",
               static_cast<size_t>(record->block_size), static_cast<size_t>(record->total));
    record->stream = map_stream_for(map);
    if (record->stream == nullptr) {
        log_printf(session, LOG_ERROR, "Zlib compression failure");
        user_mode_set(session, MODE_DISCONNECTING);
        return;
    }
    record->live = 1;
    (void)packet_send(session, packet_map_total_reset());
    (void)packet_send(session,
                      packet_map_setup(map->dimension_x, map->dimension_y, map->dimension_z, map->sealevel));
    // Placement: the client is put at the spawn point. Announcing the player to the others and
    // the script hooks of a spawn come at arrival; on an area map the arrival also moves the
    // player into the plot.
    if (!map_is_area_map(map))
        (void)packet_send(session, packet_move_player(map->spawn_x, map->spawn_y, map->spawn_z, map->spawn_u,
                                                      map->spawn_v, 0));
    (void)packet_send(session, packet_map_properties(0, map->scale));
}

// One step of a running transfer: 1 when it has ended.
int map_transfer_poll(user_struct *session, map_compress_send_struct *record) {
    if (!map_session_alive(session) || session->map != record->map) {
        log_printf(session, LOG_DEBUG, "user died!");
        log_printf(session, LOG_DEBUG, "Stream end");
        map_transfer_end(session, record, false);
        return 1;
    }
    int state = record->stream->state.load(std::memory_order_acquire);
    if (state == STREAM_COMPRESSING)
        return 0;
    if (state == STREAM_FAILED) {
        // The cells went away while being copied (the map was replaced): the map as it is now.
        stream_pointer fresh = record->retries < MAP_STREAM_RETRIES && map_sendable(record->map)
                                   ? map_stream_for(record->map)
                                   : nullptr;
        if (fresh == nullptr) {
            log_printf(session, LOG_ERROR, "Zlib compression failure");
            map_transfer_end(session, record, false);
            user_mode_set(session, MODE_DISCONNECTING);
            return 1;
        }
        record->retries++;
        record->stream = fresh;
        return 0;
    }
    if (!map_transfer_step(session, record))
        return 0;
    log_printf(session, LOG_DEBUG, "Stream end");
    map_transfer_end(session, record, true);
    return 1;
}

} // namespace

int map_compress_send(user_struct *session, int start) {
    map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr) {
        if (start && session != nullptr) {
            log_printf(session, LOG_ERROR, "negative player id given to map_compress_send");
            easy_die("negative player id given to map_compress_send", 1);
        }
        return 1;
    }
    if (start) {
        map_transfer_start(session, record);
        return 0;
    }
    if (!record->live)
        return 1;
    return map_transfer_poll(session, record);
}

int map_compress_send_reads(const user_struct *session, const map_struct *map) {
    const map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr || map == nullptr)
        return 0;
    return record->live && record->map == map ? 1 : 0;
}

int map_compress_defer(user_struct *session, const packet_payload &packet) {
    map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr || !record->live || record->deferred_overflow || session->map != record->map)
        return 0;
    size_t length = packet.head_length + packet.tail_length;
    if (record->deferred.size() + length > MAP_COMPRESS_DEFERRED_MAX) {
        // So many edits during one transfer: the held ones go out now, in order, and the
        // following ones with them; the client meets them while it loads, as the stream's
        // own edits of old did.
        log_printf(session, LOG_NOTE, "map transfer: %zu bytes of edits held; sending them now",
                   record->deferred.size());
        process_send_raw_data(session, record->deferred.data(), static_cast<int>(record->deferred.size()));
        record->deferred.clear();
        record->deferred.shrink_to_fit();
        record->deferred_overflow = 1;
        return 0;
    }
    record->deferred.insert(record->deferred.end(), packet.head, packet.head + packet.head_length);
    if (packet.tail_length > 0)
        record->deferred.insert(record->deferred.end(), packet.tail, packet.tail + packet.tail_length);
    return 1;
}

void map_compress_deallocate(user_struct *session) {
    map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr)
        return;
    if (record->live)
        log_printf(session, LOG_ERROR, "Deallocated!");
    record->stream.reset();
    record->live = 0;
    record->deferred.clear();
    record->deferred.shrink_to_fit();
    record->deferred_overflow = 0;
    record->map = nullptr;
}

void map_stream_forget(map_struct *map) {
    if (map != nullptr && map->id >= 0 && map->id < MAP_MAX && &map_array[static_cast<size_t>(map->id)] == map)
        map_stream_cache[static_cast<size_t>(map->id)].reset();
}

uint64_t map_stream_compressions() {
    return map_stream_count.load(std::memory_order_relaxed);
}

int map_stream_ready(const map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX)
        return 0;
    const stream_pointer &cached = map_stream_cache[static_cast<size_t>(map->id)];
    return cached != nullptr && cached->version == map->data_version &&
                   cached->state.load(std::memory_order_acquire) == STREAM_READY
               ? 1
               : 0;
}
