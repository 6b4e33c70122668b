// Block edits from clients: the permission test every edit path uses, single edits, cuboid
// fills and the resend of a refused fill. Main thread only; the map compression thread may be
// reading the same block array, which edits do not lock against (a client drawing a map gets
// the edits as PACKET_MAP_MODIFY broadcasts as well).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/easy.h"
#include "status/metrics.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "world/map_journal.h"
#include "menus/menu_stack.h"
#include "palettes/texture.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace {

constexpr const char *REASON_INVALID_BLOCK = "You are not permitted to place that block.";
constexpr const char *REASON_OUTSIDE = "You cannot place blocks outside of the map boundries.";
constexpr const char *REASON_BUILD_RANK = "You do not have sufficient rank to build here.";
constexpr const char *REASON_NOT_HERE = "You are not allowed to build here.";
constexpr const char *REASON_NOT_HERE_AREA =
    "You are not allowed to build here.\nPress F2 and click on \"Go to my area\" to go to your area.";
constexpr const char *REASON_FILL_SIZE = "Your cuboid is dimensionally larger than the specified limit";
constexpr const char *REASON_FILL_VOLUME = "Your cuboid volume is larger than the specified limit";
constexpr const char *REASON_FILL_HERE = "You can't build here.";
constexpr const char *DIALOG_TITLE = "Block Placement";
constexpr const char *DIALOG_BUTTON = "OK";
constexpr int RESEND_CELLS_ONE_BY_ONE = 32; // a refused fill this small is resent cell by cell
constexpr uint64_t RESEND_CELLS_SINGLE_MAX = 4096; // most cells resent one packet each

int read_s16(const uint8_t *bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void reason_set(char *reason, size_t reason_size, const char *text) {
    if (reason != nullptr && reason_size > 0)
        _strncpy(reason, text, reason_size);
}

// The session's rank level; -1 without a rank (or with a rank slot that has been freed).
int session_rank_id(const user_struct *session) {
    const rank_struct *entry = session->rank_entry;
    return entry != nullptr && entry->name[0] != '\0' ? entry->id : -1;
}

// Whether the session's rank is at least the block's minimum rank (a block without one, or
// naming no rank in use, has none). Compared by level, as the rank names would compare; the
// fill test runs this for every cell, so the session's own rank is not looked up by name.
bool session_rank_reaches(const user_struct *session, const char *minimum) {
    if (minimum == nullptr || minimum[0] == '\0')
        return true;
    return session_rank_id(session) >= rank_id_by_name(minimum);
}

// The level a session needs to build on a normal map. A map whose build rank could not be
// resolved at load (neither its own rank nor the default rank existed) uses the rank it names
// if that exists now, else the lowest rank in use: never "no rule", so a session without a
// rank cannot build there.
int map_build_rank_id(const map_struct *map) {
    if (map->minimum_build_rank != nullptr)
        return map->minimum_build_rank->id;
    int named = rank_id_by_name(map->minimum_build_rank_name);
    if (named >= 0)
        return named;
    const rank_struct *lowest = rank_struct_by_lowest();
    return lowest != nullptr ? lowest->id : 0;
}

const block_struct *palette_block(const map_struct *map, int block) {
    if (map->palette == nullptr || block < 0 || block >= BLOCK_MAX)
        return nullptr;
    const block_struct *entry = &map->palette->blocks[static_cast<size_t>(block)];
    return entry->name[0] != '\0' ? entry : nullptr;
}

// The permission test on parsed fields.
int edit_test(user_struct *session, int x, int y, int z, int block, int extra, char *reason,
              size_t reason_size) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    if (map == nullptr || map->data == nullptr) {
        reason_set(reason, reason_size, REASON_NOT_HERE);
        return 0;
    }
    bool refused = false;
    const block_struct *entry = palette_block(map, block);
    bool valid = entry != nullptr ? block != MAP_BLOCK_INVALID : block == MAP_BLOCK_AIR;
    if (!valid) {
        log_printf(session, LOG_WARNING, "Attempted to place invalid block: %i", block);
        reason_set(reason, reason_size, REASON_INVALID_BLOCK);
        refused = true;
    } else if (x < 0 || y < 0 || z < 0 || x >= map->dimension_x || y >= map->dimension_y ||
               z >= map->dimension_z) {
        reason_set(reason, reason_size, REASON_OUTSIDE);
        refused = true;
    } else if (!session_rank_reaches(session, entry != nullptr ? entry->min_rank : nullptr)) {
        reason_set(reason, reason_size, REASON_INVALID_BLOCK);
        refused = true;
    } else if (lua_hook_call("zav_user_map_modify_allow", session, {x, y, z, block, extra}) != 0) {
        refused = true; // the script's objection keeps whatever reason was there
    }
    // A script may have unloaded the map while it ran.
    if (session->map != map || map->data == nullptr) {
        reason_set(reason, reason_size, REASON_NOT_HERE);
        return 0;
    }
    // The place test runs even for a request refused above and may replace its reason.
    if (map->area_map) {
        if (!area_modify_test(session, x, y, z, reason, reason_size))
            refused = true;
    } else if (session_rank_id(session) < map_build_rank_id(map)) {
        reason_set(reason, reason_size, REASON_BUILD_RANK);
        refused = true;
    }
    if (refused)
        return 0;
    return map_get(map, x, y, z) == block ? 2 : 1;
}

