// Areas: the life of a plot. Building the area table at map load, giving arriving players a
// plot, loading saved areas into plots (and sending them to the players on the map), saving,
// releasing, swapping, copying, blanking, creating and deleting saved areas.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "plots/area.h"
#include "plots/area_internal.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_snapshot.h"

namespace {

constexpr int AREA_CHUNK = 32;  // edge of a plot chunk sent as PACKET_MAP_DATA
constexpr int PLAYER_MODEL = 9; // the model of a player in PACKET_ANNOUNCE_PLAYER
constexpr int AREA_COPY_NAME_MAX = 23;
constexpr int AREA_COPY_OWNER_LETTERS = 5;
constexpr const char *BOX_TITLE = "Area";
constexpr const char *BOX_BUTTON = "OK";
constexpr const char *TEXT_NOT_NOW = "Your area cannot be loaded at the moment.\nTry again later.";
constexpr const char *TEXT_NO_SLOT = "Your area cannot be loaded right now - all available slots are in use.";
constexpr const char *TEXT_SAVE_FAILED =
    "Automatic area save has failed.  This incident has been recorded in the log file.";

int32_t area_now() {
    return static_cast<int32_t>(time(nullptr));
}

void area_box(user_struct *viewer, const char *text) {
    if (viewer != nullptr)
        (void)menu_dialog(viewer, MENU_OPEN, BOX_TITLE, text, BOX_BUTTON);
}

void area_invitations_clear(area_struct &area) {
    for (user_struct *&entry : area.invited)
        entry = nullptr;
}

// Forgets who holds the plot.
void area_record_clear(area_struct &area) {
    area.owner_uid = 0;
    area.owner_name[0] = '\0';
    area.area_file[0] = '\0';
    area.loaded_time = 0;
}

// Gives the plot to a user, as loaded now.
void area_record_claim(area_struct &area, int uid, const char *name) {
    area.modified = 0;
    area.save_failed = 0;
    area.owner_uid = uid;
    _strncpy(area.owner_name, name != nullptr ? name : "", sizeof area.owner_name);
    area.loaded_time = area_now();
}

// Makes areas/, areas/<map file>/ and, for uid != 0, the user's directory.
bool area_directories_make(const map_struct *map, int uid) {
    std::string directory = std::string(AREA_DIRECTORY) + "/" + map->file;
    if (!easy_mkdir(AREA_DIRECTORY) || !easy_mkdir(directory.c_str()))
        return false;
    char own[AREA_FILE_SIZE];
    return uid == 0 || (area_directory_make(map, own, sizeof own, uid) && easy_mkdir(own));
}

// The part of a path after its last '/'.
const char *area_base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Sends plot `index` to the in-game players of the map in chunks of at most 32 x 32 x 32 cells (z
// outermost, then x, then y). With `announcer`, that player is announced again to the others
// before each chunk and everybody in the game gets the chunks; otherwise everybody in the game
// but `excluded` gets them.
void area_plot_send(map_struct *map, int index, user_struct *announcer, user_struct *excluded) {
    int recipients = 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &other = user[static_cast<size_t>(slot)];
        if (other.map == map && other.current_mode == MODE_CONNECTED && &other != excluded)
            recipients++;
    }
    if (recipients == 0)
        return; // nobody to tell: the map stream of each later arrival carries the plot
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    const int x1 = x0, y1 = y0, z1 = 0;
    const int x2 = x0 + map->area_x - 1, y2 = y0 + map->area_y - 1, z2 = map->dimension_z - 1;
    const size_t raw_size = static_cast<size_t>(AREA_CHUNK) * AREA_CHUNK * AREA_CHUNK;
    const uLong packed_size = compressBound(static_cast<uLong>(raw_size));
    area_plot raw, packed;
    if (!raw.allocate(raw_size) || !packed.allocate(packed_size)) {
        log_printf(nullptr, LOG_ERROR, "area: no memory to send area %i of map %s", index, map->file);
        return;
    }
    for (int z = z1; z <= z2; z += AREA_CHUNK) {
        for (int x = x1; x <= x2; x += AREA_CHUNK) {
            for (int y = y1; y <= y2; y += AREA_CHUNK) {
                const int cx2 = std::min(x + AREA_CHUNK - 1, x2);
                const int cy2 = std::min(y + AREA_CHUNK - 1, y2);
                const int cz2 = std::min(z + AREA_CHUNK - 1, z2);
                const size_t row = static_cast<size_t>(cx2 - x + 1);
                uint8_t *out = raw.cells;
                for (int cz = z; cz <= cz2; cz++)
                    for (int cy = y; cy <= cy2; cy++) {
                        memcpy(out, map->data + area_map_offset(map, x, cy, cz), row);
                        out += row;
                    }
                uLongf packed_length = packed_size;
                if (compress2(packed.cells, &packed_length, raw.cells, static_cast<uLong>(out - raw.cells),
                              Z_DEFAULT_COMPRESSION) != Z_OK) {
                    log_printf(nullptr, LOG_ERROR, "area_load: Zlib deflate error\n");
                    continue;
                }
                log_printf(nullptr, LOG_DEBUG, "Send area data for %ix%ix%i - %ix%ix%i (%ix%ix%i)", x, y, z,
                           cx2, cy2, cz2, x - x1, y - y1, z - z1);
                if (announcer != nullptr)
                    (void)packet_broadcast(
                        map, MODE_CONNECTED, announcer,
                        packet_announce_player(announcer->index, PLAYER_MODEL, announcer->name));
                (void)packet_broadcast(map, MODE_CONNECTED, excluded,
                                       packet_map_data(x, y, z, cx2, cy2, cz2, packed.cells, packed_length));
            }
        }
    }
}

// Renames an area file that cannot be read out of the way ("<path>.broken"). false when the
// rename failed (the file is then left as it is).
bool area_file_set_aside(const char *path) {
    std::string broken = std::string(path) + ".broken";
    remove(broken.c_str());
    if (rename(path, broken.c_str()) != 0) {
        log_printf(nullptr, LOG_ERROR, "area_load: area file %s could not be renamed: %s", path,
                   strerror(errno));
        return false;
    }
    log_printf(nullptr, LOG_ERROR, "area_load: area file %s is broken and has been renamed.", path);
    return true;
}

// Writes the fresh plot as area `area_name` of `uid`; 1 written.
int area_create_file_for(map_struct *map, int uid, const char *area_name) {
    char path[AREA_FILE_SIZE];
    if (!area_file_path_make(map, path, sizeof path, uid, area_name)) {
        errno = EINVAL;
        return 0;
    }
    log_printf(nullptr, LOG_DEBUG, "Create area file [%s]", path);
    if (!area_directories_make(map, uid)) {
        int error = errno;
        log_printf(nullptr, LOG_ERROR, "Unable to write area file %s: %s", path, strerror(error));
        errno = error;
        return 0;
    }
    area_plot fresh;
    if (!area_create_raw(map, fresh)) {
        errno = ENOMEM;
        return 0;
    }
    if (!area_save_file(path, fresh, map)) {
        int error = errno;
        log_printf(nullptr, LOG_ERROR, "Unable to write area file %s: %s", path, strerror(error));
        errno = error;
        return 0;
    }
    return 1;
}

// Step 4 of a load: the user's newest readable area file into `plot` (unreadable ones are set
// aside), or a new "default" one. 1 loaded; 0 when nothing could be loaded (logged).
int area_load_newest(map_struct *map, area_struct &area, int uid, area_plot &plot) {
    char path[AREA_FILE_SIZE];
    // Each round sets one file aside, so this ends once the directory has no .bin files left.
    while (area_find_newest_area(map, uid, path, sizeof path)) {
        _strncpy(area.area_file, path, sizeof area.area_file);
        log_printf(nullptr, LOG_DEBUG, "Attempting to load area map %s", path);
        bool missing = false;
        if (area_load_file(path, plot, map, &missing))
            return 1;
        // A file that could not even be opened may be fine (no descriptors, no rights just now);
        // it is not renamed, or a passing fault would hide a player's area.
        if (missing) {
            log_printf(nullptr, LOG_ERROR, "area_load: can't open %s", path);
            return 0;
        }
        if (!area_file_set_aside(path))
            return 0;
    }
    if (!area_file_path_make(map, path, sizeof path, uid, AREA_DEFAULT_NAME))
        return 0;
    _strncpy(area.area_file, path, sizeof area.area_file);
    if (!area_create_file_for(map, uid, AREA_DEFAULT_NAME)) {
        log_printf(nullptr, LOG_ERROR, "Unable to create an area for uid %i: %s", uid, strerror(errno));
        return 0;
    }
    if (!area_load_file(path, plot, map)) {
        log_printf(nullptr, LOG_ERROR, "Unable to load the newly created area for uid %i: %s", uid,
                   strerror(errno));
        return 0;
    }
    return 1;
}

} // namespace

