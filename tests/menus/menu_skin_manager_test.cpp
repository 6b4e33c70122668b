// The skin manager: the exact drawing, paging through many skins, the preview forms for older
// clients, and a choice applied at once and told to the other players on the map.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/easy.h"
#include "menu_test_support.h"
#include "menus/menu_skin.h"
#include "menus/menu_stack.h"
#include "palettes/texture.h"
#include "world/map.h"

using namespace menu_test;

namespace {

// Used as the player id in the properties frames the other players receive, and as the fixture
// player's index into menu_stack.
constexpr int PLAYER_SLOT = 9; // the fixture's session
// These are texture ids, not slots. SetUp gives texture slot k the id k + 1, so Robot on slot 4
// carries id 5 and Explorer on slot 5 carries id 6; the preview frames and skin_id hold these ids.
constexpr int ROBOT_TEXTURE = 5, EXPLORER_TEXTURE = 6;

class MenuSkinManager : public MenuFixture {
  protected:
    // The last palette of block_palette serves as this map's palette, so the skins defined on it
    // are the ones the menu lists.
    palette_struct *palette = &block_palette[PALETTE_MAX - 1];
    std::unique_ptr<map_struct> map = std::make_unique<map_struct>();
    // Extra sessions opened by other_open, each closed again in TearDown.
    std::vector<user_struct *> others;

    // Every test starts with an empty skin table and the three standard skins, and the player sits
    // on the fixture's map wearing nothing: skin_id -1 and an empty name.
    void SetUp() override {
        MenuFixture::SetUp();
        skins_clear();
        // Slot k gets id k + 1. skin_define takes slots, while the expectations compare ids.
        for (int k = 0; k < TEXTURE_MAX; k++)
            palette->textures[static_cast<size_t>(k)].id = k + 1;
        // The standard three: the client's own look in slot 0, then two skins of the palette.
        skin_define(0, "Client Default", 0);
        skin_define(1, "Robot", ROBOT_TEXTURE - 1);
        skin_define(2, "Explorer", EXPLORER_TEXTURE - 1);
        map->palette = palette;
        s->map = map.get();
        // -1 is one of the two no-skin values; the no-skin test shows that 0 is drawn the same
        // way.
        s->skin_id = -1;
        s->skin_name[0] = '\0';
    }

    // Each extra session is detached from its map before it is closed. The player's map and the
    // skin table are then cleared, so the shared palette starts empty for the next test.
    void TearDown() override {
        for (user_struct *other : others) {
            other->map = nullptr;
            packet_test::session_close(other);
        }
        s->map = nullptr;
        skins_clear();
        MenuFixture::TearDown();
    }

    // Resets every skin entry of the palette to a value-initialised skin_struct, the same state a
    // skin gone from a reloaded palette is given below.
    void skins_clear() {
        for (skin_struct &skin : palette->skins)
            skin = skin_struct{};
    }

    // Fills one palette skin slot with a name, a pointer into the same palette's texture array and
    // the selectable mark. The slot number is the value a radio answer must carry to pick that
    // skin.
    void skin_define(int slot, const char *name, int texture_slot) {
        skin_struct &skin = palette->skins[static_cast<size_t>(slot)];
        _strncpy(skin.name, name, sizeof skin.name);
        skin.texture = &palette->textures[static_cast<size_t>(texture_slot)];
        skin.selectable = 1;
    }

    // Skins 0..count-1 named "Skin <n>", slot n wearing texture slot n + 10.
    void skins_numbered(int count) {
        // Clearing first means none of the standard three skins remain beyond count.
        skins_clear();
        for (int n = 0; n < count; n++) {
            char name[32];
            snprintf(name, sizeof name, "Skin %i", n);
            // Texture slot n + 10 means the skin's texture id is n + 11.
            skin_define(n, name, n + 10);
        }
    }

    // Opens another session in the given mode on the fixture's map and records it for TearDown. A
    // test may repoint its map afterwards.
    user_struct *other_open(int slot, int mode) {
        user_struct *other = packet_test::session_open(slot, mode);
        other->map = map.get();
        others.push_back(other);
        return other;
    }

