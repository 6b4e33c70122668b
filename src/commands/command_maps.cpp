// The map commands: switching maps, listing them, creating, unloading, backing up and syncing
// map files.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

#include "commands/command.h"
#include "commands/command_map_helpers.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "palettes/texture.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace {

constexpr int MAP_CREATE_TOKENS_MAX = 32; // words of a /map_create line
constexpr int MAP_CREATE_FILE_SIZE = 32;  // --filename: at most 31 characters
constexpr int MAP_CREATE_SIZE_X = 1536;   // a new map without --dimensions
constexpr int MAP_CREATE_SIZE_Y = 1536;
constexpr int MAP_CREATE_SIZE_Z = 192;
constexpr int MAP_CREATE_SEALEVEL = 64;
constexpr float MAP_CREATE_SPAWN_X = 768.0f; // where a new map's players appear
constexpr float MAP_CREATE_SPAWN_Y = 768.0f;
constexpr float MAP_CREATE_SPAWN_Z = 100.0f;
constexpr int MAP_CREATE_SPAWN_ABOVE_GROUND = 24; // spawn height over the ground when moved inside
constexpr int MAP_CREATE_AREA_NUM = 5;            // plots per row and column
constexpr int MAP_CREATE_AREA_BORDER = 8;         // walkway width
constexpr int MAP_CREATE_AREA_SIZE = 400;         // plot edge in cells
constexpr int MAP_AREA_ALIGN = 32;                // area map sizes are multiples of this
constexpr int MAP_AREA_FIELD_MAX = 32767;         // the plot fields are 16-bit signed

constexpr const char *MAP_CREATE_USAGE =
    "usage: /map_create <--dimensions XxYxZxSEALEVEL> <--filename filename>\t\t[--scale [0.1-1.0]] "
    "[--default_rank_name name]  [--block_palette_name name]\t\t[--map_journal [0||1]] [--dirt name] "
    "[--grass name] [--area_map <0|1>]";

// The argument text, trimmed; empty when there is none.
std::string maps_argument(const char *arguments) {
    std::vector<char> text(strlen(arguments ? arguments : "") + 1);
    _strncpy(text.data(), arguments ? arguments : "", text.size());
    strim("lr", text.data());
    return std::string(text.data());
}

// A map's scale from text: below 0.1 (or no number at all) gives 0.1 and above 1.0 gives 1.0,
// each with its warning.
float maps_scale(const char *text) {
    double value = strtod(text, nullptr);
    if (!std::isfinite(value) || value < static_cast<double>(MAP_SCALE_MIN)) {
        log_printf(nullptr, LOG_WARNING,
                   "command_map_create: map scale must be at least 0.1.  Defaulting to 0.1");
        return MAP_SCALE_MIN;
    }
    if (value > static_cast<double>(MAP_SCALE_MAX)) {
        log_printf(nullptr, LOG_WARNING,
                   "command_map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0");
        return MAP_SCALE_MAX;
    }
    return static_cast<float>(value);
}

// The first loaded palette in slot order, or nullptr.
palette_struct *maps_first_palette() {
    for (int index = 0; index < PALETTE_MAX; index++) {
        if (palette_struct *palette = texture_palette_by_index(index))
            return palette;
    }
    return nullptr;
}

// Everything /map_create gathers before it writes a file.
struct map_create_request {
    char file[MAP_CREATE_FILE_SIZE] = "";
    char minimum_build_rank_name[MAP_NAME_FIELD_SIZE] = "";
    char block_palette_name[MAP_NAME_FIELD_SIZE] = "";
    float scale = MAP_SCALE_MIN;
    int map_journal = 0;
    int area_map = 0;
    int dimension_x = MAP_CREATE_SIZE_X;
    int dimension_y = MAP_CREATE_SIZE_Y;
    int dimension_z = MAP_CREATE_SIZE_Z;
    int sealevel = MAP_CREATE_SEALEVEL;
    int grass_block = 1;
    int dirt_block = 1;
    int border_block = 1;
    int area_num_x = MAP_CREATE_AREA_NUM;
    int area_num_y = MAP_CREATE_AREA_NUM;
    int area_border_size = MAP_CREATE_AREA_BORDER;
    int area_x = MAP_CREATE_AREA_SIZE;
    int area_y = MAP_CREATE_AREA_SIZE;
};

