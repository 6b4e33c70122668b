// File delivery entry points that are not built yet.
#include "core/log.h"
#include "palettes/request.h"

void request_queue_by_sha1(user_struct *session, const uint8_t *) {
    log_printf(session, LOG_DEBUG, "File requests are not available yet");
}
void request_send_proc(user_struct *) {}
