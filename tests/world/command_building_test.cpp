// The building commands run through the dispatcher on the 16 x 16 x 8 test map (dirt in layer
// 0, grass in layer 1, air above), with the messages they send read from the command layer.
#include "commands/command.h"
#include "map_draw_support.h"

namespace {

// Function-local static vector that collects every message text in arrival order; the observer
// appends to it, and both SetUp and run clear it, so it only ever holds the current command's
// output.
std::vector<std::string> &building_transcript() {
    static std::vector<std::string> lines;
    return lines;
}

// Matches the command_message_observer signature, ignores the session and the integer, and records
// only the text.
void building_observe(user_struct *, int, const char *text) {
    building_transcript().push_back(text);
}

// Installs the message observer before each test and removes it afterwards, so every test reads
// only its own messages through run.
class CommandBuilding : public MapDrawFixture {
  protected:
    user_struct *owner = nullptr;

    void SetUp() override {
        MapDrawFixture::SetUp();
        building_transcript().clear();
        command_message_observer = building_observe;
        // The owner gets uid 1 and the owner rank; tests that need a second player use uid 2 at
        // guest rank.
        owner = player_make(1, DRAW_RANK_OWNER);
    }

    void TearDown() override {
        // Cleared before the base teardown so later code cannot append to this transcript.
        command_message_observer = nullptr;
        MapDrawFixture::TearDown();
    }

    // Runs a command line (without its "/") for the session and returns what it answered,
    // without the echo of the command itself.
    static std::vector<std::string> run(user_struct *session, const std::string &line) {
        // Cleared here as well, so the result holds only what this one command sent.
        building_transcript().clear();
        (void)command_proc(session, line.c_str());
        std::vector<std::string> out;
        // rfind with position 0 matches only when the text begins with "|1Command:", which is how
        // the echo of the typed line is dropped.
        for (const std::string &text : building_transcript())
            if (text.rfind("|1Command:", 0) != 0)
                out.push_back(text);
        return out;
    }

    using lines = std::vector<std::string>;
};

} // namespace

// Rejects 0, 256 and misspelled names for either argument, answers wrong argument counts with the
// usage line under the npc_replace_block prefix, and leaves the map untouched.
TEST_F(CommandBuilding, ReplaceBlockRefusesZeroAndUnknownNamesEitherWay) {
    struct replace_case {
        const char *line;
        const char *answer;
    };
    static const replace_case cases[] = {
        {"replace_block 0 1", "replace_block: old: 0 is not a known block name, or number."},
        {"replace_block 2 0", "replace_block: new: 0 is not a known block name, or number."},
        {"replace_block 256 1", "replace_block: old: 256 is not a known block name, or number."},
        {"replace_block grss stone", "replace_block: old: grss is not a known block name, or number."},
        {"replace_block grass nothing", "replace_block: new: nothing is not a known block name, or number."},
        {"replace_block 2", "npc_replace_block: usage: <old> <new>"},
        {"replace_block 2 1 3", "npc_replace_block: usage: <old> <new>"},
        {"replace_block", "npc_replace_block: usage: <old> <new>"},
    };
    auto before = snapshot();
    for (const replace_case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(owner, c.line), lines{c.answer});
    }
    // All eight refused cases together must leave every cell as it was.
    EXPECT_TRUE(changed_since(before).empty());
}

