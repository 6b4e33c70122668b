// Server list announcement.
#include "announce/announce.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "scripting/lua.h"
#include "server/map_server.h"
#include "server/session.h"
#include "server/socket.h"
#include "users/user.h"

int last_announce = 0;

namespace {

// Closes the connection to the server list when the exchange ends, however it ends.
struct announce_connection {
    int socket;
    explicit announce_connection(int value) : socket(value) {}
    ~announce_connection() { socket_close(socket); }
    announce_connection(const announce_connection &) = delete;
    announce_connection &operator=(const announce_connection &) = delete;
};

void put_u16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void put_s32(uint8_t *out, int32_t value) {
    auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>((bits >> (8 * i)) & 0xFF);
}

// Copies at most size - 1 characters of `text` into a NUL-padded field of `size` bytes.
void put_text(uint8_t *out, size_t size, const char *text) {
    memset(out, 0, size);
    if (!text)
        return;
    size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
}

} // namespace

int announce_player_count() {
    int count = 0;
    for (int slot = 1; slot < USER_MAX; slot++)
        if (user[static_cast<size_t>(slot)].current_mode == MODE_CONNECTED)
            count++;
    return count;
}

void announce_record_build(uint8_t record[ANNOUNCE_RECORD_SIZE], int players, const char *local_address) {
    memset(record, 0, ANNOUNCE_RECORD_SIZE);
    put_u16(record + ANNOUNCE_OFFSET_LENGTH, ANNOUNCE_RECORD_SIZE);
    put_text(record + ANNOUNCE_OFFSET_NAME, ANNOUNCE_NAME_SIZE, config.name);
    if (const uint8_t *salt = user_salt())
        memcpy(record + ANNOUNCE_OFFSET_SALT, salt, ANNOUNCE_SALT_SIZE);
    put_text(record + ANNOUNCE_OFFSET_ADDRESS, ANNOUNCE_ADDRESS_SIZE, config.external_address);
    put_s32(record + ANNOUNCE_OFFSET_PLAYERS, players);
    put_s32(record + ANNOUNCE_OFFSET_LIMIT, config.connection_limit);
    record[ANNOUNCE_OFFSET_TYPE] = static_cast<uint8_t>(config.type & 0xFF);
    put_text(record + ANNOUNCE_OFFSET_LOCAL, ANNOUNCE_LOCAL_SIZE, local_address);
}

const char *announce_verdict_text(int verdict, char *out, size_t out_size) {
    static const char *const texts[] = {
        "",
        "ANNOUNCE_NAME_TOO_SHORT",
        "ANNOUNCE_BAD_ADDRESS",
        "ANNOUNCE_BAD_PORT",
        "ANNOUNCE_I_HATE_YOU",
        "ANNOUNCE_TOO_EARLY",
        "ANNOUNCE_BAD_MATH",
        "ANNOUNCE_INVALID_LENGTH",
        "ANNOUNCE_LIST_FULL",
    };
    constexpr int known = static_cast<int>(sizeof texts / sizeof texts[0]);
    if (verdict >= 1 && verdict < known)
        _strncpy(out, texts[verdict], out_size);
    else
        snprintf(out, out_size, "Unknown %i", verdict);
    return out;
}

