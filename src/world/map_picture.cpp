// Map pictures: map file reading, block colours from a palette directory, the top-down
// drawing and PNG encoding (libpng's simplified interface).
#include "world/map_picture.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <png.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/easy.h"
#include "plots/area.h"
#include "world/map.h"

namespace {

// The four bytes that open a record-format map file. A file that does not start with them is read
// as the old format by map_picture_file_read. An area map's properties file must start with them.
constexpr uint8_t MAP_PICTURE_MAGIC[4] = {'B', 'T', 'R', 0};
constexpr size_t MAP_PICTURE_RECORD_HEADER = 10; // type, name length, 64-bit data length
// The old format has a 20-byte header with three little-endian 32-bit dimensions at offsets 4, 8
// and 12. The block bytes follow it directly.
constexpr size_t MAP_PICTURE_OLD_HEADER = 20;
// Depth starts at 0 for blocks.txt, and a chainload is refused once depth + 1 reaches this value.
// So files at depths 0..15 are read, and anything deeper is skipped with a warning.
constexpr int MAP_PICTURE_CHAINLOAD_MAX = 16; // files one palette may chain through
// This is the fgets buffer size. A longer line arrives in several pieces, and each piece is
// trimmed and parsed as a line of its own.
constexpr size_t MAP_PICTURE_LINE_MAX = 4096;

// This deleter lets file_handle close the FILE on every early return in the readers below.
struct file_closer {
    void operator()(FILE *file) const {
        if (file != nullptr)
            fclose(file);
    }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

// Assembles a little-endian 32-bit value. For example, bytes 00 01 00 00 give 256.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The cell count of the dimensions, 0 when they cannot describe a map.
uint64_t picture_cells(int x, int y, int z) {
    // Each dimension is checked on its own before multiplying, so the 64-bit product stays within
    // the product of three MAP_DIMENSION_MAX values. A result of 0 is the single "unusable" signal
    // that every caller tests.
    if (x <= 0 || y <= 0 || z <= 0 || x > MAP_DIMENSION_MAX || y > MAP_DIMENSION_MAX || z > MAP_DIMENSION_MAX)
        return 0;
    // The three values are widened before multiplying, so the int dimensions never overflow in int
    // arithmetic.
    uint64_t cells = static_cast<uint64_t>(x) * static_cast<uint64_t>(y) * static_cast<uint64_t>(z);
    // A product above MAP_CELLS_MAX is reported as 0, the same as a bad dimension.
    return cells <= MAP_CELLS_MAX ? cells : 0;
}

// What the records of a map file or an area map's properties file say.
struct picture_records {
    // A field whose record is absent from the file keeps its 0.
    int dimension_x = 0, dimension_y = 0, dimension_z = 0;
    std::string palette_name;
    int sealevel = 0;
    // grass_block fills indexes 0 and 1, and dirt_block fills 1 and 2. When both records are
    // present, index 1 holds whatever the later record in the file wrote.
    std::array<uint8_t, 3> blocks{}; // grass, dirt, border: each block record carries two of them
    int area_num_x = 0, area_num_y = 0, area_border_size = 0, area_x = 0, area_y = 0;
    bool have_data = false;
    // These two fields locate the "data" payload: its length, and its file offset just after the
    // record's name. The scan only records them; the bytes are read later.
    uint64_t data_length = 0;
    long data_offset = 0;
};

// The 16-bit number records.
struct picture_short_record {
    // Names are compared exactly, so case matters.
    const char *name;
    // A pointer to member lets one table route every 16-bit record to its field without a branch
    // per name.
    int picture_records::*field;
};
// Only the records named in this table, grass_block, dirt_block, block_palette_name and data are
// interpreted. Every other record is skipped by its length.
const picture_short_record PICTURE_SHORT_RECORDS[] = {
    {"dimension_x", &picture_records::dimension_x},
    {"dimension_y", &picture_records::dimension_y},
    {"dimension_z", &picture_records::dimension_z},
    {"sealevel", &picture_records::sealevel},
    {"area_num_x", &picture_records::area_num_x},
    {"area_num_y", &picture_records::area_num_y},
    {"area_border_size", &picture_records::area_border_size},
    {"area_x", &picture_records::area_x},
    {"area_y", &picture_records::area_y}};

// Reads the record headers and the small records, skipping the block array.
int picture_records_scan(FILE *file, uint64_t size, const std::string &path, picture_records &records,
                         std::string &error) {
    // The caller must leave the file just past the magic, as both callers do. position mirrors the
    // file offset, so every bound check uses size and never calls ftell.
    uint64_t position = sizeof MAP_PICTURE_MAGIC;
    while (position < size) {
        uint8_t header[MAP_PICTURE_RECORD_HEADER];
        // position is below size here, so size - position cannot wrap. A header cut short by the
        // end of the file is reported as damage.
        if (size - position < sizeof header || fread(header, 1, sizeof header, file) != sizeof header) {
            error = path + ": the file ends inside a record header (damaged)";
            return 0;
        }
        position += sizeof header;
        int type = header[0];
        // name_length is at most 255 and the buffer holds 256 zeroed bytes, so the name always
        // stays zero-terminated.
        char name[256] = {};
        size_t name_length = header[1];
        if (size - position < name_length || fread(name, 1, name_length, file) != name_length) {
            error = path + ": the file ends inside a record name (damaged)";
            return 0;
        }
        position += name_length;
        uint64_t length = 0;
        for (int i = 0; i < 8; i++)
            length |= static_cast<uint64_t>(header[2 + i]) << (8 * i);
        // The length is compared against the bytes remaining rather than adding it to position, so
        // a huge declared length cannot overflow the sum.
        if (length > size - position) {
            error = path + ": record \"" + name + "\" runs past the end of the file (damaged)";
            return 0;
        }
        std::string record(name);
        int picture_records::*number_field = nullptr;
        for (const auto &entry : PICTURE_SHORT_RECORDS)
            if (record == entry.name)
                number_field = entry.field;
        // The result is the first blocks index this record writes: 0 for grass_block, 1 for
        // dirt_block, and -1 for any other name.
        int block_field = record == "grass_block" ? 0 : record == "dirt_block" ? 1 : -1;
        // A known name needs type 2 and at least 2 payload bytes. Extra bytes are skipped by the
        // seek below, and a known name with another type is skipped entirely.
        if (type == 2 && length >= 2 && (number_field != nullptr || block_field >= 0)) {
            uint8_t value[2];
            if (fread(value, 1, 2, file) != 2) {
                error = path + ": read error";
                return 0;
            }
            if (number_field != nullptr) {
                // Unsigned little-endian 16 bits, 0..65535. For example, bytes 00 01 store 256.
                records.*number_field = value[0] | value[1] << 8;
            } else {
                // Each block record carries its block and the one of the field after it.
                records.blocks[static_cast<size_t>(block_field)] = value[0];
                records.blocks[static_cast<size_t>(block_field) + 1] = value[1];
            }
            length -= 2;
            position += 2;
        } else if (type == 10 && record == "block_palette_name" && length < 4096) {
            std::string text(static_cast<size_t>(length), '\0');
            if (length > 0 && fread(text.data(), 1, text.size(), file) != text.size()) {
                error = path + ": read error";
                return 0;
            }
            // c_str() cuts the text at its first zero byte. The rest of the payload has already
            // been consumed.
            records.palette_name = text.c_str(); // up to the terminating zero
            position += length;
            length = 0;
        } else if (type == 1 && record == "data") {
            records.have_data = true;
            records.data_length = length;
            records.data_offset = static_cast<long>(position);
        }
        // Whatever payload was not consumed is skipped, which keeps the file offset equal to
        // position.
        if (length > 0) {
            if (fseek(file, static_cast<long>(length), SEEK_CUR) != 0) {
                error = path + ": seek error";
                return 0;
            }
            position += length;
        }
    }
    // The loop ends only when position reaches size exactly, so a record ending flush with the
    // file is accepted.
    return 1;
}

// For example, 64, 32, 64 gives "64x32x64" for error messages.
std::string picture_dimensions_text(int x, int y, int z) {
    return std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
}

// Needs the file positioned just past the magic. The data record must hold exactly one byte per
// cell; for example, 64x64x64 needs 262144 bytes.
int picture_records_read(FILE *file, uint64_t size, const std::string &path, map_picture_source &source,
                         std::string &error) {
    picture_records records;
    if (!picture_records_scan(file, size, path, records, error))
        return 0;
    source.dimension_x = records.dimension_x;
    source.dimension_y = records.dimension_y;
    source.dimension_z = records.dimension_z;
    source.palette_name = records.palette_name;
    uint64_t cells = picture_cells(source.dimension_x, source.dimension_y, source.dimension_z);
    if (cells == 0) {
        error = path + ": the map has no usable dimensions (" +
                picture_dimensions_text(source.dimension_x, source.dimension_y, source.dimension_z) + ")";
        return 0;
    }
    if (!records.have_data) {
        error = path + ": the map has no blocks (no \"data\" record)";
        return 0;
    }
    if (records.data_length != cells) {
        error = path + ": the block array holds " + std::to_string(records.data_length) +
                " cells, the dimensions " + std::to_string(cells) + " (damaged)";
        return 0;
    }
    // The scan has moved past the payload, so the reader seeks back to the remembered offset
    // before reading.
    source.data.resize(static_cast<size_t>(cells));
    if (fseek(file, records.data_offset, SEEK_SET) != 0 ||
        fread(source.data.data(), 1, source.data.size(), file) != source.data.size()) {
        error = path + ": the blocks cannot be read";
        return 0;
    }
    return 1;
}

// The header is re-read from offset 0, because the caller may already have consumed up to four
// bytes while checking the magic.
int picture_old_format_read(FILE *file, uint64_t size, const std::string &path, map_picture_source &source,
                            std::string &error) {
    uint8_t header[MAP_PICTURE_OLD_HEADER];
    if (size < sizeof header || fseek(file, 0, SEEK_SET) != 0 ||
        fread(header, 1, sizeof header, file) != sizeof header) {
        error = path + ": too short to be a map";
        return 0;
    }
    uint32_t x = le32(header + 4), y = le32(header + 8), z = le32(header + 12);
    // The check is on the unsigned values, so a value too large for an int is refused before the
    // casts below.
    if (x > MAP_OLD_DIMENSION_MAX || y > MAP_OLD_DIMENSION_MAX || z > MAP_OLD_DIMENSION_MAX) {
        error = path + ": not a map file (no map header, and the old header's dimensions are unusable)";
        return 0;
    }
    source.dimension_x = static_cast<int>(x);
    source.dimension_y = static_cast<int>(y);
    source.dimension_z = static_cast<int>(z);
    uint64_t cells = picture_cells(source.dimension_x, source.dimension_y, source.dimension_z);
    // A dimension of 0 also lands here. Trailing bytes beyond the cell count are allowed and
    // ignored.
    if (cells == 0 || size - sizeof header < cells) {
        error = path + ": the old-format map is shorter than its dimensions (damaged)";
        return 0;
    }
    source.data.resize(static_cast<size_t>(cells));
    // The file sits at offset 20 after the header read, so the blocks are read directly with no
    // seek.
    if (fread(source.data.data(), 1, source.data.size(), file) != source.data.size()) {
        error = path + ": the blocks cannot be read";
        return 0;
    }
    return 1;
}

// ---- Palettes -------------------------------------------------------------------------------

std::string picture_trim(const std::string &text) {
    // Spaces, tabs, CR and LF count as whitespace. An all-whitespace text gives an empty string.
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// Block id -> top texture file (relative to home) as blocks.txt assigns them; later
// assignments win, a face-less "texture" covers the top too.
struct palette_tops {
    // Texture paths are indexed by block id and stay relative to home until
    // map_picture_palette_colors prefixes it.
    std::array<std::string, 256> top;
    // An id is marked as soon as its section title is seen, even without a texture line. Such ids
    // get a "no texture" warning later.
    std::array<bool, 256> defined{};
};

// current_block is passed by reference, so the open section carries across files. A chainload
// inside a section can add keys to it, and the section a chained file ends in stays open in the
// file that chained it. Failures here are only warnings.
void picture_palette_file_read(const std::string &home, const std::string &path, palette_tops &tops,
                               int &current_block, int depth, std::vector<std::string> &warnings) {
    file_handle file(fopen(path.c_str(), "rb"));
    if (!file) {
        warnings.push_back(path + ": cannot be opened: " + strerror(errno));
        return;
    }
    std::vector<char> buffer(MAP_PICTURE_LINE_MAX);
    int line_number = 0;
    // Each fgets piece counts as one line, so line numbers in warnings count pieces.
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), file.get()) != nullptr) {
        line_number++;
        std::string line = picture_trim(buffer.data());
        if (line.empty() || line[0] == '#')
            continue;
        // A title without a colon counts as a block title. A title of another type resets
        // current_block to -1, so the keys that follow are ignored until the next block section.
        if (line.front() == '[' && line.back() == ']') {
            std::string title = picture_trim(line.substr(1, line.size() - 2));
            size_t colon = title.find(':');
            std::string type = colon == std::string::npos ? "block" : picture_trim(title.substr(0, colon));
            std::string name = colon == std::string::npos ? title : picture_trim(title.substr(colon + 1));
            current_block = -1;
            if (strcasecmp(type.c_str(), "block") == 0) {
                char *end = nullptr;
                long id = strtol(name.c_str(), &end, 10);
                // The title must be digits followed by a dot. For example, "[block:12.stone]"
                // gives 12, while "[block:12]" stops at the terminator and is refused. Ids 0 and
                // 255 are never accepted.
                if (end == name.c_str() || *end != '.' || id < 1 || id > 254)
                    warnings.push_back(path + " " + std::to_string(line_number) + ": block title [" + title +
                                       "] is not [block:ID.name] with ID 1..254; skipped");
                else
                    current_block = static_cast<int>(id);
            }
            if (current_block > 0)
                tops.defined[static_cast<size_t>(current_block)] = true;
            continue;
        }
        // A line with no '=' is ignored without a warning.
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = picture_trim(line.substr(0, equals));
        std::string value = picture_trim(line.substr(equals + 1));
        // Chainload is handled before the section check, so it works outside any block section.
        // Its path is relative to home, not to the current file.
        if (strcasecmp(key.c_str(), "chainload") == 0) {
            if (depth + 1 >= MAP_PICTURE_CHAINLOAD_MAX) {
                warnings.push_back(path + " " + std::to_string(line_number) +
                                   ": too many chainloaded files; " + value + " skipped");
                continue;
            }
            picture_palette_file_read(home, home + "/" + value, tops, current_block, depth + 1, warnings);
            continue;
        }
        // Keys outside a valid block section are dropped without a warning.
        if (current_block <= 0)
            continue;
        // A face-less texture and texture.top write the same slot, so whichever line comes last
        // wins.
        if (strcasecmp(key.c_str(), "texture") == 0 || strcasecmp(key.c_str(), "texture.top") == 0)
            tops.top[static_cast<size_t>(current_block)] = value;
    }
}

} // namespace

