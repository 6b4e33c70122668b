// Logging: levels, console colours, the log file and its rotation.
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>

#include "commands/config.h"
#include "server/session.h"
#include "users/user.h"

FILE *g_log_file_handle = nullptr;
int g_print_to_stdout = 1;
int g_debug_mode = 0;

namespace {

constexpr const char *LOG_DIRECTORY = "logs";
constexpr int LOG_CONSOLE_THRESHOLD = 1;

// Guards g_log_file_handle and the console output: the map compression thread logs too.
std::mutex log_mutex;

void log_path(char *out, size_t size) { snprintf(out, size, "%s/log.txt", LOG_DIRECTORY); }

// Opens the log file for appending, unbuffered so a crash loses no line. Caller holds log_mutex.
FILE *log_open_append(const char *path) {
    FILE *file = fopen(path, "ab");
    if (file)
        setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Rotation proper. Caller holds log_mutex.
void log_swap_locked() {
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
            va_list args;
            va_start(args, format);
            vsnprintf(line + used, sizeof line - used, format, args);
            va_end(args);
        }

        if (g_log_file_handle)
            fprintf(g_log_file_handle, "%s\r\n", line);

        if (g_print_to_stdout && (level >= LOG_CONSOLE_THRESHOLD || g_debug_mode)) {
            if (!config.ansi)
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
