// The change journal of a map, the per-session undo log and the single-cell change.
#include "world/map_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "server/event.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace {

constexpr size_t RECORD = JOURNAL_RECORD_SIZE;
constexpr size_t BUFFER_BYTES = static_cast<size_t>(MAP_JOURNAL_BUFFER_RECORDS) * RECORD;
constexpr int EDIT_REQUEST_SIZE = 8; // x, y, z (16-bit), block, extra byte
constexpr int REASON_SIZE = 256;

// ---- Little-endian fields ---------------------------------------------------------------

void put_u16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_u64(uint8_t *out, uint64_t value) {
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get_u16(const uint8_t *in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

uint32_t get_u32(const uint8_t *in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--)
        value = (value << 8) | in[i];
    return value;
}

uint64_t get_u64(const uint8_t *in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | in[i];
    return value;
}

// Field offsets of a journal record, used by the scans that only look at a few fields.
constexpr int OFFSET_UID = 0;
constexpr int OFFSET_TIME = 4;
constexpr int OFFSET_X = 8;
constexpr int OFFSET_Y = 10;
constexpr int OFFSET_Z = 12;
constexpr int OFFSET_NEW = 14;
constexpr int OFFSET_OLD = 15;

// ---- Files and buffers ------------------------------------------------------------------

// The per-call working buffer of journal reads and fill writes (tracked, freed on scope exit).
struct journal_buffer {
    uint8_t *data = nullptr;
    journal_buffer() { data = static_cast<uint8_t *>(EASY_MALLOC(BUFFER_BYTES)); }
    ~journal_buffer() {
        if (data != nullptr)
            _free(data);
    }
    journal_buffer(const journal_buffer &) = delete;
    journal_buffer &operator=(const journal_buffer &) = delete;
};

struct file_closer {
    void operator()(FILE *file) const {
        if (file != nullptr)
            fclose(file);
    }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

std::string journal_path(const map_struct *map, const char *suffix) {
    return std::string(MAP_DIRECTORY) + "/" + map->file + MAP_JOURNAL_SUFFIX + suffix;
}

// 1 when the map keeps a journal and it is open.
bool journal_ready(const map_struct *map) {
    return map != nullptr && map->map_journal == 1 && !map->area_map && map->journal_file != nullptr;
}

// Length of the journal in whole records' bytes (a torn tail is not counted); -1 on failure.
// Pending appends are flushed first so the descriptor-level reads below see them.
long long journal_length(FILE *file) {
    if (fflush(file) != 0)
        return -1;
    struct stat status {};
    if (fstat(fileno(file), &status) != 0)
        return -1;
    long long size = static_cast<long long>(status.st_size);
    return size - size % static_cast<long long>(RECORD);
}

// Reads exactly `length` bytes at `offset`; 0 when the file ended early or failed.
int read_at(int descriptor, uint8_t *buffer, size_t length, long long offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(descriptor, buffer + done, length - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        done += static_cast<size_t>(got);
    }
    return 1;
}

// Appends `count` encoded records at the end of the journal, overwriting a torn tail.
int journal_append(FILE *file, const uint8_t *records, size_t count) {
    if (fseeko(file, 0, SEEK_END) != 0)
        return 0;
    off_t end = ftello(file);
    if (end < 0)
        return 0;
    off_t whole = end - end % static_cast<off_t>(RECORD);
    if (whole != end && fseeko(file, whole, SEEK_SET) != 0)
        return 0;
    return fwrite(records, RECORD, count, file) == count ? 1 : 0;
}

uint32_t journal_now() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// Calls `visit(record bytes)` for every record from the newest to the oldest, reading the file
// backwards in blocks; `visit` returns 0 to go on with the next (older) block, 1 to go on with
// the next record, 2 to stop. 0 when the buffer could not be allocated or a read failed.
template <typename Visit> int journal_scan_backwards(FILE *file, Visit visit) {
    long long end = journal_length(file);
    if (end < 0)
        return 0;
    journal_buffer buffer;
    if (buffer.data == nullptr)
        return 0;
    int descriptor = fileno(file);
    while (end > 0) {
        long long start =
            end > static_cast<long long>(BUFFER_BYTES) ? end - static_cast<long long>(BUFFER_BYTES) : 0;
        size_t length = static_cast<size_t>(end - start);
        if (!read_at(descriptor, buffer.data, length, start))
            return 0;
        for (size_t position = length; position >= RECORD; position -= RECORD) {
            int verdict = visit(buffer.data + position - RECORD);
            if (verdict == 0)
                break;
            if (verdict == 2)
                return 1;
        }
        end = start;
    }
    return 1;
}

// The cells a take-back reverted, by offset in the block array: an exact set behind a bitmap
// that answers most questions about the millions of other records without a hash lookup.
struct cell_set {
    static constexpr uint64_t FILTER_BITS = 1ULL << 20; // 128 KiB: stays in the cache
    std::unordered_set<uint64_t> exact;
    std::vector<uint64_t> filter = std::vector<uint64_t>(FILTER_BITS / 64, 0);

    void insert(uint64_t cell) {
        exact.insert(cell);
        uint64_t bit = cell & (FILTER_BITS - 1);
        filter[bit / 64] |= 1ULL << (bit % 64);
    }
    bool contains(uint64_t cell) const {
        uint64_t bit = cell & (FILTER_BITS - 1);
        if ((filter[bit / 64] & (1ULL << (bit % 64))) == 0)
            return false;
        return exact.count(cell) != 0;
    }
};

// Offset of a journal record's cell in the block array, or -1 for a cell outside the map.
long long journal_cell(const map_struct *map, const uint8_t *record) {
    int x = static_cast<int16_t>(get_u16(record + OFFSET_X));
    int y = static_cast<int16_t>(get_u16(record + OFFSET_Y));
    int z = static_cast<int16_t>(get_u16(record + OFFSET_Z));
    if (x < 0 || y < 0 || z < 0 || x >= map->dimension_x || y >= map->dimension_y || z >= map->dimension_z)
        return -1;
    return x + static_cast<long long>(map->dimension_x) * (y + static_cast<long long>(map->dimension_y) * z);
}

// Sets a cell from a journal record's block; damaged records (a cell outside the map or a
// value that is no block) change nothing. 1 when the cell was set.
int journal_apply(map_struct *map, const uint8_t *record, int offset) {
    int x = static_cast<int16_t>(get_u16(record + OFFSET_X));
    int y = static_cast<int16_t>(get_u16(record + OFFSET_Y));
    int z = static_cast<int16_t>(get_u16(record + OFFSET_Z));
    return map_modify(map, x, y, z, record[offset]);
}

// The take-back's rewrite: copies every record that is kept into `target`, and replays the kept
// records of the reverted cells onto the map so that later changes by others stand. Cells the
// take-back did not touch keep whatever they hold (a region load is not journalled, and must
// not be rolled back to older journal entries). Returns the number of records dropped, or -1
// when reading or writing failed (the replay still runs to the end of what could be read).
long long journal_rewrite(map_struct *map, FILE *journal, FILE *target, int uid, long long since,
                          const cell_set &reverted) {
    long long end = journal_length(journal);
    if (end < 0)
        return -1;
    journal_buffer input;
    journal_buffer output;
    if (input.data == nullptr || output.data == nullptr)
        return -1;
    int descriptor = fileno(journal);
    long long dropped = 0;
    bool failed = false;
    for (long long start = 0; start < end;) {
        size_t length =
            static_cast<size_t>(std::min<long long>(end - start, static_cast<long long>(BUFFER_BYTES)));
        if (!read_at(descriptor, input.data, length, start)) {
            failed = true;
            break;
        }
        size_t kept = 0;
        for (size_t position = 0; position < length; position += RECORD) {
            const uint8_t *record = input.data + position;
            int record_uid = static_cast<int32_t>(get_u32(record + OFFSET_UID));
            long long record_time = get_u32(record + OFFSET_TIME);
            if (record_uid == uid && (since == 0 || record_time >= since)) {
                dropped++;
                continue;
            }
            memcpy(output.data + kept, record, RECORD);
            kept += RECORD;
            long long cell = journal_cell(map, record);
            if (cell >= 0 && reverted.contains(static_cast<uint64_t>(cell)))
                (void)journal_apply(map, record, OFFSET_NEW);
        }
        if (!failed && kept > 0 && fwrite(output.data, 1, kept, target) != kept)
            failed = true;
        start += static_cast<long long>(length);
    }
    return failed ? -1 : dropped;
}

// Every player reloads its map, as after a change too large to send cell by cell.
void journal_reload_players() {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *other = &user[static_cast<size_t>(slot)];
        // A session still logging in has no map to receive yet.
        if (other->current_mode == MODE_FREE || other->current_mode == MODE_DISCONNECTING ||
            other->map == nullptr)
            continue;
        user_mode_set(other, MODE_CONNECTING);
        user_set_write_event(other, user_send_map);
    }
}

// Undo records live in the fixed buffer allocated with the session.
uint8_t *undo_slot(user_struct *session, int index) {
    return session->undo_buffer + static_cast<size_t>(index) * UNDO_RECORD_SIZE;
}

} // namespace

