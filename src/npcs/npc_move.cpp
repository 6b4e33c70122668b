// How an NPC's body fits the map: its size from the map's scale, the blocking test, and the
// step towards a target with climbing, sliding and falling.
#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "npcs/npc.h"
#include "server/session.h"
#include "world/map.h"

namespace {

// The map's scale, or 1 for a map without one.
float npc_scale(const map_struct *map) {
    // A missing map counts as scale 1, so every size below is computed in metres-per-cell of 1.
    float scale = map != nullptr ? map->scale : 1.0f;
    // A scale of zero, a negative one or NaN also falls back to 1, which keeps the divisions in
    // npc_body_size and npc_eye_height finite.
    return scale > 0 ? scale : 1.0f;
}

// True when `position` is within `reach` of the cell coordinate on both horizontal axes.
bool npc_within(int x, int y, float position_x, float position_y, int reach) {
    // The test is strict: with reach 1 and x 4, a player at 4.9 blocks but one at 5.0 does not.
    // The position is not truncated first.
    return std::fabs(static_cast<double>(position_x) - x) < reach &&
           std::fabs(static_cast<double>(position_y) - y) < reach;
}

} // namespace

npc_body npc_body_size(const map_struct *map) {
    // In single precision, as the scale is stored: 0.4 / 0.1 is then exactly 4.
    float scale = npc_scale(map);
    npc_body body;
    // Scale 1 gives ⌊1.4⌋ ÷ 2 = 0; scale 0.1 gives ⌊5⌋ ÷ 2 = 2, a five-cell-wide body.
    body.half_width = static_cast<int>(0.4f / scale + 1.0f) / 2;
    // Scale 1 gives ⌊2.66⌋ = 2 cells tall; scale 0.1 gives ⌊17.6⌋ = 17.
    body.height = static_cast<int>(static_cast<float>(NPC_EYE_HEIGHT_METRES) / scale + 1.0f);
    body.climb = static_cast<int>(0.4f / scale + 1.0f);
    return body;
}

double npc_eye_height(const map_struct *map) {
    // The result is in cells, not metres. For example, scale 0.5 gives 3.32 cells above the feet.
    return static_cast<double>(static_cast<float>(NPC_EYE_HEIGHT_METRES) / npc_scale(map));
}

int npc_move_blocked(const npc_struct *one, int x, int y, int z) {
    if (one == nullptr || one->map == nullptr)
        return 1;
    const map_struct *map = one->map;
    npc_body body = npc_body_size(map);
    // The body fills z up to z + height − 1 and a square of side 2 × half_width + 1 around (x, y).
    // Any cell that is not air stops the search at once.
    for (int cz = z; cz < z + body.height; cz++)
        for (int cx = x - body.half_width; cx <= x + body.half_width; cx++)
            for (int cy = y - body.half_width; cy <= y + body.half_width; cy++) {
                int block = map_get(map, cx, cy, cz);
                if (block != MAP_BLOCK_AIR) {
                    log_printf(nullptr, LOG_DEBUG, "Stuck at %ix%ix%i by block %i", cx, cy, cz, block);
                    return 1;
                }
            }
    // Nothing stands closer than the half-width, which is 0 on maps of scale above 0.4.
    if (body.half_width <= 0)
        return 0;
    // Slot 0 is skipped. Only sessions fully in game on the same map can block.
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &session = user[static_cast<size_t>(slot)];
        if (session.current_mode == MODE_CONNECTED && session.map == map &&
            npc_within(x, y, session.position_x, session.position_y, body.half_width))
            return 1;
    }
    // Only other hunters block. Spawners and animals can overlap anything, and the NPC never
    // blocks itself.
    for (const npc_struct &other : npc) {
        if (&other == one || !other.active || other.map != map || other.type == nullptr ||
            other.type->thing_type != NPC_THING_HUNTER)
            continue;
        if (npc_within(x, y, other.position_x, other.position_y, body.half_width))
            return 1;
    }
    return 0;
}