    // Sets the player's current skin directly, name and texture id, as choosing it in the menu
    // would.
    void wear(const char *name, int texture) {
        _strncpy(s->skin_name, name, sizeof s->skin_name);
        s->skin_id = texture;
    }

    // Casts the top menu's memory to the skin manager's state. It is null when no menu is open.
    d_menu_skin_manager *memory() {
        return static_cast<d_menu_skin_manager *>(menu_get_current_stack_item_memory(s));
    }
};

// Expected radio frame for one listed skin: x fixed at 3, y at row, the radio's name field 3 that
// answers must carry, value at the skin's palette slot, and state 3 for the worn skin or 2
// otherwise.
bytes radio(int id, int row, int slot, int state, const char *name) {
    return frame_of(packet_menu_radio(id, 3, row, 3, slot, state, name));
}

// The frames every drawing starts with.
std::vector<bytes> head() {
    // A reset frame with payload 0, 60, 20, 3, then the title as id 1 and the prompt as id 2. Ids
    // for the list start at 3 after them.
    return {
        {PACKET_MENU_RESET, 0, 4, 0, 0, 60, 20, 3},
        frame_of(packet_menu_text(1, 255, 0, "Skin Manager")),
        frame_of(packet_menu_text(2, 255, 2, "Pick a skin from the list")),
    };
}

TEST_F(MenuSkinManager, DrawsEverySkinMarksTheOneWornAndPreviewsIt) {
    wear("Robot", ROBOT_TEXTURE);
    EXPECT_EQ(menu_skin_manager(s, MENU_OPEN), 1);
    std::vector<bytes> expected = head();
    // Rows start at y 4 with ids 3 to 5. Only Robot, the worn skin, has state 3.
    expected.push_back(radio(3, 4, 0, 2, "Client Default"));
    expected.push_back(radio(4, 5, 1, 3, "Robot"));
    expected.push_back(radio(5, 6, 2, 2, "Explorer"));
    // id, x 40, y 5, 15 x 15 cells, texture 5 as u16, then 0, 128, 64, 255.
    expected.push_back({PACKET_MENU_TEXTURE, 0, 11, 0, 6, 40, 5, 15, 15, ROBOT_TEXTURE, 0, 0, 128, 64, 255});
    EXPECT_EQ(frames_sent(s), expected);
    // The radio layout on the wire: id, x, y, name, value, state, then the name.
    EXPECT_EQ(frames_sent(s)[4], (bytes{PACKET_MENU_RADIO, 0, 11, 0, 4, 3, 5, 3, 1, 3, 'R', 'o', 'b', 'o', 't'}));

    // The menu's memory holds the number of listed skins, the index of the first one shown, and
    // the palette slot behind each listed row.
    d_menu_skin_manager *d = memory();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 3);
    EXPECT_EQ(d->first, 0);
    EXPECT_EQ(d->skin[0], 0);
    EXPECT_EQ(d->skin[2], 2);

    // A redraw repeats the drawing from memory.
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    EXPECT_EQ(frames_sent(s), expected);
}

TEST_F(MenuSkinManager, PlayerWithoutSkinSeesClientDefaultMarkedAndNoPreview) {
    // Both -1 and 0 count as wearing nothing: slot 0 is marked, and a text replaces the preview.
    for (int no_skin : {-1, 0}) {
        SCOPED_TRACE(no_skin);
        s->skin_id = no_skin;
        s->skin_name[0] = '\0';
        (void)menu_stack_clear(s);
        output_reset();
        (void)menu_skin_manager(s, MENU_OPEN);
        std::vector<bytes> expected = head();
        expected.push_back(radio(3, 4, 0, 3, "Client Default"));
        expected.push_back(radio(4, 5, 1, 2, "Robot"));
        expected.push_back(radio(5, 6, 2, 2, "Explorer"));
        // Text frame with id 6 at x 30, y 5. Its payload length of 25 is the three header bytes,
        // the two-byte prefix and the 20 characters of the message.
        bytes none = {PACKET_MENU_TEXT, 0, 25, 0, 6, 30, 5, 0x1b, 0x01};
        for (char c : std::string("No preview available"))
            none.push_back(static_cast<uint8_t>(c));
        expected.push_back(none);
        EXPECT_EQ(frames_sent(s), expected);
    }
}

