// Map transmission: the whole block array of a session's map, deflated into one zlib stream
// and cut into PACKET_MAP_TOTAL_DATA packets by a thread of its own per sending session.
//
// Threads: map_compress_send runs on the main thread and starts the send thread; everything the
// thread does to the session goes through packet_send (under the session's write guard), and
// the only session fields it writes are compress_busy (cleared last, when it lets go) and, when
// the compressor cannot start, the session's mode.
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "world/map.h"
#include "world/map_compress.h"

namespace {

constexpr const char *MAP_LOADING_TEXT = "Loading the map..";
constexpr int MAP_PROGRESS_MAX = 255;

map_compress_send_struct *map_compress_record(const user_struct *session) {
    if (session == nullptr || session->index < 0 || session->index >= MAP_COMPRESS_SESSIONS)
        return nullptr;
    return &d_map_compress_send[static_cast<size_t>(session->index)];
}

// The session still wants this map: it is neither free nor leaving, and it has not moved to
// another map since the send started. The main thread may change both at any time.
int map_compress_session_alive(const user_struct *session, const map_compress_send_struct *record) {
    int mode = __atomic_load_n(&session->current_mode, __ATOMIC_ACQUIRE);
    if (mode == MODE_FREE || mode == MODE_DISCONNECTING)
        return 0;
    map_struct *current = __atomic_load_n(&session->map, __ATOMIC_ACQUIRE);
    return current == record->map ? 1 : 0;
}

// Ends the stream (when live) and releases the output buffer; the send is over.
int map_compress_end(map_compress_send_struct *record) {
    if (record->live) {
        deflateEnd(&record->stream);
        record->live = 0;
    }
    if (record->buffer != nullptr) {
        _free(record->buffer);
        record->buffer = nullptr;
    }
    return 1;
}

int map_compress_initialise(user_struct *session) {
    if (session->index < 0 || session->index >= MAP_COMPRESS_SESSIONS) {
        log_printf(session, LOG_ERROR, "negative player id given to map_compress_send");
        easy_die("negative player id given to map_compress_send", 1);
    }
    map_compress_send_struct *record = map_compress_record(session);
    // The thread was started at the lowest priority (thread_create), so nothing to lower here.
    record->progress = 0;
    if (record->live) {
        deflateEnd(&record->stream);
        record->live = 0;
    }
    (void)packet_send(session, packet_map_loading(0, MAP_LOADING_TEXT));

    map_struct *map = record->map;
    uint64_t cells = 0;
    if (map != nullptr) {
        log_printf(session, LOG_DEBUG, "compress: Begin initialization; map [%s] is %ix%ix%i ", map->file,
                   map->dimension_x, map->dimension_y, map->dimension_z);
        if (map->dimension_x > 0 && map->dimension_y > 0 && map->dimension_z > 0)
            cells = static_cast<uint64_t>(map->dimension_x) * static_cast<uint64_t>(map->dimension_y) *
                    static_cast<uint64_t>(map->dimension_z);
    }
    record->total = cells <= UINT32_MAX ? static_cast<uint32_t>(cells) : 0;
    record->block_size = MAP_COMPRESS_BLOCK_SIZE;
    log_printf(session, LOG_DEBUG, "compressed block size = %zu, total data size = %zu",
               static_cast<size_t>(record->block_size), static_cast<size_t>(record->total));
    if (record->total == 0) {
        log_printf(session, LOG_ERROR, "uncompressed size calculation error");
        easy_die("uncompressed size calculation error", 1);
    }
    record->consumed = 0;

    // The stream reads total bytes of the block array; a map whose array is missing or shorter
    // is not sent at all rather than read past its end.
    bool blocks_ok = map->data != nullptr && map->data_length >= record->total;
    if (blocks_ok && record->buffer == nullptr)
        record->buffer = static_cast<uint8_t *>(EASY_MALLOC(MAP_COMPRESS_BUFFER_SIZE));
    int result = Z_MEM_ERROR;
    if (blocks_ok && record->buffer != nullptr) {
        record->stream = z_stream{};
        result = deflateInit(&record->stream, Z_DEFAULT_COMPRESSION);
    }
    if (result != Z_OK) {
        if (!blocks_ok)
            log_printf(session, LOG_ERROR, "compress: map [%s] has no block array of %u bytes", map->file,
                       record->total);
        log_printf(session, LOG_ERROR, "Zlib compression failure");
        if (session->current_mode != MODE_DISCONNECTING)
            user_mode_set(session, MODE_DISCONNECTING);
        return map_compress_end(record);
    }
    record->live = 1;

    (void)packet_send(session, packet_map_total_reset());
    (void)packet_send(session,
                      packet_map_setup(map->dimension_x, map->dimension_y, map->dimension_z, map->sealevel));
    // Placement: the client is put at the spawn point. Announcing the player to the others and
    // the script hooks of a spawn belong to the main thread, which does them at arrival; on an
    // area map the arrival also moves the player into the plot.
    if (!map_is_area_map(map))
        (void)packet_send(session, packet_move_player(map->spawn_x, map->spawn_y, map->spawn_z, map->spawn_u,
                                                      map->spawn_v, 0));
    (void)packet_send(session, packet_map_properties(0, map->scale));
    return 0;
}

int map_compress_stream(user_struct *session) {
    map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr || !record->live)
        return 1;
    const map_struct *map = record->map;
    for (;;) {
        int progress = static_cast<int>(static_cast<double>(record->consumed) * MAP_PROGRESS_MAX /
                                        static_cast<double>(record->total));
        if (progress > record->progress) {
            (void)packet_send(session, packet_map_loading(progress, MAP_LOADING_TEXT));
            record->progress = progress;
        }

        uint32_t input = std::min(record->block_size, record->total - record->consumed);
        int flush = Z_NO_FLUSH;
        if (record->consumed >= record->total) {
            log_printf(session, LOG_DEBUG, "* finish");
            flush = Z_FINISH;
        }
        record->stream.next_in = map->data + record->consumed;
        record->stream.avail_in = input;

        int result = Z_OK;
        size_t sent = 0;
        bool alive = false;
        while ((alive = map_compress_session_alive(session, record) != 0)) {
            record->stream.next_out = record->buffer;
            record->stream.avail_out = record->block_size;
            result = deflate(&record->stream, flush);
            if (result == Z_STREAM_ERROR) {
                log_printf(session, LOG_ERROR, "compress: stream error");
                return map_compress_end(record);
            }
            size_t produced = record->block_size - record->stream.avail_out;
            if (produced == 0)
                break;
            log_printf(session, LOG_DEBUG, "Send Map data %i", static_cast<int>(produced));
            (void)packet_send(session, packet_map_total_data(record->buffer, produced));
            sent += produced;
            if (record->stream.avail_out != 0)
                break;
        }
        if (!alive) {
            log_printf(session, LOG_DEBUG, "user died!");
            log_printf(session, LOG_DEBUG, "Stream end");
            return map_compress_end(record);
        }
        if (result == Z_STREAM_END) {
            log_printf(session, LOG_DEBUG, "Stream end");
            return map_compress_end(record);
        }
        if (flush == Z_FINISH && sent == 0) {
            // Finishing produced nothing and did not end the stream: it can never end.
            log_printf(session, LOG_ERROR, "compress: stream error");
            return map_compress_end(record);
        }
        record->consumed += input;
        if (sent > 0)
            return 0;
    }
}

} // namespace

