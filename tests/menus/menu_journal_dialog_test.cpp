// The journal dialog: the exact drawing of a found and of a missing entry, and the answers
// that take a player's changes back (all of them, or those since the entry) or leave who mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../world/map_journal_test_support.h"
#include "menu_test_support.h"
#include "menus/menu_journal_dialog.h"
#include "menus/menu_stack.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"
#include "world/map_journal.h"

namespace {

using frames = std::vector<menu_test::bytes>;
using menu_test::frame_of;
using menu_test::frames_sent;

constexpr int ALICE = 5, BOB = 7, VIEWER = 9;
constexpr uint32_t T = 1700000000;

class MenuJournalDialog : public MapJournalFixture {
  protected:
    user_struct *viewer = nullptr;

    void SetUp() override {
        MapJournalFixture::SetUp();
        // The user records written by user_named are saved into this directory, so it must exist
        // first.
        std::filesystem::create_directory(USER_RECORD_DIRECTORY);
        user_named(ALICE, "Alice");
        user_named(BOB, "Bob");
        // The viewer is session index 1 with uid VIEWER. It shares the fixture's map with the
        // sessions made later for Alice and Bob.
        viewer = session_make(1, MODE_CONNECTED, map, VIEWER);
        _strncpy(viewer->name, "Viewer", sizeof viewer->name);
        // With who mode on, a touch from this client becomes a journal lookup instead of an edit,
        // as the touch test shows.
        viewer->who_enabled = 1;
        (void)menu_stack_clear(viewer);
        output_clear(viewer);
    }

    // Menu stacks of every session are emptied before the journal fixture tears the map and
    // sessions down.
    void TearDown() override {
        for (user_struct *session : sessions)
            (void)menu_stack_clear(session);
        MapJournalFixture::TearDown();
    }

    // Writes a user record so the dialog can name the user.
    static void user_named(int uid, const char *name) {
        auto record = std::make_unique<user_struct>();
        record->uid = uid;
        _strncpy(record->name, name, sizeof record->name);
        _strncpy(record->rank_name, "builder", sizeof record->rank_name);
        // ASSERT_EQ in a void helper only returns from the helper, so a failed save still lets
        // SetUp go on while the test is marked failed.
        ASSERT_EQ(user_record_save(record.get(), uid), 1);
    }

    // Stores one journal record in the same encoding the journal file uses into the viewer's
    // journal_lookup, which is what the dialog reads when it draws.
    void lookup_set(int uid, uint32_t time, int x, int y, int z, int new_block, int old_block) {
        bytes record = record_bytes(uid, time, x, y, z, new_block, old_block);
        memcpy(viewer->journal_lookup, record.data(), JOURNAL_RECORD_SIZE);
    }

    // A response from the viewer's client, in an exact-size heap copy.
    void answer(const bytes &payload) {
        // An empty payload is passed as a null pointer with length zero; the answers test relies
        // on that case.
        std::unique_ptr<uint8_t[]> copy(payload.empty() ? nullptr : new uint8_t[payload.size()]);
        if (copy)
            memcpy(copy.get(), payload.data(), payload.size());
        viewer->menu_response = copy.get();
        viewer->menu_response_length = static_cast<int32_t>(payload.size());
        (void)menu_proc(viewer, MENU_ANSWER);
        // The copy is freed when this function returns, so the pointer is cleared to leave no
        // dangling response behind.
        viewer->menu_response = nullptr;
        viewer->menu_response_length = 0;
    }

    // The viewer's client touches a cell (a click that would place `block`).
    void touch(int x, int y, int z, int block) {
        uint8_t request[MAP_EDIT_REQUEST_SIZE];
        map_edit_request_build(request, x, y, z, block, 0);
        // modify_client_map must accept the request; with who mode on it answers the touch instead
        // of changing the map.
        ASSERT_EQ(modify_client_map(viewer, request, 0), 1);
    }

    // The stack belonging to the viewer is picked by its session index.
    menu_stack_struct &stack() { return menu_stack[static_cast<size_t>(viewer->index)]; }

