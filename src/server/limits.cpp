// Connection and flood limits (see limits.h).
#include "server/limits.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/socket.h"
#include "users/user.h"

namespace {

constexpr int ADDRESS_TABLE_SIZE = 256;     // addresses remembered for the per-second counts
constexpr double NOTICE_INTERVAL = 1.0;     // a refused address is told (and logged) once a second
constexpr double CHAT_LIMIT_WINDOW = 5.0;   // server.chat_limit counts lines in this many seconds
constexpr int DISCONNECT_REASON_FULL = 3;   // PACKET_DISCONNECT reason "server full"
constexpr int DISCONNECT_REASON_KICKED = 5; // PACKET_DISCONNECT reason of a kick
constexpr const char *TEXT_FULL = "This server is full.  Come back later.";
constexpr const char *TEXT_BUSY = "Too many connections from your address.  Try again in a moment.";

// One address seen at accept.
struct address_entry {
    char address[64];
    double second = -1.0;      // start of the second whose attempts are counted
    int attempts = 0;          // connection attempts in that second
    double last_notice = -1e9; // when a refused connection from here was last told why
};
std::array<address_entry, ADDRESS_TABLE_SIZE> addresses;
double last_full_log = -1e9;

// A token bucket with the episode of excess it is in.
struct rate_bucket {
    double tokens = -1.0; // below 0: not started (filled on first use)
    double stamp = 0.0;
    double episode_start = 0.0;
    double last_drop = -1e9;
};

struct session_limits {
    int connect_time = 0;
    rate_bucket buckets[LIMIT_KIND_COUNT];
};
std::array<session_limits, USER_MAX> sessions;

double limits_clock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The entry of an address, taking over the least recently counted one when it is new.
address_entry &address_find(const char *address) {
    address_entry *oldest = &addresses[0];
    for (address_entry &entry : addresses) {
        if (entry.second >= 0.0 && strcmp(entry.address, address) == 0)
            return entry;
        if (entry.second < oldest->second)
            oldest = &entry;
    }
    *oldest = address_entry{};
    _strncpy(oldest->address, address, sizeof oldest->address);
    return *oldest;
}

// Writes a PACKET_DISCONNECT straight to a socket that has no session (best effort: a client
// that does not read simply misses it) and closes the socket.
void refuse_and_close(int socket, address_entry &entry, double now, int reason, const char *text) {
    if (now - entry.last_notice >= NOTICE_INTERVAL) {
        entry.last_notice = now;
        packet_payload packet = packet_disconnect(reason, 0, text);
        uint8_t frame[PACKET_HEAD_MAX + 256];
        size_t length = packet.head_length;
        if (length <= sizeof frame && packet.tail_length <= sizeof frame - length) {
            memcpy(frame, packet.head, length);
            if (packet.tail_length > 0)
                memcpy(frame + length, packet.tail, packet.tail_length);
            length += packet.tail_length;
            (void)!send(socket, frame, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        shutdown(socket, SHUT_WR);
    }
    socket_close(socket);
}

// Counts the attempt; true when the address is within server.address_connect_limit.
bool attempt_counted(address_entry &entry, double now) {
    if (now - entry.second >= 1.0) {
        entry.second = now;
        entry.attempts = 0;
    }
    entry.attempts++;
    return config.address_connect_limit <= 0 || entry.attempts <= config.address_connect_limit;
}

// Connections from the address that have not logged in, `except` left out.
int pending_from(const char *address, const user_struct *except) {
    int count = 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &other = user[static_cast<size_t>(slot)];
        if (&other == except || other.current_mode == MODE_FREE || other.current_mode == MODE_DISCONNECTING)
            continue;
        if (!limits_logged_in(&other) && strcmp(other.ip_address, address) == 0)
            count++;
    }
    return count;
}

// Tokens refilled at `rate` a second up to `burst`.
bool bucket_take(rate_bucket &bucket, double rate, double burst, double now) {
    if (bucket.tokens < 0.0) {
        bucket.tokens = burst;
        bucket.stamp = now;
    }
    bucket.tokens += (now - bucket.stamp) * rate;
    if (bucket.tokens > burst)
        bucket.tokens = burst;
    bucket.stamp = now;
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

const char *kind_noun(limit_kind kind) {
    switch (kind) {
    case LIMIT_CHAT:
        return "chat lines";
    case LIMIT_COMMAND:
        return "commands";
    case LIMIT_EDIT:
        return "block edits";
    default:
        return "fills and uploads";
    }
}

} // namespace

int limits_logged_in(const user_struct *session) {
    return session != nullptr && session->map != nullptr ? 1 : 0;
}

int limits_connection_admit(user_struct *session) {
    double now = limits_clock();
    address_entry &entry = address_find(session->ip_address);
    bool rate_ok = attempt_counted(entry, now);
    int pending = rate_ok ? pending_from(session->ip_address, session) : 0;
    bool pending_ok = config.address_pending_limit <= 0 || pending < config.address_pending_limit;
    if (rate_ok && pending_ok)
        return 1;
    if (now - entry.last_notice >= NOTICE_INTERVAL) {
        if (!rate_ok)
            log_printf(nullptr, LOG_NOTE, "Connection from %s refused: more than %i attempts in a second",
                       session->ip_address, config.address_connect_limit);
        else
            log_printf(nullptr, LOG_NOTE,
                       "Connection from %s refused: %i connections from there have not logged in",
                       session->ip_address, pending);
    }
    refuse_and_close(session->socket, entry, now, DISCONNECT_REASON_FULL, TEXT_BUSY);
    session->socket = 0;
    return 0;
}

void limits_connection_refuse_full(int listener) {
    char address[64] = "";
    int socket = socket_accept(address, sizeof address, listener);
    if (socket == -1)
        return;
    double now = limits_clock();
    if (now - last_full_log >= NOTICE_INTERVAL) {
        last_full_log = now;
        log_printf(nullptr, LOG_NOTE, "Server is full.");
    }
    address_entry &entry = address_find(address);
    (void)attempt_counted(entry, now);
    refuse_and_close(socket, entry, now, DISCONNECT_REASON_FULL, TEXT_FULL);
}

void limits_session_start(user_struct *session) {
    if (session->index < 0 || session->index >= USER_MAX)
        return;
    session_limits &state = sessions[static_cast<size_t>(session->index)];
    state = session_limits{};
    state.connect_time = static_cast<int>(time(nullptr));
}

int limits_login_expired(const user_struct *session, int now) {
    if (config.login_timeout <= 0 || limits_logged_in(session) || session->index < 1 ||
        session->index >= USER_MAX)
        return 0;
    int connected = sessions[static_cast<size_t>(session->index)].connect_time;
    // A session that did not come through the accept (0) has no deadline.
    return connected != 0 && now - connected > config.login_timeout ? 1 : 0;
}

int limits_packet_allowed(user_struct *session, limit_kind kind) {
    if (session == nullptr || session->index < 1 || session->index >= USER_MAX || kind < 0 ||
        kind >= LIMIT_KIND_COUNT)
        return 1;
    // The owner may stop the whole server; a rate limit would only slow its own tools down.
    if (session->rank_entry != nullptr && session->rank_entry == rank_by_id(RANK_TOP))
        return 1;
    double rate = 0.0, burst = 0.0;
    switch (kind) {
    case LIMIT_CHAT:
        burst = config.chat_limit;
        rate = burst / CHAT_LIMIT_WINDOW;
        break;
    case LIMIT_COMMAND:
        rate = burst = config.command_limit;
        break;
    case LIMIT_EDIT:
        rate = config.edit_limit;
        burst = config.edit_burst > config.edit_limit ? config.edit_burst : config.edit_limit;
        break;
    default:
        rate = burst = config.fill_limit;
        break;
    }
    if (rate <= 0.0)
        return 1;
    double now = limits_clock();
    rate_bucket &bucket = sessions[static_cast<size_t>(session->index)].buckets[kind];
    if (bucket_take(bucket, rate, burst, now))
        return 1;

    // Dropped. The first drop of an episode tells the player; an episode that goes on ends it.
    if (now - bucket.last_drop > LIMIT_EPISODE_QUIET) {
        bucket.episode_start = now;
        log_printf(session, LOG_NOTE, "%s is sending %s too fast; the excess is dropped", session->name,
                   kind_noun(kind));
        user_message(session, MESSAGE_NOTICE, "|4You are sending %s too fast; the excess is not handled.",
                     kind_noun(kind));
    } else if (now - bucket.episode_start >= LIMIT_EPISODE_KICK &&
               session->current_mode != MODE_DISCONNECTING) {
        log_printf(session, LOG_NOTE, "%s was disconnected for flooding (%s)", session->name,
                   kind_noun(kind));
        snprintf(session->disconnect_message, sizeof session->disconnect_message,
                 "%s was kicked for flooding.", session->name);
        user_disconnect(session, DISCONNECT_REASON_KICKED, 0,
                        "You were disconnected for flooding the server.");
    }
    bucket.last_drop = now;
    return 0;
}

long long limits_output_cap(const user_struct *session) {
    if (!limits_logged_in(session) && config.login_output_limit > 0)
        return config.login_output_limit;
    return config.output_limit > 0 ? config.output_limit : OUTPUT_CAP_DEFAULT;
}