// Refusal dialogs come at most once a second; every refusal restarts that second.
bool refusal_dialog_due(user_struct *session, double now) {
    return now - session->last_block_dialog >= MAP_BLOCK_DIALOG_INTERVAL;
}

// Sends a refused fill's box back to the player: the fill box grown by one cell on the high
// side, clipped to the map. Small boxes (and clients without PACKET_MAP_DATA) get single cells;
// others get compressed chunks of the fill's own size, or 32-cubes for big fills.
void map_fill_resend(user_struct *session, map_struct *map, const map_box &fill) {
    map_box bound{fill.x1, fill.y1, fill.z1, fill.x2 + 1, fill.y2 + 1, fill.z2 + 1};
    if (!map_box_clip(map, bound))
        return;
    int chunk_x = fill.x2 - fill.x1 + 1;
    int chunk_y = fill.y2 - fill.y1 + 1;
    int chunk_z = fill.z2 - fill.z1 + 1;
    if (static_cast<uint64_t>(chunk_x) * static_cast<uint64_t>(chunk_y) * static_cast<uint64_t>(chunk_z) >
        static_cast<uint64_t>(MAP_FILL_RESEND_CELLS_MAX)) {
        chunk_x = chunk_y = chunk_z = MAP_REGION_CHUNK;
    }
    uint64_t cells = static_cast<uint64_t>(bound.x2 - bound.x1 + 1) *
                     static_cast<uint64_t>(bound.y2 - bound.y1 + 1) *
                     static_cast<uint64_t>(bound.z2 - bound.z1 + 1);
    if (cells <= RESEND_CELLS_ONE_BY_ONE || !packet_is_sendable(PACKET_MAP_DATA, session->sendable)) {
        if (g_print_to_stdout) {
            fputs("PACKET_MAP_DATA not available\n", stdout);
        }
        // Cell by cell only while that stays small; a client without PACKET_MAP_DATA asking for
        // more gets nothing rather than a packet per cell of a huge box.
        if (cells <= RESEND_CELLS_SINGLE_MAX)
            map_region_cells_send(map, session, MAP_REGION_TO_SESSION, bound);
        return;
    }
    // Paced: the box may be as large as the rank may fill, and goes to this player alone.
    map_region_send_paced(map, session, MAP_REGION_TO_SESSION, bound, chunk_x, chunk_y, chunk_z, true);
}

} // namespace

int map_box_over_limits(const user_struct *session, const map_struct *map, const map_box &box, char *reason,
                        size_t reason_size) {
    if (session == nullptr || map == nullptr || map->area_map)
        return 0;
    rank_abilities_struct limits = rank_abilities(session->rank_entry, static_cast<double>(map->scale), 0);
    uint32_t size_limit = static_cast<uint16_t>(limits.size_limit);
    uint64_t volume_limit = static_cast<uint32_t>(limits.volume_limit);
    // Extents of the inclusive box: a box one cell thick has extent 0 on that axis.
    uint64_t dx = static_cast<uint64_t>(static_cast<int64_t>(box.x2) - box.x1);
    uint64_t dy = static_cast<uint64_t>(static_cast<int64_t>(box.y2) - box.y1);
    uint64_t dz = static_cast<uint64_t>(static_cast<int64_t>(box.z2) - box.z1);
    if (dx > size_limit || std::max(dy, dz) > size_limit) {
        reason_set(reason, reason_size, REASON_FILL_SIZE);
        return 1;
    }
    if (dx * dy * dz > volume_limit) {
        reason_set(reason, reason_size, REASON_FILL_VOLUME);
        return 1;
    }
    return 0;
}

void map_edit_request_build(uint8_t *request, int x, int y, int z, int block, int extra) {
    const int coordinates[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        request[2 * i] = static_cast<uint8_t>(coordinates[i]);
        request[2 * i + 1] = static_cast<uint8_t>(coordinates[i] >> 8);
    }
    request[6] = static_cast<uint8_t>(block);
    request[7] = static_cast<uint8_t>(extra);
}

