// The server menu, the player menu, the choosers and the server configuration menu in
// process: nickname cleaning, the exact choosers, the rights checked again at every answer,
// the configuration menu's validation and its write-back of only what the player edited.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "menu_test_support.h"
#include "menus/menu_connected_players.h"
#include "menus/menu_server_config.h"
#include "menus/menu_stack.h"
#include "ranks/rank.h"
#include "support/temp_directory.h"
#include "users/user.h"
#include "world/map.h"

using namespace menu_test;

namespace {

constexpr int VIEWER_UID = 77;

// Builds a menu answer: four header bytes, each cut to uint8_t, then the raw text with no
// terminator. An answer on menu 255 has the shape the text editor hands its opener (see the editor
// tests in the dialog file), so a test can deliver typed text without opening the editor.
bytes text_answer(int menu, int name, int value, int flags, const std::string &text) {
    bytes payload = {static_cast<uint8_t>(menu), static_cast<uint8_t>(name), static_cast<uint8_t>(value),
                     static_cast<uint8_t>(flags)};
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// True when any frame sent equals the packet's frame; order and repeats are ignored, so tests that
// care about order compare the whole frame vector instead.
bool sent(const std::vector<bytes> &frames, const packet_payload &packet) {
    return std::find(frames.begin(), frames.end(), frame_of(packet)) != frames.end();
}

// Runs each test in a temporary directory with the guest Vera as session s, on one active map
// owned by the fixture; global config and ranks are restored in TearDown.
class ServerMenuTest : public MenuFixture {
  protected:
    zav_test::temp_directory temp;
    // The shared map every player in these tests points at.
    std::unique_ptr<map_struct> map = std::make_unique<map_struct>();
    // Sessions opened by other_open, closed in TearDown before the base fixture's teardown.
    std::vector<user_struct *> others;
    // Copy of the global config taken in SetUp and put back in TearDown, since the configuration
    // tests change the name, limits and address.
    config_struct saved_config{};

    void SetUp() override {
        MenuFixture::SetUp();
        ASSERT_TRUE(temp.enter("zav_menu_players"));
        saved_config = config;
        config.config_sync = 0; // nothing here writes config.txt
        // Resets the rank table and loads the built-in ranks, so the names used here (twit, guest,
        // member, operator, owner) are found by rank_find_struct_by_name.
        rank_initialize();
        rank_use_internal_defaults();
        // _strncpy is bounded by the field size.
        _strncpy(map->file, "default.map", sizeof map->file);
        map->active = 1;
        player_setup(s, "Vera", VIEWER_UID, "guest");
    }

    void TearDown() override {
        for (user_struct *other : others)
            packet_test::session_close(other);
        // Cleared before the base teardown so s keeps no pointer into map, which is freed when the
        // fixture is destroyed.
        s->map = nullptr;
        MenuFixture::TearDown();
        // Ranks are reset again so a change such as the emptied rank name in the rank chooser test
        // does not carry into the next test.
        rank_initialize();
        config = saved_config;
        EXPECT_TRUE(temp.leave());
    }

    // Gives a player a name, uid, colour 4, the shared map and a rank. The whole ignore list is
    // filled with -1, so none of the test uids starts out ignored.
    void player_setup(user_struct *player, const char *name, int uid, const char *rank_name) {
        _strncpy(player->name, name, sizeof player->name);
        player->uid = uid;
        player->color = 4;
        player->map = map.get();
        std::fill(std::begin(player->ignore_list), std::end(player->ignore_list), -1);
        rank_set(player, rank_name);
    }

    // Sets both the rank entry and the copied rank name; tests also call it mid-menu to take a
    // right away before an answer arrives.
    void rank_set(user_struct *player, const char *rank_name) {
        player->rank_entry = rank_find_struct_by_name(rank_name);
        _strncpy(player->rank_name, rank_name, sizeof player->rank_name);
    }

    // Opens a connected session in the given slot, sets it up and records it for TearDown.
    user_struct *other_open(int slot, const char *name, int uid, const char *rank_name) {
        user_struct *other = packet_test::session_open(slot, MODE_CONNECTED);
        player_setup(other, name, uid, rank_name);
        others.push_back(other);
        return other;
    }

    // Opens the server menu and discards its frames, so a test sees only what its own answers
    // send.
    void open_server_menu() {
        ASSERT_EQ(menu_connected_players(s, MENU_OPEN), 1);
        output_reset();
    }
};

// ---- On Now ---------------------------------------------------------------------------------------

TEST_F(ServerMenuTest, OnNowListsFiftyOneOthersAndThoseWhoIgnoreTheViewerAsText) {
    // 52 other players in slots 10 to 61, named P10 to P61, with uids 1010 to 1061.
    for (int slot = 10; slot < 10 + 52; slot++) {
        std::string name = "P" + std::to_string(slot);
        other_open(slot, name.c_str(), 1000 + slot, "guest");
    }
    ASSERT_EQ(user_ignore_add(&user[11], VIEWER_UID), 1);
    // One map loaded: no Maps tab, even for a rank that may use it.
    map_struct &only = map_array[0];
    // The global map table's active flag is saved and restored around the open so the table is
    // left as found.
    int was_active = only.active;
    only.active = 1;
    ASSERT_EQ(menu_connected_players(s, MENU_OPEN), 1);
    only.active = was_active;
    std::vector<bytes> frames = frames_sent(s);
    // A link's fourth and fifth arguments (1 and 0 here) match the answer {0, 1, 0, 0} that opens
    // the first player's menu. That value runs from 0 for P10 up to 50 for P60, the 51st entry.
    EXPECT_TRUE(sent(frames, packet_menu_link(20, 0, 4, 1, 0, 0, "P10")));
    EXPECT_TRUE(sent(frames, packet_menu_text(21, 26, 4, "P11")));
    EXPECT_TRUE(sent(frames, packet_menu_link(70, 52, 20, 1, 50, 0, "P60")));
    // P61, the 52nd other, is in no frame, and no frame mentions a Maps tab.
    for (const bytes &frame : frames) {
        EXPECT_EQ(std::string(frame.begin(), frame.end()).find("P61"), std::string::npos);
        EXPECT_EQ(std::string(frame.begin(), frame.end()).find("Maps"), std::string::npos);
    }
    EXPECT_TRUE(sent(frames, packet_menu_button(5, 18, 2, 0, 4, 0, 0, "My Settings")));
}

// ---- Nicknames ----------------------------------------------------------------------------------

struct nickname_case {
    const char *name;
    std::string typed;
    const char *nickname; // the nickname afterwards
    const char *refusal;  // the message box text, or nullptr
};

TEST_F(ServerMenuTest, NicknamesAreCleanedCutAndRefusedWhenTooShortOrTooClose) {
    other_open(10, "Alfred", 501, "guest");
    // The colour-code literal is split after \x05 because a hex escape takes every following hex
    // digit, and "Da" would otherwise be read into it. A refused case leaves the nickname empty.
    const nickname_case cases[] = {
        {"blanks and tildes leave one letter", "  ~~ a ~~", "", "Nickname is too short."},
        {"colour codes of both forms go",
         "|4Sun||ny\x1b\x05"
         "Day",
         "Sun nyDay", nullptr},
        {"forbidden characters become blanks", "(Ace) [of] {spades}", "Ace   of   spades", nullptr},
        {"control bytes go", "Zi\x01p\tz", "Zipz", nullptr},
        {"cut to 24 characters", std::string(40, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxx", nullptr},
        {"a player's name in any case", "ALFRED", "", "Nickname is too close to a players name."},
    };
    // Each case starts from an empty nickname and a cleared stack, so a refusal box left by the
    // previous case is not still open.
    for (const nickname_case &c : cases) {
        SCOPED_TRACE(c.name);
        s->chat_name[0] = '\0';
        (void)menu_stack_clear(s);
        open_server_menu();
        // A text answer on name 4, value 1: the same name and value that open the nickname editor
        // in the next test.
        answer(text_answer(255, 4, 1, 0, c.typed));
        EXPECT_STREQ(s->chat_name, c.nickname);
        std::vector<bytes> frames = frames_sent(s);
        // A refusal is the message box's first line, element 4 at column 1, row 2; without one, no
        // box titled Nickname may appear.
        if (c.refusal)
            EXPECT_TRUE(sent(frames, packet_menu_text(4, 1, 2, c.refusal)));
        else
            EXPECT_FALSE(sent(frames, packet_menu_text(1, 255, 0, "Nickname")));
    }
}

TEST_F(ServerMenuTest, NicknameEditorAnswersTheMenuAndAnEmptyTextRemovesTheNickname) {
    open_server_menu();
    // Opens the nickname editor from the server menu.
    answer({0, 4, 1, 0});
    // The editor opens with the current (empty) nickname and a limit of 24.
    EXPECT_TRUE(sent(frames_sent(s), packet_menu_input(4, 4, 5, 9, 0, 30, 24, "")));
    // In the editor, name 9 is the input field and name 11 the OK button, as in the dialog tests.
    answer(text_answer(0, 9, 0, 0, "Captain"));
    output_reset();
    answer({0, 11, 0, 0});
    EXPECT_STREQ(s->chat_name, "Captain");
    // Back on the server menu, drawn once.
    std::vector<bytes> frames = frames_sent(s);
    // Counted rather than looked up, so a second redraw of the server menu would fail the test.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), frame_of(packet_menu_text(1, 255, 0, "Server Menu"))),
              1);

    // An empty typed text clears the nickname instead of being refused as too short.
    answer(text_answer(255, 4, 1, 0, ""));
    EXPECT_STREQ(s->chat_name, "");
}

// ---- Colour chooser -----------------------------------------------------------------------------

TEST_F(ServerMenuTest, ColourChooserIsDrawnExactlyAndOnlyTableColoursAreTaken) {
    open_server_menu();
    // Opens the colour chooser.
    answer({0, 4, 3, 0});
    std::vector<bytes> expected = {frame_of(packet_menu_reset(0, 25, 20, 3)),
                                   frame_of(packet_menu_text(1, 255, 0, "Choose a color"))};
    const char *names[] = {"brown", "red",   "orange",  "yellow", "green",  "blue", "purple", "gray",
                           "white", "black", "rainbow", "pink",   "silver", "gold", "ruby",   "emerald"};
    // Colour n has a text element 2n at row n + 2, holding the \x1b colour code with byte n and
    // then the name, and a link element 2n + 1 answering name 2, value n. For example pink, n =
    // 12, is text 24 and link 25 at row 14.
    for (int n = 1; n <= 16; n++) {
        std::string text = std::string("\x1b") + static_cast<char>(n) + " " + names[n - 1];
        expected.push_back(frame_of(packet_menu_text(2 * n, 2, n + 2, text.c_str())));
        expected.push_back(frame_of(packet_menu_link(2 * n + 1, 11, n + 2, 2, n, 0, "[ select ]")));
    }
    EXPECT_EQ(frames_sent(s), expected);

    // Picks pink through its link value.
    answer({0, 2, 12, 0});
    EXPECT_EQ(s->color, 12);
    // Values outside 1 to 16 sent as typed text on the chooser's route leave the colour at 12.
    for (int crafted : {0, 17, 200}) {
        answer(text_answer(255, 4, 3, 0, std::string(1, static_cast<char>(crafted))));
        EXPECT_EQ(s->color, 12) << crafted;
    }
}

// ---- Rank chooser -------------------------------------------------------------------------------

TEST_F(ServerMenuTest, RankChooserListsUsedSlotsBelowTheLimitAndAnswersOnlyForThem) {
    // The recorder is opened first as the chooser's opener, so the chooser's answer and redraw
    // land in recorded.
    ASSERT_EQ(menu_recorder(s, MENU_OPEN), 1);
    rank_by_id(1)->name[0] = '\0'; // a gap: guest is gone
    output_reset();
    ASSERT_EQ(menu_rank_choose(s, MENU_OPEN, 4, 10, 1), 1);
    // Slots 0, 2 and 3 are listed. A link's row and element id follow its position in the list,
    // while its value is the slot number.
    std::vector<bytes> expected = {
        frame_of(packet_menu_reset(0, 35, 6, 3)),
        frame_of(packet_menu_text(1, 255, 0, "Choose Rank")),
        frame_of(packet_menu_link(2, 255, 2, 2, 0, 0, "twit")),
        frame_of(packet_menu_link(3, 255, 3, 2, 2, 0, "member")),
        frame_of(packet_menu_link(4, 255, 4, 2, 3, 0, "operator")),
    };
    EXPECT_EQ(frames_sent(s), expected);

    // A slot equal to the limit only redraws the opener.
    recorded.clear();
    // Value 4 equals the limit, so the opener gets a redraw but no answer.
    answer({0, 2, 4, 0});
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].action, MENU_REDRAW);

    // Reopened because the previous answer closed the chooser.
    ASSERT_EQ(menu_rank_choose(s, MENU_OPEN, 4, 10, 1), 1);
    recorded.clear();
    answer({0, 2, 2, 0});
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].action, MENU_ANSWER);
    // The answer is menu 0, name 10, value 1, flags 0, then the chosen slot as a single text byte;
    // the redraw follows it.
    EXPECT_EQ(recorded[0].raw, (bytes{0, 10, 1, 0, 2}));
    EXPECT_EQ(recorded[1].action, MENU_REDRAW);
}

