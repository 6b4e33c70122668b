// The standard dialogs: exact packets, answers handed back to the opener, hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/easy.h"
#include "menu_test_support.h"
#include "menus/menu_dialog.h"
#include "menus/menu_edit_box.h"
#include "menus/menu_stack.h"
#include "ranks/rank.h"
#include "world/map.h"

using namespace menu_test;

namespace {

// Dialog tests on the session s. Each test starts with an empty stack, and recorded collects what
// the recording opener is asked to do.
class MenuDialog : public MenuFixture {
  protected:
    // The menu stack belonging to this session, found by its index.
    menu_stack_struct &stack() { return menu_stack[static_cast<size_t>(s->index)]; }
    // Opens the recording menu as the dialog's opener.
    void open_opener() {
        (void)menu_recorder(s, MENU_OPEN);
        // Cleared so only the calls made by the dialog under test are seen.
        recorded.clear();
    }
    // The lines a message box stored.
    std::vector<std::string> dialog_lines() {
        // Reads the lines the message box copied into its stack memory; an empty vector when
        // nothing is on the stack.
        auto *d = static_cast<d_menu_dialog *>(menu_get_current_stack_item_memory(s));
        std::vector<std::string> lines;
        if (!d)
            return lines;
        for (int i = 0; i < d->count; i++)
            lines.emplace_back(d->line[i]);
        return lines;
    }
};

// ---- Message box --------------------------------------------------------------------------

TEST_F(MenuDialog, MessageBoxDrawsTitleLinkAndLines) {
    EXPECT_EQ(menu_dialog(s, MENU_OPEN, "Block Placement", "You can't build here.", "OK"), 1);
    // Width is the longest text plus 2 (21 + 2 = 23). Height is lines plus 4 (1 + 4 = 5), and the
    // OK link sits on the last row, height - 1 = 4.
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 23, 5, 3},
        frame_of(packet_menu_text(1, 255, 0, "Block Placement")),
        {PACKET_MENU_LINK, 0, 8, 0, 3, 255, 4, 0, 0, 0, 'O', 'K'},
        frame_of(packet_menu_text(4, 1, 2, "You can't build here.")),
    };
    EXPECT_EQ(frames_sent(s), expected);
    // A redraw sends the same from the dialog's memory.
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    EXPECT_EQ(frames_sent(s), expected);
}

TEST_F(MenuDialog, MessageBoxTextFramesAreExact) {
    (void)menu_dialog(s, MENU_OPEN, "T", "ab", "B");
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 4u);
    // In each frame written out by hand, the third byte counts the payload bytes after the
    // four-byte header; for example the title frame has 4 payload bytes: 1, 255, 0, 'T'.
    EXPECT_EQ(frames[1], (bytes{PACKET_MENU_TEXT, 0, 4, 0, 1, 255, 0, 'T'}));
    EXPECT_EQ(frames[3], (bytes{PACKET_MENU_TEXT, 0, 5, 0, 4, 1, 2, 'a', 'b'}));
}

TEST_F(MenuDialog, MessageBoxWrapsLongLinesAtTheLastBlank) {
    struct wrap_case {
        const char *label;
        std::string message;
        std::vector<std::string> lines;
    };
    // 63 characters fit on one line, so nothing is split.
    std::string sixty_three(63, 'a');
    // 64 characters force a split at the blank at index 40, and that blank is dropped.
    std::string sixty_four = std::string(40, 'b') + " " + std::string(23, 'c');
    std::string long_line(100, 'd');
    // With no blank, the text is cut into pieces of 63: 130 = 63 + 63 + 4.
    std::string no_blank(130, 'e');
    const wrap_case cases[] = {
        {"63 characters stay one line", sixty_three, {sixty_three}},
        {"64 with a blank at 40", sixty_four, {std::string(40, 'b'), std::string(23, 'c')}},
        {"own line feeds are kept", long_line + "\nx", {long_line, "x"}},
        {"blanks around lines go", "first\n   second  \n\tthird", {"first", "second", "third"}},
        {"quoted line feeds do not split", "say \"a\nb\" now\nend", {"say \"a\nb\" now", "end"}},
        {"carriage returns become blanks", "a\rb\nc", {"a b", "c"}},
        {"no blank breaks after 63",
         no_blank,
         {std::string(63, 'e'), std::string(63, 'e'), std::string(4, 'e')}},
    };
    // The stack is cleared after each case so every message box opens at the bottom of the stack.
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(c.label);
        (void)menu_dialog(s, MENU_OPEN, "T", c.message.c_str(), "OK");
        EXPECT_EQ(dialog_lines(), c.lines);
        (void)menu_stack_clear(s);
    }
}