// ---- The area table -------------------------------------------------------------------------

namespace {

// Fills the cleared area table from the area list and every usable plot from its owner's area
// file, or with `fresh` when it has none or the file cannot be read (its record is cleared).
// Reads files only. Each listed plot that could not be drawn as listed is described in
// `problems` when given.
void area_table_fill(map_struct *map, const area_plot &fresh, std::vector<std::string> *problems) {
    area_list_load(map);
    area_plot plot;
    int count = area_count_of(map);
    for (int i = 0; i < count; i++) {
        area_struct &area = map->areas[i];
        char problem[AREA_FILE_SIZE + 96];
        problem[0] = '\0';
        if (!area_usable(map, i)) {
            // Its list line is kept; the plot is never offered or built in.
            if (area.owner_name[0] != '\0') {
                log_printf(nullptr, LOG_WARNING, "Area %i of map %s does not fit into the map; not loaded", i,
                           map->file);
                snprintf(problem, sizeof problem, "area %i (%s) does not fit into the map", i,
                         area.owner_name);
            }
        } else {
            log_printf(nullptr, LOG_DEBUG, "Area %i [%s]", i, area.area_file);
            log_printf(nullptr, LOG_DEBUG, "area_reload");
            area_invitations_clear(area);
            if (area.area_file[0] != '\0' && area_load_file(area.area_file, plot, map)) {
                int x0 = 0, y0 = 0;
                area_start(map, i, &x0, &y0);
                log_printf(nullptr, LOG_DEBUG, "Loading area for %s:%i, starting at %ix%i, #%i, %s",
                           area.owner_name, area.owner_uid, x0, y0, i, area.area_file);
                area_map_merge(map, plot, i);
            } else {
                if (area.owner_name[0] != '\0')
                    snprintf(problem, sizeof problem,
                             "area %i (%s): %s cannot be read; drawn as a fresh plot", i, area.owner_name,
                             area.area_file);
                area_record_clear(area);
                area_map_merge(map, fresh, i);
            }
        }
        if (problems != nullptr && problem[0] != '\0')
            problems->push_back(problem);
    }
}

} // namespace