    // The found layout is a reset box, a title at row 0, and five text rows (2 to 6), then three
    // links at rows 8, 9 and 10 carrying actions 2, 3 and 1. The time is formatted with
    // iso_time_str, and blocks are printed as plain numbers.
    static frames found_drawing(const char *coordinate, const char *name, uint32_t time, int new_block,
                                int old_block) {
        char when[64];
        iso_time_str(time, when, sizeof when);
        return {
            {PACKET_MENU_RESET, 0, 4, 0, 0, 50, 11, 3},
            frame_of(packet_menu_text(1, 255, 0, "Journal Data")),
            frame_of(packet_menu_text(2, 1, 2, (std::string("Coordinate ....: ") + coordinate).c_str())),
            frame_of(packet_menu_text(3, 1, 3, (std::string("Name ..........: ") + name).c_str())),
            frame_of(packet_menu_text(4, 1, 4, (std::string("Modified on ...: ") + when).c_str())),
            frame_of(packet_menu_text(5, 1, 5, ("Current Block .: " + std::to_string(new_block)).c_str())),
            frame_of(packet_menu_text(6, 1, 6, ("Old Block .....: " + std::to_string(old_block)).c_str())),
            frame_of(packet_menu_link(7, 255, 8, 2, 0, 0, "[ Undo This player's changes ]")),
            frame_of(packet_menu_link(8, 255, 9, 3, 0, 0, "[ Undo This player's changes up to this time]")),
            frame_of(packet_menu_link(9, 255, 10, 1, 0, 0, "[ Disable Journal Lookup ]")),
        };
    }
};

TEST_F(MenuJournalDialog, FoundEntryShowsWhoWhenWhatAndTheThreeLinks) {
    lookup_set(ALICE, T, 3, 4, 2, 7, AIR);
    EXPECT_EQ(menu_journal_dialog(viewer, MENU_OPEN), 1);
    // AIR was stored as the old block and is expected to print as 255.
    frames expected = found_drawing("3x4x2", "Alice", T, 7, 255);
    EXPECT_EQ(frames_sent(viewer), expected);
    // Byte for byte: the coordinate text and the first link.
    std::string coordinate = "Coordinate ....: 3x4x2";
    // A text frame is type, 0, length, 0, id 2, x 1, y 2, then the text. Here the text is 22
    // characters, so the length byte is 3 + 22 = 25.
    bytes text = {PACKET_MENU_TEXT, 0, static_cast<uint8_t>(3 + coordinate.size()), 0, 2, 1, 2};
    text.insert(text.end(), coordinate.begin(), coordinate.end());
    EXPECT_EQ(frames_sent(viewer)[2], text);
    std::string undo = "[ Undo This player's changes ]";
    // A link frame adds the row and action bytes. "[ Undo This player's changes ]" is 30
    // characters, giving 6 + 30 = 36, with id 7, row 8 and action 2.
    bytes link = {PACKET_MENU_LINK, 0, static_cast<uint8_t>(6 + undo.size()), 0, 7, 255, 8, 2, 0, 0};
    link.insert(link.end(), undo.begin(), undo.end());
    EXPECT_EQ(frames_sent(viewer)[7], link);

    // No memory of its own: a redraw reads the session's lookup again.
    output_clear(viewer);
    (void)menu_proc(viewer, MENU_REDRAW);
    // A redraw sends the same frames as opening, because both are built from journal_lookup.
    EXPECT_EQ(frames_sent(viewer), expected);
}

TEST_F(MenuJournalDialog, UnknownUserIsShownByNumberAndCoordinatesAreUnsigned) {
    // Uid 42 has no saved record, and x = 40000 lies beyond a signed 16-bit range.
    lookup_set(42, T, 40000, 1, 0, 3, 255);
    (void)menu_journal_dialog(viewer, MENU_OPEN);
    frames sent = frames_sent(viewer);
    // A nonzero uid still counts as found, so all ten frames of the found layout are sent.
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[2], frame_of(packet_menu_text(2, 1, 2, "Coordinate ....: 40000x1x0")));
    EXPECT_EQ(sent[3], frame_of(packet_menu_text(3, 1, 3, "Name ..........: ID 42")));
}

