// Server-wide counters and the main loop's pass-time histogram.
#include "status/metrics.h"

#include <algorithm>
#include <chrono>

metrics_counters g_metrics;

namespace {
metrics_pass_histogram pass_histogram; // main thread
double pass_started = -1.0;            // main thread
double pass_wait = 0.0;                // main thread
} // namespace

double metrics_clock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void metrics_pass_begin() {
    double now = metrics_clock();
    if (pass_started >= 0.0)
        metrics_pass_time(now - pass_started - pass_wait);
    pass_started = now;
    pass_wait = 0.0;
}

void metrics_pass_waited(double seconds) {
    pass_wait += seconds;
}

void metrics_pass_time(double seconds) {
    if (!(seconds >= 0.0))
        seconds = 0.0;
    size_t bucket = static_cast<size_t>(
        std::lower_bound(METRICS_PASS_BOUNDS.begin(), METRICS_PASS_BOUNDS.end(), seconds) -
        METRICS_PASS_BOUNDS.begin());
    pass_histogram.counts[bucket]++;
    pass_histogram.count++;
    pass_histogram.sum += seconds;
    pass_histogram.max = std::max(pass_histogram.max, seconds);
}

const metrics_pass_histogram &metrics_pass_times() {
    return pass_histogram;
}

double metrics_pass_quantile(const metrics_pass_histogram &histogram, double share) {
    if (histogram.count == 0)
        return 0.0;
    double wanted = share * static_cast<double>(histogram.count);
    double below = 0.0;
    for (size_t bucket = 0; bucket < histogram.counts.size(); bucket++) {
        double here = static_cast<double>(histogram.counts[bucket]);
        if (here > 0 && below + here >= wanted) {
            double low = bucket == 0 ? 0.0 : METRICS_PASS_BOUNDS[bucket - 1];
            double high = bucket < METRICS_PASS_BOUNDS.size() ? METRICS_PASS_BOUNDS[bucket] : histogram.max;
            return low + (high - low) * ((wanted - below) / here);
        }
        below += here;
    }
    return histogram.max;
}
