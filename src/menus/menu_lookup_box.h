// The lookup box: load another player's saved area into a plot of the map.
#pragma once

struct user_struct;

// Opens (MENU_OPEN with the answer's name and value, the destination plot and the player's name)
// or serves the lookup box.
int menu_lookup_box(user_struct *session, int action, int name, int value, int area, const char *player_name);
int menu_lookup_box(user_struct *session, int action);
