// The write-event pump and the last step of a paced transfer.
#include "server/event.h"

#include "core/log.h"
#include "palettes/request.h"
#include "server/packet.h"
#include "server/process.h"

write_event_function write_event = nullptr;

void event_proc(user_struct *session) {
    if (user_output_pending(session) > WRITE_EVENT_IDLE_BYTES)
        return;
    if (write_event_function handler = session->write_handler) {
        write_event = handler;
        int queued = user_output_pending(session);
        int first = session->write_handler_first;
        int step = session->login_step;
        int mode = session->current_mode;
        handler(session, first);
        // A step that queued nothing and changed nothing is waiting for something else (a map
        // stream being compressed): the main loop then need not run its next pass at once.
        bool idle = user_output_pending(session) == queued && session->write_handler == handler && !first &&
                    session->login_step == step && session->current_mode == mode;
        session->write_idle = idle ? 1 : 0;
        // A handler that installed a successor leaves the flag set for the successor.
        if (session->write_handler == handler)
            session->write_handler_first = 0;
        write_event = nullptr;
    }
    if (session->request_active)
        request_send_proc(session);
}

int user_send_complete(user_struct *session, int flag) {
    if (flag)
        packet_send(session, packet_map_loading(0, nullptr));
    static const uint8_t map_ready[] = {'U'};
    packet_send(session, packet_ping_request(map_ready, sizeof map_ready));
    session->write_handler = nullptr;
    session->write_handler_first = 1;
    return 1;
}
