// The small socket layer: the game listener, accepting, outgoing connections and blocking
// transfers with a readiness limit. IPv4 TCP only; every call runs on the main thread.
#pragma once

constexpr int SOCKET_LISTEN_BACKLOG = 128; // connections waiting to be accepted

#include <cstddef>
#include <cstdint>

struct sockaddr_in;

// The listening game socket, -1 when not listening.
extern int g_bind_socket;

// Prepares the process for socket use (a write to a closed peer must not raise SIGPIPE).
// Always 1.
int socket_initialize();
// Puts a socket into non-blocking mode; 1 on success, 0 on failure.
int socket_set_nonblocking(int socket);
// Puts a socket back into blocking mode; 1 on success, 0 on failure.
int socket_set_blocking(int socket);
// Closes a socket that is not negative.
void socket_close(int socket);

// Creates a listening socket on address:port (address reuse, non-blocking).
// The socket, or -1 with the reason printed on standard error.
[[nodiscard]] int socket_bind(const char *address, int port);
// The game port: the number after the last ':' of server.external_address, else 44434.
int socket_listener_port();
// Listens on the game port on all interfaces; 1 when listening, 0 otherwise.
int socket_listener_bind();
// Closes the listener (when open) and sets g_bind_socket to -1. Always 1.
int socket_listener_unbind();
// Accepts one pending connection, made non-blocking and with TCP no-delay (small packets are
// sent at once); the peer's dotted address goes into
// `address` (capacity `address_size`). The socket, or -1 (errno tells why).
[[nodiscard]] int socket_accept(char *address, size_t address_size, int listener);
// Connects to "host[:port]" (the port defaults to `default_port`), waiting at most 7 seconds.
// The connected socket (blocking, TCP no-delay), or -1. `peer` receives the peer address
// when not null.
[[nodiscard]] int socket_connect(const char *host, int default_port, sockaddr_in *peer);
// Why the last socket_connect of this thread failed, as text ("Connection refused", "Name or
// service not known", ...); empty after a success. errno is no guide: the attempt's socket
// has been closed by then.
const char *socket_connect_error();

// Sends exactly `size` bytes on a blocking socket, waiting at most `seconds` (20 when 0) for
// each step of readiness. 1 = done (also for size <= 0), -1 = time-out, error or bad socket.
int socket_send_all(int socket, const void *data, int size, int seconds);
// Receives exactly `size` bytes, same rules; a closed connection is -1.
int socket_recv_all(int socket, void *buffer, int size, int seconds);

// "%i.%i.%i.%i" of four address bytes into `buffer`; returns `buffer`.
char *socket_inet_ntop(const uint8_t address[4], char *buffer, size_t size);
// The local address of a connected socket as "%i.%i.%i.%i"; 1, or 0 with a WARNING.
int socket_ip_local_get(int socket, char *buffer, size_t size);
// Finds the local interface address by connecting to the server list, and logs it.
void get_interface_thing();
// The same with the server list endpoint given ("host[:port]"), for a thread that must not read
// the settings the main thread may be changing.
void socket_interface_discover(const char *announce_server);
