// The area menus: the area manager and its dialogs (drawing, the limits of saved areas, names,
// create, rename, load, copy and delete), the area index, the lookup box, and made-up answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../plots/area_test_support.h"
#include "core/easy.h"
#include "menus/menu_area.h"
#include "menus/menu_dialog.h"
#include "menus/menu_lookup_box.h"
#include "menus/menu_stack.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "users/user_record.h"

using namespace area_test;
namespace fs = std::filesystem;

namespace {

// Ann is session index 3 with uid 31, which is why the tests read menu_stack[3]; she holds plot 0
// with a new "default" area. Her rank starts as a bare "guest", which tests widen with
// rank_menu_allowed_add.
class MenuArea : public AreaFixture {
  protected:
    user_struct *ann = nullptr;
    std::unique_ptr<rank_struct> rank = std::make_unique<rank_struct>();

    void SetUp() override {
        AreaFixture::SetUp();
        area_map_make(area_shape{});
        area_initialize(map);
        // The player is loaded while still connecting and only then marked connected.
        ann = player(3, "Ann", 31, MODE_CONNECTING);
        area_load_player(ann); // plot 0, holding a new "default"
        ann->current_mode = MODE_CONNECTED;
        _strncpy(rank->name, "guest", sizeof rank->name);
        ann->rank_entry = rank.get();
        (void)menu_stack_clear(ann);
        // Empties the output, so that sent() sees only the frames of the test itself.
        ann->output_length = 0;
    }

    void TearDown() override {
        // Detaches the session from the fixture-owned rank before the base teardown runs.
        ann->rank_entry = nullptr;
        AreaFixture::TearDown();
    }

    // Feeds a fake client reply to menu_proc. In these tests the second byte is the action number
    // given as the fourth argument of packet_menu_link (or the id of an input or button), and the
    // third byte is the chosen value. The pointer is cleared afterwards because the copied buffer
    // is freed when this function returns.
    void answer(user_struct *session, const bytes &payload) {
        auto copy = std::make_unique<uint8_t[]>(payload.size() + 1);
        std::copy(payload.begin(), payload.end(), copy.get());
        session->menu_response = copy.get();
        session->menu_response_length = static_cast<int32_t>(payload.size());
        (void)menu_proc(session, MENU_ANSWER);
        session->menu_response = nullptr;
        session->menu_response_length = 0;
    }

    static bytes frame(const packet_payload &packet) { return packet_test::packet_bytes(packet); }

    // Every frame the session was sent since the last reset, whole.
    static std::vector<bytes> sent(const user_struct *session) {
        std::vector<bytes> out;
        for (const auto &f : packet_test::session_frames(session)) {
            bytes whole = {static_cast<uint8_t>(f.type), static_cast<uint8_t>(f.type >> 8),
                           static_cast<uint8_t>(f.payload.size()),
                           static_cast<uint8_t>(f.payload.size() >> 8)};
            whole.insert(whole.end(), f.payload.begin(), f.payload.end());
            out.push_back(whole);
        }
        return out;
    }

    static bool sent_has(const user_struct *session, const packet_payload &packet) {
        std::vector<bytes> frames = sent(session);
        return std::find(frames.begin(), frames.end(), frame(packet)) != frames.end();
    }

    // The texts of a message box on the session's screen: its title and first line.
    static bool box_shown(const user_struct *session, const char *title, const char *line) {
        return sent_has(session, packet_menu_text(1, 255, 0, title)) &&
               sent_has(session, packet_menu_text(4, 1, 2, line));
    }

    menu_function top(const user_struct *session) const {
        // Reads the function at the current depth of the session's own stack, indexed by session
        // index.
        const menu_stack_struct &stack = menu_stack[static_cast<size_t>(session->index)];
        return stack.item[static_cast<size_t>(stack.depth)].function;
    }