// ---- Rights checked again at the answer ---------------------------------------------------------

TEST_F(ServerMenuTest, AGuestCannotOpenTheServerConfigurationByAnyRoute) {
    // A direct open by a guest returns 0, sends nothing and pushes no stack memory.
    EXPECT_EQ(menu_server_config(s, MENU_OPEN), 0);
    EXPECT_TRUE(frames_sent(s).empty());
    EXPECT_EQ(menu_get_current_stack_item_memory(s), nullptr);

    open_server_menu();
    // The server menu's answer for the configuration entry; the refusal shows only in the log.
    answer({0, 0, 6, 0});
    for (const bytes &frame : frames_sent(s))
        EXPECT_NE(frame, frame_of(packet_menu_text(1, 255, 0, "Server Config - General")));
    EXPECT_NE(log_text().find("server configuration refused to Vera"), std::string::npos);
}

TEST_F(ServerMenuTest, OnNowEntriesOutsideTheListOpenNothing) {
    other_open(10, "Wendy", 502, "guest");
    open_server_menu();
    // With one other player only value 0 is a list entry. Each of these leaves the menu's selected
    // name empty and sends no frame.
    for (int value : {1, 51, 200, 255}) {
        answer({0, 1, static_cast<uint8_t>(value), 0});
        EXPECT_STREQ(static_cast<d_menu_connected_players *>(menu_get_current_stack_item_memory(s))->selected,
                     "");
    }
    EXPECT_TRUE(frames_sent(s).empty());
}

