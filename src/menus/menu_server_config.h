// The server configuration menu: a working copy of the server settings edited in four tabs
// (General edits; Ranks shows the ranks; Maps and Users show their titles) and written back by
// Apply once the values pass validation. A menu handler (menus/menu_stack.h) for players whose
// rank may use the menu "server_config"; main thread only.
#pragma once

#include <cstdint>

#include "commands/config.h"
#include "menus/menu_stack.h"

// The tabs (`mode`), which are also the `value` of the tab buttons.
enum menu_server_config_mode {
    SERVER_CONFIG_GENERAL = 0,
    SERVER_CONFIG_RANKS = 1,
    SERVER_CONFIG_MAPS = 2,
    SERVER_CONFIG_USERS = 3,
};

// The settings the General tab edits, as bits of `edited`: Apply writes back only the ones the
// player changed, so a /set made meanwhile from the console keeps its value.
enum menu_server_config_field : uint32_t {
    SERVER_CONFIG_NAME = 1u << 0,
    SERVER_CONFIG_CONNECTION_LIMIT = 1u << 1,
    SERVER_CONFIG_CONNECTION_TIMEOUT = 1u << 2,
    SERVER_CONFIG_AFK_TIMEOUT = 1u << 3,
    SERVER_CONFIG_EXTERNAL_ADDRESS = 1u << 4,
    SERVER_CONFIG_RESTART_DEADTIME = 1u << 5,
    SERVER_CONFIG_MINIMUM_CLIENT_VERSION = 1u << 6,
    SERVER_CONFIG_LOCAL_CONNECTIONS = 1u << 7,
    SERVER_CONFIG_ANNOUNCE_DISABLED = 1u << 8,
    SERVER_CONFIG_CONFIG_SYNC = 1u << 9,
    SERVER_CONFIG_PAUSE_EXIT = 1u << 10,
    SERVER_CONFIG_ANSI = 1u << 11,
    SERVER_CONFIG_LOG_TO_CONSOLE = 1u << 12,
    SERVER_CONFIG_DEFAULT_RANK = 1u << 13,
};

constexpr int SERVER_CONFIG_NAME_MAX = 32;     // the server name field's input limit
constexpr int SERVER_CONFIG_ADDRESS_MAX = 254; // external address characters kept

// Memory of the menu.
struct d_menu_server_config {
    void *argument;            // the value given at open (not used)
    config_struct config;      // the working copy the tabs edit
    int32_t promote_limit;     // the viewer's promotion limit, filled while drawing
    int32_t mode;              // the tab shown
    int32_t rank;              // the rank slot selected on the Ranks tab
    menu_function tab_handler; // the handler of the current tab
    int32_t log_to_console;    // "Print Log File Entries to the Console": log lines echoed on stdout
    uint32_t edited;           // menu_server_config_field bits changed through the menu
};

// Opens the menu on the General tab (MENU_OPEN; refused without the right "server_config"),
// or serves it.
int menu_server_config(user_struct *session, int action, void *argument);
int menu_server_config(user_struct *session, int action);

// The tabs' handlers; the menu calls them itself with MENU_REDRAW (draw the tab's part) and
// MENU_ANSWER (an answer that is not the menu's own).
int sub_general(user_struct *session, int action);
int sub_ranks(user_struct *session, int action);
int sub_maps(user_struct *session, int action);
int sub_users(user_struct *session, int action);
