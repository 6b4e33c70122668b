// The map table: slots, lookups, cell access, generation, periodic saving and unloading.
#include "world/map.h"

#include <cstring>
#include <strings.h>
#include <type_traits>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/easy.h"
#include "core/log.h"
#include "palettes/texture.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map_compress.h"
#include "world/map_internal.h"
#include "world/map_journal.h"
#include "world/map_snapshot.h"

// The map table, indexed by slot; after map_initialize each entry's id equals its index, and the
// other map functions hand out pointers into it.
std::array<map_struct, MAP_MAX> map_array;
// map_initialize clears the table as bytes: a slot of zero bytes must be an empty slot.
static_assert(std::is_trivial_v<map_struct>);
// Per-session compression records, reset to their default value by map_initialize.
std::array<map_compress_send_struct, MAP_COMPRESS_SESSIONS> d_map_compress_send;

namespace {
uint64_t map_version_counter = 0; // versions are unique across maps and loads; main thread
} // namespace

void map_data_changed(map_struct *map) {
    // The counter is only ever pre-incremented, so the first version handed out is 1 and no two
    // changes of any maps share one. A snapshot or stream tagged with an older version can
    // therefore be told apart from the current cells.
    map->data_version = ++map_version_counter;
}

// The wait, detach and forget calls run before the bytes are zeroed because they are given the
// slot while it still holds its previous map's fields. After zeroing, id and scale are the only
// non-zero fields.
void map_initialize() {
    for (int i = 0; i < MAP_MAX; i++) {
        // Work still running for the slot's previous map ends first.
        (void)map_save_wait(&map_array[i]);
        map_snapshot_detach(&map_array[i]);
        map_stream_forget(&map_array[i]);
    }
    easy_zero_table(map_array.data(), sizeof map_array);
    for (int i = 0; i < MAP_MAX; i++) {
        map_array[i].id = i;
        // The scale starts at the lowest allowed value rather than the zero left by the byte
        // clear.
        map_array[i].scale = MAP_SCALE_MIN;
    }
    for (auto &record : d_map_compress_send) {
        record = map_compress_send_struct{};
    }
    // The flow table is reset last, once the maps it refers to are empty.
    map_flow_initialize();
}

// A linear count over all MAP_MAX slots of those whose active flag is non-zero.
int map_count_active() {
    int count = 0;
    for (const auto &map : map_array) {
        if (map.active) {
            count++;
        }
    }
    return count;
}

// First fit: the lowest inactive slot. A slot returned by map_create_with_blocks stays inactive
// until it is loaded, so a second call before that load returns the same slot.
map_struct *map_struct_find_empty() {
    for (auto &map : map_array) {
        if (!map.active) {
            return &map;
        }
    }
    return nullptr;
}

// Case-insensitive match, restricted to active maps.
map_struct *map_struct_find_by_filename(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (auto &map : map_array) {
        if (map.active && strcasecmp(map.file, name) == 0) {
            return &map;
        }
    }
    return nullptr;
}

// Unlike the filename lookup, this also matches inactive slots that still carry a name, such as a
// slot created by map_create_with_blocks and not yet loaded.
map_struct *map_struct_find_by_name(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (auto &map : map_array) {
        if (map.file[0] != '\0' && strcasecmp(map.file, name) == 0) {
            return &map;
        }
    }
    return nullptr;
}

map_struct *map_by_slot(int slot) {
    if (slot < 0 || slot >= MAP_MAX) {
        return nullptr;
    }
    return &map_array[slot];
}

// strnlen stops at MAP_FILE_SIZE, so a length of 256 means no terminator fits in `file`. A
// 255-character name passes and a 256-character name is refused.
int map_file_name_valid(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    size_t length = strnlen(name, MAP_FILE_SIZE);
    if (length >= static_cast<size_t>(MAP_FILE_SIZE)) {
        return 0;
    }
    // The name is joined to a directory: it must not climb out of it or into another one.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return 0;
    }
    for (size_t i = 0; i < length; i++) {
        if (name[i] == '/' || name[i] == '\\') {
            return 0;
        }
    }
    return 1;
}

