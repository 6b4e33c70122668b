// Shared set-up of the chat and mail tests: in-process sessions with output buffers, a fresh
// working directory, a private log file and byte-string helpers.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/easy.h"
#include "core/log.h"
#include "scripting/lua.h"
#include "server/packet_test_support.h"
#include "server/session.h"

#include "support/temp_directory.h"

namespace {

// Each value keeps only its low byte (300 becomes 44). The tests use it to spell expected payloads
// such as bytes({1, 27, 4}).
inline std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int value : values)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

// `a` is taken by value and returned, so a chain like bytes({1}) + "x" + bytes({2}) appends from
// left to right and leaves every operand unchanged.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::string &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Goes through the std::string overload, so the terminating zero is never appended.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const char *b) { return std::move(a) + std::string(b); }

// The payloads of the session's queued frames, each of which must be a chat message.
inline std::vector<std::vector<uint8_t>> chat_frames(const user_struct *session) {
    std::vector<std::vector<uint8_t>> payloads;
    for (const packet_test::frame &f : packet_test::session_frames(session)) {
        // EXPECT_EQ records the failure but carries on, so the payload of a non-chat frame is
        // still returned and shows up in the caller's comparison.
        EXPECT_EQ(f.type, PACKET_CHAT_MESSAGE);
        payloads.push_back(f.payload);
    }
    return payloads;
}

inline int count_of(const std::string &text, const std::string &needle) {
    int count = 0;
    // Advances by one character, so overlapping matches count: "aa" in "aaa" counts 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// Sessions, working directory and log for one test; everything is put back afterwards.
class ChatFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // If entering the temporary directory fails, ASSERT_TRUE returns from SetUp and gtest
        // skips the test body.
        ASSERT_TRUE(temp_.enter("zav_chat"));
        directory_ = temp_.path();
        // Every slot, the console's slot 0 included, starts zeroed so that no session state
        // carries over from an earlier test.
        for (user_struct &s : user)
            s = user_struct{};
        // The three log globals are saved before being redirected so that TearDown can restore
        // them.
        saved_log_ = g_log_file_handle;
        saved_stdout_ = g_print_to_stdout;
        saved_debug_ = g_debug_mode;
        // Opened "w+" in the temporary directory so that log_text can read back whatever the code
        // under test logs.
        log_ = fopen("test_log.txt", "w+");
        ASSERT_NE(log_, nullptr);
        g_log_file_handle = log_;
        g_print_to_stdout = 0;
    }

    void TearDown() override {
        // Lua state is torn down first, since a test may have loaded hook files.
        lua_exterminate();
        // Slot 0 is skipped because open_console fills it by assignment and never opens an output
        // buffer. Only slots that have a buffer are closed, and then every slot is zeroed again.
        for (int slot = 1; slot < USER_MAX; slot++)
            if (user[static_cast<size_t>(slot)].output_buffer)
                packet_test::session_close(&user[static_cast<size_t>(slot)]);
        for (user_struct &s : user)
            s = user_struct{};
        g_log_file_handle = saved_log_;
        g_print_to_stdout = saved_stdout_;
        g_debug_mode = saved_debug_;
        if (log_)
            fclose(log_);
        EXPECT_TRUE(temp_.leave());
    }

    // An in-game player in `slot` with an empty ignore list.
    user_struct *open_player(int slot, const char *name, int uid, map_struct *map) {
        user_struct *session = packet_test::session_open(slot, MODE_CONNECTED);
        _strncpy(session->name, name, sizeof session->name);
        session->uid = uid;
        session->map = map;
        session->color = 3;
        // -1 marks a free entry. A zeroed list, as open_console leaves it, holds 0 instead.
        for (int32_t &entry : session->ignore_list)
            entry = -1;
        return session;
    }

    // The console session as the console code prepares it (its ignore list stays zeroed).
    user_struct *open_console() {
        user_struct *console = &user[0];
        *console = user_struct{};
        console->index = 0;
        console->socket = 1;
        console->current_mode = MODE_CONNECTED;
        console->color = 3;
        _strncpy(console->name, "console", sizeof console->name);
        return console;
    }

    template <typename F>
    void silence_stdout(F body) {
        testing::internal::CaptureStdout();
        body();
        // The captured output is read and thrown away only to end the capture.
        testing::internal::GetCapturedStdout();
    }

    std::string log_text() {
        // log_ is a buffered FILE, so without the flush the latest lines could be missing from the
        // file read back below.
        fflush(log_);
        std::ifstream in("test_log.txt", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void write_file(const std::string &path, const std::string &text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    zav_test::temp_directory temp_;
    std::string directory_;
    FILE *saved_log_ = nullptr;
    FILE *log_ = nullptr;
    int saved_stdout_ = 1;
    int saved_debug_ = 0;
};

} // namespace
