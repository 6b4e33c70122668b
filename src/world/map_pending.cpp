// Map entry points that are not built yet.
#include "core/log.h"
#include "server/session.h"
#include "world/map.h"

void map_flow_initialize() {}
void map_explosion(user_struct *, int, int, int) {}
void map_flow_proc() {}
void map_projectile_block_hit(user_struct *, int, int, int, int) {}
double map_scale_get(const map_struct *) {
    return 1.0;
}
int map_is_area_map(const map_struct *) {
    return 0;
}

// ---- Flows, until their module lands ------------------------------------------------------
// Weak, so the real definition replaces it as soon as it is linked in.

[[gnu::weak]] int map_flow_start(user_struct *session, int, int, int, int, int) {
    log_printf(session, LOG_DEBUG, "Flows are not available yet");
    return 0;
}
