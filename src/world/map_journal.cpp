// The change journal of a map, the per-session undo log and the single-cell change.
#include "world/map_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "server/event.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_journal_internal.h"
#include "world/map_internal.h"

namespace {

// Every journal record has this fixed size, and each file length or byte count of records is
// rounded down to a multiple of it before records are read.
constexpr size_t RECORD = JOURNAL_RECORD_SIZE;
// A fill gathers up to MAP_JOURNAL_BUFFER_RECORDS encoded records in one buffer of this many
// bytes, then appends them with a single write.
constexpr size_t BUFFER_BYTES = static_cast<size_t>(MAP_JOURNAL_BUFFER_RECORDS) * RECORD;
constexpr int EDIT_REQUEST_SIZE = 8; // x, y, z (16-bit), block, extra byte
// Size of the reason text that client_modify_test may fill in when an undo step is tested.
constexpr int REASON_SIZE = 256;
constexpr size_t JOURNAL_STREAM_BUFFER = 65536; // appends are gathered this much before a write

// ---- Little-endian fields ---------------------------------------------------------------

void put_u16(uint8_t *out, uint16_t value) {
    // Low byte first: 0x1234 is stored as 0x34, 0x12.
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

// Byte i holds bits 8i to 8i+7, so the lowest byte comes first, as in put_u16.
void put_u32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_u64(uint8_t *out, uint64_t value) {
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get_u16(const uint8_t *in) {
    return journal_get_u16(in);
}
uint32_t get_u32(const uint8_t *in) {
    return journal_get_u32(in);
}

// Reads from the highest byte down, shifting each earlier value up by 8, so in[0] ends as the low
// byte: the inverse of put_u64.
uint64_t get_u64(const uint8_t *in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | in[i];
    return value;
}

// Record field offsets. journal_find_newest compares the six bytes at JOURNAL_OFFSET_CELL against
// x, y and z packed as three consecutive 16-bit fields.
constexpr int OFFSET_UID = JOURNAL_OFFSET_UID;
constexpr int OFFSET_TIME = JOURNAL_OFFSET_TIME;
constexpr int OFFSET_X = JOURNAL_OFFSET_X;
constexpr int OFFSET_Y = 10;
constexpr int OFFSET_Z = 12;
constexpr int OFFSET_NEW = JOURNAL_OFFSET_NEW;
constexpr int OFFSET_OLD = JOURNAL_OFFSET_OLD;

// ---- Files and buffers ------------------------------------------------------------------

// The per-call working buffer of fill writes (tracked, freed on scope exit).
struct journal_buffer {
    // Null when the allocation failed; callers must check it before use, as
    // map_journal_update_fill does.
    uint8_t *data = nullptr;
    journal_buffer() { data = static_cast<uint8_t *>(EASY_MALLOC(BUFFER_BYTES)); }
    ~journal_buffer() {
        if (data != nullptr)
            _free(data);
    }
    // Copying is deleted so one allocation is never freed twice.
    journal_buffer(const journal_buffer &) = delete;
    journal_buffer &operator=(const journal_buffer &) = delete;
};

// Puts the stream at the end of the journal's whole records (a torn tail is overwritten).
int journal_seek_end(FILE *file) {
    // A failed flush only clears the stream's error flag, so the stream can still be used; fstat
    // then reports the file's size.
    if (fflush(file) != 0)
        clearerr(file);
    struct stat status {};
    if (fstat(fileno(file), &status) != 0)
        return 0;
    // For example, a file of 5 whole records and 3 extra bytes seeks to 5 * RECORD, so the next
    // append overwrites the 3 torn bytes.
    off_t whole = status.st_size - status.st_size % static_cast<off_t>(RECORD);
    return fseeko(file, whole, SEEK_SET) == 0 ? 1 : 0;
}

// Appends `count` encoded records. The stream stays at the end of the journal from the moment
// it is opened, so an append is a copy into the stream's buffer; the buffer goes to the file
// when it is full, before every read of the journal and at each map sync. A failed write puts
// the stream back at the end of the whole records, so a torn record never shifts later ones.
int journal_append(map_struct *map, const uint8_t *records, size_t count) {
    FILE *file = map->journal_file;
    // fwrite counts whole records, so any short count means that a record may have been written
    // only in part.
    if (fwrite(records, RECORD, count, file) != count) {
        clearerr(file);
        (void)journal_seek_end(file);
        return 0;
    }
    // Reached only when every record was written.
    map_journal_jobs_appended(map, records, count);
    return 1;
}

uint32_t journal_now() {
    // Seconds since the epoch, truncated to the 32-bit time field of a journal record.
    return static_cast<uint32_t>(std::time(nullptr));
}

// Undo records live in the session's undo log.
uint8_t *undo_slot(user_struct *session, int index) {
    // No bounds check: callers keep index below undo_capacity.
    return session->undo_buffer + static_cast<size_t>(index) * UNDO_RECORD_SIZE;
}

} // namespace

// ---- Shared helpers ---------------------------------------------------------------------

std::string journal_path(const map_struct *map, const char *suffix) {
    // Joins the map directory, the map file, the journal suffix and `suffix`; an empty suffix
    // names the journal itself.
    return std::string(MAP_DIRECTORY) + "/" + map->file + MAP_JOURNAL_SUFFIX + suffix;
}

bool journal_ready(const map_struct *map) {
    // Every append and lookup tests this first: journaling on, not an area map, and a file that
    // opened.
    return map != nullptr && map->map_journal == 1 && !map->area_map && map->journal_file != nullptr;
}

long long journal_length(FILE *file) {
    // Flushing first makes buffered appends part of the file, so reads through the descriptor
    // (pread or mmap) also see the newest edits. Returns -1 when the flush or fstat fails.
    if (fflush(file) != 0)
        return -1;
    struct stat status {};
    if (fstat(fileno(file), &status) != 0)
        return -1;
    long long size = static_cast<long long>(status.st_size);
    return size - size % static_cast<long long>(RECORD);
}

journal_view::journal_view(int descriptor, long long length) {
    // A negative descriptor or an empty length leaves the view empty without setting failed_; only
    // an mmap failure sets it.
    if (descriptor < 0 || length <= 0)
        return;
    // Mapped pages of a cached file are read straight from the page cache, without copying.
    void *mapped =
        mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
        failed_ = true;
        return;
    }
    data_ = static_cast<const uint8_t *>(mapped);
    length_ = static_cast<size_t>(length);
}

journal_view::~journal_view() {
    // Unmaps only when something was mapped, with the length the constructor used.
    if (data_ != nullptr)
        munmap(const_cast<uint8_t *>(data_), length_);
}

// Scans from the last record back, so the first match is the newest change of the cell. Records
// with uid 0 are passed over. With 3 records, position takes the values 3R, 2R and R, visiting
// records 2, 1 and 0; the loop then stops.
int journal_find_newest(const uint8_t *records, size_t length, int x, int y, int z, uint8_t *out) {
    uint8_t wanted[6];
    put_u16(wanted, static_cast<uint16_t>(x));
    put_u16(wanted + 2, static_cast<uint16_t>(y));
    put_u16(wanted + 4, static_cast<uint16_t>(z));
    // The cell's six bytes compared as two fixed-size words: a full scan of a large journal
    // then runs at memory speed, not at the speed of a memcmp call per record.
    uint32_t wanted_low;
    uint16_t wanted_high;
    // The words are built with memcpy, so records at any alignment can be read.
    memcpy(&wanted_low, wanted, sizeof wanted_low);
    memcpy(&wanted_high, wanted + 4, sizeof wanted_high);
    // A trailing partial record is never examined.
    length -= length % RECORD;
    for (size_t position = length; position >= RECORD; position -= RECORD) {
        const uint8_t *candidate = records + position - RECORD;
        uint32_t low;
        uint16_t high;
        memcpy(&low, candidate + JOURNAL_OFFSET_CELL, sizeof low);
        memcpy(&high, candidate + JOURNAL_OFFSET_CELL + 4, sizeof high);
        if (low != wanted_low || high != wanted_high)
            continue;
        int uid = static_cast<int32_t>(get_u32(candidate + OFFSET_UID));
        if (uid == 0)
            continue;
        memcpy(out, candidate, RECORD);
        return uid;
    }
    return 0;
}

int journal_read_newest(int descriptor, long long length, int x, int y, int z, uint8_t *out) {
    // The file is read backwards in blocks ending at `length`. For length = 2 * BLOCK + r, the
    // reads cover [L - BLOCK, L), then [L - 2 * BLOCK, L - BLOCK), then [0, r). Because BLOCK and
    // length are both multiples of RECORD, no record straddles two reads.
    constexpr size_t BLOCK = 1u << 20; // a multiple of the record size
    static_assert(BLOCK % RECORD == 0);
    length -= length % static_cast<long long>(RECORD);
    if (descriptor < 0 || length <= 0)
        return 0;
    // The buffer is no larger than the journal, so a small journal costs a small buffer.
    std::vector<uint8_t> block(std::min<size_t>(BLOCK, static_cast<size_t>(length)));
    long long end = length;
    while (end > 0) {
        size_t want = static_cast<size_t>(std::min<long long>(end, static_cast<long long>(block.size())));
        off_t start = static_cast<off_t>(end - static_cast<long long>(want));
        size_t got = 0;
        // pread may return fewer bytes than asked, so reading repeats until the block is full; an
        // interrupted call is retried.
        while (got < want) {
            ssize_t n = pread(descriptor, block.data() + got, want - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1; // a journal shorter than its length was a moment ago, or unreadable
            got += static_cast<size_t>(n);
        }
        // Blocks are visited from the end of the file, so a match in an earlier visit is always
        // newer than any match still unread.
        int uid = journal_find_newest(block.data(), want, x, y, z, out);
        if (uid != 0)
            return uid;
        end -= static_cast<long long>(want);
    }
    return 0;
}

long long journal_cell(int dimension_x, int dimension_y, int dimension_z, const uint8_t *record) {
    // The coordinates are read as signed 16-bit values, so a stored value of 32768 or more becomes
    // negative and is rejected below.
    int x = static_cast<int16_t>(get_u16(record + OFFSET_X));
    int y = static_cast<int16_t>(get_u16(record + OFFSET_Y));
    int z = static_cast<int16_t>(get_u16(record + OFFSET_Z));
    if (x < 0 || y < 0 || z < 0 || x >= dimension_x || y >= dimension_y || z >= dimension_z)
        return -1;
    // The linear index is x + dx * (y + dy * z). For dimensions 4 x 5 x 6, the cell (1, 2, 3)
    // gives 1 + 4 * (2 + 5 * 3) = 69.
    return x + static_cast<long long>(dimension_x) * (y + static_cast<long long>(dimension_y) * z);
}

// ---- Record layouts ---------------------------------------------------------------------

void map_journal_record_encode(const map_journal_record &record, uint8_t *out) {
    // Writes only these fields; any other bytes of `out` keep their previous values.
    put_u32(out + OFFSET_UID, static_cast<uint32_t>(record.uid));
    put_u32(out + OFFSET_TIME, record.time);
    put_u16(out + OFFSET_X, static_cast<uint16_t>(record.x));
    put_u16(out + OFFSET_Y, static_cast<uint16_t>(record.y));
    put_u16(out + OFFSET_Z, static_cast<uint16_t>(record.z));
    out[OFFSET_NEW] = record.new_block;
    out[OFFSET_OLD] = record.old_block;
}

map_journal_record map_journal_record_decode(const uint8_t *in) {
    map_journal_record record{};
    record.uid = static_cast<int32_t>(get_u32(in + OFFSET_UID));
    record.time = get_u32(in + OFFSET_TIME);
    record.x = static_cast<int16_t>(get_u16(in + OFFSET_X));
    record.y = static_cast<int16_t>(get_u16(in + OFFSET_Y));
    record.z = static_cast<int16_t>(get_u16(in + OFFSET_Z));
    record.new_block = in[OFFSET_NEW];
    record.old_block = in[OFFSET_OLD];
    return record;
}

void map_undo_record_encode(const map_undo_record &record, uint8_t *out) {
    // Zeroing first gives the padding bytes a fixed value. Byte 16, the old block, is also the
    // byte that map_undo_undo clears to mark a slot as consumed.
    memset(out, 0, UNDO_RECORD_SIZE);
    put_u16(out + 0, static_cast<uint16_t>(record.x));
    put_u16(out + 2, static_cast<uint16_t>(record.y));
    put_u16(out + 4, static_cast<uint16_t>(record.z));
    put_u64(out + 8, static_cast<uint64_t>(record.time));
    out[16] = record.old_block;
}

map_undo_record map_undo_record_decode(const uint8_t *in) {
    map_undo_record record{};
    record.x = static_cast<int16_t>(get_u16(in + 0));
    record.y = static_cast<int16_t>(get_u16(in + 2));
    record.z = static_cast<int16_t>(get_u16(in + 4));
    record.time = static_cast<int64_t>(get_u64(in + 8));
    record.old_block = in[16];
    return record;
}

// ---- Opening and closing ----------------------------------------------------------------

void map_journal_open(map_struct *map) {
    // Journals are opened only for maps with journaling on that are not area maps.
    if (map == nullptr || map->map_journal != 1 || map->area_map)
        return;
    map_journal_close(map); // never two handles on one journal
    // The file name is checked before it becomes part of a path.
    if (!map_file_name_valid(map->file))
        return;
    std::string path = journal_path(map, "");
    // "ab" creates a missing journal without truncating one that appeared meanwhile. The reopen
    // with "r+b" gives read and write access without forcing every write to the end.
    FILE *file = fopen(path.c_str(), "r+b");
    if (file == nullptr) {
        FILE *created = fopen(path.c_str(), "ab");
        if (created != nullptr)
            fclose(created);
        file = fopen(path.c_str(), "r+b");
    }
    if (file == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                   strerror(errno));
        return;
    }
    struct stat status {};
    // Directories, devices and other non-regular files are refused. If fstat itself fails, opening
    // goes on.
    if (fstat(fileno(file), &status) == 0 && !S_ISREG(status.st_mode)) {
        log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(), "not a file");
        fclose(file);
        return;
    }
    // A journal is written in place: never the file a loaded map's cells are mapped from.
    if (map_data_file_mapped(fileno(file))) {
        log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                   "it is the file of a loaded map");
        fclose(file);
        return;
    }
    long long size = static_cast<long long>(status.st_size);
    long long record = static_cast<long long>(RECORD);
    if (size % record != 0) {
        // The torn tail and the whole record before it go: the record the write was cut in
        // after may itself be unreliable. A file shorter than one record holds nothing.
        long long keep = size < record ? 0 : (size / record - 1) * record;
        log_printf(nullptr, LOG_NOTE,
                   "map_journal_open: journal file %s is damaged; removing %u bytes from journal",
                   path.c_str(), static_cast<unsigned>(size - keep));
        // The cut goes through the descriptor; the stream is then closed and reopened, so it
        // starts clean on the shortened file.
        int cut = ftruncate(fileno(file), static_cast<off_t>(keep));
        int cut_error = errno; // before fclose can change it
        fclose(file);
        if (cut != 0) {
            log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                       strerror(cut_error));
            return;
        }
        file = fopen(path.c_str(), "r+b");
        if (file == nullptr) {
            log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                       strerror(errno));
            return;
        }
    }
    // Appends go through a larger buffer, from the end of the journal on (see journal_append).
    setvbuf(file, nullptr, _IOFBF, JOURNAL_STREAM_BUFFER);
    if (!journal_seek_end(file)) {
        log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                   strerror(errno));
        fclose(file);
        return;
    }
    // Stored only after every step succeeded. On any failure journal_file stays null, so
    // journal_ready is false and nothing is journalled.
    map->journal_file = file;
}

