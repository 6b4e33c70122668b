// The console session and the reader of console input.
#include "commands/command_test_support.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using strings = std::vector<std::string>;

// Fixture that feeds the console through a pipe: SetUp hands the read end to console_input_set,
// `type` writes into the other end, and `passes` drives console_proc by hand, so each test decides
// exactly when input is read.
class ConsoleInput : public CommandTestBase {
  protected:
    // Index 0 is the read end and index 1 the write end; -1 marks an end already closed, which
    // close_writer and TearDown check so no descriptor is closed twice.
    int pipe_ends[2] = {-1, -1};

    void SetUp() override {
        CommandTestBase::SetUp();
        // The pipe must exist before its read end is registered; the transcript is cleared
        // afterwards so setup messages never show up in the first `passes` result.
        ASSERT_EQ(pipe(pipe_ends), 0);
        console_input_set(pipe_ends[0]);
        command_test_transcript().clear();
    }

    void TearDown() override {
        // The console is detached before either end is closed, so console_proc is never left
        // holding a closed descriptor.
        console_input_set(-1);
        close_writer();
        if (pipe_ends[0] >= 0)
            close(pipe_ends[0]);
        CommandTestBase::TearDown();
    }

    void type(const std::string &text) {
        // All text is written before any pass reads it, so each typed string must fit in the pipe
        // at once; a short write fails the test.
        ASSERT_EQ(write(pipe_ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Closing the write end makes the read end report end of input, which
    // TheEndOfInputLeavesTheConsoleIdle relies on.
    void close_writer() {
        if (pipe_ends[1] >= 0) {
            close(pipe_ends[1]);
            pipe_ends[1] = -1;
        }
    }

    // Runs console_proc `passes` times and answers the messages it caused.
    static strings passes(int count) {
        // Cleared first so the result holds only the texts of messages caused by these passes, in
        // order.
        command_test_transcript().clear();
        for (int i = 0; i < count; i++)
            console_proc();
        return texts();
    }
};

class ConsoleSession : public CommandTestBase {};

} // namespace

TEST_F(ConsoleSession, IsSetUpInSlotZero) {
    command_test_write_file("config.txt", "/set server.name From Script\r\n");
    command_test_transcript().clear();
    // The test expects console_initialize to run config.txt, which renames the server, and to fill
    // slot 0 as an owner-ranked session on fake_map with an empty line buffer.
    console_initialize();
    const user_struct &session = user[0];
    EXPECT_EQ(session.index, 0);
    EXPECT_STREQ(session.name, "console");
    EXPECT_STREQ(session.rank_name, "owner");
    EXPECT_EQ(session.rank_entry, &rank[RANK_TOP]);
    EXPECT_EQ(session.color, 3);
    EXPECT_EQ(session.current_mode, MODE_CONNECTED);
    EXPECT_EQ(session.socket, 1);
    EXPECT_EQ(session.map, &fake_map);
    EXPECT_EQ(fake_map.active, 1);
    EXPECT_EQ(fake_map.data, nullptr);
    EXPECT_STREQ(config.name, "From Script");
    ASSERT_FALSE(command_test_transcript().empty());
    EXPECT_EQ(command_test_transcript().back().text, "Console is ready");
    EXPECT_EQ(command_test_transcript().back().flags, 0);
    EXPECT_EQ(console_buffer.length, 0u);
}

TEST_F(ConsoleInput, TypedLinesRunAsConsoleCommands) {
    type("/set server.name Piped\n");
    // One pass reads and runs the whole line; a /set that carries a value answers nothing.
    EXPECT_EQ(passes(1), strings{});
    EXPECT_STREQ(config.name, "Piped");
    // The console is not echoed its own command, and reads values back.
    type("/set server.name\n");
    EXPECT_EQ(passes(1), strings{"server.name Piped"});
}

TEST_F(ConsoleInput, LinesAreAssembledAcrossReadsAndEdited) {
    type("/set server.na");
    // A fragment without a line end stays buffered through three passes, so the name keeps its
    // default.
    EXPECT_EQ(passes(3), strings{});
    EXPECT_STREQ(config.name, "ZAV Map Server");
    // A carriage return ends a line just as a newline does, completing the buffered fragment.
    type("me Whole\r");
    EXPECT_EQ(passes(1), strings{});
    EXPECT_STREQ(config.name, "Whole");
    // Tabs separate words, and "\b" and "\x7f" each erase one character: "Abx" loses x, "c" gives
    // "Abc", two erasures leave "A", and "de" makes "Ade".
    type("/set\tserver.name\tAbx\bc\x7f\x7f"
         "de\n");
    passes(1);
    EXPECT_STREQ(config.name, "Ade");
    // Backspace on an empty line does nothing.
    type("\b\b/set server.type 6\n");
    passes(1);
    EXPECT_EQ(config.type, 6);
}

TEST_F(ConsoleInput, OneLinePerPassAndTheHintForChat) {
    // Five lines arrive in one write, yet each pass handles only one of them.
    type("/set server.type 1\n/set server.type 2\nhello there\nx\n@\n");
    passes(1);
    EXPECT_EQ(config.type, 1);
    passes(1);
    EXPECT_EQ(config.type, 2);
    // Text without a leading slash draws the chat hint, sent as a notice.
    EXPECT_EQ(passes(1), strings{"Use the /say command to send chat messages."});
    EXPECT_EQ(command_test_transcript()[0].flags, MESSAGE_NOTICE);
    EXPECT_EQ(passes(1), strings{}); // one character: ignored
    EXPECT_EQ(passes(1), strings{}); // "@" alone: ignored
}

TEST_F(ConsoleInput, AFullLineIsTakenAsComplete) {
    // "/set server.name " is 17 characters, so the 1022-character line holds 1005 'a's and 995 are
    // left over.
    std::string line = "/set server.name " + std::string(2000, 'a');
    type(line);
    passes(1);
    // The first 1022 characters and the line end form a line; the name field keeps 63 of them.
    EXPECT_EQ(std::string(config.name), std::string(63, 'a'));
    // What follows starts a new line.
    type("\n");
    // The leftover 995 'a's and the new line end form one line without a slash, which draws the
    // chat hint once across three passes.
    EXPECT_EQ(passes(3), strings{"Use the /say command to send chat messages."});
}

TEST_F(ConsoleInput, TheEndOfInputLeavesTheConsoleIdle) {
    type("/set server.type 9");
    close_writer();
    passes(1);
    // The unfinished line never runs, so the type keeps its default of 0.
    EXPECT_EQ(config.type, 0);
    // Without a line end the last words never run, and later passes neither block nor fail.
    EXPECT_EQ(passes(1000), strings{});
    EXPECT_EQ(config.type, 0);
}

TEST_F(ConsoleInput, SilentAndMissingInputNeverBlocks) {
    // Each case must return without blocking: an empty pipe, no input at all, and /dev/null, which
    // reports end of input at once.
    EXPECT_EQ(passes(100), strings{});
    console_input_set(-1);
    EXPECT_EQ(passes(100), strings{});
    int null_input = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_input, 0);
    console_input_set(null_input);
    EXPECT_EQ(passes(100), strings{});
    console_input_set(-1);
    close(null_input);
}

TEST_F(ConsoleInput, TheConsoleStandsOnAMapOnceACommandRuns) {
    // Slot 3 is the only map marked active here.
    map_array[3].active = 1;
    _strncpy(map_array[3].file, "here.map", sizeof map_array[3].file);
    EXPECT_EQ(user[0].map, &fake_map);
    type("hi\n");
    // "hi" is chat rather than a command, so the console stays on fake_map.
    passes(1);
    EXPECT_EQ(user[0].map, &fake_map);
    type("/echo ~server.name~\n");
    EXPECT_EQ(passes(1), strings{"ZAV Map Server"});
    // Running a real command moves the console onto the active map in slot 3.
    EXPECT_EQ(user[0].map, &map_array[3]);
}
