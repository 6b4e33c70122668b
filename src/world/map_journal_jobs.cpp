// Journal work that reads the whole journal: the take-back and the who lookup of the journal
// dialog. Each runs on a thread of its own over a read-only mapping of the journal as it was
// when the work started; the main loop then applies the result: a lookup opens the dialog, a
// take-back puts the rewritten journal in place and reverts the cells a slice per pass, each
// cell sent to the map's players (or, for a very large take-back, the map sent again).
//
// Work on one map runs one piece at a time, in the order asked; a map with work running or
// waiting is not unloaded. Changes made on the main loop while a piece runs are journalled as
// usual and handed to it (map_journal_jobs_appended): they are copied behind the rewritten
// journal, a take-back never reverts a cell changed meanwhile, and a lookup answers them.
//
// Without the threads (in-process tests, tools: map_journal_jobs_start not called) each piece
// runs to its end at once, on the caller's thread, through the same code.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_journal_dialog.h"
#include "menus/menu_stack.h"
#include "server/event.h"
#include "server/loop.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_journal.h"
#include "world/map_journal_internal.h"

namespace {

constexpr size_t RECORD = JOURNAL_RECORD_SIZE;
constexpr size_t WRITE_CHUNK = 4u << 20;          // bytes of the rewritten journal per write
constexpr size_t CANCEL_CHECK_RECORDS = 1u << 16; // records between two looks at the cancel flag
constexpr double APPLY_SLICE_SECONDS = 0.002;     // reverting cells per pass
constexpr int APPLY_CLOCK_CELLS = 256;            // cells between two looks at the clock
constexpr int JOBS_MAX = 64;                      // pieces of work waiting or running
constexpr int JOBS_PER_SESSION = 4;               // of which one session may have asked for

enum job_kind { JOB_LOOKUP, JOB_TAKEBACK };
enum job_state { JOB_WAITING, JOB_RUNNING, JOB_APPLYING };

struct cell_value {
    uint32_t cell;
    uint8_t block;
};

struct journal_job {
    job_kind kind = JOB_LOOKUP;
    job_state state = JOB_WAITING;
    // The map, by slot and file name (a slot may hold another map by the time the work ends).
    int map_id = -1;
    std::string map_file;
    int dimension_x = 0, dimension_y = 0, dimension_z = 0;
    // Who asked: slot, uid and name, so a slot taken over by someone else is not answered.
    int slot = -1;
    int requester_uid = 0;
    std::string requester_name;
    int x = 0, y = 0, z = 0; // lookup: the cell
    int uid = 0;             // take-back: whose changes
    long long since = 0;     // take-back: from when (0 = all)

    // Prepared by the main loop when the work starts; read by the thread.
    int descriptor = -1;  // a duplicate of the journal's descriptor
    long long length = 0; // bytes of the journal the work reads
    std::string new_path; // the rewritten journal

    // Results, written by the thread, read by the main loop once `done` is set.
    uint8_t record[RECORD] = {};
    int found = 0;
    bool read_failed = false;
    long long reverted = 0;
    long long dropped = 0;
    bool rewritten = false; // new_path holds the journal without the dropped records, synced
    std::vector<cell_value> cells;

    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
    std::thread thread;

    // Main loop only: what happened on the map since the work started.
    std::vector<uint8_t> tail;            // records appended meanwhile
    std::unordered_set<uint32_t> touched; // cells they changed
    size_t applied = 0;
    bool resend_map = false;
};

std::vector<std::unique_ptr<journal_job>> jobs;
bool jobs_threaded = false;

// ---- Cells of a take-back ---------------------------------------------------------------

// The cells a take-back reverts, with the block each returns to: open addressing on the cell
// offset, so a million cells cost a few tens of megabytes and no allocation per cell.
class cell_table {
  public:
    struct entry {
        uint32_t key = 0; // cell + 1; 0 = empty
        uint8_t old_block = 0;
        uint8_t kept_block = 0; // newest block of a kept record of the cell, 0 = none
    };

    cell_table() : slots_(1024) {}

    static uint32_t hash(uint32_t cell) { return cell * 2654435761u; }

    entry *find(uint32_t cell) {
        size_t mask = slots_.size() - 1;
        for (size_t i = hash(cell) & mask;; i = (i + 1) & mask) {
            if (slots_[i].key == cell + 1)
                return &slots_[i];
            if (slots_[i].key == 0)
                return nullptr;
        }
    }