TEST_F(ServerMenuTest, PlayerMenuOnAPlayerWhoLeftShowsThatThePlayerIsUnavailable) {
    user_struct *wendy = other_open(10, "Wendy", 502, "guest");
    open_server_menu();
    // Opens Wendy's player menu from the first On Now entry.
    answer({0, 1, 0, 0});
    EXPECT_TRUE(sent(frames_sent(s), packet_menu_text(1, 255, 0, "<< Wendy >>")));
    // Wendy's session is marked free, as if she had left.
    wendy->current_mode = MODE_FREE;
    output_reset();
    answer({0, 4, 0, 0});
    EXPECT_TRUE(sent(frames_sent(s), packet_menu_text(1, 255, 0, "Player unavailable")));
    EXPECT_FALSE(user_is_ignored(s, 502));
}

TEST_F(ServerMenuTest, PlayerMenuOpenedOnAFullStackKeepsItsOwnCopyOfTheList) {
    other_open(10, "Wendy", 502, "guest");
    // A client that pressed the menu key until every level is in use.
    for (int level = 0; level < MENU_STACK_DEPTH; level++)
        ASSERT_EQ(menu_connected_players(s, MENU_OPEN), 1);
    // The frames of the repeated opens are discarded.
    output_reset();
    // Opening the player menu clears the stack, the server menu's block with it.
    answer({0, 1, 0, 0});
    std::vector<bytes> frames = frames_sent(s);
    // The first frame after the answer is the all-zero reset sent when the stack is cleared.
    EXPECT_EQ(frames.at(0), frame_of(packet_menu_reset(0, 0, 0, 0)));
    EXPECT_TRUE(sent(frames, packet_menu_text(1, 255, 0, "<< Wendy >>")));
    output_reset();
    // The ignore works after the server menu's block was freed with the stack, so the player menu
    // holds its own copy of the player data.
    answer({0, 4, 0, 0});
    EXPECT_TRUE(user_is_ignored(s, 502));
}

