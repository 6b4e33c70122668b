// Maps: the map table, map files, transmission, edits, regions, tools and flows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plots/area.h"

struct palette_struct;
struct rank_struct;
struct user_struct;

constexpr int MAP_MAX = 64;
constexpr int MAP_FILE_SIZE = 256;      // file name: up to 255 characters
constexpr int MAP_NAME_FIELD_SIZE = 32; // rank and palette names
constexpr int MAP_BLOCK_INVALID = 0;    // never stays in a loaded map
constexpr int MAP_BLOCK_AIR = 255;
constexpr int MAP_CELL_OUTSIDE = 256;        // map_get outside the map, at or above sea level
constexpr int MAP_CELL_OUTSIDE_GROUND = 257; // map_get outside the map, below sea level
constexpr int MAP_DIMENSION_MAX = 65535;     // stored as 16-bit values in map files
constexpr int MAP_OLD_DIMENSION_MAX = 32767; // older map files
// Largest block array a map file may describe. The biggest standard map (1024 x 1024 x 192)
// is 192 MiB; anything above this is a damaged or hostile file, not a map.
constexpr uint64_t MAP_CELLS_MAX = 1ULL << 30;
constexpr float MAP_SCALE_MIN = 0.1f;
constexpr float MAP_SCALE_MAX = 1.0f;
constexpr float MAP_SCALE_MISSING = 666.0f; // set before a load so a missing "scale" is noticed
constexpr const char *MAP_DIRECTORY = "maps";
constexpr const char *AREA_DIRECTORY = "areas";
constexpr const char *MAP_DEFAULT_PALETTE = "textures";
constexpr const char *MAP_DEFAULT_BUILD_RANK = "guest";

// One map. Owned by the main thread, the only writer of the block array. Saves and map
// streams read snapshots of it (world/map_snapshot.h), never the array itself; every write
// into `data` announces itself first (map_get_block_pointer, map_cells_touch).
struct map_struct {
    int32_t id;          // slot index in map_array; never changes
    int32_t active;      // 1 while the slot holds a loaded map
    int32_t dimension_x; // size in cells
    int32_t dimension_y;
    int32_t dimension_z;             // the vertical axis
    float spawn_x, spawn_y, spawn_z; // where a player appears ...
    float spawn_u, spawn_v;          // ... and facing how
    int32_t sealevel;                // cells with z < sealevel count as ground outside the map
    uint8_t *data;                   // block array (tracked), data_length bytes, x fastest then y then z
    uint32_t data_length;            // dimension_x * dimension_y * dimension_z
    int32_t save_counter;            // non-zero: unsaved changes
    uint64_t data_version;           // rises with every change of the block array (and its
                                     // replacement): a snapshot or map stream of one version
                                     // holds exactly those cells
    char file[MAP_FILE_SIZE];        // file under maps (area maps: directory under areas); empty = free
    FILE *journal_file;              // the change journal, nullptr when closed
    char minimum_build_rank_name[MAP_NAME_FIELD_SIZE];
    float scale;         // metres per cell, 0.1 .. 1.0
    uint8_t map_journal; // 1 = keep a change journal
    char block_palette_name[MAP_NAME_FIELD_SIZE];
    palette_struct *palette; // the loaded palette
    rank_struct
        *minimum_build_rank;     // rank named by minimum_build_rank_name, else the default rank, else nullptr
    int32_t areas_ready;         // 1 once the area table has been loaded
    area_struct areas[AREA_MAX]; // plots of an area map; empty on normal maps
    int32_t area_map;            // 1 = area map
    // The next three bytes are consecutive: each 16-bit block record of a map file carries
    // one of them and the byte that follows it.
    uint8_t grass_block;            // top layer of generated ground
    uint8_t dirt_block;             // below the top layer
    uint8_t border_block;           // top layer of an area map (the walkways)
    int16_t area_num_x, area_num_y; // plots per row and column
    int16_t area_border_size;       // walkway width
    int16_t area_x, area_y;         // plot size in cells
    int32_t area_volume;            // area_x * area_y * dimension_z
    int16_t area_count;             // area_num_x * area_num_y
    uint8_t violence;               // 1 = projectiles and their damage are allowed
    double next_player_update;      // easy_time at which the next batch of position updates is due
    // Area each session slot was last seen in on this area map, plus one (0 = none yet); drives
    // the welcome message when a player walks into another plot.
    int16_t player_area[255];
};