TEST_F(MenuDialog, MessageBoxWrapsRepeatedly) {
    // "aaaa" + blank + 60 f: the first blank within 64 is at index 4.
    std::string message = "aaaa " + std::string(60, 'f') + " " + std::string(10, 'g') + " hh";
    (void)menu_dialog(s, MENU_OPEN, "T", message.c_str(), "OK");
    // After the split at index 4, the rest is 60 + 1 + 10 + 3 = 74 characters, so it splits again
    // at the blank after the f's; the last 13 characters fit.
    EXPECT_EQ(dialog_lines(),
              (std::vector<std::string>{"aaaa", std::string(60, 'f'), std::string(10, 'g') + " hh"}));
}

TEST_F(MenuDialog, MessageBoxSizeFollowsTheLongestLine) {
    (void)menu_dialog(s, MENU_OPEN, "T", "one\nthree\n\nfour4", "OK");
    std::vector<bytes> frames = frames_sent(s);
    // Longest line 5 -> width 7; four lines -> height 8; the empty third line sends nothing.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0], (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 7, 8, 3}));
    // The OK link row is height - 1 = 7.
    EXPECT_EQ(frames[2], frame_of(packet_menu_link(3, 255, 7, 0, 0, 0, "OK")));
    EXPECT_EQ(frames[3], frame_of(packet_menu_text(4, 1, 2, "one")));
    EXPECT_EQ(frames[4], frame_of(packet_menu_text(5, 1, 3, "three")));
    // The empty third line still takes element 6 and row 4, so four4 is element 7 at row 5.
    EXPECT_EQ(frames[5], frame_of(packet_menu_text(7, 1, 5, "four4")));
}

TEST_F(MenuDialog, MessageBoxWithoutTextIsTwoWide) {
    (void)menu_dialog(s, MENU_OPEN, nullptr, nullptr, nullptr);
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 2, 4, 3}));
    EXPECT_EQ(frames[1], (bytes{PACKET_MENU_TEXT, 0, 3, 0, 1, 255, 0}));
}

TEST_F(MenuDialog, MessageBoxKeepsAt250LinesAndCutsTitles) {
    std::string message;
    // 300 lines against a limit of MENU_DIALOG_LINES; the frame count below shows that limit is
    // 250.
    for (int i = 0; i < 300; i++)
        message += "l" + std::to_string(i) + "\n";
    std::string title(80, 't');
    (void)menu_dialog(s, MENU_OPEN, title.c_str(), message.c_str(), title.c_str());
    auto *d = static_cast<d_menu_dialog *>(menu_get_current_stack_item_memory(s));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, MENU_DIALOG_LINES);
    // Title and button both keep 62 characters.
    EXPECT_EQ(std::string(d->title), std::string(62, 't'));
    EXPECT_EQ(std::string(d->button), std::string(62, 't'));
    // The last line keeps the rest of the text.
    EXPECT_EQ(std::string(d->line[249]).rfind("l249\nl250", 0), 0u);
    std::vector<bytes> frames = frames_sent(s);
    // Title, button and reset frames plus one text frame per kept line.
    EXPECT_EQ(frames.size(), 3u + 250u);
}

TEST_F(MenuDialog, AnyAnswerClosesTheMessageBoxAndRedrawsTheOpener) {
    // An empty answer, a two-byte answer and one with odd bytes all close the box the same way.
    for (const bytes &response : {bytes{}, bytes{0, 0}, bytes{7, 7, 7, 7, 'x'}}) {
        open_opener();
        (void)menu_dialog(s, MENU_OPEN, "T", "message", "OK");
        answer(response);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].action, MENU_REDRAW);
        EXPECT_EQ(stack().depth, 0);
        // depth is the index of the top item, so 0 with the recorder at item 0 means only the
        // opener is left.
        EXPECT_EQ(stack().item[0].function, &menu_recorder);
        (void)menu_stack_clear(s);
    }
    // The box's copy of its text was freed by the time the opener was redrawn or the stack
    // cleared.
    EXPECT_EQ(alloc_count(), allocations);
}

TEST_F(MenuDialog, MessageBoxCopyIsReleasedWhenTheStackIsCleared) {
    std::string message(5000, 'm');
    (void)menu_dialog(s, MENU_OPEN, "T", message.c_str(), "OK");
    (void)menu_stack_clear(s);
    EXPECT_EQ(alloc_count(), allocations);
}