TEST_F(MenuSkinManager, OlderClientsGetATextInsteadOfThePreview) {
    struct preview_case {
        const char *label;
        int missing_type;
        const char *text;
    };
    // Each case turns off one packet type the client can receive. The list is drawn as usual, but
    // a text with id 6 at x 255, y 1 takes the place of the preview.
    const preview_case cases[] = {
        {"no PACKET_MENU_TEXTURE", PACKET_MENU_TEXTURE, "\x1b\x0bUpgrade your client to preview skins!"},
        {"no PACKET_PLAYER_PROPERTIES", PACKET_PLAYER_PROPERTIES, "\x1b\x0bYou must upgrade your client to see skins!"},
    };
    wear("Explorer", EXPLORER_TEXTURE);
    for (const preview_case &c : cases) {
        SCOPED_TRACE(c.label);
        // Starts from the full default set, so each case lacks only its own packet type.
        set_default_sendable_packets(s->sendable);
        packet_set_unavailable(s->sendable, c.missing_type);
        (void)menu_stack_clear(s);
        output_reset();
        (void)menu_skin_manager(s, MENU_OPEN);
        std::vector<bytes> frames = frames_sent(s);
        // Three head frames, three radios and the one text.
        ASSERT_EQ(frames.size(), 7u);
        EXPECT_EQ(frames[5], radio(5, 6, 2, 3, "Explorer"));
        EXPECT_EQ(frames[6], frame_of(packet_menu_text(6, 255, 1, c.text)));
    }
    // Restores the sendable set for the fixture's later use.
    set_default_sendable_packets(s->sendable);
}

TEST_F(MenuSkinManager, TwentySkinsPageByFifteen) {
    // Slots 0 to 19 hold Skin 0 to Skin 19. The player wears nothing, so Skin 0 is marked.
    skins_numbered(20);
    (void)menu_skin_manager(s, MENU_OPEN);
    std::vector<bytes> first_page = head();
    // A page holds 15 rows: radio ids run from 3 to 17, the preview text takes 18, and the links
    // take 19 and 20.
    for (int n = 0; n < 15; n++)
        first_page.push_back(radio(3 + n, 4 + n, n, n == 0 ? 3 : 2, ("Skin " + std::to_string(n)).c_str()));
    first_page.push_back(frame_of(packet_menu_text(18, 30, 5, "\x1b\x01No preview available")));
    // The links' fourth and fifth arguments, 1 and 2 for next and 1 and 1 for previous, match the
    // paging answers (0, 1, 2) and (0, 1, 1).
    first_page.push_back(frame_of(packet_menu_link(19, 34, 19, 1, 2, 0, "[ next ]")));
    first_page.push_back(frame_of(packet_menu_link(20, 12, 19, 1, 1, 0, "[ previous ]")));
    EXPECT_EQ(frames_sent(s), first_page);
    EXPECT_EQ(frames_sent(s)[19], (bytes{PACKET_MENU_LINK, 0, 14, 0, 19, 34, 19, 1, 2, 0, '[', ' ', 'n', 'e', 'x',
                                         't', ' ', ']'}));

    // The second page lists slots 15 to 19, again from id 3 and row 4, with none marked. The ids
    // after them shift down to 8, 9 and 10, and both links are still drawn.
    std::vector<bytes> second_page = head();
    for (int n = 15; n < 20; n++)
        second_page.push_back(radio(3 + n - 15, 4 + n - 15, n, 2, ("Skin " + std::to_string(n)).c_str()));
    second_page.push_back(frame_of(packet_menu_text(8, 30, 5, "\x1b\x01No preview available")));
    second_page.push_back(frame_of(packet_menu_link(9, 34, 19, 1, 2, 0, "[ next ]")));
    second_page.push_back(frame_of(packet_menu_link(10, 12, 19, 1, 1, 0, "[ previous ]")));

    // Each step sends one answer, then checks where the list starts and the full drawing that
    // follows.
    struct page_step {
        const char *label;
        bytes answer;
        int first;
        const std::vector<bytes> *drawing;
    };
    // The steps run in order on the same open menu, so each starts from the page the previous one
    // left. Paging past either end, or with an unknown value, redraws the same page.
    const page_step steps[] = {
        {"next shows skins 16 to 20", {0, 1, 2}, 15, &second_page},
        {"a second next changes nothing", {0, 1, 2}, 15, &second_page},
        {"an unknown paging value changes nothing", {0, 1, 7}, 15, &second_page},
        {"previous goes back", {0, 1, 1}, 0, &first_page},
        {"previous on the first page changes nothing", {0, 1, 1}, 0, &first_page},
    };
    for (const page_step &step : steps) {
        SCOPED_TRACE(step.label);
        output_reset();
        answer(step.answer);
        ASSERT_NE(memory(), nullptr);
        EXPECT_EQ(memory()->first, step.first);
        EXPECT_EQ(frames_sent(s), *step.drawing);
    }
}

