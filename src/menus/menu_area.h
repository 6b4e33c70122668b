// The area menus of area maps: the area manager and the player's saved areas.
#pragma once

struct user_struct;

// Number of saved areas of the player on the player's map; 0 when the directory is missing.
int area_user_count(user_struct *session);