void map_journal_close(map_struct *map) {
    if (map == nullptr)
        return;
    // Closed even when journaling was switched off meanwhile, so no handle is ever left open.
    if (map->journal_file != nullptr)
        fclose(map->journal_file);
    map->journal_file = nullptr;
}

// ---- Appending --------------------------------------------------------------------------

void map_journal_update(map_struct *map, int uid, int x, int y, int z, int new_block, int old_block) {
    // Changes with no positive uid are not journalled; a lookup would skip uid-0 records anyway.
    if (!journal_ready(map) || uid <= 0)
        return;
    map_journal_record record{uid,
                              journal_now(),
                              static_cast<int16_t>(x),
                              static_cast<int16_t>(y),
                              static_cast<int16_t>(z),
                              static_cast<uint8_t>(new_block),
                              static_cast<uint8_t>(old_block)};
    uint8_t bytes[RECORD];
    map_journal_record_encode(record, bytes);
    // A failed write is only logged. The cell has already been changed by the caller.
    if (!journal_append(map, bytes, 1))
        log_printf(nullptr, LOG_ERROR, "map_journal_update: unable to write the journal of %s: %s", map->file,
                   strerror(errno));
}

void map_journal_update_fill(map_struct *map, int uid, int x1, int y1, int z1, int x2, int y2, int z2,
                             int block) {
    if (!journal_ready(map))
        return;
    // Unlike map_journal_update, which returns silently, a fill with no valid uid is logged as an
    // error.
    if (uid < 1) {
        log_printf(nullptr, LOG_ERROR, "map_journal_update_fill: zero is not a valid user uid");
        return;
    }
    // Only cells inside the map are journalled; a box reaching outside is clipped.
    auto clip = [](int &low, int &high, int dimension) {
        // The coordinates are ordered, then clamped: x1 = -3, x2 = 200 on a map 128 wide becomes
        // 0..127. A box fully outside, such as 300..300, becomes low 300 and high 127, and the
        // test below returns.
        if (low > high)
            std::swap(low, high);
        low = std::max(low, 0);
        high = std::min(high, dimension - 1);
    };
    clip(x1, x2, map->dimension_x);
    clip(y1, y2, map->dimension_y);
    clip(z1, z2, map->dimension_z);
    if (x1 > x2 || y1 > y2 || z1 > z2)
        return;
    // The buffer is allocated per call and freed on every return path.
    journal_buffer buffer;
    if (buffer.data == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_journal_update_fill: no memory for the journal buffer");
        return;
    }
    // One time stamp serves every record of the fill.
    map_journal_record record{uid, journal_now(), 0, 0, 0, static_cast<uint8_t>(block), 0};
    int pending = 0;
    bool failed = false;
    auto flush = [&]() {
        // After the first failure, later batches are dropped without a write, so the error is
        // logged once; pending is reset either way, so the buffer is reused.
        if (!failed && !journal_append(map, buffer.data, static_cast<size_t>(pending))) {
            log_printf(nullptr, LOG_ERROR, "map_journal_update_fill: unable to write the journal of %s: %s",
                       map->file, strerror(errno));
            failed = true;
        }
        pending = 0;
    };
    for (int z = z1; z <= z2; z++) {
        for (int y = y1; y <= y2; y++) {
            for (int x = x1; x <= x2; x++) {
                // The old block is read from the map, so this must run before the box is filled.
                // Run afterwards, every cell would already match `block` and nothing would be
                // recorded.
                int current = map_get(map, x, y, z);
                if (current == block)
                    continue;
                record.x = static_cast<int16_t>(x);
                record.y = static_cast<int16_t>(y);
                record.z = static_cast<int16_t>(z);
                record.old_block = static_cast<uint8_t>(current);
                map_journal_record_encode(record, buffer.data + static_cast<size_t>(pending) * RECORD);
                // A full buffer is appended at once, bounding memory for any box size.
                if (++pending == MAP_JOURNAL_BUFFER_RECORDS) {
                    flush();
                    log_printf(nullptr, LOG_DEBUG, "journal: wrote %i records", MAP_JOURNAL_BUFFER_RECORDS);
                }
            }
        }
    }
    // Appends the last, partial batch.
    if (pending > 0)
        flush();
}