    // Adds the cell with the block it goes back to unless it is there already.
    void add(uint32_t cell, uint8_t old_block) {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        size_t mask = slots_.size() - 1;
        for (size_t i = hash(cell) & mask;; i = (i + 1) & mask) {
            if (slots_[i].key == cell + 1)
                return;
            if (slots_[i].key == 0) {
                slots_[i].key = cell + 1;
                slots_[i].old_block = old_block;
                used_++;
                return;
            }
        }
    }

    size_t size() const { return used_; }
    const std::vector<entry> &slots() const { return slots_; }

  private:
    void grow() {
        std::vector<entry> old(slots_.size() * 2);
        old.swap(slots_);
        used_ = 0;
        for (const entry &e : old) {
            if (e.key == 0)
                continue;
            size_t mask = slots_.size() - 1;
            size_t i = hash(e.key - 1) & mask;
            while (slots_[i].key != 0)
                i = (i + 1) & mask;
            slots_[i] = e;
            used_++;
        }
    }

    std::vector<entry> slots_;
    size_t used_ = 0;
};

// A bit per hashed cell: answers "certainly not reverted" for nearly every kept record without
// touching the table.
class cell_filter {
  public:
    explicit cell_filter(const cell_table &table) {
        size_t bits = 1024;
        while (bits < table.size() * 16)
            bits *= 2;
        bits_.assign(bits / 64, 0);
        mask_ = bits - 1;
        for (const cell_table::entry &e : table.slots())
            if (e.key != 0)
                set(e.key - 1);
    }
    bool maybe(uint32_t cell) const {
        size_t bit = cell_table::hash(cell) & mask_;
        return (bits_[bit / 64] >> (bit % 64)) & 1;
    }

