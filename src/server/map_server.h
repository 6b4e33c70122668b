// Start-up, the main loop, the periodic tasks and the orderly exit.
#pragma once

// The whole server process: options, start-up, main loop, exit. Returns 1 for a bad option;
// otherwise ends the process through easy_die.
int map_server_main(int argc, char **argv);

// "--packets": print a red console line for every packet refused by a client's type selection.
extern int g_argument_packets;
