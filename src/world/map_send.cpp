// Map transfers: the block array of a map deflated once per version of the map into one zlib
// stream, shared by every player who arrives on that version and kept for the next arrival
// while the map does not change.
//
// A stream is made of pieces: consecutive runs of cells that compression workers (one per
// processor, at the main loop's priority: a player is waiting) read from a snapshot of the map
// (world/map_snapshot.h, straight from the live array) and deflate independently, joined into
// one zlib stream (world/map_deflate.h). Arrivals are sent each piece as soon as it is ready,
// so sending overlaps compressing.
//
// Threads: the workers write a piece's bytes and then publish it through its `ready` mark;
// everything else runs on the main thread, which queues the stream to each arriving session in
// paced steps (the session's write event), so no other thread ever touches a session.
#include <algorithm>
#include <atomic>
#include <memory>
#include <unistd.h>

#include <libdeflate.h>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "world/map.h"
#include "world/map_compress.h"
#include "world/map_deflate.h"
#include "world/map_snapshot.h"

namespace {

constexpr const char *MAP_LOADING_TEXT = "Loading the map..";
constexpr int MAP_PROGRESS_MAX = 255;
// libdeflate's level 6 makes a stream as small as zlib's default level does, in well under
// half the time; the lower levels are hardly faster on map data and make larger streams.
constexpr int MAP_STREAM_LEVEL = 6;
constexpr int MAP_STREAM_RETRIES = 2; // fresh streams asked for when one could not be made
// Cells per piece: large enough that joining costs nothing measurable in stream size, small
// enough that two or more workers share a large map and the first bytes leave early.
constexpr uint64_t MAP_STREAM_PIECE_MAX = 4 << 20;
constexpr uint64_t MAP_STREAM_PIECE_MIN = 1 << 20;
constexpr uint64_t MAP_STREAM_PIECES_WANTED = 8;
constexpr long MAP_STREAM_WORKERS_MAX = 4;

} // namespace

// One piece of a stream: joinable raw deflate of `cells` consecutive cells.
struct map_stream_piece {
    uint64_t cells = 0;         // fixed when the stream is made
    std::vector<uint8_t> bytes; // written by its worker before `ready`
    uint32_t adler = 1;         // Adler-32 of the piece's cells, written before `ready`
    std::atomic<int> ready{0};  // set last by the worker (release)
};

// One compressed version of a map's block array.
struct map_stream {
    uint64_t version = 0;                   // the map's data_version it holds
    uint32_t cells = 0;                     // uncompressed length
    std::shared_ptr<map_snapshot> snapshot; // read by the workers; the last one releases it
    uint64_t piece_cells = 0;               // cells per piece (the last may have fewer)
    size_t piece_count = 0;
    std::unique_ptr<map_stream_piece[]> pieces;
    std::atomic<size_t> next_piece{0};      // the next piece a worker takes
    std::atomic<int> workers{0};            // workers still running
    std::atomic<int> failed{0};             // the cells went away before they were read
    // Main thread only: the Adler-32 trailer, once every piece is ready.
    bool trailer_ready = false;
    uint8_t trailer[4] = {};
};

