// The status page and /metrics: an HTTP listener of its own (server.status_address) that an
// operator can leave open in a browser or point a metrics collector at.
//
// The main loop publishes a snapshot of what the page shows about once a second; the HTTP
// threads read only the snapshot (and map files on disk for the pictures), never the live
// tables, so a slow or hostile HTTP client can never hold up the game. The page has no
// actions and shows nothing secret: no salt, no player addresses.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/loop.h"
#include "status/metrics.h"

constexpr int STATUS_PORT_DEFAULT = 44480;
constexpr int STATUS_CHAT_LINES = 20;           // recent chat lines on the page
constexpr double STATUS_PUBLISH_INTERVAL = 1.0; // seconds between two snapshots
constexpr int STATUS_THUMBNAIL_SIZE = 256;      // longest side of a map picture on the page, in pixels
constexpr int STATUS_HTTP_THREADS = 4;

struct status_player {
    std::string name; // the name other players see
    std::string map;
    std::string rank;
};

struct status_map {
    std::string file;
    std::string palette;
    int dimension_x = 0, dimension_y = 0, dimension_z = 0;
    int players = 0;
    bool area_map = false;
    uint64_t journal_bytes = 0;
};

struct status_chat_line {
    long long time = 0; // seconds since the epoch
    std::string name;
    std::string text; // colour codes removed
};

// What the page and /metrics show, as the main loop saw it at `published`.
struct status_snapshot {
    std::string server_name;
    long long published = 0;               // seconds since the epoch
    double uptime = 0.0;                   // seconds
    std::array<int, 6> sessions_by_mode{}; // indexed by session mode
    std::vector<status_player> players;    // in-game players
    std::vector<status_map> maps;
    std::vector<status_chat_line> chat; // oldest first
    int transfers_in_flight = 0;        // map sends running
    uint64_t bytes_in = 0, bytes_out = 0, packets_in = 0, packets_out = 0;
    uint64_t edits = 0, chat_lines = 0, hook_calls = 0, hook_failures = 0;
    uint64_t backups = 0, backup_failures = 0;
    loop_histogram_struct pass_times{}; // the main loop's pass work times since start-up
    loop_recent_struct pass_recent{};   // ... and in the last minute
};

// Records a public chat line for the page. Main thread.
void status_chat_record(const char *name, const char *text);
// Once a second builds and publishes a snapshot; starts, moves or stops the listener when
// server.status_address changes. Called once per main-loop pass. Main thread.
void status_publish();
// Builds a snapshot of the live state now. Main thread.
std::shared_ptr<const status_snapshot> status_snapshot_build();
// Stops the listener and waits for its threads (shutdown). Main thread.
void status_stop();
// The port the listener is bound to, or 0 when it is off (for tests).
int status_listening_port();

// The /metrics text (Prometheus text format 0.0.4) and the page, from a snapshot.
std::string status_metrics_text(const status_snapshot &snapshot);
std::string status_page_html(const status_snapshot &snapshot);
// Parses "host:port" (host may be empty for all addresses, or "[v6]"); false for "", "off",
// "none", "0" (switched off) and for anything unusable.
bool status_address_parse(const std::string &address, std::string &host, int &port);
