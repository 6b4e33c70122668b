// The user file writer thread and its queue.
#include "users/user_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The sequence lets writer_batch tell whether the line it wrote is still the latest one queued for
// its uid. Example: a batch copies uid 7 at sequence 4, uid 7 is queued again at sequence 9 during
// the write, and the entry at 9 stays queued.
struct queued_record {
    user_writer_record record;
    uint64_t sequence; // changes each time the uid's line is queued again
};

std::mutex writer_mutex; // guards everything below
std::condition_variable writer_wakeup;
// At most one entry per uid, because user_writer_record_queue replaces a queued line in place.
std::vector<queued_record> records;
// Append-only; writer_batch erases only the leading records it wrote, so records queued during a
// write stay.
std::vector<iplist_bytes> iplist;
std::array<uint8_t, 640> history{};
bool history_queued = false;
uint64_t next_sequence = 1;
uint64_t generation_queued = 0;  // bumped by every change queued
uint64_t generation_written = 0; // the changes up to this one are on disk (or failed)
bool stop_requested = false;
bool flush_requested = false; // someone waits: write without gathering first
bool running = false;
std::thread worker;

bool work_waiting() {
    return !records.empty() || !iplist.empty() || history_queued;
}

// One batch: every file with queued changes is written once. Caller does not hold the mutex.
// Returns false when a write failed (the changes stay queued).
bool writer_batch() {
    // A snapshot is taken under the lock and the files are written without it, so threads that
    // queue changes never wait on disk writes.
    std::vector<queued_record> batch_records;
    size_t batch_iplist = 0;
    std::vector<iplist_bytes> batch_ip;
    std::array<uint8_t, 640> batch_history{};
    bool batch_has_history = false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(writer_mutex);
        batch_records = records;
        batch_ip = iplist;
        batch_iplist = iplist.size();
        batch_has_history = history_queued;
        batch_history = history;
        // Cleared at snapshot time so that a history queued during the write is seen as newer; it
        // is restored below if the write fails.
        history_queued = false;
        // Captured with the snapshot, so changes queued during the write are not counted as
        // written.
        generation = generation_queued;
    }
    bool ok = true;
    if (!batch_records.empty()) {
        std::vector<user_writer_record> lines;
        lines.reserve(batch_records.size());
        for (const queued_record &entry : batch_records)
            lines.push_back(entry.record);
        if (user_record_write_lines(lines) == 1) {
            // Only the lines not queued again meanwhile leave the queue.
            std::lock_guard<std::mutex> lock(writer_mutex);
            std::vector<queued_record> kept;
            for (const queued_record &entry : records) {
                bool written = false;
                for (const queued_record &done : batch_records)
                    if (done.record.uid == entry.record.uid && done.sequence == entry.sequence)
                        written = true;
                if (!written)
                    kept.push_back(entry);
            }
            records.swap(kept);
        } else {
            ok = false;
        }
    }
    if (batch_iplist > 0) {
        if (user_iptable_write(batch_ip) == 1) {
            std::lock_guard<std::mutex> lock(writer_mutex);
            // Only the first batch_iplist records were in the written file; later ones are for the
            // next batch.
            iplist.erase(iplist.begin(), iplist.begin() + static_cast<long>(batch_iplist));
        } else {
            ok = false;
        }
    }
    if (batch_has_history && user_connection_history_write(batch_history) != 1) {
        std::lock_guard<std::mutex> lock(writer_mutex);
        // A history queued during the failed write is newer and is kept in place of the batch
        // copy.
        if (!history_queued) {
            history = batch_history;
            history_queued = true;
        }
        ok = false;
    }
    std::lock_guard<std::mutex> lock(writer_mutex);
    // Failed changes count as handled for a flush: they are retried, not waited for.
    generation_written = generation;
    writer_wakeup.notify_all();
    return ok;
}

