// The server settings (server.* variables) and the configuration script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
    int backup_interval;        // server.backup_interval: minutes between map backups, 0 = none
    int backup_keep;            // server.backup_keep: backups kept per map
    char status_address[256];   // server.status_address: host:port of the status page, empty = off

    // Limits that keep one client or one address from costing the server more than a player
    // ever would; 0 turns a limit off. Load tests raise them.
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
    int lua_time_limit;         // server.lua_time_limit: milliseconds one script run may take (0 = no limit)
    long long lua_memory_limit; // server.lua_memory_limit: bytes one Lua interpreter may hold (0 = no limit)
};

constexpr int LUA_TIME_LIMIT_DEFAULT = 5000;                      // five seconds
constexpr long long LUA_MEMORY_LIMIT_DEFAULT = 128LL * 1024 * 1024; // 128 MiB per interpreter

extern config_struct config;

// ---- The settings table -----------------------------------------------------------------
// One row per server.* setting: /set writes it, reading it answers its value, start-up gives
// it its default, config.txt keeps it, and the operator guide documents it (a test checks the
// guide against this table). A new setting is a new row.

enum config_setting_kind {
    SETTING_TEXT,  // a char array of `size` bytes, cut to fit
    SETTING_INT,   // int, lenient number
    SETTING_LOGIC, // int, a logic value ("1", "on", "yes", ...)
    SETTING_BYTE,  // uint8_t, lenient number kept modulo 256
    SETTING_LONG,  // long long, lenient number
};

enum config_setting_flags {
    SETTING_ANNOUNCE = 1,   // a change forces a server-list announcement
    SETTING_WRITE_ONLY = 2, // cannot be read back with /set (answers "unknown variable")
    SETTING_SAVED = 4,      // one of the settings config.txt always holds, in their fixed order
    SETTING_SAVED_CHANGED = 8, // written to config.txt after those, when it differs from its default
    SETTING_EFFECT_ONLY = 16,  // not stored by the table: the row's side effect does the whole work
};

struct config_setting {
    const char *name;          // without "server."
    config_setting_kind kind;
    size_t offset;             // of the field in config_struct
    size_t size;               // of a text field
    const char *default_value; // as /set takes it
    int flags;
    // Runs after a value was stored by /set (not for defaults): side effects such as going
    // online. Optional.
    void (*changed)(const char *value);
};

// The table, in the order of config.txt's fixed lines first; ends with a row whose name is
// nullptr.
extern const config_setting config_settings[];
// The row of a setting name (without "server."), or nullptr.
const config_setting *config_setting_find(const char *name);
// Stores a value as /set does: parsed by kind, then the row's side effect. 1 when the name
// is a setting.
int config_setting_set(const char *name, const char *value);
// The value as text ("%i" numbers, texts as they are, cut to out_size); nullptr for an
// unknown or write-only setting.
char *config_setting_get(const char *name, char *out, size_t out_size);
// Gives every setting its default value, without side effects.
void config_settings_default();
// Writes "/set server.<name> <value>" for every setting kept only when changed whose value
// differs from its default.
void config_settings_write_changed(FILE *file);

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
