// The server process: options, start-up, the main loop and the orderly exit.
#include "server/map_server.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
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
#include "server/process.h"
#include "server/session.h"
#include "server/socket.h"
#include "status/metrics.h"
#include "status/status.h"
#include "world/map_backup.h"
#include "users/user.h"
#include "world/map.h"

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
volatile sig_atomic_t g_shutdown_requested = 0;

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

// One pass of the main loop. Returns 0 when the loop is to end.
int map_server_pass(std::vector<pollfd> &watch, std::array<int, USER_MAX> &watch_index) {
    metrics_pass_begin();
    double elapsed = easy_time() - lag_stamp;
    lag_stamp = easy_time();
    if (elapsed > LAG_WARNING_SECONDS)
        log_printf(nullptr, LOG_WARNING, "Lag of %02.02f", elapsed);
    if (elapsed > g_lag_max)
        g_lag_max = elapsed;

    console_proc();
    npc_proc();
    map_flow_proc();
    process_server_periodic();
    map_backup_proc();
    status_publish();

    watch.clear();
    watch_index.fill(-1);
    int listener_index = -1;
    if (g_server_shutdown_timeout == -1 && g_bind_socket != -1) {
        listener_index = 0;
        watch.push_back(pollfd{g_bind_socket, POLLIN, 0});
    }

    user_send_player_updates(0);

    // The wait is cut to 1 microsecond only while whole frames wait to be parsed. Queued
    // output is waited for through writability, and a partial frame through readability, so
    // a client that stops reading or sends half a frame cannot make the loop spin.
    int alive = 0;
    bool input_pending = false;
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        int mode = process_user_connection_health(session);
        if (mode == MODE_FREE)
            continue;
        short events = 0;
        if (user_output_pending(session) > 0)
            events |= POLLOUT;
        if (user_input_frame_ready(session))
            input_pending = true;
        if (mode != MODE_DISCONNECTING)
            events |= POLLIN;
        alive++;
        if (events != 0 && session->socket > 0) {
            watch_index[static_cast<size_t>(slot)] = static_cast<int>(watch.size());
            watch.push_back(pollfd{session->socket, events, 0});
        }
    }

    if (alive == 0 && g_server_shutdown_timeout == 0) {
        kill_server = 1;
        return 0;
    }

    timespec timeout{0, input_pending ? 1000L : 10000000L};
    double wait_started = metrics_clock();
    int ready = ppoll(watch.data(), watch.size(), &timeout, nullptr);
    metrics_pass_waited(metrics_clock() - wait_started);
    // Input left over from an earlier pass is parsed even when no socket is ready, so it
    // never waits for unrelated traffic.
    if (ready <= 0 && !input_pending)
        return 1;
    if (ready < 0)
        for (pollfd &entry : watch)
            entry.revents = 0;

    if (listener_index != -1 && g_bind_socket != -1 &&
        (watch[static_cast<size_t>(listener_index)].revents & POLLIN))
        user_connection_setup();

    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        if (session->current_mode == MODE_FREE)
            continue;
        int index = watch_index[static_cast<size_t>(slot)];
        short asked = index >= 0 ? watch[static_cast<size_t>(index)].events : 0;
        short got = index >= 0 ? watch[static_cast<size_t>(index)].revents : 0;
        int readable = (asked & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
        int writable = (asked & POLLOUT) && (got & (POLLOUT | POLLHUP | POLLERR)) ? 1 : 0;
        process_user_connection_read(session, readable);
        if (writable)
            process_user_connection_write(session);
    }
    return 1;
}

[[noreturn]] void map_server_exit() {
    status_stop();
    map_backup_stop();
    if (config.config_sync)
        config_save();
    else
        log_printf(nullptr, LOG_NOTE, "config.txt not updated; use \"/set server.config_sync 1\" to enable");
    map_disk_sync();
    log_printf(nullptr, LOG_NOTE, "Server exiting, saving maps..");
    map_close_all();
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

    user.fill(user_struct{});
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

    map_server_initialize();
    get_interface_thing();

    time_t finished = time(nullptr);
    config.restart_deadtime = static_cast<uint8_t>(config.restart_deadtime + (finished - start) + 1);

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
