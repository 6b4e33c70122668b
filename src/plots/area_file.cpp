// Area files: the plot file format (serial records, or the ancient raw 400 x 400 x 96 format),
// fitting a file of another size into the map's plots, the fresh plot, file names and the search
// for a player's newest saved area.
//
// An area file is the records "scale" (type 5, 4 bytes), "dimension_x", "dimension_y",
// "dimension_z" (type 2, 16-bit each) and "data" (type 1: x * y * z cells, x fastest, then y,
// then z), without magic. Reading never allocates by what the file claims: the plot buffer is
// the map's plot size and the file's cells are read layer by layer into it.
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include <dirent.h>
#include <sys/stat.h>

#include "core/btr.h"
#include "core/easy.h"
#include "core/log.h"
#include "plots/area.h"
#include "plots/area_internal.h"
#include "world/map.h"

// ---- Plot buffers -------------------------------------------------------------------------

area_plot::~area_plot() {
    // Frees the buffer whichever way the plot goes out of scope; copying is deleted, so each
    // buffer has a single owner.
    release();
}

bool area_plot::allocate(size_t length) {
    // The old buffer is freed first, so a refused or failed allocation leaves the plot empty (null
    // cells, size 0) rather than keeping its previous contents. A length of 0 is refused.
    release();
    if (length == 0)
        return false;
    cells = static_cast<uint8_t *>(EASY_MALLOC(length));
    if (cells == nullptr)
        return false;
    size = length;
    return true;
}

void area_plot::release() {
    // Safe to call on an empty plot; size is reset either way, so `size` never describes a freed
    // buffer.
    if (cells != nullptr)
        _free(cells);
    cells = nullptr;
    size = 0;
}