TEST_F(MenuJournalDialog, NothingFoundOffersOnlyTheLinkThatEndsWhoModeAtRowFour) {
    // A zero uid means no entry was found. The layout then shrinks to five frames, and the disable
    // link moves to id 4 at row 4.
    lookup_set(0, 0, 1, 2, 3, 0, 0);
    (void)menu_journal_dialog(viewer, MENU_OPEN);
    frames expected = {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 50, 11, 3},
        frame_of(packet_menu_text(1, 255, 0, "Journal Data")),
        frame_of(packet_menu_text(2, 1, 2, "Coordinate ....: 1x2x3")),
        frame_of(packet_menu_text(3, 1, 3, "No data available")),
        frame_of(packet_menu_link(4, 255, 4, 1, 0, 0, "[ Disable Journal Lookup ]")),
    };
    EXPECT_EQ(frames_sent(viewer), expected);
}

TEST_F(MenuJournalDialog, TouchingABlockInWhoModeOpensItWithTheNewestChange) {
    user_struct *alice = session_make(2, MODE_CONNECTED, map, ALICE);
    user_struct *bob = session_make(3, MODE_CONNECTED, map, BOB);
    uint8_t request[MAP_EDIT_REQUEST_SIZE];
    map_edit_request_build(request, 2, 3, 2, 20, 0);
    // Alice places 20 and then Bob places 21 on the same cell, so Bob's record is the newest for
    // it.
    ASSERT_EQ(modify_client_map(alice, request, 0), 1);
    map_edit_request_build(request, 2, 3, 2, 21, 0);
    ASSERT_EQ(modify_client_map(bob, request, 0), 1);
    output_clear(viewer);

    // The client draws block 30 locally; the server must restore the real block 21 before showing
    // anything.
    touch(2, 3, 2, 30);
    EXPECT_EQ(map_get(map, 2, 3, 2), 21) << "a lookup changes nothing";
    frames sent = frames_sent(viewer);
    ASSERT_GE(sent.size(), 11u);
    // The client's drawing is undone first, then the dialog names the newest change.
    EXPECT_EQ(sent[0], frame_of(packet_map_modify(2, 3, 2, 21, 0)));
    // The expected drawing takes Bob's time from the stored lookup, and shows old block 20 because
    // Bob built over Alice.
    map_journal_record found = map_journal_record_decode(viewer->journal_lookup);
    EXPECT_EQ(found.uid, BOB);
    frames dialog(sent.begin() + 1, sent.end());
    EXPECT_EQ(dialog, found_drawing("2x3x2", "Bob", found.time, 21, 20));
    // The dialog sits at the bottom of the viewer's stack after the lookup.
    EXPECT_EQ(stack().item[0].function, &menu_journal_dialog);
}