// ---- Record layouts ---------------------------------------------------------------------

void map_journal_record_encode(const map_journal_record &record, uint8_t *out) {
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
    if (map == nullptr || map->map_journal != 1 || map->area_map)
        return;
    map_journal_close(map); // never two handles on one journal
    if (!map_file_name_valid(map->file))
        return;
    std::string path = journal_path(map, "");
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
        int cut = ftruncate(fileno(file), static_cast<off_t>(keep));
        fclose(file);
        if (cut != 0) {
            log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                       strerror(errno));
            return;
        }
        file = fopen(path.c_str(), "r+b");
        if (file == nullptr) {
            log_printf(nullptr, LOG_ERROR, "map_journal_open: Unable to open %s: %s", path.c_str(),
                       strerror(errno));
            return;
        }
    }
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
    if (!journal_append(map->journal_file, bytes, 1))
        log_printf(nullptr, LOG_ERROR, "map_journal_update: unable to write the journal of %s: %s", map->file,
                   strerror(errno));
}

void map_journal_update_fill(map_struct *map, int uid, int x1, int y1, int z1, int x2, int y2, int z2,
                             int block) {
    if (!journal_ready(map))
        return;
    if (uid < 1) {
        log_printf(nullptr, LOG_ERROR, "map_journal_update_fill: zero is not a valid user uid");
        return;
    }
    // Only cells inside the map are journalled; a box reaching outside is clipped.
    auto clip = [](int &low, int &high, int dimension) {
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
    journal_buffer buffer;
    if (buffer.data == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_journal_update_fill: no memory for the journal buffer");
        return;
    }
    map_journal_record record{uid, journal_now(), 0, 0, 0, static_cast<uint8_t>(block), 0};
    int pending = 0;
    bool failed = false;
    auto flush = [&]() {
        if (!failed && !journal_append(map->journal_file, buffer.data, static_cast<size_t>(pending))) {
            log_printf(nullptr, LOG_ERROR, "map_journal_update_fill: unable to write the journal of %s: %s",
                       map->file, strerror(errno));
            failed = true;
        }
        pending = 0;
    };
    for (int z = z1; z <= z2; z++) {
        for (int y = y1; y <= y2; y++) {
            for (int x = x1; x <= x2; x++) {
                int current = map_get(map, x, y, z);
                if (current == block)
                    continue;
                record.x = static_cast<int16_t>(x);
                record.y = static_cast<int16_t>(y);
                record.z = static_cast<int16_t>(z);
                record.old_block = static_cast<uint8_t>(current);
                map_journal_record_encode(record, buffer.data + static_cast<size_t>(pending) * RECORD);
                if (++pending == MAP_JOURNAL_BUFFER_RECORDS) {
                    flush();
                    log_printf(nullptr, LOG_DEBUG, "journal: wrote %i records", MAP_JOURNAL_BUFFER_RECORDS);
                }
            }
        }
    }
    if (pending > 0)
        flush();
}

// ---- Who lookup -------------------------------------------------------------------------

int map_journal_get(map_struct *map, int x, int y, int z, uint8_t *record) {
    if (record == nullptr)
        return 0;
    put_u16(record + OFFSET_X, static_cast<uint16_t>(x));
    put_u16(record + OFFSET_Y, static_cast<uint16_t>(y));
    put_u16(record + OFFSET_Z, static_cast<uint16_t>(z));
    if (!journal_ready(map))
        return 1;
    put_u32(record + OFFSET_UID, 0);
    put_u32(record + OFFSET_TIME, 0);
    record[OFFSET_NEW] = 0;
    record[OFFSET_OLD] = 0;
    uint16_t want_x = static_cast<uint16_t>(x), want_y = static_cast<uint16_t>(y),
             want_z = static_cast<uint16_t>(z);
    int found = 0;
    (void)journal_scan_backwards(map->journal_file, [&](const uint8_t *candidate) {
        if (get_u16(candidate + OFFSET_X) != want_x || get_u16(candidate + OFFSET_Y) != want_y ||
            get_u16(candidate + OFFSET_Z) != want_z)
            return 1;
        int uid = static_cast<int32_t>(get_u32(candidate + OFFSET_UID));
        if (uid == 0)
            return 1;
        memcpy(record, candidate, RECORD);
        found = uid;
        return 2;
    });
    return found;
}

// ---- Take-back --------------------------------------------------------------------------

int map_journal_undo(user_struct *session, int uid, long long since) {
    if (session == nullptr)
        return 0;
    map_struct *map = session->map;
    if (!journal_ready(map))
        return 0;

    // Revert, newest first, so each cell ends with the block it held before the first change
    // taken back.
    int reverted = 0;
    cell_set cells;
    int scanned = journal_scan_backwards(map->journal_file, [&](const uint8_t *record) {
        if (static_cast<int32_t>(get_u32(record + OFFSET_UID)) != uid)
            return 1;
        if (since != 0 && static_cast<long long>(get_u32(record + OFFSET_TIME)) < since)
            return 0; // the rest of this block is older still
        if (journal_apply(map, record, OFFSET_OLD)) {
            reverted++;
            cells.insert(static_cast<uint64_t>(journal_cell(map, record)));
        }
        return 1;
    });
    if (!scanned)
        log_printf(session, LOG_ERROR, "map_journal_undo: unable to read the journal of %s", map->file);
    if (reverted == 0)
        return 0;

    log_printf(session, LOG_DEBUG, "Cleaning up journal");
    std::string journal = journal_path(map, "");
    std::string rewritten = journal_path(map, ".new");
    (void)unlink(rewritten.c_str()); // a new file, never an existing one (a loaded map's) rewritten in place
    file_handle target(fopen(rewritten.c_str(), "wb"));
    if (!target) {
        log_printf(session, LOG_ERROR, "Unable to open %s", rewritten.c_str());
    } else {
        long long dropped = journal_rewrite(map, map->journal_file, target.get(), uid, since, cells);
        int synced = dropped >= 0 && file_sync(target.get());
        target.reset();
        if (!synced) {
            // The journal stays as it was; a half-written copy never replaces it.
            log_printf(session, LOG_ERROR, "map_journal_undo: unable to write %s", rewritten.c_str());
            remove(rewritten.c_str());
        } else {
            log_printf(session, LOG_DEBUG, "%i change records dropped", static_cast<int>(dropped));
            map_journal_close(map);
            if (!file_replace(journal.c_str(), rewritten.c_str())) {
                log_printf(session, LOG_ERROR, "map_journal_undo: unable to replace %s: %s", journal.c_str(),
                           strerror(errno));
                remove(rewritten.c_str());
            }
            map->journal_file = fopen(journal.c_str(), "r+b");
            if (map->journal_file == nullptr)
                log_printf(session, LOG_ERROR, "Unable to open [%s] after mangling", journal.c_str());
        }
    }

    // The cells have changed in memory whatever became of the journal: save them and let every
    // client draw the map again.
    user_message(session, MESSAGE_SERVER, "%i blocks reverted", reverted);
    map->save_counter++;
    if (!map_save(map))
        log_printf(session, LOG_ERROR, "map_journal_undo: unable to save %s", map->file);
    journal_reload_players();
    return reverted;
}

// ---- Undo log ---------------------------------------------------------------------------

void map_undo_log(user_struct *session, int x, int y, int z, int old_block) {
    if (session == nullptr)
        return;
    if (old_block == 0) {
        log_printf(session, LOG_WARNING, "map_undo_log: Zero block at %ix%ix%i", x, y, z);
        return;
    }
    if (old_block < 0 || old_block > MAP_BLOCK_AIR || session->undo_buffer == nullptr)
        return; // no block to put back, or a session without an undo log (the console)
    if (session->undo_count < 0 || session->undo_count > UNDO_RECORDS_MAX)
        session->undo_count = 0;
    if (session->undo_count >= UNDO_RECORDS_MAX) {
        // The log is bounded: the oldest edits are forgotten to make room.
        int keep = session->undo_count - UNDO_FORGET_RECORDS;
        memmove(session->undo_buffer, undo_slot(session, UNDO_FORGET_RECORDS),
                static_cast<size_t>(keep) * UNDO_RECORD_SIZE);
        session->undo_count = keep;
        log_printf(session, LOG_DEBUG, "map_undo_log: undo log full; forgot the oldest %i edits",
                   UNDO_FORGET_RECORDS);
    }
    if (session->undo_count + 1 >= session->undo_capacity)
        session->undo_capacity = std::min(session->undo_count + UNDO_GROWTH_RECORDS, UNDO_RECORDS_MAX);
    map_undo_record record{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(z),
                           static_cast<int64_t>(std::time(nullptr)), static_cast<uint8_t>(old_block)};
    map_undo_record_encode(record, undo_slot(session, session->undo_count));
    session->undo_count++;
}

void map_undo_undo(user_struct *session, int seconds) {
    if (session == nullptr)
        return;
    int count = session->undo_buffer != nullptr ? std::clamp(session->undo_count, 0, UNDO_RECORDS_MAX) : 0;
    if (count == 0) {
        user_message(session, MESSAGE_NOTICE, "Undo: nothing to undo!");
        return;
    }
    long long window = std::max(seconds, UNDO_WINDOW_MIN);
    long long newest = map_undo_record_decode(undo_slot(session, count - 1)).time;
    map_struct *map = session->map;
    int processed = 0;
    for (int index = count - 1; index >= 0; index--) {
        uint8_t *slot = undo_slot(session, index);
        map_undo_record record = map_undo_record_decode(slot);
        if (record.old_block == 0)
            continue;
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
        if (map != nullptr && client_modify_test(session, request, reason) > 0)
            (void)map_block_change(map, record.x, record.y, record.z, record.old_block, session->uid);
        slot[16] = 0; // consumed
    }
    int kept = 0;
    for (int index = 0; index < count; index++) {
        uint8_t *slot = undo_slot(session, index);
        if (slot[16] == 0)
            continue;
        if (kept != index)
            memmove(undo_slot(session, kept), slot, UNDO_RECORD_SIZE);
        kept++;
    }
    session->undo_count = kept;
    user_message(session, MESSAGE_NOTICE, "Undo: Reverted %i/%i blocks.", processed, count);
}

// ---- Single-cell change -----------------------------------------------------------------

int map_block_change(map_struct *map, int x, int y, int z, int block, int uid) {
    if (map == nullptr)
        return 0;
    uint8_t *cell = map_get_block_pointer(map, x, y, z);
    if (cell == nullptr) {
        log_printf(nullptr, LOG_WARNING, "map_block_change: %ix%ix%i is outside of map", x, y, z);
        return 0;
    }
    if (block < 1 || block > MAP_BLOCK_AIR || *cell == block)
        return 0;
    int old = *cell;
    *cell = static_cast<uint8_t>(block);
    map_set_modified(map, x, y);
    map_journal_update(map, uid, x, y, z, block, old);
    (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, block, uid));
    return 1;
}
