// Area menu entry points that are not built yet.
#include "core/log.h"
#include "menus/menu_area.h"
#include "menus/menu_lookup_box.h"
#include "menus/menu_stack.h"

int area_user_count(user_struct *session) {
    log_printf(session, LOG_DEBUG, "Saved areas are not available yet");
    return 0;
}

// The lookup box is not built yet: opening it shows why.
int menu_lookup_box(user_struct *session, int action, int, int, int area, const char *player_name) {
    if (action != MENU_OPEN)
        return 1;
    log_printf(session, LOG_DEBUG, "The area lookup is not available yet (%i, %s)", area,
               player_name ? player_name : "");
    return 1;
}
int menu_lookup_box(user_struct *session, int action) {
    return menu_lookup_box(session, action, 0, 0, -1, nullptr);
}