// Reads the "XxYxZxSEALEVEL" of --dimensions; missing numbers read 0.
void map_create_dimensions(map_create_request &request, const char *value) {
    std::vector<char> text(strlen(value) + 1);
    _strncpy(text.data(), value, text.size());
    char *fields[4] = {nullptr, nullptr, nullptr, nullptr};
    int count = csv_parse(text.data(), 'x', fields, 4);
    int numbers[4] = {0, 0, 0, 0};
    for (int i = 0; i < count && i < 4; i++)
        numbers[i] = command_int(fields[i]);
    request.dimension_x = numbers[0];
    request.dimension_y = numbers[1];
    request.dimension_z = numbers[2];
    request.sealevel = numbers[3];
}

// The ground block options of /map_create.
enum map_create_ground { MAP_CREATE_DIRT, MAP_CREATE_GRASS, MAP_CREATE_BORDER };

// Looks a ground block up in the palette; false (and the session told) when it gives no block.
bool map_create_block(user_struct *session, palette_struct *palette, const char *value,
                      map_create_ground which, int *block) {
    int found = texture_block_by_description(palette, value);
    if (found >= 1) {
        *block = found;
        return true;
    }
    if (which == MAP_CREATE_DIRT)
        command_message(session, MESSAGE_NOTICE, "map_create (--dirt): \"%s\" does not exist in the palette.",
                        value);
    else if (which == MAP_CREATE_GRASS)
        command_message(session, MESSAGE_NOTICE, "map_create (--grass) \"%s\" does not exist in the palette.",
                        value);
    else
        command_message(session, MESSAGE_NOTICE,
                        "map_create (--border) \"%s\" does not exist in the palette.", value);
    return false;
}

// Applies the "--name value" options of the tokens; false when one of them stopped the command
// (the session has been told).
bool map_create_options(user_struct *session, palette_struct *palette, char **tokens, int count,
                        map_create_request &request) {
    for (int i = 0; i < count; i++) {
        const char *token = tokens[i];
        if (strncmp(token, "--", 2) != 0)
            continue;
        if (i + 1 >= count)
            break; // an option without its value is ignored
        const char *option = token + 2;
        const char *value = tokens[++i];
        if (strcmp(option, "filename") == 0) {
            _strncpy(request.file, value, sizeof request.file);
        } else if (strcmp(option, "minimum_build_rank_name") == 0) {
            _strncpy(request.minimum_build_rank_name, value, sizeof request.minimum_build_rank_name);
        } else if (strcmp(option, "area_map") == 0) {
            request.area_map = config_logic_symbol(value);
        } else if (strcmp(option, "block_palette_name") == 0) {
            _strncpy(request.block_palette_name, value, sizeof request.block_palette_name);
        } else if (strcmp(option, "scale") == 0) {
            request.scale = maps_scale(value);
        } else if (strcmp(option, "map_journal") == 0) {
            request.map_journal = config_logic_symbol(value);
        } else if (strcmp(option, "dimensions") == 0) {
            map_create_dimensions(request, value);
        } else if (strcmp(option, "dirt") == 0) {
            if (!map_create_block(session, palette, value, MAP_CREATE_DIRT, &request.dirt_block))
                return false;
        } else if (strcmp(option, "grass") == 0) {
            if (!map_create_block(session, palette, value, MAP_CREATE_GRASS, &request.grass_block))
                return false;
        } else if (strcmp(option, "border") == 0) {
            if (!map_create_block(session, palette, value, MAP_CREATE_BORDER, &request.border_block))
                return false;
        } else if (strcmp(option, "area_num_x") == 0) {
            request.area_num_x = command_int(value);
        } else if (strcmp(option, "area_num_y") == 0) {
            request.area_num_y = command_int(value);
        } else if (strcmp(option, "area_border_size") == 0) {
            request.area_border_size = command_int(value);
        } else if (strcmp(option, "area_x") == 0) {
            request.area_x = command_int(value);
        } else if (strcmp(option, "area_y") == 0) {
            request.area_y = command_int(value);
        }
        // Any other option is skipped together with its value.
    }
    return true;
}

// Rounds a non-negative size down to a multiple of 32 (area maps).
long long map_create_aligned(long long size) {
    return size < 0 ? 0 : size - size % MAP_AREA_ALIGN;
}

