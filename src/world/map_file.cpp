// Map files: the record-based map format, the older raw format and area properties files.
//
// A map file is the magic "BTR\0" followed by serial records (type, name length, 64-bit data
// length, name, data). Everything read from a file is checked against the bytes the file
// really has before anything is allocated or copied, so a damaged or hostile file is refused
// instead of corrupting memory.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/config.h"
#include "core/btr.h"
#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "palettes/texture.h"
#include "server/map_server.h"
#include "ranks/rank.h"
#include "world/map.h"
#include "world/map_journal.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

namespace {

constexpr uint8_t MAP_MAGIC[4] = {'B', 'T', 'R', 0};
constexpr size_t MAP_OLD_HEADER = 20; // older format: dimensions at bytes 4..15
constexpr uint64_t MAP_TEXT_RECORD_MAX = BTR_DATA_BUFFER;

// ---- Bounded reading ----------------------------------------------------------------------

// An open file with its size and the position reached; reads never go past the end.
struct map_reader {
    FILE *file = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;

    uint64_t remaining() const { return size - position; }

    // Reads exactly `length` bytes; false (nothing consumed) when the file has fewer.
    bool read(void *out, uint64_t length) {
        if (length > remaining()) {
            return false;
        }
        if (length > 0 && fread(out, 1, length, file) != length) {
            return false;
        }
        position += length;
        return true;
    }

