/*
 * Turns the bot_totals counters and latency samples into three reports: a one-line progress
 * summary, a JSON document and a multi-line text summary. Each report divides byte and packet
 * counts by the elapsed time, and uses one second in place of an elapsed time that is zero or
 * negative. Each report takes p50, p99 and max from bot_samples, and percentile sorts a fresh copy
 * of the samples on every call. Samples are stored in seconds and multiplied by 1000 for the
 * millisecond fields.
 */
#include "bot_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Nearest rank takes rank = ceil(p/100 * n) and returns sorted[rank-1]. With 10 samples, p50 gives
// rank 5, which is sorted[4], and p99 gives ceil(9.9) = 10, which is sorted[9]. A p of 0 gives
// rank 0, which is clamped to index 0, and a p above 100 is clamped to the last sample.
double bot_samples::percentile(double p) const {
    if (values.empty())
        return 0;
    // Sorting a copy leaves values in insertion order, but every call pays for a full sort, and
    // each report calls this several times per sample set.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

double bot_samples::max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Measures the rate over the span between the first and last join, where N joins make N-1 gaps.
// For example, 11 joins between 2.0 s and 7.0 s give 10 / 5 = 2 joins/s. With fewer than two
// joins, or with every join at one instant, the join count itself is returned.
static double joins_per_second(const bot_totals &t) {
    if (t.joined < 2 || t.last_join <= t.first_join)
        return t.joined;
    return (t.joined - 1) / (t.last_join - t.first_join);
}

// A sample set with no values yields count 0 and zeros, because percentile and max both return 0
// when empty.
static std::string samples_json(const bot_samples &s) {
    char text[256];
    snprintf(text, sizeof text, "{\"count\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}", s.count(),
             s.percentile(50) * 1000, s.percentile(99) * 1000, s.max() * 1000);
    return text;
}

// The %-22s pads each label to one column so the five latency lines line up under each other.
static std::string samples_text(const char *label, const bot_samples &s) {
    char text[256];
    snprintf(text, sizeof text, "%-22s n=%-7zu p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", label, s.count(),
             s.percentile(50) * 1000, s.percentile(99) * 1000, s.max() * 1000);
    return text;
}

// The elapsed time is printed as given, and only the divisions use the one-second floor, so an
// elapsed time of 0 never divides by zero.
std::string bot_report_line(const bot_totals &t, double elapsed) {
    char text[512];
    double seconds = elapsed > 0 ? elapsed : 1;
    snprintf(text, sizeof text,
             "%6.1fs joined %d/%d  join p50 %.0fms  edit p50 %.1fms  chat p50 %.1fms  %.0f KiB/s  %.0f pkt/s  "
             "disc %d  err %d",
             elapsed, t.joined, t.bots, t.join.percentile(50) * 1000, t.edit.percentile(50) * 1000,
             t.chat.percentile(50) * 1000, static_cast<double>(t.bytes_received) / 1024 / seconds,
             static_cast<double>(t.packets_received) / seconds, t.disconnects, t.protocol_errors);
    return text;
}

// The counters are formatted into a fixed buffer first, then the five sample objects are appended
// as strings, and the last one closes the JSON object.
std::string bot_report_json(const bot_totals &t, double elapsed) {
    double seconds = elapsed > 0 ? elapsed : 1;
    char head[1024];
    snprintf(head, sizeof head,
             "{\n  \"bots\": %d,\n  \"joined\": %d,\n  \"duration_s\": %.3f,\n  \"joins_per_s\": %.3f,\n"
             "  \"bytes_per_s\": %.1f,\n  \"packets_per_s\": %.1f,\n  \"bytes_received\": %llu,\n"
             "  \"packets_received\": %llu,\n  \"edits_sent\": %llu,\n  \"chats_sent\": %llu,\n"
             "  \"disconnects\": %d,\n  \"protocol_errors\": %d,\n",
             t.bots, t.joined, elapsed, joins_per_second(t), static_cast<double>(t.bytes_received) / seconds,
             static_cast<double>(t.packets_received) / seconds, static_cast<unsigned long long>(t.bytes_received),
             static_cast<unsigned long long>(t.packets_received), static_cast<unsigned long long>(t.edits_sent),
             static_cast<unsigned long long>(t.chats_sent), t.disconnects, t.protocol_errors);
    return std::string(head) + "  \"join\": " + samples_json(t.join) +
           ",\n  \"map_received\": " + samples_json(t.map) +
           ",\n  \"edit_round_trip\": " + samples_json(t.edit) +
           ",\n  \"chat_round_trip\": " + samples_json(t.chat) +
           ",\n  \"ping_round_trip\": " + samples_json(t.ping) + "\n}\n";
}

// Same figures as the JSON report, but KiB/s divides bytes by 1024, and the latency rows are
// labelled by what they time.
std::string bot_report_text(const bot_totals &t, double elapsed) {
    double seconds = elapsed > 0 ? elapsed : 1;
    char head[512];
    snprintf(head, sizeof head,
             "bots %d, joined %d in %.1f s (%.2f joins/s)\nreceived %.1f KiB/s, %.0f packets/s\n"
             "sent %llu edits, %llu chats\ndisconnects %d, protocol errors %d\n",
             t.bots, t.joined, elapsed, joins_per_second(t), static_cast<double>(t.bytes_received) / 1024 / seconds,
             static_cast<double>(t.packets_received) / seconds, static_cast<unsigned long long>(t.edits_sent),
             static_cast<unsigned long long>(t.chats_sent), t.disconnects, t.protocol_errors);
    return std::string(head) + samples_text("login -> connected", t.join) +
           samples_text("login -> map received", t.map) + samples_text("edit round trip", t.edit) +
           samples_text("chat round trip", t.chat) + samples_text("ping round trip", t.ping);
}
