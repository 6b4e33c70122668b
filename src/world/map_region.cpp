// Regions: region files, boxes sent to clients as compressed chunks, and compressed boxes
// uploaded by clients. Main thread only.
//
// Everything a client sends here is untrusted: corners are checked against the map before a
// cell is read or written, and an upload is inflated into a buffer of exactly its box's size,
// so a stream that would inflate to more is refused without memory being spent on it.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <utility>

#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

namespace {

// Refusal texts that map_upload copies into the session's error message, which the closing "Note"
// dialog then shows to the player.
constexpr const char *UPLOAD_OUTSIDE = "Your upload reaches outside of the map.";
constexpr const char *UPLOAD_UNSORTED = "Your upload's coordinates aren't sorted.";
constexpr const char *UPLOAD_BUSY = "Your previous upload is still being applied.";
constexpr const char *UPLOAD_NO_MEMORY = "The server has no room for your upload right now.";
// Message kind of the chat line sent to the player when a packet-form upload with unsorted corners
// is refused.
constexpr int MESSAGE_UPLOAD = MESSAGE_SERVER | MESSAGE_BRIGHT; // player message kind 6
// Cells in one cube of MAP_REGION_CHUNK per side. map_region_chunk_send re-splits a chunk into
// such cubes only when the chunk holds more cells than this, so a cube is never split again and
// the splitting ends.
constexpr uint64_t CHUNK_CELLS_MAX =
    static_cast<uint64_t>(MAP_REGION_CHUNK) * MAP_REGION_CHUNK * MAP_REGION_CHUNK;

// A tracked buffer released when it goes out of scope.
struct tracked_buffer {
    // Owned by this object and released with _free. It is null when EASY_MALLOC failed, so every
    // user checks it before writing.
    uint8_t *data = nullptr;
    // A length of 0 is raised to 1, so a null pointer can only mean a failed allocation and never
    // an empty request.
    explicit tracked_buffer(size_t length)
        : data(static_cast<uint8_t *>(EASY_MALLOC(length > 0 ? length : 1))) {}
    ~tracked_buffer() {
        if (data != nullptr)
            _free(data);
    }
    // Copying is deleted so that two objects can never release the same buffer.
    tracked_buffer(const tracked_buffer &) = delete;
    tracked_buffer &operator=(const tracked_buffer &) = delete;
};

// A map record used only to read or write a region file; its block array is freed with it.
struct scratch_map {
    // Null when the record could not be allocated; callers test it before use.
    map_struct *map = nullptr;
    scratch_map() {
        // The record is zeroed so that one never filled, or filled only in part, holds null
        // pointers and zero sizes when the destructor releases it.
        map = static_cast<map_struct *>(EASY_MALLOC(sizeof(map_struct)));
        if (map != nullptr)
            memset(static_cast<void *>(map), 0, sizeof(map_struct));
    }
    // The journal and the block array are released before the record itself, because both calls
    // read fields of the record.
    ~scratch_map() {
        if (map == nullptr)
            return;
        map_journal_close(map);
        map_data_free(map);
        _free(map);
    }
    scratch_map(const scratch_map &) = delete;
    scratch_map &operator=(const scratch_map &) = delete;
};

// Cells in a sorted box whose corners are inclusive, multiplied in 64 bits so that large boxes
// cannot overflow an int. Example: corners 0..31 on all three axes give 32*32*32 = 32768.
uint64_t box_cells(const map_box &box) {
    return static_cast<uint64_t>(box.x2 - box.x1 + 1) * static_cast<uint64_t>(box.y2 - box.y1 + 1) *
           static_cast<uint64_t>(box.z2 - box.z1 + 1);
}

// Storage offset with x fastest, then y, then z. Example: in a 10 by 20 map, (3,4,5) gives 3 +
// 10*(4 + 20*5) = 1043.
size_t cell_index(int x, int y, int z, int dimension_x, int dimension_y) {
    return static_cast<size_t>(x) +
           static_cast<size_t>(dimension_x) * (static_cast<size_t>(y) + static_cast<size_t>(dimension_y) * z);
}

// MAP_REGION_TO_MAP broadcasts to the map; any other audience goes to `session` alone, and is
// dropped when `session` is null.
void region_deliver(map_struct *map, user_struct *session, map_region_audience audience,
                    const packet_payload &packet) {
    if (audience == MAP_REGION_TO_MAP) {
        if (map != nullptr) // a null map would mean every map
            (void)packet_broadcast(map, -1, nullptr, packet);
    } else if (session != nullptr) {
        (void)packet_send(session, packet);
    }
}

// Copies the box (inside the map) into `out` in storage order.
void box_copy_out(const map_struct *map, const map_box &box, uint8_t *out) {
    // One x run of the box is contiguous both in the map and in `out`, so each (y, z) row costs a
    // single memcpy of the box's width. Nothing is checked here: the box must already be sorted
    // and inside the map.
    size_t row = static_cast<size_t>(box.x2 - box.x1 + 1);
    for (int z = box.z1; z <= box.z2; z++) {
        for (int y = box.y1; y <= box.y2; y++) {
            memcpy(out, map->data + cell_index(box.x1, y, z, map->dimension_x, map->dimension_y), row);
            out += row;
        }
    }
}

// A region file name is a plain file name in the maps directory: no directory steps, no
// absolute path, and none of the server's own files there (hidden save siblings, journals).
bool region_file_name_valid(const char *file) {
    // A leading dot is refused, which keeps out the hidden siblings that saves write.
    if (!map_file_name_valid(file) || file[0] == '.')
        return false;
    // Case-insensitive suffix test: "Castle.JOURNAL" is refused. `sizeof journal - 1` leaves out
    // the terminating null, giving 8.
    size_t length = strlen(file);
    constexpr const char journal[] = ".journal";
    size_t suffix = sizeof journal - 1;
    return !(length >= suffix && strcasecmp(file + length - suffix, journal) == 0);
}

// Reads the few records that tell a region file from a map: a region file is written with an
// empty minimum build rank and a border block of 0, which no map ever has (a map's border is
// repaired to a block when it loads). The block array is skipped, never read. true when the
// file at `path` is a region file.
bool region_file_fingerprint(const char *path) {
    // A file that cannot be opened counts as not being a region.
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    // Both records must be found with the expected values; a file holding neither of them is not a
    // region.
    bool rank_empty = false, border_zero = false;
    uint8_t magic[4];
    // The 4-byte comparison includes the terminating null of "BTR", so the fourth byte of the file
    // must be zero.
    bool ok = fread(magic, 1, sizeof magic, file) == sizeof magic && memcmp(magic, "BTR", 4) == 0;
    // Records are read until a read or a seek fails, which includes reaching the end of the file.
    // The flags found up to that point decide the result.
    while (ok) {
        // Only header[1] (the name length) and header[2..9] (the value length) are used here.
        uint8_t header[10];
        if (fread(header, 1, sizeof header, file) != sizeof header)
            break;
        uint64_t length = 0;
        // The value length is little-endian: byte 2 is the least significant and byte 9 the most.
        // Example: 05 00 00 00 00 00 00 00 gives 5.
        for (int i = 7; i >= 0; i--)
            length = (length << 8) | header[2 + i];
        // The name length is a single byte, so 256 bytes hold any name plus its terminator.
        char name[256];
        if (fread(name, 1, header[1], file) != header[1])
            break;
        name[header[1]] = '\0';
        // A value of at most 64 bytes goes into a zeroed 65-byte buffer, so a string value always
        // ends in a null. Longer values, such as the block array, are skipped with a seek.
        if (length <= 64) {
            uint8_t value[65] = {};
            if (fread(value, 1, static_cast<size_t>(length), file) != length)
                break;
            // The rank record counts as empty when its first byte is null. The "dirt_block" record
            // counts only when it has at least two bytes and its second byte is 0.
            if (strcmp(name, "minimum_build_rank_name") == 0)
                rank_empty = value[0] == '\0';
            else if (strcmp(name, "dirt_block") == 0 && length >= 2)
                border_zero = value[1] == 0;
        } else if (length > static_cast<uint64_t>(INT64_MAX) ||
                   fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0) {
            break;
        }
    }
    // The file is closed on every path once it has been opened.
    fclose(file);
    return rank_empty && border_zero;
}

// The half-open range lower <= c < upper of one axis, sorted and clipped to 0..dimension.
void axis_clip(int a, int b, int dimension, int &lower, int &upper) {
    // Both ends are clamped, and `b` becomes the exclusive upper end. Example: a=2 and b=5 give
    // cells 2..4; a=40 and b=-5 with dimension 32 give lower 0 and upper 32.
    if (a > b)
        std::swap(a, b);
    lower = std::clamp(a, 0, dimension);
    upper = std::clamp(b, 0, dimension);
}

// One compressed upload, after the size check of its packet form. What comes back to the
// clients is the box grown by one cell on the high side; the sends clip it to the map, so
// nothing outside is ever read.
void map_upload(user_struct *session, const char *form, bool buffer_form, const uint8_t *stream,
                size_t stream_length, map_box box) {
    // Uploads always apply to the map the session is on.
    map_struct *map = session->map;
    if (map == nullptr || map->data == nullptr) {
        log_printf(session, LOG_WARNING, "%s: the session has no map", form);
        return;
    }
    // An upload obeys the limits of a fill. A box beyond them was never drawn by a real client:
    // it is refused with the dialog alone, before anything is inflated or sent back.
    map_box sorted = box;
    // The limit check works on a sorted copy, while `box` keeps the client's order so that the
    // unsorted test below can still see it.
    map_box_sort(sorted);
    // map_box_over_limits writes its reason into the session's error message. This path sends
    // nothing back, unlike the refusals further down.
    if (map_box_over_limits(session, map, sorted, session->error_message, sizeof session->error_message)) {
        log_printf(session, LOG_WARNING, "%s: %s", form, session->error_message);
        log_printf(session, LOG_DEBUG, "%s result: %i", form, 0);
        (void)menu_dialog(session, MENU_OPEN, "Note", session->error_message, "OK");
        return;
    }
    // Set by the corner checks. A refused upload skips map_upload_start, but it still gets the
    // send-back and the dialog at the end.
    bool refused = false;
    // Every coordinate of both corners must lie in 0..dimension-1 of its axis. Because both
    // corners are tested, this holds whichever order the client sent them in.
    const bool inside = box.x1 >= 0 && box.y1 >= 0 && box.z1 >= 0 && box.x2 >= 0 && box.y2 >= 0 &&
                        box.z2 >= 0 && box.x1 < map->dimension_x && box.x2 < map->dimension_x &&
                        box.y1 < map->dimension_y && box.y2 < map->dimension_y && box.z1 < map->dimension_z &&
                        box.z2 < map->dimension_z;
    if (!inside) {
        log_printf(session, LOG_WARNING, "%s: coordinates  [%ix%ix%i]-[%ix%ix%i]", form, box.x1, box.y1,
                   box.z1, box.x2, box.y2, box.z2);
        _strncpy(session->error_message, UPLOAD_OUTSIDE, sizeof session->error_message);
        refused = true;
    } else if (box.x1 > box.x2 || box.y1 > box.y2 || box.z1 > box.z2) {
        if (buffer_form) {
            map_box_sort(box);
        } else {
            log_printf(session, LOG_WARNING, "%s: unsorted coordinates: %ix%ix%i - %ix%ix%i", form, box.x1,
                       box.y1, box.z1, box.x2, box.y2, box.z2);
            user_message(session, MESSAGE_UPLOAD, "%s not processed: your coordinates aren't sorted.", form);
            _strncpy(session->error_message, UPLOAD_UNSORTED, sizeof session->error_message);
            refused = true;
        }
    }
    if (!refused) {
        log_printf(session, LOG_DEBUG, "%s  (untainted) [%ix%ix%i]-[%ix%ix%i]", form, box.x1, box.y1, box.z1,
                   box.x2, box.y2, box.z2);
        // Inflated, tested and applied in slices; the outcome reaches the clients from there.
        int started = map_upload_start(session, form, buffer_form, stream, stream_length, box);
        // 1 means the upload started, and its outcome is reported later. -1 maps to the busy text,
        // and any other value maps to the no-memory text.
        if (started == 1)
            return;
        _strncpy(session->error_message, started == -1 ? UPLOAD_BUSY : UPLOAD_NO_MEMORY,
                 sizeof session->error_message);
        log_printf(session, LOG_WARNING, "%s: %s", form, session->error_message);
    }
    // A refused upload gets back the box grown by one cell on each high side. Example: x 10..12 is
    // sent back as x 10..13.
    log_printf(session, LOG_DEBUG, "%s result: %i", form, 0);
    map_region_send_back(session, map_box{box.x1, box.y1, box.z1, box.x2 + 1, box.y2 + 1, box.z2 + 1});
    (void)menu_dialog(session, MENU_OPEN, "Note", session->error_message, "OK");
}

// The copy shared by both forms; `session` is given when undo records are wanted.
void region_copy(user_struct *session, const uint8_t *source, int sx, int sy, int sz, uint8_t *destination,
                 int dx, int dy, int dz, int x1, int y1, int z1, int x2, int y2, int z2) {
    log_printf(nullptr, LOG_DEBUG, "map_region_copy: src dimension %ix%ix%i", sx, sy, sz);
    log_printf(nullptr, LOG_DEBUG, "map_region_copy: range dimension %ix%ix%i - %ix%ix%i", x1, y1, z1, x2, y2,
               z2);
    log_printf(nullptr, LOG_DEBUG, "map_region_copy: dest dimension %ix%ix%i", dx, dy, dz);
    // Null buffers or a non-positive dimension copy nothing.
    if (source == nullptr || destination == nullptr || sx <= 0 || sy <= 0 || sz <= 0 || dx <= 0 || dy <= 0 ||
        dz <= 0)
        return;
    // The copied cells lie inside the box, inside the destination and inside the source.
    int lower_x = std::max(x1, 0), lower_y = std::max(y1, 0), lower_z = std::max(z1, 0);
    int upper_x = std::min({x2, dx - 1, x1 + sx - 1});
    int upper_y = std::min({y2, dy - 1, y1 + sy - 1});
    int upper_z = std::min({z2, dz - 1, z1 + sz - 1});
    log_printf(nullptr, LOG_DEBUG, "map_region_copy: copy dimension %ix%ix%i",
               std::max(upper_x - lower_x + 1, 0), std::max(upper_y - lower_y + 1, 0),
               std::max(upper_z - lower_z + 1, 0));
    // When an upper end falls below its lower end, the loops do not run and nothing is copied.
    for (int z = lower_z; z <= upper_z; z++) {
        for (int y = lower_y; y <= upper_y; y++) {
            for (int x = lower_x; x <= upper_x; x++) {
                // Source offsets are counted from the box's low corner (x1, y1, z1), not from the
                // map origin.
                uint8_t value = source[cell_index(x - x1, y - y1, z - z1, sx, sy)];
                // MAP_BLOCK_INVALID cells in the source act as holes: the destination cell keeps
                // its block, and no undo record is written for it.
                if (value == MAP_BLOCK_INVALID)
                    continue;
                uint8_t &cell = destination[cell_index(x, y, z, dx, dy)];
                // The old cell is logged before it is overwritten, so the undo record holds the
                // previous block.
                if (session != nullptr)
                    map_undo_log(session, x, y, z, cell); // an old 0 is logged there, not recorded
                cell = value;
            }
        }
    }
}

} // namespace

