// The server menu a player opens with the client's menu key (who is online, who was, the
// player's own settings, the maps), the player menu opened on one online player, and the two
// choosers these menus use (a rank and a chat colour).
//
// Every one is a menu handler (menus/menu_stack.h). Every answer is taken as coming from a
// hostile client: the right that drawing an element checked is checked again when its answer
// arrives, and the player an answer acts on is looked up again. Main thread only.
#pragma once

#include <cstdint>

#include "menus/menu_stack.h"

constexpr int MENU_PLAYERS_NAME_SIZE = 64;  // one entry of the On Now list
constexpr int MENU_PLAYERS_NAMES = 256;     // entries the list can hold
constexpr int MENU_PLAYERS_LISTED_MAX = 51; // three columns of 17 rows
constexpr int MENU_PLAYERS_SELECTED_SIZE = 68;

// The views of the server menu (`tab`), which are also the `value` of the tab buttons.
enum menu_players_tab {
    MENU_TAB_ON_NOW = 2,
    MENU_TAB_WAS_ON = 3,
    MENU_TAB_MY_SETTINGS = 4,
    MENU_TAB_MAPS = 5,
};

// Memory of the server menu; the player menu works on the same block.
struct d_menu_connected_players {
    int32_t tab;                                            // the view shown
    char names[MENU_PLAYERS_NAMES][MENU_PLAYERS_NAME_SIZE]; // login names listed in On Now
    char selected[MENU_PLAYERS_SELECTED_SIZE];              // target of the player menu
    int32_t listed;                                         // entries of `names` in use
};

// Memory of the rank chooser.
struct d_menu_rank_choose {
    int32_t limit; // slots 0 .. limit - 1 are offered
    int32_t name;  // returned in the answer
    int32_t value;
};

// Memory of the colour chooser.
struct d_menu_color_choose {
    int32_t name; // returned in the answer
    int32_t value;
};

// The server menu; opened with MENU_OPEN by a PACKET_MENU_REQUEST, starting on On Now.
int menu_connected_players(user_struct *session, int action);

// The player menu on the player named in the server menu's `selected`: ignore, teleport or
// map switch, the area entries, kick, ban and rank change, as the viewer's rank allows. Opened
// with MENU_OPEN and the server menu's memory block (which stays the server menu's).
int menu_connected_player_menu(user_struct *session, int action, d_menu_connected_players *players);
int menu_connected_player_menu(user_struct *session, int action);

// Offers the used rank slots below `limit`. A choice pops the chooser and answers the opener
// with menu 0, `name`, `value`, flags 0 and one byte: the slot.
int menu_rank_choose(user_struct *session, int action, int limit, int name, int value);
int menu_rank_choose(user_struct *session, int action);

// Offers the sixteen chat colours. A choice pops the chooser and answers the opener with menu
// 255, `name`, `value`, flags 0 and one byte: the colour number.
int menu_color_choose(user_struct *session, int action, int name, int value);
int menu_color_choose(user_struct *session, int action);
