// Areas: the plot grid of an area map, plot owners and invitations, placing players in plots,
// the plot rule of the edit paths, and the entry points of the server and player menus.
#include "plots/area.h"

#include <cstdio>
#include <cstring>

#include "core/easy.h"
#include "core/log.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

// ---- Grid -----------------------------------------------------------------------------

int area_count_of(const map_struct *map) {
    // Zero for a null map, a map without the area_map flag, or a count of zero or less. Otherwise
    // the count is capped at AREA_MAX, so no index checked against it can pass the end of the
    // areas table.
    if (map == nullptr || !map->area_map || map->area_count <= 0)
        return 0;
    return map->area_count < AREA_MAX ? map->area_count : AREA_MAX;
}

void area_start(const map_struct *map, int index, int *x0, int *y0) {
    // Plots fill the grid column by column. Index 7 gives column 1, row 2. Each column is preceded
    // by its own border, hence column + 1 borders: with area_x 64 and border 4, x0 = 1 * 64 + 2 *
    // 4 = 72. The map and index are not checked here; callers pass a usable plot.
    int column = index / AREA_PER_COLUMN;
    int row = index % AREA_PER_COLUMN;
    // A null output pointer skips that coordinate, so callers may ask for only one of them.
    if (x0 != nullptr)
        *x0 = column * map->area_x + (column + 1) * map->area_border_size;
    if (y0 != nullptr)
        *y0 = row * map->area_y + (row + 1) * map->area_border_size;
}

int area_usable(const map_struct *map, int index) {
    if (index < 0 || index >= area_count_of(map))
        return 0;
    // Without positive sizes the corner and volume arithmetic below would be meaningless; a zero
    // height would make every plot empty.
    if (map->data == nullptr || map->area_x <= 0 || map->area_y <= 0 || map->area_border_size < 0 ||
        map->dimension_z <= 0)
        return 0;
    // The plot buffers are area_volume bytes: the plot size and the map's height must agree.
    if (static_cast<long long>(map->area_x) * map->area_y * map->dimension_z != map->area_volume)
        return 0;
    // The plot's far edge may equal the map's dimension, since the end is exclusive. With
    // dimension_x 300, area_x 64 and border 4, column 3 starts at 208 and ends at 272, so it fits.
    // Column 4 starts at 276 and would end at 340, so plots 20 to 24 are never usable.
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    return x0 + map->area_x <= map->dimension_x && y0 + map->area_y <= map->dimension_y;
}

int area_in(const map_struct *map, int x, int y) {
    if (map == nullptr || !map->area_map || x < 0 || y < 0)
        return -1;
    // Each grid cell is a border strip followed by one plot, so a cell spans border + plot width.
    int cell_x = map->area_border_size + map->area_x;
    int cell_y = map->area_border_size + map->area_y;
    if (cell_x <= 0 || cell_y <= 0)
        return -1;
    // With border 4 and area_x 64 the cell is 68 wide. x = 75 lies in column 1 at offset 7, inside
    // the plot. x = 70 lies at offset 2, on the border, so the result is -1.
    int column = x / cell_x;
    int row = y / cell_y;
    // Rows past AREA_PER_COLUMN are outside the grid even on a tall map. The index is built
    // column-major to match area_start, and area_usable then rejects plots that are past the count
    // or that stick out of the map.
    if (row >= AREA_PER_COLUMN || x % cell_x < map->area_border_size || y % cell_y < map->area_border_size)
        return -1;
    int index = AREA_PER_COLUMN * column + row;
    return area_usable(map, index) ? index : -1;
}

// ---- Owners and invitations -----------------------------------------------------------

int area_for_uid(const map_struct *map, int uid) {
    // owner_uid 0 marks a free plot, so matching on uid 0 would hand back an unowned plot.
    if (uid == 0)
        return -1;
    int count = area_count_of(map);
    // The first usable match wins. An owner whose plot is not usable counts as having no plot.
    for (int i = 0; i < count; i++)
        if (map->areas[i].owner_uid == uid && area_usable(map, i))
            return i;
    return -1;
}

