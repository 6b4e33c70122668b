// Script functions about maps and palettes: reading and changing map fields and cells,
// replacing blocks, spheres, regions, loading, unloading, creating and saving maps, loading
// palettes.
//
// A "map file" parameter names a loaded map by its file name (any case). Map, region and
// palette names from scripts name files directly in the server's map and palette directories,
// like the operator commands' names: a name with a path or a ".." step is refused.
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "scripting/lua_internal.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_draw.h"
#include "world/map_journal.h"

namespace {

// ---- Map fields -------------------------------------------------------------------------------

// zav_map_get(map id, field): the field of the loaded map in that slot; nothing for an unknown
// field or a slot without a loaded map.
int lua_map_get(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_get");
    int id = 0;
    const char *field = nullptr;
    if (!lua_parameter_expand(state, "lua_map_get", "ns", &id, &field)) return 0;
    map_struct *map = map_by_slot(id);
    if (!map || !map->active) {
        log_printf(nullptr, LOG_WARNING, "lua_map_get: map id %i is not loaded.", id);
        return 0;
    }
    if (strcmp(field, "dimension.x") == 0) {
        lua_pushinteger(state, map->dimension_x);
    } else if (strcmp(field, "dimension.y") == 0) {
        lua_pushinteger(state, map->dimension_y);
    } else if (strcmp(field, "dimension.z") == 0) {
        lua_pushinteger(state, map->dimension_z);
    } else if (strcmp(field, "sealevel") == 0) {
        lua_pushinteger(state, map->sealevel);
    } else if (strcmp(field, "file") == 0) {
        lua_pushlstring(state, map->file, strnlen(map->file, sizeof map->file));
    } else if (strcmp(field, "build_rank_name") == 0) {
        lua_pushlstring(state, map->minimum_build_rank_name,
                        strnlen(map->minimum_build_rank_name, sizeof map->minimum_build_rank_name));
    } else if (strcmp(field, "block_palette_name") == 0) {
        lua_pushlstring(state, map->block_palette_name, strnlen(map->block_palette_name, sizeof map->block_palette_name));
    } else if (strcmp(field, "scale") == 0) {
        lua_pushnumber(state, map->scale);
    } else {
        log_printf(nullptr, LOG_WARNING, "lua_map_get: %s is unknown.", field);
        return 0;
    }
    return 1;
}

// zav_map_set(map file, field, value): 1 written, 0 for an unknown field (or a file name that
// would leave the map directory), nothing when the map is not loaded. Every write marks the map
// changed, so the next save keeps it.
int lua_map_set(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_set");
    const char *file = nullptr, *field = nullptr, *value = nullptr;
    if (!lua_parameter_expand(state, "lua_map_set", "ss?", &file, &field, &value)) return 0;
    map_struct *map = map_struct_find_by_filename(file);
    if (!map) {
        log_printf(nullptr, LOG_WARNING, "lua_map_set: The map file %s is not loaded.", file);
        return 0;
    }
    if (strcmp(field, "sealevel") == 0) {
        map->sealevel = lua_text_to_int(value);
    } else if (strcmp(field, "spawn_x") == 0) {
        map->spawn_x = static_cast<float>(lua_text_to_number(value));
    } else if (strcmp(field, "spawn_y") == 0) {
        map->spawn_y = static_cast<float>(lua_text_to_number(value));
    } else if (strcmp(field, "spawn_z") == 0) {
        map->spawn_z = static_cast<float>(lua_text_to_number(value));
    } else if (strcmp(field, "spawn_u") == 0) {
        map->spawn_u = static_cast<float>(lua_text_to_number(value));
    } else if (strcmp(field, "spawn_v") == 0) {
        map->spawn_v = static_cast<float>(lua_text_to_number(value));
    } else if (strcmp(field, "file") == 0) {
        char name[MAP_FILE_SIZE - 1];
        _strncpy(name, value, sizeof name);
        if (!map_file_name_valid(name)) {
            log_printf(nullptr, LOG_WARNING, "lua_map_set: [%s] is not a valid map file name", name);
            lua_pushnumber(state, 0);
            return 1;
        }
        _strncpy(map->file, name, sizeof map->file);
    } else if (strcmp(field, "build_rank_name") == 0) {
        _strncpy(map->minimum_build_rank_name, value, sizeof map->minimum_build_rank_name);
        // The rank takes effect at once; an unknown rank means the default rank, as at load.
        map->minimum_build_rank = rank_find_struct_by_name(map->minimum_build_rank_name);
        if (!map->minimum_build_rank) map->minimum_build_rank = rank_find_struct_by_name(config.default_rank_name);
    } else if (strcmp(field, "scale") == 0) {
        double scale = lua_text_to_number(value);
        if (scale < MAP_SCALE_MIN) scale = MAP_SCALE_MIN;
        if (scale > MAP_SCALE_MAX) scale = MAP_SCALE_MAX;
        map->scale = static_cast<float>(scale);
    } else if (strcmp(field, "block_palette_name") == 0) {
        _strncpy(map->block_palette_name, value, sizeof map->block_palette_name);
    } else {
        log_printf(nullptr, LOG_WARNING, "lua_map_set: Unknown variable [%s]", field);
        lua_pushnumber(state, 0);
        return 1;
    }
    map->save_counter = 1;
    lua_pushnumber(state, 1);
    return 1;
}

// ---- Cells ------------------------------------------------------------------------------------

// zav_map_get_block(map file, x, y, z): the block there (256 or 257 outside the map).
int lua_map_get_block(lua_State *state) {
    const char *file = nullptr;
    int x = 0, y = 0, z = 0;
    if (!lua_parameter_expand(state, "lua_map_get_block", "snnn", &file, &x, &y, &z)) return 0;
    log_printf(nullptr, LOG_DEBUG, "lua_map_get_block  %ix%ix%i", x, y, z);
    map_struct *map = map_struct_find_by_filename(file);
    if (!map || !map->data) {
        log_printf(nullptr, LOG_WARNING, "lua_map_get_block: The map file %s is not loaded.", file);
        return 0;
    }
    lua_pushinteger(state, map_get(map, x, y, z));
    return 1;
}

// zav_map_modify_block(player, x, y, z, block): sets a cell of the player's map (no permission
// test, no journal) and shows it to everyone on that map.
int lua_map_modify_block(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_modify_block");
    const char *name = nullptr;
    int x = 0, y = 0, z = 0, block = 0;
    if (!lua_parameter_expand(state, "lua_map_modify_block", "snnnn", &name, &x, &y, &z, &block)) return 0;
    user_struct *session = lua_player_find(name);
    map_struct *map = lua_player_map(session);
    if (!map) {
        log_printf(nullptr, LOG_WARNING, "lua_map_modify_block: map file %s is not loaded.", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    if (!map_modify(map, x, y, z, block)) {
        lua_pushnumber(state, 0);
        return 1;
    }
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, block, 0));
    lua_pushnumber(state, 1);
    return 1;
}

// A block given to zav_map_replace_block: its number (low byte), or when that is 0 a block name
// of the map's palette; 0 when neither names a block.
int replace_block_value(map_struct *map, const char *text) {
    int block = lua_text_to_int(text) & 0xFF;
    if (block != 0) return block;
    return texture_block_by_description(map->palette, text) & 0xFF;
}

// One axis of the replace box: the end is held to the map, an end below its start becomes
// start + 1; the cells examined are start <= c < end inside the map.
void replace_axis(int start, int end, int size, int *from, int *to) {
    if (end > size) end = size;
    if (start > end) end = start + 1;
    *from = start < 0 ? 0 : start;
    *to = end > size ? size : end;
}

// zav_map_replace_block(map file, x1, y1, z1, x2, y2, z2, old block, new block).
int lua_map_replace_block(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_replace_block");
    const char *file = nullptr, *old_text = nullptr, *new_text = nullptr;
    int x1 = 0, y1 = 0, z1 = 0, x2 = 0, y2 = 0, z2 = 0;
    if (!lua_parameter_expand(state, "lua_map_replace_block", "snnnnnnss", &file, &x1, &y1, &z1, &x2, &y2, &z2,
                              &old_text, &new_text))
        return 0;
    map_struct *map = map_struct_find_by_filename(file);
    if (!map || !map->data) {
        log_printf(nullptr, LOG_WARNING, "lua_map_replace_block: Map %s is not loaded.", file);
        lua_pushnumber(state, 0);
        return 1;
    }
    int old_block = replace_block_value(map, old_text);
    if (old_block == 0) {
        log_printf(nullptr, LOG_WARNING, "lua_map_replace_block: old: %s is not a known block name, or number.",
                   old_text);
        lua_pushnumber(state, 0);
        return 1;
    }
    int new_block = replace_block_value(map, new_text);
    if (new_block == 0) {
        log_printf(nullptr, LOG_WARNING, "lua_map_replace_block: new: %s is not a known block name, or number.",
                   new_text);
        lua_pushnumber(state, 0);
        return 1;
    }
    int xa, xb, ya, yb, za, zb;
    replace_axis(x1, x2, map->dimension_x, &xa, &xb);
    replace_axis(y1, y2, map->dimension_y, &ya, &yb);
    replace_axis(z1, z2, map->dimension_z, &za, &zb);
    long long examined = 0;
    for (int z = za; z < zb; z++) {
        for (int x = xa; x < xb; x++) {
            for (int y = ya; y < yb; y++) {
                if (map_get(map, x, y, z) == old_block) (void)map_block_change(map, x, y, z, new_block, 0);
            }
            examined += yb - ya;
            // A box the size of the map takes long: it ends with the script's time budget.
            if (examined >= LUA_CELLS_PER_TIME_CHECK) {
                examined = 0;
                if (lua_time_left() < 0) lua_time_up(state);
            }
        }
    }
    lua_pushnumber(state, 1);
    return 1;
}

// zav_map_draw_sphere(map file, x, y, z, radius, block): drawn as the console would, standing
// on that map.
int lua_map_draw_sphere(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_draw_sphere");
    const char *file = nullptr;
    int x = 0, y = 0, z = 0, radius = 0, block = 0;
    if (!lua_parameter_expand(state, "lua_map_draw_sphere", "snnnnn", &file, &x, &y, &z, &radius, &block)) return 0;
    map_struct *map = map_struct_find_by_filename(file);
    if (!map || !map->data) {
        log_printf(nullptr, LOG_WARNING, "lua_map_draw_sphere: map file %s is not loaded", file);
        lua_pushnumber(state, 0);
        return 1;
    }
    // A copy of the console session bound to the map draws it.
    user_struct drawer = user[0];
    drawer.map = map;
    int result = map_draw_sphere(&drawer, x, y, z, radius, block);
    lua_pushnumber(state, result);
    return 1;
}

// ---- Regions ----------------------------------------------------------------------------------

// The region functions: (region, map file, x1, y1, z1, x2, y2, z2) for both, the map being
// the source of a save and the destination of a load; `missing` holds one "%s" for the map.
int map_region(lua_State *state, const char *function, const char *missing,
               int (*operation)(map_struct *, const char *, int, int, int, int, int, int)) {
    log_printf(nullptr, LOG_DEBUG, "%s", function);
    const char *region = nullptr, *file = nullptr;
    int x1 = 0, y1 = 0, z1 = 0, x2 = 0, y2 = 0, z2 = 0;
    if (!lua_parameter_expand(state, function, "ssnnnnnn", &region, &file, &x1, &y1, &z1, &x2, &y2, &z2)) return 0;
    map_struct *map = map_struct_find_by_filename(file);
    if (!map || !map->data) {
        lua_log_missing(missing, file);
        lua_pushnumber(state, 0);
        return 1;
    }
    lua_pushnumber(state, operation(map, region, x1, y1, z1, x2, y2, z2));
    return 1;
}

// zav_map_region_save(region, source map file, x1, y1, z1, x2, y2, z2).
int lua_map_region_save(lua_State *state) {
    // A script replaces an earlier region file but never a map's file.
    return map_region(state, "lua_map_region_save", "lua_map_region_save: Source map %s is not loaded.",
                      [](map_struct *map, const char *region, int x1, int y1, int z1, int x2, int y2, int z2) {
                          return map_region_save(map, region, x1, y1, z1, x2, y2, z2, 0);
                      });
}

// zav_map_region_load(region, destination map file, x1, y1, z1, x2, y2, z2): the same order
// as zav_map_region_save.
int lua_map_region_load(lua_State *state) {
    return map_region(state, "lua_map_region_load", "lua_map_region_load: destination map %s is not loaded.",
                      map_region_load);
}

// ---- Loading, unloading, creating, saving -----------------------------------------------------

// zav_map_load(map file): loads the map into its own slot or a free one as an ordinary map;
// 1 (also when the file fails to load), 0 when no slot is free.
int lua_map_load(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_load");
    const char *file = nullptr;
    if (!lua_parameter_expand(state, "lua_map_load", "s", &file)) return 0;
    map_struct *map = map_struct_find_by_name(file);
    if (!map) map = map_struct_find_empty();
    if (!map) {
        log_printf(nullptr, LOG_WARNING, "Map %s could not be loaded.", file);
        lua_pushnumber(state, 0);
        return 1;
    }
    int previous = map->area_map;
    map->area_map = 0;
    if (!map_load_file(map->id, file) && map->active) map->area_map = previous; // the loaded map keeps its kind
    lua_pushnumber(state, 1);
    return 1;
}

// zav_map_unload(map name or file): 1 unloaded, 0 not found or not unloaded, nothing when it is
// the only map loaded.
int lua_map_unload(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_unload");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_map_unload", "s", &name)) return 0;
    if (map_count_active() < 2) {
        log_printf(nullptr, LOG_WARNING, "lua_map_unload: I can't unload the only loaded map.");
        return 0;
    }
    map_struct *map = map_struct_find_by_name(name);
    if (!map || !map->active) map = map_struct_find_by_filename(name);
    if (!map) {
        log_printf(nullptr, LOG_WARNING, "There is no loaded map with the filename [%s]", name);
        lua_pushnumber(state, 0);
        return 1;
    }
    // The console stands on a map too; it moves to another one like the players do.
    if (user[0].map == map) {
        for (map_struct &other : map_array) {
            if (other.active && &other != map && other.data) {
                user[0].map = &other;
                break;
            }
        }
    }
    lua_pushnumber(state, map_unload(map) ? 1 : 0);
    return 1;
}