namespace {

// The stdio buffer is 1 MiB, so the many row-sized writes of area_save_cells reach the file in
// large blocks.
constexpr size_t AREA_WRITE_BUFFER = 1 << 20; // stdio buffer of an area file being written

// Little-endian: the bytes {0x34, 0x12} give 0x1234.
uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint64_t le64(const uint8_t *p) {
    // The loop starts at the last byte and shifts left at each step, so p[0] ends up as the lowest
    // byte (little-endian).
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | p[i];
    return value;
}

// Closes the file whichever way the function ends.
struct area_file_handle {
    FILE *file = nullptr;
    explicit area_file_handle(FILE *f) : file(f) {}
    area_file_handle(const area_file_handle &) = delete;
    area_file_handle &operator=(const area_file_handle &) = delete;
    ~area_file_handle() {
        if (file != nullptr)
            fclose(file);
    }
};

// What the records of an area file said.
struct area_file_layout {
    int dimension_x = 0, dimension_y = 0, dimension_z = 0;
    bool data_present = false;
    // Offset and length are taken from the scan, so the cells can be read later with a seek,
    // without holding the file in memory.
    uint64_t data_offset = 0; // where the cells start in the file
    uint64_t data_length = 0;
};

// Reads the record headers of a file of `size` bytes, skipping their data. false when the file
// is damaged (a record runs past the end); the reason is logged.
bool area_records_scan(FILE *file, uint64_t size, const char *path, area_file_layout &layout) {
    // Every bound below compares against the bytes left (size - position), never position +
    // length, so a huge length from the file cannot overflow the check.
    uint64_t position = 0;
    while (position < size) {
        uint8_t header[BTR_HEADER];
        // The remaining size is checked before the read, so a file that ends mid-header is
        // reported as damaged rather than read short.
        if (size - position < BTR_HEADER || fread(header, 1, sizeof header, file) != sizeof header) {
            log_printf(nullptr, LOG_WARNING, "area_load_file: %s ends inside a record", path);
            return false;
        }
        position += BTR_HEADER;
        int type = header[0];
        size_t name_length = header[1];
        uint64_t length = le64(header + 2);
        char name[BTR_NAME_BUFFER] = {};
        if (size - position < name_length || fread(name, 1, name_length, file) != name_length) {
            log_printf(nullptr, LOG_WARNING, "area_load_file: %s ends inside a record", path);
            return false;
        }
        position += name_length;
        name[name_length] = '\0';
        // A record's data must fit in what is left of the file. A data record claiming more bytes
        // than the file holds fails here, before anything is allocated.
        if (length > size - position) {
            log_printf(nullptr, LOG_WARNING, "area_load_file: %s ends inside record %s", path, name);
            return false;
        }
        // The three dimension records share one reader through this pointer. A later record of the
        // same name overwrites an earlier value.
        int *dimension = nullptr;
        if (strcmp(name, "dimension_x") == 0)
            dimension = &layout.dimension_x;
        else if (strcmp(name, "dimension_y") == 0)
            dimension = &layout.dimension_y;
        else if (strcmp(name, "dimension_z") == 0)
            dimension = &layout.dimension_z;
        // A dimension record of any type other than BTR_SHORT falls through to the last branch and
        // is skipped as unknown.
        if (dimension != nullptr && type == BTR_SHORT) {
            uint8_t value[2];
            // A short record must hold exactly two bytes; any other length marks the file as
            // damaged.
            if (length != sizeof value) {
                log_printf(nullptr, LOG_WARNING, "area_load_file: %s record %s has %llu bytes", path, name,
                           static_cast<unsigned long long>(length));
                return false;
            }
            if (fread(value, 1, sizeof value, file) != sizeof value)
                return false;
            *dimension = le16(value);
        } else if (strcmp(name, "data") == 0 && type == BTR_BYTE) {
            // Only where the cells lie is noted here; they are skipped now and read later by
            // area_cells_read. A second data record replaces the first.
            layout.data_present = true;
            layout.data_offset = position;
            layout.data_length = length;
            if (fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0)
                return false;
        } else {
            // The scale record is expected and skipped without a log line; its value is never read
            // back.
            if (!(strcmp(name, "scale") == 0 && type == BTR_FLOAT))
                log_printf(nullptr, LOG_DEBUG, "area_load_file: unknown variable %s has been skipped.", name);
            if (fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0)
                return false;
        }
        position += length;
    }
    return true;
}

// Copies the file's cells (a box of fx * fy * fz starting at `offset`) into the plot. Same size:
// one read. Another size: each layer the plot has is fresh ground first, then the first
// min(file layer, plot layer) bytes of the file's layer fill the end of the plot layer.
bool area_cells_read(FILE *file, uint64_t offset, int fx, int fy, int fz, area_plot &plot,
                     const map_struct *map) {
    // `layer` is the plot's cells per z level and `file_layer` the file's.
    const size_t layer = static_cast<size_t>(map->area_x) * static_cast<size_t>(map->area_y);
    const size_t file_layer = static_cast<size_t>(fx) * static_cast<size_t>(fy);
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    // When the file's size matches the plot's, one read of plot.size bytes fills it.
    if (fx == map->area_x && fy == map->area_y && fz == map->dimension_z)
        return fread(plot.cells, 1, plot.size, file) == plot.size;
    // Fresh ground goes in first, so every layer and cell the file does not reach is ground rather
    // than leftover bytes.
    area_fresh_fill(map, plot.cells, map->dimension_z);
    const int layers = fz < map->dimension_z ? fz : map->dimension_z;
    // Each file layer is copied as a flat run, so when widths differ its rows wrap at the plot's
    // width. For an ancient 400 x 400 x 96 file loaded into 256 x 256 x 128 plots, copied is
    // 65536: the first 65536 bytes of each of the 96 file layers fill plot layers 0 to 95, and
    // layers 96 to 127 keep the fresh ground.
    const size_t copied = file_layer < layer ? file_layer : layer;
    for (int z = 0; z < layers; z++) {
        // The run is placed at the end of the plot layer. A 128 x 128 file layer (16384 bytes) in
        // a 256 x 256 plot lands at offset 65536 - 16384 = 49152 of its layer.
        uint8_t *destination = plot.cells + static_cast<size_t>(z) * layer + (layer - copied);
        // Only part of a file layer may be read, so each layer seeks to its own start.
        off_t layer_start = static_cast<off_t>(offset + static_cast<uint64_t>(z) * file_layer);
        if (fseeko(file, layer_start, SEEK_SET) != 0 || fread(destination, 1, copied, file) != copied)
            return false;
    }
    return true;
}

// Cells of 0 are no block; they become air, as in maps.
void area_cells_repair(area_plot &plot) {
    uint8_t *end = plot.cells + plot.size;
    for (uint8_t *cell = plot.cells; cell < end; cell++) {
        // memchr jumps straight to the next 0 byte. The loop's increment then steps past the cell
        // just set to air, and the search ends when none is left.
        cell = static_cast<uint8_t *>(memchr(cell, MAP_BLOCK_INVALID, static_cast<size_t>(end - cell)));
        if (cell == nullptr)
            break;
        *cell = MAP_BLOCK_AIR;
    }
}

// Appends the header and name of one record whose data follows.
bool area_record_header(FILE *file, int type, const char *name, uint64_t length) {
    // The stored name length counts the terminator and is written as one byte. The data length
    // follows as 8 bytes, lowest first, the same order le64 reads back.
    size_t name_length = strlen(name) + 1;
    uint8_t header[BTR_HEADER];
    header[0] = static_cast<uint8_t>(type);
    header[1] = static_cast<uint8_t>(name_length);
    for (int i = 0; i < 8; i++)
        header[2 + i] = static_cast<uint8_t>(length >> (8 * i));
    return fwrite(header, 1, sizeof header, file) == sizeof header &&
           fwrite(name, 1, name_length, file) == name_length;
}

bool area_record_u16(FILE *file, const char *name, int value) {
    // Low byte first, matching le16.
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return area_record_header(file, BTR_SHORT, name, 2) && fwrite(bytes, 1, 2, file) == 2;
}

// The records in front of the cells.
bool area_records_write(FILE *file, const map_struct *map) {
    // The float's bits are written lowest byte first, like every other number in the file.
    uint32_t bits = std::bit_cast<uint32_t>(map->scale);
    uint8_t scale[4];
    for (int i = 0; i < 4; i++)
        scale[i] = static_cast<uint8_t>(bits >> (8 * i));
    // The records are written as scale, the three dimensions, then the data header with length
    // area_volume, so `cells` must write exactly area_volume bytes after it. The reader finds
    // records by name, not by their order.
    return area_record_header(file, BTR_FLOAT, "scale", 4) && fwrite(scale, 1, 4, file) == 4 &&
           area_record_u16(file, "dimension_x", map->area_x) &&
           area_record_u16(file, "dimension_y", map->area_y) &&
           area_record_u16(file, "dimension_z", map->dimension_z) &&
           area_record_header(file, BTR_BYTE, "data", static_cast<uint64_t>(map->area_volume));
}

// Writes an area file through "<path>.temp": `cells` writes the cell bytes. The temporary file
// is synced before it replaces the target, so the target is the old file or the whole new one.
template <typename Cells> int area_file_write(const char *path, const map_struct *map, Cells cells) {
    // Writes go to a sibling file, so a failed save leaves the existing target as it was.
    std::string temporary = std::string(path) + ".temp";
    FILE *file = fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        int error = errno;
        log_printf(nullptr, LOG_DEBUG, "area_save_file: Can't save map file [%s]: %s", path, strerror(error));
        errno = error;
        return 0;
    }
    setvbuf(file, nullptr, _IOFBF, AREA_WRITE_BUFFER);
    // The chain stops at the first failing step: no cells are written after a failed header, and
    // no sync follows a failed write.
    bool ok = area_records_write(file, map) && cells(file) && file_sync(file);
    // errno is taken before fclose can change it; EIO stands in when the failing step left errno
    // at 0.
    int error = ok ? 0 : (errno != 0 ? errno : EIO);
    // A close error counts only when every earlier step succeeded, so the first error is the one
    // reported.
    if (fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The target is replaced only after a successful close, so it never points at a partly written
    // file.
    if (ok && !file_replace(path, temporary.c_str())) {
        ok = false;
        error = errno != 0 ? errno : EIO;
    }
    // On failure the temporary file is removed and errno is restored after logging, so the caller
    // sees the error of the failing step.
    if (!ok) {
        log_printf(nullptr, LOG_DEBUG, "area_save_file: Can't save map file [%s]: %s", path, strerror(error));
        remove(temporary.c_str());
        errno = error;
        return 0;
    }
    // The previous version is not kept beside the new one.
    std::string old_copy = std::string(path) + ".old";
    // A missing ".old" file is no problem here; the return value of remove is not checked.
    remove(old_copy.c_str());
    return 1;
}

bool area_ends_with_bin(const char *name) {
    // The comparison ignores case: "Home.BIN" matches. A name that is just ".bin" also matches;
    // callers that reject leading dots leave it out.
    size_t length = strlen(name);
    size_t extension = strlen(AREA_EXTENSION);
    return length >= extension && strcasecmp(name + length - extension, AREA_EXTENSION) == 0;
}

} // namespace