    bool skip(uint64_t length) {
        if (length > remaining()) {
            return false;
        }
        if (length > 0 && fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0) {
            return false;
        }
        position += length;
        return true;
    }
};

// Closes the file when the load or save ends, whichever way it ends.
struct map_file_handle {
    FILE *file = nullptr;
    map_file_handle() = default;
    map_file_handle(const map_file_handle &) = delete;
    map_file_handle &operator=(const map_file_handle &) = delete;
    ~map_file_handle() {
        if (file != nullptr) {
            fclose(file);
        }
    }
};

struct map_record {
    int type = 0;
    char name[BTR_NAME_BUFFER] = {};
    uint64_t length = 0;
};

enum record_result { RECORD_TRUNCATED = -1, RECORD_END = 0, RECORD_READ = 1 };

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t *p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
float le_float(const uint8_t *p) {
    return std::bit_cast<float>(le32(p));
}

// Reads a record's header and name; its data is next in the file and known to be complete.
record_result map_record_next(map_reader &reader, map_record &record) {
    if (reader.remaining() == 0) {
        return RECORD_END;
    }
    uint8_t header[BTR_HEADER];
    if (!reader.read(header, sizeof header)) {
        return RECORD_TRUNCATED;
    }
    record.type = header[0];
    size_t name_length = header[1]; // at most 255: the name buffer holds it and a terminator
    record.length = le64(header + 2);
    if (!reader.read(record.name, name_length)) {
        return RECORD_TRUNCATED;
    }
    record.name[name_length] = '\0';
    if (record.length > reader.remaining()) {
        return RECORD_TRUNCATED;
    }
    return RECORD_READ;
}

// ---- The records a map file may hold ------------------------------------------------------

enum map_field {
    FIELD_MINIMUM_BUILD_RANK_NAME,
    FIELD_BLOCK_PALETTE_NAME,
    FIELD_SCALE,
    FIELD_SPAWN,
    FIELD_DIMENSION_X,
    FIELD_DIMENSION_Y,
    FIELD_DIMENSION_Z,
    FIELD_SEALEVEL,
    FIELD_MAP_JOURNAL,
    FIELD_DATA,
    FIELD_DIRT_BLOCK,
    FIELD_GRASS_BLOCK,
    FIELD_AREA_NUM_X,
    FIELD_AREA_NUM_Y,
    FIELD_AREA_BORDER_SIZE,
    FIELD_AREA_X,
    FIELD_AREA_Y,
    FIELD_VIOLENCE,
};

constexpr uint64_t LENGTH_TEXT = UINT64_MAX;       // any length up to MAP_TEXT_RECORD_MAX
constexpr uint64_t LENGTH_BLOCKS = UINT64_MAX - 1; // the block array

struct map_record_rule {
    const char *name;
    map_field field;
    int type;
    uint64_t length;
    bool area_map_accepts; // area maps get their blocks and spawn elsewhere
};

constexpr map_record_rule MAP_RECORD_RULES[] = {
    {"minimum_build_rank_name", FIELD_MINIMUM_BUILD_RANK_NAME, BTR_TEXT, LENGTH_TEXT, true},
    {"block_palette_name", FIELD_BLOCK_PALETTE_NAME, BTR_TEXT, LENGTH_TEXT, true},
    {"scale", FIELD_SCALE, BTR_FLOAT, 4, true},
    {"spawn", FIELD_SPAWN, BTR_FLOAT, 20, false},
    {"dimension_x", FIELD_DIMENSION_X, BTR_SHORT, 2, true},
    {"dimension_y", FIELD_DIMENSION_Y, BTR_SHORT, 2, true},
    {"dimension_z", FIELD_DIMENSION_Z, BTR_SHORT, 2, true},
    {"sealevel", FIELD_SEALEVEL, BTR_SHORT, 2, true},
    {"map_journal", FIELD_MAP_JOURNAL, BTR_BYTE, 1, false},
    {"data", FIELD_DATA, BTR_BYTE, LENGTH_BLOCKS, false},
    {"dirt_block", FIELD_DIRT_BLOCK, BTR_SHORT, 2, true},
    {"grass_block", FIELD_GRASS_BLOCK, BTR_SHORT, 2, true},
    {"area_num_x", FIELD_AREA_NUM_X, BTR_SHORT, 2, true},
    {"area_num_y", FIELD_AREA_NUM_Y, BTR_SHORT, 2, true},
    {"area_border_size", FIELD_AREA_BORDER_SIZE, BTR_SHORT, 2, true},
    {"area_x", FIELD_AREA_X, BTR_SHORT, 2, true},
    {"area_y", FIELD_AREA_Y, BTR_SHORT, 2, true},
    {"violence", FIELD_VIOLENCE, BTR_BYTE, 1, true},
};

// The rule for a record, or nullptr when the record is unknown to this kind of map (a known
// name with another type code counts as unknown).
const map_record_rule *map_record_rule_find(const map_record &record, bool area_map) {
    for (const auto &rule : MAP_RECORD_RULES) {
        if (strcmp(rule.name, record.name) == 0) {
            if (rule.type != record.type || (area_map && !rule.area_map_accepts)) {
                return nullptr;
            }
            return &rule;
        }
    }
    return nullptr;
}

// What the records said about the block array.
struct map_blocks_read {
    bool present = false;
    uint64_t length = 0;
};

void map_text_field(char *field, size_t size, uint8_t *text, uint64_t length) {
    // Text records always end in a terminator, whatever the file says.
    text[length] = '\0';
    if (length > 0) {
        text[length - 1] = '\0';
    }
    _strncpy(field, reinterpret_cast<const char *>(text), size);
}

// Stores one small record into its field.
void map_field_store(map_struct *map, map_field field, uint8_t *value, uint64_t length) {
    switch (field) {
    case FIELD_MINIMUM_BUILD_RANK_NAME:
        map_text_field(map->minimum_build_rank_name, sizeof map->minimum_build_rank_name, value, length);
        break;
    case FIELD_BLOCK_PALETTE_NAME:
        map_text_field(map->block_palette_name, sizeof map->block_palette_name, value, length);
        break;
    case FIELD_SCALE:
        map->scale = le_float(value);
        break;
    case FIELD_SPAWN:
        map->spawn_x = le_float(value);
        map->spawn_y = le_float(value + 4);
        map->spawn_z = le_float(value + 8);
        map->spawn_u = le_float(value + 12);
        map->spawn_v = le_float(value + 16);
        break;
    case FIELD_DIMENSION_X:
        map->dimension_x = le16(value);
        break;
    case FIELD_DIMENSION_Y:
        map->dimension_y = le16(value);
        break;
    case FIELD_DIMENSION_Z:
        map->dimension_z = le16(value);
        break;
    case FIELD_SEALEVEL:
        map->sealevel = le16(value);
        break;
    case FIELD_MAP_JOURNAL:
        map->map_journal = value[0];
        break;
    // Each block record carries its block and the byte of the field that follows it.
    case FIELD_DIRT_BLOCK:
        map->dirt_block = value[0];
        map->border_block = value[1];
        break;
    case FIELD_GRASS_BLOCK:
        map->grass_block = value[0];
        map->dirt_block = value[1];
        break;
    case FIELD_AREA_NUM_X:
        map->area_num_x = static_cast<int16_t>(le16(value));
        break;
    case FIELD_AREA_NUM_Y:
        map->area_num_y = static_cast<int16_t>(le16(value));
        break;
    case FIELD_AREA_BORDER_SIZE:
        map->area_border_size = static_cast<int16_t>(le16(value));
        break;
    case FIELD_AREA_X:
        map->area_x = static_cast<int16_t>(le16(value));
        break;
    case FIELD_AREA_Y:
        map->area_y = static_cast<int16_t>(le16(value));
        break;
    case FIELD_VIOLENCE:
        map->violence = value[0];
        break;
    case FIELD_DATA:
        break;
    }
}

// Turns invalid cells into air; how many there were. memchr skips the (usually zero-free) array
// far faster than a byte loop, and a large array is searched by one thread per processor: the
// search reads every page of a freshly mapped file, which is most of a big map's load time.
unsigned int map_cells_repair(uint8_t *data, uint64_t length) {
    auto repair = [](uint8_t *cell, uint8_t *end) {
        unsigned int count = 0;
        for (; cell < end; cell++) {
            cell = static_cast<uint8_t *>(memchr(cell, MAP_BLOCK_INVALID, static_cast<size_t>(end - cell)));
            if (cell == nullptr)
                break;
            *cell = MAP_BLOCK_AIR;
            count++;
        }
        return count;
    };
    constexpr uint64_t PART_MIN = 16u << 20; // below this a thread costs more than it saves
    uint64_t parts = std::min<uint64_t>({std::max(1u, std::thread::hardware_concurrency()), 8u,
                                         std::max<uint64_t>(1, length / PART_MIN)});
    if (parts <= 1)
        return repair(data, data + length);
    std::vector<unsigned int> counts(parts, 0);
    std::vector<std::thread> helpers;
    uint64_t part = length / parts;
    for (uint64_t i = 1; i < parts; i++) {
        uint8_t *from = data + i * part;
        uint8_t *to = i + 1 == parts ? data + length : from + part;
        try {
            helpers.emplace_back([&counts, &repair, i, from, to] { counts[i] = repair(from, to); });
        } catch (const std::system_error &) {
            counts[i] = repair(from, to); // no thread to be had: this one does it
        }
    }
    counts[0] = repair(data, data + part);
    for (std::thread &helper : helpers)
        helper.join();
    unsigned int total = 0;
    for (unsigned int count : counts)
        total += count;
    return total;
}

// Makes the block array a private mapping of its bytes in the file: no copy and no fresh
// memory to fault in at load (the pages come from the page cache; a page is copied only when
// first written). The file is never written in place (saves write a sibling and rename it
// over), so the mapped bytes stay the loaded version. false when the system refuses; the caller
// reads the bytes instead.
bool map_blocks_map(map_struct *map, map_reader &reader, uint64_t length) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || length == 0) {
        return false;
    }
    uint64_t start = reader.position - reader.position % static_cast<uint64_t>(page);
    uint64_t lead = reader.position - start;
    struct stat status {};
    if (fstat(fileno(reader.file), &status) != 0) {
        return false;
    }
    void *mapping = mmap(nullptr, lead + length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fileno(reader.file),
                         static_cast<off_t>(start));
    if (mapping == MAP_FAILED) {
        return false;
    }
    if (!reader.skip(length)) {
        munmap(mapping, lead + length);
        return false;
    }
    map->data = static_cast<uint8_t *>(mapping) + lead;
    map_data_mapped(map->data, static_cast<uint8_t *>(mapping), lead + length, status.st_dev, status.st_ino);
    return true;
}

