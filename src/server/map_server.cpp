// The server process: options, start-up, the main loop and the orderly exit.
#include "server/map_server.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "announce/announce.h"
#include "commands/config.h"
#include "commands/console.h"
#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/event.h"
#include "server/loop.h"
#include "server/process.h"
#include "server/session.h"
#include "server/socket.h"
#include "status/status.h"
#include "world/map_backup.h"
#include "users/user.h"
#include "users/user_writer.h"
#include "world/map.h"
#include "world/map_flow.h"
#include "world/map_journal.h"

int kill_server = 0;
int g_server_shutdown_timeout = -1;
char g_shutdown_type[SHUTDOWN_TYPE_SIZE] = "restart";
char g_shutdown_message[SHUTDOWN_MESSAGE_SIZE] = "The server is shutting down.";
double g_lag_max = 0.0;
double lag_stamp = 0.0;
int g_force_announcement = 0;
int build_version = BUILD_VERSION;
int map_last_sync = 0;
int stamp = 0;
// Set by the signal handler, which may run on any thread: a lock-free atomic.
std::atomic<int> g_shutdown_requested{0};
int g_startup_complete = 0;

namespace {

const char *const data_directories[] = {"areas", "maps", "users", "logs", "lua", "private_mail"};

// Makes the directory of the running executable the working directory, so every relative
// path of the server resolves below it.
void map_server_chdir_home() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash)
        return;
    if (slash == path)
        slash[1] = '\0';
    else
        *slash = '\0';
    if (chdir(path) != 0)
        fprintf(stderr, "Unable to change to the server directory %s\n", path);
}

void map_server_signals_install() {
    struct sigaction action {};
    action.sa_handler = the_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// The shutdown a signal asked for, performed on the main thread: no more connections, every
// session is told to leave, and the loop drains them.
void map_server_signal_shutdown() {
    static int handled = 0;
    if (!g_shutdown_requested || handled)
        return;
    handled = 1;
    socket_listener_unbind();
    server_shutdown();
}

// The longest the loop waits when nothing is due sooner: the health step, the periodic tasks
// and the shutdown countdown count in whole seconds.
constexpr double LOOP_WAIT_MAX = 1.0;
// While a map send thread works for a session, its end is noticed within this time.
constexpr double LOOP_WAIT_MAP_SEND = 0.002;
// A transfer step that waits for other work is tried again at least this often.
constexpr double LOOP_WAIT_WRITE_EVENT = 0.01;
// A script's idle hook runs at least this often (it is called on every pass).
constexpr double LOOP_WAIT_IDLE_HOOK = 0.01;
// NPC steps that are overdue are retried this much later, never in a busy loop.
constexpr double LOOP_WAIT_MIN = 0.001;
// At exit an announcement under way is given this long to end.
constexpr double ANNOUNCE_EXIT_WAIT_SECONDS = 1.0;

// The earliest time a timer of a subsystem is due, from `now` (easy_time seconds).
double map_server_next_due(double now) {
    double due = std::min(now + LOOP_WAIT_MAX, loop_wake_take());
    for (const flow_struct &flow : flow_array)
        if (flow.active)
            due = std::min(due, flow.next_time);
    for (const npc_struct &entry : npc)
        if (entry.active)
            due = std::min(due, std::max(entry.next_step, now + LOOP_WAIT_MIN));
    // Large box sends and uploads go on a few milliseconds every pass until they are done.
    if (map_region_jobs_pending())
        due = std::min(due, now + LOOP_WAIT_MIN);
    if (lua_hook_defined("zav_global_event_idle"))
        due = std::min(due, now + LOOP_WAIT_IDLE_HOOK);

    // Positions not relayed yet go out with their map's next batch. Maps keep one rhythm: a
    // map's batch waits for the batches of the maps before it.
    std::array<bool, MAP_MAX> moved{};
    bool any_moved = false;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &session = user[static_cast<size_t>(slot)];
        if (session.current_mode != MODE_CONNECTED || session.map == nullptr || session.map->id < 0 ||
            session.map->id >= MAP_MAX)
            continue;
        if (user_compress_busy(&session))
            due = std::min(due, now + LOOP_WAIT_MAP_SEND);
        float position[5] = {session.position_x, session.position_y, session.position_z, session.position_u,
                             session.position_v};
        if (memcmp(position, session.last_sent_position, sizeof position) != 0) {
            moved[static_cast<size_t>(session.map->id)] = true;
            any_moved = true;
        }
    }
    if (any_moved) {
        double rhythm = 0;
        for (const map_struct &map : map_array) {
            if (!map.active)
                continue;
            rhythm = std::max(rhythm, map.next_player_update);
            if (moved[static_cast<size_t>(map.id)]) {
                due = std::min(due, rhythm);
                break;
            }
        }
    }
    return due;
}

