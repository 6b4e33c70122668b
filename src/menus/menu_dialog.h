// The standard dialogs opened on top of whatever a player sees: the message box, the yes/no
// question, the death notice and the area notice (the text editor is in menu_edit_box.h).
//
// Every one is a menu handler (menus/menu_stack.h): call it with MENU_OPEN and its arguments
// to open it; the dispatcher later calls the two-argument form with MENU_ANSWER or
// MENU_REDRAW. Main thread only.
#pragma once

#include <cstdint>

#include "menus/menu_stack.h"

constexpr int MENU_DIALOG_LINES = 250; // lines a message box shows
constexpr int MENU_DIALOG_LINE_SLOTS = 256;
constexpr int MENU_DIALOG_TITLE_SIZE = 64; // title and button text: at most 62 characters
constexpr int MENU_DIALOG_WRAP = 63;       // longest line of a message without line feeds
constexpr int MENU_YESNO_TITLE_SIZE = 64;  // at most 63 characters
constexpr int MENU_YESNO_TEXT_SIZE = 512;  // at most 511 characters
constexpr int MENU_YESNO_LINES = 20;       // lines of a question that are shown
constexpr int MENU_AREA_YOU_MAY_NOT = -1;  // area notice: "You may not build here."
constexpr int MENU_AREA_FILL_REFUSED = -2; // area notice: the fill box had an unbuildable region

// Memory of a message box.
struct d_menu_dialog {
    char *text;                         // owned copy of the message, split into lines in place
    char *line[MENU_DIALOG_LINE_SLOTS]; // start of each line inside `text`
    int32_t count;                      // number of lines
    char title[MENU_DIALOG_TITLE_SIZE];
    int32_t width;                       // length of the longest line
    char button[MENU_DIALOG_TITLE_SIZE]; // text of the closing link
};

// Memory of a yes/no question.
struct d_menu_yesno {
    int32_t value; // chosen by the opener; returned as the answer's name
    char title[MENU_YESNO_TITLE_SIZE];
    char text[MENU_YESNO_TEXT_SIZE]; // the question; lines separated by line feeds
};

// Message box: a title, a message (wrapped at 63 characters unless it has line feeds of its
// own) and a link that closes it. Any answer closes it and the opener is redrawn. Null texts
// count as empty. The block edit code shows a refused edit with
//   menu_dialog(session, MENU_OPEN, "Block Placement", reason, "OK").
int menu_dialog(user_struct *session, int action, const char *title, const char *message, const char *button);
int menu_dialog(user_struct *session, int action);

// Yes/no question. Answers the opener with menu 0, name = `value` (low byte), value = 1 (Yes),
// 0 (No) or 255 (dismissed).
int menu_dialog_yesno(user_struct *session, int action, const char *title, const char *question, int value);
int menu_dialog_yesno(user_struct *session, int action);

// Death notice: the others on the map forget the player until it clicks OK and respawns.
int menu_killed_dialog(user_struct *session, int action);

// Area notice: why the player may not build here. `area` is the plot index, or
// MENU_AREA_YOU_MAY_NOT / MENU_AREA_FILL_REFUSED.
int menu_area_dialog(user_struct *session, int action, int area);
int menu_area_dialog(user_struct *session, int action);
