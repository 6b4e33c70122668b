// The message box, the yes/no question and the death notice.
#include "menus/menu_dialog.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_area.h"
#include "menus/menu_edit_box.h"
#include "menus/menu_lookup_box.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "users/user.h"
#include "world/map.h"

namespace {

// A message without line feeds of its own is wrapped at the last blank within 64 characters;
// a stretch of 64 or more characters without a blank is broken after 63 characters.
std::string menu_dialog_wrap(const char *message) {
    // A message holding any '\n' is returned untouched, so the caller splits it only at those line
    // feeds and its long lines are never broken.
    std::string rest = message;
    if (rest.find('\n') != std::string::npos)
        return rest;
    std::string wrapped;
    size_t start = 0;
    // Each pass takes one line off the front while more than 63 characters remain after `start`,
    // so rest[start + 63] always exists. Example: 100 characters with blanks at offsets 40 and 80.
    // The search finds the blank at 40, emits 40 characters and a line feed, and skips the blank;
    // the 59 characters left are appended unchanged.
    while (rest.size() - start > static_cast<size_t>(MENU_DIALOG_WRAP)) {
        size_t space = 0;
        // The search runs backwards from offset 63, so the longest possible line wins. Offset 0 is
        // never tested, so a blank at the very start of the remainder is not taken as a break.
        for (size_t i = MENU_DIALOG_WRAP; i >= 1; i--) {
            if (rest[start + i] == ' ') {
                space = i;
                break;
            }
        }
        // With no blank at offsets 1 to 63, a hard break keeps 63 characters and drops none.
        if (space == 0) {
            wrapped.append(rest, start, MENU_DIALOG_WRAP);
            wrapped += '\n';
            start += MENU_DIALOG_WRAP;
            continue;
        }
        // The blank is consumed: the line feed takes its place.
        wrapped.append(rest, start, space);
        wrapped += '\n';
        start += space + 1;
    }
    wrapped.append(rest, start, std::string::npos);
    return wrapped;
}

// Sends the message box from its memory.
int menu_dialog_draw(user_struct *session, const d_menu_dialog *d) {
    (void)menu_draw_frame(session, d->width + 2, d->count + 4, MENU_STYLE, d->title);
    (void)packet_send(session, packet_menu_link(3, 255, d->count + 3, 0, 0, 0, d->button));
    // Line i is element i + 4 on row i + 2. Id 3 is the closing link, on row count + 3, one below
    // the last line. An empty line sends nothing but still takes its row.
    for (int i = 0; i < d->count; i++) {
        if (d->line[i] && d->line[i][0])
            (void)packet_send(session, packet_menu_text(i + 4, 1, i + 2, d->line[i]));
    }
    return 1;
}

} // namespace

int menu_dialog(user_struct *session, int action, const char *title, const char *message,
                const char *button) {
    if (action == MENU_OPEN) {
        std::string text = menu_dialog_wrap(message ? message : "");
        // The message copy lives in the level memory behind the record, so that the stack
        // releases it however the dialog ends (answered, cleared or pushed out).
        size_t size = sizeof(d_menu_dialog) + text.size() + 1;
        // The record size is handed to menu_stack_push_init as an int, so a record plus message
        // past INT_MAX is refused before the cast.
        if (size > 0x7FFFFFFF) {
            log_printf(session, LOG_ERROR, "menu_dialog: message of %zu bytes refused", text.size());
            return 0;
        }
        auto *d = static_cast<d_menu_dialog *>(
            menu_stack_push_init(session, menu_dialog, nullptr, static_cast<int>(size)));
        if (!d)
            return 0;
        // The message copy starts right after the record, in the same block.
        d->text = reinterpret_cast<char *>(d + 1);
        memcpy(d->text, text.c_str(), text.size() + 1);
        _strncpy(d->title, title ? title : "", MENU_DIALOG_TITLE_SIZE - 1);
        _strncpy(d->button, button ? button : "", MENU_DIALOG_TITLE_SIZE - 1);
        // The copy is split in place at its line feeds, and at most MENU_DIALOG_LINES lines are
        // recorded. Each `line` points into `text` and never into the caller's `message`.
        d->count = csv_parse(d->text, '\n', d->line, MENU_DIALOG_LINES);
        d->width = 0;
        // The width is the longest line, and the frame is two columns wider. A '\r' left at the
        // end of a line from a CR LF message becomes a blank, which keeps the line's length.
        for (int i = 0; i < d->count; i++) {
            for (char *c = d->line[i]; *c; c++) {
                if (*c == '\r')
                    *c = ' ';
            }
            int length = static_cast<int>(strlen(d->line[i]));
            if (length > d->width)
                d->width = length;
        }
        return menu_dialog_draw(session, d);
    }
    if (action == MENU_REDRAW) {
        auto *d = static_cast<d_menu_dialog *>(menu_get_current_stack_item_memory(session));
        if (!d)
            return 0;
        return menu_dialog_draw(session, d);
    }
    // An answer from any element closes the box. Nothing is passed to the opener.
    if (action == MENU_ANSWER) {
        (void)menu_stack_pop(session);
        return 1;
    }
    return 1;
}