int client_modify_test(user_struct *session, const uint8_t *request, char *reason) {
    if (session == nullptr || request == nullptr)
        return 0;
    return edit_test(session, read_s16(request), read_s16(request + 2), read_s16(request + 4), request[6],
                     request[7], reason, MAP_REASON_SIZE);
}

int modify_client_map(user_struct *session, const uint8_t *request, int quiet) {
    if (session == nullptr || request == nullptr)
        return 0;
    map_struct *map = session->map;
    if (map == nullptr || map->data == nullptr)
        return 0;
    _strncpy(session->error_message, map->area_map ? REASON_NOT_HERE_AREA : REASON_NOT_HERE,
             sizeof session->error_message);
    int x = read_s16(request), y = read_s16(request + 2), z = read_s16(request + 4);
    int block = request[6];
    int extra = request[7];
    const uint8_t *cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr)
        return 0;
    int old = *cell;
    if (block == MAP_BLOCK_INVALID)
        block = old; // "the block that is there now"

    if (session->who_enabled && map->map_journal && !quiet && !map->area_map) {
        (void)packet_send(session, packet_map_modify(x, y, z, old, 0));
        // The journal is read off the main loop; the dialog opens with the answer.
        (void)map_journal_lookup_start(session, x, y, z);
        return 1;
    }
    if (!quiet && session->flow_pending) {
        if (block == MAP_BLOCK_AIR)
            user_message(session, MESSAGE_NOTICE, "Flow canceled.");
        else
            (void)map_flow_start(session, x, y, z, block, session->uid);
        session->flow_pending = 0;
        return 1;
    }

    uint8_t test[MAP_EDIT_REQUEST_SIZE];
    map_edit_request_build(test, x, y, z, block, extra);
    int allowed = client_modify_test(session, test, session->error_message);
    // The test runs the script hook, which may have changed or unloaded the map.
    if (session->map != map || map->data == nullptr)
        return 1;
    if (allowed == 0) {
        (void)packet_send(session, packet_map_modify(x, y, z, map_get(map, x, y, z), 0));
        double now = easy_time();
        if (!quiet && refusal_dialog_due(session, now)) {
            if (map->area_map)
                (void)menu_area_dialog(session, MENU_OPEN, area_in(map, x, y));
            else
                (void)menu_dialog(session, MENU_OPEN, DIALOG_TITLE, session->error_message, DIALOG_BUTTON);
        }
        session->last_block_dialog = now;
        return 1;
    }

    map_set_modified(map, x, y); // the map's save_counter, and the plot on an area map
    if (block == MAP_BLOCK_AIR)
        session->blocks_removed++;
    else
        session->blocks_placed++;
    map_journal_update(map, session->uid, x, y, z, block, old);
    uint8_t *target = map_get_block_pointer(map, x, y, z);
    if (target == nullptr)
        return 1;
    *target = static_cast<uint8_t>(block);
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, block, 0));
    map_undo_log(session, x, y, z, old);
    metrics_add(g_metrics.edits);
    return 1;
}

