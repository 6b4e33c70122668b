// The one-line text editor: a prompt, an input field and an OK button.
#pragma once

#include <cstdint>

#include "menus/menu_stack.h"

constexpr int MENU_EDIT_BOX_TITLE_SIZE = 40; // prompt: at most 39 characters
constexpr int MENU_EDIT_BOX_TEXT_SIZE = 256; // content: at most 254 when opened, 253 once edited
constexpr int MENU_EDIT_BOX_INPUT = 9;       // `name` of the input field
constexpr int MENU_EDIT_BOX_OK = 11;         // `name` of the OK button
constexpr int MENU_EDIT_BOX_ANSWER = 255;    // `menu` of the answer handed to the opener

// Memory of a text editor.
struct d_menu_edit_box {
    char title[MENU_EDIT_BOX_TITLE_SIZE];
    char text[MENU_EDIT_BOX_TEXT_SIZE];
    int32_t max_length; // input limit on the client and length of the answer's text
    int32_t name;       // returned as the answer's name
    int32_t value;      // returned as the answer's value
};

// Text editor. On OK it answers the opener with menu 255, `name`, `value`, flags 0 and the text
// cut to `max_length` and padded with zero bytes to it; dismissed, it answers nothing and the
// opener is redrawn. Null texts count as empty. Main thread.
int menu_edit_box(user_struct *session, int action, const char *prompt, const char *text, int max_length,
                  int name, int value);
int menu_edit_box(user_struct *session, int action);
