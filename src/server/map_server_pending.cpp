// The server process is not built yet.
#include "server/map_server.h"
#include "server/session.h"

// The session table, until the connection code that owns it lands.
std::array<user_struct, USER_MAX> user;

int map_server_main(int, char **) { return 1; }