  private:
    void set(uint32_t cell) {
        size_t bit = cell_table::hash(cell) & mask_;
        bits_[bit / 64] |= 1ULL << (bit % 64);
    }
    std::vector<uint64_t> bits_;
    size_t mask_ = 0;
};

bool block_valid(int block) {
    return block >= 1 && block <= MAP_BLOCK_AIR;
}

bool record_dropped(const uint8_t *record, int uid, long long since) {
    if (static_cast<int32_t>(journal_get_u32(record + JOURNAL_OFFSET_UID)) != uid)
        return false;
    return since == 0 || static_cast<long long>(journal_get_u32(record + JOURNAL_OFFSET_TIME)) >= since;
}

// Writes all of `length` bytes; false on failure.
bool write_all(int descriptor, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t written = write(descriptor, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// ---- The work itself (on the job's thread) -----------------------------------------------

void job_lookup_run(journal_job &job) {
    int found = journal_read_newest(job.descriptor, job.length, job.x, job.y, job.z, job.record);
    if (found < 0) {
        job.read_failed = true;
        return;
    }
    job.found = found;
}

// The take-back over the journal as it was when it started. The first pass finds the records
// taken back and, for each cell, the block it held before the first of them; the second copies
// every other record into the new journal and notes, for those cells, the newest block a kept
// record gave them: that one stands, so later changes by others are kept (the result is the
// map as if the dropped changes had never been made).
void job_takeback_run(journal_job &job) {
    journal_view view(job.descriptor, job.length);
    if (view.failed()) {
        job.read_failed = true;
        return;
    }
    const uint8_t *data = view.data();
    size_t count = view.length() / RECORD;
    cell_table table;
    for (size_t i = 0; i < count; i++) {
        if (i % CANCEL_CHECK_RECORDS == 0 && job.cancel.load(std::memory_order_relaxed))
            return;
        const uint8_t *record = data + i * RECORD;
        if (!record_dropped(record, job.uid, job.since))
            continue;
        long long cell = journal_cell(job.dimension_x, job.dimension_y, job.dimension_z, record);
        if (cell < 0 || !block_valid(record[JOURNAL_OFFSET_OLD]))
            continue; // a damaged record changes no cell
        job.reverted++;
        table.add(static_cast<uint32_t>(cell), record[JOURNAL_OFFSET_OLD]);
    }
    if (job.reverted == 0)
        return;

    log_printf(nullptr, LOG_DEBUG, "Cleaning up journal");
    // A new file, never an existing one rewritten in place (it could be another file's link).
    (void)unlink(job.new_path.c_str());
    int target = open(job.new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (target < 0)
        log_printf(nullptr, LOG_ERROR, "Unable to open %s", job.new_path.c_str());
    cell_filter filter(table);
    std::vector<uint8_t> output;
    output.reserve(target >= 0 ? WRITE_CHUNK : 0);
    bool write_failed = false;
    for (size_t i = 0; i < count; i++) {
        if (i % CANCEL_CHECK_RECORDS == 0 && job.cancel.load(std::memory_order_relaxed)) {
            write_failed = true;
            break;
        }
        const uint8_t *record = data + i * RECORD;
        if (record_dropped(record, job.uid, job.since)) {
            job.dropped++;
            continue;
        }
        if (target >= 0) {
            output.insert(output.end(), record, record + RECORD);
            if (output.size() >= WRITE_CHUNK) {
                write_failed = write_failed || !write_all(target, output.data(), output.size());
                output.clear();
            }
        }
        long long cell = journal_cell(job.dimension_x, job.dimension_y, job.dimension_z, record);
        if (cell < 0 || !filter.maybe(static_cast<uint32_t>(cell)))
            continue;
        if (cell_table::entry *e = table.find(static_cast<uint32_t>(cell)))
            if (block_valid(record[JOURNAL_OFFSET_NEW]))
                e->kept_block = record[JOURNAL_OFFSET_NEW];
    }
    if (target >= 0) {
        if (!output.empty())
            write_failed = write_failed || !write_all(target, output.data(), output.size());
        if (fsync(target) != 0)
            write_failed = true;
        if (close(target) != 0)
            write_failed = true;
        if (write_failed) {
            // The journal stays as it was; a half-written copy never replaces it.
            if (!job.cancel.load(std::memory_order_relaxed))
                log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to write %s", job.new_path.c_str());
            remove(job.new_path.c_str());
        } else {
            log_printf(nullptr, LOG_DEBUG, "%i change records dropped", static_cast<int>(job.dropped));
            job.rewritten = true;
        }
    }
    job.cells.reserve(table.size());
    for (const cell_table::entry &e : table.slots())
        if (e.key != 0)
            job.cells.push_back(cell_value{e.key - 1, e.kept_block != 0 ? e.kept_block : e.old_block});
    // Reverted in the order of the block array: neighbouring cells go out together.
    std::sort(job.cells.begin(), job.cells.end(),
              [](const cell_value &a, const cell_value &b) { return a.cell < b.cell; });
}

void job_run(journal_job *job) {
    if (job->kind == JOB_LOOKUP)
        job_lookup_run(*job);
    else
        job_takeback_run(*job);
    if (job->descriptor >= 0)
        close(job->descriptor);
    job->descriptor = -1;
    job->done.store(true, std::memory_order_release);
    loop_wake();
}

// ---- The main loop's side -----------------------------------------------------------------

// The job's map while it still holds the same map with the same size, else nullptr.
map_struct *job_map(const journal_job &job) {
    map_struct *map = map_by_slot(job.map_id);
    if (map == nullptr || !map->active || job.map_file != map->file || map->data == nullptr)
        return nullptr;
    if (job.state != JOB_WAITING &&
        (map->dimension_x != job.dimension_x || map->dimension_y != job.dimension_y ||
         map->dimension_z != job.dimension_z))
        return nullptr;
    return map;
}

// The session that asked, while it is still the same player in the game.
user_struct *job_requester(const journal_job &job) {
    user_struct *session = user_by_slot(job.slot);
    if (session == nullptr || session->current_mode == MODE_FREE ||
        session->current_mode == MODE_DISCONNECTING)
        return nullptr;
    if (session->uid != job.requester_uid || job.requester_name != session->name)
        return nullptr;
    return session;
}

journal_job *front_job(int map_id) {
    for (auto &job : jobs)
        if (job->map_id == map_id)
            return job.get();
    return nullptr;
}

void job_remove(journal_job *job) {
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() == job) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            jobs.erase(it);
            return;
        }
    }
}

// Starts the work: the journal's buffered appends are written out and its length taken; the
// thread reads that much through a descriptor of its own. 0 when the map or its journal is
// gone (the work then ends with nothing found or reverted).
int job_start(journal_job &job) {
    map_struct *map = job_map(job);
    job.state = JOB_RUNNING;
    if (map == nullptr || !journal_ready(map)) {
        job.done.store(true, std::memory_order_release);
        return 0;
    }
    job.dimension_x = map->dimension_x;
    job.dimension_y = map->dimension_y;
    job.dimension_z = map->dimension_z;
    job.length = journal_length(map->journal_file);
    job.descriptor = job.length > 0 ? dup(fileno(map->journal_file)) : -1;
    job.new_path = journal_path(map, ".new");
    if (job.length < 0 || (job.length > 0 && job.descriptor < 0)) {
        log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to read the journal of %s", map->file);
        job.read_failed = true;
        job.done.store(true, std::memory_order_release);
        return 0;
    }
    if (jobs_threaded)
        job.thread = std::thread(job_run, &job);
    else
        job_run(&job);
    return 1;
}

void job_lookup_deliver(journal_job &job) {
    map_struct *map = job_map(job);
    user_struct *session = job_requester(job);
    if (session == nullptr || map == nullptr || session->map != map || !session->who_enabled)
        return;
    if (!journal_ready(map)) {
        // The journal was switched off meanwhile: the dialog shows what a lookup now shows.
        (void)map_journal_get(map, job.x, job.y, job.z, session->journal_lookup);
        (void)menu_journal_dialog(session, MENU_OPEN);
        return;
    }
    uint8_t record[RECORD] = {};
    int found = job.found;
    if (found != 0)
        memcpy(record, job.record, RECORD);
    // Changes made while the lookup ran are newer than anything it read.
    uint8_t newer[RECORD];
    if (!job.tail.empty() &&
        journal_find_newest(job.tail.data(), job.tail.size(), job.x, job.y, job.z, newer) != 0)
        memcpy(record, newer, RECORD);
    if (map_journal_record_decode(record).uid == 0) {
        // Nothing known about the cell: the dialog says so.
        map_journal_record cell{
            0, 0, static_cast<int16_t>(job.x), static_cast<int16_t>(job.y), static_cast<int16_t>(job.z),
            0, 0};
        map_journal_record_encode(cell, record);
    }
    memcpy(session->journal_lookup, record, RECORD);
    (void)menu_journal_dialog(session, MENU_OPEN);
}

// Puts the rewritten journal in place, with the records appended meanwhile behind it.
void job_takeback_swap(journal_job &job, map_struct *map) {
    if (!job.rewritten)
        return;
    if (map == nullptr || !journal_ready(map)) {
        remove(job.new_path.c_str());
        return;
    }
    std::string journal = journal_path(map, "");
    if (!job.tail.empty()) {
        FILE *rewritten = fopen(job.new_path.c_str(), "ab");
        bool ok =
            rewritten != nullptr && fwrite(job.tail.data(), 1, job.tail.size(), rewritten) == job.tail.size();
        if (rewritten != nullptr && fclose(rewritten) != 0)
            ok = false;
        if (!ok) {
            log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to write %s", job.new_path.c_str());
            remove(job.new_path.c_str());
            return;
        }
    }
    map_journal_close(map);
    if (!file_replace(journal.c_str(), job.new_path.c_str())) {
        log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to replace %s: %s", journal.c_str(),
                   strerror(errno));
        remove(job.new_path.c_str());
    }
    map_journal_open(map);
    if (map->journal_file == nullptr)
        log_printf(nullptr, LOG_ERROR, "Unable to open [%s] after mangling", journal.c_str());
}

