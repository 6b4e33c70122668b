// Connections: accept, health step, read and framing, write, release; the periodic tasks.
#include "server/process.h"
#include "status/metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <chrono>

#include "announce/announce.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_stack.h"
#include "npcs/npc.h"
#include "palettes/request.h"
#include "scripting/lua.h"
#include "server/event.h"
#include "server/limits.h"
#include "server/loop.h"
#include "server/map_server.h"
#include "server/packet.h"
#include "server/socket.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_journal.h"

namespace {

constexpr double DEALLOCATE_WAIT_WARNING = 0.1;

int now_seconds() { return static_cast<int>(time(nullptr)); }

semaphore_struct *user_guard(user_struct *session) {
    if (session->index < 1 || session->index >= USER_MAX)
        return nullptr;
    return &user_mutex_write[static_cast<size_t>(session->index - 1)];
}

// Zeroes a freshly allocated block (nothing for nullptr) and returns it typed.
template <typename T> T *zeroed_block(void *block, size_t length) {
    if (block)
        memset(block, 0, length);
    return static_cast<T *>(block);
}

template <typename T> void release_block(T *&block) {
    if (block)
        _free(block);
    block = nullptr;
}

// Makes the input buffer hold at least `capacity` bytes (at most IO_BUFFER_SIZE); 1 when it does.
int user_input_reserve(user_struct *session, int capacity) {
    if (capacity > IO_BUFFER_SIZE)
        capacity = IO_BUFFER_SIZE;
    if (capacity <= session->input_capacity)
        return 1;
    void *grown = EASY_REALLOC(session->input_buffer, static_cast<size_t>(capacity));
    if (!grown) {
        log_printf(session, LOG_ERROR, "The input buffer cannot grow to %i bytes", capacity);
        return 0;
    }
    session->input_buffer = static_cast<uint8_t *>(grown);
    session->input_capacity = capacity;
    return 1;
}

// Moves a session to Disconnecting unless it is already leaving.
void user_mode_leave(user_struct *session) {
    if (session->current_mode != MODE_DISCONNECTING)
        user_mode_set(session, MODE_DISCONNECTING);
}

} // namespace

int user_output_pending(user_struct *session) {
    semaphore_struct *guard = user_guard(session);
    if (!guard || !session->output_buffer)
        return 0;
    semaphore_wait(guard);
    int length = session->output_length;
    semaphore_release(guard);
    return length;
}

void user_output_clear(user_struct *session) {
    semaphore_struct *guard = user_guard(session);
    if (!guard)
        return;
    semaphore_wait(guard);
    session->output_length = 0;
    session->output_start = 0;
    semaphore_release(guard);
}

long long user_memory_held(const user_struct *session) {
    long long bytes = 0;
    if (session->output_buffer)
        bytes += session->output_capacity;
    if (session->input_buffer)
        bytes += session->input_capacity;
    if (session->file_data)
        bytes += static_cast<long long>(session->file_data_size) + 1;
    if (session->undo_buffer)
        bytes += static_cast<long long>(session->undo_capacity) * UNDO_RECORD_SIZE;
    if (session->request_queue)
        bytes += static_cast<long long>(session->request_queue_capacity) *
                 static_cast<long long>(sizeof(file_request_struct));
    if (session->packet_buffer)
        bytes += session->packet_buffer_capacity;
    return bytes;
}

int user_output_writable(const user_struct *session) {
    return session->output_blocked ? 0 : 1;
}

int user_input_frame_ready(const user_struct *session) {
    if (!session->input_buffer || session->input_length < PACKET_HEADER_SIZE)
        return 0;
    int payload_length = session->input_buffer[2] | (session->input_buffer[3] << 8);
    return session->input_length >= payload_length + PACKET_HEADER_SIZE ? 1 : 0;
}