    void areas(std::initializer_list<const char *> names) {
        for (const char *name : names)
            saved_area(31, name, area_pattern(384, static_cast<int>(strlen(name))));
    }
};

TEST_F(MenuArea, TheListingKeepsOnlyAreaFiles) {
    // A directory named like an area, a non-.bin file and a hidden file are all left out; ".bin"
    // is cut from the one name kept.
    fs::create_directories("list/sub.bin");
    map_test_write_file("list/home.bin", bytes{1});
    map_test_write_file("list/notes.txt", bytes{1});
    map_test_write_file("list/.hidden.bin", bytes{1});
    EXPECT_EQ(menu_area_saved_list("list"), std::vector<std::string>{"home"});
    EXPECT_TRUE(menu_area_saved_list("missing").empty());
    EXPECT_TRUE(log_has("Unable to open directory [missing]: No such file or directory"));
    // The count of saved areas takes every file that is not hidden.
    fs::remove_all(user_directory(31));
    fs::create_directories(user_directory(31) + "/sub");
    map_test_write_file(user_directory(31) + "/home.bin", bytes{1});
    map_test_write_file(user_directory(31) + "/notes.txt", bytes{1});
    // home.bin and notes.txt count, while the sub directory does not, which makes 2.
    EXPECT_EQ(area_user_count(ann), 2);
}

TEST_F(MenuArea, TheManagerDrawsEachSavedArea) {
    // The names come sorted, castle before default. The area in use gets a note instead of load,
    // rename and delete, and its copy link carries value 1, its place in the listing.
    areas({"castle"}); // with "default", which is in use
    ASSERT_EQ(menu_area_manager(ann, MENU_OPEN), 1);
    std::vector<bytes> expected = {
        frame(packet_menu_reset(0, 78, 20, 3)),
        frame(packet_menu_text(1, 255, 0, "Area Manager")),
        frame(packet_menu_text(2, 255, 2, "Available Areas")),
        frame(packet_menu_link(3, 1, 19, 3, 0, 0, "[ Add a new area ]")),
        frame(packet_menu_text(4, 0, 18, std::string(79, '-').c_str())),
        frame(packet_menu_text(5, 3, 4, "castle")),
        frame(packet_menu_link(6, 36, 4, 4, 0, 0, "[ load ]")),
        frame(packet_menu_link(7, 46, 4, 5, 0, 0, "[rename]")),
        frame(packet_menu_link(8, 56, 4, 6, 0, 0, "[delete]")),
        frame(packet_menu_link(9, 66, 4, 7, 0, 0, "[ copy ]")),
        frame(packet_menu_text(10, 3, 5, "default")),
        frame(packet_menu_text(11, 36, 5, "(this area is in use)")),
        frame(packet_menu_link(12, 66, 5, 7, 1, 0, "[ copy ]")),
    };
    EXPECT_EQ(sent(ann), expected);
}

TEST_F(MenuArea, TenAreasReachTheLimitAndOneAreaCannotBeDeleted) {
    fs::remove_all(user_directory(31));
    areas({"solo"});
    (void)menu_area_manager(ann, MENU_OPEN);
    // With only one saved area there is no delete link, so the copy link moves up to item 8.
    EXPECT_FALSE(sent_has(ann, packet_menu_link(8, 56, 4, 6, 0, 0, "[delete]")));
    EXPECT_TRUE(sent_has(ann, packet_menu_link(8, 66, 4, 7, 0, 0, "[ copy ]")));
    (void)menu_stack_clear(ann);

    areas({"a", "b", "c", "d", "e", "f", "g", "h"}); // 9 saved areas
    ann->output_length = 0;
    (void)menu_area_manager(ann, MENU_OPEN);
    // solo plus a to h makes 9 saved areas, which still leaves room to add one.
    EXPECT_TRUE(sent_has(ann, packet_menu_link(3, 1, 19, 3, 0, 0, "[ Add a new area ]")));
    EXPECT_TRUE(sent_has(ann, packet_menu_link(9, 66, 4, 7, 0, 0, "[ copy ]")));
    (void)menu_stack_clear(ann);

    areas({"i"}); // 10
    ann->output_length = 0;
    (void)menu_area_manager(ann, MENU_OPEN);
    // At 10 areas the add link becomes a plain notice, and no copy link is offered.
    EXPECT_TRUE(sent_has(ann, packet_menu_text(3, 1, 19, "You have reached the maximum of 10 areas.")));
    for (const auto &f : packet_test::session_frames(ann))
        EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()).find("[ copy ]"), std::string::npos);
    // A made-up click on the missing links changes nothing.
    answer(ann, {0, 3, 0});
    EXPECT_EQ(top(ann), static_cast<menu_function>(menu_area_manager));
    answer(ann, {0, 17, 1});
    EXPECT_FALSE(fs::exists(user_directory(31) + "/a (1).bin"));
}