int map_compress_send_internal(user_struct *session, int initialise) {
    if (initialise)
        return map_compress_initialise(session);
    return map_compress_stream(session);
}

void *map_compress_send_thread(void *argument) {
    auto *session = static_cast<user_struct *>(argument);
    (void)map_compress_send_internal(session, 1);
    while (!map_compress_send_internal(session, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Last touch of the session: once this is clear the main thread may release the slot.
    __atomic_store_n(&session->compress_busy, 0, __ATOMIC_RELEASE);
    return nullptr;
}

int map_compress_send(user_struct *session, int start) {
    if (session == nullptr)
        return 1;
    if (!start)
        return __atomic_load_n(&session->compress_busy, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
    map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr) {
        log_printf(session, LOG_ERROR, "negative player id given to map_compress_send");
        easy_die("negative player id given to map_compress_send", 1);
    }
    if (__atomic_load_n(&session->compress_busy, __ATOMIC_ACQUIRE)) {
        // Two threads on one record would share a stream; the caller waits for the first.
        log_printf(session, LOG_ERROR, "map_compress_send: a map send is still running for this session");
        return 0;
    }
    record->map = session->map;
    __atomic_store_n(&session->compress_busy, 1, __ATOMIC_RELEASE);
    (void)thread_create(map_compress_send_thread, session);
    return 0;
}

int map_compress_send_reads(const user_struct *session, const map_struct *map) {
    if (session == nullptr || map == nullptr)
        return 0;
    if (!__atomic_load_n(&session->compress_busy, __ATOMIC_ACQUIRE))
        return 0;
    const map_compress_send_struct *record = map_compress_record(session);
    return session->map == map || (record != nullptr && record->map == map) ? 1 : 0;
}

void map_compress_deallocate(user_struct *session) {
    map_compress_send_struct *record = map_compress_record(session);
    if (record == nullptr)
        return;
    if (record->live) {
        record->live = 0;
        deflateEnd(&record->stream);
        log_printf(session, LOG_ERROR, "Deallocated!");
    }
    if (record->buffer != nullptr) {
        _free(record->buffer);
        record->buffer = nullptr;
    }
    record->map = nullptr;
}
