// Entry points of the user subsystem that are not built yet: each logs and does nothing, so a
// packet that reaches one is dropped cleanly.
#include "core/log.h"
#include "server/session.h"
#include "users/user.h"

void user_afk_set(user_struct *session, const char *) {}
void user_afk_clear(user_struct *session, const char *) {}
void user_damage(user_struct *, user_struct *, int) {}
void user_dead_test(user_struct *) {}
int user_send_crap(user_struct *session, int) { return 1; }
void user_send_player_updates(int) {}
