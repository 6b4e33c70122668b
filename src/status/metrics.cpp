// Server-wide counters.
#include "status/metrics.h"

#include <chrono>

metrics_counters g_metrics;

double metrics_clock() {
    // Seconds since the epoch of steady_clock; only the difference between two readings has any
    // meaning.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
