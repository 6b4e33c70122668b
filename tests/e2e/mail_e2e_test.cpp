// Mail for a player who is away, on the real server: each sender and each recipient's mailbox
// are bounded and a sender is told when the mailbox is full; mail is shown once at the next
// arrival and then no longer kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only

size_t lines_with(const test_client &client, const std::string &text) {
    size_t count = 0;
    for (const std::string &line : player_chat_lines(client))
        if (line.find(text) != std::string::npos)
            count++;
    return count;
}

// Waits until the log holds `text` more than `seen` times.
bool wait_log_more(const server_process &server, const std::string &text, size_t seen) {
    for (int tries = 0; tries < 3000; tries++) {
        if (player_log_count(server, text) > seen)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(MailE2E, MailboxesAreBoundedPerSenderAndRecipientAndEmptiedOnceRead) {
    server_process::options settings;
    settings.install_world = false;
    server_process server(settings);
    edit_world world;
    world.owners = {"Boss"};
    ASSERT_TRUE(edit_world_stage(server, world));
    {
        std::ofstream config(server.home() + "/config.txt", std::ios::binary | std::ios::app);
        config << "/set server.mail_limit 6\r\n/set server.mail_sender_limit 4\r\n";
    }
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    // Boss is known to the server, then goes away.
    {
        test_client boss;
        ASSERT_TRUE(player_join(server, boss, "Boss", 100, WAIT)) << server.log_text();
        size_t left = player_log_count(server, "Boss has disconnected");
        boss.close();
        ASSERT_TRUE(wait_log_more(server, "Boss has disconnected", left)) << server.log_text();
    }
    test_client gina, tom;
    ASSERT_TRUE(player_join(server, gina, "Gina", 200, WAIT)) << server.log_text();
    ASSERT_TRUE(player_join(server, tom, "Tom", 300, WAIT)) << server.log_text();

    // Gina may leave four messages; the fifth is refused.
    for (int i = 1; i <= 5; i++)
        ASSERT_TRUE(player_say(gina, "@Boss from gina " + std::to_string(i)));
    ASSERT_TRUE(player_wait_for_chat(gina, "has enough messages from you waiting", WAIT))
        << server.log_text();
    EXPECT_EQ(lines_with(gina, "message will be delivered when they connect"), 4u);
    // Tom fills the mailbox to six; his third is refused.
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(player_say(tom, "@Boss from tom " + std::to_string(i)));
    ASSERT_TRUE(player_wait_for_chat(tom, "their mailbox is full", WAIT)) << server.log_text();
    EXPECT_EQ(lines_with(tom, "message will be delivered when they connect"), 2u);

    // Boss comes back: six messages, once.
    test_client boss;
    ASSERT_TRUE(player_join(server, boss, "Boss", 100, WAIT)) << server.log_text();
    ASSERT_TRUE(player_wait_for_chat(boss, "from tom 2", WAIT));
    player_drain(boss, 0.3);
    EXPECT_EQ(lines_with(boss, "(pm:"), 6u);
    EXPECT_EQ(server.read_home_file("private_mail/100"), "");
    size_t left = player_log_count(server, "Boss has disconnected");
    boss.close();
    ASSERT_TRUE(wait_log_more(server, "Boss has disconnected", left));

    // The mailbox is empty again: new mail fits, old mail is not shown again.
    ASSERT_TRUE(player_say(gina, "@Boss one more"));
    ASSERT_TRUE(player_wait_for_chat(gina, "Message was", WAIT));
    test_client again;
    ASSERT_TRUE(player_join(server, again, "Boss", 100, WAIT)) << server.log_text();
    ASSERT_TRUE(player_wait_for_chat(again, "one more", WAIT));
    player_drain(again, 0.3);
    EXPECT_EQ(lines_with(again, "(pm:"), 1u);
    EXPECT_EQ(server.stop(), 1);
}

} // namespace
