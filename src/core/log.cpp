// Logging: levels, console colours, the log file and its rotation.
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "commands/config.h"
#include "server/session.h"
#include "users/user.h"

FILE *g_log_file_handle = nullptr;
std::atomic<int> g_print_to_stdout{1};
std::atomic<int> g_debug_mode{0};
std::atomic<int> g_log_ansi{0};

namespace {

constexpr const char *LOG_DIRECTORY = "logs";
constexpr int LOG_CONSOLE_THRESHOLD = 1;

// Guards g_log_file_handle and the console output: the map compression thread logs too.
std::mutex log_mutex;

void log_path(char *out, size_t size) { snprintf(out, size, "%s/log.txt", LOG_DIRECTORY); }

// Lines a network session may have written: a bucket of LOG_SESSION_BURST lines refilled at
// LOG_SESSION_RATE a second, so a misbehaving client cannot flood the log. Caller holds
// log_mutex.
constexpr double LOG_SESSION_RATE = 5.0;
constexpr double LOG_SESSION_BURST = 30.0;
constexpr int LOG_SESSION_SLOTS = 255;

struct log_session_budget {
    double tokens = LOG_SESSION_BURST;
    double stamp = 0.0;  // monotonic seconds of the last refill
    long suppressed = 0; // lines dropped since the last one written
};
log_session_budget log_budget[LOG_SESSION_SLOTS];

double log_clock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// 1 when the session may write a line now; `suppressed` receives the lines dropped before it.
int log_session_allow(int slot, long *suppressed) {
    *suppressed = 0;
    if (slot < 1 || slot >= LOG_SESSION_SLOTS)
        return 1;
    log_session_budget &budget = log_budget[slot];
    double now = log_clock();
    if (budget.stamp > 0.0) {
        budget.tokens += (now - budget.stamp) * LOG_SESSION_RATE;
        if (budget.tokens > LOG_SESSION_BURST)
            budget.tokens = LOG_SESSION_BURST;
    }
    budget.stamp = now;
    if (budget.tokens < 1.0) {
        budget.suppressed++;
        return 0;
    }
    budget.tokens -= 1.0;
    *suppressed = budget.suppressed;
    budget.suppressed = 0;
    return 1;
}

// Copies `text` to `out` with every control character written as an escape ("\\n", "\\r",
// "\\t", "\\xNN"), so no byte from outside can start a line of its own in the log. Line ends
// at the very end of a message stay as they are: some of the server's own messages end so.
void log_escape(const char *text, char *out, size_t out_size) {
    size_t length = strlen(text);
    size_t body = length;
    while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r'))
        body--;
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[5];
        const char *piece = escaped;
        if (i >= body) {
            escaped[0] = static_cast<char>(c);
            escaped[1] = '\0';
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
        } else {
            escaped[0] = static_cast<char>(c);
            escaped[1] = '\0';
        }
        size_t piece_length = strlen(piece);
        if (used + piece_length >= out_size)
            break;
        memcpy(out + used, piece, piece_length);
        used += piece_length;
    }
    out[used] = '\0';
}

// Opens the log file for appending, unbuffered so a crash loses no line. Caller holds log_mutex.
FILE *log_open_append(const char *path) {
    FILE *file = fopen(path, "ab");
    if (file)
        setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Rotation proper. Caller holds log_mutex. Only a process that writes the log rotates it: a
// tool working in the server's directory (zav_maprender on an area map) leaves it alone.
void log_swap_locked() {
    if (!g_log_file_handle)
        return;
    char path[64];
    log_path(path, sizeof path);
    struct stat status;
    if (stat(path, &status) != 0 || status.st_size <= LOG_ROTATE_SIZE)
        return;
    fprintf(stderr, "Swapping out log file\n");
    if (g_log_file_handle) {
        fclose(g_log_file_handle);
        g_log_file_handle = nullptr;
    }
    char rotated[64];
    for (int n = 1;; n++) {
        snprintf(rotated, sizeof rotated, "%s/log_%i.txt", LOG_DIRECTORY, n);
        if (stat(rotated, &status) != 0)
            break;
    }
    if (rename(path, rotated) != 0)
        fprintf(stderr, "Unable to rename %s to %s\n", path, rotated);
    g_log_file_handle = log_open_append(path);
    if (!g_log_file_handle) {
        FILE *created = fopen(path, "wb");
        if (created)
            fclose(created);
        g_log_file_handle = log_open_append(path);
    }
}

} // namespace

void log_open() {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (g_log_file_handle)
        return;
    char path[64];
    log_path(path, sizeof path);
    g_log_file_handle = log_open_append(path);
}

void log_close() {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (g_log_file_handle) {
        fclose(g_log_file_handle);
        g_log_file_handle = nullptr;
    }
}

void log_swap() {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_swap_locked();
}

const char *log_level_name(int level) {
    switch (level) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_NOTE: return "NOTE";
    case LOG_WARNING: return "WARNING";
    case LOG_ERROR: return "ERROR";
    default: return "unknown";
    }
}

void log_printf(user_struct *session, int level, const char *format, ...) {
    int echo = 0;
    if (level & LOG_ECHO) {
        level &= ~LOG_ECHO;
        echo = 1;
    }
    if (level == LOG_DEBUG && !g_debug_mode)
        return;

    char line[LOG_LINE_MAX + 1];
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        long suppressed = 0;
        if (session && level != LOG_DEBUG && !log_session_allow(session->index, &suppressed))
            return;
        log_swap_locked();

        time_t now = time(nullptr);
        struct tm local;
        memset(&local, 0, sizeof local);
        localtime_r(&now, &local);
        int used = snprintf(line, sizeof line, "[%02i-%02i %02i:%02i:%02i] %-7s ", local.tm_mon + 1,
                            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, log_level_name(level));
        if (session && used >= 0 && static_cast<size_t>(used) < sizeof line) {
            if (session->name[0])
                used += snprintf(line + used, sizeof line - used, "%-25.*s",
                                 static_cast<int>(sizeof session->name), session->name);
            else
                used += snprintf(line + used, sizeof line - used, "%-25.*s",
                                 static_cast<int>(sizeof session->ip_address), session->ip_address);
        }
        if (used >= 0 && static_cast<size_t>(used) < sizeof line) {
            char message[LOG_LINE_MAX + 1];
            va_list args;
            va_start(args, format);
            vsnprintf(message, sizeof message, format, args);
            va_end(args);
            if (suppressed > 0) {
                // Said at the end of the text, before any line end of the message's own.
                size_t end = strlen(message);
                while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r'))
                    end--;
                std::string tail(message + end);
                snprintf(message + end, sizeof message - end, " (%li earlier lines of this session were not logged)%s",
                         suppressed, tail.c_str());
            }
            log_escape(message, line + used, sizeof line - used);
        }

        if (g_log_file_handle)
            fprintf(g_log_file_handle, "%s\r\n", line);

        if (g_print_to_stdout && (level >= LOG_CONSOLE_THRESHOLD || g_debug_mode)) {
            if (!g_log_ansi)
                printf("%s\n", line);
            else if (level == LOG_DEBUG)
                printf("\x1b[1;30m%s\x1b[0m\n", line);
            else if (level == LOG_WARNING)
                printf("\x1b[1;37m%s\x1b[0m\n", line);
            else if (level == LOG_ERROR)
                printf("\x1b[1;31m%s\x1b[0m\n", line);
            else
                printf("\x1b[0;37m%s\x1b[0m\n", line);
            fflush(stdout);
        }
    }

    // Outside the lock: sending a message may itself log.
    if (session && echo)
        user_message(session, MESSAGE_SERVER, "%s", line);
}
