// The status page and /metrics over HTTP (cpp-httplib), fed by snapshots of the main loop.
#include "status/status.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <httplib.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/map_server.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_picture.h"

namespace {

namespace fs = std::filesystem;

// ---- Published state ------------------------------------------------------------------------

std::mutex snapshot_guard; // guards `published_snapshot` only
// Status_publish replaces this pointer as a whole under snapshot_guard. HTTP handlers copy it
// under the lock and then read the snapshot without the lock. That works because a published
// snapshot is const and never changes afterwards, and it stays alive while any handler holds a
// copy. It is null until the first publish, and the routes answer that case with 503 or 404.
std::shared_ptr<const status_snapshot> published_snapshot;
// Holds the most recent public chat lines, oldest at the front. Only the main thread touches it;
// each snapshot gets a copy, so HTTP threads never read the deque itself.
std::deque<status_chat_line> chat_lines; // main thread
double started_at = -1.0;                // main thread: metrics_clock() of the first publish
// Status_publish builds no snapshot before this metrics_clock() time. It starts at 0, so the first
// pass that has a listener publishes at once.
double next_publish = 0.0;               // main thread

// Hands back a shared copy of the pointer taken under the lock, so the caller keeps its snapshot
// alive even if a newer one is published while it is still reading.
std::shared_ptr<const status_snapshot> snapshot_current() {
    std::lock_guard<std::mutex> lock(snapshot_guard);
    return published_snapshot;
}

// ---- Text helpers ---------------------------------------------------------------------------

// Game text without colour codes and control bytes.
std::string plain_text(const char *text) {
    std::string out;
    // A null text gives an empty string. Each colour escape is dropped together with the byte that
    // follows it. The p[1] check stops the loop from stepping past the terminator when an escape
    // is the last byte: the escape alone is dropped and the loop ends.
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == static_cast<unsigned char>(COLOR_ESCAPE)) {
            if (p[1] != '\0')
                p++;
            continue;
        }
        // Bytes below 0x20 and DEL are dropped; bytes of 0x80 and above pass through unchanged, so
        // multi-byte text survives.
        if (c < 0x20 || c == 0x7F)
            continue;
        out += static_cast<char>(c);
    }
    return out;
}

