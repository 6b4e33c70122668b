// Chat: server messages, broadcasts, public chat per map, ignore lists and display names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user_chat_support.h"
#include "users/user.h"

using packet_test::frame;
using packet_test::map_stand_in;
using packet_test::session_frames;

namespace {

// Empty subclasses that only give each group of tests its own suite name over the same fixture.
class UserChatMessage : public ChatFixture {};
class UserChatBroadcast : public ChatFixture {};
class UserChatPublic : public ChatFixture {};
class UserChatIgnore : public ChatFixture {};

} // namespace

// ---- user_message -------------------------------------------------------------------------

TEST_F(UserChatMessage, FlagsPickTheLeadingColourAndTheSenderField) {
    struct flag_case {
        const char *name;
        int flags;
        uint8_t color;
        bool own_slot; // sender field: the recipient's slot, else 0
    };
    // Traced by the expectations: flag 1 picks colour 4 and the recipient's own slot as sender, or
    // 14 with flag 4. Flag 2 alone gives sender 0 and colour 8, or 11 with flag 4. With 1 and 2
    // together, 1 decides. Flag 4 alone leaves plain colour 9.
    static const flag_case cases[] = {
        {"notice yellow", 1, 4, true},        {"notice bright gold", 1 + 4, 14, true},
        {"server gray", 2, 8, false},         {"server bright rainbow", 2 + 4, 11, false},
        {"plain white", 0, 9, true},          {"bright alone is white", 4, 9, true},
        {"notice wins over server", 1 + 2, 4, true}, {"notice wins, bright", 1 + 2 + 4, 14, true},
    };
    user_struct *alice = open_player(7, "Alice", 70, nullptr);
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.name);
        alice->output_length = 0;
        // The text is formatted printf-style, so "hi %i" with 5 becomes "hi 5".
        user_message(alice, c.flags, "hi %i", 5);
        std::vector<frame> frames = session_frames(alice);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, PACKET_CHAT_MESSAGE);
        // Payload layout: sender byte (7 is Alice's slot), then 27 and the colour chosen by the
        // flags, then the text.
        EXPECT_EQ(frames[0].payload, bytes({static_cast<uint8_t>(c.own_slot ? 7 : 0), 27, c.color}) + "hi 5");
    }
}

TEST_F(UserChatMessage, SourceColourCodesBecomeWireCodes) {
    user_struct *alice = open_player(3, "Alice", 30, nullptr);
    user_message(alice, MESSAGE_NOTICE, "a|2b||c|0d|fe %s", "|a!");
    std::vector<frame> frames = session_frames(alice);
    ASSERT_EQ(frames.size(), 1u);
    // Traced from the expected bytes: "|2" becomes 27,2, "|0" becomes 27,10, "|f" becomes 27,16
    // and "|a" becomes 27,11, while "||" leaves one '|'. The "|a" in the %s argument is converted
    // too, so substitution happens before conversion.
    EXPECT_EQ(frames[0].payload, bytes({3, 27, 4, 'a', 27, 2, 'b', '|', 'c', 27, 10, 'd', 27, 16, 'e', ' ', 27, 11, '!'}));
}

TEST_F(UserChatMessage, TheConsolePrintsPlainTextInsteadOfAPacket) {
    user_struct *console = open_console();
    testing::internal::CaptureStdout();
    user_message(console, MESSAGE_NOTICE, "Waiting for |2connections\x1b\x05 on port %i", 44434);
    std::string printed = testing::internal::GetCapturedStdout();
    // The console gets "->", the text and a newline, with both the "|2" source code and the raw
    // 27,5 pair removed.
    EXPECT_EQ(printed, "->Waiting for connections on port 44434\n");
}

TEST_F(UserChatMessage, TheLongestMessageStillFitsOneFrame) {
    user_struct *alice = open_player(2, "Alice", 20, nullptr);
    std::string text(70000, 'x');
    user_message(alice, MESSAGE_SERVER, "%s", text.c_str());
    std::vector<frame> frames = session_frames(alice);
    ASSERT_EQ(frames.size(), 1u);
    // 70000 characters are cut to PACKET_PAYLOAD_MAX, with the three leading bytes kept and the
    // cut falling in the text.
    ASSERT_EQ(frames[0].payload.size(), static_cast<size_t>(PACKET_PAYLOAD_MAX));
    EXPECT_EQ(frames[0].payload[0], 0);
    EXPECT_EQ(frames[0].payload[1], 27);
    EXPECT_EQ(frames[0].payload[2], 8);
    EXPECT_EQ(frames[0].payload.back(), 'x');
}

// ---- user_message_broadcast without a sender --------------------------------------------

