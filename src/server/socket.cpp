// The socket layer over POSIX sockets: IPv4 TCP, poll for readiness, no SIGPIPE.
#include "server/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/session.h"
#include "users/user.h"

// Written only by socket_listener_bind and socket_listener_unbind; -1 means no listener is open.
int g_bind_socket = -1;

namespace {

// Seconds socket_connect waits for the connection to complete, counted from just before connect()
// is called.
constexpr int CONNECT_LIMIT_SECONDS = 7;

// Per thread, so a connect attempt on one thread cannot overwrite the reason another thread's
// attempt failed.
thread_local char connect_error[128] = "";

// A null text clears the message instead of being copied.
void connect_error_set(const char *text) {
    _strncpy(connect_error, text != nullptr ? text : "", sizeof connect_error);
}
// Per-step readiness limit in seconds used by socket_send_all and socket_recv_all when the caller
// passes 0.
constexpr int TRANSFER_LIMIT_DEFAULT = 20;
// Longest host text socket_connect keeps; its local buffer adds one byte for the terminator.
constexpr size_t HOST_TEXT_MAX = 1023;

// Owns a socket until released, so every early return closes it.
class socket_handle {
  public:
    // Takes ownership of fd, which may already be -1 from a failed socket() call; socket_close
    // then ignores it.
    explicit socket_handle(int fd) : fd_(fd) {}
    ~socket_handle() { socket_close(fd_); }
    socket_handle(const socket_handle &) = delete;
    socket_handle &operator=(const socket_handle &) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor's socket_close
    // does nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Milliseconds left until `deadline` (easy_time seconds), never negative.
int milliseconds_left(double deadline) {
    // Rounds up by one millisecond so poll does not wake just before the deadline: 0.0004 s left
    // gives 0 + 1 = 1 ms, and a passed deadline gives 0, an immediate check.
    double left = deadline - easy_time();
    return left <= 0 ? 0 : static_cast<int>(left * 1000.0) + 1;
}

// Waits until the socket is ready for `events`; 1 ready, 0 time-out, -1 error.
int socket_wait(int socket, short events, int seconds) {
    pollfd entry{socket, events, 0};
    for (;;) {
        // An interrupted poll is retried with the full limit again; 0 is a time-out and a negative
        // result any other failure, both passed back as they are.
        int result = poll(&entry, 1, seconds * 1000);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return result;
        return 1;
    }
}

} // namespace

int socket_initialize() {
    // Writes to a vanished peer report EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

int socket_set_nonblocking(int socket) {
    // Reads the current flags first so that only O_NONBLOCK changes and the other file status
    // flags are kept.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return 0;
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0 ? 1 : 0;
}

int socket_set_blocking(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return 0;
    return fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 1 : 0;
}

void socket_close(int socket) {
    if (socket >= 0)
        close(socket);
}

int socket_bind(const char *address, int port) {
    log_printf(nullptr, LOG_DEBUG, "Listen on %s:%i", address, port);
    // SOCK_CLOEXEC keeps the listener from leaking into any child process started by exec.
    socket_handle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        fprintf(stderr, "Unable to bind to address: %s\n", strerror(errno));
        return -1;
    }
    int reuse = 1;
    // Lets the port be bound again right after a restart while earlier connections still linger in
    // TIME_WAIT; a failure here is ignored.
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 0 without setting errno for text that is not a dotted IPv4 address, so
    // EINVAL supplies the message text.
    if (inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        fprintf(stderr, "Unable to bind to address: %s\n", strerror(EINVAL));
        return -1;
    }
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fprintf(stderr, "Unable to bind to address: %s\n", strerror(errno));
        return -1;
    }
    // A queue of pending connections, so that many players joining at once wait for the main
    // loop to accept them instead of having their connection attempts dropped.
    if (listen(listener.get(), SOCKET_LISTEN_BACKLOG) != 0) {
        fprintf(stderr, "Unable to listen on socket: : %s\n", strerror(errno));
        return -1;
    }
    // Non-blocking so the main loop's accept returns at once when no connection is pending; a
    // failure here is not checked.
    socket_set_nonblocking(listener.get());
    return listener.release();
}

int socket_listener_port() {
    // The last ':' is taken, so "host:25565" gives 25565; without a colon the built-in default
    // port is used.
    const char *colon = strrchr(config.external_address, ':');
    if (!colon)
        return GAME_PORT_DEFAULT;
    return atoi(colon + 1);
}