// true when a map of these dimensions can be held and written: every dimension 1..65535, the
// sea level 0..65535, and the block array within the largest map.
bool map_create_size_usable(long long x, long long y, long long z, long long sealevel) {
    if (x < 1 || y < 1 || z < 1 || x > MAP_DIMENSION_MAX || y > MAP_DIMENSION_MAX || z > MAP_DIMENSION_MAX)
        return false;
    if (sealevel < 0 || sealevel > MAP_DIMENSION_MAX)
        return false;
    return static_cast<uint64_t>(x) * static_cast<uint64_t>(y) * static_cast<uint64_t>(z) <= MAP_CELLS_MAX;
}

// Frees what a slot took while a map was being created and leaves it free.
void map_create_release(map_struct *map) {
    map_data_free(map);
    map->data_length = 0;
    map->save_counter = 0;
    map->file[0] = '\0';
}

// Fills the free slot with the new map's properties (the block array is not made here).
void map_create_fill_slot(map_struct *map, const map_create_request &request, int dimension_x,
                          int dimension_y, int dimension_z) {
    int id = map->id;
    float spawn_u = map->spawn_u, spawn_v = map->spawn_v;
    map_create_release(map);
    *map = map_struct{};
    map->id = id;
    _strncpy(map->file, request.file, sizeof map->file);
    _strncpy(map->minimum_build_rank_name, request.minimum_build_rank_name,
             sizeof map->minimum_build_rank_name);
    _strncpy(map->block_palette_name, request.block_palette_name, sizeof map->block_palette_name);
    map->scale = request.scale;
    map->map_journal = static_cast<uint8_t>(request.map_journal ? 1 : 0);
    map->area_map = request.area_map ? 1 : 0;
    map->dimension_x = dimension_x;
    map->dimension_y = dimension_y;
    map->dimension_z = dimension_z;
    map->sealevel = request.sealevel;
    map->spawn_x = MAP_CREATE_SPAWN_X;
    map->spawn_y = MAP_CREATE_SPAWN_Y;
    map->spawn_z = MAP_CREATE_SPAWN_Z;
    map->spawn_u = spawn_u;
    map->spawn_v = spawn_v;
    // A spawn point outside a smaller map would put every arriving player outside it: such a
    // map gets its centre column instead, a little above the ground.
    if (map->spawn_x >= static_cast<float>(dimension_x) || map->spawn_y >= static_cast<float>(dimension_y) ||
        map->spawn_z >= static_cast<float>(dimension_z)) {
        int height = request.sealevel + MAP_CREATE_SPAWN_ABOVE_GROUND;
        if (height > dimension_z - 1)
            height = dimension_z - 1;
        map->spawn_x = static_cast<float>(dimension_x / 2);
        map->spawn_y = static_cast<float>(dimension_y / 2);
        map->spawn_z = static_cast<float>(height);
    }
    // Block numbers above 254 (air) would make a map of air; the load repairs them to 1 anyway.
    map->grass_block = static_cast<uint8_t>(request.grass_block);
    map->dirt_block = static_cast<uint8_t>(request.dirt_block);
    map->border_block = static_cast<uint8_t>(request.border_block);
    map->area_num_x = static_cast<int16_t>(request.area_num_x);
    map->area_num_y = static_cast<int16_t>(request.area_num_y);
    map->area_border_size = static_cast<int16_t>(request.area_border_size);
    map->area_x = static_cast<int16_t>(request.area_x);
    map->area_y = static_cast<int16_t>(request.area_y);
}

