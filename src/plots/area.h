// Areas: the per-player building plots of an area map, their files and the area list.
//
// An area map is flat walkway ground divided into a grid of plots. Each player who enters gets
// a plot of their own, filled from their newest saved area file (areas/<map file>/<uid>/<name>.bin)
// or, the first time, from the map's template. Only the owner, and players the owner invited
// while online, may build in a plot. Plot i lies in grid column i / 5 and grid row i % 5; a plot
// that does not lie wholly inside the map is never used (its cells belong to no plot).
//
// Everything here runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct map_struct;
struct user_struct;

constexpr int AREA_MAX = 64;                // plots per area map (the map's `areas` table)
constexpr int AREA_OWNER_NAME_SIZE = 25;    // owner name: up to 24 characters
constexpr int AREA_INVITED_MAX = 255;       // one entry per session slot
constexpr int AREA_FILE_SIZE = 256;         // path of the loaded area file
constexpr int AREA_PER_COLUMN = 5;          // plots per grid column: plot i is in column i / 5, row i % 5
constexpr int AREA_NAME_MAX = 31;           // longest area name a player may give
constexpr int AREA_SAVED_MAX = 10;          // saved areas a player may keep
constexpr int AREA_ANCIENT_SIZE = 15360000; // a file of this size is a raw 400 x 400 x 96 plot
constexpr int AREA_ANCIENT_X = 400, AREA_ANCIENT_Y = 400, AREA_ANCIENT_Z = 96;
constexpr const char *AREA_LIST_FILE = "area_list.txt";
constexpr const char *AREA_TEMPLATE_FILE = "template.bin";
constexpr const char *AREA_DEFAULT_NAME = "default";
constexpr const char *AREA_EXTENSION = ".bin";
// Characters an area name may not hold (the name becomes a file name).
constexpr const char *AREA_NAME_FORBIDDEN = "/|\\\"';:<>{}[]*%";

// One plot of an area map.
struct area_struct {
    int32_t owner_uid;                      // uid of the owning player; 0 = free
    char owner_name[AREA_OWNER_NAME_SIZE];  // the owner's name when the plot was loaded
    user_struct *invited[AREA_INVITED_MAX]; // sessions the owner invited; nullptr = empty entry
    char area_file[AREA_FILE_SIZE];         // area file loaded into the plot; empty = none
    int32_t loaded_time;                    // last load (seconds since 1970); 0 = never
    int32_t modified;                       // non-zero when the plot's cells changed since its last save
    int32_t save_failed;                    // the last save of the plot failed (reported once per streak)
};

// A plot's cells outside the map: `size` bytes (the map's area_volume), x fastest, then y, then
// z. Owns its tracked buffer.
struct area_plot {
    uint8_t *cells = nullptr;
    size_t size = 0;
    area_plot() = default;
    area_plot(const area_plot &) = delete;
    area_plot &operator=(const area_plot &) = delete;
    ~area_plot();
    // Makes room for `length` bytes (contents undefined); false when memory is short.
    bool allocate(size_t length);
    void release();
};

// ---- Grid -----------------------------------------------------------------------------

// Number of plots of the map's table (area_num_x * area_num_y, at most AREA_MAX); 0 for a map
// that is not an area map.
int area_count_of(const map_struct *map);
// 1 when plot `index` exists on the map: an area map, 0 <= index < its plot count, and the
// plot lies wholly inside the map. Only such plots are ever loaded, saved, offered or built in.
int area_usable(const map_struct *map, int index);
// Plot index of column (x, y) of an area map, or -1 when the column is in no usable plot.
int area_in(const map_struct *map, int x, int y);
// Lower corner of plot `index`: x0 = (i / 5) * area_x + (i / 5 + 1) * border, y0 likewise with
// i % 5 and area_y.
void area_start(const map_struct *map, int index, int *x0, int *y0);

// ---- Owners and invitations -----------------------------------------------------------