TEST_F(UserChatBroadcast, ServerBroadcastReachesOnlyInGameSessions) {
    user_struct *a = open_player(1, "A", 10, map_stand_in(0));
    user_struct *b = open_player(2, "B", 20, map_stand_in(1));
    user_struct *c = open_player(3, "C", 30, nullptr);
    // C and D are connected but in other modes, so only A and B, whatever their maps, should
    // receive.
    c->current_mode = MODE_CONNECTING;
    user_struct *d = open_player(4, "D", 40, nullptr);
    d->current_mode = MODE_SWITCHING_MAP;

    testing::internal::CaptureStdout();
    user_message_broadcast(nullptr, MESSAGE_NOTICE, "Server |4restarts");
    user_message_broadcast(nullptr, MESSAGE_SERVER | MESSAGE_BRIGHT, "x");
    std::string printed = testing::internal::GetCapturedStdout();

    // Each recipient gets sender byte 1 for the notice, B in slot 2 included. The server line
    // carries 0.
    const std::vector<uint8_t> notice = bytes({1, 27, 4}) + "Server " + bytes({27, 4}) + "restarts";
    const std::vector<uint8_t> rainbow = bytes({0, 27, 11, 'x'});
    EXPECT_EQ(chat_frames(a), (std::vector<std::vector<uint8_t>>{notice, rainbow}));
    EXPECT_EQ(chat_frames(b), (std::vector<std::vector<uint8_t>>{notice, rainbow}));
    EXPECT_TRUE(session_frames(c).empty());
    EXPECT_TRUE(session_frames(d).empty());
    // Every broadcast is printed once as "=>[...]" with its colour codes removed.
    EXPECT_EQ(printed, "=>[Server restarts]\n=>[x]\n");
}

// ---- Public chat --------------------------------------------------------------------------

TEST_F(UserChatPublic, ChatStaysOnTheSpeakersMapAndReachesPlayersWithoutAMap) {
    user_struct *alice = open_player(1, "Alice", 10, map_stand_in(0));
    alice->color = 5;
    user_struct *same = open_player(2, "Same", 20, map_stand_in(0));
    user_struct *other = open_player(3, "Other", 30, map_stand_in(1));
    user_struct *nomap = open_player(4, "Nomap", 40, nullptr);
    user_struct *waiting = open_player(5, "Waiting", 50, map_stand_in(0));
    // Waiting is on Alice's map but is switching maps, so it must not get the line.
    waiting->current_mode = MODE_SWITCHING_MAP;

    testing::internal::CaptureStdout();
    user_message_chat(alice, "hello |2there");
    std::string printed = testing::internal::GetCapturedStdout();

    // Line layout: sender byte, 27,9, then 27 with the speaker's colour (5) before the name, then
    // 27,9,':',27,9,' ' and the converted text.
    const std::vector<uint8_t> line =
        bytes({1, 27, 9, 27, 5}) + "Alice" + bytes({27, 9, ':', 27, 9, ' '}) + "hello " + bytes({27, 2}) + "there";
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{line});
    EXPECT_EQ(chat_frames(same), std::vector<std::vector<uint8_t>>{line});
    EXPECT_EQ(chat_frames(nomap), std::vector<std::vector<uint8_t>>{line});
    EXPECT_TRUE(session_frames(other).empty());
    EXPECT_TRUE(session_frames(waiting).empty());
    EXPECT_EQ(printed, "=>[Alice: hello there]\n");
}

TEST_F(UserChatPublic, ASpeakerWithoutAMapIsHeardOnEveryMap) {
    user_struct *speaker = open_player(1, "Speaker", 10, nullptr);
    speaker->color = 3;
    user_struct *a = open_player(2, "A", 20, map_stand_in(0));
    user_struct *b = open_player(3, "B", 30, map_stand_in(1));
    // A speaker without a map reaches players on both maps.
    silence_stdout([&] { user_message_chat(speaker, "hi"); });
    EXPECT_EQ(chat_frames(a).size(), 1u);
    EXPECT_EQ(chat_frames(b).size(), 1u);
}

