// Map entry points that are not built yet.
#include "core/easy.h"
#include "core/log.h"
#include "server/session.h"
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
// Until the full permission test arrives with the block edits, only the map bounds are checked.
// Weak, so the real test replaces it as soon as it is linked in.
[[gnu::weak]] int client_modify_test(user_struct *session, const uint8_t *request, char *reason) {
    if (session == nullptr || session->map == nullptr || request == nullptr)
        return 0;
    int x = static_cast<int16_t>(request[0] | (request[1] << 8));
    int y = static_cast<int16_t>(request[2] | (request[3] << 8));
    int z = static_cast<int16_t>(request[4] | (request[5] << 8));
    int current = map_get(session->map, x, y, z);
    if (current > MAP_BLOCK_AIR) {
        if (reason != nullptr)
            _strncpy(reason, "You cannot place blocks outside of the map boundries.", 65);
        return 0;
    }
    return current == request[6] ? 2 : 1;
}
