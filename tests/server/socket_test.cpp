// The socket layer on the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands/config.h"
#include "core/easy.h"
#include "server/socket.h"

namespace {

int bound_port(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Reads back the port the kernel chose when the socket was bound to port 0; ntohs turns the
    // network-order field into a host number.
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A listener on an ephemeral loopback port, closed at the end of the test.
struct loopback_listener {
    // Port 0 asks for any free port; fd is declared before port, so it is bound before port is
    // read from it.
    int fd = socket_bind("127.0.0.1", 0);
    int port = fd >= 0 ? bound_port(fd) : 0;
    ~loopback_listener() { socket_close(fd); }
};

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// Accepts with a bounded wait (the listener is non-blocking).
int accept_within(int listener, char *address, size_t size) {
    // At most 2000 tries 1 ms apart, about two seconds, before giving up with -1.
    for (int i = 0; i < 2000; i++) {
        int fd = socket_accept(address, size, listener);
        if (fd >= 0)
            return fd;
        usleep(1000);
    }
    return -1;
}

} // namespace

TEST(ServerSocket, InetNtopWritesDottedDecimal) {
    static const struct {
        uint8_t bytes[4];
        const char *text;
    } cases[] = {
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{10, 200, 3, 45}, "10.200.3.45"},
    };
    for (const auto &c : cases) {
        char buffer[32];
        EXPECT_STREQ(socket_inet_ntop(c.bytes, buffer, sizeof buffer), c.text);
    }
}

TEST(ServerSocket, ListenerPortIsTheNumberAfterTheLastColon) {
    static const struct {
        const char *external_address;
        int port;
    } cases[] = {
        {":44434", 44434}, {"example.org:1234", 1234}, {"example.org", 44434}, {"", 44434}, {"a:b:5000", 5000},
    };
    // config is global, so it is saved here and restored after the loop for later tests.
    config_struct saved = config;
    for (const auto &c : cases) {
        _strncpy(config.external_address, c.external_address, sizeof config.external_address);
        // The port is the text after the last colon, so "a:b:5000" gives 5000; text with no colon,
        // the empty string included, gives 44434.
        EXPECT_EQ(socket_listener_port(), c.port) << c.external_address;
    }
    config = saved;
}

TEST(ServerSocket, ConnectAcceptAndTransferRoundTrip) {
    socket_initialize();
    loopback_listener listener;
    ASSERT_GE(listener.fd, 0);

    sockaddr_in peer{};
    int client = socket_connect(endpoint(listener.port).c_str(), 1, &peer);
    ASSERT_GE(client, 0);
    EXPECT_EQ(ntohs(peer.sin_port), listener.port);

    char address[256] = "";
    int served = accept_within(listener.fd, address, sizeof address);
    ASSERT_GE(served, 0);
    EXPECT_STREQ(address, "127.0.0.1");
    // Switched to blocking so that socket_recv_all in the reader thread waits for all the data to
    // arrive.
    socket_set_blocking(served);

    char local[64] = "";
    EXPECT_EQ(socket_ip_local_get(client, local, sizeof local), 1);
    EXPECT_STREQ(local, "127.0.0.1");

    std::vector<uint8_t> data(200000);
    // i * 7 truncated to a byte gives a varying pattern; for example, i = 40 gives 280, which is
    // stored as 24.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> copy(data.size());
    int received = 0;
    // The receiver runs on its own thread, so the 200000 bytes are drained while they are sent and
    // the send does not wait on a peer that is not reading.
    std::thread reader([&] { received = socket_recv_all(served, copy.data(), static_cast<int>(copy.size()), 0); });
    EXPECT_EQ(socket_send_all(client, data.data(), static_cast<int>(data.size()), 0), 1);
    reader.join();
    EXPECT_EQ(received, 1);
    EXPECT_EQ(copy, data);

    socket_close(client);
    socket_close(served);
}

TEST(ServerSocket, TransfersRefuseClosedPeersAndBadSockets) {
    socket_initialize();
    loopback_listener listener;
    ASSERT_GE(listener.fd, 0);
    int client = socket_connect(endpoint(listener.port).c_str(), 1, nullptr);
    ASSERT_GE(client, 0);
    int served = accept_within(listener.fd, nullptr, 0);
    ASSERT_GE(served, 0);

    uint8_t byte = 0x42;
    // One byte is sent and then the serving end is closed, so the client's two-byte receive gets
    // one byte and then the end of the stream, which yields -1.
    ASSERT_EQ(socket_send_all(served, &byte, 1, 0), 1);
    socket_close(served);
    uint8_t two[2];
    EXPECT_EQ(socket_recv_all(client, two, 2, 5), -1); // one byte arrives, then the end
    // A receive of zero bytes reports success (1).
    EXPECT_EQ(socket_recv_all(client, two, 0, 5), 1);
    EXPECT_EQ(socket_send_all(-1, two, 2, 1), -1);
    EXPECT_EQ(socket_recv_all(-1, two, 2, 1), -1);
    socket_close(client);
}

TEST(ServerSocket, ConnectToAClosedPortFails) {
    int port;
    {
        // The probe binds a free port and releases it at the end of the scope, leaving a port that
        // nothing listens on.
        loopback_listener probe;
        port = probe.port;
    }
    EXPECT_EQ(socket_connect(endpoint(port).c_str(), 1, nullptr), -1);
}

TEST(ServerSocket, ListenerBindAndUnbindFollowTheSetting) {
    config_struct saved = config;
    int port;
    {
        loopback_listener probe;
        port = probe.port;
    }
    // The freed port is written into external_address, so socket_listener_bind listens on exactly
    // that port.
    snprintf(config.external_address, sizeof config.external_address, "127.0.0.1:%i", port);
    ASSERT_EQ(socket_listener_bind(), 1);
    ASSERT_NE(g_bind_socket, -1);
    EXPECT_EQ(bound_port(g_bind_socket), port);

    int client = socket_connect(endpoint(port).c_str(), 1, nullptr);
    EXPECT_GE(client, 0);
    socket_close(client);

    // Unbinding resets g_bind_socket to -1, and a new connect to the port is then refused.
    EXPECT_EQ(socket_listener_unbind(), 1);
    EXPECT_EQ(g_bind_socket, -1);
    EXPECT_EQ(socket_connect(endpoint(port).c_str(), 1, nullptr), -1);
    config = saved;
}