// The map table. Owned by the main thread.
extern std::array<map_struct, MAP_MAX> map_array;

// ---- Table ------------------------------------------------------------------------------

// Zeroes the map table, the per-session compression records and the flows; every entry's id
// becomes its index and its scale 0.1. Called once at start-up.
void map_initialize();
// Number of maps in use.
int map_count_active();
// First slot whose `active` is 0, or nullptr.
map_struct *map_struct_find_empty();
// Active map whose file name matches (any case), or nullptr.
map_struct *map_struct_find_by_filename(const char *name);
// Map in a slot whose file name is not empty and matches (any case), or nullptr.
map_struct *map_struct_find_by_name(const char *name);
// Entry `slot` of the map table, or nullptr when out of range.
map_struct *map_by_slot(int slot);
// 1 when `name` may name a map file: 1..255 characters, no path separator, not "." or "..".
[[nodiscard]] int map_file_name_valid(const char *name);

// ---- Files ------------------------------------------------------------------------------

// Loads maps/<file> (areas/<file>/properties when the caller has set `area_map`) into `slot`,
// repairs it, resolves its rank and palette, opens its journal and marks it active. 1 on
// success, 0 on failure (the slot stays free). A palette that cannot be loaded ends the server.
// Refused while the slot's current map is being sent to a player (its blocks are in use).
int map_load_file(int slot, const char *file);
// The file part of a load: reads and repairs the map file into `map` (blocks, properties,
// names, spawn, scale) without loading palettes or ranks and without making it active.
// 1 on success. 0 when the file does not exist or cannot be opened (the map is untouched) or
// when it was refused (the slot is then free: block array freed, `file` empty). Once the file
// is open the slot's previous map is replaced: its journal is closed and `active` cleared.
// The caller makes sure no map send is reading the slot's old block array.
[[nodiscard]] int map_file_read(map_struct *map, const char *file);
// Writes the map: an area map saves its areas and its properties file, a normal map its map
// file, each through a hidden sibling that replaces the target only once it is complete.
// 1 on success (and when the file name is missing), 0 when nothing was written.
int map_save(map_struct *map);
// Writes an area map's properties file only; 1 on success.
int map_area_save(map_struct *map);
// Allocates the block array: `air` everywhere, `fill` below layer sealevel - 1 and `top` in
// it, then saves the map. 1 on success, 0 when the dimensions are unusable or memory is short.
int map_generate(map_struct *map, uint8_t air, uint8_t fill, uint8_t top);
// The ground of a generated map in a block array of dimension_x * dimension_y * dimension_z
// cells: `air` everywhere, `fill` below layer sealevel - 1 and `top` in it (only layer 0, as
// `top`, with a sea level of 1 or less). Touches nothing else; any thread.
void map_ground_fill(uint8_t *cells, int dimension_x, int dimension_y, int dimension_z, int sealevel,
                     uint8_t air, uint8_t fill, uint8_t top);
// Generates and saves a new flat map with the default palette's "dirt", "grass" and
// "sidewalk" blocks in the first free slot; the slot used, or -1 (table full, no palette,
// bad name or size). The slot is not made active: the caller loads the file.
int map_create(const char *file, int dimension_x, int dimension_y, int dimension_z, int sealevel);
// map_create with the palette name and the three ground blocks given.
int map_create_with_blocks(const char *file, int dimension_x, int dimension_y, int dimension_z, int sealevel,
                           const char *palette_name, uint8_t dirt, uint8_t grass, uint8_t border);
