// The map switch transfer until the presence code provides it.
#include "server/session.h"
#include "users/user.h"

// Only ends the write event. Weak, so the real map switch transfer replaces it as soon as it is
// linked in.
[[gnu::weak]] int user_send_map(user_struct *session, int) {
    session->write_handler = nullptr;
    session->write_handler_first = 1;
    return 0;
}
