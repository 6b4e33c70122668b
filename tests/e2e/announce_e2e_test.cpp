// The real server announces itself to a server list on loopback as soon as it is online.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "server/socket.h"
#include "support/test_client.h"

using zav_test::free_loopback_port;
using zav_test::server_process;

namespace {

constexpr int RECORD_SIZE = 415;
constexpr double WAIT = 30; // safety net only; the first announcement goes out on the first pass

std::vector<uint8_t> padded(const std::string &text, size_t size) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, size_t from, size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

} // namespace

TEST(AnnounceEndToEnd, TheFirstPassSendsTheRecordAndLogsTheVerdict) {
    int listener = socket_bind("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int list_port = ntohs(address.sin_port);

    server_process::options settings;
    settings.write_config = false;
    settings.port = free_loopback_port();
    server_process server(settings);
    {
        std::ofstream config(server.home() + "/config.txt", std::ios::binary);
        config << "/set server.external_address 127.0.0.1:" << settings.port << "\r\n";
        config << "/set server.announce_server 127.0.0.1:" << list_port << "\r\n";
        // A server goes online only with a map and a palette.
        ASSERT_TRUE(server.install_small_world());
        config << "/map_load default.map\r\n";
    }

    // The list: the start-up address discovery connects and hangs up without a record, so
    // connections are served until one carries a whole record, which is answered "too early".
    std::vector<uint8_t> record;
    std::atomic<bool> stop{false};
    std::thread list([&] {
        while (!stop) {
            pollfd wait{listener, POLLIN, 0};
            if (poll(&wait, 1, 200) != 1)
                continue;
            char peer[64];
            int connection = socket_accept(peer, sizeof peer, listener);
            if (connection < 0)
                continue;
            socket_set_blocking(connection);
            std::vector<uint8_t> received(RECORD_SIZE);
            if (socket_recv_all(connection, received.data(), RECORD_SIZE, 5) == 1) {
                uint8_t verdict = 5;
                (void)socket_send_all(connection, &verdict, 1, 5);
                record = received;
                socket_close(connection);
                return;
            }
            socket_close(connection);
        }
    });

    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    bool logged = server.wait_for_log("Announcement failed; result was 5: ANNOUNCE_TOO_EARLY", WAIT);
    stop = true;
    list.join();
    socket_close(listener);
    EXPECT_TRUE(logged) << server.log_text();
    EXPECT_EQ(server.stop(), 1);

    ASSERT_EQ(record.size(), static_cast<size_t>(RECORD_SIZE));
    EXPECT_EQ(slice(record, 0, 2), (std::vector<uint8_t>{0x9F, 0x01}));
    EXPECT_EQ(slice(record, 2, 66), padded("ZAV Map Server", 64));
    EXPECT_EQ(slice(record, 86, 342), padded("127.0.0.1:" + std::to_string(settings.port), 256));
    // No players, the default limit of 8, type 0.
    EXPECT_EQ(slice(record, 342, 351), (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0, 0}));
    EXPECT_EQ(slice(record, 351, 415), padded("127.0.0.1", 64));
}