// ---- Boxes --------------------------------------------------------------------------------

void map_box_sort(map_box &box) {
    // Each axis is swapped on its own, so every first corner ends at or below its second corner.
    if (box.x1 > box.x2)
        std::swap(box.x1, box.x2);
    if (box.y1 > box.y2)
        std::swap(box.y1, box.y2);
    if (box.z1 > box.z2)
        std::swap(box.z1, box.z2);
}

// The box is sorted even when 0 is returned. 0 means there is no map, no block array, an empty
// dimension, or a box wholly outside the map. Otherwise both corners are clamped to the map: x
// -5..70 on a 64-wide map becomes 0..63.
int map_box_clip(const map_struct *map, map_box &box) {
    map_box_sort(box);
    if (map == nullptr || map->data == nullptr || map->dimension_x <= 0 || map->dimension_y <= 0 ||
        map->dimension_z <= 0)
        return 0;
    if (box.x2 < 0 || box.y2 < 0 || box.z2 < 0 || box.x1 >= map->dimension_x || box.y1 >= map->dimension_y ||
        box.z1 >= map->dimension_z)
        return 0;
    box.x1 = std::max(box.x1, 0);
    box.y1 = std::max(box.y1, 0);
    box.z1 = std::max(box.z1, 0);
    box.x2 = std::min(box.x2, map->dimension_x - 1);
    box.y2 = std::min(box.y2, map->dimension_y - 1);
    box.z2 = std::min(box.z2, map->dimension_z - 1);
    return 1;
}