// Returns 1 and stores the product in `cells` when `cells` is not null; callers that only need the
// check pass nullptr. Example: 1024 x 1024 x 192 = 201,326,592 cells, which is under 2^30 and
// accepted. 2048 x 2048 x 512 = 2^31, which is refused. Because of this cap, an accepted count
// also fits the 32-bit data_length.
int map_dimensions_cells(int dimension_x, int dimension_y, int dimension_z, int limit, uint64_t *cells) {
    if (dimension_x <= 0 || dimension_y <= 0 || dimension_z <= 0 || dimension_x > limit ||
        dimension_y > limit || dimension_z > limit) {
        return 0;
    }
    // Each factor is at most 65535, so the product of three fits in 64 bits.
    uint64_t product = static_cast<uint64_t>(dimension_x) * static_cast<uint64_t>(dimension_y) *
                       static_cast<uint64_t>(dimension_z);
    if (product > MAP_CELLS_MAX) {
        return 0;
    }
    if (cells != nullptr) {
        *cells = product;
    }
    return 1;
}

// data_length is left as it is; the callers shown set it to 0 themselves. Raising the version
// makes streams built from the old cells stale.
void map_data_free(map_struct *map) {
    // Copies still reading the array stop first, and whatever was made of the old cells is
    // no longer this map's.
    map_snapshot_detach(map);
    map_stream_forget(map);
    map_data_changed(map);
    // An array recorded as a file mapping is unmapped. Any other array is released with _free.
    if (map->data != nullptr && !map_data_unmap(map->data)) {
        _free(map->data);
    }
    map->data = nullptr;
}

namespace {
// Block arrays that are private mappings of their map files (how maps are loaded): the array,
// and the mapping's start and length. Main thread.
struct map_data_mapping {
    uint8_t *data;
    // start and length describe the whole mapping and are passed to munmap; data is kept as a
    // separate pointer from start.
    uint8_t *start;
    uint64_t length;
    // Device and inode identify the mapped file independently of the path it was opened by.
    dev_t device; // the mapped file
    ino_t inode;
};
std::vector<map_data_mapping> map_data_mappings;
} // namespace

// Records a new mapping. map_data_unmap later finds it by its data pointer, and
// map_data_file_mapped finds it by its file.
void map_data_mapped(uint8_t *data, uint8_t *start, uint64_t length, dev_t device, ino_t inode) {
    map_data_mappings.push_back(map_data_mapping{data, start, length, device, inode});
}

int map_data_mapped_count() {
    return static_cast<int>(map_data_mappings.size());
}

// Returns 1 when the open descriptor refers to a file that is currently mapped, compared by device
// and inode, so the same file reached through another path also matches. A negative descriptor or
// a failed fstat gives 0.
int map_data_file_mapped(int descriptor) {
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0)
        return 0;
    for (const map_data_mapping &mapping : map_data_mappings)
        if (mapping.device == status.st_dev && mapping.inode == status.st_ino)
            return 1;
    return 0;
}

// Linear search by array pointer; on a match the whole mapping is unmapped and its record removed.
// A result of 0 means the array was not a mapping, and map_data_free then frees it as heap memory.
int map_data_unmap(uint8_t *data) {
    for (size_t i = 0; i < map_data_mappings.size(); i++) {
        if (map_data_mappings[i].data == data) {
            munmap(map_data_mappings[i].start, map_data_mappings[i].length);
            map_data_mappings.erase(map_data_mappings.begin() + static_cast<long>(i));
            return 1;
        }
    }
    return 0;
}

// ---- Cells ------------------------------------------------------------------------------

// Offset of (x, y, z) in the block array, or -1 outside the map (or without a block array).
static int64_t map_cell_index(const map_struct *map, int x, int y, int z) {
    if (map == nullptr || map->data == nullptr) {
        return -1;
    }
    if (x < 0 || y < 0 || z < 0 || x >= map->dimension_x || y >= map->dimension_y || z >= map->dimension_z) {
        return -1;
    }
    // x varies fastest. Example on a 64 x 64 x 64 map: (1, 2, 3) gives 1 + 64 * (2 + 64 * 3) =
    // 12417.
    uint64_t index =
        static_cast<uint64_t>(x) +
        static_cast<uint64_t>(map->dimension_x) *
            (static_cast<uint64_t>(y) + static_cast<uint64_t>(map->dimension_y) * static_cast<uint64_t>(z));
    // Also guards against a block array shorter than the product of the dimensions.
    if (index >= map->data_length) {
        return -1;
    }
    return static_cast<int64_t>(index);
}

int map_get(const map_struct *map, int x, int y, int z) {
    int64_t index = map_cell_index(map, x, y, z);
    if (index < 0) {
        // Both outside values lie above any byte, so callers can tell them from real blocks.
        // Example with sealevel 32: z = -1 gives 257 and z = 64 gives 256. A map without a block
        // array also gets one of these two values.
        return (map != nullptr && z < map->sealevel) ? MAP_CELL_OUTSIDE_GROUND : MAP_CELL_OUTSIDE;
    }
    return map->data[index];
}