namespace {

// The exchange with the list: connect, fill in the local address, send the record, read and log
// the verdict. Runs on the announcement thread (or inline when that thread is not running).
void announce_exchange(uint8_t record[ANNOUNCE_RECORD_SIZE], const char *endpoint) {
    int socket = socket_connect(endpoint, ANNOUNCE_PORT_DEFAULT, nullptr);
    if (socket < 0) {
        log_printf(nullptr, LOG_WARNING, "Unable to connect to the server list: %s", socket_connect_error());
        return;
    }
    announce_connection connection(socket);

    char local[ANNOUNCE_LOCAL_SIZE] = "";
    if (socket_ip_local_get(connection.socket, local, sizeof local) == 1)
        put_text(record + ANNOUNCE_OFFSET_LOCAL, ANNOUNCE_LOCAL_SIZE, local);

    if (socket_send_all(connection.socket, record, ANNOUNCE_RECORD_SIZE, ANNOUNCE_TRANSFER_SECONDS) != 1) {
        log_printf(nullptr, LOG_WARNING, "Data not transmitted to server list");
        return;
    }
    uint8_t verdict = 0;
    if (socket_recv_all(connection.socket, &verdict, 1, ANNOUNCE_TRANSFER_SECONDS) != 1) {
        log_printf(nullptr, LOG_WARNING, "Data not received from server list");
        return;
    }
    if (verdict != 0) {
        char text[32];
        log_printf(nullptr, LOG_WARNING, "Announcement failed; result was %i: %s", verdict,
                   announce_verdict_text(verdict, text, sizeof text));
    }
}

// The announcement thread: the main loop prepares each record and hands it over; the thread
// does the slow part (name lookup, connect, the exchange), so a list that is slow or never
// answers cannot hold the loop. One record waits at most: a newer one replaces it.
struct announce_job {
    bool discover = false; // find and log the local interface address first
    char discover_endpoint[sizeof config.announce_server] = {};
    bool have_record = false;
    uint8_t record[ANNOUNCE_RECORD_SIZE] = {}; // prepared by the main loop
    char endpoint[sizeof config.announce_server] = {};
};

std::mutex announce_mutex; // guards everything below
std::condition_variable announce_wakeup;
announce_job announce_pending; // the next job, when announce_queued
bool announce_queued = false;
bool announce_busy = false; // the thread is running a job
bool announce_stop = false;
bool announce_running = false; // the thread exists
std::thread announce_worker;

void announce_thread_main() {
    std::unique_lock<std::mutex> lock(announce_mutex);
    for (;;) {
        announce_wakeup.wait(lock, [] { return announce_queued || announce_stop; });
        if (announce_stop)
            break;
        announce_job job = announce_pending;
        announce_queued = false;
        announce_busy = true;
        lock.unlock();
        if (job.discover)
            socket_interface_discover(job.discover_endpoint);
        if (job.have_record)
            announce_exchange(job.record, job.endpoint);
        lock.lock();
        announce_busy = false;
        announce_wakeup.notify_all();
    }
}

// Runs the job on the thread, or at once when the thread is not running (tests, tools).
void announce_dispatch(const announce_job &job) {
    {
        std::lock_guard<std::mutex> lock(announce_mutex);
        if (announce_running) {
            // A job still waiting takes in the new one: the newest record wins.
            announce_job merged = announce_queued ? announce_pending : announce_job{};
            if (job.discover) {
                merged.discover = true;
                _strncpy(merged.discover_endpoint, job.discover_endpoint, sizeof merged.discover_endpoint);
            }
            if (job.have_record) {
                merged.have_record = true;
                memcpy(merged.record, job.record, sizeof merged.record);
                _strncpy(merged.endpoint, job.endpoint, sizeof merged.endpoint);
            }
            announce_pending = merged;
            announce_queued = true;
            announce_wakeup.notify_all();
            return;
        }
    }
    announce_job inline_job = job;
    if (inline_job.discover)
        socket_interface_discover(inline_job.discover_endpoint);
    if (inline_job.have_record)
        announce_exchange(inline_job.record, inline_job.endpoint);
}

// A forced announcement that has not been made yet because the last one is too recent.
int announce_owed = 0;

} // namespace

void announce_thread_start() {
    std::lock_guard<std::mutex> lock(announce_mutex);
    if (announce_running)
        return;
    announce_stop = false;
    announce_running = true;
    announce_worker = std::thread(announce_thread_main);
}

void announce_thread_stop(double seconds) {
    std::unique_lock<std::mutex> lock(announce_mutex);
    if (!announce_running)
        return;
    // A job under way gets a moment to finish; an exchange with a list that does not answer is
    // abandoned (the thread is left to time out on its own).
    announce_wakeup.wait_for(lock, std::chrono::duration<double>(seconds),
                             [] { return !announce_busy && !announce_queued; });
    announce_stop = true;
    announce_running = false;
    bool idle = !announce_busy;
    announce_wakeup.notify_all();
    lock.unlock();
    if (idle)
        announce_worker.join();
    else
        announce_worker.detach();
}

void announce_discover_local_address() {
    announce_job job;
    job.discover = true;
    _strncpy(job.discover_endpoint, config.announce_server, sizeof job.discover_endpoint);
    announce_dispatch(job);
}

void announce_force_soon() {
    if (g_force_announcement == 0)
        g_force_announcement = ANNOUNCE_FORCE_SOON;
}

void announce_server(int force) {
    if (config.announce_disabled)
        return;
    int now = static_cast<int>(time(nullptr));
    if (force == 1) {
        last_announce = 0;
    } else if (force == ANNOUNCE_FORCE_SOON) {
        announce_owed = 1;
    }
    // Players arriving and leaving ask for an announcement too, but at most one every few
    // seconds: a crowd leaving at once is one announcement, not one each.
    bool owed_due = announce_owed && now - last_announce >= ANNOUNCE_FORCE_SPACING;
    if (now - last_announce < ANNOUNCE_INTERVAL && !owed_due)
        return;
    last_announce = now; // whatever the outcome of this attempt
    announce_owed = 0;

    if (!config.online) {
        log_printf(nullptr, LOG_WARNING, "Server is offline");
        return;
    }

    announce_job job;
    job.have_record = true;
    announce_record_build(job.record, 0, nullptr);

    // A script may take the announcement over or suppress it.
    if (lua_hook_call("zav_global_event_announce", nullptr))
        return;

    put_s32(job.record + ANNOUNCE_OFFSET_PLAYERS, announce_player_count());
    _strncpy(job.endpoint, config.announce_server, sizeof job.endpoint);
    announce_dispatch(job);
}
