// Flows: a block that fills the cell below it when that is air, and otherwise spreads to its
// four horizontal neighbours (dropping one level where a neighbour has air below it). Each flow
// keeps a bounded first-in-first-out queue of the cells it spreads from next; the main loop
// advances every flow by at most 128 spreads a pass. Main thread only.
#include "world/map_flow.h"

#include <cstring>

#include "core/easy.h"
#include "core/log.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

std::array<flow_struct, FLOW_MAX> flow_array;

namespace {

bool cell_inside(const map_struct *map, int x, int y, int z) {
    return x >= 0 && y >= 0 && z >= 0 && x < map->dimension_x && y < map->dimension_y && z < map->dimension_z;
}

// Queues a cell while there is room and it lies inside the map; later cells are dropped.
void flow_queue_push(flow_struct &flow, int x, int y, int z) {
    if (flow.count >= FLOW_QUEUE_MAX || flow.count < 0 || !cell_inside(flow.map, x, y, z))
        return;
    int position = (flow.first + flow.count) % FLOW_QUEUE_MAX;
    flow.queue[static_cast<size_t>(position)] =
        flow_cell{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(z)};
    flow.count++;
}

flow_cell flow_queue_pop(flow_struct &flow) {
    flow_cell cell = flow.queue[static_cast<size_t>(flow.first)];
    flow.first = (flow.first + 1) % FLOW_QUEUE_MAX;
    flow.count--;
    return cell;
}

// Puts the flow's block into a cell and queues it.
void flow_fill(flow_struct &flow, int x, int y, int z) {
    (void)map_block_change(flow.map, x, y, z, flow.block, flow.uid);
    flow_queue_push(flow, x, y, z);
}

// Spreads once from (x, y, z), z >= 1: down when the cell below is air, else sideways. false
// (no progress) only for a cell outside the map.
bool flow_spread(flow_struct &flow, int x, int y, int z) {
    map_struct *map = flow.map;
    if (!cell_inside(map, x, y, z))
        return false;
    if (map_get(map, x, y, z - 1) == MAP_BLOCK_AIR) {
        flow_fill(flow, x, y, z - 1);
        return true;
    }
    static const int sideways[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto &step : sideways) {
        int nx = x + step[0], ny = y + step[1];
        if (!cell_inside(map, nx, ny, z) || map_get(map, nx, ny, z) != MAP_BLOCK_AIR)
            continue;
        if (map_get(map, nx, ny, z - 1) != MAP_BLOCK_AIR)
            flow_fill(flow, nx, ny, z);
        else if (z > 0)
            flow_fill(flow, nx, ny, z - 1);
    }
    return true;
}

// A flow whose map has been unloaded (or replaced) has nothing left to flow on.
bool flow_map_usable(const flow_struct &flow) {
    return flow.map != nullptr && flow.map->active && flow.map->data != nullptr;
}

// Whether the block may flow for the session: a block the map's palette defines (not air) and
// that the session's rank may place.
bool flow_block_allowed(user_struct *session, const map_struct *map, int block) {
    if (block <= MAP_BLOCK_INVALID || block >= MAP_BLOCK_AIR || map->palette == nullptr)
        return false;
    const block_struct &entry = map->palette->blocks[static_cast<size_t>(block)];
    if (entry.name[0] == '\0')
        return false;
    return entry.min_rank[0] == '\0' || rank_compare_by_name_ge(session->rank_name, entry.min_rank);
}

} // namespace

void map_flow_initialize() {
    for (flow_struct &flow : flow_array)
        flow = flow_struct{};
}

int map_flow_start(user_struct *session, int x, int y, int z, int block, int uid) {
    if (session == nullptr || session->map == nullptr || session->map->data == nullptr)
        return 0;
    map_struct *map = session->map;
    if (!flow_block_allowed(session, map, block)) {
        log_printf(session, LOG_WARNING, "map_flow_start: block %i may not flow here", block);
        user_message(session, MESSAGE_NOTICE, "Flow canceled.");
        return 0;
    }
    flow_struct *flow = nullptr;
    for (flow_struct &entry : flow_array) {
        if (!entry.active) {
            flow = &entry;
            break;
        }
    }
    if (flow == nullptr) {
        log_printf(session, LOG_WARNING, "map_flow_start: flow table full");
        return 0;
    }
    flow->active = 1;
    flow->block = block;
    flow->map = map;
    flow->next_time = 0;
    flow->count = 0;
    flow->first = 0;
    flow->uid = uid;
    if (z > 0 && x >= 0 && y >= 0) // a flow clicked at the bottom layer has nowhere to go
        (void)flow_spread(*flow, x, y, z);
    return 1;
}

void map_flow_proc() {
    double now = -1;
    for (flow_struct &flow : flow_array) {
        if (!flow.active)
            continue;
        if (now < 0)
            now = easy_time();
        if (flow.next_time > now)
            continue;
        if (!flow_map_usable(flow)) {
            flow.active = 0;
            flow.count = 0;
            continue;
        }
        int steps = 0;
        while (steps < FLOW_STEPS_PER_PASS) {
            if (flow.count <= 0) {
                flow.active = 0;
                break;
            }
            flow_cell cell = flow_queue_pop(flow);
            if (cell.z >= 1 && cell.x >= 0 && cell.y >= 0 && flow_spread(flow, cell.x, cell.y, cell.z)) {
                steps++;
                flow.next_time = now + FLOW_STEP_INTERVAL;
            }
        }
    }
}

void map_flow_kill() {
    for (flow_struct &flow : flow_array)
        flow.count = 0;
}