// Reverts the next cells; with `budget` (seconds) it stops once that time is used. 1 when every
// cell is done.
int job_takeback_apply(journal_job &job, map_struct *map, double budget) {
    auto started = std::chrono::steady_clock::now();
    const long long layer = static_cast<long long>(map->dimension_x) * map->dimension_y;
    int since_clock = 0;
    while (job.applied < job.cells.size()) {
        const cell_value &value = job.cells[job.applied++];
        if (job.touched.count(value.cell) != 0)
            continue; // changed while the take-back ran: the newer change stands
        if (value.cell >= map->data_length || map->data[value.cell] == value.block)
            continue;
        int x = static_cast<int>(value.cell % map->dimension_x);
        int y = static_cast<int>((value.cell / map->dimension_x) % map->dimension_y);
        int z = static_cast<int>(value.cell / layer);
        if (map_modify(map, x, y, z, value.block) && !job.resend_map)
            (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, value.block, 0));
        if (budget > 0 && ++since_clock >= APPLY_CLOCK_CELLS) {
            since_clock = 0;
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > budget)
                return job.applied >= job.cells.size() ? 1 : 0;
        }
    }
    return 1;
}

// Every player on the map receives it again, as after a change too large to send cell by cell.
void map_reload_players(map_struct *map) {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *other = &user[static_cast<size_t>(slot)];
        // A session still logging in has no map to receive yet.
        if (other->current_mode == MODE_FREE || other->current_mode == MODE_DISCONNECTING ||
            other->map != map)
            continue;
        user_mode_set(other, MODE_CONNECTING);
        user_set_write_event(other, user_send_map);
    }
}