// Sends what the pass produced, to every session whose socket is not known to be full, so an
// edit or a chat line leaves in the pass that handled it; a full socket waits for poll to
// report it writable.
void map_server_flush(const std::vector<pollfd> &watch, const std::array<int, USER_MAX> &watch_index) {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        if (session->current_mode == MODE_FREE || session->socket <= 0)
            continue;
        int index = watch_index[static_cast<size_t>(slot)];
        short asked = index >= 0 ? watch[static_cast<size_t>(index)].events : 0;
        short got = index >= 0 ? watch[static_cast<size_t>(index)].revents : 0;
        bool writable = (asked & POLLOUT) && (got & (POLLOUT | POLLHUP | POLLERR));
        if (writable)
            session->output_blocked = 0;
        if (!user_output_writable(session) || user_output_pending(session) == 0)
            continue;
        process_user_connection_write(session);
    }
}

// 1 when a session can make progress in the very next pass: whole frames wait to be parsed,
// a paced transfer may take its next step, or a leaving session is ready to be released.
bool map_server_session_ready(user_struct *session, int pending) {
    if (user_input_frame_ready(session))
        return true;
    if (pending > WRITE_EVENT_IDLE_BYTES)
        return false;
    if (session->current_mode == MODE_DISCONNECTING)
        return pending == 0;
    // A transfer step that is waiting for something else (a map send thread, a stream being
    // compressed) is looked at again when that work wakes the loop, or after a short while,
    // never in a busy loop.
    if (session->write_handler != nullptr && !user_compress_busy(session)) {
        if (!session->write_idle)
            return true;
        loop_wake_at(easy_time() + LOOP_WAIT_WRITE_EVENT);
    }
    return session->request_active != 0;
}