TEST_F(MenuDialog, OtherActionsDoNothing) {
    (void)menu_dialog(s, MENU_OPEN, "T", "m", "OK");
    (void)menu_dialog_yesno(s, MENU_OPEN, "T", "q", 1);
    (void)menu_edit_box(s, MENU_OPEN, "p", "t", 5, 1, 1);
    output_reset();
    // These actions return 1 without sending anything or closing any of the three open dialogs;
    // depth 2 means three items remain.
    for (int action : {0, 4, -1}) {
        EXPECT_EQ(menu_dialog(s, action), 1);
        EXPECT_EQ(menu_dialog_yesno(s, action), 1);
        EXPECT_EQ(menu_edit_box(s, action), 1);
        EXPECT_EQ(menu_killed_dialog(s, action), 1);
        EXPECT_EQ(menu_area_dialog(s, action), 1);
    }
    EXPECT_EQ(s->output_length, 0);
    EXPECT_EQ(stack().depth, 2);
}

// ---- Question -----------------------------------------------------------------------------

TEST_F(MenuDialog, QuestionDrawsYesAndNoUnderTheText) {
    std::string line(30, 'q');
    EXPECT_EQ(menu_dialog_yesno(s, MENU_OPEN, "Load Area", line.c_str(), 14), 1);
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 32, 6, 2},
        frame_of(packet_menu_text(1, 255, 0, "Load Area")),
        {PACKET_MENU_BUTTON, 0, 10, 0, 3, 10, 4, 1, 1, 3, 0, 'Y', 'e', 's'},
        {PACKET_MENU_BUTTON, 0, 9, 0, 4, 19, 4, 1, 0, 3, 0, 'N', 'o'},
        frame_of(packet_menu_text(5, 1, 2, line.c_str())),
    };
    EXPECT_EQ(frames_sent(s), expected);
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    EXPECT_EQ(frames_sent(s), expected);
}

TEST_F(MenuDialog, QuestionShowsAtMostTwentyLines) {
    std::string question;
    for (int i = 0; i < 25; i++)
        question += "line" + std::to_string(i) + "\n";
    (void)menu_dialog_yesno(s, MENU_OPEN, "T", question.c_str(), 1);
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 4u + 20u);
    // "line10".."line19" are the longest shown: width 6 + 2, 20 + 5 rows.
    EXPECT_EQ(frames[0], (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 8, 25, 2}));
    // The Yes column is width / 2 - 6 in both question tests: 32 gives 10, and 8 gives -2, sent as
    // its low byte.
    EXPECT_EQ(frames[2], frame_of(packet_menu_button(3, 3 - 5, 23, 1, 1, 3, 0, "Yes")));
    EXPECT_EQ(frames[2][5], 254); // the column -2 as its low byte
    // The 20th shown line is element 24 at row 21.
    EXPECT_EQ(frames.back(), frame_of(packet_menu_text(24, 1, 21, "line19")));
}

TEST_F(MenuDialog, QuestionCutsItsTitleAndText) {
    std::string title(100, 'T');
    std::string question(600, 'Q');
    (void)menu_dialog_yesno(s, MENU_OPEN, title.c_str(), question.c_str(), 1);
    auto *d = static_cast<d_menu_yesno *>(menu_get_current_stack_item_memory(s));
    ASSERT_NE(d, nullptr);
    // The question keeps 63 characters of its title and 511 of its text.
    EXPECT_EQ(std::string(d->title), std::string(63, 'T'));
    EXPECT_EQ(std::string(d->text), std::string(511, 'Q'));
}

TEST_F(MenuDialog, QuestionAnswersTheOpenerWithItsValue) {
    struct yesno_case {
        const char *label;
        bytes response;
        int value;
    };
    const yesno_case cases[] = {
        {"yes", {0, 1, 1, 0}, 1},
        {"no", {0, 1, 0, 0}, 0},
        {"menu and name only", {0, 1}, 255},
        {"dismissed", {}, 255},
    };
    for (const yesno_case &c : cases) {
        SCOPED_TRACE(c.label);
        open_opener();
        (void)menu_dialog_yesno(s, MENU_OPEN, "T", "Sure?", 270);
        answer(c.response);
        ASSERT_EQ(recorded.size(), 2u);
        EXPECT_EQ(recorded[0].action, MENU_ANSWER);
        // The opener gets three raw bytes: menu 0, the low byte of the 270 given at open (14), and
        // the value. With no fourth byte, flags reads as -1.
        EXPECT_EQ(recorded[0].raw, (bytes{0, 270 & 0xFF, static_cast<uint8_t>(c.value)}));
        EXPECT_EQ(recorded[0].menu, 0);
        EXPECT_EQ(recorded[0].name, 14);
        EXPECT_EQ(recorded[0].value, c.value);
        EXPECT_EQ(recorded[0].flags, -1);
        EXPECT_EQ(recorded[1].action, MENU_REDRAW);
        EXPECT_EQ(stack().depth, 0);
        EXPECT_EQ(stack().item[0].function, &menu_recorder);
        (void)menu_stack_clear(s);
    }
}

