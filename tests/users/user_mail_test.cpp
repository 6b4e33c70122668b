// Private messages and the mail store for players who are not in the game.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/easy.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_chat_support.h"

using packet_test::frame;
using packet_test::session_frames;

namespace {

// Tests private messages between players, and the per-user mail file used when the recipient is
// not connected. UserChatPrivate seeds a user list with two valid records and one with a negative
// uid. It then drives user_chat_private and checks the notices queued to each session, and whether
// the mail directory appears. UserMailDisplay writes mail files by hand and checks which lines
// user_mail_display turns into notices, comparing them with byte strings built by its helpers. A
// stored line holds a time, 0x01, the sender, 0x01 and the text, and only lines newer than the
// reader's last_connect_time are shown.
class UserChatPrivate : public ChatFixture {
  protected:
    void SetUp() override {
        ChatFixture::SetUp();
        // mkdir must return 0, so the users directory cannot exist yet; the -7 record is there to
        // check that a negative uid counts as no user.
        ASSERT_EQ(mkdir("users", 0700), 0);
        write_file("users/user.txt", "10, Alice, guest\r\n42, Carol, guest\r\n-7, Broken, guest\r\n");
    }
};

class UserMailDisplay : public ChatFixture {
  protected:
    // A yellow notice as user_message sends it to the session in `slot`.
    static std::vector<uint8_t> notice(int slot, const std::string &text) { return bytes({slot, 27, 4}) + text; }
    // The mail line shown for one stored message.
    static std::vector<uint8_t> shown(int slot, const char *age, const char *sender, const std::string &text) {
        // The age and the text after the sender each get their own escape pair, and the whole line
        // goes through notice, so its first three bytes are slot, 27, 4.
        return notice(slot, std::string("\x1b\x04(pm:\x1b\x08") + age + "\x1b\x04) " + sender + ":\x1b\x02 " + text);
    }
};

// Same bytes as UserMailDisplay::notice, for the fixture that does not have that helper.
std::vector<uint8_t> yellow(int slot, const std::string &text) { return bytes({slot, 27, 4}) + text; }

long long now_seconds() { return static_cast<long long>(time(nullptr)); }

} // namespace

// ---- Private messages ---------------------------------------------------------------------

TEST_F(UserChatPrivate, ANameWithoutAMessageIsRefused) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    // With no space after the name there is no message part, so nothing is sent to anybody but the
    // sender.
    user_chat_private(alice, "Bob");
    EXPECT_EQ(chat_frames(alice),
              std::vector<std::vector<uint8_t>>{yellow(1, "Message not sent.  Private messages require a name and a "
                                                          "message, separated by a space.")});
}

TEST_F(UserChatPrivate, AConnectedPlayerGetsTheTrimmedMessageAsTyped) {
    user_struct *alice = open_player(1, "Alice", 10, packet_test::map_stand_in(0));
    user_struct *bob = open_player(5, "Bob", 20, packet_test::map_stand_in(1)); // any map
    user_struct *carol = open_player(6, "Carol", 42, nullptr);
    // The name is matched without regard to case; the blanks between name and text and after the
    // text are dropped, while the blank inside the text is kept.
    user_chat_private(alice, "bOB   hello |2there  ");
    // Both copies carry the target's slot; colour codes in private text stay as typed.
    const std::vector<uint8_t> line = bytes({5, 27, 4}) + "(pm) Alice:" + bytes({27, 8}) + " hello |2there";
    EXPECT_EQ(chat_frames(bob), std::vector<std::vector<uint8_t>>{line});
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{line});
    EXPECT_TRUE(session_frames(carol).empty());
    struct stat status;
    // The mail directory is created only when something is stored, so its absence shows no mail
    // was written.
    EXPECT_NE(stat(MAIL_DIRECTORY, &status), 0) << "nothing is stored for a connected player";
}

TEST_F(UserChatPrivate, IgnoringStopsPrivateMessagesBothWays) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    user_struct *bob = open_player(2, "Bob", 20, nullptr);
    const std::vector<uint8_t> refusal = yellow(1, "Bob is ignoring you.  Private messages will not be delivered.");

    // Bob ignores Alice's uid 10; output_length is reset so the checks see only what the message
    // itself produces.
    ASSERT_EQ(user_ignore_add(bob, 10), 1);
    bob->output_length = 0;
    user_chat_private(alice, "Bob hi");
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{refusal});
    EXPECT_TRUE(session_frames(bob).empty());

    ASSERT_EQ(user_ignore_remove(bob, 10), 1);
    // Reversed: Alice ignores Bob's uid 20, and she still gets the same refusal, worded as if Bob
    // ignored her.
    ASSERT_EQ(user_ignore_add(alice, 20), 1);
    alice->output_length = 0;
    bob->output_length = 0;
    user_chat_private(alice, "Bob hi");
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{refusal});
    EXPECT_TRUE(session_frames(bob).empty());
}

