// The main loop's clockwork: the wake descriptor, requested wake-up times and pass statistics.
#include "server/loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/log.h"

namespace {

// ---- Waking -----------------------------------------------------------------------------

int wake_fd = -1;
// Set by loop_initialize; main_thread_known is stored with release order after it, so
// loop_is_main_thread's acquire load never reads this handle before it is written.
pthread_t main_thread{};
std::atomic<bool> main_thread_known{false};
// 1e300 means no wake-up asked for; loop_wake_at keeps the earliest time and loop_wake_take hands
// it over and resets it.
double wake_next = 1e300;

// ---- Measurement ------------------------------------------------------------------------

double precise_now() {
    timespec now{};
    // Monotonic seconds, so phase timing and the second slots are not moved by wall-clock changes.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Indexed by loop_phase, so the order must match the enum; cause_describe and loop_phase_name read
// it.
const char *const phase_names[LOOP_PHASE_COUNT] = {
    "console",   "npcs",     "flows",  "periodic tasks", "idle hook", "announcement", "map save",
    "positions", "sessions", "accept", "input",          "output",    "take-back",
};

// The pass being measured (main thread only).
struct pass_state {
    double started = 0;       // when the pass began
    double phase_started = 0; // when the current phase began
    // The phase whose time is running; loop_phase_set, loop_wait_begin and loop_pass_end book the
    // time since phase_started into spent[phase].
    int phase = LOOP_PHASE_CONSOLE;
    // Summed from each loop_wait_begin/loop_wait_end pair; loop_pass_end subtracts it from the
    // pass's elapsed time.
    double waited = 0; // time spent waiting, subtracted from the pass
    double wait_started = 0;
    double hooks = 0; // time in script hooks
    std::array<double, LOOP_PHASE_COUNT> spent{};
} pass;

// The last minute is kept as one fine histogram per second: buckets 2^(1/8) apart from 1 us,
// so a percentile is exact to about 9 %.
constexpr int FINE_BUCKETS = 8 * 30; // 1 us .. about 18 minutes
// One slot per monotonic second, reused in a ring of LOOP_RECENT_SECONDS slots chosen by second
// modulo the ring size; `second` tells a current slot from a stale one.
struct second_slot {
    int64_t second = -1; // monotonic second this slot counts, -1 unused
    std::array<uint32_t, FINE_BUCKETS> counts{};
    uint64_t passes = 0;
    double max = 0;
};

// The export functions may run on another thread, while loop_pass_record runs on the main thread.
std::mutex stats_mutex; // guards everything below: the export may be read from any thread
std::array<second_slot, LOOP_RECENT_SECONDS> recent;
std::array<loop_slow_pass_struct, LOOP_LONGEST_KEPT> slowest{};
int slowest_count = 0;
loop_histogram_struct totals{};
// Same size as FINE_BUCKETS; feeds the whole-run percentiles of loop_summary_get.
std::array<uint64_t, 8 * 30> totals_fine{}; // every pass since start-up, in the fine buckets

// Eight buckets per doubling. For 100 us, log2(100) is about 6.64, times 8 is 53.2, rounded up to
// bucket 54, whose upper edge is about 107.6 us. Times above the top edge fall into the last
// bucket.
int fine_bucket(double seconds) {
    double micro = seconds * 1e6;
    if (micro <= 1.0)
        return 0;
    int bucket = static_cast<int>(std::ceil(std::log2(micro) * 8.0));
    return std::clamp(bucket, 0, FINE_BUCKETS - 1);
}

double fine_bucket_upper(int bucket) {
    return std::exp2(static_cast<double>(bucket) / 8.0) * 1e-6;
}

// "map save 734.1 ms", with the hook time beside it when hooks took part.
void cause_describe(char *out, size_t size) {
    // Starts from phase 0 and looks from 1, so on equal times the earlier phase is named.
    int longest = 0;
    for (int phase = 1; phase < LOOP_PHASE_COUNT; phase++)
        if (pass.spent[static_cast<size_t>(phase)] > pass.spent[static_cast<size_t>(longest)])
            longest = phase;
    int written = snprintf(out, size, "%s %.1f ms", phase_names[longest],
                           pass.spent[static_cast<size_t>(longest)] * 1000.0);
    // A non-negative result below `size` means the first text fit, so appending starts inside the
    // buffer; hooks under 0.5 ms are left out.
    if (pass.hooks >= 0.0005 && written > 0 && static_cast<size_t>(written) < size)
        snprintf(out + written, size - static_cast<size_t>(written), " (hooks %.1f ms)", pass.hooks * 1000.0);
}

// Drops the kept slow passes older than the window. Caller holds stats_mutex.
void slowest_expire(int64_t now) {
    // Compacts in place and keeps the longest-first order.
    int kept = 0;
    for (int i = 0; i < slowest_count; i++)
        if (now - slowest[static_cast<size_t>(i)].when < LOOP_RECENT_SECONDS)
            slowest[static_cast<size_t>(kept++)] = slowest[static_cast<size_t>(i)];
    slowest_count = kept;
}

void slowest_add(int64_t now, double seconds, const char *cause) {
    slowest_expire(now);
    // Walks back past strictly shorter entries, so a pass equal to a kept one goes after it.
    int position = slowest_count;
    while (position > 0 && slowest[static_cast<size_t>(position - 1)].seconds < seconds)
        position--;
    // Full list whose entries are all at least as long: the new pass is not kept.
    if (position >= LOOP_LONGEST_KEPT)
        return;
    // On a full list the shift starts at the last index, which drops the shortest entry. With 8
    // kept and a new pass landing at 5, entries 5 and 6 move to 6 and 7 and the old 7 is lost.
    int last = std::min(slowest_count, LOOP_LONGEST_KEPT - 1);
    for (int i = last; i > position; i--)
        slowest[static_cast<size_t>(i)] = slowest[static_cast<size_t>(i - 1)];
    loop_slow_pass_struct &entry = slowest[static_cast<size_t>(position)];
    entry.when = now;
    entry.seconds = seconds;
    snprintf(entry.cause, sizeof entry.cause, "%s", cause);
    slowest_count = std::min(slowest_count + 1, LOOP_LONGEST_KEPT);
}

} // namespace

// ---- Waking -----------------------------------------------------------------------------

int loop_initialize() {
    main_thread = pthread_self();
    main_thread_known.store(true, std::memory_order_release);
    // A second call keeps the existing descriptor; the thread is recorded again either way.
    if (wake_fd == -1)
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd == -1) {
        log_printf(nullptr, LOG_ERROR, "loop_initialize: no wake descriptor: %s", strerror(errno));
        return 0;
    }
    return 1;
}