uint8_t *map_get_block_pointer(map_struct *map, int x, int y, int z) {
    int64_t index = map_cell_index(map, x, y, z);
    if (index < 0)
        return nullptr;
    // The one-cell write is announced before the pointer is returned, so a snapshot still copying
    // this region takes its cells first.
    map_cells_touch(map, static_cast<uint64_t>(index), 1);
    return map->data + index;
}

void map_set_modified(map_struct *map, int x, int y) {
    if (map == nullptr) {
        return;
    }
    // A save_counter of 1 marks the map as unsaved for the next sync. The version bump makes
    // existing snapshots and streams stale.
    map->save_counter = 1;
    map_data_changed(map);
    if (map->area_map) {
        int area = area_in(map, x, y);
        // A negative or out-of-range result from area_in marks no plot.
        if (area >= 0 && area < AREA_MAX) {
            map->areas[area].modified = 1;
        }
    }
}

int map_modify(map_struct *map, int x, int y, int z, int block) {
    // 0 (invalid) and anything above 255 are refused; 255 (air) is accepted.
    if (block < 1 || block > MAP_BLOCK_AIR) {
        return 0;
    }
    uint8_t *cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr) {
        return 0;
    }
    *cell = static_cast<uint8_t>(block);
    map_set_modified(map, x, y);
    return 1;
}

int map_violence_allowed(map_struct *map) {
    return map != nullptr ? map->violence : 0;
}

double map_scale_get(const map_struct *map) {
    // The stored float is widened to double; a missing map gives 0.
    return map != nullptr ? static_cast<double>(map->scale) : 0.0;
}

int map_is_area_map(const map_struct *map) {
    return map != nullptr && map->area_map ? 1 : 0;
}

// ---- Generating and creating ------------------------------------------------------------

void map_ground_fill(uint8_t *cells, int dimension_x, int dimension_y, int dimension_z, int sealevel,
                     uint8_t air, uint8_t fill, uint8_t top) {
    // layer is the number of cells in one z layer. Example for 64 x 64 x 64 with sealevel 32:
    // layers 0..30 get `fill`, layer 31 gets `top`, and layers 32..63 stay `air`.
    size_t layer = static_cast<size_t>(dimension_x) * static_cast<size_t>(dimension_y);
    memset(cells, air, layer * static_cast<size_t>(dimension_z));
    if (sealevel <= 1) {
        memset(cells, top, layer);
        return;
    }
    // Layers above the top of the map are not written.
    int top_layer = sealevel - 1;
    // With a sea level above the map, for example dimension_z 16 and sealevel 100, all 16 layers
    // are `fill` and no top layer is written.
    int fill_layers = top_layer < dimension_z ? top_layer : dimension_z;
    memset(cells, fill, layer * static_cast<size_t>(fill_layers));
    if (top_layer < dimension_z)
        memset(cells + layer * static_cast<size_t>(top_layer), top, layer);
}

int map_generate(map_struct *map, uint8_t air, uint8_t fill, uint8_t top) {
    if (map == nullptr) {
        return 0;
    }
    if (map->area_map) {
        log_printf(nullptr, LOG_NOTE, "Allocating area map '%s' [%ix%ix%i]", map->file, map->dimension_x,
                   map->dimension_y, map->dimension_z);
    } else {
        log_printf(nullptr, LOG_NOTE, "Creating map file '%s' [%ix%ix%i]", map->file, map->dimension_x,
                   map->dimension_y, map->dimension_z);
    }
    uint64_t cells = 0;
    // The dimensions are checked before map_data_free, so a refused map keeps its previous array.
    if (!map_dimensions_cells(map->dimension_x, map->dimension_y, map->dimension_z, MAP_DIMENSION_MAX,
                              &cells)) {
        log_printf(nullptr, LOG_ERROR, "Map %s dimensions are funky. [%ix%ix%i]", map->file, map->dimension_x,
                   map->dimension_y, map->dimension_z);
        return 0;
    }
    map_data_free(map);
    // data_length is cleared before allocating, so a failed allocation leaves a null array with
    // length 0.
    map->data_length = 0;
    map->data = static_cast<uint8_t *>(EASY_MALLOC(cells));
    if (map->data == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_generate: no memory for %llu cells of map %s",
                   static_cast<unsigned long long>(cells), map->file);
        return 0;
    }
    // The cast cannot truncate: map_dimensions_cells capped the count at 2^30.
    map->data_length = static_cast<uint32_t>(cells);
    map_blocks_advise(map->data, cells);
    map_ground_fill(map->data, map->dimension_x, map->dimension_y, map->dimension_z, map->sealevel, air, fill,
                    top);
    // Setting save_counter makes map_save write the new ground. map_create_with_blocks reads
    // save_counter afterwards and treats a non-zero value as a failed write, even though this
    // function still returns 1.
    map->save_counter = 1;
    if (!map_save(map)) {
        log_printf(nullptr, LOG_WARNING, "map_generate: map %s was generated but not saved", map->file);
    }
    return 1;
}