TEST_F(UserChatPrivate, AnUnknownNameIsAnsweredAndNothingIsStored) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    user_chat_private(alice, "Nobody hello");
    user_chat_private(alice, "Broken hello"); // a damaged record with a negative id
    // One notice per attempt, in call order, with the same wording for an unknown name and for a
    // record with a negative uid.
    EXPECT_EQ(chat_frames(alice), (std::vector<std::vector<uint8_t>>{yellow(1, "Nobody does not exist."),
                                                                      yellow(1, "Broken does not exist.")}));
    struct stat status;
    EXPECT_NE(stat(MAIL_DIRECTORY, &status), 0);
}

TEST_F(UserChatPrivate, AnOfflinePlayersMessageIsStoredAndShownOnceAtTheNextArrival) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    long long before = now_seconds();
    // Carol has uid 42 in the user list but no session, so the text is stored under
    // private_mail/42; the readings before and after bound the time written.
    user_chat_private(alice, "carol   see |2you\r\nlater  ");
    long long after = now_seconds();

    // The echo to the sender shows |2 turned into an escape pair, keeps the \r\n, and ends with
    // another escape pair and a closing quote.
    EXPECT_EQ(chat_frames(alice),
              std::vector<std::vector<uint8_t>>{yellow(1, "carol does not appear to be connected; message will be "
                                                          "delivered when they connect.  Message was \"" +
                                                              std::string("\x1b\x02see \x1b\x02you\r\nlater\x1b\t\""))});

    // One line: time, 0x01, sender, 0x01, text; the line break of the text became blanks.
    std::string stored = read_file("private_mail/42");
    size_t first = stored.find('\x01');
    ASSERT_NE(first, std::string::npos);
    // atoll reads only the digits before the first 0x01.
    long long sent = atoll(stored.substr(0, first).c_str());
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    // In the stored line the trailing blanks are gone, the \r\n became two blanks, and |2 is kept
    // as typed.
    EXPECT_EQ(stored, std::to_string(sent) + "\x01" "Alice\x01see |2you  later\n");

    // Carol arrives: the message is shown with its age, then the arrival time moves on.
    user_struct *carol = open_player(7, "Carol", 42, nullptr);
    // Setting the last arrival an hour before the message makes the message newer, so it is shown.
    carol->last_connect_time = static_cast<int32_t>(sent - 3600);
    user_mail_display(carol);
    std::vector<std::vector<uint8_t>> frames = chat_frames(carol);
    ASSERT_EQ(frames.size(), 1u);
    const std::string tail = std::string(") Alice:\x1b\x02 see \x1b\x02you  later");
    // Skipping slot, 27, 4 leaves the text; the age between "(pm:" and ")" depends on the clock,
    // so only its head and tail are compared.
    std::string text(frames[0].begin() + 3, frames[0].end());
    EXPECT_EQ(frames[0][0], 7);
    EXPECT_EQ(text.substr(0, 6), "\x1b\x04(pm:");
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    carol->output_length = 0;
    // With the arrival time at now the stored message is no longer newer, so the same file yields
    // nothing.
    carol->last_connect_time = static_cast<int32_t>(now_seconds());
    user_mail_display(carol);
    EXPECT_TRUE(session_frames(carol).empty());
}

TEST_F(UserChatPrivate, AMailFileThatCannotBeWrittenIsReportedAndLogged) {
    // A regular file at the mail directory's path makes saving private_mail/42 fail with ENOTDIR,
    // whose text ends the log line.
    write_file(MAIL_DIRECTORY, "a file where the directory should be");
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    user_chat_private(alice, "Carol hello");
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{
                                      yellow(1, "Carol is not connected, and your message could not be saved.")});
    std::string log = log_text();
    EXPECT_NE(log.find("ERROR   Unable to save message file private_mail/42: Not a directory\r\n"), std::string::npos)
        << log;
}

// ---- Showing stored mail ------------------------------------------------------------------