void job_takeback_complete(journal_job &job, map_struct *map) {
    if (job.reverted == 0)
        return;
    if (user_struct *session = job_requester(job))
        user_message(session, MESSAGE_SERVER, "%i blocks reverted", static_cast<int>(job.reverted));
    if (map == nullptr)
        return;
    map->save_counter++;
    if (jobs_threaded) {
        // Saved from a snapshot on a worker, as the periodic save does: a whole map written on
        // the loop would stall every player for as long as the disk takes. When a save of the
        // map is already running, the map stays unsaved and the next sync writes it.
        if (!map_save_start(map) && !map_save_running(map))
            log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to save %s", map->file);
    } else if (map_save(map)) {
        map->save_counter = 0;
    } else {
        log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to save %s", map->file);
    }
    if (job.resend_map)
        map_reload_players(map);
}

// The job's thread has ended: a lookup is answered, a take-back's journal put in place.
// Returns 1 when the job is finished (and removed), 0 when cells remain to be reverted.
int job_finished(journal_job &job, double budget) {
    if (job.thread.joinable())
        job.thread.join();
    map_struct *map = job_map(job);
    if (job.kind == JOB_LOOKUP) {
        job_lookup_deliver(job);
        job_remove(&job);
        return 1;
    }
    if (job.state == JOB_RUNNING) {
        if (job.read_failed && map != nullptr)
            log_printf(nullptr, LOG_ERROR, "map_journal_undo: unable to read the journal of %s", map->file);
        if (map == nullptr) {
            if (job.rewritten)
                remove(job.new_path.c_str());
            job_remove(&job);
            return 1;
        }
        job_takeback_swap(job, map);
        job.tail.clear();
        job.tail.shrink_to_fit();
        job.resend_map = job.cells.size() > static_cast<size_t>(MAP_JOURNAL_TAKEBACK_SEND_CELLS);
        job.state = JOB_APPLYING;
    }
    if (map != nullptr && !job_takeback_apply(job, map, budget))
        return 0;
    job_takeback_complete(job, map);
    job_remove(&job);
    return 1;
}

// Queues a piece of work for the session's map, or runs it at once without the threads.
journal_job *job_queue(std::unique_ptr<journal_job> job) {
    journal_job *added = job.get();
    jobs.push_back(std::move(job));
    if (!jobs_threaded) {
        (void)job_start(*added);
        (void)job_finished(*added, 0);
        return nullptr;
    }
    loop_wake();
    return added;
}

std::unique_ptr<journal_job> job_make(job_kind kind, user_struct *session, map_struct *map) {
    auto job = std::make_unique<journal_job>();
    job->kind = kind;
    job->map_id = map->id;
    job->map_file = map->file;
    job->slot = session->index;
    job->requester_uid = session->uid;
    job->requester_name = session->name;
    return job;
}

int jobs_of_session(const user_struct *session) {
    int count = 0;
    for (const auto &job : jobs)
        if (job->slot == session->index)
            count++;
    return count;
}

} // namespace

// ---- Interface --------------------------------------------------------------------------

void map_journal_jobs_start() {
    jobs_threaded = true;
}

