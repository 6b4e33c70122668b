// The skin manager: the skins of the player's map palette, a preview of the skin worn, and a
// choice that is applied at once. A menu handler (menus/menu_stack.h): My Settings opens it
// with MENU_OPEN. Main thread only.
#pragma once

#include <cstdint>

#include "palettes/texture.h"

struct user_struct;

constexpr int MENU_SKIN_PAGE = 15;          // skins shown at once
constexpr int MENU_SKIN_PAGING_FROM = 15;   // more skins than 14 bring the paging links
constexpr int MENU_SKIN_NAME_PAGE = 1;      // `name` of the paging links (value 1 back, 2 on)
constexpr int MENU_SKIN_NAME_CHOICE = 3;    // `name` of the skin radio buttons (value = skin slot)

// Memory of a skin manager.
struct d_menu_skin_manager {
    uint8_t skin[SKIN_MAX]; // palette skin slots listed, in palette order
    int32_t count;          // how many are listed
    int32_t first;          // list position shown at the top
};

// Skin manager. Opening lists every defined skin slot of the player's map palette (none
// without a map or palette). A chosen skin becomes the player's skin at once and the other
// players on the map are told; slot 0 ("Client Default") takes the skin off. Any answer other
// than a paging link or a skin closes it.
int menu_skin_manager(user_struct *session, int action);