int socket_listener_bind() {
    int port = socket_listener_port();
    g_bind_socket = -1;
    g_bind_socket = socket_bind("0.0.0.0", port);
    if (g_bind_socket == -1) {
        log_printf(nullptr, LOG_ERROR,
                   "The port %i may be in use by another program, or perhaps\nyou have another server running?\n",
                   port);
        return 0;
    }
    // The announcement goes to the console session in slot 0.
    user_message(&user[0], 0, "Waiting for connections on port %i", port);
    return 1;
}

int socket_listener_unbind() {
    if (g_bind_socket != -1)
        socket_close(g_bind_socket);
    g_bind_socket = -1;
    return 1;
}

int socket_accept(char *address, size_t address_size, int listener) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    // accept4 marks the new socket close-on-exec in the same call that creates it.
    int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    socket_set_nonblocking(fd);
    // Small packets (an edit, a chat line) go out at once instead of waiting for the client's
    // delayed acknowledgement of the previous segment.
    int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    if (address && address_size > 0) {
        uint8_t bytes[4];
        memcpy(bytes, &peer.sin_addr.s_addr, sizeof bytes);
        socket_inet_ntop(bytes, address, address_size);
    }
    return fd;
}

int socket_connect(const char *host, int default_port, sockaddr_in *peer) {
    char name[HOST_TEXT_MAX + 1];
    _strncpy(name, host ? host : "", sizeof name);
    int port = default_port;
    // The port follows the last ':' and the name is cut there: "host:25565" looks up "host" on
    // port 25565.
    if (char *colon = strrchr(name, ':')) {
        *colon = '\0';
        port = atoi(colon + 1);
        log_printf(nullptr, LOG_DEBUG, "socket_connect: %s:%i", name, port);
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    connect_error_set("");
    // Only the host name is resolved; the port is set on the chosen address afterwards. EAI_SYSTEM
    // means the reason is in errno rather than in gai_strerror.
    int status = getaddrinfo(name, nullptr, &hints, &found);
    if (status != 0) {
        connect_error_set(status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status));
        log_printf(nullptr, LOG_DEBUG, "gethostbyname() failed (%i)\n", status);
        return -1;
    }
    sockaddr_in remote{};
    bool have_address = false;
    // Takes the first IPv4 entry large enough to hold a sockaddr_in; any further entries are
    // ignored.
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof remote) {
            memcpy(&remote, entry->ai_addr, sizeof remote);
            have_address = true;
            break;
        }
    }
    freeaddrinfo(found);
    if (!have_address) {
        connect_error_set("no IPv4 address");
        log_printf(nullptr, LOG_DEBUG, "gethostbyname has no IP for %s: %s\n", name, "no IPv4 address");
        return -1;
    }
    remote.sin_port = htons(static_cast<uint16_t>(port));

    // From here on each early return closes the socket through the handle's destructor.
    socket_handle connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.get() < 0) {
        int error = errno;
        connect_error_set(strerror(error));
        log_printf(nullptr, LOG_DEBUG, "Connection to %s failed. %i %s\n", name, error, strerror(error));
        return -1;
    }
    int no_delay = 1;
    setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    // Non-blocking so connect cannot hang past CONNECT_LIMIT_SECONDS; the socket is made blocking
    // again after success.
    socket_set_nonblocking(connection.get());

    // A non-blocking connect reports EINPROGRESS; the outcome arrives as writability plus
    // SO_ERROR. Any failure, or no answer within the limit, ends the attempt.
    double deadline = easy_time() + CONNECT_LIMIT_SECONDS;
    int error = 0;
    if (connect(connection.get(), reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR || error == EALREADY) {
            // Preset so that a poll that ends without readiness, a time-out included, reports
            // ETIMEDOUT.
            error = ETIMEDOUT;
            for (;;) {
                pollfd entry{connection.get(), POLLOUT, 0};
                // The remaining time is recomputed on each retry after EINTR, so interruptions do
                // not extend the 7-second limit.
                int ready = poll(&entry, 1, milliseconds_left(deadline));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    break;
                int socket_error = 0;
                socklen_t length = sizeof socket_error;
                // Writability alone does not mean success: SO_ERROR is 0 when connected and
                // otherwise holds the failure, such as ECONNREFUSED.
                getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &socket_error, &length);
                error = socket_error;
                break;
            }
        }
    }
    if (error != 0) {
        connect_error_set(strerror(error));
        log_printf(nullptr, LOG_DEBUG, "Connection to %s failed. %i %s\n", name, error, strerror(error));
        return -1;
    }
    // Callers receive the connected socket in blocking mode.
    socket_set_blocking(connection.get());
    if (peer)
        *peer = remote;
    return connection.release();
}