// Block number of a palette lookup as a ground block: anything that is no block becomes 1.
static uint8_t map_ground_block(int block) {
    // Both 0 and 255 (air) fall back to 1, as does any out-of-range value such as 300.
    return (block >= 1 && block < MAP_BLOCK_AIR) ? static_cast<uint8_t>(block) : 1;
}

int map_create_with_blocks(const char *file, int dimension_x, int dimension_y, int dimension_z, int sealevel,
                           const char *palette_name, uint8_t dirt, uint8_t grass, uint8_t border) {
    // Every check comes before the slot is touched, so a refused request leaves the slot as it
    // was.
    map_struct *map = map_struct_find_empty();
    if (map == nullptr) {
        log_printf(nullptr, LOG_WARNING, "Map table is full.  Please unload a map first.");
        return -1;
    }
    if (!map_file_name_valid(file)) {
        log_printf(nullptr, LOG_WARNING, "map_create: [%s] is not a valid map file name", file ? file : "");
        return -1;
    }
    if (!map_dimensions_cells(dimension_x, dimension_y, dimension_z, MAP_DIMENSION_MAX, nullptr) ||
        sealevel < 0 || sealevel > MAP_DIMENSION_MAX) {
        log_printf(nullptr, LOG_WARNING, "map_create: a map of %ix%ix%i with sea level %i can't be made",
                   dimension_x, dimension_y, dimension_z, sealevel);
        return -1;
    }
    map_data_free(map);
    map->dirt_block = map_ground_block(dirt);
    map->grass_block = map_ground_block(grass);
    map->border_block = map_ground_block(border);
    _strncpy(map->file, file, sizeof(map->file));
    _strncpy(map->minimum_build_rank_name, MAP_DEFAULT_BUILD_RANK, sizeof(map->minimum_build_rank_name));
    _strncpy(map->block_palette_name, palette_name ? palette_name : MAP_DEFAULT_PALETTE,
             sizeof(map->block_palette_name));
    map->dimension_x = dimension_x;
    map->dimension_y = dimension_y;
    map->dimension_z = dimension_z;
    map->sealevel = sealevel;
    map->scale = MAP_SCALE_MIN;
    map->map_journal = 0;
    map->area_map = 0;
    // A new map starts without the leftovers of a map that used the slot before.
    map->violence = 0;
    map->area_num_x = map->area_num_y = map->area_border_size = map->area_x = map->area_y = 0;
    map->area_volume = 0;
    map->area_count = 0;
    // Integer division puts the spawn at the centre, rounded down (a width of 63 gives 31), and 24
    // cells above sea level.
    map->spawn_x = static_cast<float>(dimension_x / 2);
    map->spawn_y = static_cast<float>(dimension_y / 2);
    map->spawn_z = static_cast<float>(sealevel + 24);
    int generated = map_generate(map, MAP_BLOCK_AIR, map->dirt_block, map->grass_block);
    // The file holds the map now; the caller loads it, so the block array is not kept twice.
    map_data_free(map);
    map->data_length = 0;
    // Clearing the name on failure hides the slot from map_struct_find_by_name again.
    if (!generated || map->save_counter != 0) {
        // Not generated or not written: there is no file for the caller to load.
        map->save_counter = 0;
        map->file[0] = '\0';
        return -1;
    }
    return map->id;
}

int map_create(const char *file, int dimension_x, int dimension_y, int dimension_z, int sealevel) {
    // The table is checked before the palette lookups so that a full table gives its own message;
    // map_create_with_blocks checks it again.
    if (map_struct_find_empty() == nullptr) {
        log_printf(nullptr, LOG_WARNING, "Map table is full.  Please unload a map first.");
        return -1;
    }
    palette_struct *palette = texture_palette_by_index(0);
    if (palette == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_create: No block palettes are defined; map not created.");
        return -1;
    }
    // Whatever the description lookup returns that is not a block from 1 to 254 becomes block 1.
    uint8_t dirt = map_ground_block(texture_block_by_description(palette, "dirt"));
    uint8_t grass = map_ground_block(texture_block_by_description(palette, "grass"));
    uint8_t border = map_ground_block(texture_block_by_description(palette, "sidewalk"));
    return map_create_with_blocks(file, dimension_x, dimension_y, dimension_z, sealevel,
                                  texture_palette_name(palette), dirt, grass, border);
}