// ---- Fresh ground ---------------------------------------------------------------------------

void area_fresh_fill(const map_struct *map, uint8_t *cells, int layers) {
    // With sealevel 32, layers 0 to 30 are dirt, layer 31 grass and the rest air. With sealevel 0,
    // neither test ever holds, so the whole plot is air.
    const size_t layer = static_cast<size_t>(map->area_x) * static_cast<size_t>(map->area_y);
    for (int z = 0; z < layers; z++) {
        uint8_t block = MAP_BLOCK_AIR;
        if (z < map->sealevel - 1)
            block = map->dirt_block;
        else if (z == map->sealevel - 1)
            block = map->grass_block;
        memset(cells + static_cast<size_t>(z) * layer, block, layer);
    }
}

int area_plot_allocate(const map_struct *map, area_plot &plot) {
    // Every plot buffer is exactly area_volume bytes, the size that area_save_file and
    // area_cells_read expect.
    if (map == nullptr || map->area_volume <= 0)
        return 0;
    if (!plot.allocate(static_cast<size_t>(map->area_volume))) {
        log_printf(nullptr, LOG_ERROR, "area: no memory for a plot of %i cells of map %s", map->area_volume,
                   map->file);
        return 0;
    }
    return 1;
}

// Returns 0 when memory is short, 1 when the template was used, and 2 when generated ground was
// made.
int area_fresh_make(map_struct *map, area_plot &plot, std::string *problem) {
    if (!area_plot_allocate(map, plot))
        return 0;
    char path[AREA_FILE_SIZE];
    // A template path that does not fit the buffer skips the template and falls back to generated
    // ground.
    if (snprintf(path, sizeof path, "%s/%s/%s", AREA_DIRECTORY, map->file, AREA_TEMPLATE_FILE) <
        static_cast<int>(sizeof path)) {
        area_file_dimensions file{};
        // The plot was just allocated at area_volume, so the load reuses the buffer instead of
        // reallocating. A missing or damaged template is logged by the load itself and ends in
        // generated ground without a problem entry.
        if (area_load_file_checked(path, plot, map, &file, nullptr) == 1) {
            // A template of another size would be cut and shifted like an old area file; every
            // fresh plot would start that way, so it is not used.
            if (file.x == map->area_x && file.y == map->area_y && file.z == map->dimension_z)
                return 1;
            char text[AREA_FILE_SIZE + 96];
            snprintf(text, sizeof text, "area template %s is %ix%ix%i, the plots are %ix%ix%i", path, file.x,
                     file.y, file.z, map->area_x, map->area_y, map->dimension_z);
            if (problem != nullptr)
                *problem = text;
            else
                log_printf(nullptr, LOG_WARNING, "%s", text);
        }
    }
    // Also overwrites whatever a template of the wrong size left in the buffer.
    area_fresh_fill(map, plot.cells, map->dimension_z);
    return 2;
}