// ---- Sending boxes ------------------------------------------------------------------------

void map_region_cells_send(map_struct *map, user_struct *session, map_region_audience audience,
                           const map_box &box) {
    // One modify packet per cell, x outermost. A box costs as many packets as it has cells, so
    // this is the fallback when deflating fails.
    for (int x = box.x1; x <= box.x2; x++)
        for (int y = box.y1; y <= box.y2; y++)
            for (int z = box.z1; z <= box.z2; z++)
                region_deliver(map, session, audience, packet_map_modify(x, y, z, map_get(map, x, y, z), 0));
}

// Copies `chunk` out, deflates it and sends one map data packet. `box` is the whole region and
// only enters the log line as the chunk's offset within it.
void map_region_chunk_send(map_struct *map, user_struct *session, map_region_audience audience,
                           const map_box &box, const map_box &chunk, bool refused_fill) {
    if (map == nullptr || map->data == nullptr)
        return;
    const uint64_t cells = box_cells(chunk);
    // compressBound is deflate's worst-case output size for that input, so the output buffer is
    // always large enough for compress2.
    const size_t packed_size = compressBound(static_cast<uLong>(cells));
    tracked_buffer raw(static_cast<size_t>(cells));
    tracked_buffer packed(packed_size);
    // If either allocation fails, this chunk is skipped without a message.
    if (raw.data == nullptr || packed.data == nullptr)
        return;
    box_copy_out(map, chunk, raw.data);
    // On entry this holds the buffer's capacity; compress2 replaces it with the compressed length.
    uLongf packed_length = static_cast<uLongf>(packed_size);
    int result =
        compress2(packed.data, &packed_length, raw.data, static_cast<uLong>(cells), Z_DEFAULT_COMPRESSION);
    // When deflating fails, the chunk is still delivered, one cell per packet.
    if (result != Z_OK) {
        log_printf(session, LOG_ERROR, "area_load: Zlib deflate error\n");
        map_region_cells_send(map, session, audience, chunk);
        return;
    }
    // A chunk too large for one packet is split into cubes only when it holds more cells than a
    // cube. Each cube then comes back through here, and a cube is sent even if it is oversized,
    // which is what ends the recursion.
    if (packed_length + MAP_REGION_HEADER_SIZE > static_cast<uLongf>(PACKET_PAYLOAD_MAX) &&
        cells > CHUNK_CELLS_MAX) {
        // Cells that hardly compress: a 32-cube always fits into one packet.
        map_region_chunks_send(map, session, audience, chunk, MAP_REGION_CHUNK, MAP_REGION_CHUNK,
                               MAP_REGION_CHUNK, refused_fill);
        return;
    }
    // `refused_fill` only chooses the wording of the log line.
    if (refused_fill)
        log_printf(session, LOG_DEBUG, "Send data for %ix%ix%i - %ix%ix%i (%ix%ix%i)", chunk.x1, chunk.y1,
                   chunk.z1, chunk.x2, chunk.y2, chunk.z2, chunk.x2 - chunk.x1 + 1, chunk.y2 - chunk.y1 + 1,
                   chunk.z2 - chunk.z1 + 1);
    else
        log_printf(session, LOG_DEBUG, "Send area data for %ix%ix%i - %ix%ix%i (%ix%ix%i)", chunk.x1,
                   chunk.y1, chunk.z1, chunk.x2, chunk.y2, chunk.z2, chunk.x1 - box.x1, chunk.y1 - box.y1,
                   chunk.z1 - box.z1);
    region_deliver(map, session, audience,
                   packet_map_data(chunk.x1, chunk.y1, chunk.z1, chunk.x2, chunk.y2, chunk.z2, packed.data,
                                   packed_length));
}