TEST_F(MenuArea, CreatingChecksTheNameLowerCased) {
    areas({"home"});
    (void)menu_area_manager(ann, MENU_OPEN);
    answer(ann, {0, 3, 0});
    ASSERT_EQ(top(ann), static_cast<menu_function>(menu_create_area));
    // Input id 9 and button id 11 are what the following answers type into and press.
    EXPECT_TRUE(sent_has(ann, packet_menu_input(4, 4, 5, 9, 0, 30, 30, "")));
    EXPECT_TRUE(sent_has(ann, packet_menu_button(5, 255, 7, 11, 0, 0, 0, "Create")));

    ann->output_length = 0;
    answer(ann, {0, 9, 0, 0, 'a', '/', 'b'});
    answer(ann, {0, 11, 0, 0});
    EXPECT_TRUE(box_shown(ann, "Create Area - Invalid Name", "Area names cannot contain the (/) character."));
    answer(ann, {0, 0, 0}); // OK: back to the dialog

    ann->output_length = 0;
    // "Home" is lower-cased to "home" and so collides with the saved area.
    answer(ann, {0, 9, 0, 0, 'H', 'o', 'm', 'e'});
    answer(ann, {0, 11, 0, 0});
    EXPECT_TRUE(box_shown(ann, "Create Area - Error", "An area named \"home\" already exists."));
    answer(ann, {0, 0, 0});

    ann->output_length = 0;
    answer(ann, {0, 9, 0, 0, '.', 'x'});
    answer(ann, {0, 11, 0, 0});
    EXPECT_TRUE(sent_has(ann, packet_menu_text(1, 255, 0, "Create Area - Invalid Name")));
    answer(ann, {0, 0, 0});

    ann->output_length = 0;
    answer(ann, {0, 9, 0, 0, 'T', 'o', 'w', 'e', 'r'});
    answer(ann, {0, 11, 0, 0});
    // The new area replaces the one in plot 0, the menus close (depth 0), and the plot shows fresh
    // ground.
    EXPECT_TRUE(box_shown(ann, "Create Area", "Your new area has been created and is now loading.."));
    EXPECT_EQ(menu_stack[3].depth, 0);
    EXPECT_STREQ(map->areas[0].area_file, "areas/town/31/tower.bin");
    EXPECT_EQ(plot_cells(0), fresh_cells());
}

