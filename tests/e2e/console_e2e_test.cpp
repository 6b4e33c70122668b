// The operator console of the real server, driven through a pipe to its standard input.
#include <gtest/gtest.h>

#include <string>

#include "support/test_client.h"

using zav_test::server_process;
using zav_test::test_client;

namespace {

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds

// Options with a pipe to the server's standard input, so a test can type console commands into it.
server_process::options piped() {
    server_process::options settings;
    settings.stdin_pipe = true;
    return settings;
}

} // namespace

TEST(E2EConsole, SetAndReadBackThroughStdinThenConfigIsRewrittenAtExit) {
    server_process server(piped());
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    ASSERT_TRUE(server.write_stdin("/set server.name Console Name\n"));
    ASSERT_TRUE(server.write_stdin("/set server.name\n"));
    EXPECT_TRUE(server.wait_for_stdout("server.name Console Name", WAIT)) << server.stdout_text();
    // Read before stopping, because stopping saves a new config.txt; the old contents are compared
    // with config.old below.
    std::string fixture_config = server.read_home_file("config.txt");
    EXPECT_EQ(server.stop(), 1);

    std::string saved = server.read_home_file("config.txt");
    // rfind with position 0 matches only at the start, so this checks that the warning is the
    // file's first line.
    EXPECT_EQ(saved.rfind("# Warning: This file is overwritten by the server when it saves\r\n", 0), 0u)
        << saved;
    // The line breaks on both sides make the whole line match, not a longer setting that merely
    // contains it.
    EXPECT_NE(saved.find("\r\n/set server.name Console Name\r\n"), std::string::npos) << saved;
    EXPECT_NE(
        saved.find("\r\n/set server.external_address 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
        std::string::npos)
        << saved;
    EXPECT_NE(saved.find("\r\n/map_load default.map\r\n"), std::string::npos) << saved;
    // The configuration the server started with is kept as config.old.
    EXPECT_EQ(server.read_home_file("config.old"), fixture_config);
    EXPECT_EQ(server.read_home_file(".config.txt"), "");
}

TEST(E2EConsole, ClosedStdinLeavesTheServerServing) {
    server_process server(piped());
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    // An unrecognized line sits between the two commands; the read-back of server.type 5 shows
    // that input after it was still handled.
    ASSERT_TRUE(server.write_stdin("/set server.type 5\nnot a command\n/set server.type\n"));
    // Standard input is closed before the waits, so the answers below must come from input already
    // sent.
    server.close_stdin();
    EXPECT_TRUE(server.wait_for_stdout("server.type 5", WAIT)) << server.stdout_text();
    EXPECT_TRUE(server.wait_for_stdout("Use the /say command to send chat messages.", WAIT))
        << server.stdout_text();
    test_client client;
    // A client still gets a first frame after the console is gone, so the server keeps accepting
    // connections.
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.receive(WAIT).has_value());
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EConsole, TheFixtureConfigurationRunsThroughTheRealCommands) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    std::string log = server.log_text();
    EXPECT_NE(log.find("server.online: Online."), std::string::npos) << log;
    // The port and the map came from config.txt: the server listens there and has a map.
    EXPECT_EQ(log.find("No maps are loaded"), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 1);
}