constexpr int CREATE_AREAS = 5;        // plots per row and column of a new area map
constexpr int CREATE_AREA_BORDER = 8;  // walkway width of a new area map
constexpr int CREATE_AREA_MARGIN = 48; // x and y size a new area map keeps for its walkways
constexpr int CREATE_AREA_ALIGN = 32;  // area map sizes are multiples of this

// true when a map of these sizes can be held and written.
bool create_size_usable(long long x, long long y, long long z, long long sealevel) {
    if (x < 1 || y < 1 || z < 1 || x > MAP_DIMENSION_MAX || y > MAP_DIMENSION_MAX || z > MAP_DIMENSION_MAX)
        return false;
    if (sealevel < 0 || sealevel > MAP_DIMENSION_MAX) return false;
    return static_cast<uint64_t>(x) * static_cast<uint64_t>(y) * static_cast<uint64_t>(z) <= MAP_CELLS_MAX;
}

// Frees what the slot took while the map was made; the slot stays free.
void create_release(map_struct *map) {
    if (map->data) _free(map->data);
    map->data = nullptr;
    map->data_length = 0;
    map->save_counter = 0;
    map->file[0] = '\0';
}

// zav_map_create(file, x, y, z, sea level, scale, dirt block, grass block, area map): writes a new
// map (not loaded). 1 created, 0 not.
int lua_map_create(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_create");
    const char *file = nullptr, *dirt_name = nullptr, *grass_name = nullptr;
    int size_x = 0, size_y = 0, size_z = 0, sealevel = 0, area_map = 0;
    float scale = 0;
    if (!lua_parameter_expand(state, "lua_map_create", "snnnnfssn", &file, &size_x, &size_y, &size_z, &sealevel,
                              &scale, &dirt_name, &grass_name, &area_map))
        return 0;
    map_struct *map = map_struct_find_empty();
    if (!map) {
        log_printf(nullptr, LOG_WARNING, "map_create: Map table is full.  Please unload a map first.");
        lua_pushnumber(state, 0);
        return 1;
    }
    palette_struct *palette = nullptr;
    for (int index = 0; index < PALETTE_MAX && !palette; index++) palette = texture_palette_by_index(index);
    if (!palette) {
        log_printf(nullptr, LOG_WARNING, "map_create: No block palettes are defined; map not created.");
        lua_pushnumber(state, 0);
        return 1;
    }
    if (!map_file_name_valid(file)) {
        log_printf(nullptr, LOG_WARNING, "map_create: [%s] is not a valid map file name", file);
        lua_pushnumber(state, 0);
        return 1;
    }
    int dirt = texture_block_by_description(palette, dirt_name) & 0xFF;
    int grass = texture_block_by_description(palette, grass_name) & 0xFF;
    if (!(scale >= MAP_SCALE_MIN)) { // NaN too
        log_printf(nullptr, LOG_WARNING, "map_create: map scale must be at least 0.1.  Defaulting to 0.1");
        scale = MAP_SCALE_MIN;
    } else if (scale > MAP_SCALE_MAX) {
        log_printf(nullptr, LOG_WARNING, "map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0");
        scale = MAP_SCALE_MAX;
    }

    long long x = size_x, y = size_y, z = size_z;
    int area_x = 0, area_y = 0;
    if (area_map) {
        area_x = (size_x - CREATE_AREA_MARGIN) / CREATE_AREAS;
        area_y = (size_y - CREATE_AREA_MARGIN) / CREATE_AREAS;
        x = CREATE_AREA_BORDER * (CREATE_AREAS + 1LL) + CREATE_AREAS * static_cast<long long>(area_x);
        y = CREATE_AREA_BORDER * (CREATE_AREAS + 1LL) + CREATE_AREAS * static_cast<long long>(area_y);
        x -= x % CREATE_AREA_ALIGN;
        y -= y % CREATE_AREA_ALIGN;
        z -= z % CREATE_AREA_ALIGN;
    }
    if ((area_map && (area_x < 1 || area_y < 1)) || !create_size_usable(x, y, z, sealevel)) {
        log_printf(nullptr, LOG_WARNING, "map_create: a map of %ix%ix%i with sea level %i can't be made", size_x,
                   size_y, size_z, sealevel);
        lua_pushnumber(state, 0);
        return 1;
    }

    int id = map->id;
    create_release(map);
    *map = map_struct{};
    map->id = id;
    _strncpy(map->file, file, sizeof map->file);
    _strncpy(map->minimum_build_rank_name, MAP_DEFAULT_BUILD_RANK, sizeof map->minimum_build_rank_name);
    _strncpy(map->block_palette_name, texture_palette_name(palette), sizeof map->block_palette_name);
    map->map_journal = 0;
    map->dimension_x = size_x;
    map->dimension_y = size_y;
    map->dimension_z = size_z;
    map->sealevel = sealevel;
    map->scale = scale;
    map->spawn_x = static_cast<float>(size_x / 2);
    map->spawn_y = static_cast<float>(size_y / 2);
    map->spawn_z = static_cast<float>(sealevel + 1 + 1.6 / scale);
    map->dirt_block = static_cast<uint8_t>(dirt);
    map->grass_block = static_cast<uint8_t>(grass);
    map->border_block = static_cast<uint8_t>(grass);
    map->area_map = area_map ? 1 : 0;

    int written = 0;
    if (!area_map) {
        char path[MAP_FILE_SIZE + 8];
        snprintf(path, sizeof path, "%s/%s", MAP_DIRECTORY, file);
        if (file_exists(path)) {
            log_printf(nullptr, LOG_WARNING, "map_create: map file %s exists already", path);
            create_release(map);
            lua_pushnumber(state, 0);
            return 1;
        }
        // Generating writes the file; the save counter is clear once it is on disk.
        written = map_generate(map, MAP_BLOCK_AIR, map->dirt_block, map->grass_block) && map->save_counter == 0;
    } else {
        char directory[MAP_FILE_SIZE + 8], properties[MAP_FILE_SIZE + 20];
        snprintf(directory, sizeof directory, "%s/%s", AREA_DIRECTORY, file);
        snprintf(properties, sizeof properties, "%s/properties", directory);
        if (file_exists(properties)) {
            log_printf(nullptr, LOG_WARNING, "map_create: area map %s exists already", properties);
            create_release(map);
            lua_pushnumber(state, 0);
            return 1;
        }
        (void)easy_mkdir(AREA_DIRECTORY);
        (void)easy_mkdir(directory);
        map->dimension_x = static_cast<int>(x);
        map->dimension_y = static_cast<int>(y);
        map->dimension_z = static_cast<int>(z);
        map->area_num_x = map->area_num_y = CREATE_AREAS;
        map->area_border_size = CREATE_AREA_BORDER;
        map->area_x = static_cast<int16_t>(area_x);
        map->area_y = static_cast<int16_t>(area_y);
        map->area_count = CREATE_AREAS * CREATE_AREAS;
        written = map_area_save(map);
    }
    create_release(map);
    if (!written) {
        log_printf(nullptr, LOG_WARNING, "map_create: map %s could not be written", file);
        lua_pushnumber(state, 0);
        return 1;
    }
    log_printf(nullptr, LOG_NOTE, "Map %s has been created.  Use /map_load \"%s\" to load it.", file, file);
    lua_pushnumber(state, 1);
    return 1;
}