// Saves every active map with unsaved changes and flushes its journal; returns once the files
// are written (saves still running on workers are waited for first). Main thread.
void map_disk_sync();
// The periodic save: starts a save on a worker for every active map with unsaved changes that
// has none running, and flushes the journals. Each save writes a snapshot of the cells taken
// now; the map counts as saved from now on, and a save that fails marks it unsaved again when
// its result is collected (map_save_poll), so the next sync retries it. Main thread.
void map_disk_sync_background();
// Starts a save of the map on a worker (see map_disk_sync_background); an area map's plots are
// saved first through area_sync on this thread. 1 started; 0 when one is still running for
// the map or the map cannot be written (it stays unsaved). Main thread.
int map_save_start(map_struct *map);
// Collects the saves that ended; a failed one leaves its map unsaved. Cheap; every pass. Main thread.
void map_save_poll();
// 1 while a save of the map runs on a worker. Main thread.
int map_save_running(const map_struct *map);
// Waits for the map's save on a worker (if any) and collects it: 1 written or none running, 0
// failed. Main thread; called before the map is saved here, replaced or unloaded.
int map_save_wait(map_struct *map);
// Moves the map's players to another map (user_map_switch; with no other map they are
// disconnected), waits briefly for the sends still reading the map to let go, then saves the
// map, closes its journal and frees it. 1 unloaded; 0 when the save failed (the map then stays
// loaded so no change is lost) or when players or a send still use it.
int map_unload(map_struct *map);
// Saves every active map and closes its journal (shutdown).
void map_close_all();

// ---- Cells ------------------------------------------------------------------------------

// The block at (x, y, z); outside the map 257 below sea level, else 256.
int map_get(const map_struct *map, int x, int y, int z);
// Address of the cell, or nullptr outside the map. The cell may be written through it: a
// snapshot still being copied takes the cell's region first.
uint8_t *map_get_block_pointer(map_struct *map, int x, int y, int z);
// Sets the cell to `block` (1..255) and marks the map (and on an area map the plot) modified.
// 1, or 0 outside the map or for a value that is no block.
int map_modify(map_struct *map, int x, int y, int z, int block);
// Marks the map changed and the plot holding column (x, y) modified.
void map_set_modified(map_struct *map, int x, int y);
// 1 when projectiles and their damage are allowed on the map; 0 for none.
int map_violence_allowed(map_struct *map);

// ---- Journal (change log of a map) ------------------------------------------------------

// Opens or creates maps/<file>.journal for a normal map that journals.
void map_journal_open(map_struct *map);
// Closes the journal; the handle is cleared either way.
void map_journal_close(map_struct *map);
// The take-back, the undo itself and the record layouts: world/map_journal.h.

// ---- Transmission, edits, regions, tools and flows ---------------------------------------

// An edit request (the payload of PACKET_MAP_MODIFY): x, y, z as 16-bit signed little-endian
// integers, the block, one extra byte. A fill request (PACKET_MAP_FILL): two corners as six
// 16-bit signed integers in any order, then the block.
constexpr int MAP_EDIT_REQUEST_SIZE = 8;
constexpr int MAP_FILL_REQUEST_SIZE = 13;
constexpr int MAP_REASON_SIZE = 128;              // a refusal reason (a plot's names its owner) and the NUL
constexpr int MAP_REGION_CHUNK = 32;              // edge of a region chunk sent as PACKET_MAP_DATA
constexpr int MAP_FILL_RESEND_CELLS_MAX = 65519;  // a refused fill resends chunks of its own size up to this
constexpr int MAP_REGION_HEADER_SIZE = 12;        // the six corners in front of a PACKET_MAP_DATA stream
constexpr double MAP_BLOCK_DIALOG_INTERVAL = 1.0; // seconds between two refusal dialogs

