// zav_server: the dedicated server process.
#include "server/map_server.h"

int main(int argc, char **argv) { return map_server_main(argc, argv); }
