// Going online, and the first reader of config.txt.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/config.h"
#include "server/online.h"
#include "server/socket.h"

namespace {

// Runs the test body inside a fresh temporary directory and returns to where it was.
class ServerOnline : public ::testing::Test {
  protected:
    // Records the working directory, enters a fresh mkdtemp directory, and saves the global config
    // before resetting it to defaults, so each test starts from config_initialize values.
    void SetUp() override {
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        char pattern[] = "/tmp/zav_online_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        ASSERT_EQ(chdir(directory.c_str()), 0);
        saved = config;
        config_initialize();
    }
    // The listener is unbound before config is restored, and the temporary directory is removed
    // with rm -rf.
    void TearDown() override {
        socket_listener_unbind();
        config = saved;
        ASSERT_EQ(chdir(previous), 0);
        std::string command = "rm -rf '" + directory + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void write_file(const char *name, const std::string &text) {
        // Binary mode writes the \r\n endings exactly as given.
        FILE *file = fopen(name, "wb");
        ASSERT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }

    char previous[PATH_MAX] = "";
    std::string directory;
    config_struct saved{};
};

} // namespace

// The startup reader takes only external_address and announce_server. It ignores the # line, trims
// extra spaces and accepts both CRLF and LF endings. The final valueless line does not clear the
// earlier value, and name keeps its default.
TEST_F(ServerOnline, StartupReaderTakesTheListenAndListSettings) {
    write_file("config.txt", "# /set server.external_address :1\r\n"
                             "/set server.name Not read here\r\n"
                             "/set   server.external_address   example.org:5001  \r\n"
                             "/set server.announce_server 127.0.0.1:7\n"
                             "/set server.external_address\r\n");
    EXPECT_EQ(config_startup_read("config.txt"), 1);
    EXPECT_STREQ(config.external_address, "example.org:5001");
    EXPECT_STREQ(config.announce_server, "127.0.0.1:7");
    EXPECT_STREQ(config.name, "ZAV Map Server");
}

TEST_F(ServerOnline, StartupReaderSkipsOverlongLinesAndMissingFiles) {
    // The 3000-digit line is too long and is skipped, so external_address keeps its
    // config_initialize value, while the next line is still read.
    std::string text = "/set server.external_address :" + std::string(3000, '9') + "\r\n";
    text += "/set server.announce_server host:1\r\n";
    write_file("config.txt", text);
    EXPECT_EQ(config_startup_read("config.txt"), 1);
    EXPECT_STREQ(config.external_address, ":44434");
    EXPECT_STREQ(config.announce_server, "host:1");
    // A missing file returns 0.
    EXPECT_EQ(config_startup_read("absent.txt"), 0);
}

TEST_F(ServerOnline, OnlineBindsAndOfflineUnbinds) {
    int port = 0;
    {
        // Binding to port 0 makes the system pick a free port; the probe socket is closed before
        // that port is configured.
        int probe = socket_bind("127.0.0.1", 0);
        ASSERT_GE(probe, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        socket_close(probe);
    }
    snprintf(config.external_address, sizeof config.external_address, ":%i", port);
    config.online = 0;
    EXPECT_EQ(config_server_online(1), 1);
    EXPECT_EQ(config.online, 1);
    EXPECT_NE(g_bind_socket, -1);
    // Asking for the state that is already set still returns 1.
    EXPECT_EQ(config_server_online(1), 1); // no change
    // Going offline returns 0 and resets g_bind_socket to -1.
    EXPECT_EQ(config_server_online(0), 0);
    EXPECT_EQ(config.online, 0);
    EXPECT_EQ(g_bind_socket, -1);
}