// Writes an 8-byte edit request.
void map_edit_request_build(uint8_t *request, int x, int y, int z, int block, int extra);
// The one test whether `session` may put a block into a cell of its map, used by every edit
// path: the block must be defined by the map's palette (or be air), the cell inside the map,
// the session's rank at least the block's minimum rank, the hook "zav_user_map_modify_allow"
// must not object, and the map's build rule (the plot rules on an area map, the minimum build
// rank elsewhere) must allow it. 0 refused (why is written to `reason`, which holds at least
// MAP_REASON_SIZE bytes), 1 allowed, 2 allowed and the cell already holds the block. Main thread.
[[nodiscard]] int client_modify_test(user_struct *session, const uint8_t *request, char *reason);
// Sets every cell of the inclusive box of the session's map (corners in any order, clipped to
// the map) to `block`, with undo records and the session's counters; no test, no journal, no
// broadcast. 1.
int map_modify_fill(user_struct *session, int x1, int y1, int z1, int x2, int y2, int z2, int block);

// Saves the box lower <= c < upper (each axis sorted, clipped to the map) as the region file
// maps/<file>. An existing file is replaced only when it is an earlier region file, unless
// `overwrite` is set (see map_region_file_protected). 1 saved; 0 for a file name that is not a
// plain file name, a protected file or a failed write.
int map_region_save(map_struct *map, const char *file, int x1, int y1, int z1, int x2, int y2, int z2,
                    int overwrite = 0);
// Whether a region save to maps/<file> would replace a map: 1 the file of a loaded map, 2 an
// existing file that region saves did not write (a map or anything else), 0 none or an
// earlier region file.
int map_region_file_protected(const char *file);
// Loads the region file maps/<file> into the box lower <= c < upper (each axis sorted): cells
// inside the map and the region whose block differs (region bytes of 0 skipped) change through
// map_block_change with user 0 and are broadcast. 1 loaded, 0 when the file cannot be loaded.
int map_region_load(map_struct *map, const char *file, int x1, int y1, int z1, int x2, int y2, int z2);
// Sends the inclusive box (clipped to the map) of the session's map as PACKET_MAP_DATA chunks
// of at most 32 x 32 x 32 cells to that session, or to every session on the map.
void map_compressed_region_send(user_struct *session, int x1, int y1, int z1, int x2, int y2, int z2);
void map_compressed_region_broadcast(user_struct *session, int x1, int y1, int z1, int x2, int y2, int z2);
// Copies the source array (sx x sy x sz cells) into the inclusive destination box x1..x2,
// y1..y2, z1..z2 of the destination array (dx x dy x dz cells), source origin at the box's lower
// corner; source bytes of 0 are skipped and nothing outside either array is touched. The second
// form appends an undo record for the session with each overwritten cell's old block.
void map_region_copy_data(const uint8_t *source, int sx, int sy, int sz, uint8_t *destination, int dx, int dy,
                          int dz, int x1, int y1, int z1, int x2, int y2, int z2);
void map_region_copy_data_with_undo(user_struct *session, const uint8_t *source, int sx, int sy, int sz,
                                    uint8_t *destination, int dx, int dy, int dz, int x1, int y1, int z1,
                                    int x2, int y2, int z2);

// ---- Journal records, undo log, single-cell changes and flows used by the edit paths -------

// Appends one journal record (nothing for a map without journal or uid <= 0).
void map_journal_update(map_struct *map, int uid, int x, int y, int z, int new_block, int old_block);
// Appends a record for every cell of the inclusive box whose block differs from `block`;
// called before the cells change.
void map_journal_update_fill(map_struct *map, int uid, int x1, int y1, int z1, int x2, int y2, int z2,
                             int block);