int area_create_raw(map_struct *map, area_plot &plot) {
    if (map == nullptr || map->area_volume <= 0)
        return 0;
    log_printf(nullptr, LOG_DEBUG, "area_create_raw");
    int made = area_fresh_make(map, plot, nullptr);
    // The same warning appears whether the template was missing, damaged or the wrong size.
    if (made == 2)
        log_printf(nullptr, LOG_WARNING, "unable to open template file; generic map will be created");
    // Callers see 1 for either kind of fresh plot.
    return made != 0 ? 1 : 0;
}

// ---- Reading --------------------------------------------------------------------------------

int area_load_file_checked(const char *path, area_plot &plot, map_struct *map, area_file_dimensions *out,
                           bool *missing) {
    // `missing` is set only when the path cannot be opened or is not a regular file. A file that
    // opens but is damaged leaves it false.
    if (missing != nullptr)
        *missing = false;
    if (path == nullptr || map == nullptr || map->area_volume <= 0)
        return 0;
    FILE *opened = fopen(path, "rb");
    struct stat status {};
    // A directory or other non-regular path counts as missing, the same as a path that does not
    // exist.
    if (opened == nullptr || fstat(fileno(opened), &status) != 0 || !S_ISREG(status.st_mode)) {
        // errno is saved before fclose and logging can change it, then restored for the caller.
        int error = errno;
        if (opened != nullptr)
            fclose(opened);
        log_printf(nullptr, LOG_DEBUG, "area_load_file: can't open map file [%s]", path);
        if (missing != nullptr)
            *missing = true;
        errno = error;
        return 0;
    }
    // From here on every return closes the file through the handle.
    area_file_handle handle(opened);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    area_file_layout layout;
    // The ancient format has no records and is recognised by its size alone: the whole file is
    // cells, starting at offset 0.
    if (size == static_cast<uint64_t>(AREA_ANCIENT_SIZE)) {
        log_printf(nullptr, LOG_DEBUG, "Map is of ancient format.");
        layout.dimension_x = AREA_ANCIENT_X;
        layout.dimension_y = AREA_ANCIENT_Y;
        layout.dimension_z = AREA_ANCIENT_Z;
        layout.data_present = true;
        layout.data_offset = 0;
        layout.data_length = size;
    } else if (!area_records_scan(handle.file, size, path, layout)) {
        return 0;
    }
    log_printf(nullptr, LOG_DEBUG, "Area is %ix%ix%i, Map is %ix%ix%i", layout.dimension_x,
               layout.dimension_y, layout.dimension_z, map->area_x, map->area_y, map->dimension_z);
    // A file with no record for one of the dimensions also ends here, since the layout starts at
    // 0.
    if (layout.dimension_x == 0 || layout.dimension_y == 0 || layout.dimension_z == 0) {
        log_printf(nullptr, LOG_WARNING, "area_load_file: %s is not a valid map file", path);
        return 0;
    }
    // The product is taken in 64 bits: three 16-bit dimensions of up to 65535 each cannot overflow
    // it.
    const uint64_t cells = static_cast<uint64_t>(layout.dimension_x) *
                           static_cast<uint64_t>(layout.dimension_y) *
                           static_cast<uint64_t>(layout.dimension_z);
    // The data record must hold exactly x * y * z bytes. The scan has already bounded its length
    // by the file size, so a matching file always holds every cell it claims.
    if (!layout.data_present || layout.data_length != cells) {
        log_printf(nullptr, LOG_WARNING, "area_load_file: %s holds %llu cells where %ix%ix%i needs %llu",
                   path, static_cast<unsigned long long>(layout.data_present ? layout.data_length : 0),
                   layout.dimension_x, layout.dimension_y, layout.dimension_z,
                   static_cast<unsigned long long>(cells));
        return 0;
    }
    // A plot already sized for the map is reused, so a read that fails part way can leave it
    // holding a mix of fresh ground and file cells.
    if (plot.size != static_cast<size_t>(map->area_volume) && !area_plot_allocate(map, plot))
        return 0;
    if (!area_cells_read(handle.file, layout.data_offset, layout.dimension_x, layout.dimension_y,
                         layout.dimension_z, plot, map)) {
        log_printf(nullptr, LOG_WARNING, "area_load_file: unable to read the cells of %s", path);
        return 0;
    }
    // Only a successful read reaches the repair and the dimension output.
    area_cells_repair(plot);
    if (out != nullptr) {
        out->x = layout.dimension_x;
        out->y = layout.dimension_y;
        out->z = layout.dimension_z;
    }
    return 1;
}

