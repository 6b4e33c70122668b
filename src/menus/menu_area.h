// The area menus of area maps: the area manager with its create and rename dialogs (a player's
// saved areas), the area index (the occupied plots of the map) and the count of saved areas.
//
// Every one is a menu handler (menus/menu_stack.h). The server menu opens the manager from its
// "My Areas" tab with menu_area_manager(session, MENU_OPEN) and the index from its "Area Index"
// tab with menu_area_list(session, MENU_OPEN), each after clearing the stack. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct user_struct;

constexpr int MENU_AREA_NAMES_MAX = 64;     // saved areas a listing keeps
constexpr int MENU_AREA_NAME_SIZE = 128;    // one listed name (at most 127 characters)
constexpr int MENU_AREA_ROWS_MAX = 14;      // rows of saved areas the manager draws (rows 4..17)
constexpr int MENU_AREA_COPY_NAME_MAX = 24; // a name must be shorter than 25 characters to be copied

// Memory of the area manager; the create and rename dialogs edit `new_name` in it.
struct d_menu_area_manager {
    char names[MENU_AREA_NAMES_MAX][MENU_AREA_NAME_SIZE]; // the saved areas found, without ".bin"
    int32_t count;                                        // how many were found
    char new_name[MENU_AREA_NAME_SIZE];                   // being typed in the create and rename dialogs
    int32_t selected;                                     // the area an action is about
};

// The area manager: the player's saved areas on the player's map, with load, rename, delete and
// copy, and a link to create a new one.
int menu_area_manager(user_struct *session, int action);
// The create and rename dialogs, opened by the manager with its own memory block.
int menu_create_area(user_struct *session, int action, d_menu_area_manager *manager);
int menu_create_area(user_struct *session, int action);
int menu_rename_area(user_struct *session, int action, d_menu_area_manager *manager);
int menu_rename_area(user_struct *session, int action);
// The area index: the plots of the map that have an owner; a click moves the player there.
int menu_area_list(user_struct *session, int action);

// Number of saved areas of the player on the player's map (every entry of the player's
// directory that is no directory and does not start with a dot); 0 when the directory is missing.
int area_user_count(user_struct *session);
// The saved areas in `directory`: the names of its "*.bin" files without the extension, sorted,
// at most MENU_AREA_NAMES_MAX of them, each at most 127 characters. Logs a directory that cannot
// be opened (ERROR) and entries that cannot be examined (NOTE).
std::vector<std::string> menu_area_saved_list(const char *directory);