namespace {

using stream_pointer = std::shared_ptr<map_stream>;

// The newest stream of each map slot, kept for the next arrival while the map is unchanged.
// Main thread.
std::array<stream_pointer, MAP_MAX> map_stream_cache;
uint64_t map_stream_count = 0; // main thread

// A compression worker: takes the next piece not yet taken until none is left.
void *map_stream_worker(void *argument) {
    auto *held = static_cast<stream_pointer *>(argument);
    map_stream &stream = **held;
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(MAP_STREAM_LEVEL);
    std::vector<uint8_t> cells, scratch;
    for (;;) {
        if (stream.failed.load(std::memory_order_acquire))
            break;
        size_t index = stream.next_piece.fetch_add(1, std::memory_order_relaxed);
        if (index >= stream.piece_count)
            break;
        map_stream_piece &piece = stream.pieces[index];
        uint64_t offset = static_cast<uint64_t>(index) * stream.piece_cells;
        cells.resize(static_cast<size_t>(piece.cells));
        bool ok = compressor != nullptr &&
                  map_snapshot_read(stream.snapshot.get(), offset, piece.cells, cells.data()) &&
                  map_deflate_piece(compressor, cells.data(), cells.size(), index + 1 == stream.piece_count,
                                    scratch, piece.bytes);
        if (!ok) {
            stream.failed.store(1, std::memory_order_release);
            break;
        }
        piece.adler = libdeflate_adler32(1, cells.data(), cells.size());
        piece.ready.store(1, std::memory_order_release);
    }
    if (compressor != nullptr)
        libdeflate_free_compressor(compressor);
    if (stream.workers.fetch_sub(1, std::memory_order_acq_rel) == 1)
        map_snapshot_release(stream.snapshot);
    delete held;
    return nullptr;
}

long map_stream_processors() {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return std::clamp(processors, 1L, MAP_STREAM_WORKERS_MAX);
}

// The stream of the map's current version: the cached one, or a new one being compressed.
// nullptr when no snapshot could be taken. Main thread.
stream_pointer map_stream_for(map_struct *map) {
    stream_pointer &cached = map_stream_cache[static_cast<size_t>(map->id)];
    if (cached != nullptr && cached->version == map->data_version && cached->cells == map->data_length &&
        !cached->failed.load(std::memory_order_acquire))
        return cached;
    auto stream = std::make_shared<map_stream>();
    stream->version = map->data_version;
    stream->cells = map->data_length;
    stream->snapshot = map_snapshot_take(map);
    if (stream->snapshot == nullptr)
        return nullptr;
    // Pieces of whole snapshot regions, so each is read once and by one worker.
    uint64_t wanted = (stream->cells + MAP_STREAM_PIECES_WANTED - 1) / MAP_STREAM_PIECES_WANTED;
    wanted = std::clamp(wanted, MAP_STREAM_PIECE_MIN, MAP_STREAM_PIECE_MAX);
    stream->piece_cells = (wanted + MAP_SNAPSHOT_REGION - 1) / MAP_SNAPSHOT_REGION * MAP_SNAPSHOT_REGION;
    stream->piece_count = static_cast<size_t>((stream->cells + stream->piece_cells - 1) / stream->piece_cells);
    stream->pieces = std::make_unique<map_stream_piece[]>(stream->piece_count);
    for (size_t i = 0; i < stream->piece_count; i++)
        stream->pieces[i].cells =
            std::min<uint64_t>(stream->piece_cells, stream->cells - static_cast<uint64_t>(i) * stream->piece_cells);
    long workers = std::min<long>(map_stream_processors(), static_cast<long>(stream->piece_count));
    stream->workers.store(static_cast<int>(workers), std::memory_order_relaxed);
    cached = stream;
    map_stream_count++;
    for (long i = 0; i < workers; i++)
        (void)thread_create_normal(map_stream_worker, new stream_pointer(stream));
    return stream;
}

// The stream as a run of segments: the zlib header, the pieces in order, the Adler-32 trailer.
size_t map_stream_segments(const map_stream &stream) {
    return stream.piece_count + 2;
}

// The bytes of a segment once they exist; false while its piece (or for the trailer, any piece)
// is still being compressed. Main thread.
bool map_stream_segment(map_stream &stream, size_t segment, const uint8_t **data, size_t *size) {
    if (segment == 0) {
        *data = MAP_DEFLATE_HEADER;
        *size = sizeof MAP_DEFLATE_HEADER;
        return true;
    }
    if (segment <= stream.piece_count) {
        map_stream_piece &piece = stream.pieces[segment - 1];
        if (!piece.ready.load(std::memory_order_acquire))
            return false;
        *data = piece.bytes.data();
        *size = piece.bytes.size();
        return true;
    }
    if (!stream.trailer_ready) {
        uint32_t adler = 1;
        for (size_t i = 0; i < stream.piece_count; i++) {
            if (!stream.pieces[i].ready.load(std::memory_order_acquire))
                return false;
            adler = i == 0 ? stream.pieces[i].adler
                           : map_deflate_adler_combine(adler, stream.pieces[i].adler, stream.pieces[i].cells);
        }
        for (int i = 0; i < 4; i++)
            stream.trailer[i] = static_cast<uint8_t>(adler >> (24 - 8 * i));
        stream.trailer_ready = true;
    }
    *data = stream.trailer;
    *size = sizeof stream.trailer;
    return true;
}

// How far into the map's cells a place in the stream lies (for the progress shown).
double map_stream_position(const map_stream &stream, size_t segment, size_t offset) {
    if (segment == 0)
        return 0;
    if (segment > stream.piece_count)
        return stream.cells;
    double start = static_cast<double>(segment - 1) * static_cast<double>(stream.piece_cells);
    if (offset == 0)
        return start; // the piece may still be being made
    const map_stream_piece &piece = stream.pieces[segment - 1];
    size_t size = piece.bytes.size();
    return start + (size > 0 ? static_cast<double>(piece.cells) * static_cast<double>(offset) /
                                   static_cast<double>(size)
                             : 0.0);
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

// Queues the next pieces of the stream that are ready; 1 when the whole stream is queued.
int map_transfer_step(user_struct *session, map_compress_send_struct *record) {
    map_stream &stream = *record->stream;
    const size_t segments = map_stream_segments(stream);
    static std::vector<uint8_t> packet_bytes; // main thread
    for (int packet = 0; packet < MAP_COMPRESS_STEP_PACKETS && record->segment < segments; packet++) {
        double position = map_stream_position(stream, record->segment, record->segment_offset);
        packet_bytes.clear();
        const uint8_t *data = nullptr;
        size_t size = 0;
        while (packet_bytes.size() < record->block_size && record->segment < segments &&
               map_stream_segment(stream, record->segment, &data, &size)) {
            size_t piece = std::min<size_t>(record->block_size - packet_bytes.size(), size - record->segment_offset);
            packet_bytes.insert(packet_bytes.end(), data + record->segment_offset,
                                data + record->segment_offset + piece);
            record->segment_offset += static_cast<uint32_t>(piece);
            if (record->segment_offset >= size) {
                record->segment++;
                record->segment_offset = 0;
            }
        }
        if (packet_bytes.empty())
            break; // the next piece is still being compressed
        bool last = record->segment >= segments;
        // Progress follows the cells the stream has covered; 255 comes with the last piece, as
        // the client expects once every cell has gone into the compressor.
        int progress = last ? MAP_PROGRESS_MAX
                            : static_cast<int>(position * MAP_PROGRESS_MAX / static_cast<double>(record->total));
        if (progress > record->progress) {
            (void)packet_send(session, packet_map_loading(progress, MAP_LOADING_TEXT));
            record->progress = progress;
        }
        if (last)
            log_printf(session, LOG_DEBUG, "* finish");
        log_printf(session, LOG_DEBUG, "Send Map data %i", static_cast<int>(packet_bytes.size()));
        (void)packet_send(session, packet_map_total_data(packet_bytes.data(), packet_bytes.size()));
        record->consumed += static_cast<uint32_t>(packet_bytes.size());
    }
    return record->segment >= segments ? 1 : 0;
}

// Sends the set-up of a transfer and picks the stream of the map's current version. false
// (nothing sent) when no stream can be made.
bool map_transfer_begin(user_struct *session, map_compress_send_struct *record, map_struct *map) {
    stream_pointer stream = map_stream_for(map);
    if (stream == nullptr)
        return false;
    record->stream = stream;
    record->map = map;
    record->progress = 0;
    record->consumed = 0;
    record->segment = 0;
    record->segment_offset = 0;
    record->block_size = MAP_COMPRESS_BLOCK_SIZE;
    record->total = map->data_length;
    record->live = 1;
    (void)packet_send(session, packet_map_loading(0, MAP_LOADING_TEXT));
    log_printf(session, LOG_DEBUG, "compress: Begin initialization; map [%s] is %ix%ix%i ", map->file,
               map->dimension_x, map->dimension_y, map->dimension_z);
    log_printf(session, LOG_DEBUG, "compressed block size = %zu, total data size = %zu",
               static_cast<size_t>(record->block_size), static_cast<size_t>(record->total));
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
    return true;
}

// Starts a transfer: the set-up packets now, the stream's pieces as they are compressed.
void map_transfer_start(user_struct *session, map_compress_send_struct *record) {
    if (record->live)
        map_transfer_end(session, record, false);
    map_struct *map = session->map;
    // A session that is leaving, or whose map went away before its turn came, gets nothing.
    if (!map_session_alive(session) || !map_sendable(map)) {
        log_printf(session, LOG_DEBUG, "map_compress_send: no map to send");
        return;
    }
    record->retries = 0;
    if (!map_transfer_begin(session, record, map)) {
        log_printf(session, LOG_ERROR, "Zlib compression failure");
        user_mode_set(session, MODE_DISCONNECTING);
    }
}

// One step of a running transfer: 1 when it has ended.
int map_transfer_poll(user_struct *session, map_compress_send_struct *record) {
    if (!map_session_alive(session) || session->map != record->map) {
        log_printf(session, LOG_DEBUG, "user died!");
        log_printf(session, LOG_DEBUG, "Stream end");
        map_transfer_end(session, record, false);
        return 1;
    }
    if (record->stream->failed.load(std::memory_order_acquire)) {
        // The cells went away before they were compressed (the map was replaced): the map as it
        // is now. A client that has part of the old stream starts over with the set-up (the
        // map's total data is reset); the edits held for it still follow the new stream.
        map_struct *map = record->map;
        bool again = record->retries < MAP_STREAM_RETRIES && map_sendable(map);
        if (again && record->consumed == 0) {
            stream_pointer fresh = map_stream_for(map);
            if (fresh != nullptr) {
                record->stream = fresh;
                record->retries++;
                return 0;
            }
        } else if (again) {
            int retries = record->retries + 1;
            if (map_transfer_begin(session, record, map)) {
                record->retries = retries;
                return 0;
            }
        }
        log_printf(session, LOG_ERROR, "Zlib compression failure");
        map_transfer_end(session, record, false);
        user_mode_set(session, MODE_DISCONNECTING);
        return 1;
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
    return map_stream_count;
}

int map_stream_ready(const map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX)
        return 0;
    const stream_pointer &cached = map_stream_cache[static_cast<size_t>(map->id)];
    if (cached == nullptr || cached->version != map->data_version || cached->failed.load(std::memory_order_acquire))
        return 0;
    for (size_t i = 0; i < cached->piece_count; i++)
        if (!cached->pieces[i].ready.load(std::memory_order_acquire))
            return 0;
    return 1;
}

int map_stream_start(map_struct *map) {
    if (!map_sendable(map))
        return 0;
    return map_stream_for(map) != nullptr ? 1 : 0;
}

uint64_t map_stream_size(const map_struct *map) {
    if (!map_stream_ready(map))
        return 0;
    const map_stream &stream = *map_stream_cache[static_cast<size_t>(map->id)];
    uint64_t size = sizeof MAP_DEFLATE_HEADER + 4;
    for (size_t i = 0; i < stream.piece_count; i++)
        size += stream.pieces[i].bytes.size();
    return size;
}