TEST_F(MenuDialog, QuestionWithoutOpenerJustCloses) {
    (void)menu_dialog_yesno(s, MENU_OPEN, "T", "Sure?", 3);
    output_reset();
    // With nothing under it, the question just closes: the stack is empty, nothing is sent and no
    // response is left pending.
    answer({0, 1, 1});
    EXPECT_EQ(stack().item[0].function, nullptr);
    EXPECT_EQ(s->output_length, 0);
    EXPECT_EQ(s->menu_response, nullptr);
}

// ---- Text editor --------------------------------------------------------------------------

TEST_F(MenuDialog, EditorDrawsPromptFieldAndButton) {
    EXPECT_EQ(menu_edit_box(s, MENU_OPEN, "Nickname", "Bob", 24, 3, 4), 1);
    // Title Edit, the prompt as element 2, the input as element 4 with the limit 24 and the
    // initial text, then OK as element 5 on row 7 with name 11, the name that confirms.
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 40, 10, 3},
        {PACKET_MENU_TEXT, 0, 7, 0, 1, 255, 0, 'E', 'd', 'i', 't'},
        frame_of(packet_menu_text(2, 1, 2, "Nickname")),
        {PACKET_MENU_INPUT, 0, 11, 0, 4, 4, 5, 9, 0, 30, 24, 0, 'B', 'o', 'b'},
        {PACKET_MENU_BUTTON, 0, 9, 0, 5, 255, 7, 11, 0, 0, 0, 'O', 'K'},
    };
    EXPECT_EQ(frames_sent(s), expected);
    EXPECT_NE(log_text().find("Menu_edit_box"), std::string::npos);
}

TEST_F(MenuDialog, EditorHandsTheTextToItsOpenerPaddedToTheLimit) {
    open_opener();
    (void)menu_edit_box(s, MENU_OPEN, "Load player", "", 8, 2, 2);
    output_reset();
    // Typing into the field (name 9) is stored without answering the opener or sending anything.
    answer({0, 9, 0, 0, 'A', 'l', 'i', 'c', 'e'});
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(s->output_length, 0);
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    // The redraw shows the stored text in the input, which is the fourth frame.
    EXPECT_EQ(frames_sent(s)[3], frame_of(packet_menu_input(4, 4, 5, 9, 0, 30, 8, "Alice")));
    answer({0, 11, 0, 0});
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].action, MENU_ANSWER);
    // The opener's answer is menu 255, then the name and value given at open (2, 2), flags 0, then
    // the text padded with zero bytes to the limit: 5 letters plus 3 zeros equals 8.
    EXPECT_EQ(recorded[0].raw, (bytes{255, 2, 2, 0, 'A', 'l', 'i', 'c', 'e', 0, 0, 0}));
    EXPECT_EQ(recorded[0].text, "Alice");
    EXPECT_EQ(recorded[1].action, MENU_REDRAW);
    EXPECT_EQ(stack().depth, 0);
}

TEST_F(MenuDialog, EditorCutsTheAnswerToTheLimit) {
    open_opener();
    (void)menu_edit_box(s, MENU_OPEN, "p", "abcdefghij", 4, 1, 300);
    answer({0, 11, 0});
    ASSERT_FALSE(recorded.empty());
    // The initial text is cut to the limit 4, and 300 arrives as its low byte 44. A three-byte OK
    // answer still confirms.
    EXPECT_EQ(recorded[0].raw, (bytes{255, 1, 300 & 0xFF, 0, 'a', 'b', 'c', 'd'}));
}

