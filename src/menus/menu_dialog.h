// Standard dialogs opened from other subsystems: the message box, the area notice and the
// journal dialog. Each is a menu handler (session, action); opened with MENU_OPEN and, for the
// first two, the arguments the dialog shows. Main thread.
#pragma once

struct user_struct;

// The message box as a handler on the menu stack.
int menu_dialog(user_struct *session, int action);
// Opens the message box with a title, a message (wrapped and split into lines) and a button text.
int menu_dialog(user_struct *session, int action, const char *title, const char *message, const char *button);
// The area notice as a handler on the menu stack.
int menu_area_dialog(user_struct *session, int action);
// Opens the area notice about plot `area` (an index), -1 ("You may not build here.") or -2
// ("Your fill box contained an unbuildable region").
int menu_area_dialog(user_struct *session, int action, int area);
// The journal dialog about the session's `journal_lookup` record.
int menu_journal_dialog(user_struct *session, int action);
