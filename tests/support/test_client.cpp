// The end-to-end test support: server process fixture and protocol client.
#include "support/test_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/easy.h"
#include "core/sha1.h"
#include "world/map.h"
#include "world/map_internal.h"

#ifndef ZAV_SERVER_BINARY
#error "ZAV_SERVER_BINARY must name the server executable"
#endif

namespace fs = std::filesystem;

namespace zav_test {

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point deadline_after(double seconds) {
    return clock_type::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Whole milliseconds left before the deadline, truncated and clamped at 0, so 0.9 ms left gives 0
// and a poll with it returns at once; callers treat 0 as expired.
int milliseconds_until(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// A missing or unreadable file gives the same empty string as an empty file, which the wait_for_*
// loops treat as "text not there yet".
std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes a small flat map (64 x 64 x 32, palette "textures") as maps/<file> below `home`.
bool write_small_map(const std::string &home, const char *file) {
    // The error from creating maps/ is not checked; when the directory cannot be made, map_save
    // below is what fails.
    std::error_code error;
    fs::create_directory(home + "/maps", error);
    auto map = std::make_unique<map_struct>();
    _strncpy(map->file, file, sizeof map->file);
    _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
    _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
    map->dimension_x = 64;
    map->dimension_y = 64;
    map->dimension_z = 32;
    map->sealevel = 16;
    map->scale = 1.0f;
    map->spawn_x = 32;
    map->spawn_y = 32;
    map->spawn_z = 20;
    map->grass_block = map->dirt_block = map->border_block = 1;
    // 64 * 64 * 32 = 131072 bytes, one per block.
    map->data_length = 64 * 64 * 32;
    map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
    if (map->data == nullptr)
        return false;
    memset(map->data, MAP_BLOCK_AIR, map->data_length);
    // The first 64 * 64 * 15 = 61440 bytes become block 1 and the remaining 69632 stay air.
    memset(map->data, 1, 64 * 64 * 15);
    // map_save writes below the working directory.
    std::string previous = fs::current_path(error).string();
    bool saved = false;
    // If the change into the home fails, nothing is saved and the result stays false.
    if (chdir(home.c_str()) == 0) {
        saved = map_save(map.get()) == 1;
        // Failing to return to the previous directory also makes the result false, even when the
        // map was saved.
        if (chdir(previous.c_str()) != 0)
            saved = false;
    }
    // The block data is released whether or not the save worked; the map_struct itself goes with
    // the unique_ptr.
    map_data_free(map.get());
    return saved;
}

} // namespace

// Seven bytes that negotiate sends as the payload of the selection frame (type 1).
std::vector<uint8_t> full_type_selection() { return {0xFF, 0xDF, 0xFF, 0x3B, 0xFF, 0xEC, 0x03}; }

// Example: type 0x0120 with a 3-byte payload gives 20 01 03 00 followed by the payload. Only the
// low 16 bits of the size fit the header, so payloads must stay under 65536 bytes.
std::vector<uint8_t> frame_encode(int type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> bytes;
    bytes.reserve(payload.size() + 4);
    bytes.push_back(static_cast<uint8_t>(type));
    bytes.push_back(static_cast<uint8_t>(type >> 8));
    bytes.push_back(static_cast<uint8_t>(payload.size()));
    bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// `salt` must point to at least 20 bytes. A name longer than 24 bytes is cut, and a shorter one is
// NUL-padded because the vector starts zeroed.
std::vector<uint8_t> authenticate_payload_sign(const uint8_t *salt, const std::string &name, int32_t uid,
                                               uint32_t stamp) {
    constexpr size_t name_size = 24, salt_size = 20, signed_size = 32;
    std::vector<uint8_t> payload(signed_size, 0);
    std::memcpy(payload.data(), name.data(), std::min(name.size(), name_size));
    // The cast keeps the two's-complement bits, so uid -1 is sent as FF FF FF FF.
    uint32_t uid_bits = static_cast<uint32_t>(uid);
    for (int i = 0; i < 4; i++) {
        payload[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(uid_bits >> (8 * i));
        payload[28 + static_cast<size_t>(i)] = static_cast<uint8_t>(stamp >> (8 * i));
    }
    // The digest covers 20 salt bytes followed by the 32 payload bytes (52 bytes hashed) and is
    // appended after those 32 bytes.
    std::vector<uint8_t> signed_data(salt, salt + salt_size);
    signed_data.insert(signed_data.end(), payload.begin(), payload.end());
    uint8_t digest[SHA1_SIZE];
    sha1(digest, signed_data.data(), signed_data.size());
    payload.insert(payload.end(), digest, digest + SHA1_SIZE);
    return payload;
}

std::vector<uint8_t> authenticate_payload_from_salt_file(const std::string &salt_path, const std::string &name,
                                                         int32_t uid) {
    std::ifstream in(salt_path, std::ios::binary);
    uint8_t salt[20];
    // A file shorter than 20 bytes fails the read and gives an empty payload; bytes after the 20th
    // are ignored.
    if (!in.read(reinterpret_cast<char *>(salt), sizeof salt))
        return {};
    return authenticate_payload_sign(salt, name, uid, static_cast<uint32_t>(time(nullptr)));
}

// The kernel picks a port for the bind to port 0. The socket is closed before returning, so
// nothing holds the port afterwards. 0 means the probe failed.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// ---- server_process -----------------------------------------------------------------------

server_process::server_process() : server_process(options{}) {}

// When mkdtemp fails, root_ and home_ stay empty, and start then refuses to run.
server_process::server_process(const options &settings) {
    char pattern[] = "/tmp/zav_e2e_XXXXXX";
    if (!mkdtemp(pattern))
        return;
    root_ = pattern;
    home_ = root_ + "/home";
    fs::create_directory(home_);
    // The server works in the directory of its executable, so it runs from a copy.
    std::error_code error;
    // Copy and permission errors are not reported here. A missing binary shows up later when execv
    // fails in the child, which exits with 127.
    fs::copy_file(ZAV_SERVER_BINARY, home_ + "/" + binary_name, error);
    fs::permissions(home_ + "/" + binary_name, fs::perms::owner_all, fs::perm_options::add, error);
    if (settings.create_logs)
        fs::create_directory(home_ + "/logs", error);
    // The chosen port is written into config.txt, so it must be fixed before the file is written.
    port_ = settings.port ? settings.port : free_loopback_port();
    if (settings.write_config) {
        std::ofstream config(home_ + "/config.txt", std::ios::binary);
        config << "# test configuration\r\n";
        config << "/set server.external_address 127.0.0.1:" << port_ << "\r\n";
        // A closed local port: the interface discovery fails at once instead of looking up
        // the real server list.
        config << "/set server.announce_server 127.0.0.1:" << free_loopback_port() << "\r\n";
        config << "/set server.status_address off\r\n";
        for (const std::string &line : settings.config_lines)
            config << line << "\r\n";
        // The map_load line is written only when the map was saved, so a failed install leaves the
        // server without a map.
        if (settings.install_world && install_small_world())
            config << "/map_load default.map\r\n";
    }
    // Only remembered here; the pipe itself is made in start.
    stdin_pipe_ = settings.stdin_pipe;
}

// Closes the console pipe first, then kills and reaps any child, so no zombie outlives the
// fixture. Setting ZAV_TEST_KEEP_HOME leaves the whole root on disk.
server_process::~server_process() {
    close_stdin();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!root_.empty() && !getenv("ZAV_TEST_KEEP_HOME")) {
        std::error_code error;
        fs::remove_all(root_, error);
    }
}

bool server_process::start(const std::vector<std::string> &arguments, bool wait_listening) {
    // No second start while a child runs, and no start without a home.
    if (home_.empty() || pid_ > 0)
        return false;
    std::string binary = home_ + "/" + binary_name;
    std::string out_path = root_ + "/stdout.txt";
    std::string err_path = root_ + "/stderr.txt";
    // argv[0] is the full path of the copy in the home; the caller's arguments follow it.
    std::vector<std::string> argument_text{binary};
    argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : argument_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int stdin_pair[2] = {-1, -1};
    // O_CLOEXEC closes both pipe ends in the child at exec. dup2 onto descriptor 0 clears that
    // flag for the copy, so only standard input survives.
    if (stdin_pipe_ && pipe2(stdin_pair, O_CLOEXEC) != 0)
        return false;
    pid_t child = fork();
    if (child < 0) {
        if (stdin_pipe_) {
            ::close(stdin_pair[0]);
            ::close(stdin_pair[1]);
        }
        return false;
    }
    if (child == 0) {
        // Without a pipe, standard input is /dev/null, so the console sees end of input at once.
        int in = stdin_pipe_ ? stdin_pair[0] : open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The server's own directory is not the test's: start it elsewhere to prove it moves.
        if (chdir(root_.c_str()) != 0)
            _exit(127);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    pid_ = child;
    if (stdin_pipe_) {
        ::close(stdin_pair[0]);
        stdin_fd_ = stdin_pair[1];
    }
    if (!wait_listening)
        return true;

    // The 60-second limit is fixed, whatever the server is asked to do.
    auto deadline = deadline_after(60);
    while (clock_type::now() < deadline) {
        int status = 0;
        // An early exit ends the wait. It is stored as the exit code (3 stays 3) or as the
        // negative signal (SIGSEGV gives -11).
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return false;
        }
        // A fresh probe each round, allowed 1 second to connect; its destructor closes the
        // connection before the next try.
        test_client probe;
        if (probe.connect(port_, 1))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls every 10 ms. When the child is already reaped, the stored status is returned again.
int server_process::wait_exit(double seconds) {
    if (pid_ <= 0)
        return exit_status_;
    auto deadline = deadline_after(seconds);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exit_status_;
        }
        if (clock_type::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// After a time-out the child is killed and reaped here, but the call still returns -1 and
// exit_status_ is not updated.
int server_process::stop(double seconds, int signal_number) {
    if (pid_ <= 0)
        return exit_status_;
    kill(pid_, signal_number);
    int status = wait_exit(seconds);
    if (status == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        int ignored = 0;
        waitpid(pid_, &ignored, 0);
        pid_ = -1;
    }
    return status;
}

// ZAV_SOURCE_DIR must name the source tree. skip_existing keeps palette files already in the home,
// and copy errors are ignored, so the result reflects only the map.
bool server_process::install_small_world() {
    std::error_code error;
    fs::copy(std::string(ZAV_SOURCE_DIR) + "/data/textures", home_ + "/textures",
             fs::copy_options::recursive | fs::copy_options::skip_existing, error);
    return write_small_map(home_, "default.map");
}

bool server_process::write_stdin(const std::string &text) {
    if (stdin_fd_ < 0)
        return false;
    // A server that has already exited must fail the write, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    // Partial writes are continued and EINTR is retried. A zero or failed write stops with false.
    while (done < text.size()) {
        ssize_t sent = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Safe to call repeatedly; later calls do nothing.
void server_process::close_stdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

// Rereads the whole file every 20 ms and checks at least once, even with `seconds` 0.
bool server_process::wait_for_stdout(const std::string &text, double seconds) const {
    auto deadline = deadline_after(seconds);
    while (stdout_text().find(text) == std::string::npos) {
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string server_process::read_home_file(const std::string &relative) const {
    return read_whole(home_ + "/" + relative);
}

// Same polling as wait_for_stdout, on logs/log.txt below the home.
bool server_process::wait_for_log(const std::string &text, double seconds) const {
    auto deadline = deadline_after(seconds);
    while (log_text().find(text) == std::string::npos) {
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Same polling on any file below the home; a file that does not exist yet reads as empty and keeps
// the wait going.
bool server_process::wait_for_home_file(const std::string &relative, const std::string &text,
                                        double seconds) const {
    auto deadline = deadline_after(seconds);
    while (read_home_file(relative).find(text) == std::string::npos) {
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Both captures sit in the root, outside the home, so they never appear in home_entries.
std::string server_process::stdout_text() const { return read_whole(root_ + "/stdout.txt"); }
std::string server_process::stderr_text() const { return read_whole(root_ + "/stderr.txt"); }

// Lists only the top level of the home. A missing home yields an empty list through the error
// code.
std::vector<std::string> server_process::home_entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(home_, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- test_client --------------------------------------------------------------------------

test_client::~test_client() { close(); }

// Drops any earlier connection first. The socket stays non-blocking afterwards, so every send and
// receive below waits through poll.
bool test_client::connect(int port, double seconds) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    int no_delay = 1;
    // Small frames go out at once instead of being held back by Nagle's algorithm.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    // A loopback connect can succeed immediately, which skips the poll; otherwise SO_ERROR tells
    // whether the pending connect worked.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return false;
        }
        pollfd entry{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&entry, 1, static_cast<int>(seconds * 1000)) != 1 ||
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close();
            return false;
        }
    }
    // Resets the received history and the byte buffer only after a successful connect.
    eof_ = false;
    buffer_.clear();
    received.clear();
    return true;
}

// Keeps `received` and the buffer, so frames taken before the close can still be inspected.
void test_client::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// One deadline covers the whole send, not each chunk.
bool test_client::send_raw(const void *data, size_t length, double seconds) {
    if (fd_ < 0)
        return false;
    auto deadline = deadline_after(seconds);
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
        ssize_t count = send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd entry{fd_, POLLOUT, 0};
        if (poll(&entry, 1, milliseconds_until(deadline)) <= 0)
            return false;
    }
    return true;
}

bool test_client::send_frame(int type, const std::vector<uint8_t> &payload) {
    return send_raw(frame_encode(type, payload));
}

// Returns true after the first successful recv, even if it holds only part of a frame; callers
// loop until take_frame succeeds.
bool test_client::fill(double seconds) {
    if (fd_ < 0 || eof_)
        return false;
    auto deadline = deadline_after(seconds);
    for (;;) {
        uint8_t chunk[65536];
        ssize_t count = recv(fd_, chunk, sizeof chunk, 0);
        if (count > 0) {
            buffer_.insert(buffer_.end(), chunk, chunk + count);
            return true;
        }
        // Once EOF or a hard error is seen, eof_ makes every later call fail at once.
        if (count == 0) {
            eof_ = true;
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            eof_ = true;
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        int wait = milliseconds_until(deadline);
        // A deadline already reached returns false without polling.
        if (wait == 0 || poll(&entry, 1, wait) <= 0)
            return false;
    }
}

// Example: the buffer 05 00 02 00 AA BB yields type 5 with payload AA BB and drops 6 bytes.
// Incomplete data stays buffered for the next call.
std::optional<frame> test_client::take_frame() {
    if (buffer_.size() < 4)
        return std::nullopt;
    size_t length = buffer_[2] | (buffer_[3] << 8);
    if (buffer_.size() < length + 4)
        return std::nullopt;
    frame result{buffer_[0] | (buffer_[1] << 8), std::vector<uint8_t>(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<long>(length))};
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<long>(length));
    return result;
}

// Frames already buffered come out without touching the socket. Each one returned is also appended
// to `received`.
std::optional<frame> test_client::receive(double seconds) {
    auto deadline = deadline_after(seconds);
    for (;;) {
        if (auto next = take_frame()) {
            received.push_back(*next);
            return next;
        }
        double left = std::chrono::duration<double>(deadline - clock_type::now()).count();
        if (left <= 0 || !fill(left))
            return std::nullopt;
    }
}

// Frames of other types are skipped, but receive has already recorded them in `received`.
std::optional<std::vector<uint8_t>> test_client::wait_for(int type, double seconds) {
    auto deadline = deadline_after(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - clock_type::now()).count();
        if (left <= 0)
            return std::nullopt;
        auto next = receive(left);
        if (!next)
            return std::nullopt;
        if (next->type == type)
            return next->payload;
    }
}

// Keeps taking whole frames while reading, so everything sent before the close ends up in
// `received`. A fill that fails because of EOF ends the loop with true.
bool test_client::wait_closed(double seconds) {
    auto deadline = deadline_after(seconds);
    while (!eof_) {
        double left = std::chrono::duration<double>(deadline - clock_type::now()).count();
        if (left <= 0)
            return false;
        if (!fill(left) && !eof_)
            return false;
        while (auto next = take_frame())
            received.push_back(*next);
    }
    return true;
}

// A frame of type 32 with a non-empty payload counts as failure, as does a time-out at either
// wait.
bool test_client::negotiate(const std::vector<uint8_t> &selection, double seconds) {
    if (!wait_for(0, seconds))
        return false;
    if (!send_frame(1, selection))
        return false;
    auto reset = wait_for(32, seconds);
    return reset && reset->empty();
}

} // namespace zav_test
