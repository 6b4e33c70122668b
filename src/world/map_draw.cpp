// Drawing tools and explosions: changes of many cells made in one call on the main thread.
//
// Nothing here reads or writes outside the map whatever the input: every loop runs over its box
// clipped to the map, and a script hook run by a permission test may unload the map, which
// ends the drawing at once.
#include "world/map_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "palettes/texture.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace {

constexpr int SPHERE_RESEND_CELLS_ONE_BY_ONE = 32; // a region update this small goes cell by cell
// Explosiveness is given in metres; anything beyond this is as good as the whole map.
constexpr double EXPLOSION_METERS_MAX = 65536.0;
constexpr int EXPLOSION_RADIUS_MAX = 1 << 20;

// The session's map while it is loaded, else nullptr.
map_struct *session_loaded_map(user_struct *session) {
    if (session == nullptr)
        return nullptr;
    map_struct *map = session->map;
    if (map == nullptr || map->data == nullptr || map->dimension_x <= 0 || map->dimension_y <= 0 ||
        map->dimension_z <= 0)
        return nullptr;
    return map;
}

// Whether a permission test (which runs a script hook) left the session on the same loaded map.
bool map_still_there(const user_struct *session, const map_struct *map, const uint8_t *data) {
    return session->map == map && map->data == data && data != nullptr;
}

// Distance of the offset from the centre, rounded to the nearest integer, compared with r.
bool rounded_distance_below(long long dx, long long dy, long long dz, int radius) {
    double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy + dz * dz));
    return std::llround(distance) < radius;
}

// The half-open range centre - radius <= c < centre + radius of one axis, clipped to the map.
void axis_range(int centre, int radius, int dimension, int &lower, int &upper) {
    long long low = static_cast<long long>(centre) - radius;
    long long high = static_cast<long long>(centre) + radius;
    lower = static_cast<int>(std::clamp<long long>(low, 0, dimension));
    upper = static_cast<int>(std::clamp<long long>(high, 0, dimension));
}

const block_struct *map_block_entry(const map_struct *map, int block) {
    if (map->palette == nullptr || block < 0 || block >= BLOCK_MAX)
        return nullptr;
    return &map->palette->blocks[static_cast<size_t>(block)];
}

// The explosiveness of a block (0 for none); a value that is not a number explodes nothing.
double block_explosiveness(const map_struct *map, int block) {
    const block_struct *entry = map_block_entry(map, block);
    if (entry == nullptr)
        return 0.0;
    double value = static_cast<double>(entry->explosiveness);
    return value > 0.0 ? value : 0.0;
}

// Sends the region a sphere may have changed to every session on the map: the box from
// centre - r - 1 to centre + r + 2 on each axis, clamped into the map. Chunks hold 2r + 3 cells
// per axis while such a chunk is small enough, else 32 per axis; a tiny box, or a drawing
// player whose client cannot take PACKET_MAP_DATA, gets single cells.
void sphere_region_send(user_struct *session, map_struct *map, int x, int y, int z, int radius) {
    auto bound = [](long long value, int dimension) {
        return static_cast<int>(std::clamp<long long>(value, 0, dimension - 1));
    };
    map_box box{bound(static_cast<long long>(x) - radius - 1, map->dimension_x),
                bound(static_cast<long long>(y) - radius - 1, map->dimension_y),
                bound(static_cast<long long>(z) - radius - 1, map->dimension_z),
                bound(static_cast<long long>(x) + radius + 2, map->dimension_x),
                bound(static_cast<long long>(y) + radius + 2, map->dimension_y),
                bound(static_cast<long long>(z) + radius + 2, map->dimension_z)};
    map_box_sort(box);
    long long edge = 2LL * radius + 3;
    int chunk = MAP_REGION_CHUNK;
    if (edge * edge * edge <= MAP_FILL_RESEND_CELLS_MAX)
        chunk = static_cast<int>(edge);
    long long spread = static_cast<long long>(box.x2 - box.x1) * (box.y2 - box.y1) * (box.z2 - box.z1);
    // The console draws for no client of its own: the players get chunks.
    bool client_without_chunks = session->index > 0 && !packet_is_sendable(PACKET_MAP_DATA, session->sendable);
    if (spread <= SPHERE_RESEND_CELLS_ONE_BY_ONE || client_without_chunks) {
        if (g_print_to_stdout)
            fputs("PACKET_MAP_DATA not available\n", stdout);
        map_region_cells_send(map, session, MAP_REGION_TO_MAP, box);
        return;
    }
    map_region_chunks_send(map, session, MAP_REGION_TO_MAP, box, chunk, chunk, chunk, true);
}

// One explosion in progress: its centre, radius, the part of its box inside the map and the
// next cell to look at. A destroyed explosive block explodes in turn before its own records are
// written; `pending` holds that cell meanwhile.
struct explosion_frame {
    int x, y, z;
    int radius;
    int lower_x, upper_x, lower_y, upper_y, lower_z, upper_z; // half-open, inside the map
    int cx, cy, cz;                                           // next cell of the box
    bool pending;
    int px, py, pz, pending_old;
};

