// File delivery entry points that are not built yet.
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture.h"

void request_queue_by_sha1(user_struct *session, const uint8_t *) {
    log_printf(session, LOG_DEBUG, "File requests are not available yet");
}
void request_send_proc(user_struct *) {}

// Palette description is being built with the file delivery; until then nothing is described.
int texture_send_texture_info(user_struct *session) {
    log_printf(session, LOG_DEBUG, "Palette delivery is not available yet");
    return 1;
}
int texture_send_block_groups(user_struct *) { return 1; }
int texture_send_blocks(user_struct *) { return 1; }
int texture_send_skybox_info(user_struct *) { return 1; }
void texture_skin_change(user_struct *, int, const char *) {}
void texture_skin_change_broadcast(map_struct *, user_struct *, int, const char *) {}