int area_load_file(const char *path, area_plot &plot, map_struct *map, bool *missing) {
    return area_load_file_checked(path, plot, map, nullptr, missing);
}

// ---- Writing --------------------------------------------------------------------------------

int area_save_file(const char *path, const area_plot &plot, const map_struct *map) {
    // The plot must hold exactly area_volume bytes, the length written in the data record header.
    if (path == nullptr || path[0] == '\0' || map == nullptr || map->area_volume <= 0 ||
        plot.size != static_cast<size_t>(map->area_volume)) {
        errno = EINVAL;
        return 0;
    }
    log_printf(nullptr, LOG_DEBUG, "area_save_file: %s: %ix%ix%i", path, map->area_x, map->area_y,
               map->dimension_z);
    return area_file_write(path, map,
                           [&](FILE *file) { return fwrite(plot.cells, 1, plot.size, file) == plot.size; });
}

int area_save_cells(const char *path, const map_struct *map, int index) {
    // area_usable checks the index, the map's plot sizes and that the plot lies inside the map's
    // extent before any row is read.
    if (path == nullptr || path[0] == '\0' || !area_usable(map, index)) {
        errno = EINVAL;
        return 0;
    }
    log_printf(nullptr, LOG_DEBUG, "area_save_file: %s: %ix%ix%i", path, map->area_x, map->area_y,
               map->dimension_z);
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    // Rows go straight from the map into the file's buffer; no copy of the plot is made.
    return area_file_write(path, map, [&](FILE *file) {
        const size_t row = static_cast<size_t>(map->area_x);
        // z runs outermost and y next, giving the file's order of x fastest, then y, then z.
        for (int z = 0; z < map->dimension_z; z++)
            for (int y = 0; y < map->area_y; y++) {
                // Each step writes area_x bytes read straight from the map, starting at x0 in row
                // y0 + y of layer z.
                const uint8_t *cells = map->data + area_map_offset(map, x0, y0 + y, z);
                if (fwrite(cells, 1, row, file) != row)
                    return false;
            }
        return true;
    });
}