// source is reset first, so a failed read returns no stale data. The fstat size bounds every later
// read. A file shorter than four bytes, or one without the magic, goes to the old-format reader.
int map_picture_file_read(const std::string &path, map_picture_source &source, std::string &error) {
    source = map_picture_source{};
    file_handle file(fopen(path.c_str(), "rb"));
    if (!file) {
        error = path + ": cannot be opened: " + strerror(errno);
        return 0;
    }
    struct stat status {};
    // Anything that is not a regular file, such as a directory, is refused before its size is
    // trusted.
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + ": not a regular file";
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(status.st_size);
    uint8_t start[sizeof MAP_PICTURE_MAGIC] = {};
    int ok;
    if (size >= sizeof start && fread(start, 1, sizeof start, file.get()) == sizeof start &&
        memcmp(start, MAP_PICTURE_MAGIC, sizeof start) == 0)
        ok = picture_records_read(file.get(), size, path, source, error);
    else
        ok = picture_old_format_read(file.get(), size, path, source, error);
    if (!ok) {
        // Only the blocks are dropped on failure. The dimensions may still hold what was read
        // before the failure.
        source.data.clear();
        return 0;
    }
    // An old-format file never sets a palette name, so it always gets the default.
    if (source.palette_name.empty())
        source.palette_name = MAP_DEFAULT_PALETTE;
    return 1;
}

