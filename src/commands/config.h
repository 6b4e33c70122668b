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

    // Limits that keep one client or one address from costing the server more than a player
    // ever would; 0 turns a limit off. Load tests raise them (config_limit_settings).
    int login_timeout;         // server.login_timeout: seconds a connection has to log in
    int address_pending_limit; // server.address_pending_limit: connections not logged in, per address
    int address_connect_limit; // server.address_connect_limit: connection attempts a second, per address
    int login_output_limit;    // server.login_output_limit: bytes queued for a connection not logged in
    int chat_limit;            // server.chat_limit: chat lines in 5 seconds
    int command_limit;         // server.command_limit: commands a second
    int edit_limit;            // server.edit_limit: single edits a second ...
    int edit_burst;            // server.edit_burst: ... with bursts of this many
    int fill_limit;            // server.fill_limit: fills and uploads a second
    int mail_limit;            // server.mail_limit: messages stored for one recipient
    int mail_size_limit;       // server.mail_size_limit: bytes stored for one recipient
    int mail_sender_limit;     // server.mail_sender_limit: messages one sender may store for one recipient
};

// The limit settings above, as /set, config.txt and the defaults know them.
struct config_limit_setting {
    const char *name; // the part after "server."
    int config_struct::*field;
    int default_value;
};
extern const config_limit_setting config_limit_settings[];
extern const int config_limit_setting_count;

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
