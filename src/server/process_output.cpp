// Output buffering, mode changes and write-event installation for sessions.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/event.h"
#include "server/limits.h"
#include "server/loop.h"
#include "server/process.h"

namespace {
// Growth step on top of the appended length.
constexpr int OUTPUT_GROWTH = 131081;
// A buffer that grew past this is given back once it has drained.
constexpr int OUTPUT_SHRINK_ABOVE = 4 * OUTPUT_BUFFER_INITIAL;

std::atomic<uint64_t> output_bytes_moved{0};

// Makes room for `extra` more bytes behind the queued ones. Caller holds the write guard.
// The queue moves to the front only when the dead space there is at least as large as the
// queue itself, so every byte is moved at most about once for each time its length was sent;
// otherwise the buffer grows (by the appended length plus a step, and by half at least, so a
// long queue is built in linear time). 1 when there is room.
int output_reserve(user_struct *session, int extra) {
    long long queued = session->output_length;
    long long end = static_cast<long long>(session->output_start) + queued;
    if (end + extra <= session->output_capacity)
        return 1;
    if (queued == 0) {
        session->output_start = 0;
        if (extra <= session->output_capacity)
            return 1;
    } else if (session->output_start >= queued && queued + extra <= session->output_capacity) {
        memmove(session->output_buffer, session->output_buffer + session->output_start,
                static_cast<size_t>(queued));
        output_bytes_moved.fetch_add(static_cast<uint64_t>(queued), std::memory_order_relaxed);
        session->output_start = 0;
        return 1;
    }
    long long needed = queued + extra;
    long long capacity = std::max(static_cast<long long>(session->output_capacity) + extra + OUTPUT_GROWTH,
                                  needed + needed / 2);
    log_printf(session, LOG_DEBUG, "server_send_raw_data: Buffer limit reached (now %lli)", capacity);
    if (capacity > INT32_MAX)
        return 0;
    if (session->output_start == 0) {
        void *grown = EASY_REALLOC(session->output_buffer, static_cast<size_t>(capacity));
        if (!grown)
            return 0;
        session->output_buffer = static_cast<uint8_t *>(grown);
    } else {
        // Only the queued bytes are copied into the new buffer, not the sent ones before them.
        auto *fresh = static_cast<uint8_t *>(EASY_MALLOC(static_cast<size_t>(capacity)));
        if (!fresh)
            return 0;
        memcpy(fresh, session->output_buffer + session->output_start, static_cast<size_t>(queued));
        output_bytes_moved.fetch_add(static_cast<uint64_t>(queued), std::memory_order_relaxed);
        _free(session->output_buffer);
        session->output_buffer = fresh;
        session->output_start = 0;
    }
    session->output_capacity = static_cast<int32_t>(capacity);
    return 1;
}

} // namespace

uint64_t process_output_bytes_moved() {
    return output_bytes_moved.load(std::memory_order_relaxed);
}

void process_output_drained(user_struct *session) {
    session->output_start = 0;
    if (session->output_capacity <= OUTPUT_SHRINK_ABOVE || !session->output_buffer)
        return;
    // A burst (a map, a file) is over: the session goes back to a small buffer.
    void *small = EASY_MALLOC(OUTPUT_BUFFER_INITIAL);
    if (!small)
        return;
    _free(session->output_buffer);
    session->output_buffer = static_cast<uint8_t *>(small);
    session->output_capacity = OUTPUT_BUFFER_INITIAL;
}

void process_send_raw_data(user_struct *session, const uint8_t *data, int length) {
    if (length == 0) {
        log_printf(session, LOG_DEBUG, "server_send_raw_data: size is zero");
        return;
    }
    if (!data || length < 0) {
        log_printf(session, LOG_DEBUG, "server_send_raw_data: packet is zero/null");
        return;
    }
    if (!session->output_buffer) {
        log_printf(session, LOG_DEBUG, "server_send_raw_data: session has no output buffer");
        return;
    }

    // A client that stops reading must not make the server queue output without end. The
    // compression thread may be the one appending here, so the session is only flagged; the
    // health step moves it to Disconnecting on the main thread.
    if (session->output_overflow)
        return;
    // Before login the cap is small: an unauthenticated connection has nothing to receive but
    // its ping echoes.
    long long limit = limits_output_cap(session);
    if (static_cast<long long>(session->output_length) + length > limit) {
        log_printf(session, LOG_WARNING, "Output buffer limit of %lld bytes reached; disconnecting", limit);
        __atomic_store_n(&session->output_overflow, 1, __ATOMIC_RELEASE);
        session->output_length = 0;
        session->output_start = 0;
        return;
    }

    if (!output_reserve(session, length)) {
        log_printf(session, LOG_ERROR, "server_send_raw_data: _realloc failed.  Data in trouble.");
        return;
    }
    memcpy(session->output_buffer + session->output_start + session->output_length, data,
           static_cast<size_t>(length));
    session->output_length += length;
    // Output queued by another thread (a map send) is waited for by nobody else: wake the loop.
    if (!loop_is_main_thread())
        loop_wake();
}

void user_mode_set(user_struct *session, int mode) {
    int old = session->current_mode;
    if (old == MODE_DISCONNECTING && mode == MODE_DISCONNECTING)
        log_printf(session, LOG_ERROR, "User mode going from 4 to 4");
    session->previous_mode = old;
    // The map send thread watches the mode to stop streaming to a session that left.
    __atomic_store_n(&session->current_mode, mode, __ATOMIC_RELEASE);
    log_printf(session, LOG_DEBUG, "User mode going from %i to %i", old, mode);
}

void user_set_write_event(user_struct *session, write_event_function event) {
    session->write_handler = event;
    session->write_handler_first = 1;
    session->write_idle = 0; // a new step is ready at once
}