int area_file_copy(const char *source, const char *target) {
    if (source == nullptr || target == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Copying goes through a temporary sibling, so the target is either its old contents or a full
    // copy.
    std::string temporary = std::string(target) + ".temp";
    if (!copy_file(source, temporary.c_str())) {
        int error = errno != 0 ? errno : EIO;
        remove(temporary.c_str());
        errno = error;
        return 0;
    }
    // "r+b" reopens the copy without truncating it, only so it can be synced before the rename.
    FILE *file = fopen(temporary.c_str(), "r+b");
    bool ok = file != nullptr && file_sync(file);
    int error = ok ? 0 : (errno != 0 ? errno : EIO);
    if (file != nullptr && fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The rename happens only after a successful sync and close. Failures after the copy also
    // remove the temporary file and restore errno.
    if (ok && rename(temporary.c_str(), target) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        remove(temporary.c_str());
        errno = error;
        return 0;
    }
    return 1;
}

// ---- Names and paths ----------------------------------------------------------------------

int area_name_valid(const char *name, char *bad) {
    // `bad` is cleared first, so it reads 0 for every rejection that is not caused by a forbidden
    // character.
    if (bad != nullptr)
        *bad = '\0';
    // A leading dot is refused. Names starting with a dot are skipped by area_find_newest_area,
    // and this also rules out "." and "..".
    if (name == nullptr || name[0] == '\0' || name[0] == '.')
        return 0;
    // strnlen stops after AREA_NAME_MAX + 1 characters, so the length check never scans an
    // overlong name to its end.
    if (strnlen(name, AREA_NAME_MAX + 1) > static_cast<size_t>(AREA_NAME_MAX))
        return 0;
    // The character at the returned position is the one reported through `bad`.
    const char *found = str_invalid(name, AREA_NAME_FORBIDDEN);
    if (found != nullptr) {
        if (bad != nullptr)
            *bad = *found;
        return 0;
    }
    return 1;
}

int area_directory_make(const map_struct *map, char *out, size_t out_size, int uid) {
    if (out == nullptr || out_size == 0)
        return 0;
    out[0] = '\0';
    // A null map, or a map whose file name does not pass map_file_name_valid, gives no directory.
    if (map == nullptr || !map_file_name_valid(map->file))
        return 0;
    int length = snprintf(out, out_size, "%s/%s/%i", AREA_DIRECTORY, map->file, uid);
    // A truncated path is cleared rather than returned half-made.
    if (length < 0 || static_cast<size_t>(length) >= out_size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int area_file_path_make(const map_struct *map, char *out, size_t out_size, int uid, const char *name) {
    if (out == nullptr || out_size == 0)
        return 0;
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0')
        return 0;
    // A stored name may carry its extension already: the name proper is checked.
    std::string base(name);
    if (area_ends_with_bin(name))
        base.resize(base.size() - strlen(AREA_EXTENSION));
    if (!area_name_valid(base.c_str()))
        return 0;
    char directory[AREA_FILE_SIZE];
    if (!area_directory_make(map, directory, sizeof directory, uid))
        return 0;
    int length = snprintf(out, out_size, "%s/%s%s", directory, base.c_str(), AREA_EXTENSION);
    // A truncated path is cleared, so an empty `out` always matches a return of 0.
    if (length < 0 || static_cast<size_t>(length) >= out_size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

// The path is rebuilt from its last component for this map and uid and must match exactly. A file
// of another uid or map fails, and so does "areas/m/7/Home.BIN", because the rebuilt path ends in
// ".bin".
int area_path_is_own(const map_struct *map, int uid, const char *path) {
    if (path == nullptr || path[0] == '\0')
        return 0;
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return 0;
    char expected[AREA_FILE_SIZE];
    return area_file_path_make(map, expected, sizeof expected, uid, slash + 1) && strcmp(expected, path) == 0;
}

// ---- The newest saved area ----------------------------------------------------------------

int area_find_newest_area(const map_struct *map, int uid, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0)
        return 0;
    out[0] = '\0';
    char directory[AREA_FILE_SIZE];
    if (!area_directory_make(map, directory, sizeof directory, uid))
        return 0;
    // No directory, or one that cannot be opened, means no saved area: 0 is returned with `out`
    // left empty.
    DIR *dir = opendir(directory);
    if (dir == nullptr) {
        // A player who never had an area has no directory yet; that is no error.
        int level = errno == ENOENT ? LOG_DEBUG : LOG_ERROR;
        log_printf(nullptr, level, "area_find_newest_area: Unable to open directory [%s]: %s\n", directory,
                   strerror(errno));
        return 0;
    }
    struct timespec newest {};
    bool found = false;
    // readdir gives entries in no set order, so the newest is found by comparing times, not by
    // position.
    while (struct dirent *entry = readdir(dir)) {
        // Hidden entries ("." and "..", files being written) are never areas.
        if (entry->d_name[0] == '.' || !area_ends_with_bin(entry->d_name))
            continue;
        char path[AREA_FILE_SIZE];
        int length = snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
        // A path too long for the buffer is skipped rather than truncated.
        if (length < 0 || static_cast<size_t>(length) >= sizeof path)
            continue;
        struct stat status {};
        // stat follows links, so a link to a regular .bin file counts, while a directory whose
        // name ends in ".bin" is skipped below.
        if (stat(path, &status) != 0) {
            log_printf(nullptr, LOG_WARNING, "area_find_newest_area: can't stat %s", path);
            continue;
        }
        if (!S_ISREG(status.st_mode))
            continue;
        log_printf(nullptr, LOG_DEBUG, "area_find_newest_area: %s", path);
        const struct timespec &when = status.st_mtim;
        // Seconds are compared first, then nanoseconds. Only a strictly newer time replaces the
        // current choice, so ties keep the first file seen.
        if (!found || when.tv_sec > newest.tv_sec ||
            (when.tv_sec == newest.tv_sec && when.tv_nsec > newest.tv_nsec)) {
            newest = when;
            found = true;
            // `out` always holds the newest path seen so far, so nothing needs copying once the
            // loop ends.
            _strncpy(out, path, out_size);
        }
    }
    closedir(dir);
    if (found)
        log_printf(nullptr, LOG_DEBUG, "area_find_newest_area: using: [%s]", out);
    return found ? 1 : 0;
}
