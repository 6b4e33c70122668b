// Deliverable files: the table of texture and skin files clients may ask for by digest, each
// session's queue of requested files and the paced transfer of those files.
#include "palettes/request.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "server/packet.h"
#include "server/session.h"

std::array<file_request_struct, FILE_REQUEST_MAX> file_request;
static_assert(std::is_trivial_v<file_request_struct>);

void request_initialize() {
    easy_zero_table(file_request.data(), sizeof file_request);
}

int request_file_add(const char *path) {
    if (path == nullptr)
        return 0;
    if (strlen(path) >= sizeof file_request[0].path) {
        // A cut path would name another file than the one digested.
        log_printf(nullptr, LOG_ERROR, "file_request_add: path too long [%s]", path);
        return 0;
    }
    // A file is registered once by its path: every palette load or reload names its files
    // again, and a second registration only refreshes the digest (the file may have changed).
    file_request_struct *target = nullptr;
    for (file_request_struct &entry : file_request) {
        if (entry.in_use && strcmp(entry.path, path) == 0) {
            target = &entry;
            break;
        }
        if (!entry.in_use && target == nullptr)
            target = &entry;
    }
    if (target == nullptr) {
        log_printf(nullptr, LOG_ERROR, "file_request_add: no space left for [%s]", path);
        return 0;
    }
    uint8_t digest[SHA1_SIZE];
    if (!sha1_file(path, digest)) {
        log_printf(nullptr, LOG_ERROR, "request_add_file %s cannot be opened to read sha1", path);
        return 0;
    }
    _strncpy(target->path, path, sizeof target->path);
    memcpy(target->sha1, digest, sizeof target->sha1);
    target->in_use = 1;
    return 1;
}

namespace {

// Makes the session's queue hold `entries` entries (at most FILE_REQUEST_MAX, new ones empty);
// 1 when it does. The queue is allocated with the first request and grows by doubling.
int request_queue_reserve(user_struct *session, int entries) {
    if (entries > FILE_REQUEST_MAX)
        entries = FILE_REQUEST_MAX;
    int old = session->request_queue == nullptr ? 0 : session->request_queue_capacity;
    if (entries <= old)
        return 1;
    size_t bytes = sizeof(file_request_struct) * static_cast<size_t>(entries);
    void *grown =
        session->request_queue == nullptr ? EASY_MALLOC(bytes) : EASY_REALLOC(session->request_queue, bytes);
    if (grown == nullptr)
        return 0;
    session->request_queue = static_cast<file_request_struct *>(grown);
    memset(session->request_queue + old, 0, sizeof(file_request_struct) * static_cast<size_t>(entries - old));
    session->request_queue_capacity = entries;
    return 1;
}

constexpr int REQUEST_QUEUE_INITIAL = 16; // entries allocated with a session's first request

// Gives back what a finished transfer held: the queue and the file buffer.
void request_queue_release(user_struct *session) {
    if (session->request_queue != nullptr)
        _free(session->request_queue);
    session->request_queue = nullptr;
    session->request_queue_capacity = 0;
    if (session->file_data != nullptr)
        _free(session->file_data);
    session->file_data = nullptr;
    session->file_data_size = 0;
}

} // namespace

void request_queue_by_sha1(user_struct *session, const uint8_t digest[SHA1_SIZE]) {
    if (session == nullptr || digest == nullptr)
        return;
    const file_request_struct *found = nullptr;
    for (const file_request_struct &entry : file_request) {
        if (entry.in_use && memcmp(entry.sha1, digest, SHA1_SIZE) == 0) {
            found = &entry;
            break;
        }
    }
    if (session->output_buffer == nullptr) {
        // A released slot: nothing could be sent to it.
        log_printf(session, LOG_ERROR, "request_queue_by_sha1: session has no request queue");
        return;
    }
    if (found == nullptr) {
        log_printf(session, LOG_ERROR, "request_queue_by_sha1: sha1 not loaded");
        return;
    }
    if (session->request_queue == nullptr && !request_queue_reserve(session, REQUEST_QUEUE_INITIAL)) {
        log_printf(session, LOG_ERROR, "request_queue_by_sha1: no memory for the request queue");
        return;
    }
    file_request_struct *slot = nullptr;
    for (int index = FILE_REQUEST_SENDING + 1; index < FILE_REQUEST_MAX; index++) {
        if (index >= session->request_queue_capacity) {
            // Every allocated entry waits: the queue doubles, up to its limit.
            if (!request_queue_reserve(session, session->request_queue_capacity * 2))
                break;
        }
        if (!session->request_queue[index].in_use) {
            slot = &session->request_queue[index];
            break;
        }
    }
    if (slot == nullptr) {
        log_printf(session, LOG_ERROR,
                   "request_queue_by_sha1: request table is full, not adding file to queue");
        return;
    }
    *slot = *found;
    session->request_active = 1;
}

