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
        handler(session, session->write_handler_first);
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
