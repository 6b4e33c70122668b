// Connections on the real server that never log in, or come too fast from one address: they do
// not count as players, give their slot back at the login deadline, are refused with a message
// per address, cannot queue more than a little output, and a full server turns newcomers away
// at once instead of spinning on them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/packet.h"
#include "server/packet_test_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only
using bytes = std::vector<uint8_t>;

bytes payload_of(const packet_payload &packet) {
    bytes all = packet_test::packet_bytes(packet);
    return bytes(all.begin() + PACKET_HEADER_SIZE, all.end());
}

class ConnectionLimitsE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    // Starts the server with extra configuration lines.
    void start(const std::string &config) {
        server = std::make_unique<server_process>();
        {
            std::ofstream out(server->home() + "/config.txt", std::ios::binary | std::ios::app);
            out << config;
        }
        ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    }

    // A connection the server has accepted into a slot (it offered its packet types), that
    // then says nothing.
    std::unique_ptr<test_client> idle_connection() {
        auto client = std::make_unique<test_client>();
        EXPECT_TRUE(client->connect(server->port(), WAIT));
        EXPECT_TRUE(client->wait_for(PACKET_AVAILABLE_PACKET_TYPES, WAIT).has_value()) << server->log_text();
        return client;
    }

    // Connects and waits for the first frame: the packet types of an accepted connection, or
    // the disconnect of a refused one. The frame, or nullopt.
    std::optional<frame> first_frame(test_client &client) {
        EXPECT_TRUE(client.connect(server->port(), WAIT));
        return client.receive(WAIT);
    }
};

TEST_F(ConnectionLimitsE2E, IdleConnectionsDoNotCountAsPlayersAndLeaveAtTheLoginDeadline) {
    start("/set server.connection_limit 3\r\n/set server.login_timeout 2\r\n");
    std::vector<std::unique_ptr<test_client>> idle;
    for (int i = 0; i < 5; i++)
        idle.push_back(idle_connection());

    // Five sockets that never log in leave room for three players.
    test_client boss, gina;
    ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
    ASSERT_TRUE(player_join(*server, gina, "Gina", 200, WAIT)) << server->log_text();

    // At the deadline each idle connection is told and closed; the players stay.
    for (auto &client : idle) {
        std::optional<std::vector<uint8_t>> goodbye = client->wait_for(PACKET_DISCONNECT, WAIT);
        ASSERT_TRUE(goodbye.has_value()) << server->log_text();
        EXPECT_EQ(*goodbye, payload_of(packet_disconnect(1, 0, "You did not log in in time.")));
        EXPECT_TRUE(client->wait_closed(WAIT));
    }
    EXPECT_EQ(player_log_count(*server, "did not log in within 2 seconds"), 5u);
    ASSERT_TRUE(player_say(boss, "hello"));
    EXPECT_TRUE(player_wait_for_chat(gina, "hello", WAIT));
}

TEST_F(ConnectionLimitsE2E, OneAddressMayHoldOnlySoManyConnectionsThatHaveNotLoggedIn) {
    start("/set server.address_pending_limit 3\r\n/set server.login_timeout 0\r\n");
    std::vector<std::unique_ptr<test_client>> idle;
    for (int i = 0; i < 3; i++)
        idle.push_back(idle_connection());

    test_client fourth;
    std::optional<frame> refused = first_frame(fourth);
    ASSERT_TRUE(refused.has_value()) << server->log_text();
    EXPECT_EQ(refused->type, PACKET_DISCONNECT);
    EXPECT_EQ(refused->payload,
              payload_of(packet_disconnect(
                  3, 0, "Too many connections from your address.  Try again in a moment.")));
    EXPECT_TRUE(fourth.wait_closed(WAIT));

    // One of them leaves: Boss may connect, and once logged in he no longer counts.
    test_client boss;
    size_t gone = player_log_count(*server, "Connection terminated by remote.");
    idle[0]->close();
    for (int tries = 0; tries < 3000 && player_log_count(*server, "Connection terminated by remote.") == gone;
         tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
    test_client fifth;
    std::optional<frame> accepted = first_frame(fifth);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->type, PACKET_AVAILABLE_PACKET_TYPES);
}

TEST_F(ConnectionLimitsE2E, ConnectionAttemptsFromOneAddressAreLimitedEachSecond) {
    start("/set server.address_connect_limit 5\r\n/set server.address_pending_limit 0\r\n");
    // Far more attempts than five a second, however slowly this machine runs them.
    std::vector<std::unique_ptr<test_client>> clients;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 40; i++) {
        clients.push_back(std::make_unique<test_client>());
        // Accepted: the packet types. Refused: the goodbye (at most once a second), or closed.
        std::optional<frame> f = first_frame(*clients.back());
        if (f.has_value() && f->type == PACKET_AVAILABLE_PACKET_TYPES)
            accepted++;
        else if ((f.has_value() && f->type == PACKET_DISCONNECT) || clients.back()->closed_by_server())
            refused++;
        clients.back()->close();
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GE(player_log_count(*server, "refused: more than 5 attempts in a second"), 1u);
}

TEST_F(ConnectionLimitsE2E, AFullServerTurnsNewcomersAwayAtOnceWithoutSpinning) {
    start("/set server.address_pending_limit 0\r\n/set server.address_connect_limit 0\r\n"
          "/set server.login_timeout 0\r\n");
    // Every one of the 254 slots taken by a connection that says nothing.
    std::vector<std::unique_ptr<test_client>> idle;
    for (int i = 0; i < 254; i++) {
        idle.push_back(idle_connection());
        ASSERT_FALSE(HasFailure()) << "connection " << i;
    }
    // The next one is told the server is full and closed, instead of waiting in the backlog.
    test_client newcomer;
    std::optional<frame> refused = first_frame(newcomer);
    ASSERT_TRUE(refused.has_value()) << server->log_text();
    EXPECT_EQ(refused->payload,
              payload_of(packet_disconnect(3, 0, "This server is full.  Come back later.")));
    EXPECT_TRUE(newcomer.wait_closed(WAIT));
    // The refusal is logged once, not on every pass of the main loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(player_log_count(*server, "Server is full."), 1u);

    // A slot given back is taken by the next newcomer.
    idle.back()->close();
    idle.pop_back();
    bool served = false;
    for (int tries = 0; tries < 100 && !served; tries++) {
        test_client next;
        std::optional<frame> f = first_frame(next);
        served = f.has_value() && f->type == PACKET_AVAILABLE_PACKET_TYPES;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << server->log_text();
}

TEST_F(ConnectionLimitsE2E, AConnectionThatHasNotLoggedInCannotPileUpOutput) {
    start("");
    test_client pinger;
    ASSERT_TRUE(pinger.connect(server->port(), WAIT));
    // Ping echoes it never reads: far more than the pre-login cap, and more than the kernel
    // buffers between the two sockets can hold, but far less than a player's output cap.
    bytes ping = frame_encode(PACKET_PING_REQUEST, bytes(65000, 'p'));
    bytes burst;
    for (int i = 0; i < 16; i++)
        burst.insert(burst.end(), ping.begin(), ping.end());
    for (int i = 0; i < 32; i++)
        if (!pinger.send_raw(burst.data(), burst.size(), WAIT))
            break; // the server has closed the connection
    EXPECT_TRUE(server->wait_for_log("Output buffer limit of 262144 bytes reached; disconnecting", WAIT))
        << server->log_text();
}

} // namespace