// Walks the box z first, then x, then y, trimming the last chunk on each axis to the box. Example:
// x 0..69 with chunk 32 gives 0..31, 32..63 and 64..69. Steps below 1 are raised to 1 so that
// every loop advances.
void map_region_chunks_send(map_struct *map, user_struct *session, map_region_audience audience,
                            const map_box &box, int chunk_x, int chunk_y, int chunk_z, bool refused_fill) {
    if (map == nullptr || map->data == nullptr)
        return;
    chunk_x = std::max(chunk_x, 1);
    chunk_y = std::max(chunk_y, 1);
    chunk_z = std::max(chunk_z, 1);
    for (int z = box.z1; z <= box.z2; z += chunk_z)
        for (int x = box.x1; x <= box.x2; x += chunk_x)
            for (int y = box.y1; y <= box.y2; y += chunk_y)
                map_region_chunk_send(map, session, audience, box,
                                      map_box{x, y, z, std::min(x + chunk_x - 1, box.x2),
                                              std::min(y + chunk_y - 1, box.y2),
                                              std::min(z + chunk_z - 1, box.z2)},
                                      refused_fill);
}

// Clips the corners to the session's map and sends the result to that session alone; a box wholly
// outside the map sends nothing.
void map_compressed_region_send(user_struct *session, int x1, int y1, int z1, int x2, int y2, int z2) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    map_box box{x1, y1, z1, x2, y2, z2};
    if (!map_box_clip(map, box))
        return;
    log_printf(session, LOG_DEBUG, "region send %ix%ix%i", box.x2 - box.x1 + 1, box.y2 - box.y1 + 1,
               box.z2 - box.z1 + 1);
    map_region_chunks_send(map, session, MAP_REGION_TO_SESSION, box, MAP_REGION_CHUNK, MAP_REGION_CHUNK,
                           MAP_REGION_CHUNK, false);
}