// Rebuilds an area map's blocks from its properties file. The flow is: records, then a plot grid
// checked like the server's, then ground from map_ground_fill, then plots from area_map_compose.
// Warnings from composing are passed on to the caller.
int map_picture_area_read(const std::string &name, map_picture_source &source,
                          std::vector<std::string> &warnings, std::string &error) {
    source = map_picture_source{};
    // The name is checked before it becomes part of a path under AREA_DIRECTORY.
    if (!map_file_name_valid(name.c_str())) {
        error = "\"" + name + "\" is not the name of an area map";
        return 0;
    }
    std::string path = std::string(AREA_DIRECTORY) + "/" + name + "/properties";
    file_handle file(fopen(path.c_str(), "rb"));
    if (!file) {
        error = path + ": cannot be opened: " + strerror(errno);
        return 0;
    }
    struct stat status {};
    uint8_t start[sizeof MAP_PICTURE_MAGIC] = {};
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + ": not a regular file";
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(status.st_size);
    // A properties file must use the record format. There is no fallback to the old reader here.
    if (size < sizeof start || fread(start, 1, sizeof start, file.get()) != sizeof start ||
        memcmp(start, MAP_PICTURE_MAGIC, sizeof start) != 0) {
        error = path + ": not an area map's properties file";
        return 0;
    }
    picture_records records;
    if (!picture_records_scan(file.get(), size, path, records, error))
        return 0;
    // The records hold everything needed, so the properties file is closed before the plots are
    // composed.
    file.reset();
    uint64_t cells = picture_cells(records.dimension_x, records.dimension_y, records.dimension_z);
    if (cells == 0) {
        error = path + ": the map has no usable dimensions (" +
                picture_dimensions_text(records.dimension_x, records.dimension_y, records.dimension_z) + ")";
        return 0;
    }
    // The plot grid as the server reads it (16-bit signed fields); a grid it refuses to load is
    // refused here too.
    auto map = std::make_unique<map_struct>();
    map->id = -1;
    map->area_map = 1;
    _strncpy(map->file, name.c_str(), sizeof map->file);
    map->dimension_x = records.dimension_x;
    map->dimension_y = records.dimension_y;
    map->dimension_z = records.dimension_z;
    map->sealevel = records.sealevel;
    // The records hold 0..65535, so a value above 32767 turns negative here (40000 becomes
    // -25536). The negative check below then refuses it.
    map->area_num_x = static_cast<int16_t>(records.area_num_x);
    map->area_num_y = static_cast<int16_t>(records.area_num_y);
    map->area_border_size = static_cast<int16_t>(records.area_border_size);
    map->area_x = static_cast<int16_t>(records.area_x);
    map->area_y = static_cast<int16_t>(records.area_y);
    // For example, 256x256 plots on a 64-layer map give a volume of 4194304. The product is
    // computed in 64 bits so it can be compared with INT32_MAX.
    int64_t volume = static_cast<int64_t>(map->area_x) * map->area_y * map->dimension_z;
    // Both factors are int16 values, so their product fits in an int.
    int count = map->area_num_x * map->area_num_y;
    if (map->area_num_x < 0 || map->area_num_y < 0 || map->area_border_size < 0 || map->area_x < 0 ||
        map->area_y < 0 || count > AREA_MAX || volume > INT32_MAX) {
        error = path + ": " + std::to_string(map->area_num_x) + "x" + std::to_string(map->area_num_y) +
                " areas of " + std::to_string(map->area_x) + "x" + std::to_string(map->area_y) +
                " cells are no plot grid the server loads";
        return 0;
    }
    map->area_volume = static_cast<int32_t>(volume);
    map->area_count = static_cast<int16_t>(count);
    // Ground blocks the server repairs the same way.
    auto ground = [](uint8_t block) { return (block == 0 || block == MAP_BLOCK_AIR) ? uint8_t{1} : block; };
    map->grass_block = ground(records.blocks[0]);
    map->dirt_block = ground(records.blocks[1]);
    map->border_block = ground(records.blocks[2]);
    source.dimension_x = records.dimension_x;
    source.dimension_y = records.dimension_y;
    source.dimension_z = records.dimension_z;
    source.palette_name = records.palette_name.empty() ? MAP_DEFAULT_PALETTE : records.palette_name;
    source.data.resize(static_cast<size_t>(cells));
    // Walkway ground, as the server generates it, then the plots from their files.
    map_ground_fill(source.data.data(), map->dimension_x, map->dimension_y, map->dimension_z, map->sealevel,
                    MAP_BLOCK_AIR, map->dirt_block, map->border_block);
    // The map borrows source's buffer only while area_map_compose runs. The pointer is cleared
    // right after, so the map no longer points into source.data.
    map->data = source.data.data();
    // cells fits in 32 bits because it passed picture_cells.
    map->data_length = static_cast<uint32_t>(cells);
    int composed = area_map_compose(map.get(), warnings);
    map->data = nullptr;
    if (!composed) {
        // On failure the whole source is reset, including the filled ground.
        source = map_picture_source{};
        error = path + ": no memory for the plots";
        return 0;
    }
    return 1;
}