// Reads the records of a current-format file. 1 when reading may go on to the repairs, 0 when
// the load must be refused.
int map_records_read(map_struct *map, map_reader &reader, const char *path, map_blocks_read &blocks) {
    const bool area_map = map->area_map != 0;
    map_record record;
    uint8_t value[MAP_TEXT_RECORD_MAX + 1];
    for (;;) {
        record_result got = map_record_next(reader, record);
        if (got == RECORD_END) {
            return 1;
        }
        if (got == RECORD_TRUNCATED) {
            // Records before a torn one stay valid, as with every record file.
            log_printf(nullptr, LOG_WARNING, "map_load_file: %s ends inside a record; the rest was ignored.",
                       path);
            return 1;
        }
        const map_record_rule *rule = map_record_rule_find(record, area_map);
        if (rule == nullptr) {
            log_printf(nullptr, LOG_DEBUG, "map_load_file: unknown variable %s has been skipped.",
                       record.name);
            if (!reader.skip(record.length)) {
                log_printf(nullptr, LOG_ERROR, "map_load_file: unable to read %s", path);
                return 0;
            }
            continue;
        }
        if (rule->field == FIELD_DATA) {
            if (record.length > MAP_CELLS_MAX) {
                log_printf(nullptr, LOG_ERROR,
                           "map_load_file: %s holds %llu blocks, more than any map may have.", path,
                           static_cast<unsigned long long>(record.length));
                return 0;
            }
            map_data_free(map);
            blocks.present = true;
            blocks.length = record.length;
            if (record.length == 0) {
                continue;
            }
            if (map_blocks_map(map, reader, record.length)) {
                continue;
            }
            map->data = static_cast<uint8_t *>(EASY_MALLOC(record.length));
            map_blocks_advise(map->data, record.length);
            if (map->data == nullptr) {
                log_printf(nullptr, LOG_ERROR, "map_load_file: no memory for the %llu blocks of %s",
                           static_cast<unsigned long long>(record.length), path);
                return 0;
            }
            if (!reader.read(map->data, record.length)) {
                log_printf(nullptr, LOG_ERROR, "map_load_file: unable to read the blocks of %s", path);
                return 0;
            }
            continue;
        }
        bool fits = rule->length == LENGTH_TEXT ? record.length <= MAP_TEXT_RECORD_MAX
                                                : record.length == rule->length;
        if (!fits) {
            log_printf(nullptr, LOG_WARNING, "map_load_file: %s record %s has %llu bytes; skipped.", path,
                       record.name, static_cast<unsigned long long>(record.length));
            if (!reader.skip(record.length)) {
                log_printf(nullptr, LOG_ERROR, "map_load_file: unable to read %s", path);
                return 0;
            }
            continue;
        }
        if (!reader.read(value, record.length)) {
            log_printf(nullptr, LOG_ERROR, "map_load_file: unable to read %s", path);
            return 0;
        }
        map_field_store(map, rule->field, value, record.length);
    }
}

// Reads a file of the older format: a 20-byte header and the raw block array. `start` holds
// the first four bytes, already read.
int map_old_format_read(map_struct *map, map_reader &reader, const char *path, const uint8_t *start) {
    log_printf(nullptr, LOG_WARNING, "Old map format: Will be converted when saved.");
    uint8_t header[MAP_OLD_HEADER];
    memcpy(header, start, sizeof MAP_MAGIC);
    if (!reader.read(header + sizeof MAP_MAGIC, MAP_OLD_HEADER - sizeof MAP_MAGIC)) {
        log_printf(nullptr, LOG_ERROR, "map_load_file: %s is too short to be a map.", path);
        return 0;
    }
    uint32_t x = le32(header + 4), y = le32(header + 8), z = le32(header + 12);
    uint64_t cells = 0;
    if (x > MAP_OLD_DIMENSION_MAX || y > MAP_OLD_DIMENSION_MAX || z > MAP_OLD_DIMENSION_MAX ||
        !map_dimensions_cells(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z),
                              MAP_OLD_DIMENSION_MAX, &cells)) {
        log_printf(nullptr, LOG_ERROR, "Map %s dimensions are funky. [%ix%ix%i]", map->file,
                   static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        return 0;
    }
    map->dimension_x = static_cast<int>(x);
    map->dimension_y = static_cast<int>(y);
    map->dimension_z = static_cast<int>(z);
    log_printf(nullptr, LOG_DEBUG, "Map dimensions: [%ix%ix%i]", map->dimension_x, map->dimension_y,
               map->dimension_z);
    map->data = static_cast<uint8_t *>(EASY_MALLOC(cells));
    map_blocks_advise(map->data, cells);
    if (map->data == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_load_file: no memory for the %llu blocks of %s",
                   static_cast<unsigned long long>(cells), path);
        return 0;
    }
    uint64_t available = reader.remaining() < cells ? reader.remaining() : cells;
    if (!reader.read(map->data, available)) {
        log_printf(nullptr, LOG_ERROR, "map_load_file: unable to read the blocks of %s", path);
        return 0;
    }
    if (available < cells) {
        log_printf(nullptr, LOG_WARNING, "map_load_file: %s's size does not match the map dimensions.",
                   map->file);
        memset(map->data + available, MAP_BLOCK_AIR, cells - available);
    }
    map->data_length = static_cast<uint32_t>(cells);
    return 1;
}

