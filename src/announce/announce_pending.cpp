// The server list announcement is not built yet.
#include "announce/announce.h"

void announce_server(int) {}