void user_connection_setup() {
    int slot = -1;
    for (int i = 1; i < USER_MAX; i++) {
        // A slot's number is the player's number on the wire: never one an NPC holds.
        if (user[static_cast<size_t>(i)].current_mode == MODE_FREE && !npc_player_id_held(i)) {
            slot = i;
            break;
        }
    }
    if (slot == -1) {
        // Taken and closed at once: a connection left pending would keep the listener readable
        // and the main loop spinning on it.
        limits_connection_refuse_full(g_bind_socket);
        return;
    }
    user_struct *session = &user[static_cast<size_t>(slot)];
    *session = user_struct{};
    session->index = slot;

    // A failed accept leaves the slot free rather than holding a dead socket for 180 seconds.
    int connection = socket_accept(session->ip_address, sizeof session->ip_address, g_bind_socket);
    if (connection == -1) {
        log_printf(nullptr, LOG_ERROR, "accept failed while establishing connection: %s", strerror(errno));
        *session = user_struct{};
        return;
    }
    session->socket = connection;
    if (!limits_connection_admit(session)) {
        *session = user_struct{};
        return;
    }
    limits_session_start(session);

    // Only what every connection needs at once; the rest is allocated as the session uses it
    // (file transfers, the undo log, larger input frames, bursts of output).
    session->output_buffer = zeroed_block<uint8_t>(EASY_MALLOC(OUTPUT_BUFFER_INITIAL), OUTPUT_BUFFER_INITIAL);
    session->input_buffer = zeroed_block<uint8_t>(EASY_MALLOC(INPUT_BUFFER_INITIAL), INPUT_BUFFER_INITIAL);
    if (!session->output_buffer || !session->input_buffer) {
        log_printf(nullptr, LOG_ERROR, "Out of memory while establishing connection %i", slot);
        user_deallocate(session);
        socket_close(connection);
        *session = user_struct{};
        return;
    }
    session->output_capacity = OUTPUT_BUFFER_INITIAL;
    session->input_capacity = INPUT_BUFFER_INITIAL;
    session->file_data_size = 0;
    session->undo_capacity = 0;
    session->write_handler = nullptr;

    session->previous_mode = MODE_FREE;
    session->current_mode = MODE_CONNECTING;
    log_printf(session, LOG_DEBUG, "User mode going from %i to %i", MODE_FREE, MODE_CONNECTING);

    session->last_traffic_time = now_seconds();
    for (int32_t &entry : session->ignore_list)
        entry = -1;
    (void)menu_stack_clear(session);

    session->hitpoints = 100;
    session->max_hitpoints = 100;
    session->packet_buffer = nullptr;
    session->packet_buffer_length = 0;
    session->menu_width = 80;
    session->menu_height = 25;

    set_default_sendable_packets(session->sendable);
    set_default_receivable_packets(session->receivable);
    packet_send(session, packet_available_packet_types(session->sendable));
    log_printf(session, LOG_NOTE, "Connection established %i", slot);
}

int process_user_connection_health(user_struct *session) {
    if (session->current_mode == MODE_FREE)
        return 0;
    int now = now_seconds();

    if (session->current_mode == MODE_DISCONNECTING && user_output_pending(session) == 0) {
        if (user_compress_busy(session)) {
            log_printf(session, LOG_WARNING, "Waiting for map thread to terminate");
            return MODE_DISCONNECTING;
        }
        event_user_disconnect(session);
        log_printf(session, LOG_DEBUG, "Connection Closed");
        socket_close(session->socket);
        user_mode_set(session, MODE_FREE);
        session->socket = 0;
        user_deallocate(session);
        announce_force_soon();
        return 0;
    }

    // A client that stopped reading while output piled up past the cap leaves now.
    if (__atomic_load_n(&session->output_overflow, __ATOMIC_ACQUIRE) &&
        session->current_mode != MODE_DISCONNECTING) {
        snprintf(session->disconnect_message, sizeof session->disconnect_message,
                 "%s has disconnected (output limit reached)", session->name);
        user_mode_set(session, MODE_DISCONNECTING);
    }

    // Inactivity: a script may keep the player; otherwise the player is told and leaves.
    if (config.connection_timeout != 0 && session->last_activity_time != 0 &&
        now - session->last_activity_time > config.connection_timeout) {
        if (lua_hook_call("zav_user_event_afk", session)) {
            session->last_activity_time = now;
        } else {
            log_printf(session, LOG_NOTE, "%s will be disconnected due to inactivity", session->name);
            snprintf(session->disconnect_message, sizeof session->disconnect_message,
                     "Player %s was AFK for too long.", session->name);
            user_disconnect(session, 4, 0, "You were AFK for too long.");
            session->last_activity_time = 0;
        }
    }

    if (!session->afk && config.afk_timeout != 0 && session->last_activity_time != 0 &&
        now - session->last_activity_time > config.afk_timeout) {
        char reason[64];
        snprintf(reason, sizeof reason, "(automatic) idle for %0.0f minutes",
                 static_cast<double>(now - session->last_activity_time) / 60.0);
        user_afk_set(session, reason);
    }

    // A connection that has not logged in by its deadline gives its slot back. If it does not
    // even take the goodbye, it is closed once the deadline has passed a second time.
    if (limits_login_expired(session, now)) {
        if (session->current_mode != MODE_DISCONNECTING) {
            log_printf(session, LOG_NOTE, "Connection %i did not log in within %i seconds", session->index,
                       config.login_timeout);
            snprintf(session->disconnect_message, sizeof session->disconnect_message,
                     "%.64s did not log in in time.", session->ip_address);
            user_output_clear(session);
            user_disconnect(session, 1, 0, "You did not log in in time.");
        } else if (limits_login_expired(session, now - config.login_timeout)) {
            user_output_clear(session);
        }
    }

    if (now - session->last_traffic_time > UNRESPONSIVE_SECONDS) {
        if (lua_hook_call("zav_user_event_unresponsive", session)) {
            session->last_traffic_time = now;
        } else {
            log_printf(session, LOG_DEBUG, "Connection may be dead");
            snprintf(session->disconnect_message, sizeof session->disconnect_message,
                     "Player %s is not responding, and has been disconnected.", session->name);
            user_mode_leave(session);
            user_output_clear(session);
        }
    }

    if (session->next_ping_time < now && session->current_mode == MODE_CONNECTED) {
        lua_hook_call("zav_user_event_ping", session);
        log_printf(session, LOG_DEBUG, "Send idle ping > = 10");
        packet_send(session, packet_idle_ping());
        session->next_ping_time = now + IDLE_PING_SECONDS;
    }

    event_proc(session);
    user_dead_test(session);
    return session->current_mode;
}

