// Building on the real server with several players: edits reach everyone on the map, are
// journalled and saved; refusals come back with the true block and at most one dialog a
// second; fills keep to the rank's limits; who mode shows the journal and takes a player's
// changes back; menus stack and the one below is drawn again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds
constexpr int BOSS_UID = 100, GINA_UID = 200, TOM_UID = 300;
constexpr int STONE = 1, LAVA = 7, BEDROCK = 11, UNDEFINED = 15, COBBLE = 20, PLANKS = 21, BRICK = 22,
              GLASS = 23, SIDEWALK = 24, AIR = 255;
constexpr int Z = EDIT_GROUND; // the first layer of air

using bytes = std::vector<uint8_t>;

// Refusal dialogs come at most once a second; waiting a little longer between two refusals
// lets each show its own.
void dialog_pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

class EditE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;
    test_client boss, gina, tom; // Boss owns the server; Gina and Tom are guests
    int sentinel_x = 0;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    // Starts the server on the staged map and brings the three players in.
    void start(const std::string &hooks = "", const std::vector<std::string> &arguments = {}) {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        edit_world world;
        world.owners = {"Boss"};
        world.hooks = hooks;
        ASSERT_TRUE(edit_world_stage(*server, world));
        ASSERT_TRUE(server->start(arguments)) << server->stdout_text() << server->stderr_text();
        ASSERT_TRUE(player_join(*server, boss, "Boss", BOSS_UID, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, gina, "Gina", GINA_UID, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, tom, "Tom", TOM_UID, WAIT)) << server->log_text();
    }

    static void send_modify(test_client &client, int x, int y, int z, int block) {
        ASSERT_TRUE(client.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(x, y, z, block)));
    }

    // An edit that is allowed, and whose echo marks that everything the client sent before has
    // been handled; the index of the echo in `client.received`.
    int sentinel(test_client &client) {
        int x = sentinel_x++;
        size_t from = client.received.size();
        EXPECT_TRUE(client.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(x, EDIT_Y - 1, Z, COBBLE)));
        int at = edit_wait_frame(client, PACKET_MAP_MODIFY, edit_modify_echo(x, EDIT_Y - 1, Z, COBBLE), from, WAIT);
        EXPECT_GE(at, 0) << "the sentinel edit came back";
        return at;
    }

    // A command typed in chat, and the answer it waits for.
    static void say_and_wait(test_client &client, const std::string &line, const std::string &answer) {
        ASSERT_TRUE(player_say(client, line));
        ASSERT_TRUE(player_wait_for_chat(client, answer, WAIT)) << line;
    }

    static bytes title(const std::string &text) { return edit_menu_text(1, 255, 0, text); }

    // The "Block Placement" box for a reason: its title and its one line.
    static size_t placement_dialogs(const test_client &client, size_t from = 0) {
        return edit_count(client, PACKET_MENU_TEXT, title("Block Placement"), from);
    }

    static int wait_placement(test_client &client, const std::string &reason, size_t from) {
        return edit_wait_frame(client, PACKET_MENU_TEXT, edit_menu_text(4, 1, 2, reason), from, WAIT);
    }

    // The frames of `client.received` from index `from` to `to` (inclusive), idle pings left out.
    static std::vector<std::pair<int, bytes>> frames_between(const test_client &client, size_t from, size_t to) {
        std::vector<std::pair<int, bytes>> got;
        for (size_t i = from; i <= to && i < client.received.size(); i++)
            // Idle pings and the other players' relayed positions may fall anywhere in between.
            if (client.received[i].type != PACKET_IDLE_PING && client.received[i].type != PACKET_MOVE_PLAYER)
                got.emplace_back(client.received[i].type, client.received[i].payload);
        return got;
    }

    // Answers the menu on top as a click on the element (name, value).
    static void click(test_client &client, int name, int value) {
        ASSERT_TRUE(client.send_frame(PACKET_MENU_RESPONSE,
                                      {0, static_cast<uint8_t>(name), static_cast<uint8_t>(value), 0}));
    }
};