// Writes the new map described by the request into the free slot `map`; the session is told
// the outcome. 1 created, 0 not.
int map_create_write(user_struct *session, map_struct *map, const map_create_request &request) {
    if (request.area_map) {
        if (request.area_num_x < 1 || request.area_num_y < 1 || request.area_num_x > AREA_MAX ||
            request.area_num_y > AREA_MAX || request.area_num_x * request.area_num_y > AREA_MAX ||
            request.area_x < 1 || request.area_y < 1 || request.area_x > MAP_AREA_FIELD_MAX ||
            request.area_y > MAP_AREA_FIELD_MAX || request.area_border_size < 0 ||
            request.area_border_size > MAP_AREA_FIELD_MAX) {
            command_message(session, MESSAGE_NOTICE,
                            "map_create: an area map needs 1 to %i areas of at least 1x1 cells; not created.",
                            AREA_MAX);
            return 0;
        }
        std::string directory = std::string(AREA_DIRECTORY) + "/" + request.file;
        if (file_exists((directory + "/properties").c_str())) {
            command_message(session, MESSAGE_NOTICE, "Map file already exists.  Choose a different name.");
            return 0;
        }
        long long border = request.area_border_size;
        long long x = map_create_aligned(border * (request.area_num_x + 1) +
                                         static_cast<long long>(request.area_num_x) * request.area_x);
        long long y = map_create_aligned(border * (request.area_num_y + 1) +
                                         static_cast<long long>(request.area_num_y) * request.area_y);
        long long z = map_create_aligned(request.dimension_z);
        if (!map_create_size_usable(x, y, z, request.sealevel)) {
            command_message(
                session, MESSAGE_NOTICE,
                "map_create: an area map of %lldx%lldx%lld with sea level %i can't be made; not created.", x,
                y, z, request.sealevel);
            return 0;
        }
        // The map's directory is made only for a map that will be written into it.
        (void)easy_mkdir(AREA_DIRECTORY);
        (void)easy_mkdir(directory.c_str());
        map_create_fill_slot(map, request, static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        int saved = map_area_save(map);
        map_create_release(map);
        if (!saved) {
            command_message(session, MESSAGE_NOTICE, "map_create: map %s could not be written; see the log.",
                            request.file);
            return 0;
        }
    } else {
        std::string path = std::string(MAP_DIRECTORY) + "/" + request.file;
        if (file_exists(path.c_str())) {
            command_message(session, MESSAGE_NOTICE, "Map file already exists.  Choose a different name.");
            return 0;
        }
        if (!map_create_size_usable(request.dimension_x, request.dimension_y, request.dimension_z,
                                    request.sealevel)) {
            command_message(session, MESSAGE_NOTICE,
                            "map_create: a map of %ix%ix%i with sea level %i can't be made; not created.",
                            request.dimension_x, request.dimension_y, request.dimension_z, request.sealevel);
            return 0;
        }
        map_create_fill_slot(map, request, request.dimension_x, request.dimension_y, request.dimension_z);
        int generated = map_generate(map, MAP_BLOCK_AIR, map->dirt_block, map->grass_block);
        // map_generate clears the save counter only once the file has been written.
        bool written = generated && map->save_counter == 0;
        map_create_release(map);
        if (!written) {
            command_message(session, MESSAGE_NOTICE, "map_create: map %s could not be written; see the log.",
                            request.file);
            return 0;
        }
    }
    command_message(session, MESSAGE_NOTICE, "Map %s has been created.  Use /map_load \"%s\" to load it.",
                    request.file, request.file);
    return 1;
}

// Copies the file `source` to `target`; false (and no partial target left) when it could not.
bool maps_file_copy(const std::string &source, const std::string &target) {
    FILE *in = fopen(source.c_str(), "rb");
    if (in == nullptr)
        return false;
    // A new file only: an existing one (another backup, or a map loaded from it and so mapped
    // into memory) is never overwritten in place.
    FILE *out = fopen(target.c_str(), "wbx");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        size_t got = fread(buffer.data(), 1, buffer.size(), in);
        if (got > 0 && fwrite(buffer.data(), 1, got, out) != got) {
            ok = false;
            break;
        }
        if (got < buffer.size()) {
            ok = ferror(in) == 0;
            break;
        }
    }
    fclose(in);
    if (fclose(out) != 0)
        ok = false;
    if (!ok)
        remove(target.c_str());
    return ok;
}

} // namespace

// ---- Shared helpers ----------------------------------------------------------------------

std::string command_map_backup_path(const char *file, long seconds) {
    std::string name = file != nullptr ? file : "";
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return std::string(MAP_DIRECTORY) + "/" + name + "_backup_" + std::to_string(seconds) + ".map";
}

// ---- Handlers ----------------------------------------------------------------------------

int command_join(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    std::string name = maps_argument(arguments);
    if (name.empty()) {
        command_message(session, MESSAGE_NOTICE, "usage: join mapname");
        return 0;
    }
    if (command_is_console(session)) {
        // The console has no client to stream a map to: it only stands on the map, which
        // commands that default to the caller's map then use.
        map_struct *map = map_struct_find_by_filename(name.c_str());
        if (map == nullptr || map->data == nullptr) {
            command_message(session, MESSAGE_NOTICE, "no map named %s exists.", name.c_str());
            return 0;
        }
        session->map = map;
        return 1;
    }
    return user_map_switch(session, name.c_str());
}