TEST_F(MenuSkinManager, PagingLinksAppearFromFifteenSkins) {
    // 14 skins give 3 + 14 + 1 = 18 frames with no links. 15 skins give 3 + 15 + 1 + 2 = 21,
    // because the links appear even though all 15 fit on one page.
    for (int count : {14, 15}) {
        SCOPED_TRACE(count);
        skins_numbered(count);
        (void)menu_stack_clear(s);
        output_reset();
        (void)menu_skin_manager(s, MENU_OPEN);
        // head, the skins, the preview text, and the two links only above 14 skins.
        EXPECT_EQ(frames_sent(s).size(), 3u + static_cast<size_t>(count) + 1u + (count > 14 ? 2u : 0u));
    }
}

TEST_F(MenuSkinManager, ChoosingASkinWearsItAndTellsTheOthersOnTheMap) {
    // Three listeners: one in the game on the same map, one still connecting, and one moved to a
    // map of its own.
    user_struct *watcher = other_open(20, MODE_CONNECTED);
    user_struct *loading = other_open(21, MODE_CONNECTING);
    user_struct *elsewhere = other_open(22, MODE_CONNECTED);
    map_struct other_map{};
    elsewhere->map = &other_map;
    (void)menu_skin_manager(s, MENU_OPEN);

    output_reset();
    // Name 3 picks from the list; value 2 is Explorer's slot.
    answer({0, 3, 2});
    EXPECT_STREQ(s->skin_name, "Explorer");
    EXPECT_EQ(s->skin_id, EXPLORER_TEXTURE);
    // Only the others in the game on the same map hear of it: player id, texture as u16.
    std::vector<bytes> told = {{PACKET_PLAYER_PROPERTIES, 0, 3, 0, PLAYER_SLOT, EXPLORER_TEXTURE, 0}};
    EXPECT_EQ(frames_sent(watcher), told);
    EXPECT_TRUE(frames_sent(loading).empty());
    EXPECT_TRUE(frames_sent(elsewhere).empty());
    // The player itself sees the menu again with the new skin marked and previewed.
    std::vector<bytes> redrawn = head();
    redrawn.push_back(radio(3, 4, 0, 2, "Client Default"));
    redrawn.push_back(radio(4, 5, 1, 2, "Robot"));
    redrawn.push_back(radio(5, 6, 2, 3, "Explorer"));
    redrawn.push_back(frame_of(packet_menu_texture(6, 40, 5, 15, 15, EXPLORER_TEXTURE,
                                                   std::array<uint8_t, 4>{0, 128, 64, 255}.data())));
    EXPECT_EQ(frames_sent(s), redrawn);

    // Slot 0 takes the skin off: the others get the player id alone.
    watcher->output_length = 0;
    // Value 0 picks the client default. This clears the name and sets skin_id to 0, not -1.
    answer({0, 3, 0});
    EXPECT_STREQ(s->skin_name, "");
    EXPECT_EQ(s->skin_id, 0);
    EXPECT_EQ(frames_sent(watcher), (std::vector<bytes>{{PACKET_PLAYER_PROPERTIES, 0, 1, 0, PLAYER_SLOT}}));
    ASSERT_NE(memory(), nullptr); // still open
}