TEST_F(EditE2E, AllowedEditReachesEveryPlayerIsJournalledAndSavedAtTheNextSync) {
    // --debug makes the periodic save visible in the log ("map sync check").
    start("", {"--debug"});
    size_t syncs = player_log_count(*server, "map sync check");
    ASSERT_GE(syncs, 1u) << "the first sync runs at start";
    auto before = std::chrono::system_clock::now();
    send_modify(gina, 5, 6, Z, COBBLE);
    // Everyone on the map gets the edit, the builder included: x, y, z as 16 bits, the block.
    const bytes echo = {5, 0, 6, 0, static_cast<uint8_t>(Z), 0, COBBLE};
    for (test_client *client : {&gina, &boss, &tom})
        EXPECT_GE(edit_wait_frame(*client, PACKET_MAP_MODIFY, echo, 0, WAIT), 0);
    // Digging is an edit as well.
    send_modify(tom, 9, 9, Z - 1, AIR);
    for (test_client *client : {&gina, &boss, &tom})
        EXPECT_GE(edit_wait_frame(*client, PACKET_MAP_MODIFY, edit_modify_echo(9, 9, Z - 1, AIR), 0, WAIT), 0);
    auto after = std::chrono::system_clock::now();

    // Switching who mode on flushes the journal; it then holds both changes, oldest first:
    // uid, time, x, y, z (16 bits each), new block, old block.
    say_and_wait(boss, "/who", "Who enabled.");
    std::string journal = server->read_home_file(std::string("maps/") + EDIT_MAP_FILE + ".journal");
    ASSERT_EQ(journal.size(), 32u);
    bytes first(journal.begin(), journal.begin() + 16), second(journal.begin() + 16, journal.end());
    auto seconds = [](std::chrono::system_clock::time_point t) {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    auto time_of = [](const bytes &r) {
        return static_cast<uint32_t>(r[4] | (r[5] << 8) | (r[6] << 16) | (static_cast<uint32_t>(r[7]) << 24));
    };
    EXPECT_EQ(bytes(first.begin(), first.begin() + 4), (bytes{GINA_UID, 0, 0, 0}));
    EXPECT_EQ(bytes(first.begin() + 8, first.end()), (bytes{5, 0, 6, 0, Z, 0, COBBLE, AIR}));
    EXPECT_EQ(bytes(second.begin(), second.begin() + 4), (bytes{TOM_UID & 0xFF, TOM_UID >> 8, 0, 0}));
    EXPECT_EQ(bytes(second.begin() + 8, second.end()), (bytes{9, 0, 9, 0, Z - 1, 0, AIR, STONE}));
    for (const bytes *record : {&first, &second}) {
        EXPECT_GE(time_of(*record), seconds(before));
        EXPECT_LE(time_of(*record), seconds(after) + 1);
    }

    // The map file changes at the next periodic sync (once a minute).
    bytes expected = edit_world_blocks();
    expected[edit_cell(5, 6, Z)] = COBBLE;
    expected[edit_cell(9, 9, Z - 1)] = AIR;
    std::optional<bytes> saved;
    for (int tries = 0; tries < 900; tries++) {
        saved = edit_map_read(*server, EDIT_MAP_FILE);
        if (saved && *saved == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(*saved == expected) << "the saved map holds exactly the two edits";
    EXPECT_GE(player_log_count(*server, "map sync check"), syncs + 1);
}

TEST_F(EditE2E, EachRefusalComesBackWithTheTrueBlockAndAtMostOneDialogASecond) {
    // A script that objects to sidewalks.
    start("function zav_user_map_modify_allow(name, x, y, z, block, extra)\n"
          "    return block == 24\n"
          "end\n");
    const std::string not_permitted = "You are not permitted to place that block.";

    // Two refused clicks at once: two corrections, one dialog.
    size_t from = gina.received.size();
    bytes both = frame_encode(PACKET_MAP_MODIFY, edit_modify_payload(1, 1, Z, UNDEFINED));
    bytes more = frame_encode(PACKET_MAP_MODIFY, edit_modify_payload(2, 1, Z - 1, UNDEFINED));
    both.insert(both.end(), more.begin(), more.end());
    ASSERT_TRUE(gina.send_raw(both));
    int done = sentinel(gina);
    ASSERT_GE(done, 0);
    EXPECT_EQ(edit_count(gina, PACKET_MAP_MODIFY, edit_modify_echo(1, 1, Z, AIR), from), 1u);
    EXPECT_EQ(edit_count(gina, PACKET_MAP_MODIFY, edit_modify_echo(2, 1, Z - 1, STONE), from), 1u);
    EXPECT_EQ(placement_dialogs(gina, from), 1u);
    EXPECT_EQ(edit_count(gina, PACKET_MENU_TEXT, edit_menu_text(4, 1, 2, not_permitted), from), 1u);
    // The whole box, byte for byte: 44 wide (reason + 2), 5 high, style 3; then the "OK" link.
    EXPECT_EQ(edit_count(gina, PACKET_MENU_RESET, {0, 44, 5, 3}, from), 1u);
    EXPECT_EQ(edit_count(gina, PACKET_MENU_LINK, edit_menu_link(3, 255, 4, 0, 0, "OK"), from), 1u);
    click(gina, 0, 0);

    struct refusal {
        const char *label;
        int x, block, truth;
        std::string reason;
    };
    const refusal refusals[] = {
        {"a block the palette does not define", 3, UNDEFINED, AIR, not_permitted},
        {"a block above the player's rank", 4, LAVA, AIR, not_permitted},
        {"a script objects", 5, SIDEWALK, AIR, "You are not allowed to build here."},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.label);
        dialog_pause();
        from = gina.received.size();
        send_modify(gina, r.x, 1, Z, r.block);
        EXPECT_GE(edit_wait_frame(gina, PACKET_MAP_MODIFY, edit_modify_echo(r.x, 1, Z, r.truth), from, WAIT), 0);
        EXPECT_GE(wait_placement(gina, r.reason, from), 0);
        EXPECT_EQ(placement_dialogs(gina, from), 1u);
        click(gina, 0, 0);
    }

    // The map's build rank is raised above guests: that reason wins even over an invalid block.
    ASSERT_TRUE(player_say(boss, "/set map.edit.map.minimum_build_rank_name member"));
    say_and_wait(boss, "/set map.edit.map.minimum_build_rank_name",
                 "map.edit.map.minimum_build_rank_name member");
    for (int block : {COBBLE, UNDEFINED}) {
        SCOPED_TRACE(block);
        dialog_pause();
        from = gina.received.size();
        send_modify(gina, 6 + block % 2, 1, Z, block);
        EXPECT_GE(edit_wait_frame(gina, PACKET_MAP_MODIFY, edit_modify_echo(6 + block % 2, 1, Z, AIR), from, WAIT), 0);
        EXPECT_GE(wait_placement(gina, "You do not have sufficient rank to build here.", from), 0);
        click(gina, 0, 0);
    }

    // Tom saw none of the refused edits, only the sentinel before them and Boss's edit after.
    send_modify(boss, 20, 20, Z, BRICK);
    ASSERT_GE(edit_wait_frame(tom, PACKET_MAP_MODIFY, edit_modify_echo(20, 20, Z, BRICK), 0, WAIT), 0);
    for (const zav_test::frame &f : tom.received) {
        if (f.type != PACKET_MAP_MODIFY)
            continue;
        EXPECT_TRUE(f.payload == edit_modify_echo(0, EDIT_Y - 1, Z, COBBLE) ||
                    f.payload == edit_modify_echo(20, 20, Z, BRICK))
            << "unexpected edit at " << int(f.payload[0]) << "x" << int(f.payload[2]);
    }
}

TEST_F(EditE2E, FillsKeepToTheRankLimitsAndBroadcastTheClampedCorners) {
    start();
    // Guests may fill 9.144 m on a side and in volume; on this map (1 m per cell) 9 cells.
    struct allowed_fill {
        const char *label;
        bytes request, broadcast;
    };
    const allowed_fill allowed[] = {
        {"a corner outside the map is clamped", edit_fill_payload(-5, 2, Z, 3, 2, Z, PLANKS),
         edit_fill_payload(0, 2, Z, 3, 2, Z, PLANKS)},
        {"corners high to low keep their order", edit_fill_payload(1000, 4, Z + 1, 28, 4, Z, PLANKS),
         edit_fill_payload(31, 4, Z + 1, 28, 4, Z, PLANKS)},
        {"a side of exactly the limit", edit_fill_payload(0, 6, Z, 9, 6, Z, BRICK),
         edit_fill_payload(0, 6, Z, 9, 6, Z, BRICK)},
        {"a volume of exactly the limit", edit_fill_payload(0, 8, Z, 3, 11, Z + 1, GLASS),
         edit_fill_payload(0, 8, Z, 3, 11, Z + 1, GLASS)},
    };
    for (const allowed_fill &a : allowed) {
        SCOPED_TRACE(a.label);
        ASSERT_TRUE(gina.send_frame(PACKET_MAP_FILL, a.request));
        for (test_client *client : {&gina, &boss, &tom})
            EXPECT_GE(edit_wait_frame(*client, PACKET_MAP_FILL, a.broadcast, 0, WAIT), 0);
    }
    // Byte for byte: the clamped corners as 16 bits, then the block.
    EXPECT_EQ(edit_fill_payload(31, 4, Z + 1, 28, 4, Z, PLANKS),
              (bytes{31, 0, 4, 0, Z + 1, 0, 28, 0, 4, 0, Z, 0, PLANKS}));

    struct refused_fill {
        const char *label;
        bytes request;
        std::string reason;
        bool sent_back; // the true contents come back
    };
    // A box beyond the rank's limits was never drawn by a real client, which knows its limits:
    // only the dialog answers it.
    const refused_fill refused[] = {
        {"one side too long", edit_fill_payload(0, 14, Z, 10, 14, Z, BRICK),
         "Your cuboid is dimensionally larger than the specified limit", false},
        {"too much volume", edit_fill_payload(0, 16, Z, 3, 19, Z + 2, BRICK),
         "Your cuboid volume is larger than the specified limit", false},
        {"a block that cannot be filled", edit_fill_payload(0, 21, Z, 1, 21, Z, BEDROCK),
         "You can't cuboid with bedrock blocks.", true},
        {"a block above the player's rank", edit_fill_payload(0, 23, Z, 1, 23, Z, LAVA),
         "You are not permitted to place that block.", true},
    };
    auto box_frame = [](const zav_test::frame &f) {
        return f.type == PACKET_MAP_DATA || f.type == PACKET_MAP_MODIFY;
    };
    for (const refused_fill &r : refused) {
        SCOPED_TRACE(r.label);
        dialog_pause();
        size_t from = gina.received.size();
        ASSERT_TRUE(gina.send_frame(PACKET_MAP_FILL, r.request));
        EXPECT_GE(wait_placement(gina, r.reason, from), 0);
        if (r.sent_back) {
            // The true contents come back: single cells for a small box, compressed chunks else.
            EXPECT_GE(edit_wait(gina, box_frame, from, WAIT), 0);
        } else {
            int done = sentinel(gina);
            ASSERT_GE(done, 0);
            for (size_t i = from; i < static_cast<size_t>(done); i++)
                EXPECT_FALSE(box_frame(gina.received[i])) << "frame " << i;
        }
        EXPECT_EQ(placement_dialogs(gina, from), 1u);
        click(gina, 0, 0);
    }
    // The last two boxes are small: every cell of the box grown by one comes back, as it is.
    ASSERT_GE(sentinel(gina), 0);
    for (int x = 0; x <= 2; x++)
        for (int y = 21; y <= 24; y++)
            for (int z = Z; z <= Z + 1; z++)
                EXPECT_EQ(edit_count(gina, PACKET_MAP_MODIFY, edit_modify_echo(x, y, z, AIR)), 1u)
                    << x << "x" << y << "x" << z;

    // The owner has no limits.
    ASSERT_TRUE(boss.send_frame(PACKET_MAP_FILL, edit_fill_payload(0, 25, Z, 25, 27, Z + 3, BRICK)));
    for (test_client *client : {&gina, &boss, &tom})
        EXPECT_GE(edit_wait_frame(*client, PACKET_MAP_FILL, edit_fill_payload(0, 25, Z, 25, 27, Z + 3, BRICK), 0,
                                  WAIT),
                  0);

    // In who mode a fill changes nothing and shows nothing, but the true contents come back.
    say_and_wait(boss, "/who", "Who enabled.");
    size_t from = boss.received.size();
    ASSERT_TRUE(boss.send_frame(PACKET_MAP_FILL, edit_fill_payload(10, 10, Z, 11, 10, Z, BRICK)));
    say_and_wait(boss, "/who", "Who disabled.");
    EXPECT_EQ(placement_dialogs(boss, from), 0u);
    EXPECT_GE(edit_count(boss, PACKET_MAP_MODIFY, edit_modify_echo(10, 10, Z, AIR), from), 1u);
    ASSERT_GE(sentinel(tom), 0);
    EXPECT_EQ(edit_count(tom, PACKET_MAP_FILL, edit_fill_payload(10, 10, Z, 11, 10, Z, BRICK)), 0u);
    // Nothing a refused fill asked for reached the others either.
    for (const refused_fill &r : refused)
        EXPECT_EQ(edit_count(tom, PACKET_MAP_FILL, r.request), 0u);
}

TEST_F(EditE2E, WhoShowsTheJournalAndItsUndoTakesBackExactlyThatPlayersChanges) {
    start();
    // Gina builds two blocks and digs one; Tom builds one and builds over one of hers.
    struct edit {
        test_client *client;
        int x, y, z, block;
    };
    const edit edits[] = {
        {&gina, 5, 5, Z, COBBLE}, {&gina, 6, 5, Z, PLANKS}, {&gina, 7, 5, Z - 1, AIR},
        {&tom, 8, 5, Z, BRICK},   {&tom, 6, 5, Z, GLASS},
    };
    for (const edit &e : edits) {
        send_modify(*e.client, e.x, e.y, e.z, e.block);
        ASSERT_GE(edit_wait_frame(boss, PACKET_MAP_MODIFY, edit_modify_echo(e.x, e.y, e.z, e.block), 0, WAIT), 0);
    }

    // Guests may not use who mode; the owner may.
    ASSERT_TRUE(player_say(gina, "/who"));
    ASSERT_TRUE(player_wait_for_chat(gina, "You do not have sufficient rank to use that command.", WAIT));
    say_and_wait(boss, "/who", "Who enabled.");

    // Touching Gina's block: the client's drawing is put right, the journal dialog opens.
    size_t from = boss.received.size();
    send_modify(boss, 5, 5, Z, STONE);
    int corrected = edit_wait_frame(boss, PACKET_MAP_MODIFY, edit_modify_echo(5, 5, Z, COBBLE), from, WAIT);
    ASSERT_GE(corrected, 0);
    int link = edit_wait_frame(boss, PACKET_MENU_LINK, edit_menu_link(9, 255, 10, 1, 0, "[ Disable Journal Lookup ]"),
                               from, WAIT);
    ASSERT_GE(link, 0);
    std::vector<std::pair<int, bytes>> drawing =
        frames_between(boss, static_cast<size_t>(corrected) + 1, static_cast<size_t>(link));
    ASSERT_EQ(drawing.size(), 10u);
    EXPECT_EQ(drawing[0], (std::pair<int, bytes>{PACKET_MENU_RESET, {0, 50, 11, 3}}));
    EXPECT_EQ(drawing[1], (std::pair<int, bytes>{PACKET_MENU_TEXT, title("Journal Data")}));
    EXPECT_EQ(drawing[2].second, edit_menu_text(2, 1, 2, "Coordinate ....: 5x5x7"));
    EXPECT_EQ(drawing[3].second, edit_menu_text(3, 1, 3, "Name ..........: Gina"));
    std::string modified(drawing[4].second.begin() + 3, drawing[4].second.end());
    EXPECT_EQ(modified.rfind("Modified on ...: ", 0), 0u) << modified;
    EXPECT_EQ(drawing[5].second, edit_menu_text(5, 1, 5, "Current Block .: 20"));
    EXPECT_EQ(drawing[6].second, edit_menu_text(6, 1, 6, "Old Block .....: 255"));
    EXPECT_EQ(drawing[7], (std::pair<int, bytes>{PACKET_MENU_LINK,
                                                 edit_menu_link(7, 255, 8, 2, 0, "[ Undo This player's changes ]")}));
    EXPECT_EQ(drawing[8].second, edit_menu_link(8, 255, 9, 3, 0, "[ Undo This player's changes up to this time]"));

    // "[ Undo This player's changes ]": Gina's three cells come back, Tom's block over hers stays.
    from = boss.received.size();
    click(boss, 2, 0);
    ASSERT_TRUE(player_wait_for_chat(boss, "3 blocks reverted", WAIT));
    EXPECT_GE(edit_wait_frame(boss, PACKET_MENU_RESET, {}, from, WAIT), 0) << "the menu is closed";
    bytes expected = edit_world_blocks();
    expected[edit_cell(8, 5, Z)] = BRICK;
    expected[edit_cell(6, 5, Z)] = GLASS;
    // The map is saved by a worker once the take-back is applied.
    std::optional<bytes> saved;
    for (int i = 0; i < 1000; i++) {
        saved = edit_map_read(*server, EDIT_MAP_FILE);
        if (saved.has_value() && *saved == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(*saved == expected) << "exactly Gina's cells were taken back";
    // The journal keeps Tom's two records only.
    std::string journal = server->read_home_file(std::string("maps/") + EDIT_MAP_FILE + ".journal");
    ASSERT_EQ(journal.size(), 32u);
    EXPECT_EQ(bytes(journal.begin(), journal.begin() + 4), (bytes{TOM_UID & 0xFF, TOM_UID >> 8, 0, 0}));
    EXPECT_EQ(bytes(journal.begin() + 8, journal.begin() + 16), (bytes{8, 0, 5, 0, Z, 0, BRICK, AIR}));
    EXPECT_EQ(bytes(journal.begin() + 16, journal.begin() + 20), (bytes{TOM_UID & 0xFF, TOM_UID >> 8, 0, 0}));
    EXPECT_EQ(bytes(journal.begin() + 24, journal.end()), (bytes{6, 0, 5, 0, Z, 0, GLASS, PLANKS}));
}

TEST_F(EditE2E, MenusStackAndTheOneBelowIsDrawnAgain) {
    start();
    say_and_wait(boss, "/who", "Who enabled.");
    // A cell nobody changed: the dialog has no data.
    size_t from = boss.received.size();
    send_modify(boss, 10, 10, Z - 1, AIR);
    int link = edit_wait_frame(boss, PACKET_MENU_LINK, edit_menu_link(4, 255, 4, 1, 0, "[ Disable Journal Lookup ]"),
                               from, WAIT);
    ASSERT_GE(link, 0);
    const std::vector<std::pair<int, bytes>> journal_drawing = {
        {PACKET_MENU_RESET, {0, 50, 11, 3}},
        {PACKET_MENU_TEXT, title("Journal Data")},
        {PACKET_MENU_TEXT, edit_menu_text(2, 1, 2, "Coordinate ....: 10x10x6")},
        {PACKET_MENU_TEXT, edit_menu_text(3, 1, 3, "No data available")},
        {PACKET_MENU_LINK, edit_menu_link(4, 255, 4, 1, 0, "[ Disable Journal Lookup ]")},
    };
    std::vector<std::pair<int, bytes>> first = frames_between(boss, from, static_cast<size_t>(link));
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0], (std::pair<int, bytes>{PACKET_MAP_MODIFY, edit_modify_echo(10, 10, Z - 1, STONE)}));
    first.erase(first.begin());
    EXPECT_EQ(first, journal_drawing);

    // Who mode off, then a refused edit: its box opens on top of the journal dialog.
    say_and_wait(boss, "/who", "Who disabled.");
    from = boss.received.size();
    send_modify(boss, 10, 10, Z, UNDEFINED);
    ASSERT_GE(wait_placement(boss, "You are not permitted to place that block.", from), 0);

    // Closing the box draws the journal dialog again, exactly as before.
    from = boss.received.size();
    click(boss, 0, 0);
    link = edit_wait_frame(boss, PACKET_MENU_LINK, edit_menu_link(4, 255, 4, 1, 0, "[ Disable Journal Lookup ]"), from,
                           WAIT);
    ASSERT_GE(link, 0);
    EXPECT_EQ(frames_between(boss, from, static_cast<size_t>(link)), journal_drawing) << "nothing but the redraw";

    // "[ Disable Journal Lookup ]": the stack is cleared, abilities sent, and a message box.
    from = boss.received.size();
    click(boss, 1, 0);
    int text = edit_wait_frame(boss, PACKET_MENU_TEXT, edit_menu_text(4, 1, 2, "Who mode has been disabled."), from,
                               WAIT);
    ASSERT_GE(text, 0);
    std::vector<std::pair<int, bytes>> got = frames_between(boss, from, static_cast<size_t>(text));
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], (std::pair<int, bytes>{PACKET_MENU_RESET, {}}));
    EXPECT_EQ(got[1].first, PACKET_PLAYER_ABILITIES);
    EXPECT_EQ(got[2], (std::pair<int, bytes>{PACKET_MENU_RESET, {0, 29, 5, 3}}));
    EXPECT_EQ(got[3], (std::pair<int, bytes>{PACKET_MENU_TEXT, title("Who Mode")}));
    EXPECT_EQ(got[4], (std::pair<int, bytes>{PACKET_MENU_LINK, edit_menu_link(3, 255, 4, 0, 0, "OK")}));

    // Who mode is off now: touching a block builds again.
    send_modify(boss, 12, 12, Z, BRICK);
    EXPECT_GE(edit_wait_frame(tom, PACKET_MAP_MODIFY, edit_modify_echo(12, 12, Z, BRICK), 0, WAIT), 0);
}

} // namespace
