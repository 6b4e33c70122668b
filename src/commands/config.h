// The server settings (server.* variables) and the configuration script.
#pragma once

#include <cstdint>

constexpr int GAME_PORT_DEFAULT = 44434;
constexpr int ANNOUNCE_PORT_DEFAULT = 44436;
constexpr const char *ANNOUNCE_SERVER_DEFAULT = "list.zavmaps.net:44436";

struct config_struct {
    char name[64];              // server.name
    char external_address[256]; // server.external_address: host:port to listen on and announce
    int connection_limit;       // server.connection_limit
    int connection_timeout;     // server.connection_timeout (seconds, 0 = never)
    uint8_t restart_deadtime;   // server.restart_deadtime (seconds)
    int local_connections;      // server.local_connections
    int announce_disabled;      // server.announce_disabled
    char default_rank_name[32]; // server.default_rank_name
    int minimum_client_version; // server.minimum_client_version
    int online;                 // server.online
    int ansi;                   // server.ansi
    int pause_exit;             // server.pause_exit
    int debug_mode;             // server.debug_mode
    int afk_timeout;            // server.afk_timeout (seconds, 0 = never)
    int config_sync;            // server.config_sync
    int type;                   // server.type
    char announce_server[128];  // server.announce_server
    long long output_limit;     // server.output_limit: queued output per session (bytes)
    int lua_time_limit;         // server.lua_time_limit: milliseconds one script call may run (0 = no limit)
    long long lua_memory_limit; // server.lua_memory_limit: bytes one Lua interpreter may hold (0 = no limit)
};

constexpr int LUA_TIME_LIMIT_DEFAULT = 5000;                      // five seconds
constexpr long long LUA_MEMORY_LIMIT_DEFAULT = 128LL * 1024 * 1024; // 128 MiB per interpreter

extern config_struct config;

// Sets every setting to its default and reads or creates the login salt (salt.bin).
void config_initialize();
// Writes config.txt from the live state: the new script is written and flushed to disk as
// .config.txt, the current config.txt becomes config.old, then the new one takes its place.
// 1 on success; 0 (ERROR logged) when the new script could not be written.
int config_save();
// Opens (1) or closes (0) the listening socket; going online needs a loaded map and a loaded
// palette. Answers the new online state (-1 when binding failed). Forces an announcement.
int config_server_online(int online);
// "1", "true", "on", "yes" -> 1; "0", "false", "off", "no" -> 0; anything else 0 with a WARNING.
int config_logic_symbol(const char *text);