// Dispatcher form: with MENU_OPEN it would open an empty, untitled box.
int menu_dialog(user_struct *session, int action) {
    return menu_dialog(session, action, nullptr, nullptr, nullptr);
}

// ---- Question -----------------------------------------------------------------------------

namespace {

int menu_dialog_yesno_draw(user_struct *session, const d_menu_yesno *d) {
    char copy[MENU_YESNO_TEXT_SIZE];
    // The draw works on a copy because csv_parse writes terminators into the text. The stored
    // question must stay whole for the next redraw.
    _strncpy(copy, d->text, sizeof copy);
    char *lines[MENU_DIALOG_LINE_SLOTS];
    int count = csv_parse(copy, '\n', lines, MENU_DIALOG_LINE_SLOTS);
    // Lines past the twentieth are not drawn, and the frame is sized only to the lines shown.
    int used = count < MENU_YESNO_LINES ? count : MENU_YESNO_LINES;
    int width = 0;
    for (int i = 0; i < used; i++) {
        int length = static_cast<int>(strlen(lines[i]));
        if (length > width)
            width = length;
    }
    (void)menu_draw_frame(session, width + 2, used + 5, 2, d->title);
    (void)packet_send(session, packet_menu_button(3, width / 2 - 5, used + 3, 1, 1, 3, 0, "Yes"));
    (void)packet_send(session, packet_menu_button(4, width / 2 + 4, used + 3, 1, 0, 3, 0, "No"));
    // Text ids start at 5 because ids 3 and 4 are the buttons.
    for (int i = 0; i < used; i++) {
        if (lines[i][0])
            (void)packet_send(session, packet_menu_text(i + 5, 1, i + 2, lines[i]));
    }
    return 1;
}

} // namespace

int menu_dialog_yesno(user_struct *session, int action, const char *title, const char *question, int value) {
    if (action == MENU_OPEN) {
        auto *d = static_cast<d_menu_yesno *>(
            menu_stack_push_init(session, menu_dialog_yesno, nullptr, sizeof(d_menu_yesno)));
        if (!d)
            return 0;
        d->value = value;
        _strncpy(d->title, title ? title : "", sizeof d->title);
        _strncpy(d->text, question ? question : "", sizeof d->text);
        return menu_dialog_yesno_draw(session, d);
    }
    if (action == MENU_REDRAW) {
        auto *d = static_cast<d_menu_yesno *>(menu_get_current_stack_item_memory(session));
        if (!d)
            return 0;
        return menu_dialog_yesno_draw(session, d);
    }
    if (action == MENU_ANSWER) {
        // The stored value is read before the pop, which releases the record. Without a record the
        // answer still goes out, naming 0.
        auto *d = static_cast<d_menu_yesno *>(menu_get_current_stack_item_memory(session));
        menu_response_struct response = menu_response_get(session);
        int stored = d ? d->value : 0;
        (void)menu_stack_pop(session);
        // The opener learns by `name` which of its questions this answers.
        uint8_t answer[3] = {0, static_cast<uint8_t>(stored & 0xFF),
                             static_cast<uint8_t>(response.value & 0xFF)};
        // The answer is sent after the pop, so it reaches the menu that opened the question. Both
        // bytes are cut to their low byte: a response value of -1 goes out as 255, and an opener
        // value of 300 comes back as name 44.
        menu_answer_opener(session, answer, static_cast<int>(sizeof answer));
        return 1;
    }
    return 1;
}