void map_journal_jobs_stop() {
    for (auto &job : jobs)
        job->cancel.store(true, std::memory_order_relaxed);
    for (auto &job : jobs) {
        if (job->thread.joinable())
            job->thread.join();
        if (job->kind == JOB_TAKEBACK && job->state == JOB_RUNNING && job->rewritten)
            remove(job->new_path.c_str());
    }
    jobs.clear();
    jobs_threaded = false;
}

int map_journal_busy(const map_struct *map) {
    if (map == nullptr)
        return 0;
    for (const auto &job : jobs)
        if (job->map_id == map->id && job->map_file == map->file)
            return 1;
    return 0;
}

void map_journal_jobs_appended(const map_struct *map, const uint8_t *records, size_t count) {
    if (jobs.empty() || map == nullptr)
        return;
    journal_job *job = front_job(map->id);
    if (job == nullptr || job->state == JOB_WAITING || job->map_file != map->file)
        return;
    if (job->state == JOB_RUNNING)
        job->tail.insert(job->tail.end(), records, records + count * RECORD);
    if (job->kind != JOB_TAKEBACK)
        return;
    for (size_t i = 0; i < count; i++) {
        long long cell =
            journal_cell(map->dimension_x, map->dimension_y, map->dimension_z, records + i * RECORD);
        if (cell >= 0)
            job->touched.insert(static_cast<uint32_t>(cell));
    }
}

int map_journal_jobs_proc() {
    if (jobs.empty())
        return 0;
    int more = 0;
    // Each map's first piece of work is the one that runs; the others wait their turn.
    std::vector<int> seen;
    for (size_t i = 0; i < jobs.size();) {
        journal_job *job = jobs[i].get();
        if (std::find(seen.begin(), seen.end(), job->map_id) != seen.end()) {
            i++;
            continue;
        }
        seen.push_back(job->map_id);
        if (job->state == JOB_WAITING) {
            (void)job_start(*job);
            more = 1;
            i++;
            continue;
        }
        if (!job->done.load(std::memory_order_acquire)) {
            i++;
            continue;
        }
        if (job_finished(*job, APPLY_SLICE_SECONDS)) {
            more = 1; // the next piece of this map starts on the next pass
            continue; // the job was removed: index i holds the next one
        }
        more = 1;
        i++;
    }
    return more;
}

int map_journal_lookup_start(user_struct *session, int x, int y, int z) {
    if (session == nullptr)
        return 0;
    map_struct *map = session->map;
    if (!journal_ready(map) || (!jobs_threaded && jobs.empty())) {
        // Nothing to wait for: answered at once.
        (void)map_journal_get(map, x, y, z, session->journal_lookup);
        (void)menu_journal_dialog(session, MENU_OPEN);
        return 1;
    }
    // A newer click replaces a lookup of the same player that has not started yet.
    for (auto &job : jobs) {
        if (job->kind == JOB_LOOKUP && job->slot == session->index && job->state == JOB_WAITING) {
            job->x = x;
            job->y = y;
            job->z = z;
            job->map_id = map->id;
            job->map_file = map->file;
            return 1;
        }
    }
    if (static_cast<int>(jobs.size()) >= JOBS_MAX || jobs_of_session(session) >= JOBS_PER_SESSION) {
        user_message(session, MESSAGE_NOTICE, "The journal is busy; try again in a moment.");
        return 0;
    }
    auto job = job_make(JOB_LOOKUP, session, map);
    job->x = x;
    job->y = y;
    job->z = z;
    (void)job_queue(std::move(job));
    return 1;
}

int map_journal_undo(user_struct *session, int uid, long long since) {
    if (session == nullptr)
        return 0;
    map_struct *map = session->map;
    if (!journal_ready(map))
        return 0;
    if (static_cast<int>(jobs.size()) >= JOBS_MAX || jobs_of_session(session) >= JOBS_PER_SESSION) {
        user_message(session, MESSAGE_NOTICE, "The journal is busy; try again in a moment.");
        return 0;
    }
    auto job = job_make(JOB_TAKEBACK, session, map);
    job->uid = uid;
    job->since = since;
    if (jobs_threaded) {
        (void)job_queue(std::move(job));
        return 0;
    }
    // At once: the same steps, run to their end here.
    journal_job *added = job.get();
    jobs.push_back(std::move(job));
    (void)job_start(*added);
    long long reverted = added->reverted;
    (void)job_finished(*added, 0);
    return static_cast<int>(reverted);
}
