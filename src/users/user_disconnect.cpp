// Ending a session from the server's side.
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"

void user_disconnect(user_struct *session, int reason, int value, const char *text) {
    if (!session || session->current_mode == MODE_DISCONNECTING)
        return;
    (void)packet_send(session, packet_disconnect(reason, value, text));
    // Setting the mode after the send makes a second call return at the check above, so one
    // session gets at most one PACKET_DISCONNECT.
    user_mode_set(session, MODE_DISCONNECTING);
}