TEST_F(MenuDialog, EditorInputWithoutTextEmptiesIt) {
    open_opener();
    (void)menu_edit_box(s, MENU_OPEN, "p", "old", 6, 1, 1);
    // An input answer with no text empties the stored text, so the padding is all zeros.
    answer({0, 9, 0, 0});
    answer({0, 11, 0, 0});
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded[0].raw, (bytes{255, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(recorded[0].text, "");
}

TEST_F(MenuDialog, DismissedEditorAnswersNothing) {
    open_opener();
    (void)menu_edit_box(s, MENU_OPEN, "p", "old", 6, 1, 1);
    // An empty answer closes the editor with only a redraw of the opener; no text is handed back.
    answer({});
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].action, MENU_REDRAW);
    EXPECT_EQ(stack().depth, 0);
}

TEST_F(MenuDialog, EditorLogsOtherAnswers) {
    (void)menu_edit_box(s, MENU_OPEN, "p", "old", 6, 1, 1);
    output_reset();
    answer({0, 9, 1});
    answer({0, 200});
    std::string log = log_text();
    // Unhandled answers are logged as name and value, with -1 for a missing value; the editor
    // stays open.
    EXPECT_NE(log.find("menu_edit_box: unhandled command: 9 1"), std::string::npos);
    EXPECT_NE(log.find("menu_edit_box: unhandled command: 200 -1"), std::string::npos);
    EXPECT_EQ(s->output_length, 0);
    EXPECT_EQ(stack().item[0].function, static_cast<menu_function>(menu_edit_box));
}

TEST_F(MenuDialog, EditorKeepsItsLimitsAgainstLongTexts) {
    std::string initial(400, 'i');
    std::string prompt(100, 'p');
    (void)menu_edit_box(s, MENU_OPEN, prompt.c_str(), initial.c_str(), 255, 1, 1);
    auto *d = static_cast<d_menu_edit_box *>(menu_get_current_stack_item_memory(s));
    ASSERT_NE(d, nullptr);
    // The editor keeps 39 characters of its prompt and 254 of its initial text.
    EXPECT_EQ(std::string(d->title), std::string(39, 'p'));
    EXPECT_EQ(std::string(d->text), std::string(254, 'i'));
    bytes typed = {0, 9, 0, 0};
    typed.insert(typed.end(), PACKET_PAYLOAD_MAX - 4, 'x');
    answer(typed);
    // A typed text filling the largest payload is cut to 253 characters.
    EXPECT_EQ(std::string(d->text), std::string(253, 'x'));
}

// ---- Death notice -------------------------------------------------------------------------

class MenuDialogMaps : public MenuDialog {
  protected:
    // s and another connected session in slot 10 share this map; s gets skin id 0x1234 for the
    // properties check below.
    std::unique_ptr<map_struct> map;
    user_struct *other = nullptr;
    void SetUp() override {
        MenuDialog::SetUp();
        map = std::make_unique<map_struct>();
        s->map = map.get();
        s->skin_id = 0x1234;
        other = packet_test::session_open(10, MODE_CONNECTED);
        other->map = map.get();
    }
    void TearDown() override {
        packet_test::session_close(other);
        s->map = nullptr;
        MenuDialog::TearDown();
    }
};

TEST_F(MenuDialogMaps, DeathNoticeHidesThePlayerUntilOk) {
    // Opening the death notice marks s dead and tells the other player on the map, with the single
    // frame checked below.
    EXPECT_EQ(menu_killed_dialog(s, MENU_OPEN), 1);
    EXPECT_EQ(s->dead, 1);
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 40, 8, 3},
        frame_of(packet_menu_text(1, 255, 0, "Dead!")),
        frame_of(packet_menu_text(2, 255, 2, "You died.  Click OK to respan.")),
        frame_of(packet_menu_link(3, 255, 3, 0, 0, 0, "[ OK ]")),
    };
    EXPECT_EQ(frames_sent(s), expected);
    EXPECT_EQ(frames_sent(other), std::vector<bytes>{(bytes{PACKET_DENOUNCE_PLAYER, 0, 1, 0, 9})});
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    EXPECT_EQ(frames_sent(s), expected);

    // OK restores hit points to the maximum, 150 here.
    s->hitpoints = 0;
    s->max_hitpoints = 150;
    other->output_length = 0;
    output_reset();
    answer({0, 0, 0, 0});
    EXPECT_EQ(s->dead, 0);
    EXPECT_EQ(s->hitpoints, 150);
    // The respawn itself may tell the others more; the notice ends with the announcement.
    std::vector<bytes> told = frames_sent(other);
    ASSERT_GE(told.size(), 2u);
    // The last two frames the other receives are the announcement and the properties, with the
    // skin id 0x1234 sent low byte first (0x34, 0x12).
    EXPECT_EQ(told[told.size() - 2], frame_of(packet_announce_player(9, 9, "Alice")));
    EXPECT_EQ(told.back(), (bytes{PACKET_PLAYER_PROPERTIES, 0, 3, 0, 9, 0x34, 0x12}));
    EXPECT_EQ(stack().item[0].function, nullptr);
}

