// Chat on the real server: a public line reaches the players of the speaker's map only, a
// private message ("@name text") only the named player and the sender, with the fixed answers
// for a missing message and an unknown name, and a message to a registered player who is away
// is stored and shown at that player's next arrival, once.
//
// That something did not arrive is shown without waiting on a clock: after the line that must
// not arrive, a private message goes to the same player; frames of one session go out in the
// order they were queued, so a line that was going to come would have come before it.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/packet.h"
#include "support/session_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using zav_test::server_process;
using zav_test::test_client;

namespace {

namespace fs = std::filesystem;

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds

// A public chat line as its listeners receive it: white lead, the speaker's colour and name,
// then white ": " and the text. New players have colour 4.
std::string chat_public_line(const std::string &name, const std::string &text, char color = 4) {
    return std::string("\x1b\x09\x1b") + color + name + "\x1b\x09:\x1b\x09 " + text;
}

// A private message as both ends receive it.
std::string chat_private_line(const std::string &sender, const std::string &text) {
    return "\x1b\x04(pm) " + sender + ":\x1b\x08 " + text;
}

// A yellow server notice.
std::string chat_notice(const std::string &text) {
    return "\x1b\x04" + text;
}

// true when `client` received a chat message holding `text` (the sender byte dropped).
bool chat_received(const test_client &client, const std::string &text) {
    return zav_test::player_chat_has(client, text);
}

// Sends a private marker from `from` to the player `to_name` and waits until `to` has it: every
// line queued for `to` before the marker has then arrived too.
bool chat_flush(test_client &from, test_client &to, const std::string &from_name, const std::string &to_name,
                const std::string &marker) {
    if (!zav_test::player_say(from, "@" + to_name + " " + marker))
        return false;
    return zav_test::player_wait_for_chat(to, chat_private_line(from_name, marker), WAIT);
}

// Copies the small map into a second file and has config.txt load it after the first one.
bool chat_second_map(const server_process &server) {
    std::error_code error;
    fs::copy_file(server.home() + "/maps/default.map", server.home() + "/maps/second.map", error);
    return !error && zav_test::session_home_append(server, "config.txt", "/map_load second.map");
}

} // namespace

TEST(E2EChat, PublicLineStaysOnItsMap) {
    server_process server;
    ASSERT_TRUE(chat_second_map(server));
    ASSERT_TRUE(zav_test::session_home_append(server, "owner.txt", "Alice"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client alice, bob, carol;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, bob, "Bob", 43, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, carol, "Carol", 44, WAIT)) << server.log_text();
    int bob_id = zav_test::session_wait_for_announce(carol, "Bob", WAIT);
    ASSERT_GT(bob_id, 0) << server.log_text();

    // Everybody starts on the first map; Alice moves to the second one.
    ASSERT_TRUE(zav_test::player_say(alice, "/join second.map"));
    bool switching = false;
    for (;;) {
        std::optional<zav_test::frame> f = alice.receive(WAIT);
        ASSERT_TRUE(f.has_value()) << server.log_text();
        if (f->type == PACKET_PING_REQUEST && f->payload == std::vector<uint8_t>{'U'}) {
            switching = true;
            ASSERT_TRUE(alice.send_frame(PACKET_PING_RESPONSE, {'U'}));
            break;
        }
    }
    ASSERT_TRUE(switching);
    EXPECT_TRUE(
        zav_test::player_wait_for_chat(bob, "Alice is switching from map default.map to second.map.", WAIT))
        << server.log_text();
    // Once the new map is drawn Alice is placed at its spawn point (a move of player 0).
    for (;;) {
        std::optional<zav_test::frame> f = alice.receive(WAIT);
        ASSERT_TRUE(f.has_value()) << server.log_text();
        if (f->type == PACKET_MOVE_PLAYER && f->payload.size() == 20)
            break;
    }

    // A line on the first map reaches Carol (and Bob himself), not Alice.
    ASSERT_TRUE(zav_test::player_say(bob, "hello from the first map"));
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(
        carol, bob_id, chat_public_line("Bob", "hello from the first map"), WAIT))
        << server.log_text();
    ASSERT_TRUE(chat_flush(carol, alice, "Carol", "Alice", "marker one"));
    EXPECT_FALSE(chat_received(alice, "hello from the first map"));

    // A line on the second map reaches neither Bob nor Carol.
    ASSERT_TRUE(zav_test::player_say(alice, "hello from the second map"));
    ASSERT_TRUE(
        zav_test::player_wait_for_chat(alice, chat_public_line("Alice", "hello from the second map"), WAIT))
        << server.log_text();
    ASSERT_TRUE(chat_flush(alice, bob, "Alice", "Bob", "marker two"));
    ASSERT_TRUE(chat_flush(alice, carol, "Alice", "Carol", "marker three"));
    EXPECT_FALSE(chat_received(bob, "hello from the second map"));
    EXPECT_FALSE(chat_received(carol, "hello from the second map"));

    // Private messages cross maps.
    EXPECT_TRUE(chat_received(bob, chat_private_line("Alice", "marker two")));
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EChat, PublicLineReachesEveryPlayerOfTheMapWithTheSpeakersId) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client alice, bob;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, bob, "Bob", 43, WAIT)) << server.log_text();
    int alice_id = zav_test::session_wait_for_announce(bob, "Alice", WAIT);
    ASSERT_GT(alice_id, 0);

    ASSERT_TRUE(zav_test::player_say(alice, "good |4morning"));
    // The colour shorthand of the text is turned into its escape (|4 is yellow).
    const std::string expected = chat_public_line("Alice", "good \x1b\x04morning");
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(bob, alice_id, expected, WAIT)) << server.log_text();
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(alice, alice_id, expected, WAIT)) << server.log_text();
    // The chat log keeps the line as typed.
    EXPECT_TRUE(server.stop() == 1);
    EXPECT_NE(server.read_home_file("chat.txt").find(" Alice: good |4morning\r\n"), std::string::npos)
        << server.read_home_file("chat.txt");
}