int loop_wake_fd() {
    return wake_fd;
}

void loop_wake() {
    // Read once into a local so the test and the write use the same value.
    int fd = wake_fd;
    if (fd < 0)
        return;
    // Adding 1 to the eventfd counter makes the descriptor readable, which ends the wait.
    uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can go wrong that matters here.
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
}

void loop_wake_drain() {
    if (wake_fd < 0)
        return;
    uint64_t count = 0;
    // Without EFD_SEMAPHORE one read returns the whole counter and zeroes it, so any number of
    // wakes is drained at once; on an empty counter the nonblocking read fails and is ignored.
    ssize_t got = read(wake_fd, &count, sizeof count);
    (void)got;
}

int loop_is_main_thread() {
    // Before loop_initialize no thread is known, so every caller counts as main.
    if (!main_thread_known.load(std::memory_order_acquire))
        return 1;
    return pthread_equal(pthread_self(), main_thread) ? 1 : 0;
}

void loop_wake_at(double when) {
    if (when < wake_next)
        wake_next = when;
}

double loop_wake_take() {
    double next = wake_next;
    wake_next = 1e300;
    return next;
}

// ---- Pass measurement -------------------------------------------------------------------

const char *loop_phase_name(int phase) {
    if (phase < 0 || phase >= LOOP_PHASE_COUNT)
        return "unknown";
    return phase_names[phase];
}

void loop_pass_begin() {
    double now = precise_now();
    pass.started = now;
    pass.phase_started = now;
    pass.phase = LOOP_PHASE_CONSOLE;
    pass.waited = 0;
    pass.wait_started = 0;
    pass.hooks = 0;
    pass.spent.fill(0);
}

// An out-of-range phase is ignored and the current phase keeps running.
void loop_phase_set(int phase) {
    if (phase < 0 || phase >= LOOP_PHASE_COUNT)
        return;
    double now = precise_now();
    pass.spent[static_cast<size_t>(pass.phase)] += now - pass.phase_started;
    pass.phase = phase;
    pass.phase_started = now;
}

void loop_wait_begin() {
    double now = precise_now();
    // Books the time up to the wait; loop_wait_end then restarts phase_started, so the wait lands
    // in no phase.
    pass.spent[static_cast<size_t>(pass.phase)] += now - pass.phase_started;
    pass.wait_started = now;
}

void loop_wait_end() {
    double now = precise_now();
    pass.waited += now - pass.wait_started;
    pass.phase_started = now;
}

void loop_hook_time_add(double seconds) {
    if (seconds > 0)
        pass.hooks += seconds;
}

double loop_pass_end() {
    double now = precise_now();
    pass.spent[static_cast<size_t>(pass.phase)] += now - pass.phase_started;
    // Clamped at zero in case the measured waits exceed the elapsed time.
    double work = now - pass.started - pass.waited;
    if (work < 0)
        work = 0;
    char cause[LOOP_CAUSE_SIZE];
    cause_describe(cause, sizeof cause);
    loop_pass_record(work, cause);
    return work;
}