// ---- Saving and unloading ----------------------------------------------------------------

void map_disk_sync() {
    for (auto &map : map_array) {
        (void)map_save_wait(&map);
        if (!map.active || map.save_counter == 0) {
            continue;
        }
        log_printf(nullptr, LOG_DEBUG, "save map %s", map.file);
        // A failed save keeps save_counter set, so the next sync tries again.
        if (map_save(&map)) {
            map.save_counter = 0;
        }
        // The journal is flushed whether or not the save succeeded.
        if (map.journal_file != nullptr) {
            fflush(map.journal_file);
        }
    }
}

void map_disk_sync_background() {
    // Polling first collects finished worker saves, which may mark their maps unsaved again,
    // before this pass decides which maps to start.
    map_save_poll();
    for (auto &map : map_array) {
        if (!map.active) {
            continue;
        }
        // A map whose save is still running keeps its save_counter and is looked at again on a
        // later pass.
        if (map.save_counter != 0 && !map_save_running(&map)) {
            log_printf(nullptr, LOG_DEBUG, "save map %s", map.file);
            (void)map_save_start(&map);
        }
        if (map.journal_file != nullptr) {
            fflush(map.journal_file);
        }
    }
}

void map_sessions_count(const map_struct *map, int *players, int *sending) {
    *players = 0;
    *sending = 0;
    // Slot 0 is not counted. Both output pointers must be non-null.
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &session = user[slot];
        if (session.map == map && session.current_mode != MODE_FREE &&
            session.current_mode != MODE_DISCONNECTING) {
            (*players)++;
        }
        // A send keeps reading the map it started with until it notices the session moved.
        if (map_compress_send_reads(&session, map)) {
            (*sending)++;
        }
    }
}

map_struct *map_struct_find_appropriate(user_struct *session, map_struct *excluded) {
    for (auto &candidate : map_array) {
        // Requiring a block array skips slots that are active but hold no cells.
        if (candidate.active && &candidate != excluded && candidate.data != nullptr) {
            return &candidate;
        }
    }
    user_disconnect(session, 1, 0, "I am unable to find an approprate map for you.");
    return nullptr;
}

int map_unload(map_struct *map) {
    if (map == nullptr) {
        return 0;
    }
    // A take-back or journal lookup running on the map needs it (and its journal) until it ends.
    if (map_journal_busy(map)) {
        log_printf(nullptr, LOG_WARNING, "map_unload: %s has journal work running; it stays loaded",
                   map->file);
        return 0;
    }
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[slot];
        if (session->map != map || session->current_mode == MODE_FREE ||
            session->current_mode == MODE_DISCONNECTING) {
            continue;
        }
        // The map being unloaded is excluded as a target. When no other map exists, the session is
        // disconnected instead of moved.
        map_struct *target = map_struct_find_appropriate(session, map);
        if (target != nullptr) {
            (void)user_map_switch(session, target->file);
        }
    }
    // Transfers of this map deliver a compressed snapshot, never the block array itself: the
    // sessions that were moved end theirs at their next step.
    int players = 0, sending = 0;
    map_sessions_count(map, &players, &sending);
    if (players > 0) {
        log_printf(nullptr, LOG_WARNING, "map_unload: %s still has %i players; it stays loaded", map->file,
                   players);
        return 0;
    }
    (void)map_save_wait(map);
    map->save_counter = 1;
    if (!map_save(map)) {
        log_printf(nullptr, LOG_ERROR, "map_unload: %s could not be saved; it stays loaded", map->file);
        return 0;
    }
    // The journal and the block array are released only after a successful save, so a failed save
    // leaves the map fully loaded.
    map_journal_close(map);
    map_data_free(map);
    map->data_length = 0;
    // An empty name and a cleared active flag make the slot free for map_struct_find_empty and
    // invisible to both lookups.
    map->file[0] = '\0';
    map->active = 0;
    return 1;
}

// Unlike map_disk_sync, this saves every active map regardless of save_counter. A failed save is
// logged, the journal is still closed and the loop moves on; the block arrays are not freed here.
void map_close_all() {
    for (auto &map : map_array) {
        (void)map_save_wait(&map);
        if (!map.active) {
            continue;
        }
        if (!map_save(&map)) {
            log_printf(nullptr, LOG_ERROR, "map_close_all: %s could not be saved", map.file);
        }
        map_journal_close(&map);
    }
}