TEST_F(ServerMenuTest, PlayerMenuActsOnlyWithTheRightsItWouldHaveOffered) {
    // Wendy has the operator rank while the viewer is a guest.
    user_struct *wendy = other_open(10, "Wendy", 502, "operator");
    open_server_menu();
    answer({0, 1, 0, 0});
    // Wendy is staff: a guest may not ignore her; nor kick, ban or promote her.
    answer({0, 4, 0, 0});
    answer(text_answer(255, 3, 0, 0, "bye"));
    answer(text_answer(255, 9, 0, 0, "bye"));
    // Shaped like a rank chooser answer (name 10, value 1, then slot 0 as one byte), as in the
    // rank chooser test. The checks below find each action left undone.
    answer(text_answer(0, 10, 1, 0, std::string(1, '\x00')));
    EXPECT_FALSE(user_is_ignored(s, 502));
    EXPECT_EQ(wendy->current_mode, MODE_CONNECTED);
    EXPECT_EQ(wendy->banned, 0);
    EXPECT_STREQ(wendy->rank_name, "operator");
}

// ---- Server configuration -----------------------------------------------------------------------

class ServerConfigTest : public ServerMenuTest {
  protected:
    // Vera becomes owner, the config gets known values to compare against, and the configuration
    // menu is opened with its frames discarded.
    void SetUp() override {
        ServerMenuTest::SetUp();
        rank_set(s, "owner");
        _strncpy(config.name, "Old Name", sizeof config.name);
        config.connection_limit = 8;
        config.connection_timeout = 1200;
        config.afk_timeout = 300;
        config.minimum_client_version = 0;
        config.pause_exit = 1;
        ASSERT_EQ(menu_server_config(s, MENU_OPEN), 1);
        output_reset();
    }
};