TEST_F(MenuArea, RenamingLoadingCopyingAndDeleting) {
    areas({"home", "home (1)"});
    (void)menu_area_manager(ann, MENU_OPEN); // default, home, home (1)
    // Copy "home": "home (1)" exists, so the copy is "home (2)".
    answer(ann, {0, 7, 1});
    EXPECT_TRUE(sent_has(ann, packet_menu_text(1, 255, 0, "Copy Area")));
    answer(ann, {0, 1, 1}); // Yes
    EXPECT_EQ(saved_cells(user_directory(31) + "/home (2).bin"), area_pattern(384, 4));
    // Rename "home" to "Keep".
    answer(ann, {0, 5, 1});
    ASSERT_EQ(top(ann), static_cast<menu_function>(menu_rename_area));
    EXPECT_TRUE(sent_has(ann, packet_menu_input(4, 4, 5, 9, 0, 30, 30, "home")));
    // The rename is stored lower-cased, as keep.bin.
    answer(ann, {0, 9, 0, 0, 'K', 'e', 'e', 'p'});
    answer(ann, {0, 11, 0, 0});
    EXPECT_TRUE(fs::exists(user_directory(31) + "/keep.bin"));
    EXPECT_FALSE(fs::exists(user_directory(31) + "/home.bin"));
    ASSERT_EQ(top(ann), static_cast<menu_function>(menu_area_manager));
    // Listed now: default, home (1), home (2), keep. Load "keep".
    answer(ann, {0, 4, 3});
    EXPECT_TRUE(
        sent_has(ann, packet_menu_text(5, 1, 2, "Load \"keep\" instead of the currently loaded area?")));
    answer(ann, {0, 1, 1});
    EXPECT_STREQ(map->areas[0].area_file, "areas/town/31/keep.bin");
    EXPECT_EQ(plot_cells(0), area_pattern(384, 4));
    // Deleting: the area in use is kept even when the client asks; another one goes.
    (void)menu_area_manager(ann, MENU_OPEN);
    // Item 3 is keep, now in use, and it survives even a confirmed delete; item 0, default, is
    // deleted.
    answer(ann, {0, 6, 3});
    answer(ann, {0, 1, 1});
    EXPECT_TRUE(fs::exists(user_directory(31) + "/keep.bin"));
    answer(ann, {0, 6, 0});
    EXPECT_TRUE(sent_has(ann, packet_menu_text(5, 1, 2, "Permanently delete area \"default\"?")));
    answer(ann, {0, 1, 1});
    EXPECT_FALSE(fs::exists(user_directory(31) + "/default.bin"));
    EXPECT_TRUE(log_has("Area deleted: areas/town/31/default.bin"));
}

TEST_F(MenuArea, MadeUpAnswersStayWithinThePlayersOwnListing) {
    (void)menu_area_manager(ann, MENU_OPEN);
    // Only the in-use "default" is listed, so every value from 1 upwards is past the end and must
    // leave the manager on top.
    for (int value : {1, 63, 200, 255}) {
        answer(ann, {0, 4, static_cast<uint8_t>(value)});
        answer(ann, {0, 5, static_cast<uint8_t>(value)});
        answer(ann, {0, 6, static_cast<uint8_t>(value)});
        EXPECT_EQ(top(ann), static_cast<menu_function>(menu_area_manager)) << value;
    }
    // Answers to questions never asked act on nothing.
    answer(ann, {0, 14, 1});
    EXPECT_STREQ(map->areas[0].area_file, "areas/town/31/default.bin");
}

TEST_F(MenuArea, TheAreaIndexListsOwnersAndMovesThePlayer) {
    user_struct *bob = player(4, "Bob", 32, MODE_CONNECTING);
    area_load_player(bob); // plot 1, sent to Ann in chunks
    ann->output_length = 0;
    ASSERT_EQ(menu_area_list(ann, MENU_OPEN), 1);
    // Each owner is a link carrying its plot number as value: Ann at column 1, Bob at column 40.
    std::vector<bytes> expected = {
        frame(packet_menu_reset(0, 78, 20, 3)),
        frame(packet_menu_text(1, 255, 0, "Area Index")),
        frame(packet_menu_link(2, 1, 2, 1, 0, 0, "Ann")),
        frame(packet_menu_link(3, 40, 2, 1, 1, 0, "Bob")),
    };
    EXPECT_EQ(sent(ann), expected);
    // Choosing plot 1 closes the menus and moves Ann into Bob's plot, at the position the expected
    // values spell out.
    answer(ann, {0, 1, 1});
    EXPECT_EQ(menu_stack[3].item[0].function, nullptr);
    EXPECT_EQ(ann->position_x, 6);
    EXPECT_EQ(ann->position_y, 2 + 8 + 2 + 4);
    (void)menu_area_list(ann, MENU_OPEN);
    // Plot 60 does not exist, so Ann stays at y 16.
    answer(ann, {0, 1, 60}); // no such plot: nothing happens
    EXPECT_EQ(ann->position_y, 16);
}