int map_client_fill(user_struct *session, const uint8_t *request, int length) {
    if (request == nullptr || length < MAP_FILL_REQUEST_SIZE) {
        log_printf(session, LOG_ERROR, "map_fill: packet size is too small: %i/%i", length,
                   MAP_FILL_REQUEST_SIZE);
        return 0;
    }
    if (session == nullptr)
        return 0;
    map_struct *map = session->map;
    if (map == nullptr || map->data == nullptr) {
        log_printf(session, LOG_WARNING, "map_fill: the session has no map");
        return 1;
    }
    // Clamp each coordinate into the map; the broadcast repeats the clamped corners in the
    // order the client gave them.
    int corner[6];
    const int dimension[3] = {map->dimension_x, map->dimension_y, map->dimension_z};
    for (int i = 0; i < 6; i++) {
        int value = read_s16(request + 2 * i);
        int limit = dimension[i % 3] - 1;
        corner[i] = std::clamp(value, 0, limit);
    }
    int block = request[12];
    int extra = length > MAP_FILL_REQUEST_SIZE ? request[MAP_FILL_REQUEST_SIZE] : 0;
    map_box fill{corner[0], corner[1], corner[2], corner[3], corner[4], corner[5]};
    map_box_sort(fill);

    char *reason = session->error_message;
    const size_t reason_size = sizeof session->error_message;
    // A box beyond the rank's limits was never drawn by a real client (it knows the limits from
    // its abilities): the dialog says why, and nothing is sent back.
    bool over_limits = map_box_over_limits(session, map, fill, reason, reason_size) != 0;
    bool refused = over_limits;
    if (!refused && session->who_enabled)
        refused = true; // who mode: silently, the true contents still go back
    if (!refused) {
        reason_set(reason, reason_size, REASON_FILL_HERE);
        if (map_get_block_pointer(map, fill.x1, fill.y1, fill.z1) == nullptr) {
            log_printf(session, LOG_NOTE,
                       "PACKET_MAP_FILL contained invalid coordinates: %ix%ix%i - %ix%ix%i", fill.x1, fill.y1,
                       fill.z1, fill.x2, fill.y2, fill.z2);
            refused = true;
        }
    }
    if (!refused) {
        // Undefined blocks are left to the per-cell test, which names them "not permitted".
        const block_struct *entry = palette_block(map, block);
        if (entry != nullptr && entry->cuboidable == 0) {
            char text[BLOCK_NAME_SIZE + 64];
            snprintf(text, sizeof text, "You can't cuboid with %s blocks.", entry->name);
            reason_set(reason, std::min(reason_size, static_cast<size_t>(MAP_REASON_SIZE)), text);
            refused = true;
        }
    }
    if (!refused) {
        uint8_t test[MAP_EDIT_REQUEST_SIZE];
        lua_hook_batch batch; // scripts see one snapshot for the whole box
        for (int x = fill.x1; x <= fill.x2 && !refused; x++) {
            for (int y = fill.y1; y <= fill.y2 && !refused; y++) {
                for (int z = fill.z1; z <= fill.z2; z++) {
                    map_edit_request_build(test, x, y, z, block, extra);
                    if (client_modify_test(session, test, reason) == 0) {
                        log_printf(session, LOG_DEBUG, "permission fail");
                        refused = true;
                        break;
                    }
                }
            }
        }
        // The script hook may have unloaded the map during the test.
        if (session->map != map || map->data == nullptr)
            return 1;
    }
    if (!refused) {
        map_journal_update_fill(map, session->uid, fill.x1, fill.y1, fill.z1, fill.x2, fill.y2, fill.z2,
                                block);
        (void)map_modify_fill(session, fill.x1, fill.y1, fill.z1, fill.x2, fill.y2, fill.z2, block);
        (void)packet_broadcast(
            map, -1, nullptr,
            packet_map_fill(corner[0], corner[1], corner[2], corner[3], corner[4], corner[5], block));
        metrics_add(g_metrics.edits);
        return 1;
    }

    double now = easy_time();
    if (refusal_dialog_due(session, now) && !session->who_enabled)
        (void)menu_dialog(session, MENU_OPEN, DIALOG_TITLE, reason, DIALOG_BUTTON);
    session->last_block_dialog = now;
    if (!over_limits)
        map_fill_resend(session, map, fill);
    return 1;
}

int map_modify_fill(user_struct *session, int x1, int y1, int z1, int x2, int y2, int z2, int block) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    if (map == nullptr || map->data == nullptr)
        return 1;
    if (block <= MAP_BLOCK_INVALID || block > MAP_BLOCK_AIR) {
        log_printf(session, LOG_WARNING, "map_modify_fill: %i is no block", block);
        return 0;
    }
    map->save_counter = 1;
    if (map->area_map)
        map_set_modified(map, x1, y1);
    // Only cells inside the map are touched; an upper corner below the lower one is empty.
    int lower_x = std::max(x1, 0), upper_x = std::min(x2, map->dimension_x - 1);
    int lower_y = std::max(y1, 0), upper_y = std::min(y2, map->dimension_y - 1);
    int lower_z = std::max(z1, 0), upper_z = std::min(z2, map->dimension_z - 1);
    const uint8_t value = static_cast<uint8_t>(block);
    for (int z = lower_z; z <= upper_z; z++) {
        for (int x = lower_x; x <= upper_x; x++) {
            for (int y = lower_y; y <= upper_y; y++) {
                uint8_t *cell = map_get_block_pointer(map, x, y, z);
                if (cell == nullptr)
                    continue;
                if (*cell == MAP_BLOCK_INVALID)
                    log_printf(session, LOG_WARNING, "map_undo_log: Zero block at %ix%ix%i", x, y, z);
                else
                    map_undo_log(session, x, y, z, *cell);
                *cell = value;
                if (block == MAP_BLOCK_AIR)
                    session->blocks_removed++;
                else
                    session->blocks_placed++;
            }
        }
    }
    return 1;
}
