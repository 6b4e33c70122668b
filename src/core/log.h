// Logging: levels, console colours, the log file and its rotation.
#pragma once

#include <atomic>

#include <cstdio>

struct user_struct;

enum log_level {
    LOG_DEBUG = 0,
    LOG_NOTE = 1,
    LOG_WARNING = 2,
    LOG_ERROR = 3,
};
constexpr int LOG_ECHO = 16; // add to a level: also send the line to the session

constexpr long long LOG_ROTATE_SIZE = 102399999; // a larger log.txt is rotated before the next line
constexpr int LOG_LINE_MAX = 4094;

extern FILE *g_log_file_handle;
// Read by every thread that logs; written by the console, /set and scripts.
extern std::atomic<int> g_print_to_stdout;
extern std::atomic<int> g_debug_mode;
extern std::atomic<int> g_log_ansi; // colour the console lines (server.ansi)

// Opens logs/log.txt for appending (unbuffered); leaves the handle empty when that fails.
void log_open();
// Closes the log file.
void log_close();
// Writes one log line about `session` (or none). Safe from the map compression thread.
void log_printf(user_struct *session, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Rotates logs/log.txt to the lowest free logs/log_N.txt when it has grown too large.
void log_swap();
// Name of a level, "unknown" for others.
const char *log_level_name(int level);