int process_user_connection_read(user_struct *session, int readable) {
    if (!session->input_buffer)
        return 0;
    // A buffer filled by the previous receive grows, so a client that sends much gets it read
    // in fewer passes; the buffer never grows past IO_BUFFER_SIZE.
    if (readable && session->input_length == session->input_capacity &&
        session->input_capacity < IO_BUFFER_SIZE)
        (void)user_input_reserve(session, session->input_capacity * 2);
    int room = session->input_capacity - session->input_length;
    if (readable && room > 0) {
        ssize_t count = recv(session->socket, session->input_buffer + session->input_length,
                             static_cast<size_t>(room), MSG_DONTWAIT);
        if (count < 0) {
            int error = errno;
            if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
                log_printf(session, LOG_NOTE, "Connection terminated by remote: %i %s", error, strerror(error));
                snprintf(session->disconnect_message, sizeof session->disconnect_message,
                         "%s has disconnected (recv): %s", session->name, strerror(error));
                user_output_clear(session);
                user_mode_leave(session);
                return 0;
            }
        } else if (count == 0) {
            user_mode_leave(session);
            user_output_clear(session);
            snprintf(session->disconnect_message, sizeof session->disconnect_message,
                     "%s has disconnected (recv): eof", session->name);
            log_printf(session, LOG_NOTE, "Connection terminated by remote.");
            return 0;
        } else {
            session->input_length += static_cast<int32_t>(count);
            // Only bytes this session sent count as its traffic.
            session->last_traffic_time = now_seconds();
            metrics_add(g_metrics.bytes_in, static_cast<uint64_t>(count));
        }
    }

    // Frames: u16 type, u16 payload length (little-endian), payload. Parsing yields after
    // the time slice so one flooding client cannot starve the others; the first frame of a
    // pass is always handled so a loaded machine still makes progress.
    int length = session->input_length;
    int position = 0;
    double deadline = easy_time() + PARSE_SLICE_SECONDS;
    while (length - position >= PACKET_HEADER_SIZE) {
        const uint8_t *frame = session->input_buffer + position;
        int type = frame[0] | (frame[1] << 8);
        int payload_length = frame[2] | (frame[3] << 8);
        if (length - position < payload_length + PACKET_HEADER_SIZE) {
            log_printf(session, LOG_DEBUG, "Waiting packet %i is missing %i bytes", type,
                       payload_length + PACKET_HEADER_SIZE - (length - position));
            break;
        }
        if (position > 0 && easy_time() > deadline) {
            log_printf(session, LOG_DEBUG, "Preempted packet processing");
            break;
        }
        process_packet(session, type, frame + PACKET_HEADER_SIZE, payload_length);
        position += payload_length + PACKET_HEADER_SIZE;
        // A handler may have ended the session and released its buffers.
        if (!session->input_buffer)
            return 0;
    }
    if (position > 0) {
        memmove(session->input_buffer, session->input_buffer + position, static_cast<size_t>(length - position));
        session->input_length = length - position;
    }
    // A frame larger than the buffer makes room for itself (at most 4 + 65,535 bytes).
    if (session->input_length >= PACKET_HEADER_SIZE) {
        int payload_length = session->input_buffer[2] | (session->input_buffer[3] << 8);
        if (payload_length + PACKET_HEADER_SIZE > session->input_capacity)
            (void)user_input_reserve(session, payload_length + PACKET_HEADER_SIZE);
    }
    return 0;
}