int command_list_maps(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    int shown = 0;
    for (const map_struct &map : map_array) {
        if (!map.active)
            continue;
        command_message(session, 0, "Map: %s", map.file);
        shown++;
    }
    if (shown == 0)
        command_message(session, MESSAGE_SERVER, "There are no maps available.");
    return 1;
}

int command_map_create(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    std::string text = maps_argument(arguments);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char *tokens[MAP_CREATE_TOKENS_MAX] = {};
    int count = text.empty() ? 0 : csv_parse(buffer.data(), ' ', tokens, MAP_CREATE_TOKENS_MAX);

    map_struct *map = map_struct_find_empty();
    if (map == nullptr) {
        log_printf(nullptr, LOG_WARNING, "Map table is full.  Please unload a map first.");
        return 0;
    }
    if (count == 0) {
        command_message(session, MESSAGE_NOTICE, "%s", MAP_CREATE_USAGE);
        return 0;
    }
    palette_struct *palette = maps_first_palette();
    if (palette == nullptr) {
        command_message(session, MESSAGE_NOTICE,
                        "map_create: No block palettes are defined; map not created.");
        return 0;
    }

    map_create_request request;
    _strncpy(request.minimum_build_rank_name, MAP_DEFAULT_BUILD_RANK, sizeof request.minimum_build_rank_name);
    _strncpy(request.block_palette_name, texture_palette_name(palette), sizeof request.block_palette_name);
    request.grass_block = texture_block_by_description(palette, "grass");
    request.dirt_block = texture_block_by_description(palette, "dirt");
    request.border_block = texture_block_by_description(palette, "sidewalk");
    if (!map_create_options(session, palette, tokens, count, request))
        return 0;
    if (request.file[0] == '\0') {
        command_message(session, MESSAGE_NOTICE, "map_create requires --filename <name> to be specified.");
        return 0;
    }
    if (!command_map_file_checked(session, "map_create", request.file))
        return 0;
    return map_create_write(session, map, request);
}

int command_map_unload(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    if (map_count_active() < 2) {
        command_message(session, MESSAGE_NOTICE, "I can't unload the only loaded map.");
        return 0;
    }
    std::string name = maps_argument(arguments);
    // Only a loaded map can be unloaded; a slot that merely remembers a file name is not one.
    map_struct *map = map_struct_find_by_name(name.c_str());
    if (map == nullptr || !map->active)
        map = map_struct_find_by_filename(name.c_str());
    if (map == nullptr) {
        command_message(session, MESSAGE_NOTICE, "There is no map loaded with the filename [%s].",
                        name.c_str());
        return 0;
    }
    // The console stands on a map too; it moves to another one like the players do.
    user_struct *console = &user[0];
    if (console->map == map) {
        for (map_struct &other : map_array) {
            if (other.active && &other != map && other.data != nullptr) {
                console->map = &other;
                break;
            }
        }
    }
    if (!map_unload(map)) {
        command_message(session, MESSAGE_NOTICE, "map_unload: %s could not be unloaded; see the log.",
                        name.c_str());
        return 0;
    }
    return 1;
}

int command_map_backup(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    std::string name = maps_argument(arguments);
    if (name.empty() && session->map != nullptr)
        name = session->map->file;
    map_struct *map = map_struct_find_by_filename(name.c_str());
    if (map == nullptr) {
        command_message(session, MESSAGE_NOTICE, "The map %s is not loaded.", name.c_str());
        return 0;
    }
    if (map->area_map) {
        command_message(session, MESSAGE_NOTICE,
                        "Area maps can't be backed up due to their not-really-a-map nature.");
        return 0;
    }
    if (!command_map_file_checked(session, "map_backup", map->file))
        return 0;
    map_disk_sync();
    std::string source = std::string(MAP_DIRECTORY) + "/" + map->file;
    std::string backup = command_map_backup_path(map->file, static_cast<long>(time(nullptr)));
    if (!maps_file_copy(source, backup)) {
        command_message(session, MESSAGE_NOTICE, "Unable to back up map %s", source.c_str());
        return 0;
    }
    command_message(session, MESSAGE_NOTICE, "Map backup %s has been created.", backup.c_str());
    return 1;
}

int command_map_sync(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    // Written by workers from a snapshot of this moment; the loop does not wait for the disk.
    map_disk_sync_background();
    return 1;
}
