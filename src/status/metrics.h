// Server-wide counters for the status page and /metrics. The counters are atomics because the
// map compression threads send packets too. The main loop's pass times come from the loop's own
// measurement (server/loop.h).
#pragma once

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

// A monotonic clock in seconds with sub-microsecond resolution.
double metrics_clock();