TEST_F(MenuDialogMaps, DeathNoticeSkipsPlayersElsewhereOrNotInTheGame) {
    // A session still connecting is skipped both when the notice opens and when it is answered.
    other->current_mode = MODE_CONNECTING;
    (void)menu_killed_dialog(s, MENU_OPEN);
    EXPECT_EQ(other->output_length, 0);
    answer({});
    EXPECT_EQ(other->output_length, 0);
}

TEST_F(MenuDialogMaps, DeathNoticeWithoutAMapTellsNobody) {
    // Without a map nobody is told, but the answer still clears dead.
    s->map = nullptr;
    (void)menu_killed_dialog(s, MENU_OPEN);
    answer({});
    EXPECT_EQ(other->output_length, 0);
    EXPECT_EQ(s->dead, 0);
}

// ---- Area notice --------------------------------------------------------------------------

class MenuDialogArea : public MenuDialogMaps {
  protected:
    std::unique_ptr<rank_struct> builder;
    void SetUp() override {
        MenuDialogMaps::SetUp();
        // 5 x 5 plots of 2 x 2 x 2 cells with walkways of 1.
        map->area_map = 1;
        map->area_num_x = map->area_num_y = 5;
        map->area_count = 25;
        map->area_border_size = 1;
        map->area_x = map->area_y = 2;
        map->dimension_x = map->dimension_y = 16;
        map->dimension_z = 2;
        map->area_volume = 8;
        map->data_length = 16 * 16 * 2;
        map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
        memset(map->data, 255, map->data_length);
        // Area 3 belongs to Bob, uid 77. The other session takes that uid in the unload test to
        // stand for the connected owner.
        _strncpy(map->areas[3].owner_name, "Bob", sizeof map->areas[3].owner_name);
        map->areas[3].owner_uid = 77;
        // Free plots have owner 0: the player must not own one of them by accident.
        s->uid = 5;
        for (int i = 0; i < AREA_MAX; i++)
            if (i != 3)
                map->areas[static_cast<size_t>(i)].owner_uid = 1000 + i;
        // A rank with no rights until extend() gives it area_reload.
        builder = std::make_unique<rank_struct>();
        _strncpy(builder->name, "builder", sizeof builder->name);
    }
    void TearDown() override {
        s->rank_entry = nullptr;
        _free(map->data);
        map->data = nullptr;
        MenuDialogMaps::TearDown();
    }
    // Gives s the right that adds the area operations to the notice.
    void extend() {
        ASSERT_EQ(rank_menu_allowed_add(builder.get(), "area_reload"), 1);
        s->rank_entry = builder.get();
    }
};

TEST_F(MenuDialogArea, YouMayNotBuildHere) {
    // Index -1 gives the plain refusal: a Go to my area link (name 2, value 3) and OK (name 1,
    // value 0) on row 7. The stack memory holds the index as an int32_t.
    EXPECT_EQ(menu_area_dialog(s, MENU_OPEN, -1), 1);
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 60, 9, 3},
        frame_of(packet_menu_text(1, 255, 0, "Area")),
        frame_of(packet_menu_text(2, 255, 2, "You may not build here.")),
        frame_of(packet_menu_link(3, 255, 5, 2, 3, 0, "[ Go to my area! ]")),
        frame_of(packet_menu_link(4, 255, 7, 1, 0, 0, "[ OK ]")),
    };
    EXPECT_EQ(frames_sent(s), expected);
    EXPECT_NE(log_text().find("init menu_area_dialog"), std::string::npos);
    EXPECT_EQ(*static_cast<int32_t *>(menu_get_current_stack_item_memory(s)), -1);
}

TEST_F(MenuDialogArea, FillBoxRefused) {
    // Even with the right, -2 gets only the fill box message and no area operations: five frames,
    // height 9.
    extend(); // -2 is no area index: never extended
    (void)menu_area_dialog(s, MENU_OPEN, -2);
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 60, 9, 3}));
    EXPECT_EQ(frames[2],
              frame_of(packet_menu_text(2, 255, 2, "Your fill box contained an unbuildable region")));
}

