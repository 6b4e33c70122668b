/*
 * Drives log_printf through the log file and the console to pin down the line format, level
 * labels, session columns, escaping of argument text, per-session rate limiting, line cutting and
 * file rotation. The CoreLog fixture opens logs/log.txt in a fresh directory with console output
 * and debug mode off, and restores both globals afterwards; tests read the file back whole. The
 * console test instead clears g_log_file_handle and captures stdout, switching config.ansi and
 * g_log_ansi together.
 */
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/session.h"
#include "core_tempdir.h"

namespace {

// Returns "<missing>" for an absent file, so a missing log fails the text checks instead of
// reading as empty.
std::string read_all(const char *path) {
    std::string text;
    FILE *file = fopen(path, "rb");
    if (!file)
        return "<missing>";
    int c;
    while ((c = fgetc(file)) != EOF)
        text.push_back(static_cast<char>(c));
    fclose(file);
    return text;
}

// Logs into logs/log.txt of a fresh directory with the console quiet.
class CoreLog : public testing::Test {
protected:
    // dir_ is a member, so the temporary directory is entered before SetUp runs and left only
    // after TearDown has closed the log.
    void SetUp() override {
        saved_stdout_ = g_print_to_stdout;
        saved_debug_ = g_debug_mode;
        g_print_to_stdout = 0;
        g_debug_mode = 0;
        // The logs directory is made before log_open, which must leave g_log_file_handle set.
        ASSERT_EQ(mkdir("logs", 0700), 0);
        log_open();
        ASSERT_NE(g_log_file_handle, nullptr);
    }
    void TearDown() override {
        log_close();
        g_print_to_stdout = saved_stdout_;
        g_debug_mode = saved_debug_;
    }
    CoreTempDir dir_;
    int saved_stdout_ = 1;
    int saved_debug_ = 0;
};

TEST_F(CoreLog, LineFormat) {
    log_printf(nullptr, LOG_NOTE, "hello %s %i", "world", 5);
    log_printf(nullptr, LOG_WARNING, "%s", "careful");
    log_printf(nullptr, LOG_ERROR, "bad");
    log_printf(nullptr, 7, "odd");
    // With g_debug_mode 0 the debug line is left out; regex_match over the whole file proves
    // nothing else was written.
    log_printf(nullptr, LOG_DEBUG, "hidden");
    std::string text = read_all("logs/log.txt");
    // Each line is a bracketed timestamp of two-digit fields, the level label padded to eight
    // columns, the message and CRLF; level 7 prints as "unknown".
    std::regex pattern("\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] NOTE    hello world 5\r\n"
                       "\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] WARNING careful\r\n"
                       "\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ERROR   bad\r\n"
                       "\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] unknown odd\r\n");
    EXPECT_TRUE(std::regex_match(text, pattern)) << text;
}

TEST_F(CoreLog, DebugOnlyInDebugMode) {
    g_debug_mode = 1;
    log_printf(nullptr, LOG_DEBUG, "shown");
    std::string text = read_all("logs/log.txt");
    EXPECT_NE(text.find("] DEBUG   shown\r\n"), std::string::npos) << text;
}

TEST_F(CoreLog, SessionNameOrAddressPadded) {
    static user_struct session; // large; zero-initialised
    // With no name set the address is shown; once a name is set it is used instead, padded to 25
    // columns before the message.
    _strncpy(session.ip_address, "10.0.0.7", sizeof session.ip_address);
    log_printf(&session, LOG_NOTE, "joined");
    _strncpy(session.name, "Builder", sizeof session.name);
    // LOG_ECHO combined with LOG_NOTE still labels the line NOTE.
    log_printf(&session, LOG_NOTE | LOG_ECHO, "left");
    std::string text = read_all("logs/log.txt");
    EXPECT_NE(text.find("] NOTE    10.0.0.7                 joined\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] NOTE    Builder                  left\r\n"), std::string::npos) << text;
}

TEST_F(CoreLog, FormatCharactersInArgumentsStayText) {
    // Format characters inside an argument are written literally, not interpreted again.
    log_printf(nullptr, LOG_NOTE, "%s", "%s%n%x");
    EXPECT_NE(read_all("logs/log.txt").find("NOTE    %s%n%x\r\n"), std::string::npos);
}

TEST_F(CoreLog, ControlCharactersAreEscapedSoAnEntryStaysOneLine) {
    // A name or text from a client that would start a forged line of its own.
    log_printf(nullptr, LOG_NOTE, "chat: %s", "hi\r\n[12-01 00:00:00] ERROR   forged\x1b\x05\t.");
    log_printf(nullptr, LOG_NOTE, "ends with its own line break\n");
    std::string text = read_all("logs/log.txt");
    // CR, LF, ESC, other control bytes and tabs in argument text are written as escapes, so the
    // forged entry stays on the same line.
    EXPECT_NE(text.find("NOTE    chat: hi\\r\\n[12-01 00:00:00] ERROR   forged\\x1b\\x05\\t.\r\n"), std::string::npos)
        << text;
    // A line break in the format string itself is kept raw before the CRLF.
    EXPECT_NE(text.find("NOTE    ends with its own line break\n\r\n"), std::string::npos) << text;
}

TEST_F(CoreLog, ASessionWritesOnlyAFewLinesASecond) {
    static user_struct session; // large; zero-initialised
    session.index = 9;
    _strncpy(session.name, "Noisy", sizeof session.name);
    for (int i = 0; i < 500; i++)
        log_printf(&session, LOG_WARNING, "line %i", i);
    log_printf(nullptr, LOG_NOTE, "the server's own line");
    std::string text = read_all("logs/log.txt");
    size_t lines = 0;
    for (size_t at = text.find("Noisy"); at != std::string::npos; at = text.find("Noisy", at + 1))
        lines++;
    // Between 30 and 59 of the 500 lines get through, and the line with no session is not held
    // back.
    EXPECT_GE(lines, 30u);
    EXPECT_LT(lines, 60u);
    EXPECT_NE(text.find("the server's own line"), std::string::npos);
    // Once the budget has refilled, the next line says how many were left out.
    sleep(1);
    log_printf(&session, LOG_WARNING, "after a pause");
    text = read_all("logs/log.txt");
    EXPECT_TRUE(std::regex_search(text, std::regex("after a pause \\(\\d+ earlier lines of this session were not "
                                                   "logged\\)\r\n")))
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

TEST_F(CoreLog, LongLinesAreCut) {
    std::string big(10000, 'z');
    log_printf(nullptr, LOG_NOTE, "%s", big.c_str());
    std::string text = read_all("logs/log.txt");
    ASSERT_GE(text.size(), 2u);
    // Timestamp, label and message together are cut to LOG_LINE_MAX bytes, and CRLF is added
    // after.
    EXPECT_EQ(text.size(), static_cast<size_t>(LOG_LINE_MAX) + 2);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(CoreLog, RotationToLowestFreeNumber) {
    log_close();
    // Stretching log.txt while log_1 and log_2 exist means the rotation must take log_3, the
    // lowest free number.
    ASSERT_EQ(truncate("logs/log.txt", 102400000), 0);
    FILE *file = fopen("logs/log_1.txt", "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    file = fopen("logs/log_2.txt", "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    log_open();
    log_printf(nullptr, LOG_NOTE, "after rotation");
    struct stat status;
    ASSERT_EQ(stat("logs/log_3.txt", &status), 0);
    // log_3 holds the old content and log_2 is untouched, while log.txt starts fresh with only the
    // new line.
    EXPECT_EQ(status.st_size, 102400000);
    ASSERT_EQ(stat("logs/log_2.txt", &status), 0);
    EXPECT_EQ(status.st_size, 0);
    std::string text = read_all("logs/log.txt");
    EXPECT_NE(text.find("NOTE    after rotation\r\n"), std::string::npos);
    EXPECT_LT(text.size(), 100u);
    ASSERT_NE(g_log_file_handle, nullptr);
}

TEST_F(CoreLog, NoRotationAtTheLimit) {
    log_close();
    // A file exactly LOG_ROTATE_SIZE bytes long is not rotated; the new line is appended to it.
    ASSERT_EQ(truncate("logs/log.txt", LOG_ROTATE_SIZE), 0);
    log_open();
    log_printf(nullptr, LOG_NOTE, "x");
    EXPECT_EQ(access("logs/log_1.txt", F_OK), -1);
    struct stat status;
    ASSERT_EQ(stat("logs/log.txt", &status), 0);
    EXPECT_GT(status.st_size, LOG_ROTATE_SIZE);
}

TEST(CoreLogConsole, PlainAndAnsi) {
    int saved_ansi = config.ansi;
    int saved_log_ansi = g_log_ansi;
    int saved_stdout = g_print_to_stdout;
    FILE *saved_handle = g_log_file_handle;
    // With no file handle the line goes only to the console, captured from stdout.
    g_log_file_handle = nullptr;
    g_print_to_stdout = 1;

    config.ansi = 0;
    g_log_ansi = 0; // what /set server.ansi does
    testing::internal::CaptureStdout();
    log_printf(nullptr, LOG_NOTE, "plain");
    std::string plain = testing::internal::GetCapturedStdout();
    config.ansi = 1;
    g_log_ansi = 1;
    testing::internal::CaptureStdout();
    log_printf(nullptr, LOG_ERROR, "red");
    log_printf(nullptr, LOG_WARNING, "white");
    log_printf(nullptr, LOG_NOTE, "grey");
    std::string coloured = testing::internal::GetCapturedStdout();

    config.ansi = saved_ansi;
    g_log_ansi = saved_log_ansi;
    g_print_to_stdout = saved_stdout;
    g_log_file_handle = saved_handle;

    // Console lines end in a plain LF. With ANSI on, ERROR is bold red, WARNING bold white and
    // NOTE plain white, each followed by a reset.
    EXPECT_TRUE(std::regex_match(plain, std::regex("\\[[0-9 :-]+\\] NOTE    plain\n")));
    EXPECT_TRUE(std::regex_match(coloured, std::regex("\x1b\\[1;31m\\[[0-9 :-]+\\] ERROR   red\x1b\\[0m\n"
                                                      "\x1b\\[1;37m\\[[0-9 :-]+\\] WARNING white\x1b\\[0m\n"
                                                      "\x1b\\[0;37m\\[[0-9 :-]+\\] NOTE    grey\x1b\\[0m\n")))
        << coloured;
}

} // namespace