TEST_F(UserChatPublic, IgnoringWorksBothWaysAndEachMissIsLoggedOnce) {
    // Debug mode is switched on for this test only; TearDown restores the saved value.
    g_debug_mode = 1;
    user_struct *alice = open_player(1, "Alice", 10, map_stand_in(0));
    user_struct *hears = open_player(2, "Hears", 20, map_stand_in(0));
    user_struct *ignorer = open_player(3, "Ignorer", 30, map_stand_in(0));
    user_struct *ignored = open_player(4, "Ignored", 40, map_stand_in(0));
    ASSERT_EQ(user_ignore_add(ignorer, alice->uid), 1);
    ASSERT_EQ(user_ignore_add(alice, ignored->uid), 1);
    // Adding an entry can queue a frame for an online target, so every queue is emptied before the
    // chat.
    for (user_struct *s : {alice, hears, ignorer, ignored})
        s->output_length = 0;

    silence_stdout([&] { user_message_chat(alice, "psst"); });

    EXPECT_EQ(chat_frames(alice).size(), 1u);
    EXPECT_EQ(chat_frames(hears).size(), 1u);
    EXPECT_TRUE(session_frames(ignorer).empty());
    EXPECT_TRUE(session_frames(ignored).empty());
    std::string log = log_text();
    // Both directions are logged with the listener first: Ignorer ignores Alice, and Alice ignores
    // Ignored, yet the log still reads "Ignored is ignoring Alice". Each pair appears exactly
    // once.
    EXPECT_EQ(count_of(log, "Chat: Ignorer is ignoring Alice\r\n"), 1);
    EXPECT_EQ(count_of(log, "Chat: Ignored is ignoring Alice\r\n"), 1);
    EXPECT_EQ(count_of(log, "is ignoring"), 2);
}

TEST_F(UserChatPublic, RainbowNamesTurnWhiteForPlayersWhoDisabledThem) {
    user_struct *alice = open_player(1, "Alice", 10, map_stand_in(0));
    alice->color = 11;
    user_struct *plain = open_player(2, "Plain", 20, map_stand_in(0));
    plain->rainbow_disabled = 1;
    user_struct *fancy = open_player(3, "Fancy", 30, map_stand_in(0));

    silence_stdout([&] { user_message_chat(alice, "a |arainbow: word"); });

    // The text keeps its 27,11 after the first colon for both recipients; only the name colour
    // differs.
    const std::vector<uint8_t> rainbow_text = bytes({}) + "a " + bytes({27, 11}) + "rainbow: word";
    EXPECT_EQ(chat_frames(fancy), std::vector<std::vector<uint8_t>>{bytes({1, 27, 9, 27, 11}) + "Alice" +
                                                                    bytes({27, 9, ':', 27, 9, ' '}) + rainbow_text});
    // The copy without rainbow names carries the broadcast sender field.
    EXPECT_EQ(chat_frames(plain), std::vector<std::vector<uint8_t>>{bytes({1, 27, 9, 27, 9}) + "Alice" +
                                                                    bytes({27, 9, ':', 27, 9, ' '}) + rainbow_text});
}

TEST_F(UserChatPublic, RainbowServerLinesLoseTheirColourOnlyBeforeTheFirstColon) {
    user_struct *alice = open_player(4, "Alice", 40, nullptr);
    user_struct *plain = open_player(5, "Plain", 50, nullptr);
    plain->rainbow_disabled = 1;
    silence_stdout([&] { user_message_broadcast(alice, MESSAGE_SERVER | MESSAGE_BRIGHT, "a|ab:c|ad"); });
    // For Plain every colour before the first ':' becomes 9 (the leading 11 and the "|a" after
    // 'a'), while the "|a" after ':' stays 11. Plain's sender byte is 0 and Alice's own copy
    // carries her slot 4.
    EXPECT_EQ(chat_frames(plain),
              std::vector<std::vector<uint8_t>>{bytes({0, 27, 9, 'a', 27, 9, 'b', ':', 'c', 27, 11, 'd'})});
    EXPECT_EQ(chat_frames(alice),
              std::vector<std::vector<uint8_t>>{bytes({4, 27, 11, 'a', 27, 11, 'b', ':', 'c', 27, 11, 'd'})});
}

TEST_F(UserChatPublic, NicknamesCarryTheMarkerAndAreCut) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    alice->color = 4;
    // A 30-character nickname is cut to its first 25 characters (A to Y), and marker byte 2 goes
    // between the colour code and the name.
    _strncpy(alice->chat_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", sizeof alice->chat_name);
    silence_stdout([&] { user_message_chat(alice, "x"); });
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{bytes({1, 27, 9, 27, 4, 2}) +
                                                                    "ABCDEFGHIJKLMNOPQRSTUVWXY" +
                                                                    bytes({27, 9, ':', 27, 9, ' ', 'x'})});
}

TEST_F(UserChatPublic, AnUnsetColourFallsBackInsteadOfEndingTheLine) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    alice->color = 0;
    silence_stdout([&] { user_message_chat(alice, "x"); });
    // Colour 0 is replaced by 3 in the name code.
    EXPECT_EQ(chat_frames(alice), std::vector<std::vector<uint8_t>>{bytes({1, 27, 9, 27, 3}) + "Alice" +
                                                                    bytes({27, 9, ':', 27, 9, ' ', 'x'})});
}