// 257 is the 16 x 16 = 256 grass cells of layer 1 plus the extra grass block at (3, 3, 5). The
// uppercase name GRASS resolves to 2, and 1 resolves to stone.
TEST_F(CommandBuilding, ReplaceBlockByNumberOrNameChangesEveryCellJournalledAndBroadcast) {
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    block_set(3, 3, 5, EDIT_GRASS);
    EXPECT_EQ(run(owner, "replace_block GRASS 1"),
              (lines{"Replace: 2->1", "replace_block: 257 blocks replaced."}));
    EXPECT_TRUE(cells_holding(EDIT_GRASS).empty());
    EXPECT_EQ(map_get(map, 3, 3, 5), EDIT_STONE);
    auto journal = journal_records();
    ASSERT_EQ(journal.size(), 257u);
    EXPECT_EQ(journal[0].uid, owner->uid);
    EXPECT_EQ(journal[0].old_block, EDIT_GRASS);
    EXPECT_EQ(journal[0].new_block, EDIT_STONE);
    // Visited z outermost, then x, then y.
    EXPECT_EQ(std::make_tuple(journal[0].x, journal[0].y, journal[0].z), std::make_tuple(0, 0, 1));
    EXPECT_EQ(std::make_tuple(journal[1].x, journal[1].y, journal[1].z), std::make_tuple(0, 1, 1));
    // The guest watcher receives one block update for each of the 257 replaced cells.
    EXPECT_EQ(modify_cells(watcher).size(), 257u);
    // Replacing a block by itself changes nothing.
    EXPECT_EQ(run(owner, "replace_block 1 stone"), (lines{"Replace: 1->1", "replace_block: 0 blocks replaced."}));
}

// Sphere and circle take exactly five values; four, none or six give the usage line and change
// nothing.
TEST_F(CommandBuilding, SphereAndCircleNeedFiveValues) {
    auto before = snapshot();
    EXPECT_EQ(run(owner, "sphere 1 2 3 4"), lines{"usage: sphere x y z radius block"});
    EXPECT_EQ(run(owner, "sphere"), lines{"usage: sphere x y z radius block"});
    EXPECT_EQ(run(owner, "circle 1 2 3 4 5 6"), lines{"usage: circle x y z radius block"});
    EXPECT_TRUE(changed_since(before).empty());
    EXPECT_EQ(run(owner, "sphere 8 8 4 2 1"), lines{"Drawing sphere"});
    EXPECT_EQ(map_get(map, 8, 8, 4), EDIT_STONE);
    EXPECT_EQ(map_get(map, 9, 8, 4), EDIT_STONE);
    // The circle of radius 2 at height 6 sets the cell two steps away in y to dirt, while the test
    // expects its centre to stay air.
    EXPECT_EQ(run(owner, "circle 8 8 6 2 3"), lines{"Drawing circle"});
    EXPECT_EQ(map_get(map, 8, 10, 6), EDIT_DIRT);
    EXPECT_EQ(map_get(map, 8, 8, 6), EDIT_AIR);
    // Values are 16-bit: 65544 is 8.
    EXPECT_EQ(run(owner, "sphere 65544 8 6 1 3"), lines{"Drawing sphere"});
    EXPECT_EQ(map_get(map, 8, 8, 6), EDIT_DIRT);
}

// Every building command answers a guest with the rank refusal, and a refused flow_block arms
// nothing.
TEST_F(CommandBuilding, CommandsNeedTheirRight) {
    user_struct *guest = player_make(2, EDIT_RANK_GUEST);
    for (const char *line : {"sphere 8 8 4 2 1", "circle 8 8 4 2 1", "replace_block 2 1", "flow_block 6",
                             "flow_kill", "map_region_save r 0 0 0 1 1 1", "map_region_load r 0 0 0 1 1 1"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(guest, line), lines{COMMAND_RANK_REFUSED});
    }
    EXPECT_EQ(guest->flow_pending, 0);
}

// The saved 0..4 cube holds the two placed blocks. Loaded at offset (10, 10, 0), they land at (11,
// 11, 2) and (12, 11, 3). Every other cell already matches the saved layers, so only those two
// cells change.
TEST_F(CommandBuilding, RegionSavedAndLoadedElsewhereChangesExactlyTheDifferingCells) {
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    block_set(1, 1, 2, EDIT_STONE);
    block_set(2, 1, 3, EDIT_DIRT);
    EXPECT_EQ(run(owner, "map_region_save piece.region 0 0 0 4 4 4"),
              lines{"map_region_save (piece.region) complete."});
    EXPECT_FALSE(map_test_read_file("maps/piece.region").empty());
    // Earlier updates to the watcher are cleared, so the count that follows covers only the load.
    output_clear(watcher);
    auto before = snapshot();
    EXPECT_EQ(run(owner, "map_region_load piece.region 10 10 0 14 14 4"),
              lines{"map_region_load (piece.region) complete."});
    EXPECT_EQ(changed_since(before), (std::set<draw_cell>{{11, 11, 2}, {12, 11, 3}}));
    EXPECT_EQ(modify_cells(watcher).size(), 2u);
    EXPECT_TRUE(journal_records().empty()); // region loads are the server's own changes
}