// zav_map_sync(): saves every changed map.
int lua_map_sync(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_sync");
    map_disk_sync();
    lua_pushnumber(state, 1);
    return 1;
}

// zav_palette_load(name): loads or reloads the palette in that directory.
int lua_palette_load(lua_State *state) {
    log_printf(nullptr, LOG_DEBUG, "lua_map_palette_load");
    const char *name = nullptr;
    if (!lua_parameter_expand(state, "lua_map_palette_load", "s", &name)) return 0;
    // The palette code refuses names with a path, a missing directory and a full table (with
    // "No space for more block palettes." at level 3).
    lua_pushnumber(state, texture_palette_load(name) ? 1 : 0);
    return 1;
}

const luaL_Reg map_functions[] = {
    {"zav_map_get", lua_map_get},
    {"zav_map_set", lua_map_set},
    {"zav_map_get_block", lua_map_get_block},
    {"zav_map_modify_block", lua_map_modify_block},
    {"zav_map_replace_block", lua_map_replace_block},
    {"zav_map_draw_sphere", lua_map_draw_sphere},
    {"zav_map_region_save", lua_map_region_save},
    {"zav_map_region_load", lua_map_region_load},
    {"zav_map_load", lua_map_load},
    {"zav_map_unload", lua_map_unload},
    {"zav_map_create", lua_map_create},
    {"zav_map_sync", lua_map_sync},
    {"zav_palette_load", lua_palette_load},
};

} // namespace

void lua_register_map_functions(lua_State *state) {
    for (const luaL_Reg &function : map_functions) lua_register(state, function.name, function.func);
}