uint8_t map_ground_block_repair(uint8_t block) {
    return (block == 0 || block == MAP_BLOCK_AIR) ? 1 : block;
}

// Everything of a load after the bytes are in: derived fields, ground blocks, terrain of an
// area map, size checks, names, spawn, invalid cells and scale.
int map_repair(map_struct *map, const map_blocks_read &blocks) {
    int64_t volume = static_cast<int64_t>(map->area_x) * map->area_y * map->dimension_z;
    int count = map->area_num_x * map->area_num_y;
    bool area_negative = map->area_num_x < 0 || map->area_num_y < 0 || map->area_border_size < 0 ||
                         map->area_x < 0 || map->area_y < 0;
    if (map->area_map && (area_negative || count > AREA_MAX || volume > INT32_MAX)) {
        log_printf(nullptr, LOG_ERROR, "Area map %s has %ix%i areas of %ix%i; not loaded.", map->file,
                   map->area_num_x, map->area_num_y, map->area_x, map->area_y);
        return 0;
    }
    map->area_volume = (volume >= 0 && volume <= INT32_MAX) ? static_cast<int32_t>(volume) : 0;
    map->area_count = static_cast<int16_t>((count >= 0 && count <= AREA_MAX) ? count : 0);
    map->dirt_block = map_ground_block_repair(map->dirt_block);
    map->grass_block = map_ground_block_repair(map->grass_block);
    map->border_block = map_ground_block_repair(map->border_block);

    if (map->minimum_build_rank_name[0] == '\0') {
        log_printf(nullptr, LOG_DEBUG, "Map %s does not have a minimum build rank", map->file);
        _strncpy(map->minimum_build_rank_name, config.default_rank_name, sizeof map->minimum_build_rank_name);
    }
    if (map->block_palette_name[0] == '\0') {
        _strncpy(map->block_palette_name, MAP_DEFAULT_PALETTE, sizeof map->block_palette_name);
        log_printf(nullptr, LOG_WARNING, "Map [%s] did not specify a block palette.  Assigning 'textures'",
                   map->file);
    }

    if (!map->area_map && map->data == nullptr && !blocks.present) {
        log_printf(nullptr, LOG_ERROR, "Map has no data!");
        return 0;
    }
    uint64_t cells = 0;
    if (!map_dimensions_cells(map->dimension_x, map->dimension_y, map->dimension_z, MAP_DIMENSION_MAX,
                              &cells)) {
        log_printf(nullptr, LOG_ERROR, "Map %s dimensions are funky. [%ix%ix%i]", map->file, map->dimension_x,
                   map->dimension_y, map->dimension_z);
        return 0;
    }
    if (map->area_map) {
        if (!map_generate(map, MAP_BLOCK_AIR, map->dirt_block, map->border_block)) {
            return 0;
        }
    } else if (blocks.present && blocks.length != cells) {
        // A block array that does not fit the dimensions cannot be placed cell by cell; the
        // file is left as it is for the operator to look at.
        log_printf(nullptr, LOG_ERROR, "map_load_file: %s's size does not match the map dimensions.",
                   map->file);
        log_printf(nullptr, LOG_ERROR, "Map %s has %llu blocks where %ix%ix%i needs %llu; not loaded.",
                   map->file, static_cast<unsigned long long>(blocks.length), map->dimension_x,
                   map->dimension_y, map->dimension_z, static_cast<unsigned long long>(cells));
        return 0;
    }

    map->data_length = static_cast<uint32_t>(cells);
    bool spawn_unusable = !std::isfinite(map->spawn_x) || !std::isfinite(map->spawn_y) ||
                          !std::isfinite(map->spawn_z) || !std::isfinite(map->spawn_u) ||
                          !std::isfinite(map->spawn_v);
    if ((map->spawn_x == 0 && map->spawn_y == 0 && map->spawn_z == 0) || spawn_unusable) {
        map->spawn_x = static_cast<float>(map->dimension_x / 2);
        map->spawn_y = static_cast<float>(map->dimension_y / 2);
        map->spawn_z = static_cast<float>(map->dimension_z - 16);
        if (spawn_unusable) {
            map->spawn_u = map->spawn_v = 0;
        }
        log_printf(nullptr, LOG_DEBUG, "Map %s did not have valid spawn coordinates.  Fixed.", map->file);
    }

    if (!map->area_map) {
        unsigned int invalid = map_cells_repair(map->data, map->data_length);
        if (invalid > 0) {
            log_printf(nullptr, LOG_ERROR, "Map %s file had %u invalid blocks; they were converted to air.",
                       map->file, invalid);
        }
    }
    log_printf(nullptr, LOG_DEBUG, "Map [%s] is %ix%ix%i", map->file, map->dimension_x, map->dimension_y,
               map->dimension_z);
    // Written this way so that a scale that is no number is replaced too.
    if (!(map->scale >= MAP_SCALE_MIN && map->scale <= MAP_SCALE_MAX)) {
        log_printf(nullptr, LOG_WARNING, "Map [%s] did not specify a scale; defaulting to 0.1", map->file);
        map->scale = MAP_SCALE_MIN;
    }
    return 1;
}