// Tests placing the cell's own block there and, when allowed, turns the cell into air, tells
// the map and returns the frame of its explosion. false when refused (nothing changed) or when
// the test's script hook took the map away (`*lost` is then set).
bool explosion_begin(user_struct *session, map_struct *map, int x, int y, int z, explosion_frame &frame,
                     bool *lost) {
    const uint8_t *data = map->data;
    uint8_t *cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr)
        return false;
    int block = *cell;
    uint8_t request[MAP_EDIT_REQUEST_SIZE];
    map_edit_request_build(request, x, y, z, block, session->uid & 0xFF);
    char reason[MAP_REASON_SIZE];
    int allowed = client_modify_test(session, request, reason);
    if (!map_still_there(session, map, data)) {
        *lost = true;
        return false;
    }
    if (allowed == 0)
        return false;
    double meters = std::min(block_explosiveness(map, block), EXPLOSION_METERS_MAX);
    int radius = 0;
    if (meters > 0.0)
        radius = std::clamp(user_meters_to_blocks(meters, static_cast<double>(map->scale)), 0,
                            EXPLOSION_RADIUS_MAX);
    cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr)
        return false;
    *cell = MAP_BLOCK_AIR;
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, MAP_BLOCK_AIR, 0));
    frame = explosion_frame{};
    frame.x = x;
    frame.y = y;
    frame.z = z;
    frame.radius = radius;
    axis_range(x, radius, map->dimension_x, frame.lower_x, frame.upper_x);
    axis_range(y, radius, map->dimension_y, frame.lower_y, frame.upper_y);
    axis_range(z, radius, map->dimension_z, frame.lower_z, frame.upper_z);
    frame.cx = frame.lower_x;
    frame.cy = frame.lower_y;
    frame.cz = frame.lower_z;
    return true;
}

// The records of one destroyed cell around an explosion: the player's count, the journal and
// the packet that clears it on every client.
void explosion_cell_destroyed(user_struct *session, map_struct *map, int x, int y, int z, int old) {
    session->blocks_removed++;
    map_set_modified(map, x, y); // the plot of this cell too, so an area map keeps the change
    map_journal_update(map, session->uid, x, y, z, MAP_BLOCK_AIR, old);
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, MAP_BLOCK_AIR, 0));
}

// Moves the frame's cursor to the next cell of its box; false when the box is done.
bool explosion_next_cell(explosion_frame &frame) {
    if (++frame.cz < frame.upper_z)
        return true;
    frame.cz = frame.lower_z;
    if (++frame.cy < frame.upper_y)
        return true;
    frame.cy = frame.lower_y;
    return ++frame.cx < frame.upper_x;
}

} // namespace

// ---- Sphere and circle --------------------------------------------------------------------

int map_draw_sphere(user_struct *session, int x, int y, int z, int radius, int block) {
    map_struct *map = session_loaded_map(session);
    if (map == nullptr)
        return 0;
    const uint8_t *data = map->data;
    int lower_x, upper_x, lower_y, upper_y, lower_z, upper_z;
    axis_range(x, radius, map->dimension_x, lower_x, upper_x);
    axis_range(y, radius, map->dimension_y, lower_y, upper_y);
    axis_range(z, radius, map->dimension_z, lower_z, upper_z);
    uint8_t request[MAP_EDIT_REQUEST_SIZE];
    char reason[MAP_REASON_SIZE];
    for (int cx = lower_x; cx < upper_x; cx++) {
        for (int cy = lower_y; cy < upper_y; cy++) {
            for (int cz = lower_z; cz < upper_z; cz++) {
                if (!rounded_distance_below(cx - static_cast<long long>(x), cy - static_cast<long long>(y),
                                            cz - static_cast<long long>(z), radius))
                    continue;
                map_edit_request_build(request, cx, cy, cz, block, session->index);
                int allowed = client_modify_test(session, request, reason);
                if (!map_still_there(session, map, data))
                    return 1; // a script took the map away: nothing more to draw on
                if (allowed == 0)
                    continue;
                uint8_t *cell = map_get_block_pointer(map, cx, cy, cz);
                if (cell == nullptr)
                    continue;
                int old = *cell;
                *cell = static_cast<uint8_t>(block);
                if (block == MAP_BLOCK_AIR)
                    session->blocks_removed++;
                else
                    session->blocks_placed++;
                map_set_modified(map, cx, cy);
                map_journal_update(map, session->uid, cx, cy, cz, block, old);
            }
        }
    }
    if (radius >= 0)
        sphere_region_send(session, map, x, y, z, radius);
    return 1;
}