void area_initialize(map_struct *map) {
    if (map == nullptr || !map->area_map)
        return;
    map->areas_ready = 0;
    for (area_struct &area : map->areas)
        area = area_struct{};
    if (!area_directories_make(map, 0))
        log_printf(nullptr, LOG_WARNING, "area_initialize: the directory of map %s could not be made: %s",
                   map->file, strerror(errno));
    area_plot fresh;
    if (!area_create_raw(map, fresh)) {
        // Without memory for one plot no plot can be loaded; the list is left as it is.
        log_printf(nullptr, LOG_ERROR, "area_initialize: the areas of map %s could not be loaded", map->file);
        return;
    }
    area_table_fill(map, fresh, nullptr);
    map->areas_ready = 1;
    log_printf(nullptr, LOG_DEBUG, "area template merged into map");
}

int area_map_compose(map_struct *map, std::vector<std::string> &problems) {
    if (map == nullptr || !map->area_map || map->data == nullptr)
        return 0;
    for (area_struct &area : map->areas)
        area = area_struct{};
    if (map->area_volume <= 0 || area_count_of(map) == 0)
        return 1; // no plots: walkway only
    area_plot fresh;
    std::string problem;
    if (area_fresh_make(map, fresh, &problem) == 0)
        return 0;
    if (!problem.empty())
        problems.push_back(problem + "; fresh plots are drawn as generated ground");
    area_table_fill(map, fresh, &problems);
    return 1;
}