// Clears what a map file describes, so nothing of the slot's previous map survives a load.
void map_fields_clear(map_struct *map) {
    map_data_free(map);
    map->data_length = 0;
    map->minimum_build_rank_name[0] = '\0';
    map->block_palette_name[0] = '\0';
    map->dimension_x = map->dimension_y = map->dimension_z = 0;
    map->spawn_x = map->spawn_y = map->spawn_z = map->spawn_u = map->spawn_v = 0;
    map->sealevel = 0;
    map->map_journal = 0;
    map->grass_block = map->dirt_block = map->border_block = 0;
    map->area_num_x = map->area_num_y = map->area_border_size = map->area_x = map->area_y = 0;
    map->area_volume = 0;
    map->area_count = 0;
    map->areas_ready = 0; // the plots are not this map's until its areas are loaded
    map->violence = 0;
    map->save_counter = 0;
    map->palette = nullptr;
    map->minimum_build_rank = nullptr;
    map->scale = MAP_SCALE_MISSING;
}

std::string map_path(const char *file, bool area_map) {
    if (area_map) {
        return std::string(AREA_DIRECTORY) + "/" + file + "/properties";
    }
    return std::string(MAP_DIRECTORY) + "/" + file;
}

// ---- Writing ------------------------------------------------------------------------------