// Too few values give the usage line. A missing file, a name that climbs out of the maps folder,
// and the journal's own name all fail.
TEST_F(CommandBuilding, RegionCommandsCheckTheirValuesAndFileNames) {
    EXPECT_EQ(run(owner, "map_region_save piece 0 0 0 4 4"),
              lines{"map_region_save: usage: <filename> <fromX> <fromY> <fromZ> <toX> <toY> <toZ>"});
    EXPECT_EQ(run(owner, "map_region_load"),
              lines{"map_region_load: usage: <filename> <fromX> <fromY> <fromZ> <toX> <toY> <toZ>"});
    EXPECT_EQ(run(owner, "map_region_load missing.region 0 0 0 4 4 4"),
              lines{"map_region_load (missing.region) failed."});
    EXPECT_EQ(run(owner, "map_region_save ../escape 0 0 0 4 4 4"), lines{"map_region_save (../escape) failed."});
    EXPECT_EQ(run(owner, "map_region_save edit.map.journal 0 0 0 4 4 4"),
              lines{"map_region_save (edit.map.journal) failed."});
    // Coordinates far outside the map are clipped, never followed.
    EXPECT_EQ(run(owner, "map_region_save far.region 99999999999 -99999999999 0 4 4 4"),
              lines{"map_region_save (far.region) complete."});
    auto before = snapshot();
    // Loading at the far corner with bounds given high to low still completes, but no cell
    // changes.
    EXPECT_EQ(run(owner, "map_region_load far.region 2147483647 2147483647 2147483647 -5 -5 -5"),
              lines{"map_region_load (far.region) complete."});
    EXPECT_TRUE(changed_since(before).empty());
}

// The three stone clicks are journalled under the owner. Undo answers through a channel that run
// does not capture, so its replies are read with told.
TEST_F(CommandBuilding, UndoRevertsTheNewestEditsOfTheCaller) {
    for (int x = 0; x < 3; x++) {
        auto click = request(x, 0, 2, EDIT_STONE);
        ASSERT_EQ(modify_client_map(owner, click.data(), 0), 1);
    }
    EXPECT_EQ(run(owner, "undo"), lines{});
    EXPECT_TRUE(told(owner, "Undo: Reverted 3/3 blocks."));
    for (int x = 0; x < 3; x++)
        EXPECT_EQ(map_get(map, x, 0, 2), EDIT_AIR);
    // Once all three edits are reverted, even a negative count finds nothing to undo.
    EXPECT_EQ(run(owner, "undo -5"), lines{});
    EXPECT_TRUE(told(owner, "Undo: nothing to undo!"));
}

// flow_block 6 stores 6 in flow_pending. The next click consumes it, resets it to 0 and starts
// slot 0 with cells queued. flow_kill empties the queue, and the following map_flow_proc then
// deactivates the slot.
TEST_F(CommandBuilding, FlowBlockArmsTheNextClickAndFlowKillStopsEveryFlow) {
    EXPECT_EQ(run(owner, "flow_block 6"), lines{"Place the block which you want to flow.  Destroy-click to cancel."});
    EXPECT_EQ(owner->flow_pending, 6);
    auto click = request(8, 8, 2, DRAW_WATER);
    ASSERT_EQ(modify_client_map(owner, click.data(), 0), 1);
    EXPECT_EQ(owner->flow_pending, 0);
    ASSERT_EQ(flow_array[0].active, 1);
    EXPECT_GT(flow_array[0].count, 0);
    EXPECT_EQ(run(owner, "flow_kill"), lines{});
    EXPECT_EQ(flow_array[0].count, 0);
    map_flow_proc();
    EXPECT_EQ(flow_array[0].active, 0);
    // Without a number only the message comes.
    EXPECT_EQ(run(owner, "flow_block"), lines{"Place the block which you want to flow.  Destroy-click to cancel."});
    EXPECT_EQ(owner->flow_pending, 0);
}
