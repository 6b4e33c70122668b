// The server process is not built yet.
#include "server/map_server.h"

int map_server_main(int, char **) { return 1; }