TEST(E2EChat, PrivateMessageReachesOnlyTheNamedPlayer) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client alice, bob, carol;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, bob, "Bob", 43, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, carol, "Carol", 44, WAIT)) << server.log_text();
    int alice_id = zav_test::session_wait_for_announce(carol, "Alice", WAIT);
    int bob_id = zav_test::session_wait_for_announce(carol, "Bob", WAIT);
    ASSERT_GT(alice_id, 0);
    ASSERT_GT(bob_id, 0);

    // The name is matched in any case, the message is trimmed, and "|x" stays as typed. Both
    // ends receive the same line with the recipient's id as sender.
    ASSERT_TRUE(zav_test::player_say(alice, "@bob see you at 50|c noon "));
    const std::string line = chat_private_line("Alice", "see you at 50|c noon");
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(bob, bob_id, line, WAIT)) << server.log_text();
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(alice, bob_id, line, WAIT)) << server.log_text();

    // Carol is not told.
    ASSERT_TRUE(chat_flush(alice, carol, "Alice", "Carol", "marker"));
    EXPECT_FALSE(chat_received(carol, "see you at"));

    // A name without a message, and a name nobody has: fixed answers to the sender only.
    ASSERT_TRUE(zav_test::player_say(alice, "@Bob"));
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(
        alice, alice_id,
        chat_notice(
            "Message not sent.  Private messages require a name and a message, separated by a space."),
        WAIT))
        << server.log_text();
    ASSERT_TRUE(zav_test::player_say(alice, "@Nobody are you there"));
    EXPECT_TRUE(
        zav_test::session_wait_for_chat_frame(alice, alice_id, chat_notice("Nobody does not exist."), WAIT))
        << server.log_text();
    ASSERT_TRUE(chat_flush(alice, bob, "Alice", "Bob", "second marker"));
    EXPECT_FALSE(chat_received(bob, "Message not sent."));
    EXPECT_FALSE(chat_received(bob, "does not exist"));
    EXPECT_FALSE(chat_received(bob, "are you there"));
    EXPECT_EQ(server.stop(), 1);
    // Nothing was stored for a name nobody has.
    EXPECT_FALSE(fs::exists(server.home() + "/private_mail") &&
                 !fs::is_empty(server.home() + "/private_mail"));
}

