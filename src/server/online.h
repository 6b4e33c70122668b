// Going online and offline, and the start of the configuration script reader.
#pragma once

// Reads the settings the server needs before it can listen from a configuration script of
// slash commands: lines "/set server.external_address <value>" and
// "/set server.announce_server <value>". Every other line is left to the command interpreter.
// 1 when the file was read, 0 when it does not exist.
int config_startup_read(const char *path);
