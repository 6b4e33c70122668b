// The lookup box: a player who may reload areas loads another player's saved area into a plot
// of the map (reached from the area notice's "[ Load different Area ]").
#pragma once

#include <cstdint>

#include "menus/menu_area.h"
#include "plots/area.h"

struct user_struct;

// Memory of the lookup box.
struct d_menu_lookup_box {
    int32_t uid;                                          // the looked-up player's user number
    char player_name[AREA_OWNER_NAME_SIZE];               // that player's name as stored
    int32_t name, value;                                  // the notice's answer that opened the box
    int32_t area;                                         // the plot the chosen area goes into
    int32_t map_id;                                       // the map of that plot
    int32_t count;                                        // saved areas found
    char names[MENU_AREA_NAMES_MAX][MENU_AREA_NAME_SIZE]; // their names, without ".bin"
};

// Opens (MENU_OPEN with the notice's answer name and value, the destination plot and the typed
// player name) or serves the lookup box. Main thread.
int menu_lookup_box(user_struct *session, int action, int name, int value, int area, const char *player_name);
int menu_lookup_box(user_struct *session, int action);