// The colour is the alpha-weighted mean of the texture's pixels. For example, an opaque red pixel
// and a blue pixel of alpha 85 give sums 65025 and 21675 over a weight of 340. That rounds to red
// 191 and blue 64.
int map_picture_texture_color(const std::string &path, std::array<uint8_t, 3> &rgb, std::string &error) {
    png_image image;
    memset(&image, 0, sizeof image);
    // The simplified libpng interface needs a zeroed png_image with version set before begin_read.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return 0;
    }
    // The format is set after the header is read, so finish_read converts to 8-bit RGBA at 4 bytes
    // per pixel.
    image.format = PNG_FORMAT_RGBA;
    // Textures are small; a file claiming a huge image is refused before any allocation.
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        error = path + ": unusable image size " + std::to_string(image.width) + "x" +
                std::to_string(image.height);
        png_image_free(&image);
        return 0;
    }
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for packed rows matching PNG_IMAGE_SIZE.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return 0;
    }
    uint64_t sum[3] = {0, 0, 0}, weight = 0;
    // i + 3 < size guards the last group, so only complete RGBA pixels are summed.
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        uint64_t alpha = pixels[i + 3];
        for (int c = 0; c < 3; c++)
            sum[c] += pixels[i + static_cast<size_t>(c)] * alpha;
        weight += alpha;
    }
    // A fully transparent texture still succeeds, so its block is marked known but drawn in the
    // unknown grey.
    if (weight == 0) {
        rgb = {MAP_PICTURE_UNKNOWN_GREY, MAP_PICTURE_UNKNOWN_GREY, MAP_PICTURE_UNKNOWN_GREY};
        return 1;
    }
    for (int c = 0; c < 3; c++)
        rgb[static_cast<size_t>(c)] = static_cast<uint8_t>((sum[c] + weight / 2) / weight);
    return 1;
}

