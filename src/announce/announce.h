// Server list announcement.
#pragma once

// Announces the server to the server list once a minute, or at once when forced.
void announce_server(int force);
