// Map entry points that are not built yet.
#include "core/log.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

void map_flow_initialize() {}
void map_compress_deallocate(user_struct *) {}
void map_explosion(user_struct *, int, int, int) {}
void map_flow_proc() {}
void map_projectile_block_hit(user_struct *, int, int, int, int) {}
double map_scale_get(const map_struct *) {
    return 1.0;
}
int map_is_area_map(const map_struct *) {
    return 0;
}

// ---- Journal, undo log, single-cell changes and flows, until their modules land ------------
// Weak, so the real definitions replace them as soon as they are linked in.

[[gnu::weak]] void map_journal_update(map_struct *, int, int, int, int, int, int) {}
[[gnu::weak]] void map_journal_update_fill(map_struct *, int, int, int, int, int, int, int, int) {}
[[gnu::weak]] int map_journal_get(map_struct *, int x, int y, int z, uint8_t *record) {
    if (record != nullptr) {
        const int coordinates[3] = {x, y, z};
        for (int i = 0; i < 3; i++) {
            record[8 + 2 * i] = static_cast<uint8_t>(coordinates[i]);
            record[9 + 2 * i] = static_cast<uint8_t>(coordinates[i] >> 8);
        }
    }
    return 0;
}
[[gnu::weak]] void map_undo_log(user_struct *session, int x, int y, int z, int old_block) {
    if (old_block == MAP_BLOCK_INVALID)
        log_printf(session, LOG_WARNING, "map_undo_log: Zero block at %ix%ix%i", x, y, z);
}
// The change itself (store, plot and save marks, journal record, broadcast) is what region
// loading needs today.
[[gnu::weak]] int map_block_change(map_struct *map, int x, int y, int z, int block, int uid) {
    uint8_t *cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr) {
        log_printf(nullptr, LOG_WARNING, "map_block_change: %ix%ix%i is outside of map", x, y, z);
        return 0;
    }
    if (block <= MAP_BLOCK_INVALID || block > MAP_BLOCK_AIR || *cell == block)
        return 0;
    int old = *cell;
    *cell = static_cast<uint8_t>(block);
    map_set_modified(map, x, y);
    map_journal_update(map, uid, x, y, z, block, old);
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, block, uid));
    return 1;
}
[[gnu::weak]] int map_flow_start(user_struct *session, int, int, int, int, int) {
    log_printf(session, LOG_DEBUG, "Flows are not available yet");
    return 0;
}