// All 256 colours start grey and unknown. Only a missing or unreadable blocks.txt is an error;
// problems in chained files and textures become warnings.
int map_picture_palette_colors(const std::string &home, const std::string &palette_directory,
                               map_picture_colors &colors, std::vector<std::string> &warnings,
                               std::string &error) {
    colors = map_picture_colors{};
    for (auto &rgb : colors.rgb)
        rgb = {MAP_PICTURE_UNKNOWN_GREY, MAP_PICTURE_UNKNOWN_GREY, MAP_PICTURE_UNKNOWN_GREY};
    std::string blocks = palette_directory + "/blocks.txt";
    if (access(blocks.c_str(), R_OK) != 0) {
        error = blocks + ": cannot be opened: " + strerror(errno);
        return 0;
    }
    palette_tops tops;
    int current_block = -1;
    picture_palette_file_read(home, blocks, tops, current_block, 0, warnings);
    std::map<std::string, std::pair<bool, std::array<uint8_t, 3>>> seen; // one decode per texture file
    // Only ids 1..254 are walked, the range the reader accepts.
    for (size_t id = 1; id < 255; id++) {
        if (!tops.defined[id])
            continue;
        if (tops.top[id].empty()) {
            warnings.push_back("block " + std::to_string(id) + " has no texture; drawn grey");
            continue;
        }
        std::string path = home + "/" + tops.top[id];
        // Several ids can share one texture file. The decode result is cached by full path,
        // failures included, so a bad file is warned about only for the first id that uses it.
        auto found = seen.find(path);
        if (found == seen.end()) {
            std::array<uint8_t, 3> rgb{};
            std::string texture_error;
            bool ok = map_picture_texture_color(path, rgb, texture_error) != 0;
            if (!ok)
                warnings.push_back("block " + std::to_string(id) + ": " + texture_error + "; drawn grey");
            found = seen.emplace(path, std::make_pair(ok, rgb)).first;
        }
        // Ids whose texture failed keep grey, and known stays false.
        if (found->second.first) {
            colors.rgb[id] = found->second.second;
            colors.known[id] = true;
        }
    }
    return 1;
}