// One pass of the main loop. Returns 0 when the loop is to end.
int map_server_pass(std::vector<pollfd> &watch, std::array<int, USER_MAX> &watch_index) {
    double elapsed = easy_time() - lag_stamp;
    lag_stamp = easy_time();
    if (elapsed > LAG_WARNING_SECONDS)
        log_printf(nullptr, LOG_WARNING, "Lag of %02.02f", elapsed);

    loop_pass_begin();
    loop_phase_set(LOOP_PHASE_CONSOLE);
    console_proc();
    loop_phase_set(LOOP_PHASE_NPCS);
    npc_proc();
    loop_phase_set(LOOP_PHASE_FLOWS);
    map_flow_proc();
    loop_phase_set(LOOP_PHASE_PERIODIC);
    process_server_periodic();
    map_backup_proc();
    status_publish();
    loop_phase_set(LOOP_PHASE_TAKEBACK);
    bool takeback_pending = map_journal_jobs_proc() != 0;

    watch.clear();
    watch_index.fill(-1);
    int listener_index = -1;
    if (g_server_shutdown_timeout == -1 && g_bind_socket != -1) {
        listener_index = 0;
        watch.push_back(pollfd{g_bind_socket, POLLIN, 0});
    }
    int wake_index = -1;
    if (loop_wake_fd() >= 0) {
        wake_index = static_cast<int>(watch.size());
        watch.push_back(pollfd{loop_wake_fd(), POLLIN, 0});
    }
    int console_index = -1;
    if (console_wait_fd() >= 0) {
        console_index = static_cast<int>(watch.size());
        watch.push_back(pollfd{console_wait_fd(), POLLIN, 0});
    }

    loop_phase_set(LOOP_PHASE_POSITIONS);
    user_send_player_updates(0);

    // Queued output is waited for through writability and a partial frame through
    // readability, so a client that stops reading or sends half a frame cannot make the loop
    // spin; the wait is skipped only while a session can make progress at once.
    loop_phase_set(LOOP_PHASE_SESSIONS);
    int alive = 0;
    bool work_pending = takeback_pending || console_has_pending();
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        int mode = process_user_connection_health(session);
        if (mode == MODE_FREE)
            continue;
        short events = 0;
        int pending = user_output_pending(session);
        if (pending > 0)
            events |= POLLOUT;
        if (map_server_session_ready(session, pending))
            work_pending = true;
        if (mode != MODE_DISCONNECTING)
            events |= POLLIN;
        alive++;
        if (events != 0 && session->socket > 0) {
            watch_index[static_cast<size_t>(slot)] = static_cast<int>(watch.size());
            watch.push_back(pollfd{session->socket, events, 0});
        }
    }

    if (alive == 0 && g_server_shutdown_timeout == 0) {
        loop_pass_end();
        kill_server = 1;
        return 0;
    }

    // Output the health steps produced (idle pings, transfer steps) goes out now rather than
    // after the wait.
    loop_phase_set(LOOP_PHASE_OUTPUT);
    map_server_flush(watch, watch_index);

    // Sessions that were written to just now have no output waiting for writability any more;
    // a transfer step that was held back by that output may take its next step at once (it
    // would otherwise wait for the next timer: a login's steps a second apart).
    for (int slot = 1; slot < USER_MAX; slot++) {
        int index = watch_index[static_cast<size_t>(slot)];
        user_struct *session = &user[static_cast<size_t>(slot)];
        if (index < 0 || !(watch[static_cast<size_t>(index)].events & POLLOUT))
            continue;
        int pending = user_output_pending(session);
        if (pending == 0)
            watch[static_cast<size_t>(index)].events &= static_cast<short>(~POLLOUT);
        if (pending <= WRITE_EVENT_IDLE_BYTES && map_server_session_ready(session, pending))
            work_pending = true;
    }
    int timeout_ms = 0;
    if (!work_pending && !kill_server && !g_shutdown_requested) {
        double now = easy_time();
        double wait = map_server_next_due(now) - now;
        timeout_ms = wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000.0));
    }
    loop_wait_begin();
    int ready = poll(watch.data(), watch.size(), timeout_ms);
    loop_wait_end();
    if (ready < 0)
        for (pollfd &entry : watch)
            entry.revents = 0;
    if (wake_index >= 0 && (watch[static_cast<size_t>(wake_index)].revents & POLLIN))
        loop_wake_drain();
    (void)console_index;

    if (listener_index != -1 && g_bind_socket != -1 &&
        (watch[static_cast<size_t>(listener_index)].revents & POLLIN)) {
        loop_phase_set(LOOP_PHASE_ACCEPT);
        user_connection_setup();
    }

    loop_phase_set(LOOP_PHASE_INPUT);
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        if (session->current_mode == MODE_FREE)
            continue;
        int index = watch_index[static_cast<size_t>(slot)];
        short asked = index >= 0 ? watch[static_cast<size_t>(index)].events : 0;
        short got = index >= 0 ? watch[static_cast<size_t>(index)].revents : 0;
        int readable = (asked & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
        if (readable || user_input_frame_ready(session))
            process_user_connection_read(session, readable);
    }

    loop_phase_set(LOOP_PHASE_OUTPUT);
    map_server_flush(watch, watch_index);

    double work = loop_pass_end();
    if (work > g_lag_max)
        g_lag_max = work;
    return 1;
}

[[noreturn]] void map_server_exit() {
    status_stop();
    map_backup_stop();
    // Journal work still running is cancelled (none of it has taken effect); the user files
    // still queued are written; an announcement under way gets a moment to end.
    map_journal_jobs_stop();
    if (config.config_sync)
        config_save();
    else
        log_printf(nullptr, LOG_NOTE, "config.txt not updated; use \"/set server.config_sync 1\" to enable");
    map_disk_sync();
    log_printf(nullptr, LOG_NOTE, "Server exiting, saving maps..");
    map_close_all();
    loop_summary_struct passes{};
    loop_summary_get(&passes);
    log_printf(nullptr, LOG_NOTE,
               "Main loop: %llu passes, p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.1f ms",
               static_cast<unsigned long long>(passes.passes), passes.p50 * 1000.0, passes.p99 * 1000.0,
               passes.p999 * 1000.0, passes.max * 1000.0);
    user_writer_stop();
    announce_thread_stop(ANNOUNCE_EXIT_WAIT_SECONDS);
    log_printf(nullptr, LOG_NOTE, "Saving log file");
    log_close();
    lua_hook_call("zav_global_event_shutdown", nullptr);
    if (g_debug_mode)
        alloc_exit();
    easy_die(nullptr, 1);
}

} // namespace