int menu_dialog_yesno(user_struct *session, int action) {
    return menu_dialog_yesno(session, action, nullptr, nullptr, 0);
}

// ---- Death notice -------------------------------------------------------------------------

namespace {

int menu_killed_dialog_draw(user_struct *session) {
    (void)menu_draw_frame(session, 40, 8, MENU_STYLE, "Dead!");
    (void)packet_send(session, packet_menu_text(2, 255, 2, "You died.  Click OK to respan."));
    (void)packet_send(session, packet_menu_link(3, 255, 3, 0, 0, 0, "[ OK ]"));
    return 1;
}

} // namespace

int menu_killed_dialog(user_struct *session, int action) {
    if (action == MENU_OPEN) {
        // The notice has no level memory; its only state is the session's `dead` flag.
        if (!menu_stack_push(session, menu_killed_dialog))
            return 0;
        // Without a map there is nobody to tell (a null map would mean every map).
        if (session->map)
            (void)packet_broadcast(session->map, MODE_CONNECTED, session,
                                   packet_denounce_player(session->index));
        // The flag is set after the others on the map are told; only the answer below clears it.
        session->dead = 1;
        return menu_killed_dialog_draw(session);
    }
    if (action == MENU_REDRAW)
        return menu_killed_dialog_draw(session);
    if (action == MENU_ANSWER) {
        // Any answer revives the player with full hitpoints.
        session->dead = 0;
        session->hitpoints = session->max_hitpoints;
        map_struct *map = session->map;
        // On an area map the player is placed in its own area, otherwise at the map's spawn.
        // Announcing it again and resending its skin undoes the earlier denounce for the others on
        // the map. Without a map the player is revived but not placed or announced.
        if (map) {
            if (map->area_map)
                area_player_locate(session, area_for_player(session));
            else
                user_spawn(session, map->spawn_x, map->spawn_y, map->spawn_z, map->spawn_u, map->spawn_v);
            (void)packet_broadcast(map, MODE_CONNECTED, session,
                                   packet_announce_player(session->index, 9, session->name));
            (void)packet_broadcast(map, MODE_CONNECTED, session,
                                   packet_player_properties(session->index, session->skin_id));
        }
        (void)menu_stack_pop(session);
        return 1;
    }
    return 1;
}

// ---- Area notice --------------------------------------------------------------------------

namespace {

// The plot the notice is about, or nullptr for -1, -2 or an index the session's map lacks.
area_struct *menu_area_dialog_area(user_struct *session, int area) {
    map_struct *map = session->map;
    if (!area_usable(map, area))
        return nullptr;
    return &map->areas[static_cast<size_t>(area)];
}

// The owner's name as stored (at most 24 characters, whether or not it is terminated).
std::string menu_area_owner_name(const area_struct *plot) {
    return std::string(plot->owner_name, strnlen(plot->owner_name, sizeof plot->owner_name));
}

// 1 when the plot's owner is online (any session of that uid that is not leaving).
int menu_area_owner_connected(const area_struct *plot) {
    // An owner uid of 0 counts as no owner, so such a plot never reports an online owner. Slot 0
    // is not searched.
    if (!plot || plot->owner_uid == 0)
        return 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &other = user[static_cast<size_t>(slot)];
        if (other.current_mode != MODE_FREE && other.current_mode != MODE_DISCONNECTING &&
            other.uid == plot->owner_uid)
            return 1;
    }
    return 0;
}

// The extended notice offers the area operations of players who may reload areas.
int menu_area_dialog_extended(user_struct *session, int area) {
    // The extended view needs both a real plot and the right, so -1 and -2 never get it.
    return menu_area_dialog_area(session, area) && session->rank_entry &&
           rank_menu_allowed(session->rank_entry, "area_reload");
}