TEST_F(UserMailDisplay, OnlyMessagesNewerThanTheLastArrivalAreShownWithTheirAge) {
    long long now = now_seconds();
    ASSERT_EQ(mkdir(MAIL_DIRECTORY, 0700), 0);
    write_file("private_mail/42", std::to_string(now - 100000) + "\x01" "Old\x01" "seen before\n" +
                                      std::to_string(now - 3661) + "\x01" "Bob\x01" "hi |2you\r\n" +
                                      std::to_string(now - 90061) + "\x01" "Dan\x01" "a\x01" "b\n");
    user_struct *carol = open_player(3, "Carol", 42, nullptr);
    carol->last_connect_time = static_cast<int32_t>(now - 95000);
    user_mail_display(carol);
    // Messages keep file order; Bob's trailing \r is dropped and |2 becomes an escape pair only
    // when shown.
    EXPECT_EQ(chat_frames(carol), (std::vector<std::vector<uint8_t>>{
                                      shown(3, "1 hour 1 minute ago", "Bob", "hi \x1b\x02you"),
                                      shown(3, "1 day 1 hour ago", "Dan", "a\x01" "b"),
                                  }));
}

TEST_F(UserMailDisplay, DamagedLinesAreSkippedAndLongLinesNeverSplit) {
    long long now = now_seconds();
    std::string recent = std::to_string(now - 3661);
    // An over-long line whose tail looks like a message of its own must not be shown.
    std::string long_line = recent + "\x01" "Eve\x01" + std::string(70000, 'x') + recent + "\x01" "Forged\x01" "tail\n";
    ASSERT_EQ(mkdir(MAIL_DIRECTORY, 0700), 0);
    // Every line but the over-long one and the last is damaged: no separators, one separator, a
    // time with letters, an empty time, a time too large, and an empty line. The last line has no
    // newline and is still read.
    write_file("private_mail/42", "no separators at all\n" + recent + "\x01" "only one separator\n" + "12ab\x01" +
                                      "Bad\x01" "time\n" + "\x01" "Empty\x01" "time\n" +
                                      "99999999999999999999999\x01" "Huge\x01" "time\n" + "\n" + long_line +
                                      recent + "\x01" "Bob\x01" "still here");
    user_struct *carol = open_player(3, "Carol", 42, nullptr);
    // A last arrival two hours back lets the 3661-second-old lines through.
    carol->last_connect_time = static_cast<int32_t>(now - 7200);
    user_mail_display(carol);
    std::vector<std::vector<uint8_t>> frames = chat_frames(carol);
    ASSERT_EQ(frames.size(), 2u);
    // The over-long line is cut to 65535 characters and then to what one message can carry.
    std::string first(frames[0].begin(), frames[0].end());
    EXPECT_NE(first.find(") Eve:\x1b\x02 xxxx"), std::string::npos);
    // Had the cut tail been read as a line of its own, Forged would appear in the frames.
    EXPECT_EQ(first.find("Forged"), std::string::npos);
    EXPECT_EQ(frames[1], shown(3, "1 hour 1 minute ago", "Bob", "still here"));
}

TEST_F(UserMailDisplay, NoFileOrNoRegisteredUserShowsNothing) {
    user_struct *carol = open_player(3, "Carol", 42, nullptr);
    user_mail_display(carol);
    // No private_mail directory exists yet, so there is no file to read.
    EXPECT_TRUE(session_frames(carol).empty());

    // A guest (uid 0) never reads a file named "0".
    ASSERT_EQ(mkdir(MAIL_DIRECTORY, 0700), 0);
    write_file("private_mail/0", std::to_string(now_seconds()) + "\x01" "Bob\x01" "x\n");
    // With uid 0, display shows nothing even though private_mail/0 now holds a current message.
    carol->uid = 0;
    user_mail_display(carol);
    EXPECT_TRUE(session_frames(carol).empty());
}

TEST_F(UserMailDisplay, StoringNeedsAPositiveUidAndKeepsOneMessagePerLine) {
    // A uid of zero or below is refused with -1.
    EXPECT_EQ(user_mail_store(0, 5, "Bob", "x"), -1);
    EXPECT_EQ(user_mail_store(-3, 5, "Bob", "x"), -1);
    // \r and \n in the sender and the text each become one blank, so every message stays on one
    // line; success returns 1.
    EXPECT_EQ(user_mail_store(9, 1234, "Bo\nb", "one\rtwo\nthree"), 1);
    // An empty text is still stored, leaving nothing between the second 0x01 and the newline, and
    // it is appended after the first message.
    EXPECT_EQ(user_mail_store(9, 1235, "Bob", ""), 1);
    EXPECT_EQ(read_file("private_mail/9"), "1234\x01" "Bo b\x01" "one two three\n1235\x01" "Bob\x01\n");
    char path[64];
    // The path is the mail directory, a slash and the decimal uid.
    user_mail_path(77, path, sizeof path);
    EXPECT_STREQ(path, "private_mail/77");
}