// Same as the send above, but every player on the session's map receives the chunks.
void map_compressed_region_broadcast(user_struct *session, int x1, int y1, int z1, int x2, int y2, int z2) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    map_box box{x1, y1, z1, x2, y2, z2};
    if (!map_box_clip(map, box))
        return;
    log_printf(session, LOG_DEBUG, "region send [%dx%dx%d]->[%dx%dx%d] (%ix%ix%i)", box.x1, box.y1, box.z1,
               box.x2, box.y2, box.z2, box.x2 - box.x1 + 1, box.y2 - box.y1 + 1, box.z2 - box.z1 + 1);
    map_region_chunks_send(map, session, MAP_REGION_TO_MAP, box, MAP_REGION_CHUNK, MAP_REGION_CHUNK,
                           MAP_REGION_CHUNK, false);
}

// ---- Copying ------------------------------------------------------------------------------

void map_region_copy_data(const uint8_t *source, int sx, int sy, int sz, uint8_t *destination, int dx, int dy,
                          int dz, int x1, int y1, int z1, int x2, int y2, int z2) {
    // This form writes no undo records.
    region_copy(nullptr, source, sx, sy, sz, destination, dx, dy, dz, x1, y1, z1, x2, y2, z2);
}

void map_region_copy_data_with_undo(user_struct *session, const uint8_t *source, int sx, int sy, int sz,
                                    uint8_t *destination, int dx, int dy, int dz, int x1, int y1, int z1,
                                    int x2, int y2, int z2) {
    // A null session copies nothing here, whereas the plain form copies without undo.
    if (session == nullptr)
        return;
    region_copy(session, source, sx, sy, sz, destination, dx, dy, dz, x1, y1, z1, x2, y2, z2);
}