// Replaces the five characters that matter in HTML text and in double- or single-quoted attribute
// values, so names, chat and map files can go in either place; every other byte is copied as it
// is.
std::string html_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Percent-encodes every byte except letters, digits and - _ . ~ with upper-case hex: the high four
// bits pick the first digit and the low four the second. For example, a space becomes %20 and the
// byte 0xC3 becomes %C3.
std::string url_escape(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A label value of the text format: printable ASCII, with \ " and line ends escaped.
std::string label_escape(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Truncates to whole seconds and chooses the coarsest form. 90061 s gives "1 d 1 h 1 min" with the
// seconds dropped, 3725 s gives "1 h 2 min", and 125 s gives "2 min 5 s".
std::string duration_text(double seconds) {
    long long total = static_cast<long long>(seconds);
    char text[64];
    if (total >= 86400)
        snprintf(text, sizeof text, "%lld d %lld h %lld min", total / 86400, total % 86400 / 3600,
                 total % 3600 / 60);
    else if (total >= 3600)
        snprintf(text, sizeof text, "%lld h %lld min", total / 3600, total % 3600 / 60);
    else
        snprintf(text, sizeof text, "%lld min %lld s", total / 60, total % 60);
    return text;
}

// %.9g keeps nine significant digits and drops trailing zeros. 0.0025 prints as 0.0025, while
// 1234567890 needs exponent form and prints as 1.23456789e+09.
std::string number_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// ---- Map pictures ---------------------------------------------------------------------------

// Thumbnails of map files, each kept until its file changes. Renders one at a time.
struct picture_cache {
    // One cached thumbnail: the PNG bytes together with the file version they were rendered from.
    // Picture_of compares that version on every request.
    struct entry {
        std::string version; // device, inode, size and modification time of the map's files
        std::string png;
    };
    // Held for a whole picture_of call, including the render, so only one thumbnail is built at a
    // time and the map and the palette cache are never used concurrently. Other picture requests
    // wait.
    std::mutex guard;
    // Keyed by the map's file name as the snapshot gives it.
    std::map<std::string, entry> entries;
    map_picture_palette_cache palettes;
};

picture_cache pictures;

// Any change of device, inode, size or modification time (to the nanosecond) gives a different
// string. A file replaced by a rename (new inode) and a file rewritten in place (new mtime) both
// miss the cache.
std::string file_version(const struct stat &status) {
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
           std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec);
}

// The version of an area map's files: its properties, area list and template, and every saved
// area of its players (any of them may be the one a plot shows). "" when the map has no
// directory.
std::string area_files_version(const std::string &directory) {
    // A missing path or a path that is not a directory gives "", which picture_of reports as not
    // found. An error during the walk ends it quietly, and the version covers only the entries
    // seen up to then.
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "";
    std::string version;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        // The map's own files and those of its players' directories, nothing deeper.
        std::string name = entry->path().filename().string();
        // Depth 0 holds the map's own files and its player directories. Recursion is switched off
        // for every entry at depth 1 or more, so files inside player directories are listed but
        // their subdirectories are never entered. Hidden names are neither entered nor listed.
        if (entry.depth() >= 1 || name.empty() || name.front() == '.')
            entry.disable_recursion_pending();
        std::string path = entry->path().string();
        // Only regular files go into the version; a directory itself adds nothing, so creating an
        // empty player directory leaves the version as it was.
        if (name.empty() || name.front() == '.' || stat(path.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        // Adds one path=version line per file, in the order the walk visits them, so adding,
        // removing or touching any file changes the whole string.
        version += path + "=" + file_version(status) + "\n";
    }
    return version;
}

// The PNG thumbnail of a saved map, or of an area map as its plot files stand; false with the
// reason in `error`.
bool picture_of(const status_map &map, std::string &png, std::string &error) {
    // Area maps are directories under AREA_DIRECTORY and other maps are single files under
    // MAP_DIRECTORY, both named by the snapshot's file field.
    std::string path = map.area_map ? std::string(AREA_DIRECTORY) + "/" + map.file
                                    : std::string(MAP_DIRECTORY) + "/" + map.file;
    std::lock_guard<std::mutex> lock(pictures.guard);
    std::string version;
    struct stat status {};
    // The version is read fresh on every request, so a map saved since the last render is rendered
    // again; a stat failure leaves the version empty.
    if (map.area_map)
        version = area_files_version(path);
    else if (stat(path.c_str(), &status) == 0)
        version = file_version(status);
    if (version.empty()) {
        error = path + ": not found (not saved yet?)";
        return false;
    }
    // Serves from the cache only when the stored version matches exactly. After a failed render an
    // older entry stays in the map but is never served, because its version no longer matches.
    auto found = pictures.entries.find(map.file);
    if (found != pictures.entries.end() && found->second.version == version) {
        png = found->second.png;
        return true;
    }
    map_picture_source source;
    // The warnings are collected only because the read needs somewhere to put them; they are
    // discarded.
    std::vector<std::string> warnings; // the server's log has the plots' problems already
    if (!(map.area_map ? map_picture_area_read(map.file, source, warnings, error)
                       : map_picture_file_read(path, source, error)))
        return false;
    map_picture_colors colors;
    if (!pictures.palettes.colors(".", source.palette_name, colors, error))
        return false;
    // The step is the ceiling of the longest side divided by STATUS_THUMBNAIL_SIZE. A 512-wide map
    // gives (512+255)/256 = 2, a 1000-wide map gives 4, and a 100-wide map gives 1. A zero-sized
    // map gives 0, which the guard below raises to 1.
    int longest = std::max(source.dimension_x, source.dimension_y);
    int step = (longest + STATUS_THUMBNAIL_SIZE - 1) / STATUS_THUMBNAIL_SIZE;
    map_picture_image image = map_picture_render(source, colors, step < 1 ? 1 : step, 1);
    if (!map_picture_png_encode(image, png, error))
        return false;
    // Stored only after the render and encode have both succeeded, replacing any entry for this
    // map.
    pictures.entries[map.file] = picture_cache::entry{version, png};
    return true;
}

// ---- The listener ---------------------------------------------------------------------------

struct listener_state {
    // Owned here, while the listening thread holds only a raw pointer. Listener_stop therefore
    // joins the thread before it resets this.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Shared with the thread so the flag outlives a reset of this state. It lets listener_stop
    // tell a thread whose listen has already returned, for example after a failure, from one that
    // is not yet accepting.
    std::shared_ptr<std::atomic<bool>> finished; // set by the thread when its listen returns
    std::string address; // the setting it was started for ("" = none yet)
    int port = 0;
    // Together with `address`, makes status_publish try each setting once. A parse or bind failure
    // is not retried until the setting changes or status_stop clears these fields.
    bool tried = false; // a start was tried for `address` (success or not)
};

listener_state listener; // main thread

void listener_stop() {
    if (listener.server) {
        // A stop asked for before the thread is in its accept loop does nothing, and the thread
        // would then wait for a connection for ever: it is asked once the loop runs (or the
        // thread has already given up).
        while (!listener.server->is_running() && !listener.finished->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Asked only once the accept loop runs or has ended. After the join the thread no longer
        // touches the server, so destroying it is then allowed.
        listener.server->stop();
        if (listener.thread.joinable())
            listener.thread.join();
        listener.server.reset();
        log_printf(nullptr, LOG_NOTE, "Status page stopped.");
    }
    // Cleared even when no server ran, so status_listening_port reads 0 either way.
    listener.port = 0;
}

// Each handler runs on an HTTP pool thread and reads only the snapshot it took; the map route also
// reads map files on disk through picture_of.
void routes_install(httplib::Server &server) {
    server.Get("/", [](const httplib::Request &, httplib::Response &response) {
        auto snapshot = snapshot_current();
        if (!snapshot) {
            response.status = 503;
            response.set_content("The server is starting.\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content(status_page_html(*snapshot), "text/html; charset=utf-8");
    });
    server.Get("/metrics", [](const httplib::Request &, httplib::Response &response) {
        auto snapshot = snapshot_current();
        if (!snapshot) {
            response.status = 503;
            response.set_content("The server is starting.\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content(status_metrics_text(*snapshot), "text/plain; version=0.0.4; charset=utf-8");
    });
    // The capture before .png must equal a map's file name in the current snapshot, so only maps
    // that were active at the last publish reach the disk. With no snapshot yet, the answer is
    // 404.
    server.Get(R"(/map/(.+)\.png)", [](const httplib::Request &request, httplib::Response &response) {
        auto snapshot = snapshot_current();
        std::string name = request.matches[1];
        const status_map *map = nullptr;
        if (snapshot)
            for (const status_map &candidate : snapshot->maps)
                if (candidate.file == name)
                    map = &candidate;
        if (map == nullptr) {
            response.status = 404;
            response.set_content("No such map.\n", "text/plain; charset=utf-8");
            return;
        }
        // `map` points into `snapshot`, which this handler's shared_ptr keeps alive while
        // picture_of waits for the lock and renders.
        std::string png, error;
        if (!picture_of(*map, png, error)) {
            response.status = 500;
            response.set_content("No picture: " + error + "\n", "text/plain; charset=utf-8");
            return;
        }
        // Makes the browser revalidate on every load, so the page's 10-second refresh picks up a
        // new render.
        response.set_header("Cache-Control", "no-cache");
        response.set_content(png, "image/png");
    });
    // Runs after routing, so every response gets these headers, including the 404 and 503 answers.
    server.set_post_routing_handler([](const httplib::Request &, httplib::Response &response) {
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("X-Frame-Options", "DENY");
    });
}

// Records the address and marks it tried before anything can fail, so a bad setting is logged once
// rather than on every pass.
void listener_start(const std::string &address) {
    listener.address = address;
    listener.tried = true;
    std::string host;
    int port = 0;
    if (!status_address_parse(address, host, port)) {
        // The switched-off spellings return quietly; only other text that cannot be parsed is
        // logged.
        if (!address.empty() && address != "off" && address != "none" && address != "0")
            log_printf(nullptr, LOG_ERROR,
                       "Status page: server.status_address [%s] is not host:port; the status page is off.",
                       address.c_str());
        return;
    }
    auto server = std::make_unique<httplib::Server>();
    // Requests are served by a pool of STATUS_HTTP_THREADS threads created by this factory.
    server->new_task_queue = [] { return new httplib::ThreadPool(STATUS_HTTP_THREADS); };
    // A slow or silent client gives up its thread soon; requests carry no body.
    server->set_read_timeout(3, 0);
    server->set_write_timeout(5, 0);
    server->set_keep_alive_timeout(2);
    server->set_keep_alive_max_count(20);
    // Requests with a body larger than 1024 bytes are refused, since no route reads a body.
    server->set_payload_max_length(1024);
    routes_install(*server);
    // An empty host binds every IPv4 address; a bracketed IPv6 host arrives here already without
    // its brackets. On failure the local server is dropped and listener.server stays null, so
    // status_publish stops at its null check.
    if (!server->bind_to_port(host.empty() ? "0.0.0.0" : host, port)) {
        log_printf(nullptr, LOG_ERROR, "Status page: cannot listen on %s: %s; the status page is off.",
                   address.c_str(), strerror(errno));
        return;
    }
    listener.server = std::move(server);
    listener.port = port;
    httplib::Server *running = listener.server.get();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    listener.finished = finished;
    // listen_after_bind blocks until stop() is called or listening fails; setting the flag
    // afterwards lets listener_stop stop waiting for is_running.
    listener.thread = std::thread([running, finished] {
        running->listen_after_bind();
        finished->store(true);
    });
    log_printf(nullptr, LOG_NOTE, "Status page on http://%s/ (metrics at /metrics)", address.c_str());
}

// Indexed by session mode and matching the six slots of sessions_by_mode. The metrics loop starts
// at 1, so "free" is never printed.
const char *const mode_labels[6] = {"free",      "authenticating", "connecting",
                                    "connected", "disconnecting",  "switching_map"};

} // namespace

// Splits at the last colon. "[::1]:8080" gives host ::1 and port 8080, ":8080" gives an empty
// host, and "::1:8080" gives host ::1. Five digits at most keeps atoi from overflowing; 0 and
// 65536 to 99999 fail the range check. Host may be written even when the result is false.
bool status_address_parse(const std::string &address, std::string &host, int &port) {
    if (address.empty() || address == "off" || address == "none" || address == "0")
        return false;
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string digits = address.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = atoi(digits.c_str());
    return port >= 1 && port <= 65535;
}

// Stamps the line with the current wall-clock time and strips colour and control bytes. Lines are
// trimmed from the front so that at most STATUS_CHAT_LINES remain. The page sees a line only in
// the next snapshot.
void status_chat_record(const char *name, const char *text) {
    status_chat_line line;
    line.time = static_cast<long long>(time(nullptr));
    line.name = plain_text(name);
    line.text = plain_text(text);
    chat_lines.push_back(std::move(line));
    while (chat_lines.size() > static_cast<size_t>(STATUS_CHAT_LINES))
        chat_lines.pop_front();
}

// Reads the live tables (map_array, user, config), so it must run on the main thread. The object
// it returns is new and shared with nobody until it is published.
std::shared_ptr<const status_snapshot> status_snapshot_build() {
    auto snapshot = std::make_shared<status_snapshot>();
    double now = metrics_clock();
    // Sets the start time here too, for a call made before any status_publish.
    if (started_at < 0)
        started_at = now;
    snapshot->server_name = plain_text(config.name);
    snapshot->published = static_cast<long long>(time(nullptr));
    snapshot->uptime = now - started_at;
    // Only active maps are listed. The journal size comes from fstat on the open journal and stays
    // 0 when there is no journal or fstat fails.
    for (const map_struct &map : map_array) {
        if (!map.active)
            continue;
        status_map entry;
        entry.file = map.file;
        entry.palette = map.block_palette_name;
        entry.dimension_x = map.dimension_x;
        entry.dimension_y = map.dimension_y;
        entry.dimension_z = map.dimension_z;
        entry.area_map = map.area_map != 0;
        struct stat status {};
        if (map.journal_file != nullptr && fstat(fileno(map.journal_file), &status) == 0)
            entry.journal_bytes = static_cast<uint64_t>(status.st_size);
        snapshot->maps.push_back(entry);
    }
    // Slot 0 is skipped. A mode outside 0 to 5 is neither counted nor listed, and that check also
    // guards the array index below.
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[static_cast<size_t>(slot)];
        int mode = session->current_mode;
        if (mode < 0 || mode >= static_cast<int>(snapshot->sessions_by_mode.size()))
            continue;
        snapshot->sessions_by_mode[static_cast<size_t>(mode)]++;
        // Counted for a session in any counted mode, not only for connected ones.
        if (session->compress_busy)
            snapshot->transfers_in_flight++;
        if (mode != MODE_CONNECTED || session->map == nullptr)
            continue;
        status_player player;
        player.name = plain_text(user_name(session, 0));
        player.map = session->map->file;
        player.rank = plain_text(session->rank_name);
        snapshot->players.push_back(player);
        // Adds the player to the count of every snapshot map with the same file name. A player
        // whose map has no entry is listed but counted on no map.
        for (status_map &map : snapshot->maps)
            if (map.file == player.map)
                map.players++;
    }
    snapshot->chat.assign(chat_lines.begin(), chat_lines.end());
    // Relaxed loads read each counter on its own, so the values do not come from one single
    // instant across counters.
    snapshot->bytes_in = g_metrics.bytes_in.load(std::memory_order_relaxed);
    snapshot->bytes_out = g_metrics.bytes_out.load(std::memory_order_relaxed);
    snapshot->packets_in = g_metrics.packets_in.load(std::memory_order_relaxed);
    snapshot->packets_out = g_metrics.packets_out.load(std::memory_order_relaxed);
    snapshot->edits = g_metrics.edits.load(std::memory_order_relaxed);
    snapshot->chat_lines = g_metrics.chat_lines.load(std::memory_order_relaxed);
    snapshot->hook_calls = g_metrics.hook_calls.load(std::memory_order_relaxed);
    snapshot->hook_failures = g_metrics.hook_failures.load(std::memory_order_relaxed);
    snapshot->backups = g_metrics.backups.load(std::memory_order_relaxed);
    snapshot->backup_failures = g_metrics.backup_failures.load(std::memory_order_relaxed);
    loop_histogram_get(&snapshot->pass_times);
    loop_recent_get(&snapshot->pass_recent);
    return snapshot;
}

// Runs on every pass, but builds a snapshot only while a listener is up and once the interval has
// passed; without a listener the last published snapshot stays. Passes at 0.0, 0.4 and 1.1 s
// publish at 0.0 and 1.1, and the next is due at 2.1.
void status_publish() {
    if (started_at < 0)
        started_at = metrics_clock();
    // The listener follows the setting: started, moved or stopped when it changes.
    if (!listener.tried || listener.address != config.status_address) {
        listener_stop();
        listener_start(config.status_address);
    }
    if (!listener.server)
        return;
    double now = metrics_clock();
    if (now < next_publish)
        return;
    next_publish = now + STATUS_PUBLISH_INTERVAL;
    // Built before the lock is taken, so HTTP threads wait only for the pointer swap and not for
    // the build.
    std::shared_ptr<const status_snapshot> snapshot = status_snapshot_build();
    std::lock_guard<std::mutex> lock(snapshot_guard);
    // The previous snapshot is freed once the last handler still holding it lets go.
    published_snapshot = std::move(snapshot);
}

// Clearing tried and address lets a later status_publish start the listener again from the current
// setting.
void status_stop() {
    listener_stop();
    listener.tried = false;
    listener.address.clear();
}

int status_listening_port() {
    return listener.server ? listener.port : 0;
}

// Each family is written as HELP and TYPE lines followed by its samples, with label values escaped
// and numbers in %.9g form.
std::string status_metrics_text(const status_snapshot &s) {
    std::string out;
    auto family = [&](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    auto sample = [&](const std::string &name, double value) {
        out += name + " " + number_text(value) + "\n";
    };

    family("zav_uptime_seconds", "gauge", "Seconds since the server started.");
    sample("zav_uptime_seconds", s.uptime);
    family("zav_sessions", "gauge", "Sessions by mode.");
    for (size_t mode = 1; mode < s.sessions_by_mode.size(); mode++)
        sample(std::string("zav_sessions{mode=\"") + mode_labels[mode] + "\"}", s.sessions_by_mode[mode]);
    family("zav_players_online", "gauge", "Players in the game on any map.");
    sample("zav_players_online", static_cast<double>(s.players.size()));
    family("zav_map_players", "gauge", "Players in the game per map.");
    for (const status_map &map : s.maps)
        sample("zav_map_players{map=\"" + label_escape(map.file) + "\"}", map.players);
    family("zav_journal_bytes", "gauge", "Size of each map's change journal file.");
    for (const status_map &map : s.maps)
        sample("zav_journal_bytes{map=\"" + label_escape(map.file) + "\"}",
               static_cast<double>(map.journal_bytes));
    family("zav_map_transfers_in_flight", "gauge", "Map sends running.");
    sample("zav_map_transfers_in_flight", s.transfers_in_flight);
    family("zav_received_bytes_total", "counter", "Bytes received from clients.");
    sample("zav_received_bytes_total", static_cast<double>(s.bytes_in));
    family("zav_sent_bytes_total", "counter", "Bytes sent to clients.");
    sample("zav_sent_bytes_total", static_cast<double>(s.bytes_out));
    family("zav_received_packets_total", "counter", "Packets received from clients.");
    sample("zav_received_packets_total", static_cast<double>(s.packets_in));
    family("zav_sent_packets_total", "counter", "Packets queued for clients.");
    sample("zav_sent_packets_total", static_cast<double>(s.packets_out));
    family("zav_block_edits_total", "counter", "Block edits and fills by players that were applied.");
    sample("zav_block_edits_total", static_cast<double>(s.edits));
    family("zav_chat_lines_total", "counter", "Public chat lines.");
    sample("zav_chat_lines_total", static_cast<double>(s.chat_lines));
    family("zav_hook_calls_total", "counter", "Script hook functions run.");
    sample("zav_hook_calls_total", static_cast<double>(s.hook_calls));
    family("zav_hook_failures_total", "counter", "Script hook functions that raised an error.");
    sample("zav_hook_failures_total", static_cast<double>(s.hook_failures));
    family("zav_backups_total", "counter", "Map backups written.");
    sample("zav_backups_total", static_cast<double>(s.backups));
    family("zav_backup_failures_total", "counter", "Map backups that failed.");
    sample("zav_backup_failures_total", static_cast<double>(s.backup_failures));
    // The main loop's own measurement of its passes: the working time of each pass, without
    // its wait for sockets and timers.
    family("zav_lag_max_seconds", "gauge",
           "Longest working time of one pass of the main loop since start-up.");
    sample("zav_lag_max_seconds", s.pass_times.max);
    family("zav_main_loop_pass_seconds", "histogram",
           "Working time of one pass of the main loop (without its wait).");
    // Writes one bucket line per bound in LOOP_HISTOGRAM_BOUNDS, using the cumulative counts in
    // pass_times. The +Inf bucket is given the total count, so it is never below the last bound's
    // count.
    for (size_t bucket = 0; bucket < LOOP_HISTOGRAM_BOUNDS.size(); bucket++)
        sample("zav_main_loop_pass_seconds_bucket{le=\"" + number_text(LOOP_HISTOGRAM_BOUNDS[bucket]) + "\"}",
               static_cast<double>(s.pass_times.cumulative[bucket]));
    sample("zav_main_loop_pass_seconds_bucket{le=\"+Inf\"}", static_cast<double>(s.pass_times.count));
    sample("zav_main_loop_pass_seconds_sum", s.pass_times.sum);
    sample("zav_main_loop_pass_seconds_count", static_cast<double>(s.pass_times.count));
    return out;
}

// Uses only the snapshot. Every text taken from players, maps or config passes through
// html_escape, and the meta refresh reloads the page every 10 seconds.
std::string status_page_html(const status_snapshot &s) {
    std::string name = html_escape(s.server_name);
    std::string out;
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"10\">\n<title>" +
        name +
        " - status</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1.5em;background:#f6f6f4;color:#222}"
        "table{border-collapse:collapse;margin-bottom:1.5em}"
        "td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left;vertical-align:top}"
        "th{background:#e8e8e4}.map{image-rendering:pixelated;background:#000;min-width:64px;min-height:64px}"
        ".chat td:first-child{color:#777;white-space:nowrap}\n"
        "</style></head><body>\n";
    out += "<h1 id=\"server-name\">" + name + "</h1>\n";
    char line[256];
    snprintf(
        line, sizeof line,
        "<p>Up <span id=\"uptime\">%s</span> &middot; <span id=\"online\">%zu</span> players online "
        "&middot; main loop, last minute: <span id=\"passes\">%llu</span> passes, p50 %.2f ms, p99 %.2f ms, "
        "longest %.2f ms (longest since start %.2f ms)</p>\n",
        duration_text(s.uptime).c_str(), s.players.size(),
        static_cast<unsigned long long>(s.pass_recent.passes), s.pass_recent.p50 * 1000.0,
        s.pass_recent.p99 * 1000.0, s.pass_recent.max * 1000.0, s.pass_times.max * 1000.0);
    out += line;

    out += "<h2>Players</h2>\n<table id=\"players\"><tr><th>Name</th><th>Map</th><th>Rank</th></tr>\n";
    for (const status_player &player : s.players)
        out += "<tr><td>" + html_escape(player.name) + "</td><td>" + html_escape(player.map) + "</td><td>" +
               html_escape(player.rank) + "</td></tr>\n";
    if (s.players.empty())
        out += "<tr><td colspan=\"3\">Nobody is online.</td></tr>\n";
    out += "</table>\n";

    out += "<h2>Maps</h2>\n<table "
           "id=\"maps\"><tr><th>Map</th><th>Size</th><th>Players</th><th>Picture</th></tr>\n";
    for (const status_map &map : s.maps) {
        // The line buffer is reused here for the size text, such as 256x64x256.
        snprintf(line, sizeof line, "%ix%ix%i", map.dimension_x, map.dimension_y, map.dimension_z);
        out += "<tr><td>" + html_escape(map.file) + (map.area_map ? " (area map)" : "") + "</td><td>" + line +
               "</td><td>" + std::to_string(map.players) + "</td><td>";
        // The file name is url_escape'd so that every byte reaches the map route, then
        // html_escape'd for the attribute. The onload handler records the picture's natural width
        // once it has loaded.
        out += "<img class=\"map\" alt=\"" + html_escape(map.file) + "\" src=\"/map/" +
               html_escape(url_escape(map.file)) +
               ".png\" onload=\"this.setAttribute('data-loaded', this.naturalWidth)\">";
        out += "</td></tr>\n";
    }
    out += "</table>\n";

    out += "<h2>Recent chat</h2>\n<table class=\"chat\" id=\"chat\">\n";
    for (const status_chat_line &chat : s.chat) {
        // Chat stamps are shown in UTC, as hours, minutes and seconds only.
        time_t when = static_cast<time_t>(chat.time);
        struct tm parts {};
        gmtime_r(&when, &parts);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%H:%M:%S", &parts);
        out += std::string("<tr><td>") + stamp + "</td><td>" + html_escape(chat.name) + "</td><td>" +
               html_escape(chat.text) + "</td></tr>\n";
    }
    if (s.chat.empty())
        out += "<tr><td colspan=\"3\">No chat yet.</td></tr>\n";
    out += "</table>\n<p><small>Times in UTC. This page reloads every 10 seconds; metrics at "
           "<a href=\"/metrics\">/metrics</a>.</small></p>\n</body></html>\n";
    return out;
}
