// Output buffering, mode changes and write-event installation for sessions.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/event.h"
#include "server/limits.h"
#include "server/process.h"

namespace {
// Growth step on top of the appended length.
constexpr int OUTPUT_GROWTH = 131081;
} // namespace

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
        session->output_overflow = 1;
        session->output_length = 0;
        return;
    }

    if (static_cast<long long>(session->output_length) + length > session->output_capacity) {
        long long capacity = static_cast<long long>(session->output_capacity) + length + OUTPUT_GROWTH;
        log_printf(session, LOG_DEBUG, "server_send_raw_data: Buffer limit reached (now %lli)", capacity);
        void *grown = capacity > INT32_MAX ? nullptr
                                           : EASY_REALLOC(session->output_buffer, static_cast<size_t>(capacity));
        if (!grown) {
            log_printf(session, LOG_ERROR, "server_send_raw_data: _realloc failed.  Data in trouble.");
            return;
        }
        session->output_buffer = static_cast<uint8_t *>(grown);
        session->output_capacity = static_cast<int32_t>(capacity);
    }
    memcpy(session->output_buffer + session->output_length, data, static_cast<size_t>(length));
    session->output_length += length;
}

void user_mode_set(user_struct *session, int mode) {
    int old = session->current_mode;
    if (old == MODE_DISCONNECTING && mode == MODE_DISCONNECTING)
        log_printf(session, LOG_ERROR, "User mode going from 4 to 4");
    session->previous_mode = old;
    session->current_mode = mode;
    log_printf(session, LOG_DEBUG, "User mode going from %i to %i", old, mode);
}

void user_set_write_event(user_struct *session, write_event_function event) {
    session->write_handler = event;
    session->write_handler_first = 1;
}
