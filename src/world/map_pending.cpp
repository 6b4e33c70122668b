// Map entry points that are not built yet.
#include "core/log.h"
#include "world/map.h"

void map_initialize() {}
int map_load_file(int, const char *file) {
    log_printf(nullptr, LOG_WARNING, "Maps are not available yet: %s", file);
    return 0;
}
int map_create(const char *, int, int, int, int) { return -1; }
int map_count_active() { return 0; }
void map_disk_sync() {}
void map_close_all() {}
void map_compress_deallocate(user_struct *) {}
int modify_client_map(user_struct *session, const uint8_t *, int) {
    log_printf(session, LOG_DEBUG, "Block edits are not available yet");
    return 0;
}
int map_client_fill(user_struct *session, const uint8_t *, int length) {
    log_printf(session, LOG_DEBUG, "Fills are not available yet");
    return length < 13 ? 0 : 1;
}
void map_update_compressed_data(user_struct *session, const uint8_t *, int) {
    log_printf(session, LOG_DEBUG, "Region uploads are not available yet");
}
void map_update_compressed_data_with_coordinates(user_struct *session, const uint8_t *, int, int, int, int, int, int,
                                                 int) {
    log_printf(session, LOG_DEBUG, "Region uploads are not available yet");
}
void map_explosion(user_struct *, int, int, int) {}
void map_flow_proc() {}
int map_violence_allowed(map_struct *) { return 0; }
void map_projectile_block_hit(user_struct *, int, int, int, int) {}