// The layer sets the brightness: z = 0 gives MAP_PICTURE_SHADE_BOTTOM and z = dimension_z - 1
// gives 255. A one-layer map uses a span of 1. At a level of 128, a channel of 200 becomes (25600
// + 127) / 255 = 100.
std::array<uint8_t, 3> map_picture_shade(const std::array<uint8_t, 3> &rgb, int z, int dimension_z) {
    // Brightness runs from SHADE_BOTTOM/255 at the lowest layer to full at the top one.
    int span = dimension_z > 1 ? dimension_z - 1 : 1;
    int level = MAP_PICTURE_SHADE_BOTTOM + (255 - MAP_PICTURE_SHADE_BOTTOM) * z / span;
    std::array<uint8_t, 3> shaded{};
    for (size_t c = 0; c < 3; c++)
        shaded[c] = static_cast<uint8_t>((rgb[c] * level + 127) / 255);
    return shaded;
}

// Scales below 1 become 1. A source whose block count does not match its dimensions yields an
// empty image (width 0), which map_picture_png_encode refuses.
map_picture_image map_picture_render(const map_picture_source &source, const map_picture_colors &colors,
                                     int cells_per_pixel, int pixels_per_cell) {
    map_picture_image image;
    if (cells_per_pixel < 1)
        cells_per_pixel = 1;
    if (pixels_per_cell < 1)
        pixels_per_cell = 1;
    uint64_t cells = picture_cells(source.dimension_x, source.dimension_y, source.dimension_z);
    if (cells == 0 || source.data.size() != cells)
        return image;
    // The column counts round up. For example, 100 cells at 8 cells per pixel give 13 columns.
    // Each column samples the cell at its first x and y rather than averaging the group.
    int columns_x = (source.dimension_x + cells_per_pixel - 1) / cells_per_pixel;
    int columns_y = (source.dimension_y + cells_per_pixel - 1) / cells_per_pixel;
    // The top cell of each sampled column: layers are walked from the top down, so the block
    // array is read in order and the walk ends once every column has found its cell.
    std::vector<int> top(static_cast<size_t>(columns_x) * static_cast<size_t>(columns_y), -1);
    std::vector<uint8_t> block(top.size(), MAP_BLOCK_AIR);
    size_t open = top.size();
    // Blocks are stored layer by layer with x fastest, so a cell's index is (z * dimension_y + y)
    // * dimension_x + x.
    size_t layer = static_cast<size_t>(source.dimension_x) * static_cast<size_t>(source.dimension_y);
    for (int z = source.dimension_z - 1; z >= 0 && open > 0; z--) {
        const uint8_t *cells_of_layer = source.data.data() + layer * static_cast<size_t>(z);
        for (int cy = 0; cy < columns_y; cy++) {
            const uint8_t *row = cells_of_layer + static_cast<size_t>(cy) *
                                                      static_cast<size_t>(cells_per_pixel) *
                                                      static_cast<size_t>(source.dimension_x);
            size_t base = static_cast<size_t>(cy) * static_cast<size_t>(columns_x);
            for (int cx = 0; cx < columns_x; cx++) {
                size_t column = base + static_cast<size_t>(cx);
                if (top[column] >= 0)
                    continue;
                uint8_t value = row[static_cast<size_t>(cx) * static_cast<size_t>(cells_per_pixel)];
                // Air and invalid cells are see-through, so the walk keeps descending for this
                // column.
                if (value == MAP_BLOCK_AIR || value == MAP_BLOCK_INVALID)
                    continue;
                top[column] = z;
                block[column] = value;
                open--;
            }
        }
    }
    // For example, 13 columns at 2 pixels per cell give a width of 26.
    image.width = columns_x * pixels_per_cell;
    image.height = columns_y * pixels_per_cell;
    // Zeroed bytes are transparent black, which covers the air-only columns that are skipped
    // below.
    image.rgba.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4, 0);
    for (int cy = 0; cy < columns_y; cy++) {
        for (int cx = 0; cx < columns_x; cx++) {
            size_t column =
                static_cast<size_t>(cy) * static_cast<size_t>(columns_x) + static_cast<size_t>(cx);
            if (top[column] < 0)
                continue; // air only: transparent
            // The colour is looked up by block id and darkened by the height of the top cell.
            std::array<uint8_t, 3> rgb =
                map_picture_shade(colors.rgb[block[column]], top[column], source.dimension_z);
            for (int py = 0; py < pixels_per_cell; py++) {
                size_t row =
                    static_cast<size_t>(cy * pixels_per_cell + py) * static_cast<size_t>(image.width);
                for (int px = 0; px < pixels_per_cell; px++) {
                    uint8_t *pixel = &image.rgba[(row + static_cast<size_t>(cx * pixels_per_cell + px)) * 4];
                    pixel[0] = rgb[0];
                    pixel[1] = rgb[1];
                    pixel[2] = rgb[2];
                    pixel[3] = 255;
                }
            }
        }
    }
    return image;
}