void area_map_merge(map_struct *map, const area_plot &plot, int index) {
    if (!area_usable(map, index) || plot.size != static_cast<size_t>(map->area_volume))
        return;
    map->save_counter++;
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    const size_t row = static_cast<size_t>(map->area_x);
    const uint8_t *source = plot.cells;
    map_cells_touch_box(map, x0, y0, 0, x0 + map->area_x - 1, y0 + map->area_y - 1, map->dimension_z - 1);
    for (int z = 0; z < map->dimension_z; z++)
        for (int y = 0; y < map->area_y; y++) {
            memcpy(map->data + area_map_offset(map, x0, y0 + y, z), source, row);
            source += row;
        }
}

int area_find_empty(map_struct *map) {
    log_printf(nullptr, LOG_DEBUG, "area_find_empty");
    int count = area_count_of(map);
    for (int i = 0; i < count; i++)
        if (area_usable(map, i) && (map->areas[i].owner_uid == 0 || map->areas[i].loaded_time == 0))
            return i;
    int best = -1;
    for (int i = 0; i < count; i++) {
        const area_struct &area = map->areas[i];
        // A plot whose changes are not on disk yet is never handed on: they would be lost.
        if (!area_usable(map, i) || area.modified || area_owner_session(&area) != nullptr)
            continue;
        if (best < 0 || area.loaded_time < map->areas[best].loaded_time)
            best = i;
    }
    return best;
}

// ---- Arrival and loading ----------------------------------------------------------------------

void area_load_player(user_struct *session) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    if (map == nullptr || !map->area_map)
        return;
    if (!map->areas_ready) {
        log_printf(session, LOG_ERROR, "area_load_player: the areas of map %s are not loaded", map->file);
        area_box(session, TEXT_NOT_NOW);
        return;
    }
    // Plots are held by user number; 0 means a free plot.
    if (session->uid == 0) {
        log_printf(session, LOG_NOTE, "area_load_player: %s has no user number; no area is given",
                   session->name);
        return;
    }
    int index = area_for_player(session);
    log_printf(session, LOG_DEBUG, "area_for_player = %i", index);
    if (index >= 0) {
        log_printf(session, LOG_DEBUG, "area_for_player returned %i", index);
        area_load(session, index, nullptr);
        return;
    }
    index = area_find_empty(map);
    log_printf(session, LOG_DEBUG, "area_find_empty = %i", index);
    if (index < 0) {
        log_printf(session, LOG_DEBUG, "area_find_empty returned %i", index);
        log_printf(session, LOG_ERROR, "Unable to find an empty area.");
        area_box(session, TEXT_NO_SLOT);
        return;
    }
    area_struct &area = map->areas[index];
    area_record_clear(area);
    area_invitations_clear(area);
    area.modified = 0;
    area.save_failed = 0;
    log_printf(session, LOG_DEBUG, "area_find_empty returned %i", index);
    area_load(session, index, nullptr);
}

void area_load(user_struct *session, int index, const char *area_name) {
    if (session == nullptr)
        return;
    area_load_for(session->map, index, session->uid, session->name, session, area_name);
}