int npc_move(npc_struct *one, double x, double y, double z, int quiet) {
    (void)z; // the height follows the ground
    if (one == nullptr || !one->active || one->map == nullptr || one->type == nullptr)
        return 0;
    if (!std::isfinite(x) || !std::isfinite(y))
        return 0;
    const map_struct *map = one->map;
    npc_body body = npc_body_size(map);
    // A negative or NaN speed becomes 0, so such an NPC can still fall but never moves sideways.
    double speed = one->type->speed > 0 ? one->type->speed : 0.0;

    const double old_x = one->position_x, old_y = one->position_y, old_z = one->position_z;
    // One axis: at most `speed` towards the target, and only when it is more than half a cell away.
    auto step = [speed](double delta) {
        double distance = std::fabs(delta);
        if (distance <= 0.5)
            return 0.0;
        double moved = std::min(distance, speed);
        return delta < 0 ? -moved : moved;
    };
    // The position is kept one cell inside the low edge and at most dimension − 1. For a 64-wide
    // map that is 1..63.
    auto inside = [](double value, int dimension) {
        return std::max(1.0, std::min(value, static_cast<double>(dimension - 1)));
    };
    double new_x = inside(old_x + step(x - old_x), map->dimension_x);
    double new_y = inside(old_y + step(y - old_y), map->dimension_y);
    double new_z = old_z;
    auto blocked = [one](double bx, double by, double bz) {
        return npc_move_blocked(one, static_cast<int>(bx), static_cast<int>(by), static_cast<int>(bz)) != 0;
    };

    // When the target cell is blocked, the NPC first tries to climb, then tries to slide along one
    // axis. If all of these fail it returns 0 and the NPC is left untouched.
    if (blocked(new_x, new_y, new_z)) {
        bool climbed = false;
        // Climbing tries heights 1..climb − 1. At scale 1 the climb is 1, so no climb is tried.
        for (int up = 1; up < body.climb && !climbed; up++) {
            if (!blocked(new_x, new_y, new_z + up)) {
                new_z += up;
                climbed = true;
            }
        }
        if (!climbed) {
            if (!blocked(new_x, old_y, new_z)) {
                new_y = old_y;
            } else if (!blocked(old_x, new_y, new_z)) {
                new_x = old_x;
            } else {
                log_printf(nullptr, LOG_DEBUG, "Stuck %0.0fx%0.0fx%0.0f", new_x, new_y, new_z);
                return 0;
            }
        }
    }

    int fallen = 0;
    // The NPC drops one whole cell at a time until the body would hit something or z would go
    // below 0.
    while (new_z - 1 >= 0 && !blocked(new_x, new_y, new_z - 1)) {
        new_z -= 1;
        fallen++;
    }
    if (fallen > body.climb)
        log_printf(nullptr, LOG_DEBUG, "fall");

    const double step_x = new_x - old_x, step_y = new_y - old_y;
    // The view angle follows the step actually taken. A pure fall has a zero step, so the angle is
    // 0.
    const double angle = std::atan2(step_y, step_x);
    log_printf(nullptr, LOG_DEBUG, ">> %f %f", step_x, step_y);
    const float stored_x = static_cast<float>(new_x), stored_y = static_cast<float>(new_y),
                stored_z = static_cast<float>(new_z);
    // The comparison is made after conversion to float, so a step too small to change a stored
    // float counts as no move.
    if (stored_x == one->position_x && stored_y == one->position_y && stored_z == one->position_z)
        return 0;
    one->position_x = stored_x;
    one->position_y = stored_y;
    one->position_z = stored_z;
    one->position_u = static_cast<float>(angle);
    // Quiet callers, such as the food search, move the NPC without telling any client.
    if (!quiet) {
        log_printf(nullptr, LOG_DEBUG, "Pos %0.0fx%0.0fx%0.0f %f %f %f", new_x, new_y, new_z, angle, step_x,
                   step_y);
        npc_send_position(one);
    }
    return 1;
}