namespace {

struct file_closer {
    void operator()(FILE *file) const { fclose(file); }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

// Room left in the session's output buffer, read under its write guard (the map compression
// thread may be appending). A buffer smaller than the nominal size (sessions start small) counts
// as the nominal size: it grows for the chunk and shrinks again once drained.
long long request_output_room(user_struct *session) {
    if (session->index < 1 || session->index >= USER_MAX || session->output_buffer == nullptr)
        return 0;
    semaphore_struct *guard = &user_mutex_write[static_cast<size_t>(session->index - 1)];
    semaphore_wait(guard);
    long long capacity =
        session->output_capacity < IO_BUFFER_SIZE ? IO_BUFFER_SIZE : session->output_capacity;
    long long room = capacity - session->output_length;
    semaphore_release(guard);
    return room;
}

// Reads the file of queue entry 0 whole into file_data; 1 done, 0 skipped (logged).
int request_file_load(user_struct *session, const file_request_struct &entry) {
    file_handle file(fopen(entry.path, "rb"));
    if (!file) {
        log_printf(session, LOG_ERROR, "file_send_proc: file [%s] can't be found.", entry.path);
        session->file_data_size = 0;
        return 0;
    }
    long long size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0)
        size = ftell(file.get());
    if (size < 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        log_printf(session, LOG_ERROR, "file_send_proc: file [%s] can't be read.", entry.path);
        return 0;
    }
    // Every file is held in memory while it is sent: a runaway file must not take the server's
    // memory with it.
    if (size > FILE_SEND_SIZE_MAX) {
        log_printf(session, LOG_ERROR,
                   "file_send_proc: file [%s] has %lld bytes, more than the %lld a file may have.",
                   entry.path, size, FILE_SEND_SIZE_MAX);
        return 0;
    }
    const size_t capacity = static_cast<size_t>(size) + 1;
    uint8_t *data = session->file_data ? static_cast<uint8_t *>(EASY_REALLOC(session->file_data, capacity))
                                       : static_cast<uint8_t *>(EASY_MALLOC(capacity));
    if (data == nullptr) {
        log_printf(session, LOG_ERROR, "file_send_proc: no memory for file [%s] (%lld bytes).", entry.path,
                   size);
        return 0;
    }
    session->file_data = data;
    // A file that shrank since it was measured is sent as far as it reaches.
    size_t length = fread(data, 1, static_cast<size_t>(size), file.get());
    data[length] = 0;
    session->file_data_size = static_cast<int32_t>(length);
    session->file_size = static_cast<int32_t>(length);
    session->file_sent = 0;
    return 1;
}

} // namespace

void request_send_proc(user_struct *session) {
    if (session == nullptr)
        return;
    if (session->request_queue == nullptr || session->request_queue_capacity <= FILE_REQUEST_SENDING) {
        session->request_active = 0;
        return;
    }
    log_printf(session, LOG_DEBUG, "request_send %i/%i", session->file_sent, session->file_size);
    // A long download is not inactivity.
    session->last_activity_time = static_cast<int32_t>(time(nullptr));

    file_request_struct &current = session->request_queue[FILE_REQUEST_SENDING];
    if (session->file_sent >= session->file_size) {
        if (!current.in_use) {
            file_request_struct *next = nullptr;
            for (int index = FILE_REQUEST_SENDING + 1; index < session->request_queue_capacity; index++) {
                if (session->request_queue[index].in_use) {
                    next = &session->request_queue[index];
                    break;
                }
            }
            if (next == nullptr) {
                session->request_active = 0;
                session->file_size = 0;
                session->file_sent = 0;
                request_queue_release(session);
                log_printf(session, LOG_DEBUG, "No request left to send.");
                return;
            }
            current = *next;
            memset(next, 0, sizeof *next);
        }
        if (!request_file_load(session, current)) {
            // The next step takes the next request.
            memset(&current, 0, sizeof current);
            session->file_size = 0;
            session->file_sent = 0;
            return;
        }
        uint8_t digest[SHA1_SIZE];
        sha1(digest, session->file_data, static_cast<size_t>(session->file_size));
        if (memcmp(digest, current.sha1, SHA1_SIZE) != 0) {
            char recorded[2 * SHA1_SIZE + 1];
            char now[2 * SHA1_SIZE + 1];
            sha1_to_str(recorded, current.sha1);
            sha1_to_str(now, digest);
            log_printf(session, LOG_ERROR, "file %s's sha1 does not match the one read at load time %s : %s",
                       current.path, recorded, now);
        }
        (void)packet_send(session, packet_buffer_reset());
        log_printf(session, LOG_DEBUG, "File %s has been queued", current.path);
    }
    if (!current.in_use)
        return;

    const long long left = static_cast<long long>(session->file_size) - session->file_sent;
    const long long room = request_output_room(session);
    log_printf(session, LOG_DEBUG, "Texture %s: Buffer has %lli bytes left; texture has %lli bytes left",
               current.path, room, left);
    if (room <= 0) {
        log_printf(session, LOG_DEBUG, "file_request send pending buffer depleation");
        return;
    }
    long long chunk = room < left ? room : left;
    if (chunk > FILE_SEND_CHUNK_MAX)
        chunk = FILE_SEND_CHUNK_MAX;
    (void)packet_send(
        session, packet_buffer_append(session->file_data + session->file_sent, static_cast<size_t>(chunk)));
    session->file_sent += static_cast<int32_t>(chunk);

    if (session->file_sent >= session->file_size) {
        log_printf(session, LOG_DEBUG, "Texture %s: transmission complete", current.path);
        (void)packet_send(session, packet_buffer_is_file_data());
        memset(&current, 0, sizeof current);
    }
}
