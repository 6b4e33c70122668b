// The operator console: the console session (slot 0), the script runner and typed commands.
#pragma once

#include <cstddef>

struct map_struct;

constexpr int CONSOLE_BUFFER_SIZE = 1024; // a console or script line holds at most 1023 characters
constexpr int CONSOLE_COLOR = 3;
constexpr int CONSOLE_SOCKET = 1; // messages to the console session are printed

// The line typed so far.
struct console_buffer_struct {
    char text[CONSOLE_BUFFER_SIZE];
    size_t length;
};
extern console_buffer_struct console_buffer;
// The all-zero placeholder map the console stands on until a command needs a real one.
extern map_struct fake_map;

// Sets up the console session in slot 0 ("console", the top rank, colour 3, mode 3, socket 1,
// the placeholder map), runs config.txt (config.old when config.txt cannot be opened), greets
// and empties the line buffer. Main thread, at start-up and on reload.
void console_initialize();
// Runs a script of console lines: "/" lines are commands of the console session, "@" lines
// private messages from it, everything else is ignored. 1 when the file could be opened.
int console_exec_file(const char *path);
// Reads what standard input has ready without waiting, and runs at most one complete line.
// Idle (never blocking, never spinning) when standard input is at its end, closed or silent.
// Main thread, once per main-loop pass.
void console_proc();
// The descriptor the main loop waits on for console input: -1 when the input has ended or bytes
// read earlier are still to be taken (console_has_pending then answers 1).
int console_wait_fd();
int console_has_pending();
// Takes console input from `fd` from now on (standard input by default; tests use a pipe) and
// empties the line buffer.
void console_input_set(int fd);
// Runs one typed console line: "/..." as a command of the console session, "@..." as a private
// message from it, anything else is answered with the hint to use /say. Lines shorter than two
// characters are ignored.
void console_line_run(char *line);