// ---- Who lookup -------------------------------------------------------------------------

int map_journal_get(map_struct *map, int x, int y, int z, uint8_t *record) {
    // `record` must hold RECORD bytes.
    if (record == nullptr)
        return 0;
    // The coordinates are written first, so even with no journal the caller gets them back. The
    // call then returns 1 and leaves the other fields as they were.
    put_u16(record + OFFSET_X, static_cast<uint16_t>(x));
    put_u16(record + OFFSET_Y, static_cast<uint16_t>(y));
    put_u16(record + OFFSET_Z, static_cast<uint16_t>(z));
    if (!journal_ready(map))
        return 1;
    // Cleared, so a miss reports zeros in every field but the cell.
    put_u32(record + OFFSET_UID, 0);
    put_u32(record + OFFSET_TIME, 0);
    record[OFFSET_NEW] = 0;
    record[OFFSET_OLD] = 0;
    // journal_length flushes buffered appends first, so edits made moments ago are found too.
    long long length = journal_length(map->journal_file);
    if (length <= 0)
        return 0;
    uint8_t found[RECORD];
    // The result is -1 on a read error, 0 when the cell was never journalled, and otherwise the
    // uid of the newest change.
    int uid = journal_read_newest(fileno(map->journal_file), length, x, y, z, found);
    if (uid < 0) {
        log_printf(nullptr, LOG_ERROR, "map_journal_get: unable to read the journal of %s", map->file);
        return 0;
    }
    if (uid != 0)
        memcpy(record, found, RECORD);
    return uid;
}

