// The operator console: the console session and typed commands.
#pragma once

// Prepares the console session (slot 0) and runs config.txt.
void console_initialize();
// Reads at most one pending console line without blocking; idle without a terminal.
void console_proc();
