// The operator console: the console session in slot 0, the script runner and the reader of
// standard input.
//
// Standard input is polled without waiting. A terminal delivers whole lines (the terminal
// itself echoes and edits them); a pipe or a file delivers whatever was written. At the end
// of input, or without any, the console stays idle for the rest of the run.
#include "commands/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "commands/command.h"
#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

console_buffer_struct console_buffer;
map_struct fake_map;

namespace {

constexpr size_t CONSOLE_READ_CHUNK = 4096;

int console_fd = STDIN_FILENO;   // where console input comes from
bool console_input_open = false; // false once the input has ended or failed

// Bytes read from the input but not yet taken into the line.
char console_pending[CONSOLE_READ_CHUNK];
size_t console_pending_length = 0;
size_t console_pending_position = 0;

user_struct *console_session() {
    return &user[0];
}

// The line as the script runner and the console take it: cut at the first CR and the first
// LF, blanks trimmed at both ends.
void console_line_clean(char *line) {
    line[strcspn(line, "\r\n")] = '\0';
    strim("lr", line);
}

// Takes bytes into the line until it ends in LF; true when a whole line is there.
bool console_take_pending() {
    for (;;) {
        if (console_buffer.length >= CONSOLE_BUFFER_SIZE - 1) {
            // A full line is taken as complete, its last character giving way to the line end.
            console_buffer.length = CONSOLE_BUFFER_SIZE - 1;
            console_buffer.text[console_buffer.length - 1] = '\n';
            console_buffer.text[console_buffer.length] = '\0';
            return true;
        }
        if (console_pending_position >= console_pending_length)
            return false;
        char c = console_pending[console_pending_position++];
        if (c == '\0')
            continue;
        if (c == '\r')
            c = '\n';
        else if (c == '\t')
            c = ' ';
        if (c == '\b' || c == 0x7f) {
            if (console_buffer.length > 0)
                console_buffer.length--;
            console_buffer.text[console_buffer.length] = '\0';
            continue;
        }
        console_buffer.text[console_buffer.length++] = c;
        console_buffer.text[console_buffer.length] = '\0';
        if (c == '\n')
            return true;
    }
}

// Reads what the input has ready, without waiting. Marks the input ended at its end.
void console_read_ready() {
    if (!console_input_open || console_pending_position < console_pending_length)
        return;
    pollfd watch{console_fd, POLLIN, 0};
    int ready = poll(&watch, 1, 0);
    if (ready <= 0)
        return;
    if (watch.revents & POLLNVAL) {
        console_input_open = false;
        return;
    }
    ssize_t got = read(console_fd, console_pending, sizeof console_pending);
    if (got > 0) {
        console_pending_length = static_cast<size_t>(got);
        console_pending_position = 0;
        return;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO))
        console_input_open = false;
}

// After a full-length line: true (and the line end consumed) when the line ends right there.
bool console_line_end_follows(FILE *file) {
    int c = fgetc(file);
    if (c == EOF || c == '\n')
        return true;
    if (c == '\r') {
        int next = fgetc(file);
        if (next != '\n' && next != EOF)
            ungetc(next, file);
        return true;
    }
    ungetc(c, file);
    return false;
}

} // namespace

void console_input_set(int fd) {
    console_fd = fd;
    struct stat status {};
    console_input_open = fd >= 0 && fstat(fd, &status) == 0;
    console_pending_length = 0;
    console_pending_position = 0;
    console_buffer = console_buffer_struct{};
}

int console_exec_file(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        log_printf(nullptr, LOG_WARNING, "Unable to open [%s]; %s", path, strerror(errno));
        log_printf(nullptr, LOG_WARNING, "The server is not ready.");
        return 0;
    }
    char line[CONSOLE_BUFFER_SIZE];
    int number = 0;
    while (fgets(line, sizeof line, file)) {
        number++;
        size_t length = strlen(line);
        if (length == sizeof line - 1 && line[length - 1] != '\n' && !console_line_end_follows(file)) {
            // Longer than a script line may be. Its tail must never run as a command of its
            // own, and a command cut short could do something else than written: skip it all.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
            log_printf(nullptr, LOG_WARNING, "%s: line %i is longer than %i characters; skipped.", path,
                       number, CONSOLE_BUFFER_SIZE - 1);
            continue;
        }
        console_line_clean(line);
        if (line[0] == '/')
            command_proc(console_session(), line + 1);
        else if (line[0] == '@')
            user_chat_private(console_session(), line + 1);
    }
    fclose(file);
    return 1;
}

void console_initialize() {
    // Keystrokes typed before the server was ready are not commands for it.
    if (isatty(STDIN_FILENO)) {
        tcflush(STDIN_FILENO, TCIFLUSH);
        // A server sent to the background must not be stopped for reading its terminal.
        signal(SIGTTIN, SIG_IGN);
    }
    console_input_set(STDIN_FILENO);

    fake_map = map_struct{};
    fake_map.id = -1;
    fake_map.active = 1;

    user_struct *console = console_session();
    *console = user_struct{};
    console->index = 0;
    _strncpy(console->name, "console", sizeof console->name);
    _strncpy(console->rank_name, "owner", sizeof console->rank_name);
    console->rank_entry = rank_by_id(RANK_TOP);
    console->color = CONSOLE_COLOR;
    console->current_mode = MODE_CONNECTED;
    console->socket = CONSOLE_SOCKET;
    console->skin_id = -1;
    for (int32_t &ignored : console->ignore_list)
        ignored = -1;
    console->map = &fake_map;

    if (!console_exec_file("config.txt")) {
        console_exec_file("config.old");
        log_printf(nullptr, LOG_NOTE, "config.txt could not be opened, using a backup.");
    }
    command_message(console, 0, "Console is ready");
    setvbuf(stdout, nullptr, _IONBF, 0);
    console_buffer = console_buffer_struct{};
}

void console_line_run(char *line) {
    console_line_clean(line);
    if (strlen(line) < 2)
        return;
    user_struct *console = console_session();
    if (line[0] == '/') {
        if (console->map == &fake_map) {
            // The console stands on the first loaded map once a command may need one.
            for (map_struct &map : map_array) {
                if (map.active) {
                    console->map = &map;
                    break;
                }
            }
        }
        command_proc(console, line + 1);
    } else if (line[0] == '@') {
        user_chat_private(console, line + 1);
    } else {
        command_message(console, MESSAGE_NOTICE, "Use the /say command to send chat messages.");
    }
}

int console_wait_fd() {
    if (!console_input_open || console_pending_position < console_pending_length)
        return -1;
    return console_fd;
}

int console_has_pending() {
    return console_pending_position < console_pending_length ? 1 : 0;
}

void console_proc() {
    console_read_ready();
    if (!console_take_pending())
        return;
    char line[CONSOLE_BUFFER_SIZE];
    _strncpy(line, console_buffer.text, sizeof line);
    console_buffer = console_buffer_struct{};
    console_line_run(line);
}