void writer_main() {
    std::unique_lock<std::mutex> lock(writer_mutex);
    for (;;) {
        // The predicate guards against spurious wake-ups and against work queued before the thread
        // waited.
        writer_wakeup.wait(lock, [] { return work_waiting() || stop_requested; });
        // With stop requested but work still queued, one more batch runs first, so
        // user_writer_stop writes what remains.
        if (!work_waiting() && stop_requested)
            break;
        // Gather what else arrives for a moment, so a crowd arriving costs one write.
        if (!stop_requested && !flush_requested)
            writer_wakeup.wait_for(lock, std::chrono::duration<double>(USER_WRITER_BATCH_SECONDS),
                                   [] { return stop_requested || flush_requested; });
        // Reset before the batch, so a flush that arrives during the write sets it again and skips
        // the next gathering wait.
        flush_requested = false;
        lock.unlock();
        bool ok = writer_batch();
        lock.lock();
        // Failed changes stay queued, so after the retry wait work_waiting holds and the loop
        // writes again.
        if (!ok) {
            if (stop_requested)
                break; // nothing more can be done at exit; the failure was logged
            writer_wakeup.wait_for(lock, std::chrono::duration<double>(USER_WRITER_RETRY_SECONDS),
                                   [] { return stop_requested; });
        }
    }
    // Clearing running releases flush waiters, whose predicate also ends on !running, and makes
    // later saves write directly.
    running = false;
    writer_wakeup.notify_all();
}

// The caller must hold writer_mutex. Each queued change raises generation_queued, which a flush
// uses as its target.
void changed_locked() {
    generation_queued++;
    writer_wakeup.notify_all();
}

} // namespace

void user_writer_start() {
    std::lock_guard<std::mutex> lock(writer_mutex);
    // A second start while the thread runs does nothing.
    if (running)
        return;
    stop_requested = false;
    running = true;
    worker = std::thread(writer_main);
}

void user_writer_stop() {
    {
        std::lock_guard<std::mutex> lock(writer_mutex);
        // Nothing to stop when no thread was started or it was already joined.
        if (!worker.joinable())
            return;
        stop_requested = true;
        writer_wakeup.notify_all();
    }
    // Joined outside the lock, because writer_main needs the mutex to finish its last batch.
    worker.join();
}

void user_writer_flush() {
    std::unique_lock<std::mutex> lock(writer_mutex);
    // Only changes queued before this call are waited for. Example: queued 5 and written 3 means
    // waiting until a batch that snapshotted generation 5 or later ends.
    uint64_t wanted = generation_queued;
    if (generation_written < wanted) {
        flush_requested = true;
        writer_wakeup.notify_all();
    }
    writer_wakeup.wait(lock, [wanted] { return !running || generation_written >= wanted; });
}

int user_writer_running() {
    std::lock_guard<std::mutex> lock(writer_mutex);
    return running ? 1 : 0;
}

void user_writer_record_queue(int uid, const std::string &line) {
    std::lock_guard<std::mutex> lock(writer_mutex);
    for (queued_record &entry : records) {
        if (entry.record.uid == uid) {
            entry.record.line = line;
            // A fresh sequence marks the line as newer than any copy a running batch may be
            // writing.
            entry.sequence = next_sequence++;
            changed_locked();
            return;
        }
    }
    records.push_back(queued_record{user_writer_record{uid, line}, next_sequence++});
    changed_locked();
}

int user_writer_record_queued(int uid) {
    std::lock_guard<std::mutex> lock(writer_mutex);
    for (const queued_record &entry : records)
        if (entry.record.uid == uid)
            return 1;
    return 0;
}

// user_record_source calls this before it opens the file, so no change is missed between queue and
// file.
std::vector<user_writer_record> user_writer_records_pending() {
    std::vector<user_writer_record> lines;
    std::lock_guard<std::mutex> lock(writer_mutex);
    lines.reserve(records.size());
    for (const queued_record &entry : records)
        lines.push_back(entry.record);
    return lines;
}

void user_writer_iplist_queue(const iplist_bytes &record) {
    std::lock_guard<std::mutex> lock(writer_mutex);
    iplist.push_back(record);
    changed_locked();
}

std::vector<iplist_bytes> user_writer_iplist_pending() {
    std::lock_guard<std::mutex> lock(writer_mutex);
    return iplist;
}

void user_writer_history_queue(const std::array<uint8_t, 640> &bytes) {
    std::lock_guard<std::mutex> lock(writer_mutex);
    // The whole file image is replaced; only the newest queued history is ever written.
    history = bytes;
    history_queued = true;
    changed_locked();
}