TEST_F(MenuDialogArea, AnOwnedAreaNamesItsOwner) {
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 60, 9, 3},
        frame_of(packet_menu_text(1, 255, 0, "Area")),
        frame_of(packet_menu_text(2, 255, 2, "This area belongs to Bob.")),
        frame_of(packet_menu_text(3, 255, 3, "Bob must invite you to build here.")),
        frame_of(packet_menu_link(4, 255, 5, 2, 3, 0, "[ Go to my area! ]")),
        frame_of(packet_menu_link(5, 255, 7, 1, 0, 0, "[ OK ]")),
    };
    EXPECT_EQ(frames_sent(s), expected);
}

TEST_F(MenuDialogArea, ExtendedNoticeOffersTheAreaOperations) {
    extend();
    (void)menu_area_dialog(s, MENU_OPEN, 5);
    std::vector<bytes> expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 60, 13, 3},
        frame_of(packet_menu_text(1, 255, 0, "Area")),
        frame_of(packet_menu_text(2, 255, 2, "This area is reserved.")),
        frame_of(packet_menu_link(3, 255, 5, 2, 0, 0, "[ Invite Yourself ]")),
        frame_of(packet_menu_link(4, 255, 6, 2, 1, 0, "[ Unload Area ]")),
        frame_of(packet_menu_link(5, 255, 7, 2, 2, 0, "[ Load different Area ]")),
        frame_of(packet_menu_link(6, 255, 8, 2, 3, 0, "[ Go to my area! ]")),
        frame_of(packet_menu_link(7, 255, 11, 1, 0, 0, "[ OK ]")),
    };
    EXPECT_EQ(frames_sent(s), expected);
}

TEST_F(MenuDialogArea, AnIndexOutsideTheTableIsNoArea) {
    extend();
    // Indexes at or past AREA_MAX are treated as no area. An unload answer on them is also tried
    // before the stack is cleared.
    for (int area : {AREA_MAX, 100000}) {
        (void)menu_area_dialog(s, MENU_OPEN, area);
        std::vector<bytes> frames = frames_sent(s);
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_EQ(frames[2], frame_of(packet_menu_text(2, 255, 2, "You may not build here.")));
        answer({0, 2, 1});
        (void)menu_stack_clear(s);
        output_reset();
    }
}

TEST_F(MenuDialogArea, OkAndDismissClose) {
    // OK (name 1) and an empty answer both close the notice and redraw the opener.
    for (const bytes &response : {bytes{0, 1, 0}, bytes{}}) {
        open_opener();
        (void)menu_area_dialog(s, MENU_OPEN, 3);
        answer(response);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].action, MENU_REDRAW);
        (void)menu_stack_clear(s);
    }
}

TEST_F(MenuDialogArea, UnknownAnswersAreLoggedAndRedrawn) {
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    std::vector<bytes> first = frames_sent(s);
    output_reset();
    // An unknown answer is logged under both names shown, and the notice is drawn again unchanged.
    answer({0, 7, 9});
    EXPECT_NE(log_text().find("menu_area_dialog: 7 9"), std::string::npos);
    EXPECT_NE(log_text().find("menu_undo: unknown 7 9"), std::string::npos);
    EXPECT_EQ(frames_sent(s), first);
}

TEST_F(MenuDialogArea, AreaOperationsNeedTheRight) {
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    std::vector<bytes> first = frames_sent(s);
    // Without the right, the operation values 0, 1, 2 and 4 just redraw the same notice; value 3,
    // Go to my area, is left out because it needs no right.
    for (int value : {0, 1, 2, 4}) {
        output_reset();
        answer({0, 2, static_cast<uint8_t>(value)});
        EXPECT_EQ(frames_sent(s), first) << value;
        EXPECT_EQ(stack().depth, 0);
        EXPECT_EQ(stack().item[0].function, static_cast<menu_function>(menu_area_dialog));
    }
}

TEST_F(MenuDialogArea, UnloadIsRefusedWhileTheOwnerIsConnected) {
    extend();
    // The other session now has the owner's uid, so the owner counts as connected.
    other->uid = 77;
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    output_reset();
    answer({0, 2, 1});
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 5u);
    // The refusal replaces the notice with a message box, 41 wide with two lines.
    EXPECT_EQ(frames[0], (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 41, 6, 3}));
    EXPECT_EQ(frames[1], frame_of(packet_menu_text(1, 255, 0, "Unload Area")));
    EXPECT_EQ(frames[3], frame_of(packet_menu_text(4, 1, 2, "You can't unload an area of someone who")));
    EXPECT_EQ(frames[4], frame_of(packet_menu_text(5, 1, 3, "is still connected.")));
    EXPECT_EQ(stack().item[0].function, static_cast<menu_function>(menu_dialog));
    EXPECT_EQ(stack().depth, 0);
}