TEST_F(MenuJournalDialog, UndoAllTakesBackEveryChangeOfThatPlayerOnly) {
    // Alice builds at (1,1,2) and (2,1,2) and digs grass at (3,1,1); Bob builds over her block
    // at (2,1,2) and builds at (4,1,2).
    bytes content = record_bytes(ALICE, T - 100, 1, 1, 2, 20, AIR);
    map_test_append(content, record_bytes(ALICE, T - 90, 2, 1, 2, 21, AIR));
    map_test_append(content, record_bytes(ALICE, T - 80, 3, 1, 1, AIR, GRASS));
    map_test_append(content, record_bytes(BOB, T - 70, 2, 1, 2, 22, 21));
    map_test_append(content, record_bytes(BOB, T - 60, 4, 1, 2, 23, AIR));
    journal_replace(content);
    // The map is set to the state the journal ends in: 20, 22, AIR and 23 at the four cells.
    ASSERT_EQ(map_modify(map, 1, 1, 2, 20), 1);
    ASSERT_EQ(map_modify(map, 2, 1, 2, 22), 1);
    ASSERT_EQ(map_modify(map, 3, 1, 1, AIR), 1);
    ASSERT_EQ(map_modify(map, 4, 1, 2, 23), 1);
    std::vector<uint8_t> before(map->data, map->data + map->data_length);

    touch(1, 1, 2, 30);
    ASSERT_EQ(map_journal_record_decode(viewer->journal_lookup).uid, ALICE);
    output_clear(viewer);
    // The second byte, 2, matches the action of the first link, which undoes all of that player's
    // changes.
    answer({0, 2, 0});

    // Exactly Alice's cells come back; Bob's block over hers stands.
    EXPECT_EQ(map_get(map, 1, 1, 2), AIR);
    EXPECT_EQ(map_get(map, 3, 1, 1), GRASS);
    EXPECT_EQ(map_get(map, 2, 1, 2), 22);
    EXPECT_EQ(map_get(map, 4, 1, 2), 23);
    // Only two bytes change: (1,1,2) goes 20 to AIR and (3,1,1) goes AIR to GRASS. Bob's 22 at
    // (2,1,2) stands. Even so, all three of Alice's records count as reverted.
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); i++)
        changed += before[i] != map->data[i];
    EXPECT_EQ(changed, 2u);
    bytes kept = record_bytes(BOB, T - 70, 2, 1, 2, 22, 21);
    map_test_append(kept, record_bytes(BOB, T - 60, 4, 1, 2, 23, AIR));
    // Every one of Alice's records is dropped from the journal, and Bob's two records remain in
    // order.
    EXPECT_EQ(journal_bytes(), kept);
    EXPECT_TRUE(message_seen(viewer, "3 blocks reverted"));
    // The stack is empty and the client's menu closed.
    EXPECT_EQ(stack().item[0].function, nullptr);
    frames sent = frames_sent(viewer);
    ASSERT_FALSE(sent.empty());
    // An empty reset frame is the last frame sent, and it closes the client's menu.
    EXPECT_EQ(sent.back(), (bytes{PACKET_MENU_RESET, 0, 0, 0}));
}

// Records at exactly the entry's time T count as "since". So T and T + 50 are reverted, while T -
// 100 stays in the map and the journal.
TEST_F(MenuJournalDialog, UndoSinceTakesBackOnlyChangesFromTheEntrysTimeOn) {
    bytes content = record_bytes(ALICE, T - 100, 1, 1, 2, 20, AIR);
    map_test_append(content, record_bytes(ALICE, T, 2, 1, 2, 21, AIR));
    map_test_append(content, record_bytes(ALICE, T + 50, 3, 1, 2, 24, AIR));
    journal_replace(content);
    ASSERT_EQ(map_modify(map, 1, 1, 2, 20), 1);
    ASSERT_EQ(map_modify(map, 2, 1, 2, 21), 1);
    ASSERT_EQ(map_modify(map, 3, 1, 2, 24), 1);

    touch(2, 1, 2, 30);
    ASSERT_EQ(map_journal_record_decode(viewer->journal_lookup).time, T);
    // Action 3 is the second link, which undoes changes up to this time.
    answer({0, 3, 0});
    EXPECT_EQ(map_get(map, 1, 1, 2), 20);
    EXPECT_EQ(map_get(map, 2, 1, 2), AIR);
    EXPECT_EQ(map_get(map, 3, 1, 2), AIR);
    EXPECT_EQ(journal_bytes(), record_bytes(ALICE, T - 100, 1, 1, 2, 20, AIR));
    EXPECT_EQ(stack().item[0].function, nullptr);
}