void the_signal_handler(int signal_number) {
    // Only async-signal-safe work here: record the request and adjust the dispositions.
    g_shutdown_requested = 1;
    loop_wake();
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_DFL);
    (void)signal_number;
}

void server_shutdown() {
    bool restart = strcmp(g_shutdown_type, "restart") == 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        if (session->current_mode == MODE_FREE)
            continue;
        if (restart)
            user_disconnect(session, 2, config.restart_deadtime, g_shutdown_message);
        else
            user_disconnect(session, 0, 0, g_shutdown_message);
    }
    g_server_shutdown_timeout = 0;
    log_printf(nullptr, LOG_WARNING, "server will shut down");
}

void map_server_defaults_ensure() {
    if (config.announce_disabled)
        log_printf(nullptr, LOG_WARNING, "Announcments are disabled; Only local clients allowed.");
    if (rank_count_active() == 0) {
        log_printf(nullptr, LOG_WARNING, "No ranks have been defined; using internal defaults.");
        rank_use_internal_defaults();
    }
    if (map_count_active() <= 0) {
        log_printf(nullptr, LOG_WARNING, "No maps are loaded; assuming new configuration.");
        if (texture_palette_count_active() == 0 && texture_palette_load("textures")) {
            if (!map_load_file(0, "default.map")) {
                map_create("default.map", 1024, 1024, 192, 64);
                map_load_file(0, "default.map");
            } else {
                log_printf(nullptr, LOG_NOTE, "Existing map found");
            }
            config_save();
        }
    }
}

int map_server_initialize() {
    request_initialize();
    rank_initialize();
    config_initialize();
    map_initialize();
    console_initialize();
    user_connection_history_initialize();

    map_server_defaults_ensure();

    lua_initialize();
    lua_hook_call("zav_global_event_startup", nullptr);

    config.online = 0;
    return config_server_online(1);
}

int map_server_main(int argc, char **argv) {
    kill_server = 0;
    _malloc_init();
    g_lag_max = 0.0;
    time_t start = time(nullptr);
    easy_srand(static_cast<unsigned int>(start));

    g_server_shutdown_timeout = -1;
    g_bind_socket = -1;
    g_argument_packets = 0;
    g_debug_mode = 0;
    g_print_to_stdout = 1;

    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--packets") == 0) {
            g_argument_packets = 1;
        } else if (strcmp(argv[i], "--debug") == 0) {
            g_debug_mode = 1;
        } else if (strcmp(argv[i], "--no_stdout") == 0) {
            g_print_to_stdout = 0;
        } else {
            printf("%s is not a valid option.\n", argv[i]);
            fflush(stdout);
            return 1;
        }
    }

    // A session slot of zero bytes is a free one.
    static_assert(std::is_trivial_v<user_struct>);
    easy_zero_table(user.data(), sizeof user);
    for (semaphore_struct &guard : user_mutex_write)
        semaphore_create(&guard, 1);

    map_server_chdir_home();
    log_open();
    setvbuf(stdout, nullptr, _IONBF, 0);
    socket_initialize();
    log_printf(nullptr, LOG_NOTE, "ZAV Map Server, build #%i, %i-bit", build_version,
               static_cast<int>(sizeof(void *) * 8));
    for (const char *directory : data_directories)
        easy_mkdir(directory);
    map_server_signals_install();
    printf(" * * Type /quit and press ENTER to safely shutdown server * *\n");

    // The threads that keep slow work off the main loop: journal take-backs and lookups, the
    // user file writer and the announcement (which also finds the local interface address).
    loop_initialize();
    map_journal_jobs_start();
    user_writer_start();
    announce_thread_start();

    map_server_initialize();
    announce_discover_local_address();

    time_t finished = time(nullptr);
    config.restart_deadtime = static_cast<uint8_t>(config.restart_deadtime + (finished - start) + 1);

    g_startup_complete = 1;
    lag_stamp = easy_time();
    std::vector<pollfd> watch;
    watch.reserve(USER_MAX + 1);
    std::array<int, USER_MAX> watch_index{};
    while (!kill_server) {
        map_server_signal_shutdown();
        if (!map_server_pass(watch, watch_index))
            break;
    }
    map_server_exit();
}