void area_load_for(map_struct *map, int index, int uid, const char *name, user_struct *viewer,
                   const char *area_name) {
    log_printf(viewer, LOG_DEBUG, "area_load");
    if (!area_usable(map, index) || uid == 0) {
        log_printf(viewer, LOG_ERROR, "area_load: there is no area %i to load for uid %i", index, uid);
        return;
    }
    area_struct &area = map->areas[index];
    char path[AREA_FILE_SIZE] = {};
    if (area.owner_uid == uid) {
        if (area_name == nullptr) {
            log_printf(viewer, LOG_DEBUG, "area_load: no area_name specified");
            return;
        }
        (void)area_file_path_make(map, path, sizeof path, uid, area_name);
        if (path[0] != '\0' && strcmp(path, area.area_file) == 0) {
            area.loaded_time = area_now();
            log_printf(viewer, LOG_DEBUG, "Area %s already loaded", path);
            return;
        }
        log_printf(viewer, LOG_DEBUG, "area_load: not the same area %s: %s", path, area.area_file);
    }
    // Loading a plot replaces its cells: changes that are not on disk yet are saved first, and a
    // plot whose changes cannot be saved is not replaced.
    if (area.modified && area.owner_uid != 0) {
        area_save(map, index);
        if (area.modified) {
            log_printf(viewer, LOG_ERROR, "area_load: area %i keeps changes that could not be saved", index);
            area_box(viewer, TEXT_NOT_NOW);
            return;
        }
    }
    area_plot plot;
    bool loaded = false;
    if (area_name != nullptr) {
        (void)area_file_path_make(map, path, sizeof path, uid, area_name);
        _strncpy(area.area_file, path, sizeof area.area_file);
        if (path[0] != '\0' && area_load_file(path, plot, map)) {
            area_record_claim(area, uid, name);
            loaded = true;
        } else {
            log_printf(viewer, LOG_ERROR, "area_load: can't open %s", path[0] != '\0' ? path : area_name);
            area_box(viewer, TEXT_NOT_NOW);
        }
    }
    if (!loaded) {
        area_record_claim(area, uid, name);
        area_invitations_clear(area);
        if (!area_load_newest(map, area, uid, plot)) {
            area_record_clear(area);
            area_box(viewer, TEXT_NOT_NOW);
            return;
        }
    }
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    log_printf(viewer, LOG_DEBUG, "Loading area for %s:%i, starting at %ix%i, #%i", area.owner_name, uid, x0,
               y0, index);
    area_map_merge(map, plot, index);
    plot.release();
    // A player in the game sees the plot change; an arriving one gets it with the map stream.
    user_struct *loader = viewer != nullptr && viewer->uid == uid && viewer->map == map ? viewer : nullptr;
    if (loader != nullptr && loader->current_mode == MODE_CONNECTED)
        area_plot_send(map, index, loader, nullptr);
    else
        area_plot_send(map, index, nullptr, loader);
    log_printf(viewer, LOG_DEBUG, "area_load finished");
}

// ---- Saving ------------------------------------------------------------------------------------

void area_save(map_struct *map, int index) {
    if (!area_usable(map, index))
        return;
    area_struct &area = map->areas[index];
    if (!area.modified) {
        log_printf(nullptr, LOG_DEBUG, "area_save: no need: %s", area.area_file);
        return;
    }
    if (area.owner_uid == 0 || !area_path_is_own(map, area.owner_uid, area.area_file)) {
        // Changes to a plot nobody holds belong to nobody; the next holder gets fresh ground.
        log_printf(nullptr, LOG_DEBUG, "area_save: area %i has no owner's file; nothing saved", index);
        area.modified = 0;
        return;
    }
    int ok = area_directories_make(map, area.owner_uid) && area_save_cells(area.area_file, map, index);
    if (!ok) {
        int error = errno;
        // Reported once per run of failures; the plot stays changed so every sync tries again.
        if (!area.save_failed) {
            log_printf(nullptr, LOG_WARNING, "Unable to save area %s: %s", area.area_file, strerror(error));
            if (user_struct *owner = area_owner_session(&area))
                user_message(owner, MESSAGE_SERVER, "%s", TEXT_SAVE_FAILED);
        }
        area.save_failed = 1;
    } else {
        if (area.save_failed)
            log_printf(nullptr, LOG_NOTE, "Area %s has been saved again", area.area_file);
        area.save_failed = 0;
        area.modified = 0;
    }
    log_printf(nullptr, LOG_DEBUG, "area_save: saved: %s", area.area_file);
}

void area_sync(map_struct *map) {
    // Before the table is loaded the map's cells are bare walkway, not anybody's plot.
    if (map == nullptr || !map->area_map || !map->areas_ready || map->data == nullptr)
        return;
    int count = area_count_of(map);
    for (int i = 0; i < count; i++)
        if (map->areas[i].owner_uid != 0)
            area_save(map, i);
    (void)area_list_save(map);
    log_printf(nullptr, LOG_DEBUG, "Areas have been saved");
}

void area_release(user_struct *session) {
    log_printf(session, LOG_DEBUG, "area_release");
    int index = area_for_player(session);
    if (index < 0) {
        log_printf(session, LOG_DEBUG, "area_release: Can't find user's area to release.");
        return;
    }
    area_save(session->map, index);
    area_invitations_clear(session->map->areas[index]);
}