// ---- Region files -------------------------------------------------------------------------

int map_region_file_protected(const char *file) {
    // A name no region may have is refused by the save itself.
    if (file == nullptr || !region_file_name_valid(file))
        return 0;
    // 1 when an active map that is not an area map uses this file name, compared without regard to
    // case.
    for (const map_struct &loaded : map_array)
        if (loaded.active && !loaded.area_map && strcasecmp(loaded.file, file) == 0)
            return 1;
    std::string path = std::string(MAP_DIRECTORY) + "/" + file;
    if (!file_exists(path.c_str()))
        return 0;
    // An existing file is protected (2) unless its records show it to be a region. A missing file,
    // or an earlier region, gives 0.
    return region_file_fingerprint(path.c_str()) ? 0 : 2;
}

int map_region_save(map_struct *map, const char *file, int x1, int y1, int z1, int x2, int y2, int z2,
                    int overwrite) {
    if (map == nullptr || map->data == nullptr)
        return 0;
    if (!region_file_name_valid(file)) {
        log_printf(nullptr, LOG_WARNING, "map_region_save: [%s] is not a valid region file name",
                   file ? file : "");
        return 0;
    }
    // A region never silently takes the place of a map: only an earlier region may be replaced.
    int protection = map_region_file_protected(file);
    // `overwrite` lets a save replace either kind of protected file.
    if (protection != 0 && !overwrite) {
        log_printf(nullptr, LOG_WARNING, "map_region_save: [%s] is %s; not replaced without \"overwrite\"",
                   file, protection == 1 ? "the file of a loaded map" : "a map file that is not a region");
        return 0;
    }
    int lower_x, upper_x, lower_y, upper_y, lower_z, upper_z;
    // The exclusive upper end means the cell at x2 itself is not saved: x1=5 and x2=9 save x 5..8,
    // a region 4 cells wide.
    axis_clip(x1, x2, map->dimension_x, lower_x, upper_x);
    axis_clip(y1, y2, map->dimension_y, lower_y, upper_y);
    axis_clip(z1, z2, map->dimension_z, lower_z, upper_z);
    scratch_map scratch;
    map_struct *region = scratch.map;
    if (region == nullptr)
        return 0;
    // A dimension may be 0, for example when a box lies wholly outside the map. The region is then
    // saved with no block array.
    region->dimension_x = upper_x - lower_x;
    region->dimension_y = upper_y - lower_y;
    region->dimension_z = upper_z - lower_z;
    region->sealevel = map->sealevel;
    region->scale = map->scale;
    _strncpy(region->block_palette_name, map->block_palette_name, sizeof region->block_palette_name);
    region->grass_block = map->grass_block;
    region->dirt_block = map->dirt_block;
    // A border block of 0, together with an empty rank, is what region_file_fingerprint looks for,
    // so the saved file stays replaceable later.
    region->border_block = 0;
    _strncpy(region->file, file, sizeof region->file);
    const size_t cells = static_cast<size_t>(region->dimension_x) * static_cast<size_t>(region->dimension_y) *
                         static_cast<size_t>(region->dimension_z);
    if (cells > 0) {
        region->data = static_cast<uint8_t *>(EASY_MALLOC(cells));
        if (region->data == nullptr)
            return 0;
        // The cell count is stored in 32 bits.
        region->data_length = static_cast<uint32_t>(cells);
        // box_copy_out takes inclusive corners, so 1 is taken off each exclusive upper end.
        box_copy_out(map, map_box{lower_x, lower_y, lower_z, upper_x - 1, upper_y - 1, upper_z - 1},
                     region->data);
    }
    return map_save(region) ? 1 : 0;
}

