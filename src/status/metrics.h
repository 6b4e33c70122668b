// Server-wide counters for the status page and /metrics. The counters are atomics because the
// map compression threads send packets too; everything else here belongs to the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

struct metrics_counters {
    std::atomic<uint64_t> bytes_in{0};      // bytes received from clients
    std::atomic<uint64_t> bytes_out{0};     // bytes sent to clients
    std::atomic<uint64_t> packets_in{0};    // packets parsed
    std::atomic<uint64_t> packets_out{0};   // packets queued
    std::atomic<uint64_t> edits{0};         // block edits and fills by players that were applied
    std::atomic<uint64_t> chat_lines{0};    // public chat lines
    std::atomic<uint64_t> hook_calls{0};    // script hook functions run
    std::atomic<uint64_t> hook_failures{0}; // ... that raised an error
    std::atomic<uint64_t> backups{0};       // map backups written
    std::atomic<uint64_t> backup_failures{0};
};

extern metrics_counters g_metrics;

inline void metrics_add(std::atomic<uint64_t> &counter, uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// The main loop's pass times as a histogram: the time a pass works, without its wait for
// sockets. Upper bounds in seconds (the last bucket is everything above the last bound).
constexpr std::array<double, 17> METRICS_PASS_BOUNDS = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005,
                                                        0.001,   0.0025,   0.005,   0.01,   0.025,   0.05,
                                                        0.1,     0.25,     0.5,     1.0,    2.5};

struct metrics_pass_histogram {
    std::array<uint64_t, METRICS_PASS_BOUNDS.size() + 1> counts{}; // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0.0;
    double max = 0.0;
};

// A monotonic clock in seconds with sub-microsecond resolution.
double metrics_clock();
// The main loop reports the start of a pass, and the span it waited for sockets in it; the
// pass's working time (the span less the wait) goes into the histogram at the next start.
// Main thread.
void metrics_pass_begin();
void metrics_pass_waited(double seconds);
// Records the working time of one pass. Main thread.
void metrics_pass_time(double seconds);
// The histogram so far. Main thread.
const metrics_pass_histogram &metrics_pass_times();
// The time below which the given share (0..1) of the passes so far lie, interpolated within
// its bucket; 0 with no passes.
double metrics_pass_quantile(const metrics_pass_histogram &histogram, double share);