struct apply_case {
    const char *name;
    // Editor-shaped answers on menu 0. Name 1 is the server name, 2 the connection limit, 3 and 4
    // the two timeouts, 7 the minimum client version, as the expected messages show.
    std::vector<bytes> edits;
    std::vector<const char *> messages; // the lines of the message box; none: Apply passes
};

TEST_F(ServerConfigTest, ApplyCollectsEveryFailingRuleInOrder) {
    const apply_case cases[] = {
        {"short name and no connections",
         {text_answer(0, 1, 200, 0, "abc"), text_answer(0, 2, 0, 0, "0")},
         {"* Server name must be at least 4 characters.", "* Connection limit must between 1 and 254"}},
        {"255 connections", {text_answer(0, 2, 0, 0, "255")}, {"* Connection limit must between 1 and 254"}},
        {"negative times and version",
         {text_answer(0, 3, 0, 0, "-1"), text_answer(0, 4, 0, 0, "-5"), text_answer(0, 7, 0, 0, "-2x")},
         {"* Connection timeout must be 0 or greater.", "* AFK timeout must be 0 or greater.",
          "* Minimum Client Version must be 0 or greater."}},
    };
    // Each case reopens the menu on a cleared stack so no edit from an earlier case is still
    // pending.
    for (const apply_case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)menu_stack_clear(s);
        ASSERT_EQ(menu_server_config(s, MENU_OPEN), 1);
        for (const bytes &edit : c.edits)
            answer(edit);
        output_reset();
        // The Apply answer.
        answer({0, 254, 254, 0});
        std::vector<bytes> frames = frames_sent(s);
        // The failures go in one box titled Server Configuration, line i at element i + 4 and row
        // i + 2, in the order the rules are checked.
        EXPECT_TRUE(sent(frames, packet_menu_text(1, 255, 0, "Server Configuration")));
        for (size_t i = 0; i < c.messages.size(); i++)
            EXPECT_TRUE(sent(frames, packet_menu_text(static_cast<int>(i) + 4, 1, static_cast<int>(i) + 2,
                                                      c.messages[i])));
        // Nothing was written back.
        EXPECT_STREQ(config.name, "Old Name");
        EXPECT_EQ(config.connection_limit, 8);
        EXPECT_EQ(config.connection_timeout, 1200);
    }
}

