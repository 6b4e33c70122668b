// Menu entry points that are not built yet.
#include "core/log.h"
#include "menus/menu_stack.h"

int menu_proc(user_struct *session, int action) {
    log_printf(session, LOG_DEBUG, "Menus are not available yet (%i)", action);
    return 0;
}
void menu_stack_clear(int) {}
int menu_connected_players(user_struct *session, int action) { return menu_proc(session, action); }