const char *socket_connect_error() { return connect_error; }

int socket_send_all(int socket, const void *data, int size, int seconds) {
    // A zero or negative size succeeds without touching the socket, before the socket and data are
    // even checked.
    if (size <= 0)
        return 1;
    if (socket < 0 || !data)
        return -1;
    if (seconds == 0)
        seconds = TRANSFER_LIMIT_DEFAULT;
    const auto *bytes = static_cast<const uint8_t *>(data);
    int sent = 0;
    while (sent < size) {
        if (socket_wait(socket, POLLOUT, seconds) != 1)
            return -1;
        // MSG_DONTWAIT makes each send non-blocking whatever the socket's mode, and MSG_NOSIGNAL
        // keeps a closed peer from raising SIGPIPE; a partial send loops for the rest, each step
        // waiting up to `seconds` again.
        ssize_t count = send(socket, bytes + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0) {
            // A readiness report that still finds no room, or an interrupted send, retries after
            // another wait.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<int>(count);
    }
    return 1;
}

int socket_recv_all(int socket, void *buffer, int size, int seconds) {
    if (size <= 0)
        return 1;
    if (socket < 0 || !buffer)
        return -1;
    if (seconds == 0)
        seconds = TRANSFER_LIMIT_DEFAULT;
    auto *bytes = static_cast<uint8_t *>(buffer);
    int received = 0;
    while (received < size) {
        if (socket_wait(socket, POLLIN, seconds) != 1)
            return -1;
        ssize_t count = recv(socket, bytes + received, static_cast<size_t>(size - received), MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        // A recv of 0 is an orderly close by the peer before all `size` bytes arrived.
        if (count == 0)
            return -1;
        received += static_cast<int>(count);
    }
    return 1;
}

char *socket_inet_ntop(const uint8_t address[4], char *buffer, size_t size) {
    // Each byte is printed as a decimal number 0..255; snprintf cuts the text to `size`.
    snprintf(buffer, size, "%i.%i.%i.%i", address[0], address[1], address[2], address[3]);
    return buffer;
}

int socket_ip_local_get(int socket, char *buffer, size_t size) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // getsockname reports the local address the system picked for this connection.
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        log_printf(nullptr, LOG_WARNING, "socket_ip_local_get: %s", strerror(errno));
        return 0;
    }
    uint8_t bytes[4];
    memcpy(bytes, &local.sin_addr.s_addr, sizeof bytes);
    socket_inet_ntop(bytes, buffer, size);
    return 1;
}

void get_interface_thing() {
    socket_interface_discover(config.announce_server);
}

void socket_interface_discover(const char *announce_server) {
    // A local copy, so the port split below does not modify the caller's string.
    char host[sizeof config.announce_server];
    _strncpy(host, announce_server != nullptr ? announce_server : "", sizeof host);
    int port = ANNOUNCE_PORT_DEFAULT;
    if (char *colon = strrchr(host, ':')) {
        *colon = '\0';
        port = atoi(colon + 1);
    }
    // Room for the host, a ':' and the port digits; socket_connect splits this text again, so
    // `port` serves as both the endpoint port and its default.
    char endpoint[sizeof host + 16];
    snprintf(endpoint, sizeof endpoint, "%s:%i", host, port);

    char address[64] = "";
    // The connection only serves to learn which local interface the route to the server list uses;
    // nothing is sent, and it is closed right after.
    int connection = socket_connect(endpoint, port, nullptr);
    if (connection == -1) {
        log_printf(nullptr, LOG_WARNING, "Unable to connect to the server list %s:%i", host, port);
    } else {
        if (socket_ip_local_get(connection, address, sizeof address) != 1)
            address[0] = '\0';
        socket_close(connection);
    }
    // An empty address means either the connection or getsockname failed.
    if (address[0])
        log_printf(nullptr, LOG_NOTE, "Using local interface IP %s", address);
    else
        log_printf(nullptr, LOG_ERROR,
                   "Could not determine the local interface address!  Make sure the map server is allowed to make "
                   "outgoing connections.");
}