TEST_F(MenuDialogArea, InviteYourselfReportsInAMessageBox) {
    extend();
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    output_reset();
    answer({0, 2, 0});
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1], frame_of(packet_menu_text(1, 255, 0, "Invited")));
    EXPECT_EQ(frames[3], frame_of(packet_menu_text(4, 1, 2, "You have invited yourself.")));
    EXPECT_EQ(stack().item[0].function, static_cast<menu_function>(menu_dialog));
}

TEST_F(MenuDialogArea, LoadDifferentAreaAsksForAPlayerThenLooksItUp) {
    extend();
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    output_reset();
    // Load different Area opens a Load player editor on top of the notice, at depth 1.
    answer({0, 2, 2});
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[2], frame_of(packet_menu_text(2, 1, 2, "Load player")));
    EXPECT_EQ(frames[3], frame_of(packet_menu_input(4, 4, 5, 9, 0, 30, 24, "")));
    EXPECT_EQ(stack().depth, 1);
    answer({0, 9, 0, 0, 'C', 'a', 'r', 'l'});
    answer({0, 11, 0, 0});
    // The editor answered the notice (menu 255), which closed itself for the lookup.
    EXPECT_NE(log_text().find("menu_area_dialog: 2 2"), std::string::npos);
    EXPECT_NE(stack().item[0].function, static_cast<menu_function>(menu_area_dialog));
    EXPECT_NE(stack().item[0].function, static_cast<menu_function>(menu_edit_box));
    EXPECT_EQ(stack().item[1].function, nullptr);
}

TEST_F(MenuDialogArea, CopyReportsWhyNot) {
    extend();
    (void)menu_area_dialog(s, MENU_OPEN, 5); // reserved
    output_reset();
    // Value 4 is the copy operation, refused for this reserved area in a box titled Areas.
    answer({0, 2, 4});
    std::vector<bytes> frames = frames_sent(s);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1], frame_of(packet_menu_text(1, 255, 0, "Areas")));
    EXPECT_EQ(frames[3], frame_of(packet_menu_text(4, 1, 2, "This area is not available to copy")));
    EXPECT_EQ(stack().item[0].function, static_cast<menu_function>(menu_dialog));
}

TEST_F(MenuDialogArea, GoToMyAreaKeepsTheNoticeOpen) {
    (void)menu_area_dialog(s, MENU_OPEN, 3);
    output_reset();
    // Go to my area sends nothing and leaves the notice open.
    answer({0, 2, 3});
    EXPECT_EQ(s->output_length, 0);
    EXPECT_EQ(stack().item[0].function, static_cast<menu_function>(menu_area_dialog));
}

// ---- Hostile answers ------------------------------------------------------------------------

TEST_F(MenuDialogArea, EveryDialogSurvivesShortAndOddAnswers) {
    extend();
    int baseline = alloc_count();
    std::vector<bytes> responses;
    // Every answer of length 0 to 5 filled with each of these bytes, then a full-size answer of
    // 0xFF bytes and a forged editor answer on menu 255.
    for (int length = 0; length <= 5; length++) {
        for (int fill : {0, 1, 2, 9, 11, 255}) {
            bytes response(static_cast<size_t>(length), static_cast<uint8_t>(fill));
            responses.push_back(response);
        }
    }
    responses.push_back(bytes(PACKET_PAYLOAD_MAX, 0xFF));
    responses.push_back(bytes{255, 2, 2, 0});
    // Each dialog in turn is opened on the recorder and answered; the editor and the area notice
    // are answered twice, since the first answer may leave them open.
    for (const bytes &response : responses) {
        open_opener();
        (void)menu_dialog(s, MENU_OPEN, "T", "m", "OK");
        answer(response);
        (void)menu_dialog_yesno(s, MENU_OPEN, "T", "q", 1);
        answer(response);
        (void)menu_edit_box(s, MENU_OPEN, "p", "t", 300, 1, 1);
        answer(response);
        answer(response);
        (void)menu_killed_dialog(s, MENU_OPEN);
        answer(response);
        (void)menu_area_dialog(s, MENU_OPEN, 3);
        answer(response);
        answer(response);
        (void)menu_stack_clear(s);
        // After the clear, the allocation count is back to the baseline and no response is left
        // pending.
        EXPECT_EQ(alloc_count(), baseline);
        EXPECT_EQ(s->menu_response, nullptr);
        output_reset();
        other->output_length = 0;
    }
}

} // namespace
