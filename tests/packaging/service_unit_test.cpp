// The service unit and the install script: staging into a fresh prefix fills in the paths, and
// systemd-analyze finds nothing to complain about in the unit.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_directory.h"

namespace {

// Exit status and combined output of one shell command; status stays -1 when the command could not
// be started or did not exit normally.
struct command_result {
    int status = -1;
    std::string output;
};

command_result run(const std::string &command) {
    command_result result;
    // Appending 2>&1 sends the command's stderr into the same pipe, so messages written there land
    // in output and can be matched or printed on failure.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        result.output += buffer;
    int status = pclose(pipe);
    // A command ended by a signal has no exit code, so it is reported as -1 rather than as a
    // number that could read as success.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator make this a string built from two iterators,
    // not a function declaration; the file is read byte for byte.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ServiceUnit : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own scratch directory, so the prefix below is always new and empty.
        ASSERT_TRUE(scratch.enter("zav_service"));
        prefix = scratch.path() + "/opt/zav-server";
        // The binaries to stage reach the script through environment variables set on the command
        // line; the prefix is its only argument.
        command_result staged = run(std::string("ZAV_SERVER_BINARY=") + ZAV_SERVER_BINARY +
                                    " ZAV_MAPRENDER_BINARY=" + ZAV_MAPRENDER_BINARY + " bash " +
                                    ZAV_SOURCE_DIR + "/scripts/install.sh " + prefix);
        // A failed install ends the test before any file is checked, with the script's output as
        // the message.
        ASSERT_EQ(staged.status, 0) << staged.output;
    }

    zav_test::temp_directory scratch;
    std::string prefix;
};

TEST_F(ServiceUnit, InstallStagesTheServerItsDataAndAUnitWithItsPaths) {
    for (const char *item : {"zav_server", "zav_maprender", "textures/blocks.txt", "command_help.txt",
                             "docs/operating.md", "zav-server.service"})
        EXPECT_EQ(access((prefix + "/" + item).c_str(), R_OK), 0) << item;
    std::string unit = read_file(prefix + "/zav-server.service");
    EXPECT_EQ(unit.find("@PREFIX@"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=" + prefix + "/zav_server\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WorkingDirectory=" + prefix + "\n"), std::string::npos);
    EXPECT_NE(unit.find("ReadWritePaths=" + prefix + "\n"), std::string::npos);
    for (const char *line : {"User=zav\n", "NoNewPrivileges=yes\n", "PrivateTmp=yes\n",
                             "ProtectSystem=strict\n", "KillSignal=SIGTERM\n", "Restart=always\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;

    // An operator's own files survive a second install (an upgrade); the binary is replaced.
    std::ofstream(prefix + "/command_help.txt") << "[mine]\n";
    // This run passes only the server binary, so the upgrade must succeed without the map renderer
    // variable.
    command_result again = run(std::string("ZAV_SERVER_BINARY=") + ZAV_SERVER_BINARY + " bash " +
                               ZAV_SOURCE_DIR + "/scripts/install.sh " + prefix);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(read_file(prefix + "/command_help.txt"), "[mine]\n");

    // Without a prefix argument the script must stop with exit status 2 and print its usage.
    command_result refused = run(std::string("bash ") + ZAV_SOURCE_DIR + "/scripts/install.sh");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("usage"), std::string::npos);
}

TEST_F(ServiceUnit, SystemdAnalyzeVerifiesTheUnit) {
    // command -v exits nonzero when the tool is not on PATH, so the test is skipped rather than
    // failed.
    if (run("command -v systemd-analyze").status != 0)
        GTEST_SKIP() << "systemd-analyze is not installed here";
    command_result verified = run("systemd-analyze verify " + prefix + "/zav-server.service");
    // It reports unknown or misspelt settings as warnings and still exits 0, so any line
    // about the unit counts as a failure.
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output.find("zav-server.service"), std::string::npos) << verified.output;

    // The check does catch a broken unit.
    std::string unit = read_file(prefix + "/zav-server.service");
    size_t at = unit.find("Restart=always");
    ASSERT_NE(at, std::string::npos);
    // 14 is the length of Restart=always, so exactly that setting is replaced by a value the check
    // has to report.
    unit.replace(at, 14, "Restart=sometimes");
    std::ofstream(scratch.path() + "/broken.service") << unit;
    command_result broken = run("systemd-analyze verify " + scratch.path() + "/broken.service");
    // Only the output is checked, since a warning alone still leaves the exit status at 0.
    EXPECT_NE(broken.output.find("broken.service"), std::string::npos) << broken.output;
}

} // namespace
