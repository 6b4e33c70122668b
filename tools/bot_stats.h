// Figures gathered by zav_bot: latency samples with percentiles and running counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A set of latency samples in seconds.
struct bot_samples {
    std::vector<double> values;

    void add(double seconds) { values.push_back(seconds); }
    size_t count() const { return values.size(); }
    // The p-th percentile (0..100) by nearest rank; 0 without samples.
    double percentile(double p) const;
    double max() const;
};

struct bot_totals {
    int bots = 0;
    int joined = 0;               // bots that reached the game (echoed the 'U' ping)
    int disconnects = 0;          // connections the server ended while the run went on
    int protocol_errors = 0;      // malformed frames, map streams that did not inflate right, ...
    uint64_t bytes_received = 0;
    uint64_t packets_received = 0;
    uint64_t edits_sent = 0;
    uint64_t chats_sent = 0;
    bot_samples join;             // login sent -> 'U' ping received
    bot_samples map;              // login sent -> last byte of the map stream received
    bot_samples edit;             // PACKET_MAP_MODIFY sent -> its broadcast seen by another bot
    bot_samples chat;             // chat sent -> seen by another bot
    bot_samples ping;             // PACKET_PING_REQUEST sent -> its answer received
    double first_join = -1;       // run time of the first and the last join
    double last_join = -1;
};

// One line of figures for the progress display and the periodic report.
std::string bot_report_line(const bot_totals &totals, double elapsed);
// The whole report as JSON.
std::string bot_report_json(const bot_totals &totals, double elapsed);
// The whole report as text, several lines.
std::string bot_report_text(const bot_totals &totals, double elapsed);