void loop_pass_record(double work, const char *cause) {
    // The ring uses monotonic seconds; slow passes get wall-clock seconds because loop_slowest_get
    // expires them against time(nullptr).
    int64_t second = static_cast<int64_t>(precise_now());
    int64_t wall = static_cast<int64_t>(time(nullptr));
    {
        std::lock_guard<std::mutex> lock(stats_mutex);
        // At second 125 the slot is 125 mod 60 = 5; if it still counts second 65, it is cleared
        // first.
        second_slot &slot = recent[static_cast<size_t>(second % LOOP_RECENT_SECONDS)];
        if (slot.second != second) {
            slot.second = second;
            slot.counts.fill(0);
            slot.passes = 0;
            slot.max = 0;
        }
        slot.counts[static_cast<size_t>(fine_bucket(work))]++;
        slot.passes++;
        slot.max = std::max(slot.max, work);

        // Cumulative: a pass of 3 ms counts under the 0.005 bound and every larger one, plus the
        // final +Inf entry.
        for (size_t i = 0; i < LOOP_HISTOGRAM_BOUNDS.size(); i++)
            if (work <= LOOP_HISTOGRAM_BOUNDS[i])
                totals.cumulative[i]++;
        totals.cumulative[LOOP_HISTOGRAM_BOUNDS.size()]++;
        totals_fine[static_cast<size_t>(fine_bucket(work))]++;
        totals.count++;
        totals.sum += work;
        totals.max = std::max(totals.max, work);

        slowest_add(wall, work, cause);
    }
    // Logged after the lock is released so the log call does not hold stats_mutex.
    if (work > LOOP_SLOW_PASS_SECONDS)
        log_printf(nullptr, LOG_WARNING, "Slow main loop pass: %.1f ms, mostly %s", work * 1000.0, cause);
}

void loop_histogram_get(loop_histogram_struct *out) {
    if (out == nullptr)
        return;
    std::lock_guard<std::mutex> lock(stats_mutex);
    *out = totals;
}

namespace {
// The upper edge of the bucket holding the `fraction` percentile of `count` passes, never above
// `max`.
template <typename Counts>
double fine_percentile(const Counts &counts, uint64_t count, double max, double fraction) {
    // For 150 passes at 0.99 the rank is ceil(148.5) = 149; the first bucket whose running total
    // reaches 149 gives the answer, capped at `max`.
    uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count)));
    if (rank == 0)
        rank = 1;
    uint64_t seen = 0;
    for (int i = 0; i < FINE_BUCKETS; i++) {
        seen += counts[static_cast<size_t>(i)];
        if (seen >= rank)
            return std::min(fine_bucket_upper(i), max);
    }
    return max;
}
} // namespace

void loop_summary_get(loop_summary_struct *out) {
    if (out == nullptr)
        return;
    *out = loop_summary_struct{};
    std::lock_guard<std::mutex> lock(stats_mutex);
    out->passes = totals.count;
    out->max = totals.max;
    if (totals.count == 0)
        return;
    out->p50 = fine_percentile(totals_fine, totals.count, totals.max, 0.50);
    out->p99 = fine_percentile(totals_fine, totals.count, totals.max, 0.99);
    out->p999 = fine_percentile(totals_fine, totals.count, totals.max, 0.999);
}

void loop_recent_get(loop_recent_struct *out) {
    if (out == nullptr)
        return;
    *out = loop_recent_struct{};
    // Slots older than the window are skipped even when the ring has not yet overwritten them.
    int64_t now = static_cast<int64_t>(precise_now());
    // Per-second uint32 counts are summed into 64-bit totals across the window.
    std::array<uint64_t, FINE_BUCKETS> counts{};
    std::lock_guard<std::mutex> lock(stats_mutex);
    for (const second_slot &slot : recent) {
        if (slot.second < 0 || now - slot.second >= LOOP_RECENT_SECONDS)
            continue;
        for (int i = 0; i < FINE_BUCKETS; i++)
            counts[static_cast<size_t>(i)] += slot.counts[static_cast<size_t>(i)];
        out->passes += slot.passes;
        out->max = std::max(out->max, slot.max);
    }
    if (out->passes == 0)
        return;
    // A percentile is the upper edge of the bucket it falls in, never above the true maximum.
    out->p50 = fine_percentile(counts, out->passes, out->max, 0.50);
    out->p99 = fine_percentile(counts, out->passes, out->max, 0.99);
}

int loop_slowest_get(loop_slow_pass_struct *out, int capacity) {
    if (out == nullptr || capacity <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(stats_mutex);
    // Expires by wall clock, matching the `when` stamps written by loop_pass_record.
    slowest_expire(static_cast<int64_t>(time(nullptr)));
    int count = std::min(capacity, slowest_count);
    for (int i = 0; i < count; i++)
        out[i] = slowest[static_cast<size_t>(i)];
    return count;
}

// Clears both the ring and the whole-run totals under the lock, so readers never see a
// half-cleared state.
void loop_stats_reset() {
    std::lock_guard<std::mutex> lock(stats_mutex);
    for (second_slot &slot : recent)
        slot = second_slot{};
    slowest_count = 0;
    totals = loop_histogram_struct{};
    totals_fine.fill(0);
}
