// Presence entry points the menus need before presence has landed. Weak, so that the presence
// code's definitions replace them; delete this file once it is in.
#include "core/log.h"
#include "server/session.h"
#include "users/user.h"

[[gnu::weak]] void user_spawn(user_struct *session, double, double, double, double, double) {
    log_printf(session, LOG_DEBUG, "Spawning is not available yet");
}