TEST(E2EChat, MailToAnAbsentPlayerIsShownAtItsNextArrivalOnce) {
    server_process server;
    const long long now = static_cast<long long>(time(nullptr));
    fs::create_directories(server.home() + "/users");
    fs::create_directories(server.home() + "/private_mail");
    // Dave was last here two hours ago; one stored message is older than that, one newer.
    ASSERT_TRUE(zav_test::session_home_append(
        server, "users/user.txt",
        zav_test::session_user_line(45, "Dave", "guest", 4, 0, "127.0.0.1", now - 7200)));
    {
        std::string stored = std::to_string(now - 10000) + "\x01" + "Eve\x01" + "already read\n" +
                             std::to_string(now - 3690) + "\x01" + "Eve\x01" + "from before\n";
        FILE *file = fopen((server.home() + "/private_mail/45").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(stored.data(), 1, stored.size(), file), stored.size());
        fclose(file);
    }
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client alice;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();
    std::string alice_mail_before = server.read_home_file("private_mail/42");
    ASSERT_TRUE(zav_test::player_say(alice, "@dave hello later"));
    EXPECT_TRUE(zav_test::player_wait_for_chat(
        alice,
        chat_notice("dave does not appear to be connected; message will be delivered when they connect.  "
                    "Message was \"\x1b\x02hello later\x1b\x09\""),
        WAIT))
        << server.log_text();

    // The store holds the new line after the old ones: time, 0x01, sender, 0x01, text, LF.
    std::string stored = server.read_home_file("private_mail/45");
    const std::string tail = "\x01"
                             "Alice\x01"
                             "hello later\n";
    ASSERT_GE(stored.size(), tail.size());
    EXPECT_EQ(stored.substr(stored.size() - tail.size()), tail);
    size_t line_start = stored.rfind('\n', stored.size() - tail.size() - 1) + 1;
    long long sent = std::stoll(stored.substr(line_start, stored.size() - tail.size() - line_start));
    EXPECT_GE(sent, now);
    EXPECT_LE(sent, static_cast<long long>(time(nullptr)));

    // Dave arrives: the two messages newer than his last visit, oldest first, as yellow notices
    // with their age; the one he has seen stays hidden.
    test_client dave;
    ASSERT_TRUE(zav_test::player_join(server, dave, "Dave", 45, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_wait_for_chat(dave, ") Alice:\x1b\x02 hello later", WAIT))
        << server.log_text();
    std::vector<std::pair<int, std::string>> lines = zav_test::session_chat_frames(dave);
    std::vector<std::string> mail;
    int dave_id = -1;
    for (const auto &[sender, text] : lines)
        if (text.find("(pm:") != std::string::npos) {
            mail.push_back(text);
            dave_id = sender;
        }
    ASSERT_EQ(mail.size(), 2u) << server.log_text();
    // A notice: the yellow lead, then the line's own yellow "(pm:", the gray age, the sender.
    EXPECT_EQ(mail[0], chat_notice("\x1b\x04(pm:\x1b\x08"
                                   "1 hour 1 minute ago\x1b\x04) Eve:\x1b\x02 from before"));
    const std::string prefix = chat_notice("\x1b\x04(pm:\x1b\x08");
    const std::string suffix = " ago\x1b\x04) Alice:\x1b\x02 hello later";
    bool just_now = mail[1] == prefix + "Just now\x1b\x04) Alice:\x1b\x02 hello later";
    bool seconds = mail[1].rfind(prefix, 0) == 0 && mail[1].size() > prefix.size() + suffix.size() &&
                   mail[1].compare(mail[1].size() - suffix.size(), suffix.size(), suffix) == 0 &&
                   mail[1].find("second") != std::string::npos;
    EXPECT_TRUE(just_now || seconds) << mail[1];
    int dave_seen_id = zav_test::session_wait_for_announce(alice, "Dave", WAIT);
    EXPECT_EQ(dave_id, dave_seen_id) << "a notice carries the recipient's own id";
    // The sender's own mail box was not touched.
    EXPECT_EQ(server.read_home_file("private_mail/42"), alice_mail_before);

    // Dave leaves and comes back: nothing is shown again.
    dave.close();
    ASSERT_TRUE(server.wait_for_log("Dave has disconnected", WAIT)) << server.log_text();
    test_client again;
    ASSERT_TRUE(zav_test::player_join(server, again, "Dave", 45, WAIT)) << server.log_text();
    ASSERT_TRUE(chat_flush(alice, again, "Alice", "Dave", "welcome back"));
    for (const auto &[sender, text] : zav_test::session_chat_frames(again))
        EXPECT_EQ(text.find("(pm:"), std::string::npos) << text;
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EChat, MailThatCannotBeStoredIsReportedToTheSender) {
    server_process server;
    fs::create_directories(server.home() + "/users");
    ASSERT_TRUE(zav_test::session_home_append(
        server, "users/user.txt", zav_test::session_user_line(45, "Dave", "guest", 4, 0, "127.0.0.1", 0)));
    // A plain file where the mail directory belongs: no message file can be opened below it.
    ASSERT_TRUE(zav_test::session_home_append(server, "private_mail", "not a directory"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client alice;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_say(alice, "@Dave are you there"));
    EXPECT_TRUE(zav_test::player_wait_for_chat(
        alice, chat_notice("Dave is not connected, and your message could not be saved."), WAIT))
        << server.log_text();
    std::string line =
        zav_test::session_log_line(server, "Unable to save message file private_mail/45: ", WAIT);
    ASSERT_FALSE(line.empty()) << server.log_text();
    EXPECT_EQ(zav_test::session_log_level(line), "ERROR");
    EXPECT_FALSE(chat_received(alice, "will be delivered"));
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EChat, RainbowNameArrivesWhiteForPlayersWhoTurnedItOff) {
    server_process server;
    fs::create_directories(server.home() + "/users");
    // Rey's colour is rainbow (11); Pat does not want rainbow names.
    ASSERT_TRUE(zav_test::session_home_append(
        server, "users/user.txt", "46, Rey, guest, 11, 0x0x0x0x0, 0, , 0, 127.0.0.1, 0, 0, 0, 0"));
    ASSERT_TRUE(zav_test::session_home_append(server, "users/user.txt",
                                              "47, Pat, guest, 4, 0x0x0x0x0, 1, , 0, 127.0.0.1, 0, 0, 0, 0"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client rey, pat, sam;
    ASSERT_TRUE(zav_test::player_join(server, rey, "Rey", 46, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, pat, "Pat", 47, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, sam, "Sam", 48, WAIT)) << server.log_text();
    int rey_id = zav_test::session_wait_for_announce(sam, "Rey", WAIT);
    ASSERT_GT(rey_id, 0);

    // The rainbow inside the message ("|a") stays for everybody.
    ASSERT_TRUE(zav_test::player_say(rey, "look |ahere"));
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(
        sam, rey_id, chat_public_line("Rey", "look \x1b\x0bhere", '\x0b'), WAIT))
        << server.log_text();
    // Pat gets the name in white, as a line of the server (sender 1).
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(
        pat, 1, "\x1b\x09\x1b\x09Rey\x1b\x09:\x1b\x09 look \x1b\x0bhere", WAIT))
        << server.log_text();
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EChat, LongLinesAreCutAndBlankRunsShortened) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client alice, bob;
    ASSERT_TRUE(zav_test::player_join(server, alice, "Alice", 42, WAIT)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, bob, "Bob", 43, WAIT)) << server.log_text();
    int alice_id = zav_test::session_wait_for_announce(bob, "Alice", WAIT);
    ASSERT_GT(alice_id, 0);

    // At most two blanks in a row are kept.
    ASSERT_TRUE(zav_test::player_say(alice, "wide     gap"));
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(bob, alice_id, chat_public_line("Alice", "wide  gap"), WAIT))
        << server.log_text();

    // 250 characters are cut to 200, and the speaker is told so.
    const std::string long_line = std::string(120, 'x') + std::string(130, 'y');
    const std::string cut = long_line.substr(0, 200);
    ASSERT_TRUE(zav_test::player_say(alice, long_line));
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(bob, alice_id, chat_public_line("Alice", cut), WAIT))
        << server.log_text();
    EXPECT_TRUE(zav_test::session_wait_for_chat_frame(
        alice, alice_id,
        chat_notice("\x1b\x04Your message has been truncated to 200 characters.  You may want to download a "
                    "newer version of the client, as it can help you with the length of your messages."),
        WAIT))
        << server.log_text();
    EXPECT_EQ(server.stop(), 1);
    std::string log = server.read_home_file("chat.txt");
    EXPECT_NE(log.find(" Alice: wide  gap\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Alice: " + cut + "\r\n"), std::string::npos) << log;
}