// The newest journal record of a cell with a non-zero uid into `record` (16 bytes); its uid, or 0.
int map_journal_get(map_struct *map, int x, int y, int z, uint8_t *record);
// Appends an undo record with the cell's old block to the session's undo log.
void map_undo_log(user_struct *session, int x, int y, int z, int old_block);
// Changes one cell (not to 0, not to what it holds) with journal record and broadcast; the
// acting uid goes out as the packet's extra byte.
int map_block_change(map_struct *map, int x, int y, int z, int block, int uid);
// Starts a flow of `block` owned by `uid` at the cell of the session's map; 0 when none starts.
int map_flow_start(user_struct *session, int x, int y, int z, int block, int uid);

// Zeroes the flow table (start-up).
void map_flow_initialize();
// Starts or polls the transfer of the session's map. With `start` set: marks the session
// busy, starts a send thread for it and returns 0 (a thread that cannot be created ends the
// server). With `start` clear: 1 when no send runs for the session any more, else 0. The
// caller starts a send only when none is running. Main thread.
int map_compress_send(user_struct *session, int start);
// Ends a session's left-over map compression state when it is torn down (after its send thread
// has let go): logs ERROR "Deallocated!" when a stream was still live. Main thread.
void map_compress_deallocate(user_struct *session);
// A map the session may be moved to other than `excluded`: the first other active map. None
// found: the session is disconnected ("I am unable to find an approprate map for you.") and the
// result is nullptr. Main thread.
map_struct *map_struct_find_appropriate(user_struct *session, map_struct *excluded);
// A client's block edit (an 8-byte edit request): tested, applied, journalled, broadcast to
// the map and undo-logged, or refused with the true cell sent back and a dialog (at most one a
// second; none when `quiet`, as for projectile hits). 0 when the cell is outside the map
// (nothing happens at all), else 1. Main thread.
int modify_client_map(user_struct *session, const uint8_t *request, int quiet);
// A client's cuboid fill (a fill request of `length` bytes): clamped to the map, checked
// against the rank's fill limits and every cell's permission, journalled, applied and
// broadcast; or refused with a dialog and the true contents sent back. 0 when the payload is
// shorter than 13 bytes, else 1. Main thread.
int map_client_fill(user_struct *session, const uint8_t *request, int length);
// A client's compressed region upload in one PACKET_MAP_DATA (`length` payload bytes: six
// corners, then a zlib stream of the box). Checked, applied and broadcast, or refused with the
// true contents sent back. Main thread.
void map_update_compressed_data(user_struct *session, const uint8_t *payload, int length);
// The same for an upload collected in the packet buffer (`length` bytes of zlib stream) with
// the corners of PACKET_BUFFER_IS_MAP_DATA; the change can be undone. Main thread.
void map_update_compressed_data_with_coordinates(user_struct *session, const uint8_t *buffer, int length,
                                                 int x1, int y1, int z1, int x2, int y2, int z2);
// Advances the paced region work of every player (boxes being sent, uploads being applied) by
// a few milliseconds. Once per main-loop pass.
void map_region_jobs_proc();
// 1 while large box sends or uploads are still being spread over passes.
int map_region_jobs_pending();
// Drops the paced region work of a session that is being released. Main thread.
void map_region_jobs_cancel(user_struct *session);
// Explodes the block at a cell.
void map_explosion(user_struct *session, int x, int y, int z);
// Advances all flows; every main-loop pass.
void map_flow_proc();
// A projectile of block `projectile_block` hit the cell (x, y, z) of the session's map: ignored
// outside the map; an explosive block there explodes, otherwise a damaging projectile turns the
// cell into air through the client edit path with the server flag.
void map_projectile_block_hit(user_struct *session, int x, int y, int z, int projectile_block);
// The map's scale in meters per block as stored (0 for none or an unset map).
double map_scale_get(const map_struct *map);
// 1 when the map is divided into per-player plots (an area map), 0 otherwise or for none.
int map_is_area_map(const map_struct *map);