int menu_area_dialog_draw(user_struct *session, int area) {
    int extended = menu_area_dialog_extended(session, area);
    // The extended view adds links on rows 5 to 8, which moves the OK link from row 7 to row 11.
    int height = extended ? 13 : 9;
    int ok_row = extended ? 11 : 7;
    (void)menu_draw_frame(session, 60, height, MENU_STYLE, "Area");
    const area_struct *plot = menu_area_dialog_area(session, area);
    int id = 3;
    // -2 must be tested before the plot: it also yields no plot and would otherwise read as "You
    // may not build here."
    if (area == MENU_AREA_FILL_REFUSED) {
        (void)packet_send(session,
                          packet_menu_text(2, 255, 2, "Your fill box contained an unbuildable region"));
    } else if (!plot) {
        (void)packet_send(session, packet_menu_text(2, 255, 2, "You may not build here."));
    } else if (plot->owner_name[0]) {
        std::string owner = menu_area_owner_name(plot);
        char line[128];
        snprintf(line, sizeof line, "This area belongs to %s.", owner.c_str());
        (void)packet_send(session, packet_menu_text(2, 255, 2, line));
        snprintf(line, sizeof line, "%s must invite you to build here.", owner.c_str());
        (void)packet_send(session, packet_menu_text(3, 255, 3, line));
        // The owner message takes ids 2 and 3, so the links start at 4 instead of 3.
        id = 4;
    } else {
        (void)packet_send(session, packet_menu_text(2, 255, 2, "This area is reserved."));
    }
    // The links carry name 2 with values 0 to 3, which the answer handler dispatches on; OK is
    // name 1, value 0. "Go to my area!" is offered in both views.
    if (extended) {
        (void)packet_send(session, packet_menu_link(id, 255, 5, 2, 0, 0, "[ Invite Yourself ]"));
        (void)packet_send(session, packet_menu_link(id + 1, 255, 6, 2, 1, 0, "[ Unload Area ]"));
        (void)packet_send(session, packet_menu_link(id + 2, 255, 7, 2, 2, 0, "[ Load different Area ]"));
        (void)packet_send(session, packet_menu_link(id + 3, 255, 8, 2, 3, 0, "[ Go to my area! ]"));
        (void)packet_send(session, packet_menu_link(id + 4, 255, ok_row, 1, 0, 0, "[ OK ]"));
    } else {
        (void)packet_send(session, packet_menu_link(id, 255, 5, 2, 3, 0, "[ Go to my area! ]"));
        (void)packet_send(session, packet_menu_link(id + 1, 255, ok_row, 1, 0, 0, "[ OK ]"));
    }
    return 1;
}

// Copies the plot into the player's saved areas and reports how that went.
void menu_area_dialog_copy(user_struct *session, int area) {
    const char *report;
    area_struct *plot = menu_area_dialog_area(session, area);
    // The copy is refused once nine saved areas are exceeded, so a player can hold at most ten.
    if (area_user_count(session) > 9)
        report = "You have reached the limit of saved areas.\nYou must delete a saved area, first.";
    else if (!plot || !plot->owner_name[0])
        report = "This area is not available to copy";
    else {
        // A result of 1 reports a copy and 2 reports an existing saved area of the same name; any
        // other result reports failure. Each report opens as a message box.
        switch (area_save_to(session->map, area, session)) {
        case 1:
            report = "This area has been copied to \"My Areas\"\nTo access it, press F2, and click on \"My "
                     "Areas\"";
            break;
        case 2:
            report = "You already have an area of the same name which may match this one.\n"
                     "Use \"My Areas\" to delete, copy, or rename it.";
            break;
        default:
            report = "The area could not be copied.  Try again later";
            break;
        }
    }
    (void)menu_dialog(session, MENU_OPEN, "Areas", report, "OK");
}

// The notice is popped first, so closing the message box returns the player to what lay below the
// notice.
void menu_area_dialog_refuse_unload(user_struct *session) {
    (void)menu_stack_pop(session);
    (void)menu_dialog(session, MENU_OPEN, "Unload Area",
                      "You can't unload an area of someone who\nis still connected.", "OK");
}

} // namespace

