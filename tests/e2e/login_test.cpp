// Logging in to the real server: a login signed with the server's own salt.bin is greeted with
// the server name; an unsigned one is refused when local connections are off.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_client.h"

using zav_test::full_type_selection;
using zav_test::server_process;
using zav_test::test_client;

namespace {

constexpr int AUTHENTICATE = 5;
constexpr int DISCONNECT = 7;
constexpr int SERVER_NAME = 47;
constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds

} // namespace

TEST(E2ELogin, SignedLoginReceivesTheServerName) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    EXPECT_EQ(server.read_home_file("salt.bin").size(), 20u);
    std::vector<uint8_t> payload =
        zav_test::authenticate_payload_from_salt_file(server.home() + "/salt.bin", "Alice", 42);
    ASSERT_EQ(payload.size(), 52u);

    test_client client;
    ASSERT_TRUE(client.connect(server.port(), WAIT));
    ASSERT_TRUE(client.negotiate(full_type_selection(), WAIT));
    ASSERT_TRUE(client.send_frame(AUTHENTICATE, payload));
    std::optional<std::vector<uint8_t>> name = client.wait_for(SERVER_NAME, WAIT);
    ASSERT_TRUE(name.has_value()) << server.log_text();
    EXPECT_EQ(std::string(name->begin(), name->end()), "Alice -- ZAV Map Server");
    for (const zav_test::frame &f : client.received)
        EXPECT_NE(f.type, DISCONNECT);
    ASSERT_TRUE(server.wait_for_log("Registering new user Alice (#42) from 127.0.0.1", WAIT))
        << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ELogin, UnsignedLoginIsRefusedWithoutLocalConnections) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client client;
    ASSERT_TRUE(client.connect(server.port(), WAIT));
    ASSERT_TRUE(client.negotiate(full_type_selection(), WAIT));
    ASSERT_TRUE(client.send_frame(AUTHENTICATE, std::vector<uint8_t>(24, 'x')));
    std::optional<std::vector<uint8_t>> refusal = client.wait_for(DISCONNECT, WAIT);
    ASSERT_TRUE(refusal.has_value()) << server.log_text();
    ASSERT_GE(refusal->size(), 2u);
    EXPECT_EQ((*refusal)[0], 1);
    EXPECT_EQ((*refusal)[1], 0);
    EXPECT_EQ(std::string(refusal->begin() + 2, refusal->end()),
              "You must connect through the ZAV Server Portal.");
    EXPECT_TRUE(client.wait_closed(WAIT));
    EXPECT_TRUE(server.wait_for_log("Auth packet not the right size: 24/52", WAIT)) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}