// The image is encoded twice. The first call, with a null buffer, only reports the needed size.
// The second call fills the buffer, and the string is then trimmed to the bytes actually written.
int map_picture_png_encode(const map_picture_image &image, std::string &png, std::string &error) {
    // The RGBA size must match width and height exactly, because libpng reads the rows from that
    // buffer.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
        error = "empty picture";
        return 0;
    }
    png_image header;
    memset(&header, 0, sizeof header);
    header.version = PNG_IMAGE_VERSION;
    header.width = static_cast<png_uint_32>(image.width);
    header.height = static_cast<png_uint_32>(image.height);
    header.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
        error = std::string("PNG encoding failed: ") + header.message;
        return 0;
    }
    png.assign(static_cast<size_t>(size), '\0');
    if (!png_image_write_to_memory(&header, png.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
        error = std::string("PNG encoding failed: ") + header.message;
        png.clear();
        return 0;
    }
    png.resize(static_cast<size_t>(size));
    return 1;
}

int map_picture_png_write(const map_picture_image &image, const std::string &path, std::string &error) {
    std::string png;
    if (!map_picture_png_encode(image, png, error))
        return 0;
    size_t slash = path.rfind('/');
    // The temporary file sits beside the target. For example, "maps/a.png" uses "maps/.a.png.tmp",
    // and "a.png" uses ".a.png.tmp".
    std::string hidden =
        slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
    hidden += ".tmp";
    file_handle file(fopen(hidden.c_str(), "wb"));
    if (!file) {
        error = hidden + ": cannot be created: " + strerror(errno);
        return 0;
    }
    bool written = fwrite(png.data(), 1, png.size(), file.get()) == png.size() && fflush(file.get()) == 0;
    // errno is saved before fclose can change it.
    int write_error = errno;
    // release() hands the FILE to fclose, so the handle does not close it again. A close failure
    // is reported only when the write itself succeeded, keeping the first error.
    if (fclose(file.release()) != 0 && written) {
        written = false;
        write_error = errno;
    }
    if (!written) {
        error = path + ": cannot be written: " + strerror(write_error);
        unlink(hidden.c_str());
        return 0;
    }
    // The target is replaced by rename only after a complete write, so it never holds a partial
    // PNG. On failure the temporary file is removed.
    if (rename(hidden.c_str(), path.c_str()) != 0) {
        error = path + ": cannot be replaced: " + strerror(errno);
        unlink(hidden.c_str());
        return 0;
    }
    return 1;
}

int map_picture_palette_cache::colors(const std::string &home, const std::string &palette_directory,
                                      map_picture_colors &out, std::string &error) {
    std::string blocks = palette_directory + "/blocks.txt";
    struct stat status {};
    if (stat(blocks.c_str(), &status) != 0) {
        error = blocks + ": cannot be opened: " + strerror(errno);
        return 0;
    }
    long long stamp = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    std::string key = home + "\n" + palette_directory;
    // The lock is held through a full palette decode, so concurrent callers wait instead of
    // decoding twice. The decode's warnings are discarded.
    std::lock_guard<std::mutex> lock(guard);
    auto found = entries.find(key);
    if (found != entries.end() && found->second.stamp == stamp) {
        out = found->second.colors;
        return 1;
    }
    std::vector<std::string> warnings;
    entry fresh;
    // On failure any older entry for the key stays in place.
    if (!map_picture_palette_colors(home, palette_directory, fresh.colors, warnings, error))
        return 0;
    fresh.stamp = stamp;
    out = fresh.colors;
    entries[key] = fresh;
    return 1;
}
