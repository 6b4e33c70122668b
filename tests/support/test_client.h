// The end-to-end test support: a server process in a temporary home, and a protocol client.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zav_test {

// One frame received from the server.
struct frame {
    int type;
    std::vector<uint8_t> payload;
};

// The type set a well-behaved client selects: every type the server offers by default.
std::vector<uint8_t> full_type_selection();
// Builds a frame: u16 type, u16 payload length (little-endian), payload.
std::vector<uint8_t> frame_encode(int type, const std::vector<uint8_t> &payload);
// A free TCP port on the loopback interface (probed by binding port 0).
int free_loopback_port();

// A PACKET_AUTHENTICATE payload signed as the server portal signs it: the name (at most 24
// bytes, NUL-padded), the uid and the stamp (little-endian), then SHA-1 of the 20-byte salt
// followed by those first 32 bytes. 52 bytes.
std::vector<uint8_t> authenticate_payload_sign(const uint8_t *salt, const std::string &name, int32_t uid,
                                               uint32_t stamp);
// The same with the salt read from a salt.bin file and the current time as stamp; empty when the
// file does not hold 20 bytes.
std::vector<uint8_t> authenticate_payload_from_salt_file(const std::string &salt_path, const std::string &name,
                                                         int32_t uid);

// The real zav_server, copied into a fresh temporary home (it works in its own directory) and
// configured through config.txt to listen on a free loopback port. Standard output and error
// go to files next to the home, so the home holds only what the server itself creates.
class server_process {
  public:
    struct options {
        bool write_config = true;     // write config.txt with the chosen port
        bool create_logs = true;      // pre-create logs/ so the very first run has a log file
        int port = 0;                 // the game port to configure; 0 picks a free one
        // With write_config: copy the bundled palette "textures" into the home and give the
        // server a small map (maps/default.map, loaded by config.txt), so it can go online.
        bool install_world = true;
        bool stdin_pipe = false;      // keep a pipe to the server's standard input (the console)
        // With write_config: more lines for config.txt (written before the map is loaded). The
        // status page is off unless one of them sets server.status_address.
        std::vector<std::string> config_lines;
    };

    server_process();
    explicit server_process(const options &settings);
    ~server_process();
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    // Starts the server with extra arguments; with `wait_listening`, returns once the port
    // accepts connections. false when it could not start or exited first.
    bool start(const std::vector<std::string> &arguments = {}, bool wait_listening = true);
    // Waits for the process to end on its own; its exit status, or -1 after `seconds`.
    int wait_exit(double seconds);
    // Sends `signal_number` (SIGTERM by default), then waits at most `seconds` for the exit;
    // the exit status (negative signal number when killed by one), or -1 on time-out (the
    // process is then killed).
    int stop(double seconds = 60, int signal_number = SIGTERM);
    bool running() const { return pid_ > 0; }
    // Exit status of the ended process (negative signal number when killed), -1 before.
    int exit_status() const { return exit_status_; }
    // Copies the bundled palette "textures" into the home and writes a small maps/default.map,
    // for tests that write their own config.txt: its line "/map_load default.map" then lets
    // the server go online. false when the map could not be written.
    bool install_small_world();
    // Writes to the server's standard input (options::stdin_pipe); false when it cannot.
    bool write_stdin(const std::string &text);
    // Closes the pipe to the server's standard input: the console sees the end of its input.
    void close_stdin();
    // Waits until standard output contains `text`; false after `seconds`.
    bool wait_for_stdout(const std::string &text, double seconds) const;
    // Waits until the log file contains `text`; false after `seconds`.
    bool wait_for_log(const std::string &text, double seconds) const;
    // Waits until the file below the home contains `text` (files the server's writer thread
    // puts in place a moment after the change); false after `seconds`.
    bool wait_for_home_file(const std::string &relative, const std::string &text, double seconds) const;

    int port() const { return port_; }
    const std::string &home() const { return home_; }
    // Whole text of a file below the home (empty when missing).
    std::string read_home_file(const std::string &relative) const;
    std::string log_text() const { return read_home_file("logs/log.txt"); }
    std::string stdout_text() const;
    std::string stderr_text() const;
    // Names of the entries directly in the home, sorted.
    std::vector<std::string> home_entries() const;
    static constexpr const char *binary_name = "zav_server";

  private:
    std::string root_;   // holds home/ and the captured output
    std::string home_;
    int port_ = 0;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    bool stdin_pipe_ = false;
    int stdin_fd_ = -1; // our end of the pipe to the server's standard input
};

// A protocol client on 127.0.0.1 with blocking sends and deadline-bounded receives.
class test_client {
  public:
    test_client() = default;
    ~test_client();
    test_client(const test_client &) = delete;
    test_client &operator=(const test_client &) = delete;

    bool connect(int port, double seconds = 10);
    void close();
    bool send_raw(const void *data, size_t length, double seconds = 10);
    bool send_raw(const std::vector<uint8_t> &bytes) { return send_raw(bytes.data(), bytes.size()); }
    bool send_frame(int type, const std::vector<uint8_t> &payload = {});

    // The next frame, waiting at most `seconds`; nullopt on time-out or when the server closed.
    std::optional<frame> receive(double seconds);
    // Receives until a frame of `type` arrives; its payload, or nullopt. Every frame received
    // on the way stays in `received`.
    std::optional<std::vector<uint8_t>> wait_for(int type, double seconds);
    // Waits until the server closes the connection; true when it did within `seconds`.
    bool wait_closed(double seconds);
    // Receives PACKET_AVAILABLE_PACKET_TYPES, selects `selection`, expects the empty
    // PACKET_MENU_RESET. true on success.
    bool negotiate(const std::vector<uint8_t> &selection, double seconds = 10);

    bool closed_by_server() const { return eof_; }
    std::vector<frame> received;

  private:
    // Reads what arrives within `seconds` into the buffer; false on time-out, error or EOF.
    bool fill(double seconds);
    std::optional<frame> take_frame();

    int fd_ = -1;
    bool eof_ = false;
    std::vector<uint8_t> buffer_;
};

} // namespace zav_test
