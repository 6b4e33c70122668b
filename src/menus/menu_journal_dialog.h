// The journal dialog: what the who lookup found about a cell (the session's `journal_lookup`
// record), with links that take back that player's changes. A menu handler (menus/menu_stack.h):
// the block edit path opens it with MENU_OPEN. Main thread only.
#pragma once

struct user_struct;

int menu_journal_dialog(user_struct *session, int action);