// Index of the plot the session's user owns on its map, or -1 (also for a user without uid).
int area_for_player(user_struct *session);
// Index of the plot `uid` owns on the map, or -1.
int area_for_uid(const map_struct *map, int uid);
// The online session of the plot's owner (any session of that uid that is not leaving), or
// nullptr.
user_struct *area_owner_session(const area_struct *area);
// 1 when the plot has no owner name (nobody holds it).
int area_is_reserved(const map_struct *map, int index);
// Puts the session into the first free entry of plot `index`'s invitation list (once); 1 when
// it is in the list, 0 when the list is full or the plot does not exist.
int area_invite_player(user_struct *session, int index);
// Removes the session from plot `index`'s invitation list; 1 when it was there.
int area_uninvite_player(user_struct *session, int index);
// Removes the session from the invitation list of every plot of every map (it disconnects).
void area_uninvite_player_all(user_struct *session);
// 1 when the in-game player of that name is in plot `index`'s invitation list on the map.
int area_is_invited(const map_struct *map, const char *name, int index);

// ---- Placing players and the plot rule --------------------------------------------------

// Moves the player above the middle of plot `index` of its map (nothing for a plot that does
// not exist); the player falls onto the plot.
void area_player_locate(user_struct *session, int index);
// 1 when the session may build at (x, y, z) of its map: always on a normal map; on an area map
// only in a plot the session owns or was invited into. 0 otherwise, with the reason written to
// `reason` (at most `reason_size` bytes) when the cell lies in a plot.
int area_modify_test(user_struct *session, int x, int y, int z, char *reason, size_t reason_size);

// ---- Entry points of the server menu and the player menu --------------------------------

// "Go to my area": puts the player back above the middle of their own plot. 1 done, 0 when the
// player's map is no area map or the player has no plot there.
int area_go_home(user_struct *session);
// "Invite to build": invites `target` into the plot `owner` holds on owner's map. 1 invited,
// 0 (owner without plot, target gone or on another map, list full).
int area_invite_to_own(user_struct *owner, user_struct *target);
// "Uninvite": withdraws `target`'s invitation to the plot `owner` holds on owner's map, wherever
// the target is now (an invitation outlives a trip to another map). 1 when it was there.
int area_uninvite_from_own(user_struct *owner, user_struct *target);
// 1 when `target` is invited into the plot `owner` holds on owner's map, wherever the target is.
int area_is_invited_to_own(user_struct *owner, user_struct *target);
// "Teleport to area": puts `viewer` above the middle of the plot `target` holds on the
// viewer's map. 1 moved, 0 when the target holds no plot there.
int area_visit(user_struct *viewer, user_struct *target);

// ---- Loading, saving and swapping plots ---------------------------------------------------

// Builds the area table of an area map at load: owners from the area list, every plot filled
// from its file or the fresh plot, then `areas_ready` set. Called by the map load.
void area_initialize(map_struct *map);
// The blocks of an area map as its files stand, for a picture drawn away from the game: `map` is
// a record outside the map table with the properties of the area map's file and `data` holding
// its walkway ground. Fills its area table from the area list and each listed owner's plot from
// the area file the list names (what the map shows at its next load); every other plot, and one
// whose file cannot be read, shows the fresh plot. Each plot not drawn as listed, and a template
// that cannot be used, is described in `problems`. Reads files only (below the working
// directory, as the server does) and touches nothing but `map`, so it may run on any thread.
// 1 done, 0 when memory is short.
int area_map_compose(map_struct *map, std::vector<std::string> &problems);
// Gives an arriving player a plot of the session's area map and loads it (before the map send):
// the plot they own, else a free one, else the least recently loaded plot of an offline owner;
// with none left the player is told that all slots are in use.
void area_load_player(user_struct *session);
// Loads the named saved area of the session's user (none: the newest one, or a new "default")
// into plot `index`, makes the user its owner and sends the plot to the players on the map.
void area_load(user_struct *session, int index, const char *area_name);
// The same for the user `uid` named `name` (who need not be online); message boxes go to
// `viewer` (may be nullptr). Used by the lookup box.
void area_load_for(map_struct *map, int index, int uid, const char *name, user_struct *viewer,
                   const char *area_name);
