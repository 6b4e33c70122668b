// The per-session menu stack.
#pragma once

struct user_struct;

enum menu_action {
    MENU_OPEN = 1,
    MENU_ANSWER = 2,
    MENU_REDRAW = 3,
};

// Runs the handler on top of the session's stack with an action.
int menu_proc(user_struct *session, int action);
// Empties the stack of slot `index`.
void menu_stack_clear(int index);
// The server menu: connected players.
int menu_connected_players(user_struct *session, int action);