int menu_area_dialog(user_struct *session, int action, int area) {
    if (action == MENU_OPEN) {
        log_printf(session, LOG_DEBUG, "init menu_area_dialog");
        // The four bytes hold only the area index, so redraws and answers use the index given at
        // open.
        auto *memory = static_cast<int32_t *>(menu_stack_push_init(session, menu_area_dialog, nullptr, 4));
        if (!memory)
            return 0;
        *memory = area;
        return menu_area_dialog_draw(session, area);
    }
    // For REDRAW and ANSWER the stored index replaces `area`, so the two-argument form's -1 is
    // never used there. Without a record those two actions return 0 and any other action returns
    // 1.
    auto *memory = static_cast<int32_t *>(menu_get_current_stack_item_memory(session));
    if (!memory)
        return action == MENU_ANSWER || action == MENU_REDRAW ? 0 : 1;
    area = *memory;
    if (action == MENU_REDRAW)
        return menu_area_dialog_draw(session, area);
    if (action != MENU_ANSWER)
        return 1;

    std::vector<char> text(MENU_TEXT_SIZE);
    // If the parse fills neither name nor value, the pair stays -1, -1 and is taken below as a
    // dismissal.
    int menu = -1, name = -1, value = -1, flags = -1;
    (void)menu_command_parse(session, &menu, &name, &value, &flags, text.data(), text.size());
    log_printf(session, LOG_DEBUG, "menu_area_dialog: %i %i", name, value);
    // OK (name 1, value 0) and a dismissal both just close the notice.
    if ((name == 1 && value == 0) || (name == -1 && value == -1)) {
        (void)menu_stack_pop(session);
        return 1;
    }
    area_struct *plot = menu_area_dialog_area(session, area);
    // Inviting, unloading, loading and copying are for players who may reload areas; the client
    // reports whatever it likes, so the right is checked again here.
    int privileged = name == 2 && ((value >= 0 && value <= 2) || value == 4);
    // A refused request leaves the notice open and redraws it.
    if (privileged && !menu_area_dialog_extended(session, area)) {
        log_printf(session, LOG_WARNING, "menu_area_dialog: %i %i refused: not allowed", name, value);
        return menu_area_dialog_draw(session, area);
    }
    // Invite pops the notice first, so the confirmation box takes its place.
    if (name == 2 && value == 0) {
        (void)area_invite_player(session, area);
        (void)menu_stack_pop(session);
        (void)menu_dialog(session, MENU_OPEN, "Invited", "You have invited yourself.", "OK");
        return 1;
    }
    if (name == 2 && value == 1) {
        // Unload and Load are both refused while the owner is online. The plot and its owner are
        // looked up afresh on every answer.
        if (menu_area_owner_connected(plot)) {
            menu_area_dialog_refuse_unload(session);
            return 1;
        }
        (void)area_blank(session, area);
        (void)menu_stack_pop(session);
        return 1;
    }
    if (name == 2 && value == 2) {
        if (menu_area_owner_connected(plot)) {
            menu_area_dialog_refuse_unload(session);
            return 1;
        }
        // The first pass pushes the edit box with name 2, value 2 and a 24-character limit. Its
        // answer comes back here through the same branch and the same checks. A pass whose menu
        // byte is 255 takes the text as the player name, pops the notice and opens the lookup box
        // with it.
        if (menu == 255) {
            (void)menu_stack_pop(session);
            (void)menu_lookup_box(session, MENU_OPEN, 2, 2, area, text.data());
            return 1;
        }
        return menu_edit_box(session, MENU_OPEN, "Load player", "", 24, 2, 2);
    }
    if (name == 2 && value == 3) {
        // The notice stays on the stack after the player is moved.
        area_player_locate(session, area_for_player(session));
        return 1;
    }
    // Copy is checked like the other privileged values. The notice is popped before the result box
    // opens.
    if (name == 2 && value == 4) {
        (void)menu_stack_pop(session);
        menu_area_dialog_copy(session, area);
        return 1;
    }
    // Unknown answers are logged and the notice is redrawn, still open.
    log_printf(session, LOG_DEBUG, "menu_undo: unknown %i %i", name, value);
    return menu_area_dialog_draw(session, area);
}

int menu_area_dialog(user_struct *session, int action) {
    return menu_area_dialog(session, action, MENU_AREA_YOU_MAY_NOT);
}