TEST_F(MenuArea, TheLookupBoxLoadsAnotherPlayersAreaIntoAFreePlot) {
    // Bob (uid 32) is known and has two saved areas; he is not online.
    fs::create_directories("users");
    {
        // A saved user record is what lets the lookup know "bob" while he is offline.
        user_struct record{};
        _strncpy(record.name, "Bob", sizeof record.name);
        record.uid = 32;
        record.color = 3;
        ASSERT_EQ(user_record_save(&record, 32), 1);
    }
    saved_area(32, "barn", area_pattern(384, 20));
    saved_area(32, "mill", area_pattern(384, 21));
    // Without the right to reload areas nothing opens.
    EXPECT_EQ(menu_lookup_box(ann, MENU_OPEN, 2, 2, 2, "bob"), 0);
    EXPECT_EQ(menu_stack[3].item[0].function, nullptr);
    ASSERT_EQ(rank_menu_allowed_add(rank.get(), "area_reload"), 1);
    (void)menu_lookup_box(ann, MENU_OPEN, 2, 2, 2, "nobody");
    EXPECT_TRUE(box_shown(ann, "Load Area", "I don't know who that is!"));
    (void)menu_stack_clear(ann);
    ann->output_length = 0;
    ASSERT_EQ(menu_lookup_box(ann, MENU_OPEN, 2, 2, 2, "bob"), 1);
    // barn and mill are offered with values 10 and 11, in sorted order.
    std::vector<bytes> expected = {
        frame(packet_menu_reset(0, 60, 6, 3)),
        frame(packet_menu_text(1, 255, 0, "Select an area")),
        frame(packet_menu_link(2, 1, 2, 1, 10, 0, "barn")),
        frame(packet_menu_link(3, 1, 3, 1, 11, 0, "mill")),
    };
    EXPECT_EQ(sent(ann), expected);
    // The right is checked again when the choice arrives.
    ASSERT_EQ(rank_menu_allowed_remove(rank.get(), "area_reload"), 1);
    // With the right withdrawn after the box was drawn, the choice loads nothing into plot 2.
    answer(ann, {0, 1, 10});
    EXPECT_EQ(map->areas[2].owner_uid, 0);
    ASSERT_EQ(rank_menu_allowed_add(rank.get(), "area_reload"), 1);
    (void)menu_lookup_box(ann, MENU_OPEN, 2, 2, 2, "bob");
    answer(ann, {0, 1, 10});
    EXPECT_EQ(map->areas[2].owner_uid, 32);
    EXPECT_STREQ(map->areas[2].owner_name, "Bob");
    EXPECT_STREQ(map->areas[2].area_file, "areas/town/32/barn.bin");
    EXPECT_EQ(plot_cells(2), area_pattern(384, 20));
    EXPECT_TRUE(log_has("Selected area 0, barn"));
    // Bob holds a plot now: a second lookup says so.
    ann->output_length = 0;
    (void)menu_lookup_box(ann, MENU_OPEN, 2, 2, 1, "bob");
    // Now that Bob holds plot 2, choosing mill only reports that his area is already loaded.
    answer(ann, {0, 1, 11});
    EXPECT_TRUE(box_shown(ann, "Load Area", "Bob's area is already loaded."));
}

TEST_F(MenuArea, TheNoticeLoadsAndCopiesOnlyForPlayersWhoMayReloadAreas) {
    user_struct *bob = player(4, "Bob", 32, MODE_CONNECTING);
    area_load_player(bob);
    (void)menu_area_dialog(ann, MENU_OPEN, 1);
    answer(ann, {0, 2, 4});
    EXPECT_FALSE(fs::exists(user_directory(31) + "/Bob_default.bin"));
    ASSERT_EQ(rank_menu_allowed_add(rank.get(), "area_reload"), 1);
    ann->output_length = 0;
    // The same answer, once area_reload is granted, saves the copy under Bob's name with the name
    // of his area appended.
    answer(ann, {0, 2, 4});
    EXPECT_TRUE(fs::exists(user_directory(31) + "/Bob_default.bin"));
    EXPECT_TRUE(box_shown(ann, "Areas", "This area has been copied to \"My Areas\""));
}

} // namespace
