// The one-line text editor.
#include "menus/menu_edit_box.h"

#include <cstring>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "server/packet.h"

namespace {

int menu_edit_box_draw(user_struct *session, const d_menu_edit_box *d) {
    (void)menu_draw_frame(session, 40, 10, MENU_STYLE, "Edit");
    (void)packet_send(session, packet_menu_text(2, 1, 2, d->title));
    (void)packet_send(session,
                      packet_menu_input(4, 4, 5, MENU_EDIT_BOX_INPUT, 0, 30, d->max_length, d->text));
    (void)packet_send(session, packet_menu_button(5, 255, 7, MENU_EDIT_BOX_OK, 0, 0, 0, "OK"));
    return 1;
}

// Pops the editor and hands its text to the menu below as an answer of its own.
void menu_edit_box_answer(user_struct *session, const d_menu_edit_box *d) {
    // The limit is clamped to 0 .. PACKET_PAYLOAD_MAX - 4, so the four header bytes and the text
    // fit in one payload.
    int max_length = d->max_length;
    if (max_length < 0)
        max_length = 0;
    if (max_length > PACKET_PAYLOAD_MAX - 4)
        max_length = PACKET_PAYLOAD_MAX - 4;
    // The answer is always 4 + limit bytes long: the text is cut to the limit and the rest stays
    // zero. Example: limit 24 and text "bob" give 28 bytes: the header, "bob" and 21 zeros.
    std::vector<uint8_t> answer(4 + static_cast<size_t>(max_length), 0);
    answer[0] = MENU_EDIT_BOX_ANSWER;
    answer[1] = static_cast<uint8_t>(d->name & 0xFF);
    answer[2] = static_cast<uint8_t>(d->value & 0xFF);
    answer[3] = 0;
    size_t length = strnlen(d->text, sizeof d->text);
    if (length > static_cast<size_t>(max_length))
        length = static_cast<size_t>(max_length);
    memcpy(answer.data() + 4, d->text, length);

    // Everything needed is copied out: the level memory goes with the pop.
    (void)menu_stack_pop(session);
    menu_answer_opener(session, answer.data(), static_cast<int>(answer.size()));
}

} // namespace

int menu_edit_box(user_struct *session, int action, const char *prompt, const char *text, int max_length,
                  int name, int value) {
    if (action == MENU_OPEN) {
        log_printf(session, LOG_DEBUG, "Menu_edit_box");
        auto *d = static_cast<d_menu_edit_box *>(
            menu_stack_push_init(session, menu_edit_box, nullptr, sizeof(d_menu_edit_box)));
        if (!d)
            return 0;
        _strncpy(d->title, prompt ? prompt : "", sizeof d->title);
        _strncpy(d->text, text ? text : "", sizeof d->text - 1);
        d->max_length = max_length;
        d->name = name;
        d->value = value;
        return menu_edit_box_draw(session, d);
    }
    // Other actions need no record and are ignored.
    if (action != MENU_ANSWER && action != MENU_REDRAW)
        return 1;
    auto *d = static_cast<d_menu_edit_box *>(menu_get_current_stack_item_memory(session));
    if (!d)
        return 0;
    if (action == MENU_REDRAW)
        return menu_edit_box_draw(session, d);

    std::vector<char> typed(MENU_TEXT_SIZE);
    int menu = -1, answer_name = -1, answer_value = -1, flags = -1;
    int length =
        menu_command_parse(session, &menu, &answer_name, &answer_value, &flags, typed.data(), typed.size());
    // An answer from the input element stores the typed text and keeps the editor open. An empty
    // or failed parse clears the text.
    if (answer_name == MENU_EDIT_BOX_INPUT && answer_value == 0) {
        if (length <= 0)
            d->text[0] = '\0';
        else
            _strncpy(d->text, typed.data(), sizeof d->text - 2);
        return 1;
    }
    // Only OK hands the text on to the opener.
    if (answer_name == MENU_EDIT_BOX_OK && answer_value == 0) {
        menu_edit_box_answer(session, d);
        return 1;
    }
    // A dismissal closes the editor without answering the opener.
    if (answer_name == -1 && answer_value == -1) {
        (void)menu_stack_pop(session);
        return 1;
    }
    // Any other answer is logged and ignored, and the editor stays open.
    log_printf(session, LOG_DEBUG, "menu_edit_box: unhandled command: %i %i", answer_name, answer_value);
    return 1;
}

int menu_edit_box(user_struct *session, int action) {
    return menu_edit_box(session, action, nullptr, nullptr, 0, 0, 0);
}