int process_user_connection_write(user_struct *session) {
    semaphore_struct *guard = user_guard(session);
    if (!session->output_buffer || !guard)
        return 0;
    semaphore_wait(guard);
    if (session->output_length > 0) {
        size_t step = static_cast<size_t>(session->output_length < OUTPUT_STEP_MAX ? session->output_length
                                                                                  : OUTPUT_STEP_MAX);
        ssize_t sent = send(session->socket, session->output_buffer + session->output_start, step,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                session->output_blocked = 1;
            } else {
                log_printf(session, LOG_DEBUG, "user send error: %i %i %s", -1, error, strerror(error));
                snprintf(session->disconnect_message, sizeof session->disconnect_message,
                         "%s has disconnected (send): %s", session->name, strerror(error));
                user_mode_leave(session);
                session->output_length = 0;
                session->output_start = 0;
            }
        } else if (sent > 0) {
            metrics_add(g_metrics.bytes_out, static_cast<uint64_t>(sent));
            // Only the read offset moves: the rest of the queue stays where it is.
            session->output_start += static_cast<int32_t>(sent);
            session->output_length -= static_cast<int32_t>(sent);
            // A short send means the socket is full; the rest waits for writability.
            session->output_blocked = static_cast<size_t>(sent) < step ? 1 : 0;
            session->last_traffic_time = now_seconds();
            if (session->output_length == 0)
                process_output_drained(session);
        }
    }
    semaphore_release(guard);
    return session->current_mode;
}

void user_deallocate(user_struct *session) {
    double start = easy_time();
    while (user_compress_busy(session)) {
        double waited = easy_time() - start;
        if (waited > DEALLOCATE_WAIT_WARNING)
            log_printf(session, LOG_WARNING, "user_deallocate: Time dialation of %f\n", waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    release_block(session->packet_buffer);
    session->packet_buffer_length = 0;
    session->packet_buffer_capacity = 0;
    map_region_jobs_cancel(session); // boxes being sent to it, its upload being applied

    semaphore_struct *guard = user_guard(session);
    if (guard)
        semaphore_wait(guard);
    release_block(session->output_buffer);
    session->output_length = 0;
    session->output_capacity = 0;
    session->output_start = 0;
    if (guard)
        semaphore_release(guard);

    release_block(session->input_buffer);
    session->input_length = 0;
    session->input_capacity = 0;
    release_block(session->file_data);
    session->file_data_size = 0;
    release_block(session->undo_buffer);
    session->undo_capacity = 0;
    session->undo_count = 0;
    release_block(session->request_queue);
    session->request_queue_capacity = 0;
    session->request_active = 0;
    map_compress_deallocate(session);
}

int process_server_periodic() {
    int now = now_seconds();

    if (g_server_shutdown_timeout != -1) {
        if (g_server_shutdown_timeout != 0 && g_server_shutdown_timeout < now) {
            g_server_shutdown_timeout = 0;
            server_shutdown();
        } else if (now > stamp) {
            // Warnings come at halving intervals of the remaining time.
            stamp = now + (g_server_shutdown_timeout - now) / 2;
            char remaining[128];
            time_ago(now, g_server_shutdown_timeout, remaining, sizeof remaining);
            if (char *blank = strrchr(remaining, ' '))
                *blank = '\0';
            if (strcasecmp(remaining, "just") != 0)
                user_message_broadcast(nullptr, MESSAGE_SERVER, "\x1b\x04Server will %s in \x1b\x01%s\x1b\x04 (%s)",
                                       g_shutdown_type, remaining, g_shutdown_message);
        }
    }

    loop_phase_set(LOOP_PHASE_IDLE_HOOK);
    lua_hook_call("zav_global_event_idle", nullptr);

    // Large boxes sent to players and uploads being applied, a few milliseconds a pass.
    map_region_jobs_proc();

    loop_phase_set(LOOP_PHASE_ANNOUNCE);
    announce_server(g_force_announcement);
    g_force_announcement = 0;

    loop_phase_set(LOOP_PHASE_MAP_SAVE);
    // Saves run on workers; the loop only starts them and collects their results.
    map_save_poll();
    if (now >= map_last_sync) {
        log_printf(nullptr, LOG_DEBUG, "map sync check");
        map_disk_sync_background();
        map_last_sync = now + MAP_SYNC_SECONDS;
    }
    return 1;
}