// Returns 1 once the region file has been read and applied, even if writing it back fails, and 0
// otherwise.
int map_region_load(map_struct *map, const char *file, int x1, int y1, int z1, int x2, int y2, int z2) {
    if (map == nullptr || map->data == nullptr)
        return 0;
    scratch_map scratch;
    map_struct *region = scratch.map;
    // An invalid name, a missing record or an unreadable file all give 0 before the map is
    // touched.
    if (region == nullptr || !region_file_name_valid(file) || !map_file_read(region, file)) {
        log_printf(nullptr, LOG_WARNING, "map_region_load: Unable to load map.");
        return 0;
    }
    map_box box{x1, y1, z1, x2, y2, z2};
    map_box_sort(box);
    // The cells that are inside the destination box (upper excluded), the map and the region.
    const int from_x = std::max(box.x1, 0), from_y = std::max(box.y1, 0), from_z = std::max(box.z1, 0);
    // Each upper end is exclusive and is the least of the box's corner, the map's size and the
    // region's extent from the low corner. Example: box x 10..20, a 64-wide map and a region 8
    // wide give x 10..17.
    const int to_x = std::min({box.x2, map->dimension_x, box.x1 + region->dimension_x});
    const int to_y = std::min({box.y2, map->dimension_y, box.y1 + region->dimension_y});
    const int to_z = std::min({box.z2, map->dimension_z, box.z1 + region->dimension_z});
    for (int z = from_z; z < to_z; z++) {
        for (int x = from_x; x < to_x; x++) {
            for (int y = from_y; y < to_y; y++) {
                // Offsets are counted from the box's low corner, and any offset beyond the
                // region's array is skipped.
                size_t offset =
                    cell_index(x - box.x1, y - box.y1, z - box.z1, region->dimension_x, region->dimension_y);
                if (region->data == nullptr || offset >= region->data_length)
                    continue;
                int block = region->data[offset];
                // Invalid cells and cells that already hold that block are skipped, so
                // map_block_change runs only for real changes.
                if (block == MAP_BLOCK_INVALID || block == map_get(map, x, y, z))
                    continue;
                (void)map_block_change(map, x, y, z, block, 0);
            }
        }
    }
    // The region file is written back as an unloaded map would be.
    region->save_counter = 1;
    if (!map_save(region))
        log_printf(nullptr, LOG_WARNING, "map_region_load: %s could not be written back", file);
    return 1;
}