TEST_F(MenuJournalDialog, DisablingClearsTheStackSendsAbilitiesAndSaysSo) {
    (void)menu_test::menu_recorder(viewer, MENU_OPEN);
    lookup_set(0, 0, 1, 1, 1, 0, 0);
    (void)menu_journal_dialog(viewer, MENU_OPEN);
    output_clear(viewer);
    menu_test::recorded.clear();

    // Action 1 is the disable link; it must turn who mode off.
    answer({0, 1, 0});
    EXPECT_EQ(viewer->who_enabled, 0);
    EXPECT_TRUE(menu_test::recorded.empty()) << "the menu below is gone, not redrawn";
    // Depth 0 still holds one menu, the "Who Mode" notice box, which replaces both the recorder
    // and the dialog.
    EXPECT_EQ(stack().depth, 0);
    EXPECT_NE(stack().item[0].function, nullptr);
    EXPECT_NE(stack().item[0].function, &menu_journal_dialog);
    frames sent = frames_sent(viewer);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], (bytes{PACKET_MENU_RESET, 0, 0, 0}));
    // The abilities packet follows the close and comes before the notice is drawn.
    EXPECT_EQ(sent[1][0], PACKET_PLAYER_ABILITIES);
    EXPECT_EQ(sent[2], (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 29, 5, 3}));
    EXPECT_EQ(sent[3], frame_of(packet_menu_text(1, 255, 0, "Who Mode")));
    EXPECT_EQ(sent.back(), frame_of(packet_menu_text(4, 1, 2, "Who mode has been disabled.")));
}

TEST_F(MenuJournalDialog, OtherAnswersOnlyClearTheStack) {
    bytes content = record_bytes(ALICE, T, 1, 1, 2, 20, AIR);
    journal_replace(content);
    ASSERT_EQ(map_modify(map, 1, 1, 2, 20), 1);
    // The cases are an empty answer, action 0, an unknown action 9 with a nonzero third byte, and
    // a one-byte answer that is too short to hold an action.
    const bytes answers[] = {{}, {0, 0, 0}, {0, 9, 1}, {0}};
    for (const bytes &a : answers) {
        (void)menu_test::menu_recorder(viewer, MENU_OPEN);
        lookup_set(ALICE, T, 1, 1, 2, 20, AIR);
        (void)menu_journal_dialog(viewer, MENU_OPEN);
        menu_test::recorded.clear();
        answer(a);
        EXPECT_TRUE(menu_test::recorded.empty());
        EXPECT_EQ(stack().item[0].function, nullptr);
        // None of these answers touches who mode, the map or the journal. They only empty the
        // stack without redrawing the menu below.
        EXPECT_EQ(viewer->who_enabled, 1);
    }
    EXPECT_EQ(map_get(map, 1, 1, 2), 20);
    EXPECT_EQ(journal_bytes(), content);
}

TEST_F(MenuJournalDialog, UndoIsRefusedOutsideWhoModeAndWithoutAFoundUser) {
    bytes content = record_bytes(ALICE, T, 1, 1, 2, 20, AIR);
    journal_replace(content);
    ASSERT_EQ(map_modify(map, 1, 1, 2, 20), 1);
    struct refusal_case {
        const char *label;
        int who_enabled;
        int uid;
        bytes answer;
    };
    // Each case reaches an undo action while who mode is off, or while the lookup's uid is zero.
    const refusal_case cases[] = {
        {"who mode switched off meanwhile", 0, ALICE, {0, 2, 0}},
        {"who mode switched off, since", 0, ALICE, {0, 3, 0}},
        {"nothing was found", 1, 0, {0, 2, 0}},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.label);
        lookup_set(c.uid, T, 1, 1, 2, 20, AIR);
        (void)menu_journal_dialog(viewer, MENU_OPEN);
        // Who mode is switched off only after the dialog opens, so the refusal has to come from
        // the check made when the answer arrives.
        viewer->who_enabled = c.who_enabled;
        answer(c.answer);
        EXPECT_EQ(map_get(map, 1, 1, 2), 20);
        EXPECT_EQ(journal_bytes(), content);
        // A refused undo still empties the stack, while the cell keeps 20 and the journal is left
        // as it was.
        EXPECT_EQ(stack().item[0].function, nullptr);
    }
}

} // namespace
