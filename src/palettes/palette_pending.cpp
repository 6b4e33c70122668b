// Palette and file delivery entry points that are not built yet.
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture.h"

palette_struct *texture_palette_load(const char *name) {
    log_printf(nullptr, LOG_WARNING, "Palettes are not available yet: %s", name);
    return nullptr;
}
int texture_palette_count_active() { return 0; }
palette_struct *texture_find_palette_struct_by_name(const char *) { return nullptr; }
palette_struct *texture_palette_by_index(int) { return nullptr; }
const char *texture_palette_name(const palette_struct *) { return ""; }
int texture_block_by_description(palette_struct *, const char *) { return 1; }
int skin_texture_find_id_by_name(palette_struct *, const char *) { return -1; }

void request_initialize() {}
void request_file_add(const char *) {}
void request_queue_by_sha1(user_struct *session, const uint8_t *) {
    log_printf(session, LOG_DEBUG, "File requests are not available yet");
}
void request_send_proc(user_struct *) {}
