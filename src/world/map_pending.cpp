// Map entry points that are not built yet.
#include "core/log.h"
#include "world/map.h"

void map_flow_initialize() {}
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
void map_update_compressed_data_with_coordinates(user_struct *session, const uint8_t *, int, int, int, int,
                                                 int, int, int) {
    log_printf(session, LOG_DEBUG, "Region uploads are not available yet");
}
void map_explosion(user_struct *, int, int, int) {}
void map_flow_proc() {}
void map_projectile_block_hit(user_struct *, int, int, int, int) {}
double map_scale_get(const map_struct *) { return 1.0; }
int map_is_area_map(const map_struct *) { return 0; }
