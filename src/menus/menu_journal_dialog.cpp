// The journal dialog: what the who lookup found about one cell, with the take-back links.
#include "menus/menu_journal_dialog.h"

#include <cstdio>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map_journal.h"

namespace {

constexpr int JOURNAL_NAME_DISABLE = 1;    // "[ Disable Journal Lookup ]"
constexpr int JOURNAL_NAME_UNDO_ALL = 2;   // "[ Undo This player's changes ]"
constexpr int JOURNAL_NAME_UNDO_SINCE = 3; // "[ Undo This player's changes up to this time]"

// Draws from the session's `journal_lookup`, decoded anew on each call, so a redraw shows whatever
// the last lookup stored. The frame is 11 rows high in both branches.
int journal_dialog_draw(user_struct *session) {
    map_journal_record record = map_journal_record_decode(session->journal_lookup);
    (void)menu_draw_frame(session, 50, 11, MENU_STYLE, "Journal Data");
    char line[128];
    // Cells are counted up to 65535 on each axis.
    snprintf(line, sizeof line, "Coordinate ....: %ix%ix%i", static_cast<uint16_t>(record.x),
             static_cast<uint16_t>(record.y), static_cast<uint16_t>(record.z));
    (void)packet_send(session, packet_menu_text(2, 1, 2, line));
    // A uid of 0 is taken as no entry for the cell, so only the disable link is offered and no
    // undo can be picked from this drawing.
    if (record.uid == 0) {
        (void)packet_send(session, packet_menu_text(3, 1, 3, "No data available"));
        (void)packet_send(session,
                          packet_menu_link(4, 255, 4, JOURNAL_NAME_DISABLE, 0, 0, "[ Disable Journal Lookup ]"));
        return 1;
    }
    // Preset to the number (uid 42 gives "ID 42") so the line still names someone unless
    // user_name_by_id writes a name in its place.
    char name[USER_NAME_SIZE];
    snprintf(name, sizeof name, "ID %i", record.uid);
    (void)user_name_by_id(session->map, name, record.uid);
    snprintf(line, sizeof line, "Name ..........: %s", name);
    (void)packet_send(session, packet_menu_text(3, 1, 3, line));
    char when[64];
    // The entry's time, formatted by iso_time_str, is the same field the "up to this time" link
    // passes to the undo as its cut-off.
    iso_time_str(static_cast<long long>(record.time), when, sizeof when);
    snprintf(line, sizeof line, "Modified on ...: %s", when);
    (void)packet_send(session, packet_menu_text(4, 1, 4, line));
    snprintf(line, sizeof line, "Current Block .: %i", record.new_block);
    (void)packet_send(session, packet_menu_text(5, 1, 5, line));
    snprintf(line, sizeof line, "Old Block .....: %i", record.old_block);
    (void)packet_send(session, packet_menu_text(6, 1, 6, line));
    (void)packet_send(session,
                      packet_menu_link(7, 255, 8, JOURNAL_NAME_UNDO_ALL, 0, 0, "[ Undo This player's changes ]"));
    (void)packet_send(session, packet_menu_link(8, 255, 9, JOURNAL_NAME_UNDO_SINCE, 0, 0,
                                                "[ Undo This player's changes up to this time]"));
    (void)packet_send(session,
                      packet_menu_link(9, 255, 10, JOURNAL_NAME_DISABLE, 0, 0, "[ Disable Journal Lookup ]"));
    return 1;
}

// Takes back the changes of the player the lookup found. The links are offered only in who
// mode and only for a found entry, and a client may answer whatever it likes, so both are
// checked again here.
void journal_dialog_undo(user_struct *session, long long since) {
    // Read from the session, not from the client's answer, so the uid undone is the one the last
    // lookup stored.
    map_journal_record record = map_journal_record_decode(session->journal_lookup);
    if (!session->who_enabled || record.uid <= 0) {
        log_printf(session, LOG_WARNING, "menu_journal_dialog: undo of user %i refused (who mode %s)", record.uid,
                   session->who_enabled ? "on" : "off");
        return;
    }
    (void)map_journal_undo(session, record.uid, since);
}

} // namespace

int menu_journal_dialog(user_struct *session, int action) {
    if (session == nullptr)
        return 0;
    if (action == MENU_OPEN) {
        // Pushed with no memory of its own. The dialog's state is the session's `journal_lookup`,
        // which both the drawing and the undo read.
        if (menu_stack_push_init(session, menu_journal_dialog, nullptr, 0) == nullptr)
            return 0;
        return journal_dialog_draw(session);
    }
    if (action == MENU_REDRAW)
        return journal_dialog_draw(session);
    // Any action other than open, redraw or answer changes nothing and reports success.
    if (action != MENU_ANSWER)
        return 1;

    menu_response_struct response = menu_response_get(session);
    // Disabling empties the whole stack before opening the notice, so the notice is the only level
    // left. Clearing who_enabled makes journal_dialog_undo refuse any later undo answer.
    if (response.name == JOURNAL_NAME_DISABLE) {
        (void)menu_stack_clear(session);
        (void)user_send_player_abilities(session, 1);
        session->who_enabled = 0;
        (void)menu_dialog(session, MENU_OPEN, "Who Mode", "Who mode has been disabled.", "OK");
        return 1;
    }
    // Undo all passes 0 as `since`; the other undo link passes the entry's own time. Any other
    // name, a dismissal included, only clears the stack.
    if (response.name == JOURNAL_NAME_UNDO_ALL)
        journal_dialog_undo(session, 0);
    else if (response.name == JOURNAL_NAME_UNDO_SINCE)
        journal_dialog_undo(session, map_journal_record_decode(session->journal_lookup).time);
    (void)menu_stack_clear(session);
    return 1;
}