// ---- Undo log ---------------------------------------------------------------------------

void map_undo_log(user_struct *session, int x, int y, int z, int old_block) {
    if (session == nullptr)
        return;
    // A zero old block is refused. A stored zero would also be read by map_undo_undo as an already
    // consumed slot.
    if (old_block == 0) {
        log_printf(session, LOG_WARNING, "map_undo_log: Zero block at %ix%ix%i", x, y, z);
        return;
    }
    if (old_block < 0 || old_block > MAP_BLOCK_AIR || session->index < 1)
        return; // no block to put back, or a session without an undo log (the console)
    // A count out of range is treated as an empty log.
    if (session->undo_count < 0 || session->undo_count > UNDO_RECORDS_MAX)
        session->undo_count = 0;
    // A full log keeps its newest UNDO_RECORDS_MAX - UNDO_FORGET_RECORDS records, moved to the
    // front of the buffer.
    if (session->undo_count >= UNDO_RECORDS_MAX) {
        // The log is bounded: the oldest edits are forgotten to make room.
        int keep = session->undo_count - UNDO_FORGET_RECORDS;
        memmove(session->undo_buffer, undo_slot(session, UNDO_FORGET_RECORDS),
                static_cast<size_t>(keep) * UNDO_RECORD_SIZE);
        session->undo_count = keep;
        log_printf(session, LOG_DEBUG, "map_undo_log: undo log full; forgot the oldest %i edits",
                   UNDO_FORGET_RECORDS);
    }
    // The buffer grows whenever fewer than two slots are free, by UNDO_GROWTH_RECORDS up to
    // UNDO_RECORDS_MAX. If realloc fails, the old buffer stays in use and this edit is not logged.
    if (session->undo_count + 1 >= session->undo_capacity || session->undo_buffer == nullptr) {
        // The log is allocated with the first edit and grows as the player builds.
        int grown = std::min(session->undo_count + UNDO_GROWTH_RECORDS, UNDO_RECORDS_MAX);
        size_t bytes = static_cast<size_t>(grown) * UNDO_RECORD_SIZE;
        void *block =
            session->undo_buffer == nullptr ? EASY_MALLOC(bytes) : EASY_REALLOC(session->undo_buffer, bytes);
        if (block == nullptr) {
            log_printf(session, LOG_ERROR, "map_undo_log: no memory for %i undo records", grown);
            return;
        }
        session->undo_buffer = static_cast<uint8_t *>(block);
        session->undo_capacity = grown;
    }
    map_undo_record record{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(z),
                           static_cast<int64_t>(std::time(nullptr)), static_cast<uint8_t>(old_block)};
    map_undo_record_encode(record, undo_slot(session, session->undo_count));
    session->undo_count++;
}