TEST_F(UserChatPublic, TheConsoleSpeaksUnderItsNicknameWithoutMarker) {
    user_struct *console = open_console();
    user_struct *bob = open_player(2, "Bob", 20, nullptr);
    _strncpy(console->chat_name, "Operator", sizeof console->chat_name);
    testing::internal::CaptureStdout();
    user_message_chat(console, "hello");
    std::string printed = testing::internal::GetCapturedStdout();
    // The console's nickname is used as it stands, without marker byte 2, and the copies carry
    // sender byte 0.
    EXPECT_EQ(chat_frames(bob), std::vector<std::vector<uint8_t>>{bytes({0, 27, 9, 27, 3}) + "Operator" +
                                                                  bytes({27, 9, ':', 27, 9, ' '}) + "hello"});
    EXPECT_EQ(printed, "=>[Operator: hello]\n");
}

TEST_F(UserChatPublic, AScriptThatFormatsTheLineClaimsIt) {
    // mkdir must succeed because the temporary directory is fresh for each test.
    ASSERT_EQ(mkdir("lua", 0700), 0);
    write_file("lua/chat.lua", "function zav_user_format_chat_message(name, text)\n"
                               "  return text == 'claimed'\n"
                               "end\n");
    // The hook returns true only for the text "claimed", so only that line is suppressed. Any
    // other text still goes out as normal chat.
    ASSERT_EQ(lua_hookfile_load("chat.lua"), 1);
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    alice->color = 3;
    silence_stdout([&] { user_message_chat(alice, "claimed"); });
    EXPECT_TRUE(session_frames(alice).empty());
    silence_stdout([&] { user_message_chat(alice, "free"); });
    EXPECT_EQ(chat_frames(alice).size(), 1u);
    // Unloaded here as well as in TearDown, so the hook cannot affect the rest of this test's
    // cleanup.
    lua_exterminate();
}

TEST_F(UserChatPublic, DisplayNamesFollowTheNicknameRules) {
    user_struct *console = open_console();
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    EXPECT_STREQ(user_name(alice, 0), "Alice");
    _strncpy(alice->chat_name, "Ally", sizeof alice->chat_name);
    // With a nickname set, mode 0 gives marker byte 2 plus the nickname and mode 1 gives the login
    // name.
    EXPECT_STREQ(user_name(alice, 0), "\x02" "Ally");
    EXPECT_STREQ(user_name(alice, 1), "Alice");
    EXPECT_STREQ(user_name(console, 0), "console");
    _strncpy(console->chat_name, "Op", sizeof console->chat_name);
    EXPECT_STREQ(user_name(console, 0), "Op");
    // The console's nickname is returned unmarked in both modes.
    EXPECT_STREQ(user_name(console, 1), "Op");
}

// ---- Ignore lists -------------------------------------------------------------------------

TEST_F(UserChatIgnore, AddingHidesTheIgnoredPlayerAndRemovingShowsBothAgain) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    user_struct *bob = open_player(2, "Bob", 20, nullptr);
    EXPECT_EQ(user_is_ignored(alice, 20), 0);
    EXPECT_EQ(user_ignore_add(alice, 20), 1);
    EXPECT_EQ(user_is_ignored(alice, 20), 1);
    // Entry 0 stays unused, so the first stored uid lands at index 1.
    EXPECT_EQ(alice->ignore_list[1], 20);
    std::vector<frame> frames = session_frames(alice);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_DENOUNCE_PLAYER);
    // Only Alice is told, with Bob's slot 2 as the payload.
    EXPECT_EQ(frames[0].payload, bytes({2}));
    EXPECT_TRUE(session_frames(bob).empty());

    // A second add stores nothing more, so one removal is enough.
    EXPECT_EQ(user_ignore_add(alice, 20), 1);
    EXPECT_EQ(alice->ignore_list[2], -1);
    alice->output_length = 0;

    // Removal announces each player to the other: slot, 9, and the name zero-padded to 24 bytes
    // ("Bob" plus 21 zeros, "Alice" plus 19).
    EXPECT_EQ(user_ignore_remove(alice, 20), 1);
    EXPECT_EQ(user_is_ignored(alice, 20), 0);
    std::vector<frame> to_alice = session_frames(alice);
    std::vector<frame> to_bob = session_frames(bob);
    ASSERT_EQ(to_alice.size(), 1u);
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_alice[0].type, PACKET_ANNOUNCE_PLAYER);
    EXPECT_EQ(to_alice[0].payload, bytes({2, 9}) + "Bob" + std::vector<uint8_t>(21, 0));
    EXPECT_EQ(to_bob[0].type, PACKET_ANNOUNCE_PLAYER);
    EXPECT_EQ(to_bob[0].payload, bytes({1, 9}) + "Alice" + std::vector<uint8_t>(19, 0));
    // A uid that is no longer on the list gives -1.
    EXPECT_EQ(user_ignore_remove(alice, 20), -1);
}