int area_for_player(user_struct *session) {
    if (session == nullptr || session->map == nullptr)
        return -1;
    return area_for_uid(session->map, session->uid);
}

user_struct *area_owner_session(const area_struct *area) {
    if (area == nullptr || area->owner_uid == 0)
        return nullptr;
    // Slot 0 is never searched. Slots that are free or disconnecting are passed over, and the
    // first remaining slot with the owner's uid is returned.
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct &other = user[static_cast<size_t>(slot)];
        if (other.current_mode != MODE_FREE && other.current_mode != MODE_DISCONNECTING &&
            other.uid == area->owner_uid)
            return &other;
    }
    return nullptr;
}

int area_is_reserved(const map_struct *map, int index) {
    if (index < 0 || index >= area_count_of(map))
        return 1;
    // Only owner_name decides here. A plot with an owner_uid but an empty name counts as reserved,
    // and so does an index out of range.
    return map->areas[index].owner_name[0] == '\0' ? 1 : 0;
}

int area_invite_player(user_struct *session, int index) {
    if (session == nullptr || !area_usable(session->map, index))
        return 0;
    area_struct &area = session->map->areas[index];
    // One pass both detects an existing entry and remembers the first empty one. A session already
    // listed returns 1 without being added a second time.
    user_struct **free_entry = nullptr;
    for (user_struct *&entry : area.invited) {
        if (entry == session)
            return 1;
        if (entry == nullptr && free_entry == nullptr)
            free_entry = &entry;
    }
    // All AREA_INVITED_MAX entries are taken.
    if (free_entry == nullptr)
        return 0;
    *free_entry = session;
    return 1;
}

int area_uninvite_player(user_struct *session, int index) {
    // Only the index range is checked, not area_usable, so an invitation can still be withdrawn
    // from a plot that does not fit the map.
    if (session == nullptr || session->map == nullptr || index < 0 || index >= area_count_of(session->map))
        return 0;
    int removed = 0;
    // Every matching entry is cleared, not just the first.
    for (user_struct *&entry : session->map->areas[index].invited)
        if (entry == session) {
            entry = nullptr;
            removed = 1;
        }
    return removed;
}

void area_uninvite_player_all(user_struct *session) {
    if (session == nullptr)
        return;
    // Every map: an invitation left on a map the player switched away from would otherwise pass
    // to the next player who gets this session slot.
    for (map_struct &map : map_array) {
        if (!map.area_map)
            continue;
        for (area_struct &area : map.areas)
            for (user_struct *&entry : area.invited)
                if (entry == session)
                    entry = nullptr;
    }
}

int area_is_invited(const map_struct *map, const char *name, int index) {
    if (index < 0 || index >= area_count_of(map))
        return 0;
    // Invitations are held as session pointers, so the name is first turned into a connected
    // session; a name that finds no session is never invited.
    user_struct *player = user_connected_find_by_name(name);
    if (player == nullptr)
        return 0;
    for (const user_struct *entry : map->areas[index].invited)
        if (entry == player)
            return 1;
    return 0;
}

// ---- Placing players and the plot rule --------------------------------------------------

void area_player_locate(user_struct *session, int index) {
    if (session == nullptr || !area_usable(session->map, index))
        return;
    map_struct *map = session->map;
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    // The middle of the plot: with x0 72 and area_x 64 the player stands at x = 104.
    int x = x0 + map->area_x / 2;
    int y = y0 + map->area_y / 2;
    log_printf(session, LOG_DEBUG, "Relocate to area at %ix%i", x, y);
    // Above the top of the map: the player falls onto the plot.
    session->position_x = static_cast<float>(x);
    // The height is the map's top (dimension_z), one past the highest layer.
    session->position_y = static_cast<float>(y);
    session->position_z = static_cast<float>(map->dimension_z);
    user_spawn(session, x, y, map->dimension_z, session->position_u, session->position_v);
}