void area_swap(user_struct *session, const char *area_name) {
    int index = area_for_player(session);
    if (index < 0) {
        log_printf(session, LOG_ERROR, "area_swap: no area found for player %s",
                   session != nullptr ? session->name : "");
        return;
    }
    area_release(session);
    if (session->map->areas[index].modified) {
        // The plot's changes are not on disk: loading another area over them would lose them.
        log_printf(session, LOG_ERROR, "area_swap: area %i of %s could not be saved; not swapped", index,
                   session->name);
        area_box(session, TEXT_NOT_NOW);
        return;
    }
    area_load(session, index, area_name);
    (void)area_list_save(session->map);
}

// ---- Copies, blanks, new and deleted areas ------------------------------------------------------

int area_save_to(map_struct *map, int index, user_struct *session) {
    if (session == nullptr || map == nullptr || !area_usable(map, index) || area_is_reserved(map, index))
        return 0;
    const area_struct &area = map->areas[index];
    char name[AREA_NAME_MAX + 1];
    snprintf(name, sizeof name, "%.*s_%s", AREA_COPY_OWNER_LETTERS, area.owner_name,
             area_base_name(area.area_file));
    name[AREA_COPY_NAME_MAX] = '\0';
    char path[AREA_FILE_SIZE];
    if (!area_file_path_make(map, path, sizeof path, session->uid, name)) {
        log_printf(session, LOG_WARNING, "Unable to save area %s: %s", name, "not a valid area name");
        return 0;
    }
    if (file_exists(path))
        return 2;
    log_printf(session, LOG_DEBUG, "%s copied %s' area {%s} [%s]", session->name, area.owner_name,
               area.area_file, path);
    if (!area_directories_make(map, session->uid) || !area_save_cells(path, map, index)) {
        log_printf(session, LOG_WARNING, "Unable to save area %s: %s", path, strerror(errno));
        return 0;
    }
    return 1;
}

int area_blank(user_struct *session, int index) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    if (!area_usable(map, index))
        return 0;
    log_printf(session, LOG_DEBUG, "area_blank");
    area_struct &area = map->areas[index];
    if (area.modified && area.owner_uid != 0) {
        area_save(map, index);
        if (area.modified) {
            log_printf(session, LOG_WARNING, "area_blank: area %i could not be saved; it stays loaded",
                       index);
            return 0;
        }
    }
    area_plot fresh;
    if (!area_create_raw(map, fresh))
        return 0;
    area_record_clear(area);
    // Nobody holds the plot now, so nobody's invitation counts there either.
    area_invitations_clear(area);
    area.modified = 0;
    area.save_failed = 0;
    log_printf(session, LOG_DEBUG, "Loading blank area");
    area_map_merge(map, fresh, index);
    fresh.release();
    area_plot_send(map, index, nullptr, nullptr);
    (void)area_list_save(map);
    log_printf(session, LOG_DEBUG, "area_blank finished");
    return 1;
}

int area_create_file(user_struct *session, const char *area_name) {
    if (session == nullptr || session->map == nullptr || !session->map->area_map)
        return 0;
    return area_create_file_for(session->map, session->uid, area_name);
}

int area_delete(user_struct *session, const char *area_name) {
    if (session == nullptr || session->map == nullptr)
        return 0;
    char path[AREA_FILE_SIZE];
    if (!area_file_path_make(session->map, path, sizeof path, session->uid, area_name))
        return 0;
    log_printf(session, LOG_NOTE, "Area deleted: %s", path);
    if (remove(path) != 0) {
        log_printf(session, LOG_WARNING, "Area %s could not be deleted: %s", path, strerror(errno));
        return 0;
    }
    return 1;
}

void area_name_loaded(user_struct *session, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0)
        return;
    out[0] = '\0';
    int index = area_for_player(session);
    if (index < 0)
        return;
    std::string name = area_base_name(session->map->areas[index].area_file);
    size_t extension = strlen(AREA_EXTENSION);
    if (name.size() >= extension && strcasecmp(name.c_str() + name.size() - extension, AREA_EXTENSION) == 0)
        name.resize(name.size() - extension);
    _strncpy(out, name.c_str(), out_size);
}