TEST_F(UserChatIgnore, OfflineUsersAreIgnoredQuietlyAndAFullListTakesNoMore) {
    user_struct *alice = open_player(1, "Alice", 10, nullptr);
    // IGNORE_LIST_SIZE - 1 entries fill the list because entry 0 is never used. None of these uids
    // is online, so nothing is queued.
    for (int uid = 1000; uid < 1000 + IGNORE_LIST_SIZE - 1; uid++)
        ASSERT_EQ(user_ignore_add(alice, uid), 1) << uid;
    EXPECT_TRUE(session_frames(alice).empty());
    EXPECT_EQ(alice->ignore_list[0], -1); // position 0 is never used
    // A full list returns 0 and stores nothing.
    EXPECT_EQ(user_ignore_add(alice, 5000), 0);
    EXPECT_EQ(user_is_ignored(alice, 5000), 0);
    EXPECT_EQ(user_is_ignored(alice, 1253), 1);
    // Unregistered players (uid 0) and the free marker can never be ignored.
    EXPECT_EQ(user_ignore_remove(alice, 1000), 1);
    EXPECT_EQ(user_ignore_add(alice, 0), 0);
    EXPECT_EQ(user_ignore_add(alice, -1), 0);
    EXPECT_EQ(user_is_ignored(alice, -1), 0);
}

TEST_F(UserChatIgnore, AZeroedListIgnoresNobody) {
    user_struct *console = open_console(); // its list was never set up
    // The zeros in an unset list do not count as entries, even when asked about uid 0.
    EXPECT_EQ(user_is_ignored(console, 0), 0);
    user_struct *guest = open_player(1, "Guest", 0, nullptr);
    silence_stdout([&] { user_message_chat(console, "hi"); });
    // A guest with uid 0 still hears the console, whose list is all zeros.
    EXPECT_EQ(chat_frames(guest).size(), 1u);
}

TEST_F(UserChatIgnore, StaffCannotBeIgnored) {
    rank_initialize();
    int player_rank = rank_create("player");
    int moderator_rank = rank_create("moderator");
    int mute_rank = rank_create("mute");
    ASSERT_GE(player_rank, 0);
    ASSERT_GE(moderator_rank, 0);
    ASSERT_GE(mute_rank, 0);
    ASSERT_EQ(rank_command_allowed_add(rank_by_id(player_rank), "ignore"), 1);
    ASSERT_EQ(rank_command_allowed_add(rank_by_id(moderator_rank), "ignore"), 1);

    user_struct *actor = open_player(1, "Actor", 10, nullptr);
    user_struct *target = open_player(2, "Target", 20, nullptr);
    actor->rank_entry = rank_by_id(player_rank);
    target->rank_entry = rank_by_id(player_rank);
    // Both have the ignore command and the target has no staff command, so the actor may ignore
    // the target.
    EXPECT_EQ(user_test_ignore(actor, target), 1);

    static const char *const staff[] = {"kick", "ban", "ipban", "rank"};
    for (const char *command : staff) {
        SCOPED_TRACE(command);
        // Each of kick, ban, ipban and rank on its own makes the target unignorable. Removing it
        // again restores the earlier answer.
        ASSERT_EQ(rank_command_allowed_add(rank_by_id(moderator_rank), command), 1);
        target->rank_entry = rank_by_id(moderator_rank);
        EXPECT_EQ(user_test_ignore(actor, target), 0);
        ASSERT_EQ(rank_command_allowed_remove(rank_by_id(moderator_rank), command), 1);
        EXPECT_EQ(user_test_ignore(actor, target), 1);
    }
    target->rank_entry = rank_by_id(RANK_TOP); // the owner passes every test
    EXPECT_EQ(user_test_ignore(actor, target), 0);
    target->rank_entry = rank_by_id(player_rank);
    actor->rank_entry = rank_by_id(mute_rank);
    // An actor whose rank lacks the ignore command may ignore nobody.
    EXPECT_EQ(user_test_ignore(actor, target), 0);
    // Resets the ranks created here so that later tests start without them.
    rank_initialize();
}
