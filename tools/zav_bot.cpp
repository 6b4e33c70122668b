// zav_bot: headless game clients for load tests, soak tests and benchmarks.
//
// Each bot negotiates, logs in (signed with the server's salt.bin as the portal would, or
// unsigned where the server takes local connections), inflates its map, echoes the 'U' ping
// and then plays: it walks, chats and places and removes blocks; killed (by an NPC, say), it
// answers the death notice and plays on from the spawn point. One thread drives every bot
// through poll. The bots connect only to the host they are given (127.0.0.1 by default) and
// stop by themselves after the given duration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bot_stats.h"
#include "core/sha1.h"
#include "server/packet.h"

namespace {

// Number of salt bytes read from --salt; they are placed before the 32 login bytes when the
// signature is computed.
constexpr int SALT_SIZE = 20;
// Layout of a signed login: the name in bytes 0-23, the uid at 24, the stamp at 28, then the
// 20-byte SHA-1 digest at 32, so 32 + 20 = 52.
constexpr int AUTH_SIZE = 52;
constexpr int AUTH_NAME_SIZE = 24;
// Most bytes taken per recv; the buffer for them lives on the stack in on_readable.
constexpr size_t READ_CHUNK = 65536;
// Block id for an empty cell: it is sent to remove a built block, and it is skipped when choosing
// the block to build with.
constexpr uint8_t BLOCK_AIR = 255;
// Marker placed before the numeric token in each chat line, so a receiving bot can find which line
// in flight it saw.
const char CHAT_TAG[] = "zbt:";
const char PING_TAG[] = "zbp"; // a bot's own ping: the tag, then its send time (8 bytes)

struct options {
    std::string host = "127.0.0.1";
    int port = 44434;
    int bots = 1;
    double duration = 10;
    std::string salt_path;
    bool unsigned_login = false;
    double move_rate = 8;       // position updates per second per walking bot
    double chat_interval = 5;   // seconds between chat lines per chatting bot, 0 = never
    double edit_interval = 1;   // seconds between edits per building bot, 0 = never
    int builders = -1;          // how many bots build (-1 = all)
    int chatters = -1;          // how many bots chat (-1 = all)
    double idle_fraction = 0;   // share of bots that only stand still
    double ramp = 0;            // seconds between two connects
    double report_interval = 5;
    std::string json_path;
    std::string name_prefix = "bot";
    int uid_base = 100000;
    bool quiet = false;
    bool stop_when_joined = false; // end the run once every bot is in the game
    bool ground = false;           // walk at sea level (the ground of a generated map), not at the arrival height
    double ping_interval = 0;      // seconds between pings per playing bot, 0 = never
    // Count the map stream's bytes instead of inflating them: times delivery without the bot's
    // own inflate (a 201 MB map costs each bot about a second of CPU on the same machine).
    bool no_inflate = false;
    // Bot 0 takes back a player's changes through who mode: it inspects this cell and answers
    // the journal dialog with "undo all", takeback_at seconds after it joined (needs a rank
    // that may use /who, e.g. listed in owner.txt).
    int takeback_cell[3] = {-1, -1, -1};
    double takeback_at = 10;
};

// A connection moves through these states in order. CONNECTING lasts until the socket turns
// writable, NEGOTIATING until the server offers packet types, SELECTED until an empty menu reset
// triggers the login, and LOADING until the 'U' ping, then PLAYING. CLOSED covers both a bot that
// has not connected yet and one that has closed.
enum bot_state { BOT_CONNECTING, BOT_NEGOTIATING, BOT_SELECTED, BOT_LOADING, BOT_PLAYING, BOT_CLOSED };

// Holds one connection's buffers, schedule, map stream and position. Each bot is owned by
// bot_runner::bots_ and identified by index, which also picks its name, uid, walking phase and
// build cell.
struct bot {
    int index = 0;
    int fd = -1;
    bot_state state = BOT_CLOSED;
    // Received bytes that do not yet form a whole frame.
    std::vector<uint8_t> input;
    // Queued frames. output_sent counts the prefix already written, and both are reset once
    // everything has gone out.
    std::vector<uint8_t> output;
    size_t output_sent = 0;
    // Time to connect. It is set to 0 when the single attempt starts, which lets every_bot_settled
    // tell a bot that is done from one still waiting for its turn.
    double connect_at = 0;
    // Start point of both the join latency and the map latency.
    double login_time = 0;
    bool walker = true, chatter = true, builder = true;
    double next_move = 0, next_chat = 0, next_edit = 0, next_ping = 0;
    double joined_at = 0;
    int takeback_step = 0; // 0 nothing yet, 1 /who sent, 2 cell inspected, 3 undo answered
    // Map stream.
    z_stream stream{};
    bool stream_live = false;
    bool stream_done = false;
    uint64_t inflated = 0;
    // Product of the three dimensions from PACKET_MAP_SETUP; at the 'U' ping it is compared with
    // inflated.
    uint64_t expected = 0;
    uint64_t stream_bytes = 0;  // compressed bytes received (--no-inflate)
    double last_map_data = 0;   // when the last of them arrived
    int dimension[3] = {0, 0, 0};
    int sealevel = 0;
    // Playing.
    float x = 0, y = 0, z = 0, u = 0, v = 0;
    float home_x = 0, home_y = 0, home_z = 0;
    // Stays -1 until a non-air block type is announced; the block named stone is preferred over
    // all others.
    int build_block = -1;
    // Flips on every edit, so the bot places a block and then removes it on the same cell.
    bool placed = false;
    int chat_count = 0;
};

// Set from the SIGINT/SIGTERM handler; sig_atomic_t makes that write valid inside a handler. The
// main loop tests it once per pass.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Monotonic seconds. Every schedule time and latency in this file uses it; only the login stamp
// uses wall-clock time.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Wire integers are little-endian, so the low byte comes first.
void put_u16(std::vector<uint8_t> &out, int value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void put_u32(std::vector<uint8_t> &out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

// A float travels as its 32-bit pattern in the same byte order; memcpy moves the bits without a
// pointer cast.
void put_float(std::vector<uint8_t> &out, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    put_u32(out, bits);
}

float get_float(const uint8_t *p) {
    uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

int get_u16(const uint8_t *p) { return p[0] | (p[1] << 8); }
// Reads the same 16 bits as signed, so 0xFFFF becomes -1. Map coordinates are matched this way.
int get_s16(const uint8_t *p) { return static_cast<int16_t>(get_u16(p)); }

// Owns every bot and drives them all from run() on one thread. run() connects bots on the ramp
// schedule and polls their sockets. on_readable splits the bytes into frames for handle_frame, and
// play() queues moves, chats, edits and pings as they fall due. Edit and chat latencies are
// measured across bots: the sender records each one in edits_ or chats_, and whichever bot sees
// the broadcast first takes the sample.
class bot_runner {
  public:
    // The fixed seed gives the same sequence of jitter values on every run.
    explicit bot_runner(const options &o) : opt_(o), rng_(12345) {}

    int run();

  private:
    void queue_frame(bot &b, int type, const std::vector<uint8_t> &payload);
    bool start_connect(bot &b);
    void close_bot(bot &b, bool expected);
    void on_readable(bot &b);
    void on_writable(bot &b);
    void handle_frame(bot &b, int type, const uint8_t *payload, size_t length);
    void send_login(bot &b);
    void map_data(bot &b, const uint8_t *payload, size_t length);
    void play(bot &b, double now);
    void protocol_error(bot &b, const char *what);
    void report(double now, bool final_report);
    // Every bot is in the game, or was refused or cut off and tries no more.
    bool every_bot_settled() const {
        for (const bot &b : bots_)
            if (b.state != BOT_PLAYING && !(b.state == BOT_CLOSED && b.connect_at == 0))
                return false;
        return true;
    }

    // This is a reference, so the caller's options must outlive the runner; main keeps them on its
    // stack for the whole run.
    const options &opt_;
    std::vector<bot> bots_;
    bot_totals totals_;
    double started_ = 0;
    bool stopping_ = false;
    // Filled in run() before any bot connects, and used only for signed logins.
    uint8_t salt_[SALT_SIZE] = {};
    std::mt19937 rng_;
    // Edits and chat lines in flight: who sent them and when.
    std::map<std::tuple<int, int, int, int>, std::pair<int, double>> edits_;
    // The key is the numeric token written after CHAT_TAG in the chat line.
    std::map<long, std::pair<int, double>> chats_;
    long next_chat_token_ = 1;
    long deaths_ = 0; // death notices answered
    sockaddr_in address_{};
    // Output buffer for inflate, shared by all bots. Only the count of inflated bytes is kept; the
    // map contents are overwritten and never read.
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(65536);
};

// A frame is a 16-bit type, a 16-bit payload length, then the payload, so a payload must stay
// within 65535 bytes. Nothing is sent here; on_writable drains the queue once poll reports the
// socket writable.
void bot_runner::queue_frame(bot &b, int type, const std::vector<uint8_t> &payload) {
    put_u16(b.output, type);
    put_u16(b.output, static_cast<int>(payload.size()));
    b.output.insert(b.output.end(), payload.begin(), payload.end());
}

// The connect is non-blocking, so EINPROGRESS is the normal outcome, and on_writable checks the
// result through SO_ERROR. TCP_NODELAY sends small frames at once, so round-trip times are not
// stretched by coalescing.
bool bot_runner::start_connect(bot &b) {
    b.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (b.fd < 0)
        return false;
    int one = 1;
    setsockopt(b.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int result = connect(b.fd, reinterpret_cast<const sockaddr *>(&address_), sizeof address_);
    if (result < 0 && errno != EINPROGRESS) {
        fprintf(stderr, "bot %d: connect failed: %s\n", b.index, strerror(errno));
        ::close(b.fd);
        b.fd = -1;
        return false;
    }
    b.state = BOT_CONNECTING;
    return true;
}

// With expected false, a disconnect is counted only for a bot that is not already closed, so
// closing the same bot twice counts once. Callers pass stopping_, so no close during shutdown is
// counted.
void bot_runner::close_bot(bot &b, bool expected) {
    if (b.fd >= 0)
        ::close(b.fd);
    b.fd = -1;
    if (b.stream_live)
        inflateEnd(&b.stream);
    b.stream_live = false;
    if (!expected && b.state != BOT_CLOSED) {
        totals_.disconnects++;
        if (!opt_.quiet)
            fprintf(stderr, "bot %d: disconnected by the server\n", b.index);
    }
    b.state = BOT_CLOSED;
}

void bot_runner::protocol_error(bot &b, const char *what) {
    totals_.protocol_errors++;
    if (!opt_.quiet)
        fprintf(stderr, "bot %d: protocol error: %s\n", b.index, what);
}

// With --unsigned the payload is empty. Otherwise the name is cut to 24 bytes and zero-padded, and
// the uid and a 32-bit wall-clock stamp follow in little-endian order. SHA-1 over the salt plus
// those 32 bytes then fills the last 20 bytes. The state moves straight to LOADING without waiting
// for a reply.
void bot_runner::send_login(bot &b) {
    std::vector<uint8_t> payload;
    if (!opt_.unsigned_login) {
        payload.assign(AUTH_SIZE, 0);
        std::string name = opt_.name_prefix + std::to_string(b.index);
        memcpy(payload.data(), name.data(), std::min<size_t>(name.size(), AUTH_NAME_SIZE));
        uint32_t uid = static_cast<uint32_t>(opt_.uid_base + b.index);
        uint32_t stamp = static_cast<uint32_t>(time(nullptr));
        for (int i = 0; i < 4; i++) {
            payload[24 + i] = static_cast<uint8_t>((uid >> (8 * i)) & 0xFF);
            payload[28 + i] = static_cast<uint8_t>((stamp >> (8 * i)) & 0xFF);
        }
        // The portal signs the salt followed by the name, uid and stamp.
        uint8_t signed_bytes[SALT_SIZE + 32];
        memcpy(signed_bytes, salt_, SALT_SIZE);
        memcpy(signed_bytes + SALT_SIZE, payload.data(), 32);
        // The digest is written directly into payload bytes 32 to 51.
        sha1(payload.data() + 32, signed_bytes, sizeof signed_bytes);
    }
    b.login_time = now_seconds();
    queue_frame(b, PACKET_AUTHENTICATE, payload);
    b.state = BOT_LOADING;
}

// Needs a live stream that has not finished, as set up by PACKET_MAP_TOTAL_RESET. With
// --no-inflate only the byte count and the arrival time are kept. Otherwise the frame is inflated
// into scratch_ and the output bytes are counted.
void bot_runner::map_data(bot &b, const uint8_t *payload, size_t length) {
    if (!b.stream_live || b.stream_done) {
        protocol_error(b, "map data outside a map stream");
        return;
    }
    if (opt_.no_inflate) {
        b.stream_bytes += length;
        b.last_map_data = now_seconds();
        return;
    }
    b.stream.next_in = const_cast<Bytef *>(payload);
    b.stream.avail_in = static_cast<uInt>(length);
    // Each pass gives inflate a fresh 64 KiB output buffer, so a frame that expands to more than
    // that takes several passes.
    while (b.stream.avail_in > 0) {
        b.stream.next_out = scratch_.data();
        b.stream.avail_out = static_cast<uInt>(scratch_.size());
        int result = inflate(&b.stream, Z_NO_FLUSH);
        b.inflated += scratch_.size() - b.stream.avail_out;
        // With inflation on, the map latency is taken at the end of the zlib stream, not at the
        // 'U' ping.
        if (result == Z_STREAM_END) {
            b.stream_done = true;
            totals_.map.add(now_seconds() - b.login_time);
            if (b.stream.avail_in > 0)
                protocol_error(b, "bytes after the end of the map stream");
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            protocol_error(b, "the map stream does not inflate");
            b.stream_done = true;
            break;
        }
        // A Z_BUF_ERROR with output room still free means inflate needs more input, so the loop
        // stops and waits for the next frame.
        if (result == Z_BUF_ERROR && b.stream.avail_out != 0)
            break;
    }
}

// Every frame counts in packets_received, even a rejected one. Types at or above PACKET_TYPE_COUNT
// are errors, and known types without a case are ignored.
void bot_runner::handle_frame(bot &b, int type, const uint8_t *p, size_t length) {
    totals_.packets_received++;
    if (type >= PACKET_TYPE_COUNT) {
        protocol_error(b, "unknown packet type");
        return;
    }
    switch (type) {
    case PACKET_AVAILABLE_PACKET_TYPES:
        if (b.state != BOT_NEGOTIATING) {
            protocol_error(b, "packet types offered twice");
            return;
        }
        // Take every type the server offers.
        queue_frame(b, PACKET_SELECT_PACKET_TYPES, std::vector<uint8_t>(p, p + length));
        b.state = BOT_SELECTED;
        return;
    case PACKET_MENU_RESET:
        // Only an empty reset that arrives after selection triggers the login; any other reset is
        // ignored.
        if (b.state == BOT_SELECTED && length == 0)
            send_login(b);
        return;
    case PACKET_DISCONNECT: {
        // The reason is byte 0 and the text starts at byte 2; -1 is printed when the payload is
        // empty.
        std::string text = length > 2 ? std::string(reinterpret_cast<const char *>(p + 2), length - 2) : "";
        if (!stopping_ && !opt_.quiet)
            fprintf(stderr, "bot %d: server says goodbye (reason %d): %s\n", b.index, length ? p[0] : -1,
                    text.c_str());
        // A goodbye during shutdown counts as expected; any other counts as a disconnect.
        close_bot(b, stopping_);
        return;
    }
    case PACKET_IDLE_PING:
        // Answered as the game client answers it: the server counts a silent connection as dead.
        queue_frame(b, PACKET_IDLE_PING, {});
        return;
    case PACKET_PING_REQUEST: {
        // Every ping request is echoed unchanged. A 'U' payload that arrives while loading also
        // marks the join.
        queue_frame(b, PACKET_PING_RESPONSE, std::vector<uint8_t>(p, p + length));
        if (length == 1 && p[0] == 'U' && b.state == BOT_LOADING) {
            double now = now_seconds();
            // With --no-inflate no stream end is ever seen, so the stream is closed here, and the
            // map time is taken from the last data frame, not from now.
            if (opt_.no_inflate && b.stream_live && !b.stream_done) {
                // Loading ended: the stream's last byte came with the last map data frame.
                b.stream_done = true;
                if (b.stream_bytes == 0)
                    protocol_error(b, "no map data before loading ended");
                else
                    totals_.map.add(b.last_map_data - b.login_time);
            } else if (!b.stream_done || b.inflated != b.expected) {
                protocol_error(b, "map stream incomplete when loading ended");
            }
            totals_.joined++;
            totals_.join.add(now - b.login_time);
            double run_time = now - started_;
            if (totals_.first_join < 0)
                totals_.first_join = run_time;
            totals_.last_join = run_time;
            b.state = BOT_PLAYING;
            // The arrival position comes from the last PACKET_MOVE_PLAYER. It is the centre of the
            // walk and the base of the build cell.
            b.home_x = b.x, b.home_y = b.y, b.home_z = b.z;
            // Random offsets spread each bot's first move, chat, edit and ping over one interval,
            // so bots that join together do not act in lockstep. The 0.001 floor avoids dividing
            // by zero when move_rate is 0.
            std::uniform_real_distribution<double> jitter(0, 1);
            b.next_move = now + jitter(rng_) / std::max(opt_.move_rate, 0.001);
            b.next_chat = now + jitter(rng_) * opt_.chat_interval;
            b.next_edit = now + jitter(rng_) * opt_.edit_interval;
            b.next_ping = now + jitter(rng_) * opt_.ping_interval;
            b.joined_at = now;
        }
        return;
    }
    case PACKET_PING_RESPONSE: {
        // The server's answer to one of our pings carries our send time back.
        constexpr size_t tag = sizeof PING_TAG - 1;
        // Only this process's own pings match: the tag followed by an 8-byte double holding a
        // now_seconds value. Subtracting that value from now gives the round trip.
        if (length == tag + sizeof(double) && memcmp(p, PING_TAG, tag) == 0) {
            double sent = 0;
            memcpy(&sent, p + tag, sizeof sent);
            totals_.ping.add(now_seconds() - sent);
        }
        return;
    }
    // Starts a new map stream. Any earlier zlib state is released before the struct is zeroed, so
    // a repeated reset leaves nothing behind. expected is left for PACKET_MAP_SETUP to set.
    case PACKET_MAP_TOTAL_RESET:
        if (b.stream_live)
            inflateEnd(&b.stream);
        b.stream = z_stream{};
        if (inflateInit(&b.stream) != Z_OK) {
            protocol_error(b, "inflateInit failed");
            return;
        }
        b.stream_live = true;
        b.stream_done = false;
        b.inflated = 0;
        b.stream_bytes = 0;
        return;
    // Three 16-bit dimensions followed by the 16-bit sea level.
    case PACKET_MAP_SETUP:
        if (length != 8) {
            protocol_error(b, "PACKET_MAP_SETUP is not 8 bytes");
            return;
        }
        b.dimension[0] = get_u16(p), b.dimension[1] = get_u16(p + 2), b.dimension[2] = get_u16(p + 4);
        b.sealevel = get_u16(p + 6);
        // Widened to 64 bits before multiplying, because 65535^3 does not fit in 32 bits.
        b.expected = static_cast<uint64_t>(b.dimension[0]) * b.dimension[1] * b.dimension[2];
        return;
    case PACKET_MAP_TOTAL_DATA:
        map_data(b, p, length);
        return;
    case PACKET_MENU_TEXT: {
        // The death notice: any answer respawns the player.
        static const char died[] = "You died.";
        // The notice text starts at byte 3, and find(...) == 0 means the text begins with the
        // notice. The answer is four zero bytes.
        if (length > 3 && std::string(reinterpret_cast<const char *>(p + 3), length - 3).find(died) == 0) {
            deaths_++;
            queue_frame(b, PACKET_MENU_RESPONSE, {0, 0, 0, 0});
        }
        return;
    }
    case PACKET_MOVE_PLAYER:
        if (length < 20) {
            protocol_error(b, "short PACKET_MOVE_PLAYER");
            return;
        }
        // Longer frames are skipped, so only the bot's own position is tracked.
        if (length == 20) { // the bot itself
            b.x = get_float(p), b.y = get_float(p + 4), b.z = get_float(p + 8);
            b.u = get_float(p + 12), b.v = get_float(p + 16);
        }
        return;
    case PACKET_BLOCK_SETUP:
        if (length < 17) {
            protocol_error(b, "short PACKET_BLOCK_SETUP");
            return;
        }
        // The block id is at byte 0 and the name starts at byte 17. The first non-air block is
        // kept until one named stone arrives, and stone then replaces it.
        if (p[0] != BLOCK_AIR) {
            std::string name(reinterpret_cast<const char *>(p + 17), length - 17);
            if (b.build_block < 0 || name == "stone")
                b.build_block = p[0];
        }
        return;
    case PACKET_MAP_MODIFY: {
        if (length < 7) {
            protocol_error(b, "short PACKET_MAP_MODIFY");
            return;
        }
        // A broadcast is matched on cell and block id. It counts for the bot that sent it only in
        // a run with a single bot. The first bot to see it takes the sample and removes the entry,
        // so each edit gives at most one sample.
        auto key = std::make_tuple(get_s16(p), get_s16(p + 2), get_s16(p + 4), static_cast<int>(p[6]));
        auto found = edits_.find(key);
        if (found != edits_.end() && (found->second.first != b.index || opt_.bots == 1)) {
            totals_.edit.add(now_seconds() - found->second.second);
            edits_.erase(found);
        }
        return;
    }
    case PACKET_CHAT_MESSAGE: {
        if (length < 1)
            return;
        std::string text(reinterpret_cast<const char *>(p + 1), length - 1);
        size_t at = text.find(CHAT_TAG);
        if (at == std::string::npos)
            return;
        // strtol stops at the first non-digit. Text with no number gives token 0, which is never
        // issued, because tokens start at 1.
        long token = strtol(text.c_str() + at + strlen(CHAT_TAG), nullptr, 10);
        auto found = chats_.find(token);
        if (found != chats_.end() && (found->second.first != b.index || opt_.bots == 1)) {
            totals_.chat.add(now_seconds() - found->second.second);
            chats_.erase(found);
        }
        return;
    }
    default:
        return;
    }
}

// Reads up to 64 KiB, appends it to input, then hands each complete frame to handle_frame in
// arrival order. A partial frame stays in input for the next read. A recv result of 0 means the
// server closed the connection.
void bot_runner::on_readable(bot &b) {
    uint8_t chunk[READ_CHUNK];
    ssize_t got = recv(b.fd, chunk, sizeof chunk, 0);
    if (got == 0) {
        close_bot(b, stopping_);
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            close_bot(b, stopping_);
        return;
    }
    totals_.bytes_received += static_cast<uint64_t>(got);
    b.input.insert(b.input.end(), chunk, chunk + got);
    size_t position = 0;
    // Parsing stops once a handler has closed the bot.
    while (b.state != BOT_CLOSED && b.input.size() - position >= PACKET_HEADER_SIZE) {
        int type = get_u16(&b.input[position]);
        size_t length = static_cast<size_t>(get_u16(&b.input[position + 2]));
        if (b.input.size() - position < PACKET_HEADER_SIZE + length)
            break;
        handle_frame(b, type, &b.input[position + PACKET_HEADER_SIZE], length);
        position += PACKET_HEADER_SIZE + length;
    }
    // Consumed frames are erased once per read rather than once per frame.
    if (b.state != BOT_CLOSED)
        b.input.erase(b.input.begin(), b.input.begin() + static_cast<long>(position));
}

// The first writable event after a connect reports the connect's result through SO_ERROR, and
// success moves the bot to NEGOTIATING. A failed connect counts as a protocol error, not as a
// disconnect. After that, as much queued output is sent as the socket accepts, and MSG_NOSIGNAL
// stops a closed peer from raising SIGPIPE.
void bot_runner::on_writable(bot &b) {
    if (b.state == BOT_CONNECTING) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            fprintf(stderr, "bot %d: connect failed: %s\n", b.index, strerror(error));
            totals_.protocol_errors++;
            close_bot(b, true);
            return;
        }
        b.state = BOT_NEGOTIATING;
    }
    while (b.output_sent < b.output.size()) {
        ssize_t sent = send(b.fd, b.output.data() + b.output_sent, b.output.size() - b.output_sent, MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                close_bot(b, stopping_);
            break;
        }
        b.output_sent += static_cast<size_t>(sent);
    }
    // The buffer is cleared only when everything has been sent; after a partial send, output_sent
    // is the point to resume from.
    if (b.output_sent == b.output.size()) {
        b.output.clear();
        b.output_sent = 0;
    }
}

// Called for every bot on each loop pass, but it acts only on schedules that are due, so activity
// rates follow the next_* times rather than the loop's speed.
void bot_runner::play(bot &b, double now) {
    if (b.state != BOT_PLAYING)
        return;
    if (b.walker && opt_.move_rate > 0 && now >= b.next_move) {
        // Advances by one period to hold the average rate; at 8 Hz, 10.000 becomes 10.125. A bot
        // more than a period behind restarts from now instead of sending a burst to catch up.
        b.next_move += 1.0 / opt_.move_rate;
        if (b.next_move < now)
            b.next_move = now + 1.0 / opt_.move_rate;
        // Walk in a small circle around the arrival point.
        double angle = now * 0.7 + b.index;
        b.x = b.home_x + static_cast<float>(3 * std::cos(angle));
        b.y = b.home_y + static_cast<float>(3 * std::sin(angle));
        if (opt_.ground)
            b.z = static_cast<float>(b.sealevel);
        b.u = static_cast<float>(std::fmod(angle * 57.3, 360.0));
        std::vector<uint8_t> payload;
        for (float value : {b.x, b.y, b.z, b.u, b.v})
            put_float(payload, value);
        queue_frame(b, PACKET_MOVE_PLAYER, payload);
    }
    if (b.chatter && opt_.chat_interval > 0 && now >= b.next_chat) {
        b.next_chat = now + opt_.chat_interval;
        // The token and its send time go into chats_ in the same step that queues the line, so the
        // latency includes time spent waiting in the queue.
        long token = next_chat_token_++;
        std::string text = std::string(1, '\0') + "hello from " + opt_.name_prefix + std::to_string(b.index) + " " +
                           CHAT_TAG + std::to_string(token);
        chats_[token] = {b.index, now};
        queue_frame(b, PACKET_CHAT_MESSAGE, std::vector<uint8_t>(text.begin(), text.end()));
        totals_.chats_sent++;
    }
    // Three steps for bot 0, one per pass as each falls due: at takeback_at, 1 s later, and 3 s
    // after takeback_at, all counted from its join.
    if (b.index == 0 && opt_.takeback_cell[0] >= 0 && b.takeback_step < 3) {
        // /who, then the cell a second later, then "[ Undo This player's changes ]" two seconds
        // after that (the dialog has opened by then).
        double due = b.joined_at + opt_.takeback_at +
                     (b.takeback_step == 0   ? 0
                      : b.takeback_step == 1 ? 1
                                             : 3);
        if (now >= due) {
            if (b.takeback_step == 0) {
                std::string text = std::string(1, '\0') + "/who";
                queue_frame(b, PACKET_CHAT_MESSAGE, std::vector<uint8_t>(text.begin(), text.end()));
            } else if (b.takeback_step == 1) {
                std::vector<uint8_t> payload;
                put_u16(payload, opt_.takeback_cell[0]), put_u16(payload, opt_.takeback_cell[1]);
                put_u16(payload, opt_.takeback_cell[2]);
                payload.push_back(1);
                payload.push_back(0);
                queue_frame(b, PACKET_MAP_MODIFY, payload);
            } else {
                queue_frame(b, PACKET_MENU_RESPONSE, std::vector<uint8_t>{0, 2, 0, 0});
                if (!opt_.quiet)
                    fprintf(stderr, "bot 0: take-back requested at %.1f s\n", now - started_);
            }
            b.takeback_step++;
        }
    }
    // Every playing bot pings, idle ones too. The payload carries now, so the answer alone gives
    // the round trip.
    if (opt_.ping_interval > 0 && now >= b.next_ping) {
        b.next_ping = now + opt_.ping_interval;
        constexpr size_t tag = sizeof PING_TAG - 1;
        std::vector<uint8_t> payload(tag + sizeof(double));
        memcpy(payload.data(), PING_TAG, tag);
        memcpy(payload.data() + tag, &now, sizeof(double));
        queue_frame(b, PACKET_PING_REQUEST, payload);
    }
    // Building needs a known block type with an id above 0, and an interval above 0.
    if (b.builder && opt_.edit_interval > 0 && b.build_block > 0 && now >= b.next_edit) {
        b.next_edit = now + opt_.edit_interval;
        // Each bot builds on its own cell beside the arrival point, one layer above the ground.
        int x = static_cast<int>(b.home_x) + 2 + (b.index % 16) * 2;
        int y = static_cast<int>(b.home_y) + 2 + (b.index / 16) % 16 * 2;
        int z = b.sealevel + 1;
        // The cell is clamped into the map once its size is known; before PACKET_MAP_SETUP the
        // dimensions are 0 and no clamp applies.
        if (b.dimension[0] > 0) {
            x = std::clamp(x, 0, b.dimension[0] - 1);
            y = std::clamp(y, 0, b.dimension[1] - 1);
            z = std::clamp(z, 0, b.dimension[2] - 1);
        }
        int block = b.placed ? BLOCK_AIR : b.build_block;
        b.placed = !b.placed;
        std::vector<uint8_t> payload;
        put_u16(payload, x), put_u16(payload, y), put_u16(payload, z);
        payload.push_back(static_cast<uint8_t>(block));
        payload.push_back(0);
        // The key is what the server's broadcast should carry back, so handle_frame can match it.
        edits_[std::make_tuple(x, y, z, block)] = {b.index, now};
        queue_frame(b, PACKET_MAP_MODIFY, payload);
        totals_.edits_sent++;
    }
}

// The final report goes to stdout as text. Progress lines go to stderr: rewritten in place with \r
// on a terminal, one per line otherwise. --quiet silences only the progress lines.
void bot_runner::report(double now, bool final_report) {
    double elapsed = now - started_;
    if (final_report) {
        // Ends the last \r progress line, so the final text starts on a fresh line.
        if (isatty(STDERR_FILENO) && !opt_.quiet)
            fputc('\n', stderr);
        fputs(bot_report_text(totals_, elapsed).c_str(), stdout);
        return;
    }
    if (opt_.quiet)
        return;
    if (isatty(STDERR_FILENO))
        fprintf(stderr, "\r%s ", bot_report_line(totals_, elapsed).c_str());
    else
        fprintf(stderr, "%s\n", bot_report_line(totals_, elapsed).c_str());
}

// Resolves the host, loads the salt and assigns roles, then loops: connect the bots that are due,
// run play, poll sockets for up to 2 ms, report. The loop ends at the duration, on a signal, or
// with --stop-when-joined once every bot is settled. Returns 2 on a setup failure, 1 after any
// protocol error, disconnect or bot that never joined, and 0 otherwise.
int bot_runner::run() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(opt_.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        fprintf(stderr, "zav_bot: cannot resolve %s\n", opt_.host.c_str());
        return 2;
    }
    // Only the first resolved IPv4 address is used.
    address_ = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    address_.sin_port = htons(static_cast<uint16_t>(opt_.port));
    freeaddrinfo(found);

    if (!opt_.unsigned_login) {
        FILE *file = fopen(opt_.salt_path.c_str(), "rb");
        size_t got = file ? fread(salt_, 1, SALT_SIZE, file) : 0;
        if (file)
            fclose(file);
        if (got != SALT_SIZE) {
            fprintf(stderr, "zav_bot: cannot read 20 bytes of salt from %s (use --unsigned for servers that "
                            "take local connections)\n",
                    opt_.salt_path.c_str());
            return 2;
        }
    }

    totals_.bots = opt_.bots;
    bots_.resize(static_cast<size_t>(opt_.bots));
    started_ = now_seconds();
    // Rounded to nearest: 0.25 of 10 bots gives 2.5 + 0.5, so 3 idle bots.
    int idle = static_cast<int>(opt_.idle_fraction * opt_.bots + 0.5);
    // The bot that takes back never builds: in who mode each of its edits would be a lookup of
    // its own cell, and the dialog its answer reaches would name itself instead of the player
    // it inspected.
    int not_building = opt_.takeback_cell[0] >= 0 ? 1 : 0;
    // Roles follow the index: the first idle bots only stand, and the builder and chatter counts
    // are taken from the bots after them. For example, with 10 bots, 2 of them idle and --builders
    // 3, bots 2 to 4 build.
    for (int i = 0; i < opt_.bots; i++) {
        bot &b = bots_[static_cast<size_t>(i)];
        b.index = i;
        b.connect_at = started_ + opt_.ramp * i;
        b.walker = i >= idle;
        b.builder = b.walker && i >= not_building &&
                    (opt_.builders < 0 || i - std::max(idle, not_building) < opt_.builders);
        b.chatter = b.walker && (opt_.chatters < 0 || i - idle < opt_.chatters);
    }

    double next_report = started_ + opt_.report_interval;
    double end = started_ + opt_.duration;
    std::vector<pollfd> polls;
    std::vector<bot *> polled;
    while (!g_stop) {
        double now = now_seconds();
        // now is read once per pass and shared by the connects, play and the report.
        if (now >= end || (opt_.stop_when_joined && every_bot_settled()))
            break;
        for (bot &b : bots_) {
            // connect_at is zeroed before trying, so a failed socket or connect is counted once
            // and never retried.
            if (b.fd < 0 && b.state == BOT_CLOSED && b.connect_at > 0 && now >= b.connect_at) {
                b.connect_at = 0; // one attempt per bot
                if (!start_connect(b))
                    totals_.protocol_errors++;
            }
            play(b, now);
        }
        polls.clear();
        polled.clear();
        for (bot &b : bots_) {
            if (b.fd < 0)
                continue;
            short events = POLLIN;
            // POLLOUT is requested only while connecting or with output queued, so an idle socket
            // does not wake the loop.
            if (b.state == BOT_CONNECTING || !b.output.empty())
                events |= POLLOUT;
            polls.push_back(pollfd{b.fd, events, 0});
            polled.push_back(&b);
        }
        if (polls.empty()) {
            // With no open socket, the loop sleeps briefly instead of spinning until the next ramp
            // slot.
            usleep(2000);
        } else if (poll(polls.data(), polls.size(), 2) > 0) {
            for (size_t i = 0; i < polls.size(); i++) {
                bot &b = *polled[i];
                // Writing is handled first so a pending connect completes before any read. POLLERR
                // and POLLHUP go there too, where a failed connect is detected.
                if (polls[i].revents & (POLLOUT | POLLERR | POLLHUP))
                    on_writable(b);
                // on_writable may have closed the bot, so its fd is checked again.
                if (b.fd >= 0 && (polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    on_readable(b);
            }
        }
        if (now >= next_report) {
            report(now, false);
            // Moves by a fixed step to keep the cadence; if the loop falls behind, the overdue
            // reports come one per pass.
            next_report += opt_.report_interval;
        }
    }

    // Leave politely, then let the goodbyes go out.
    stopping_ = true;
    // Taken before the goodbyes, so the final figures cover the run and not the shutdown.
    double stop_time = now_seconds();
    for (bot &b : bots_) {
        if (b.fd < 0)
            continue;
        // Two zero bytes come before the text, matching the layout that handle_frame reads, where
        // the text starts at byte 2.
        std::string text = std::string(2, '\0') + "bot run finished";
        queue_frame(b, PACKET_DISCONNECT, std::vector<uint8_t>(text.begin(), text.end()));
        // A single direct send attempt, with no wait for poll; whatever the socket does not accept
        // is dropped at close.
        on_writable(b);
    }
    // Every bot is closed as expected, so nothing during shutdown counts as a disconnect.
    for (bot &b : bots_)
        close_bot(b, true);

    int missing = totals_.bots - totals_.joined;
    report(stop_time, true);
    if (deaths_ > 0 && !opt_.quiet)
        fprintf(stderr, "zav_bot: %ld death notices answered\n", deaths_);
    if (!opt_.json_path.empty()) {
        FILE *file = fopen(opt_.json_path.c_str(), "w");
        if (!file) {
            fprintf(stderr, "zav_bot: cannot write %s: %s\n", opt_.json_path.c_str(), strerror(errno));
            return 2;
        }
        fputs(bot_report_json(totals_, stop_time - started_).c_str(), file);
        fclose(file);
    }
    if (missing > 0)
        fprintf(stderr, "zav_bot: %d of %d bots never reached the game\n", missing, totals_.bots);
    // Any error, disconnect or bot that never joined gives exit code 1.
    return totals_.protocol_errors > 0 || totals_.disconnects > 0 || missing > 0 ? 1 : 0;
}

void usage() {
    fputs("usage: zav_bot [options]\n"
          "  --host ADDRESS          server address (default 127.0.0.1)\n"
          "  --port N                game port (default 44434)\n"
          "  --bots N                number of bots (default 1, at most 254)\n"
          "  --duration SECONDS      run time; the bots leave by themselves (default 10)\n"
          "  --salt FILE             the server's salt.bin, to sign logins as the portal does\n"
          "  --unsigned              log in unsigned (servers with server.local_connections on)\n"
          "  --move-rate HZ          position updates per second per walking bot (default 8, 0 = none)\n"
          "  --chat-interval S       seconds between chat lines per chatting bot (default 5, 0 = never)\n"
          "  --edit-interval S       seconds between block edits per building bot (default 1, 0 = never)\n"
          "  --builders N            how many bots build (default all walking bots)\n"
          "  --chatters N            how many bots chat (default all walking bots)\n"
          "  --idle-fraction F       share of bots that only stand still (default 0)\n"
          "  --ramp SECONDS          delay between two connects (default 0: all at once)\n"
          "  --report-interval S     seconds between progress reports (default 5)\n"
          "  --json FILE             write the final figures as JSON\n"
          "  --name-prefix TEXT      bot names are TEXT0, TEXT1, ... (default bot)\n"
          "  --uid-base N            user ids are N, N+1, ... (default 100000)\n"
          "  --stop-when-joined      end the run as soon as every bot is in the game\n"
          "  --ground                walk at sea level (the ground of a generated map), where NPCs walk\n"
          "  --no-inflate            count the map stream's bytes, do not inflate them (delivery timing)\n"
          "  --ping-interval S       each bot pings the server every S seconds (default 0: never)\n"
          "  --takeback X,Y,Z        bot 0 takes back the changes of whoever last changed that cell\n"
          "                          (who mode and the journal dialog; bot 0 needs the rank for it)\n"
          "  --takeback-at S         ... S seconds after bot 0 joined (default 10)\n"
          "  --quiet                 no progress lines or per-bot messages\n"
          "Exits 1 when a bot saw a protocol error or an unexpected disconnect, or never joined.\n",
          stderr);
}

// value() consumes the next argument. number() also requires that argument to parse fully with
// strtod and be at least 0. Integer options are cast after their range checks, so a fraction is
// truncated: --bots 2.7 gives 2. Any failure returns false, and main then prints the usage.
bool parse_options(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "zav_bot: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        auto number = [&](const char *name, double &out) {
            const char *text = value(name);
            if (!text)
                return false;
            char *end = nullptr;
            out = strtod(text, &end);
            // Rejects empty text, trailing characters and negative values.
            if (end == text || *end != '\0' || out < 0) {
                fprintf(stderr, "zav_bot: %s wants a number >= 0, not %s\n", name, text);
                return false;
            }
            return true;
        };
        double n = 0;
        const char *text = nullptr;
        if (arg == "--host") {
            if (!(text = value("--host")))
                return false;
            o.host = text;
        } else if (arg == "--port") {
            if (!number("--port", n) || n < 1 || n > 65535)
                return false;
            o.port = static_cast<int>(n);
        } else if (arg == "--bots") {
            if (!number("--bots", n) || n < 1 || n > 254)
                return false;
            o.bots = static_cast<int>(n);
        } else if (arg == "--duration") {
            if (!number("--duration", o.duration))
                return false;
        } else if (arg == "--salt") {
            if (!(text = value("--salt")))
                return false;
            o.salt_path = text;
        } else if (arg == "--unsigned") {
            o.unsigned_login = true;
        } else if (arg == "--move-rate") {
            if (!number("--move-rate", o.move_rate))
                return false;
        } else if (arg == "--chat-interval") {
            if (!number("--chat-interval", o.chat_interval))
                return false;
        } else if (arg == "--edit-interval") {
            if (!number("--edit-interval", o.edit_interval))
                return false;
        } else if (arg == "--builders") {
            // There is no upper bound; a count above the number of walking bots simply makes all
            // of them build.
            if (!number("--builders", n))
                return false;
            o.builders = static_cast<int>(n);
        } else if (arg == "--chatters") {
            if (!number("--chatters", n))
                return false;
            o.chatters = static_cast<int>(n);
        } else if (arg == "--idle-fraction") {
            if (!number("--idle-fraction", o.idle_fraction) || o.idle_fraction > 1)
                return false;
        } else if (arg == "--ramp") {
            if (!number("--ramp", o.ramp))
                return false;
        } else if (arg == "--report-interval") {
            if (!number("--report-interval", o.report_interval) || o.report_interval <= 0)
                return false;
        } else if (arg == "--json") {
            if (!(text = value("--json")))
                return false;
            o.json_path = text;
        } else if (arg == "--name-prefix") {
            if (!(text = value("--name-prefix")))
                return false;
            o.name_prefix = text;
            // A 20-character prefix plus an index of at most three digits fits in the 24 name
            // bytes of the login.
            if (o.name_prefix.empty() || o.name_prefix.size() > 20) {
                fprintf(stderr, "zav_bot: the name prefix takes 1 to 20 characters\n");
                return false;
            }
        } else if (arg == "--uid-base") {
            if (!number("--uid-base", n) || n < 1 || n > 2000000000)
                return false;
            o.uid_base = static_cast<int>(n);
        } else if (arg == "--ping-interval") {
            if (!number("--ping-interval", o.ping_interval) || o.ping_interval < 0)
                return false;
        } else if (arg == "--takeback") {
            // All three numbers are required. A negative x leaves take-back off, because run and
            // play test takeback_cell[0] >= 0.
            if (!(text = value("--takeback")) ||
                sscanf(text, "%d,%d,%d", &o.takeback_cell[0], &o.takeback_cell[1], &o.takeback_cell[2]) != 3)
                return false;
        } else if (arg == "--takeback-at") {
            if (!number("--takeback-at", o.takeback_at))
                return false;
        } else if (arg == "--stop-when-joined") {
            o.stop_when_joined = true;
        } else if (arg == "--no-inflate") {
            o.no_inflate = true;
        } else if (arg == "--ground") {
            o.ground = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            exit(0);
        } else {
            fprintf(stderr, "zav_bot: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // A salt path is required unless --unsigned is given; run() then requires exactly 20 bytes
    // from that file.
    if (!o.unsigned_login && o.salt_path.empty()) {
        fprintf(stderr, "zav_bot: give --salt FILE to sign logins, or --unsigned\n");
        return false;
    }
    return true;
}

} // namespace

// Exits 2 on bad options; otherwise the exit code is whatever run() returns.
int main(int argc, char **argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        usage();
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // A write to a closed socket then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    bot_runner runner(o);
    return runner.run();
}
