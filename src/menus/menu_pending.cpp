// Menu entry points that are not built yet.
#include "core/log.h"
#include "menus/menu_stack.h"

// The server menu is not built yet: a menu request is noted and otherwise ignored.
int menu_connected_players(user_struct *session, int action) {
    log_printf(session, LOG_DEBUG, "The server menu is not available yet (%i)", action);
    return 1;
}