// Saves the session's plot and loads its saved area `area_name` instead; writes the area list.
void area_swap(user_struct *session, const char *area_name);
// Saves the session's plot and empties its invitation list (the player leaves); the plot keeps
// its owner until another player takes it over.
void area_release(user_struct *session);
// Saves plot `index` into its area file when it changed. A failed save keeps the plot marked
// changed so the next save tries again; it is logged and the owner told once per failure streak.
void area_save(map_struct *map, int index);
// Saves every owned plot that changed and writes the area list. Called by every save of an area
// map (and only does something once the map's areas are loaded). Main thread.
void area_sync(map_struct *map);
// Copies plot `index` into the session's saved areas as "<first 5 letters of the owner>_<file>";
// 1 copied, 2 a file of that name exists (nothing written), 0 failed.
int area_save_to(map_struct *map, int index, user_struct *session);
// Empties plot `index` of the session's map: saved first when it changed, then no owner, fresh
// ground, sent to the players on the map. 1 done, 0 refused (no such plot, or its changes could
// not be saved).
int area_blank(user_struct *session, int index);
// Writes the fresh plot as the session's saved area `area_name`. 1 written, 0 not.
int area_create_file(user_struct *session, const char *area_name);
// Removes the session's saved area `area_name`. 1 removed.
int area_delete(user_struct *session, const char *area_name);
// The name of the area loaded into the session's plot (the file's base name without ".bin"),
// empty when the session has no plot. `out` holds `out_size` bytes.
void area_name_loaded(user_struct *session, char *out, size_t out_size);

// ---- Plot cells and area files ------------------------------------------------------------

// The fresh plot of the map: its template file when it fits, else generated ground. 1, or 0
// when memory is short.
int area_create_raw(map_struct *map, area_plot &plot);
// Reads an area file into `plot` fitted to the map's plot size (the ancient raw format too). 1 on
// success, 0 when the file is missing, damaged or not an area file (`missing` then tells
// whether it could not be opened at all).
int area_load_file(const char *path, area_plot &plot, map_struct *map, bool *missing = nullptr);
// Writes the plot to `path` through "<path>.temp", synced and renamed over. 1, or 0 with errno set.
int area_save_file(const char *path, const area_plot &plot, const map_struct *map);
// Writes plot `index`'s cells straight from the map into `path` (as area_save_file).
int area_save_cells(const char *path, const map_struct *map, int index);
// Copies an area file to `target` through "<target>.temp", synced and renamed over. 1, or 0
// with errno set.
int area_file_copy(const char *source, const char *target);
// Copies the plot's cells into plot `index` of the map and marks the map changed.
void area_map_merge(map_struct *map, const area_plot &plot, int index);

// ---- Paths and names ------------------------------------------------------------------------

// 1 when a player may give an area this name: 1..31 characters, not starting with a dot, none of
// AREA_NAME_FORBIDDEN. `bad` receives the first forbidden character found (0 when none).
int area_name_valid(const char *name, char *bad = nullptr);
// "areas/<map file>/<uid>/<name>.bin" (".bin" not doubled, any case) into `out`; an empty or
// invalid name gives an empty path. 1 when a path was made.
int area_file_path_make(const map_struct *map, char *out, size_t out_size, int uid, const char *name);
// "areas/<map file>/<uid>" into `out`. 1 when made.
int area_directory_make(const map_struct *map, char *out, size_t out_size, int uid);
// The newest regular "*.bin" file of the user's directory (modification time, the first seen
// winning ties) into `out` as a whole path. 1 found, 0 none.
int area_find_newest_area(const map_struct *map, int uid, char *out, size_t out_size);
// A plot for a newcomer: the first usable plot with no owner or never loaded, else the least
// recently loaded one whose owner is offline (and whose changes are saved); -1 when none.
int area_find_empty(map_struct *map);
// Writes areas/<map file>/area_list.txt from the table (through a synced temporary sibling).
// 1 written.
int area_list_save(map_struct *map);
