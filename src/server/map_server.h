// Start-up, the main loop, the periodic tasks and the orderly exit.
#pragma once

#include <atomic>
#include <csignal>

constexpr int BUILD_VERSION = 771;
constexpr int SHUTDOWN_TYPE_SIZE = 32;
constexpr int SHUTDOWN_MESSAGE_SIZE = 256;
constexpr double LAG_WARNING_SECONDS = 2.0;
constexpr int MAP_SYNC_SECONDS = 60;

// Process-wide state of the main loop; main thread only unless said otherwise.
extern int kill_server;                               // 1 leaves the main loop
extern int g_server_shutdown_timeout;                 // -1 none, > 0 countdown deadline, 0 in progress
extern char g_shutdown_type[SHUTDOWN_TYPE_SIZE];      // "restart" or "shutdown"
extern char g_shutdown_message[SHUTDOWN_MESSAGE_SIZE]; // sent with the disconnect at shutdown
extern double g_lag_max;                              // longest main-loop pass, seconds
extern double lag_stamp;                              // easy_time of the previous pass
extern int g_force_announcement;                      // announce at the next pass
extern int g_argument_packets;                        // started with "--packets"
extern int build_version;                             // 771
extern int map_last_sync;                             // time of the next periodic map save
extern int stamp;                                     // time after which the next countdown warning goes out
// Set by the signal handler only; the main loop performs the shutdown it asks for.
extern std::atomic<int> g_shutdown_requested;
// 1 once start-up is over and the main loop runs: from then on an operator's command that
// cannot be carried out (a palette or map that cannot be loaded) is refused instead of ending
// the process.
extern int g_startup_complete;

// The whole server process: options, start-up, main loop, exit. Returns 1 for a bad option;
// otherwise ends the process through easy_die.
int map_server_main(int argc, char **argv);
// What a server needs when its configuration gave it none: the warning when announcements are
// off, the built-in ranks, and the bundled palette with default.map (created at 1024 x 1024 x
// 192 when missing, then the configuration saved). Used at start-up and by /reload.
void map_server_defaults_ensure();
// Initialises every subsystem in order and goes online; the result of going online.
int map_server_initialize();
// Disconnects every session (restart reason with the restart pause when the shutdown type is
// "restart") and marks the shutdown as in progress. Main thread.
void server_shutdown();
// Handler for SIGINT, SIGTERM and SIGHUP: only records the request (async-signal-safe).
// After the first SIGINT a second one ends the process at once.
void the_signal_handler(int signal_number);
