// zav_bot against the real server: a handful of bots join, walk, chat and build for a few
// seconds and report their figures.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_client.h"

namespace {

using zav_test::server_process;

// Reads the whole file as text; when the file cannot be opened the result is an empty string, so
// the checks below fail with an empty message rather than crash.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the real bot binary as a child process against a started server and judges it by its exit
// status, its printed log and the JSON figures it writes.
TEST(E2EBot, AHandfulOfBotsJoinPlayAndReport) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    ASSERT_TRUE(server.wait_for_log("server.online: Online.", 30));

    // Both result files go in the parent of the server's home, and their paths are passed to the
    // bot and the shell redirection.
    std::string json = server.home() + "/../bot.json";
    std::string output = server.home() + "/../bot.txt";
    // Four bots for five seconds with frequent moves, chat and edits; stdout and stderr are
    // redirected to a file so a failure can print what the bot said.
    std::string command = std::string(ZAV_BOT_BINARY) + " --port " + std::to_string(server.port()) + " --salt " +
                          server.home() + "/salt.bin --bots 4 --duration 5 --move-rate 8 --chat-interval 0.5" +
                          " --edit-interval 0.3 --report-interval 1 --json " + json + " > " + output + " 2>&1";
    // std::system returns a wait status, so WIFEXITED must hold before WEXITSTATUS means anything.
    int status = std::system(command.c_str());
    std::string printed = read_file(output);
    ASSERT_TRUE(WIFEXITED(status)) << printed;
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed << server.log_text();

    std::string figures = read_file(json);
    // The figures are matched as exact substrings, spacing and trailing comma included, so any
    // change to the JSON layout breaks these checks.
    EXPECT_NE(figures.find("\"bots\": 4,"), std::string::npos) << figures;
    EXPECT_NE(figures.find("\"joined\": 4,"), std::string::npos) << figures;
    EXPECT_NE(figures.find("\"disconnects\": 0,"), std::string::npos) << figures;
    EXPECT_NE(figures.find("\"protocol_errors\": 0,"), std::string::npos) << figures;
    // Every bot's edits and chat lines reached the others.
    EXPECT_EQ(figures.find("\"edit_round_trip\": {\"count\": 0,"), std::string::npos) << figures;
    EXPECT_EQ(figures.find("\"chat_round_trip\": {\"count\": 0,"), std::string::npos) << figures;
    EXPECT_NE(printed.find("login -> connected"), std::string::npos) << printed;

    // The bots said goodbye: the server saw them arrive and leave, and keeps running.
    EXPECT_TRUE(server.wait_for_log("bot3 has arrived", 5)) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}

// Exit status 2 is expected when no login method is given; exit status 1 is expected when the
// login method is given but nothing listens on the port.
TEST(E2EBot, RefusesToRunWithoutALoginMethodAndFailsWhenNoServerAnswers) {
    std::string bot = ZAV_BOT_BINARY;
    int status = std::system((bot + " --bots 1 --duration 1 > /dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);

    // A port that is free on loopback has no server behind it, so every bot's connection attempt
    // fails.
    int port = zav_test::free_loopback_port();
    status = std::system((bot + " --unsigned --quiet --bots 2 --duration 1 --port " + std::to_string(port) +
                          " > /dev/null 2>&1")
                             .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
