// Menu entry points that are not built yet.
#include "core/log.h"
#include "menus/menu_journal_dialog.h"

int menu_journal_dialog(user_struct *session, int action) {
    log_printf(session, LOG_DEBUG, "The journal dialog is not available yet (%i)", action);
    return 1;
}