int map_draw_circle(user_struct *session, int x, int y, int z, int radius, int block) {
    map_struct *map = session_loaded_map(session);
    if (map == nullptr)
        return 0;
    const uint8_t *data = map->data;
    long long d = 3 - 2LL * radius;
    long long u = 0, v = radius;
    uint8_t request[MAP_EDIT_REQUEST_SIZE];
    for (;;) {
        const long long cells[8][2] = {{x + u, y + v}, {x + u, y - v}, {x - u, y + v}, {x - u, y - v},
                                       {x + v, y + u}, {x + v, y - u}, {x - v, y + u}, {x - v, y - u}};
        for (const auto &cell : cells) {
            // A script hook run by an edit may have taken the map away.
            if (!map_still_there(session, map, data))
                return 1;
            // Only cells of the map: a coordinate beyond 16 bits must not wrap into it.
            if (cell[0] < 0 || cell[1] < 0 || z < 0 || cell[0] >= map->dimension_x ||
                cell[1] >= map->dimension_y || z >= map->dimension_z)
                continue;
            map_edit_request_build(request, static_cast<int>(cell[0]), static_cast<int>(cell[1]), z, block, 0);
            (void)modify_client_map(session, request, 0);
        }
        bool last = v - u <= 1;
        if (d < 0) {
            d += 4 * u + 6;
        } else {
            d += 4 * u + 10 - 4 * v;
            v--;
        }
        u++;
        if (last)
            break;
    }
    return 1;
}

// ---- Explosions ---------------------------------------------------------------------------

void map_explosion(user_struct *session, int x, int y, int z) {
    map_struct *map = session_loaded_map(session);
    if (map == nullptr)
        return;
    const uint8_t *data = map->data;
    // Chains of explosive blocks explode one another; they are followed with a stack of their
    // own rather than by recursion, so a long chain cannot exhaust the thread's stack.
    std::vector<explosion_frame> chain;
    bool lost = false;
    explosion_frame first{};
    if (!explosion_begin(session, map, x, y, z, first, &lost))
        return;
    chain.push_back(first);
    while (!chain.empty() && !lost) {
        size_t top = chain.size() - 1;
        if (chain[top].pending) {
            explosion_frame &frame = chain[top];
            frame.pending = false;
            explosion_cell_destroyed(session, map, frame.px, frame.py, frame.pz, frame.pending_old);
            if (!explosion_next_cell(frame)) {
                map_set_modified(map, frame.x, frame.y);
                chain.pop_back();
            }
            continue;
        }
        explosion_frame &frame = chain[top];
        if (frame.cx >= frame.upper_x || frame.cy >= frame.upper_y || frame.cz >= frame.upper_z) {
            map_set_modified(map, frame.x, frame.y);
            chain.pop_back();
            continue;
        }
        const int cx = frame.cx, cy = frame.cy, cz = frame.cz;
        int old = map_get(map, cx, cy, cz);
        bool destroy = false;
        if (old != MAP_BLOCK_AIR && rounded_distance_below(cx - static_cast<long long>(frame.x),
                                                           cy - static_cast<long long>(frame.y),
                                                           cz - static_cast<long long>(frame.z), frame.radius)) {
            uint8_t request[MAP_EDIT_REQUEST_SIZE];
            map_edit_request_build(request, cx, cy, cz, MAP_BLOCK_AIR, session->uid & 0xFF);
            char reason[MAP_REASON_SIZE];
            int allowed = client_modify_test(session, request, reason);
            if (!map_still_there(session, map, data))
                return; // a script took the map away
            destroy = allowed != 0;
        }
        if (!destroy) {
            if (!explosion_next_cell(chain[top])) {
                map_set_modified(map, chain[top].x, chain[top].y);
                chain.pop_back();
            }
            continue;
        }
        if (block_explosiveness(map, old) > 0.0) {
            chain[top].pending = true;
            chain[top].px = cx;
            chain[top].py = cy;
            chain[top].pz = cz;
            chain[top].pending_old = old;
            explosion_frame next{};
            if (explosion_begin(session, map, cx, cy, cz, next, &lost)) {
                chain.push_back(next);
            } else if (!lost) {
                // Its own explosion was refused, but clearing the cell was allowed: it goes like
                // any other block, so the map matches what is journalled and broadcast for it.
                uint8_t *cell = map_get_block_pointer(map, cx, cy, cz);
                if (cell != nullptr)
                    *cell = MAP_BLOCK_AIR;
            }
            continue;
        }
        uint8_t *cell = map_get_block_pointer(map, cx, cy, cz);
        if (cell != nullptr)
            *cell = MAP_BLOCK_AIR;
        explosion_cell_destroyed(session, map, cx, cy, cz, old);
        if (!explosion_next_cell(chain[top])) {
            map_set_modified(map, chain[top].x, chain[top].y);
            chain.pop_back();
        }
    }
}

void map_projectile_block_hit(user_struct *session, int x, int y, int z, int projectile_block) {
    map_struct *map = session_loaded_map(session);
    if (map == nullptr)
        return;
    if (x < 0 || y < 0 || z < 0 || x >= map->dimension_x || y >= map->dimension_y || z >= map->dimension_z)
        return;
    if (block_explosiveness(map, map_get(map, x, y, z)) > 0.0) {
        map_explosion(session, x, y, z);
        return;
    }
    const block_struct *projectile = map_block_entry(map, projectile_block);
    if (projectile == nullptr || !projectile->damage)
        return;
    uint8_t request[MAP_EDIT_REQUEST_SIZE];
    map_edit_request_build(request, x, y, z, MAP_BLOCK_AIR, 0);
    (void)modify_client_map(session, request, 1);
}
