// Dialogs the block edit paths open, until the dialog module lands. They draw the dialog's
// title, text lines and button, so a player sees why an edit was refused; answers just close
// the client's menu. Weak, so the dialog module's definitions replace them.
#include <string>

#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_journal_dialog.h"
#include "server/packet.h"

namespace {

int menu_pending_draw(user_struct *session, const char *title, const char *message, const char *button) {
    std::string text = message != nullptr ? message : "";
    int row = 2;
    (void)packet_send(session, packet_menu_reset(0, 66, 8, 3));
    (void)packet_send(session, packet_menu_text(1, 255, 0, title != nullptr ? title : ""));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            (void)packet_send(session, packet_menu_text(row + 2, 1, row, line.c_str()));
        row++;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    (void)packet_send(session, packet_menu_link(3, 255, row + 1, 0, 0, 0, button != nullptr ? button : "OK"));
    return 1;
}

} // namespace

[[gnu::weak]] int menu_dialog(user_struct *session, int action) {
    if (action == MENU_ANSWER)
        (void)packet_send(session, packet_menu_reset(0, 0, 0, 0));
    return 1;
}
[[gnu::weak]] int menu_dialog(user_struct *session, int action, const char *title, const char *message,
                              const char *button) {
    if (action != MENU_OPEN)
        return menu_dialog(session, action);
    return menu_pending_draw(session, title, message, button);
}
[[gnu::weak]] int menu_area_dialog(user_struct *session, int action) {
    return menu_dialog(session, action);
}
[[gnu::weak]] int menu_area_dialog(user_struct *session, int action, int area) {
    if (action != MENU_OPEN)
        return menu_dialog(session, action);
    const char *text =
        area == -2 ? "Your fill box contained an unbuildable region" : "You may not build here.";
    return menu_pending_draw(session, "Area", text, "[ OK ]");
}
[[gnu::weak]] int menu_journal_dialog(user_struct *session, int action) {
    log_printf(session, LOG_DEBUG, "The journal dialog is not available yet (%i)", action);
    return 1;
}