TEST_F(ServerConfigTest, ApplyWritesBackOnlyTheEditedSettingsAndTellsEveryPlayerTheName) {
    // config.name keeps 32 characters of this, as the expected value shows.
    answer(text_answer(0, 1, 200, 0, "A Name Longer Than The Field Takes, Cut"));
    answer(text_answer(0, 2, 0, 0, "254"));
    answer({0, 11, 0, 0}); // Pause Server on Exit: the client reports the new state (clear)
    // Meanwhile the console changes a setting the menu also shows.
    config.connection_timeout = 99;
    answer({0, 254, 254, 0});
    // Only the name, the limit and the pause flag were edited, so only they are written back; the
    // console's timeout of 99 survives Apply.
    EXPECT_STREQ(config.name, "A Name Longer Than The Field Tak");
    EXPECT_EQ(config.connection_limit, 254);
    EXPECT_EQ(config.pause_exit, 0);
    EXPECT_EQ(config.connection_timeout, 99);
    // A successful Apply closes the configuration menu.
    EXPECT_EQ(menu_get_current_stack_item_memory(s), nullptr);
    // The new name also goes out as a server name packet, which s receives.
    EXPECT_TRUE(sent(frames_sent(s), packet_server_name("A Name Longer Than The Field Tak")));
}

TEST_F(ServerConfigTest, TypedSettingsCannotBreakTheConfigurationScriptIntoLines) {
    // The line break is dropped before the cut to 32 characters, so the text after it joins the
    // name instead of forming a line of its own.
    answer(text_answer(0, 1, 200, 0, "Nice\r\n/set rank.guest.allowed_commands set"));
    // Name 5 is the external address; its line feed is dropped the same way.
    answer(text_answer(0, 5, 0, 0, "host:1\n/quit"));
    answer({0, 254, 254, 0});
    EXPECT_STREQ(config.name, "Nice/set rank.guest.allowed_comm");
    EXPECT_STREQ(config.external_address, "host:1/quit");
}

TEST_F(ServerConfigTest, ApplyIsRefusedToARankThatLostTheRight) {
    answer(text_answer(0, 1, 200, 0, "Taken Over"));
    // The rank is taken away between the edit and Apply, so Apply checks the right again.
    rank_set(s, "guest");
    answer({0, 254, 254, 0});
    EXPECT_STREQ(config.name, "Old Name");
    // The refused Apply still closes the menu.
    EXPECT_EQ(menu_get_current_stack_item_memory(s), nullptr);
}

TEST_F(ServerConfigTest, RanksTabListsCommandsAsFarAsTheWindowReaches) {
    const std::string expand = "Expand the game window to see all of the commands...";
    // Counts PACKET_MENU_CHECK frames whose fourth payload byte is 6, the boxes this test counts
    // as commands.
    auto command_boxes = [&]() {
        int count = 0;
        for (const packet_test::frame &f : packet_test::session_frames(s))
            if (f.type == PACKET_MENU_CHECK && f.payload.size() > 3 && f.payload[3] == 6)
                count++;
        return count;
    };
    // Switches the configuration menu to its Ranks tab.
    answer({0, 253, 1, 0});
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], frame_of(packet_menu_reset(0, 79, 24, 3)));
    bool expanded = false;
    // Looks for the hint as a text element at column 1, row 23.
    for (const packet_test::frame &f : packet_test::session_frames(s))
        if (f.type == PACKET_MENU_TEXT && f.payload.size() > 3 && f.payload[1] == 1 && f.payload[2] == 23 &&
            std::string(f.payload.begin() + 3, f.payload.end()) == expand)
            expanded = true;
    EXPECT_TRUE(expanded);
    // At the default height fewer command boxes than COMMAND_COUNT fit.
    EXPECT_LT(command_boxes(), COMMAND_COUNT);

    // A tall window shows every command and no hint.
    s->menu_height = 60;
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    EXPECT_EQ(command_boxes(), COMMAND_COUNT);
}

} // namespace