// Appends the header of a record whose `length` data bytes follow.
bool map_record_header(FILE *file, int type, const char *name, uint64_t length) {
    size_t name_length = strlen(name) + 1;
    uint8_t header[BTR_HEADER];
    header[0] = static_cast<uint8_t>(type);
    header[1] = static_cast<uint8_t>(name_length);
    for (int i = 0; i < 8; i++) {
        header[2 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return fwrite(header, 1, sizeof header, file) == sizeof header &&
           fwrite(name, 1, name_length, file) == name_length;
}

// Appends one record with exactly `length` data bytes.
bool map_record_write(FILE *file, int type, const char *name, const void *data, uint64_t length) {
    return map_record_header(file, type, name, length) &&
           (length == 0 || fwrite(data, 1, length, file) == length);
}

bool map_record_text(FILE *file, const char *name, const char *text, size_t size) {
    return map_record_write(file, BTR_TEXT, name, text, strnlen(text, size - 1) + 1);
}

bool map_record_u16(FILE *file, const char *name, int value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return map_record_write(file, BTR_SHORT, name, bytes, sizeof bytes);
}

bool map_record_byte(FILE *file, const char *name, uint8_t value) {
    return map_record_write(file, BTR_BYTE, name, &value, 1);
}

bool map_record_floats(FILE *file, const char *name, const float *values, int count) {
    uint8_t bytes[20];
    for (int i = 0; i < count; i++) {
        uint32_t bits = std::bit_cast<uint32_t>(values[i]);
        for (int b = 0; b < 4; b++) {
            bytes[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    return map_record_write(file, BTR_FLOAT, name, bytes, static_cast<uint64_t>(4 * count));
}

// Where the cells of a saved map come from: an array that stays put while it is written (the
// caller's thread owns it), or a snapshot read piece by piece (a save on a worker).
struct map_cells_source {
    const uint8_t *blocks = nullptr;
    map_snapshot *snapshot = nullptr;
    uint64_t length = 0;
    bool went_away = false; // the snapshot's array was freed before it was read
};

// Bytes of a snapshot read and written at a time: 16 copy-on-write regions.
constexpr uint64_t MAP_SAVE_PIECE = 16 * MAP_SNAPSHOT_REGION;

bool map_cells_write(FILE *file, map_cells_source &cells) {
    if (cells.snapshot == nullptr)
        return cells.length == 0 || fwrite(cells.blocks, 1, cells.length, file) == cells.length;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(MAP_SAVE_PIECE, cells.length)));
    for (uint64_t offset = 0; offset < cells.length;) {
        uint64_t length = std::min(MAP_SAVE_PIECE, cells.length - offset);
        if (!map_snapshot_read(cells.snapshot, offset, length, piece.data())) {
            cells.went_away = true;
            return false;
        }
        if (fwrite(piece.data(), 1, length, file) != length)
            return false;
        offset += length;
    }
    return true;
}

// The records of a map file (normal, with its cells) or of an area map's properties file.
bool map_records_write(FILE *file, const map_struct *map, map_cells_source &cells, bool properties) {
    const float spawn[5] = {map->spawn_x, map->spawn_y, map->spawn_z, map->spawn_u, map->spawn_v};
    uint8_t dirt_record[2] = {map->dirt_block, map->border_block};
    uint8_t grass_record[2] = {map->grass_block, map->dirt_block};
    bool ok = fwrite(MAP_MAGIC, 1, sizeof MAP_MAGIC, file) == sizeof MAP_MAGIC &&
              map_record_text(file, "minimum_build_rank_name", map->minimum_build_rank_name,
                              sizeof map->minimum_build_rank_name) &&
              map_record_text(file, "block_palette_name", map->block_palette_name,
                              sizeof map->block_palette_name) &&
              map_record_floats(file, "scale", &map->scale, 1) &&
              map_record_floats(file, "spawn", spawn, 5) &&
              map_record_u16(file, "dimension_x", map->dimension_x) &&
              map_record_u16(file, "dimension_y", map->dimension_y) &&
              map_record_u16(file, "dimension_z", map->dimension_z) &&
              map_record_u16(file, "sealevel", map->sealevel);
    if (!properties) {
        ok = ok && map_record_byte(file, "map_journal", map->map_journal) &&
             map_record_header(file, BTR_BYTE, "data", cells.length) && map_cells_write(file, cells);
    }
    ok = ok && map_record_write(file, BTR_SHORT, "dirt_block", dirt_record, 2) &&
         map_record_write(file, BTR_SHORT, "grass_block", grass_record, 2);
    if (properties) {
        ok = ok && map_record_u16(file, "area_num_x", map->area_num_x) &&
             map_record_u16(file, "area_num_y", map->area_num_y) &&
             map_record_u16(file, "area_border_size", map->area_border_size) &&
             map_record_u16(file, "area_x", map->area_x) && map_record_u16(file, "area_y", map->area_y);
    }
    return ok && map_record_byte(file, "violence", map->violence);
}

// Forces a directory's entries (a rename into it) to disk; a failure only weakens durability
// against power loss, never what a crash of the process leaves.
void map_directory_sync(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        (void)fsync(descriptor);
        close(descriptor);
    }
}

// Creates the hidden sibling as a new file. A file left under its name (by a save cut short,
// or a link to another file) is removed rather than truncated: the server never writes into an
// existing file in place, since the file of a loaded map is mapped into memory. Something that
// is no plain file standing there is written as it is (nothing to keep). nullptr with errno set.
FILE *map_hidden_create(const std::string &hidden) {
    struct stat status {};
    if (lstat(hidden.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
        (void)unlink(hidden.c_str());
    int descriptor = open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) {
        descriptor = open(hidden.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor >= 0 && (fstat(descriptor, &status) != 0 || S_ISREG(status.st_mode))) {
            close(descriptor); // a file appeared meanwhile: not ours to overwrite
            descriptor = -1;
            errno = EEXIST;
        }
    }
    if (descriptor < 0)
        return nullptr;
    FILE *file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
}

// Writes the hidden sibling completely, forces it to disk and only then puts it in place of
// the target, so the target is either the old file or the whole new one (a hard link to the
// old file keeps the whole old version). Runs on the main thread or on a save worker.
int map_file_write(const map_struct *map, map_cells_source &cells, const std::string &target,
                   const std::string &hidden, bool properties) {
    FILE *file = map_hidden_create(hidden);
    if (file == nullptr) {
        log_printf(nullptr, LOG_ERROR, "Can't save map file [%s]: %s", map->file, strerror(errno));
        return 0;
    }
    bool ok = map_records_write(file, map, cells, properties);
    ok = ok && fflush(file) == 0 && file_sync(file);
    int error = errno;
    if (fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (cells.went_away)
            log_printf(nullptr, LOG_ERROR, "Can't save map file [%s]: its blocks went away during the save",
                       map->file);
        else
            log_printf(nullptr, LOG_ERROR, "Can't save map file [%s]: %s", map->file, strerror(error));
        remove(hidden.c_str());
        return 0;
    }
    if (!file_replace(target.c_str(), hidden.c_str())) {
        log_printf(nullptr, LOG_ERROR, "Can't save map file [%s]: unable to replace %s", map->file,
                   target.c_str());
        remove(hidden.c_str());
        return 0;
    }
    // The new file is complete and in place; a second copy of a map this size is not kept.
    std::string old_copy = target + ".old";
    remove(old_copy.c_str());
    map_directory_sync(target);
    return 1;
}

} // namespace

int map_file_read(map_struct *map, const char *file) {
    if (map == nullptr || !map_file_name_valid(file)) {
        return 0;
    }
    std::string path = map_path(file, map->area_map != 0);
    map_file_handle handle;
    handle.file = fopen(path.c_str(), "rb");
    struct stat status {};
    if (handle.file == nullptr || fstat(fileno(handle.file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0; // nothing changed: a missing file leaves the slot as it was
    }
    // The file is there: whatever the slot held before is replaced now.
    map_journal_close(map);
    map->active = 0;
    map_fields_clear(map);
    _strncpy(map->file, file, sizeof map->file);

    map_reader reader;
    reader.file = handle.file;
    reader.size = static_cast<uint64_t>(status.st_size);
    uint8_t start[sizeof MAP_MAGIC] = {};
    map_blocks_read blocks;
    int ok;
    if (reader.size >= sizeof MAP_MAGIC && reader.read(start, sizeof start) &&
        memcmp(start, MAP_MAGIC, sizeof MAP_MAGIC) == 0) {
        ok = map_records_read(map, reader, path.c_str(), blocks);
    } else if (reader.size < sizeof MAP_MAGIC) {
        log_printf(nullptr, LOG_ERROR, "map_load_file: %s is too short to be a map.", path.c_str());
        ok = 0;
    } else {
        ok = map_old_format_read(map, reader, path.c_str(), start);
        blocks.present = ok != 0;
        blocks.length = map->data_length;
    }
    if (ok) {
        ok = map_repair(map, blocks);
    }
    if (!ok) {
        map_data_free(map);
        map->data_length = 0;
        map->file[0] = '\0';
        return 0;
    }
    return 1;
}

int map_load_file(int slot, const char *file) {
    map_struct *map = map_by_slot(slot);
    if (map == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_load_file: there is no map slot %i", slot);
        return 0;
    }
    if (!map_file_name_valid(file)) {
        log_printf(nullptr, LOG_WARNING, "map_load_file: [%s] is not a valid map file name",
                   file ? file : "");
        return 0;
    }
    // A take-back or journal lookup running on the map needs it (and its journal) until it ends.
    if (map_journal_busy(map)) {
        log_printf(nullptr, LOG_WARNING, "map_load_file: %s has journal work running; try again shortly",
                   map->file);
        return 0;
    }
    // A reload frees the block array, which a running map send is still reading.
    // A save of the slot's map still running reports to the map it started from.
    (void)map_save_wait(map);
    int players = 0, sending = 0;
    map_sessions_count(map, &players, &sending);
    if (sending > 0) {
        log_printf(nullptr, LOG_WARNING, "map_load_file: %s is being sent to %i players; try again shortly",
                   map->file, sending);
        return 0;
    }
    if (!map_file_read(map, file)) {
        return 0;
    }
    map->minimum_build_rank = rank_find_struct_by_name(map->minimum_build_rank_name);
    if (map->minimum_build_rank == nullptr) {
        // A rank that no longer exists must not let everybody build: use the server's default.
        map->minimum_build_rank = rank_find_struct_by_name(config.default_rank_name);
        log_printf(nullptr, LOG_WARNING, "Map [%s]: rank %s does not exist; using %s", map->file,
                   map->minimum_build_rank_name, config.default_rank_name);
    }
    map->palette = texture_palette_load(map->block_palette_name);
    if (map->palette == nullptr) {
        log_printf(nullptr, LOG_ERROR, "No textures.");
        map_data_free(map);
        map->file[0] = '\0';
        // Once the server runs, an operator's /map_load is simply refused.
        if (g_startup_complete) {
            log_printf(nullptr, LOG_WARNING,
                       "map_load_file: %s needs the block palette %s, which could not be loaded", file,
                       map->block_palette_name);
            return 0;
        }
        // At start-up the server stops here; the other maps keep their unsaved changes.
        map_disk_sync();
        easy_die(nullptr, 0);
    }
    if (!map->area_map && map->map_journal) {
        map_journal_open(map);
    }
    if (map->area_map) {
        area_initialize(map);
    }
    map->active = 1;
    return 1;
}

int map_area_save(map_struct *map) {
    if (map == nullptr || !map_file_name_valid(map->file)) {
        log_printf(nullptr, LOG_ERROR, "map_save: map filename missing");
        return 0;
    }
    (void)map_save_wait(map); // a save on a worker writes the same hidden file
    std::string directory = std::string(AREA_DIRECTORY) + "/" + map->file;
    easy_mkdir(AREA_DIRECTORY);
    easy_mkdir(directory.c_str());
    map_cells_source none;
    return map_file_write(map, none, directory + "/properties", directory + "/.properties", true);
}

namespace {

// A save running on a worker: the map's properties and a snapshot of its cells as they were
// when the save started. The main thread owns `map` and reads `result` (set last by the
// worker); the worker owns the rest until it sets `result`.
struct map_save_job {
    map_struct *map = nullptr;       // the map being saved (main thread only)
    map_struct properties{};         // copy of the record at the start; its `data` is not used
    std::shared_ptr<map_snapshot> snapshot; // the cells; nullptr for a properties file
    std::string target;
    std::string hidden;
    bool properties_file = false;    // an area map's properties file
    std::atomic<int> result{-1};     // -1 while writing, then 1 written or 0 failed
    std::mutex lock;                 // with `finished`: wakes the main thread waiting for the job
    std::condition_variable finished;
};

using map_save_pointer = std::shared_ptr<map_save_job>;

// The save running or finished but not yet collected, per map slot. Main thread.
std::array<map_save_pointer, MAP_MAX> map_save_jobs;

// Checks a normal map before it is written; the cell count, or -1 (logged) when it must not be.
int64_t map_save_cells(map_struct *map) {
    // A map of no cells (an empty region) is written with an empty block array.
    if (map->dimension_x < 0 || map->dimension_y < 0 || map->dimension_z < 0 ||
        map->dimension_x > MAP_DIMENSION_MAX || map->dimension_y > MAP_DIMENSION_MAX ||
        map->dimension_z > MAP_DIMENSION_MAX) {
        log_printf(nullptr, LOG_ERROR, "Map %s dimensions are funky. [%ix%ix%i]", map->file, map->dimension_x,
                   map->dimension_y, map->dimension_z);
        return -1;
    }
    uint64_t cells = static_cast<uint64_t>(map->dimension_x) * static_cast<uint64_t>(map->dimension_y) *
                     static_cast<uint64_t>(map->dimension_z);
    if (cells > 0 && map->data == nullptr) {
        log_printf(nullptr, LOG_ERROR, "Map has no data!");
        return -1;
    }
    // The block array was allocated for data_length cells; never write past it.
    if (map->data != nullptr && cells != map->data_length) {
        log_printf(nullptr, LOG_ERROR, "Map %s has %u blocks for %ix%ix%i; not saved.", map->file, map->data_length,
                   map->dimension_x, map->dimension_y, map->dimension_z);
        return -1;
    }
    return static_cast<int64_t>(cells);
}

// The save worker: writes the cells of its snapshot as it reads them, syncs and replaces the file.
void *map_save_thread(void *argument) {
    auto *held = static_cast<map_save_pointer *>(argument);
    map_save_job &job = **held;
    map_cells_source cells;
    cells.snapshot = job.snapshot.get();
    cells.length = map_snapshot_length(cells.snapshot);
    int written = map_file_write(&job.properties, cells, job.target, job.hidden, job.properties_file);
    map_snapshot_release(job.snapshot);
    {
        std::lock_guard<std::mutex> guard(job.lock);
        job.result.store(written, std::memory_order_release);
    }
    job.finished.notify_all();
    delete held;
    return nullptr;
}

// Applies a finished save to its map: a failed one leaves the map unsaved, so the next sync
// writes it again. Main thread.
void map_save_collect(size_t slot) {
    map_save_pointer &job = map_save_jobs[slot];
    if (job == nullptr || job->result.load(std::memory_order_acquire) < 0)
        return;
    if (job->result.load(std::memory_order_acquire) == 0) {
        job->map->save_counter = 1;
        log_printf(nullptr, LOG_WARNING, "Map %s was not saved; the next map sync tries again.", job->map->file);
    } else {
        log_printf(nullptr, LOG_DEBUG, "Map %s saved", job->map->file);
    }
    job.reset();
}

} // namespace

int map_save_start(map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX || &map_array[map->id] != map)
        return 0;
    size_t slot = static_cast<size_t>(map->id);
    map_save_collect(slot);
    if (map_save_jobs[slot] != nullptr)
        return 0; // one save of a map at a time; the map stays unsaved until the next sync
    if (!map_file_name_valid(map->file)) {
        log_printf(nullptr, LOG_ERROR, "Can't save map file [%s]: not a valid map file name", map->file);
        return 0;
    }
    auto job = std::make_shared<map_save_job>();
    job->map = map;
    if (map->area_map) {
        // The plots are saved by the area code on this thread; the worker writes the properties.
        area_sync(map);
        std::string directory = std::string(AREA_DIRECTORY) + "/" + map->file;
        easy_mkdir(AREA_DIRECTORY);
        easy_mkdir(directory.c_str());
        job->target = directory + "/properties";
        job->hidden = directory + "/.properties";
        job->properties_file = true;
    } else {
        int64_t cells = map_save_cells(map);
        if (cells < 0)
            return 0;
        map->data_length = static_cast<uint32_t>(cells);
        if (cells > 0) {
            job->snapshot = map_snapshot_take(map);
            if (job->snapshot == nullptr)
                return 0;
        }
        job->target = std::string(MAP_DIRECTORY) + "/" + map->file;
        job->hidden = std::string(MAP_DIRECTORY) + "/." + map->file;
    }
    job->properties = *map;
    job->properties.data = nullptr;
    job->properties.journal_file = nullptr;
    // Changes from now on mark the map unsaved again; a failed save does too when collected.
    map->save_counter = 0;
    map_save_jobs[slot] = job;
    (void)thread_create(map_save_thread, new map_save_pointer(job));
    return 1;
}

void map_save_poll() {
    for (size_t slot = 0; slot < map_save_jobs.size(); slot++)
        map_save_collect(slot);
}

int map_save_running(const map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX)
        return 0;
    const map_save_pointer &job = map_save_jobs[static_cast<size_t>(map->id)];
    return job != nullptr && job->map == map && job->result.load(std::memory_order_acquire) < 0 ? 1 : 0;
}

int map_save_wait(map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX)
        return 1;
    size_t slot = static_cast<size_t>(map->id);
    map_save_pointer job = map_save_jobs[slot];
    if (job == nullptr || job->map != map)
        return 1;
    {
        std::unique_lock<std::mutex> guard(job->lock);
        job->finished.wait(guard, [&job] { return job->result.load(std::memory_order_acquire) >= 0; });
    }
    int written = job->result.load(std::memory_order_acquire);
    map_save_collect(slot);
    return written;
}

int map_save(map_struct *map) {
    if (map == nullptr) {
        return 0;
    }
    if (map->file[0] == '\0') {
        log_printf(nullptr, LOG_ERROR, "map_save: map filename missing");
        return 1;
    }
    if (!map_file_name_valid(map->file)) {
        log_printf(nullptr, LOG_ERROR, "Can't save map file [%s]: not a valid map file name", map->file);
        return 0;
    }
    // A save still running on a worker writes the same hidden file: it goes first.
    (void)map_save_wait(map);
    int ok;
    if (map->area_map) {
        area_sync(map);
        ok = map_area_save(map);
    } else {
        int64_t cells = map_save_cells(map);
        if (cells < 0)
            return 0;
        map->data_length = static_cast<uint32_t>(cells);
        std::string target = std::string(MAP_DIRECTORY) + "/" + map->file;
        std::string hidden = std::string(MAP_DIRECTORY) + "/." + map->file;
        map_cells_source source;
        source.blocks = map->data;
        source.length = map->data_length;
        ok = map_file_write(map, source, target, hidden, false);
    }
    if (ok) {
        map->save_counter = 0;
    }
    return ok;
}