void map_undo_undo(user_struct *session, int seconds) {
    if (session == nullptr)
        return;
    // A missing buffer or a count out of range is treated as an empty log, or clamped.
    int count = session->undo_buffer != nullptr ? std::clamp(session->undo_count, 0, UNDO_RECORDS_MAX) : 0;
    if (count == 0) {
        user_message(session, MESSAGE_NOTICE, "Undo: nothing to undo!");
        return;
    }
    // The window runs back from the newest record's time, not from now, and is never shorter than
    // UNDO_WINDOW_MIN.
    long long window = std::max(seconds, UNDO_WINDOW_MIN);
    long long newest = map_undo_record_decode(undo_slot(session, count - 1)).time;
    map_struct *map = session->map;
    int processed = 0;
    // Records are applied newest first. When one cell was edited several times, the last one
    // applied is the oldest record's old block, which is the cell's state before those edits.
    for (int index = count - 1; index >= 0; index--) {
        uint8_t *slot = undo_slot(session, index);
        map_undo_record record = map_undo_record_decode(slot);
        if (record.old_block == 0)
            continue;
        // Records older than the window are skipped only after UNDO_MINIMUM_RECORDS have been
        // handled, so at least that many of the newest records are undone whatever their age.
        // Skipped records stay in the log.
        if (record.time < newest - window && processed >= UNDO_MINIMUM_RECORDS)
            continue;
        processed++;
        // The same test as a player's edit, with the player's slot as the hook's extra value.
        uint8_t request[EDIT_REQUEST_SIZE];
        put_u16(request + 0, static_cast<uint16_t>(record.x));
        put_u16(request + 2, static_cast<uint16_t>(record.y));
        put_u16(request + 4, static_cast<uint16_t>(record.z));
        request[6] = record.old_block;
        request[7] = static_cast<uint8_t>(session->index);
        char reason[REASON_SIZE] = "";
        // A cell that the test refuses is still marked consumed below, so it too leaves the log.
        if (map != nullptr && client_modify_test(session, request, reason) > 0)
            (void)map_block_change(map, record.x, record.y, record.z, record.old_block, session->uid);
        slot[16] = 0; // consumed
    }
    int kept = 0;
    // Compacts the surviving records to the front of the buffer, keeping their order.
    for (int index = 0; index < count; index++) {
        uint8_t *slot = undo_slot(session, index);
        if (slot[16] == 0)
            continue;
        if (kept != index)
            memmove(undo_slot(session, kept), slot, UNDO_RECORD_SIZE);
        kept++;
    }
    session->undo_count = kept;
    // processed counts the records tried, including refused ones, out of all records in the log.
    user_message(session, MESSAGE_NOTICE, "Undo: Reverted %i/%i blocks.", processed, count);
}

// ---- Single-cell change -----------------------------------------------------------------

int map_block_change(map_struct *map, int x, int y, int z, int block, int uid) {
    if (map == nullptr)
        return 0;
    // The pointer is null for a cell outside the map.
    uint8_t *cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr) {
        log_printf(nullptr, LOG_WARNING, "map_block_change: %ix%ix%i is outside of map", x, y, z);
        return 0;
    }
    // Only blocks 1..MAP_BLOCK_AIR are placed. A cell that already holds the block gives 0, with
    // no journal record and no broadcast.
    if (block < 1 || block > MAP_BLOCK_AIR || *cell == block)
        return 0;
    int old = *cell;
    *cell = static_cast<uint8_t>(block);
    // Marks the column modified, journals the change (when the map is journalled and uid is
    // positive), then sends it to the map's sessions.
    map_set_modified(map, x, y);
    map_journal_update(map, uid, x, y, z, block, old);
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, block, uid));
    // Returns 1 only when the cell actually changed.
    return 1;
}