TEST_F(MenuSkinManager, UndefinedOrMissingSkinValuesChangeNothing) {
    // The watcher shows that no properties frame goes out for a refused choice.
    user_struct *watcher = other_open(20, MODE_CONNECTED);
    wear("Robot", ROBOT_TEXTURE);
    (void)menu_skin_manager(s, MENU_OPEN);
    // Slots 50 and 255 hold no skin, and a three-byte response leaves value at -1.
    const bytes answers[] = {{0, 3, 50}, {0, 3, 255}, {0, 3}};
    for (const bytes &a : answers) {
        output_reset();
        answer(a);
        EXPECT_STREQ(s->skin_name, "Robot");
        EXPECT_EQ(s->skin_id, ROBOT_TEXTURE);
        EXPECT_TRUE(frames_sent(watcher).empty());
        // Seven frames: the head, three radios and the Robot preview.
        EXPECT_EQ(frames_sent(s).size(), 7u) << "the menu is drawn again";
        ASSERT_NE(memory(), nullptr);
    }
}

TEST_F(MenuSkinManager, AnyOtherAnswerClosesItAndTheOpenerIsRedrawn) {
    // An empty response, name 2 and name 0 all differ from the list's name 3 and the paging name
    // 1.
    const bytes answers[] = {{}, {0, 2, 0}, {0, 0, 0}};
    for (const bytes &a : answers) {
        (void)menu_stack_clear(s);
        (void)menu_recorder(s, MENU_OPEN);
        (void)menu_skin_manager(s, MENU_OPEN);
        // menu_recorder was opened first, so the skin manager sits above it at level 1. Its own
        // open call is dropped so that only what the answer causes is counted.
        recorded.clear();
        answer(a);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].action, MENU_REDRAW);
        // Only the recorder is left, at level 0.
        EXPECT_EQ(menu_stack[PLAYER_SLOT].depth, 0);
    }
}

TEST_F(MenuSkinManager, SkinsGoneFromThePaletteAreSkippedAndAPlayerWithoutMapSeesNone) {
    (void)menu_skin_manager(s, MENU_OPEN);
    palette->skins[1] = skin_struct{}; // the palette was reloaded without "Robot"
    output_reset();
    (void)menu_proc(s, MENU_REDRAW);
    std::vector<bytes> expected = head();
    expected.push_back(radio(3, 4, 0, 3, "Client Default"));
    // Rows and ids stay consecutive, but the value keeps Explorer's palette slot 2, so answers
    // still name palette slots.
    expected.push_back(radio(4, 5, 2, 2, "Explorer"));
    expected.push_back(frame_of(packet_menu_text(5, 30, 5, "\x1b\x01No preview available")));
    EXPECT_EQ(frames_sent(s), expected);
    // Choosing the vanished skin changes nothing.
    answer({0, 3, 1});
    // The -1 set in SetUp is kept, so no choice was applied.
    EXPECT_EQ(s->skin_id, -1);

    (void)menu_stack_clear(s);
    // With no map the list is empty, and only the preview text is drawn, now with id 3.
    s->map = nullptr;
    output_reset();
    (void)menu_skin_manager(s, MENU_OPEN);
    std::vector<bytes> bare = head();
    bare.push_back(frame_of(packet_menu_text(3, 30, 5, "\x1b\x01No preview available")));
    EXPECT_EQ(frames_sent(s), bare);
    answer({0, 3, 0}); // nobody to tell, nothing to read
    // Slot 0 still applies without a map.
    EXPECT_EQ(s->skin_id, 0);
}

} // namespace