int area_modify_test(user_struct *session, int x, int y, int, char *reason, size_t reason_size) {
    // A null session, a session without a map, or a map that is not an area map is allowed to
    // build (1).
    map_struct *map = session != nullptr ? session->map : nullptr;
    if (map == nullptr || !map->area_map)
        return 1;
    int index = area_in(map, x, y);
    // On an area map, borders, cells beyond the grid and unusable plots are refused, and no reason
    // is written for them.
    if (index < 0) {
        log_printf(session, LOG_DEBUG, "area_modify_test: %ix%i can't be located as an area.", x, y);
        return 0;
    }
    const area_struct &area = map->areas[index];
    log_printf(session, LOG_DEBUG, "area_modify_test: [area %i] compare %i to %i", index, session->uid,
               area.owner_uid);
    // The owner_uid != 0 test keeps a session with uid 0 from matching a free plot.
    if (area.owner_uid != 0 && area.owner_uid == session->uid)
        return 1;
    for (const user_struct *invited : area.invited)
        if (invited == session)
            return 1;
    // The reason names the owner's online session first, then the stored owner name, then a
    // generic text. The precision limit reads at most AREA_OWNER_NAME_SIZE - 1 characters of the
    // stored name, even when it lacks a terminator.
    const user_struct *owner = area_owner_session(&area);
    char text[128];
    if (owner != nullptr)
        snprintf(text, sizeof text, "%s must invite you in order to build here.", owner->name);
    else if (area.owner_name[0] != '\0')
        snprintf(text, sizeof text, "This area belongs to %.*s, and they are not around to invite you.",
                 AREA_OWNER_NAME_SIZE - 1, area.owner_name);
    else
        snprintf(text, sizeof text, "The owner of this area is not around.  You can't build here.");
    if (reason != nullptr && reason_size > 0)
        _strncpy(reason, text, reason_size);
    return 0;
}

// ---- Entry points of the server menu and the player menu --------------------------------

int area_go_home(user_struct *session) {
    // A map that is not an area map has a plot count of 0, so no plot is found and 0 is returned.
    int index = area_for_player(session);
    if (index < 0)
        return 0;
    area_player_locate(session, index);
    return 1;
}

// The plot `owner` holds on its map, when `target` is on that map too; -1 otherwise.
static int area_own_plot_for(user_struct *owner, user_struct *target) {
    // The target must be connected and on the owner's own map. Only then is the owner's plot
    // looked up.
    if (owner == nullptr || target == nullptr || owner->map == nullptr || target->map != owner->map ||
        target->current_mode == MODE_FREE || target->current_mode == MODE_DISCONNECTING)
        return -1;
    return area_for_player(owner);
}

int area_invite_to_own(user_struct *owner, user_struct *target) {
    int index = area_own_plot_for(owner, target);
    return index < 0 ? 0 : area_invite_player(target, index);
}

// The invitation list of the plot `owner` holds on its map, or nullptr. An invited player who
// went to another map keeps the entry (it counts again when they come back), so the list is
// looked at wherever the target is now.
static area_struct *area_own_plot(user_struct *owner) {
    int index = area_for_player(owner);
    return index < 0 ? nullptr : &owner->map->areas[index];
}

int area_uninvite_from_own(user_struct *owner, user_struct *target) {
    area_struct *area = area_own_plot(owner);
    if (area == nullptr || target == nullptr)
        return 0;
    int removed = 0;
    // The target is matched by session pointer only, so it may be on any map now.
    for (user_struct *&entry : area->invited)
        if (entry == target) {
            entry = nullptr;
            removed = 1;
        }
    return removed;
}

int area_is_invited_to_own(user_struct *owner, user_struct *target) {
    const area_struct *area = area_own_plot(owner);
    if (area == nullptr || target == nullptr)
        return 0;
    for (const user_struct *entry : area->invited)
        if (entry == target)
            return 1;
    return 0;
}

int area_visit(user_struct *viewer, user_struct *target) {
    if (viewer == nullptr || target == nullptr || viewer->map == nullptr)
        return 0;
    // The target's uid is looked up on the viewer's map, so the target need not be on that map. A
    // target with uid 0 finds no plot.
    int index = area_for_uid(viewer->map, target->uid);
    if (index < 0)
        return 0;
    area_player_locate(viewer, index);
    return 1;
}