// ---- Uploads ------------------------------------------------------------------------------

void map_update_compressed_data(user_struct *session, const uint8_t *payload, int length) {
    // The name that appears in this upload's log lines and chat messages.
    constexpr const char *form = "PACKET_MAP_DATA";
    if (session == nullptr)
        return;
    log_printf(session, LOG_DEBUG, "Process %s", form);
    // An upload is dropped entirely while this flag is set: nothing is sent back and no dialog is
    // shown.
    if (session->who_enabled) {
        log_printf(session, LOG_DEBUG, "%s ignored; who enabled", form);
        return;
    }
    // A payload shorter than the corner header is dropped with only a log line.
    if (payload == nullptr || length < MAP_REGION_HEADER_SIZE) {
        log_printf(session, LOG_WARNING, "%s: invalid packet size of %i bytes", form, length);
        return;
    }
    map_box box{};
    // Six little-endian 16-bit corners, in the order x1, y1, z1, x2, y2, z2, each read as signed.
    // Example: the bytes FF FF give -1, which the inside test then refuses.
    int *corner[6] = {&box.x1, &box.y1, &box.z1, &box.x2, &box.y2, &box.z2};
    for (int i = 0; i < 6; i++)
        *corner[i] = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
    // The compressed stream starts right after the corner header.
    map_upload(session, form, false, payload + MAP_REGION_HEADER_SIZE,
               static_cast<size_t>(length - MAP_REGION_HEADER_SIZE), box);
}

void map_update_compressed_data_with_coordinates(user_struct *session, const uint8_t *buffer, int length,
                                                 int x1, int y1, int z1, int x2, int y2, int z2) {
    constexpr const char *form = "PACKET_BUFFER_IS_MAP_DATA";
    if (session == nullptr)
        return;
    log_printf(session, LOG_DEBUG, "Process %s", form);
    if (session->who_enabled) {
        log_printf(session, LOG_DEBUG, "%s ignored; who enabled", form);
        return;
    }
    // A null buffer or a negative length becomes an empty stream. The corner checks still run.
    if (buffer == nullptr || length < 0)
        length = 0;
    // `true` selects the buffer form, whose unsorted corners are sorted instead of refused.
    map_upload(session, form, true, buffer, static_cast<size_t>(length), map_box{x1, y1, z1, x2, y2, z2});
}
