// Block edits from clients: the permission test, single edits, fills and refused fill resends.
#include <cstdio>
#include <fstream>

#include "map_edit_support.h"
#include "menus/menu_stack.h"

namespace {

using packet_test::frame;

// Adds to the shared fixture a way to install script hooks and a count of refusal dialogs. Every
// test below runs on the 16 x 16 x 8 map in slot 0, which has dirt at z 0, grass at z 1 and air
// from z 2 up.
class MapEditTest : public MapEditFixture {
  protected:
    // Writes lua/<file> and loads it as a hook file.
    static void hooks_load(const std::string &file, const std::string &code) {
        // create_directory leaves an existing directory in place without error, so a second hook
        // file in the same test can be written beside the first.
        std::filesystem::create_directory("lua");
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // script is on disk before the load below reads it.
        std::ofstream("lua/" + file) << code;
        // A failing ASSERT inside this void helper ends only the helper. The calling test carries
        // on, and its own expectations then report the missing hook.
        ASSERT_EQ(lua_hookfile_load(file.c_str()), 1);
    }

    // Counts every queued menu text reading "Block Placement", the title the tests take as the
    // mark of a refusal dialog. The count covers all output since the session opened or was last
    // cleared, so tests compare it against running totals.
    static int dialogs(const user_struct *session) { return menu_texts(session, "Block Placement"); }
};

// ---- The permission test ------------------------------------------------------------------

TEST_F(MapEditTest, TestAllowsAndTellsWhenTheCellAlreadyHoldsTheBlock) {
    // On the generated map, cell (3,4,5) is air and (3,4,1) is grass. Stone at (3,4,5) is a real
    // change and gets 1, while air there and grass at (3,4,1) ask for what the cell already holds
    // and get 2. Neither answer writes a reason.
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    char reason[256] = "";
    auto place = request(3, 4, 5, EDIT_STONE);
    EXPECT_EQ(client_modify_test(guest, place.data(), reason), 1);
    auto air = request(3, 4, 5, EDIT_AIR);
    EXPECT_EQ(client_modify_test(guest, air.data(), reason), 2); // air is there already
    auto grass = request(3, 4, 1, EDIT_GRASS);
    EXPECT_EQ(client_modify_test(guest, grass.data(), reason), 2);
    EXPECT_STREQ(reason, "");
}

// Describes one request that client_modify_test must refuse: the session's rank, the cell, the
// block, the exact reason expected, and a log line that must also appear.
struct refusal_case {
    const char *name;
    // Indexes the global rank table; session_make turns -1 into a null rank entry.
    int rank_level; // -1: a session without rank
    int x, y, z;
    int block;
    const char *reason;
    const char *logged; // a log line the refusal must leave, or ""
};

// Coordinate 16 is one past the last x of the 16-wide map. The last three rows fix which reason
// wins. A rank below the map's build rank gives the build-rank reason even when the block would
// also be refused. The invalid block 12 is still logged alongside it.
const refusal_case refusal_cases[] = {
    {"undefined block", EDIT_RANK_ADMIN, 3, 4, 5, EDIT_UNDEFINED,
     "You are not permitted to place that block.", "Attempted to place invalid block: 12"},
    {"block zero", EDIT_RANK_ADMIN, 3, 4, 5, 0, "You are not permitted to place that block.",
     "Attempted to place invalid block: 0"},
    {"outside the map", EDIT_RANK_ADMIN, 16, 4, 5, EDIT_STONE,
     "You cannot place blocks outside of the map boundries.", ""},
    {"negative coordinate", EDIT_RANK_ADMIN, 3, -1, 5, EDIT_STONE,
     "You cannot place blocks outside of the map boundries.", ""},
    {"block above the rank", EDIT_RANK_GUEST, 3, 4, 5, EDIT_LAVA,
     "You are not permitted to place that block.", ""},
    {"rank below the map's build rank", EDIT_RANK_TWIT, 3, 4, 5, EDIT_STONE,
     "You do not have sufficient rank to build here.", ""},
    {"build rank wins over a refused block", EDIT_RANK_TWIT, 3, 4, 5, EDIT_LAVA,
     "You do not have sufficient rank to build here.", ""},
    {"build rank wins over an invalid block", EDIT_RANK_TWIT, 3, 4, 5, EDIT_UNDEFINED,
     "You do not have sufficient rank to build here.", "Attempted to place invalid block: 12"},
    {"no rank at all", -1, 3, 4, 5, EDIT_STONE, "You do not have sufficient rank to build here.", ""},
};

TEST_F(MapEditTest, TestRefusalsNameTheirReason) {
    // Each case runs in a fresh session. The log is reset so log_has sees only this case's lines.
    // At the end the session is closed and the list emptied, so slot 1 can be opened again and
    // TearDown does not close it twice.
    for (const refusal_case &c : refusal_cases) {
        SCOPED_TRACE(c.name);
        log_reset();
        user_struct *session = session_make(1, c.rank_level);
        char reason[256] = "";
        auto bytes = request(c.x, c.y, c.z, c.block);
        EXPECT_EQ(client_modify_test(session, bytes.data(), reason), 0);
        EXPECT_STREQ(reason, c.reason);
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(log_has(c.logged));
        }
        packet_test::session_close(session);
        sessions.clear();
    }
}

// Lava needs member and bedrock needs operator. So the member level (2) passes for the first and
// is refused for the second with the block reason.
TEST_F(MapEditTest, TestMinimumRankOfTheBlockIsHonoured) {
    user_struct *member = session_make(1, EDIT_RANK_MEMBER);
    char reason[256] = "";
    auto lava = request(3, 4, 5, EDIT_LAVA);
    EXPECT_EQ(client_modify_test(member, lava.data(), reason), 1);
    auto bedrock = request(3, 4, 5, EDIT_BEDROCK);
    EXPECT_EQ(client_modify_test(member, bedrock.data(), reason), 0);
    EXPECT_STREQ(reason, "You are not permitted to place that block.");
}

// The script's answer differs only on x. The request at x 3 is expected to be refused and the one
// at x 4 allowed, which shows the hook receives the request's coordinates.
TEST_F(MapEditTest, TestScriptHookRefusesWithItsArguments) {
    hooks_load("deny.lua", "seen = ''\n"
                           "function zav_user_map_modify_allow(name, x, y, z, block, extra)\n"
                           "  if x == 3 then return 1 end\n"
                           "  return 0\n"
                           "end\n");
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    // Preset so the test can see that a refusal from the script leaves the caller's reason buffer
    // untouched.
    char reason[256] = "as it was";
    auto denied = request(3, 4, 5, EDIT_STONE, 9);
    EXPECT_EQ(client_modify_test(guest, denied.data(), reason), 0);
    EXPECT_STREQ(reason, "as it was"); // a script's refusal leaves the reason alone
    auto allowed = request(4, 4, 5, EDIT_STONE, 9);
    EXPECT_EQ(client_modify_test(guest, allowed.data(), reason), 1);

    // Through the single edit path the preset reason is what the player reads.
    EXPECT_EQ(modify_client_map(guest, denied.data(), 0), 1);
    // The denied request at x 3 still gets 1 from modify_client_map, but the cell keeps its air.
    EXPECT_EQ(map_get(map, 3, 4, 5), EDIT_AIR);
    // The player sees this fixed text, once as a menu line, not the buffer's "as it was".
    EXPECT_STREQ(guest->error_message, "You are not allowed to build here.");
    EXPECT_EQ(menu_texts(guest, "You are not allowed to build here."), 1);
}

// The map names a build rank that does not exist and holds no resolved pointer. Twit (level 0) may
// then build, but a rankless session may not. After the name changes to "member", twit is refused,
// so the name is consulted again on each check.
TEST_F(MapEditTest, TestMapWithoutResolvedBuildRankDoesNotCrash) {
    map->minimum_build_rank = nullptr;
    _strncpy(map->minimum_build_rank_name, "nosuchrank", sizeof map->minimum_build_rank_name);
    user_struct *twit = session_make(1, EDIT_RANK_TWIT);
    user_struct *nobody = session_make(2, -1);
    char reason[256] = "";
    auto place = request(3, 4, 5, EDIT_STONE);
    // The lowest rank in use may build; a session without any rank may not.
    EXPECT_EQ(client_modify_test(twit, place.data(), reason), 1);
    EXPECT_EQ(client_modify_test(nobody, place.data(), reason), 0);
    EXPECT_STREQ(reason, "You do not have sufficient rank to build here.");
    // A rank of that name created later is used.
    _strncpy(map->minimum_build_rank_name, "member", sizeof map->minimum_build_rank_name);
    EXPECT_EQ(client_modify_test(twit, place.data(), reason), 0);
}

// A session whose map pointer is null gets 0 from both the permission test and the edit, and
// nothing is queued for it.
TEST_F(MapEditTest, TestSessionWithoutMapIsRefused) {
    user_struct *lost = session_make(1, EDIT_RANK_ADMIN);
    lost->map = nullptr;
    char reason[256] = "";
    auto place = request(3, 4, 5, EDIT_STONE);
    EXPECT_EQ(client_modify_test(lost, place.data(), reason), 0);
    EXPECT_EQ(modify_client_map(lost, place.data(), 0), 0);
    EXPECT_EQ(lost->output_length, 0);
}

// ---- Single edits -------------------------------------------------------------------------

TEST_F(MapEditTest, ModifyAllowedEditIsBroadcastToEverySessionOnTheMap) {
    // Three sessions take part. The sender and a neighbour are on the fixture's map, and a third
    // is on a second 8 x 8 x 8 map in slot 1 that must hear nothing of the edit.
    user_struct *sender = session_make(1, EDIT_RANK_GUEST);
    user_struct *neighbour = session_make(2, EDIT_RANK_GUEST);
    // MODE_CONNECTING is set after session_make, so the neighbour differs from the sender only in
    // mode.
    neighbour->current_mode = MODE_CONNECTING; // still drawing the map: gets edits too
    map_struct *other = map_make(1, "other.map", 8, 8, 8);
    ASSERT_NE(other, nullptr);
    user_struct *elsewhere = session_make(3, EDIT_RANK_GUEST, other);
    // Zeroed so one accepted edit shows as a save counter of exactly 1.
    map->save_counter = 0;

    // The request carries the extra value 77. Both broadcast frames below are the seven-byte
    // modify payload, so the extra value is not forwarded.
    auto place = request(3, 4, 5, EDIT_STONE, 77);
    EXPECT_EQ(modify_client_map(sender, place.data(), 0), 1);
    EXPECT_EQ(map_get(map, 3, 4, 5), EDIT_STONE);
    EXPECT_EQ(map->save_counter, 1);
    EXPECT_EQ(sender->blocks_placed, 1u);
    EXPECT_EQ(sender->blocks_removed, 0u);
    // The sender also gets its own edit back: one PACKET_MAP_MODIFY frame for each session.
    for (user_struct *session : {sender, neighbour}) {
        auto frames = packet_test::session_frames(session);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, PACKET_MAP_MODIFY);
        EXPECT_EQ(frames[0].payload, modify_payload(3, 4, 5, EDIT_STONE)); // no extra byte
    }
    EXPECT_EQ(elsewhere->output_length, 0);

    // Clearing the sender's queue makes index 0 below the frame of the removal, not of the earlier
    // placement.
    output_clear(sender);
    auto remove = request(3, 4, 5, EDIT_AIR);
    EXPECT_EQ(modify_client_map(sender, remove.data(), 0), 1);
    EXPECT_EQ(map_get(map, 3, 4, 5), EDIT_AIR);
    // Writing air counts as a removal, and blocks_placed stays at 1 from the stone.
    EXPECT_EQ(sender->blocks_removed, 1u);
    EXPECT_EQ(frames_of(sender, PACKET_MAP_MODIFY).at(0).payload, modify_payload(3, 4, 5, EDIT_AIR));
}

// Block 0 in a request stands for the cell's current block. Stone is written first; the request
// with 0 then leaves stone, counts as a placement and is broadcast as stone, never as 0.
TEST_F(MapEditTest, ModifyBlockZeroMeansTheBlockThatIsThere) {
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    ASSERT_EQ(map_modify(map, 6, 6, 3, EDIT_STONE), 1);
    auto same = request(6, 6, 3, 0);
    EXPECT_EQ(modify_client_map(guest, same.data(), 0), 1);
    EXPECT_EQ(map_get(map, 6, 6, 3), EDIT_STONE);
    EXPECT_EQ(guest->blocks_placed, 1u);
    EXPECT_EQ(frames_of(guest, PACKET_MAP_MODIFY).at(0).payload, modify_payload(6, 6, 3, EDIT_STONE));

    // Zero on an air cell is air; still a valid block.
    output_clear(guest);
    // (6,6,4) is air, so 0 there resolves to air and counts as a removal.
    auto air = request(6, 6, 4, 0);
    EXPECT_EQ(modify_client_map(guest, air.data(), 0), 1);
    EXPECT_EQ(guest->blocks_removed, 1u);
}

// Each request is one cell off the 16 x 16 x 8 map on some axis, or sits at the 16-bit extremes.
// Every one returns 0, queues nothing and leaves the dialog timer at 0.
TEST_F(MapEditTest, ModifyOutsideTheMapIsIgnoredWithoutAnswer) {
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    for (auto cell : {request(-1, 0, 0, 1), request(16, 0, 0, 1), request(0, 16, 0, 1), request(0, 0, 8, 1),
                      request(-32768, 32767, -5, 1)}) {
        EXPECT_EQ(modify_client_map(guest, cell.data(), 0), 0);
    }
    EXPECT_EQ(guest->output_length, 0);
    EXPECT_EQ(guest->last_block_dialog, 0.0);
}

struct single_refusal_case {
    const char *name;
    int rank_level;
    int block;
    const char *reason;
};

const single_refusal_case single_refusal_cases[] = {
    {"undefined block", EDIT_RANK_ADMIN, EDIT_UNDEFINED, "You are not permitted to place that block."},
    {"block above the rank", EDIT_RANK_GUEST, EDIT_LAVA, "You are not permitted to place that block."},
    {"rank below the build rank", EDIT_RANK_TWIT, EDIT_STONE,
     "You do not have sufficient rank to build here."},
};

// Every case asks for a change at (5,5,1), a grass cell. The sender gets one PACKET_MAP_MODIFY
// carrying grass, to restore what its client drew, plus the dialog title and the reason. Its
// error_message equals the reason and its dialog timer starts. The neighbour gets nothing, and
// nothing is counted as placed. All sessions are closed per case, so each case begins with new
// sessions in slots 1 and 2.
TEST_F(MapEditTest, ModifyRefusalSendsTheOldBlockBackAndShowsTheReason) {
    for (const single_refusal_case &c : single_refusal_cases) {
        SCOPED_TRACE(c.name);
        user_struct *sender = session_make(1, c.rank_level);
        user_struct *neighbour = session_make(2, EDIT_RANK_GUEST);
        auto place = request(5, 5, 1, c.block); // a grass cell
        EXPECT_EQ(modify_client_map(sender, place.data(), 0), 1);
        EXPECT_EQ(map_get(map, 5, 5, 1), EDIT_GRASS);
        auto modifies = frames_of(sender, PACKET_MAP_MODIFY);
        ASSERT_EQ(modifies.size(), 1u);
        EXPECT_EQ(modifies[0].payload, modify_payload(5, 5, 1, EDIT_GRASS));
        EXPECT_EQ(dialogs(sender), 1);
        EXPECT_EQ(menu_texts(sender, c.reason), 1);
        EXPECT_STREQ(sender->error_message, c.reason);
        EXPECT_GT(sender->last_block_dialog, 0.0);
        EXPECT_EQ(sender->blocks_placed, 0u);
        EXPECT_EQ(neighbour->output_length, 0);
        for (user_struct *session : sessions)
            packet_test::session_close(session);
        sessions.clear();
    }
}

// Traces the one-second limit by moving last_block_dialog back in time. A refusal 0.5 s after the
// first dialog shows none and moves the timer to now. A further 0.8 s on, 1.3 s after the dialog
// but 0.8 s after the last refusal, still none: the second counts from the last refusal. A quiet
// refusal (last argument 1) also restarts it, and a full second later the next dialog appears.
TEST_F(MapEditTest, ModifyRefusalDialogAtMostOnceASecond) {
    user_struct *twit = session_make(1, EDIT_RANK_TWIT);
    auto place = request(5, 5, 3, EDIT_STONE);
    EXPECT_EQ(modify_client_map(twit, place.data(), 0), 1);
    EXPECT_EQ(dialogs(twit), 1);

    // Half a second later: no dialog, and the second starts again.
    twit->last_block_dialog -= 0.5;
    double before = twit->last_block_dialog;
    EXPECT_EQ(modify_client_map(twit, place.data(), 0), 1);
    EXPECT_EQ(dialogs(twit), 1);
    EXPECT_GT(twit->last_block_dialog, before);

    // 0.8 s after the second click: 1.3 s after the dialog, still none.
    twit->last_block_dialog -= 0.8;
    EXPECT_EQ(modify_client_map(twit, place.data(), 0), 1);
    EXPECT_EQ(dialogs(twit), 1);

    // A quiet refusal shows nothing but restarts the second as well.
    twit->last_block_dialog -= 5.0;
    EXPECT_EQ(modify_client_map(twit, place.data(), 1), 1);
    EXPECT_EQ(dialogs(twit), 1);
    EXPECT_EQ(modify_client_map(twit, place.data(), 0), 1);
    EXPECT_EQ(dialogs(twit), 1);

    // A full second after the last refusal: the next dialog.
    twit->last_block_dialog -= 1.0;
    EXPECT_EQ(modify_client_map(twit, place.data(), 0), 1);
    EXPECT_EQ(dialogs(twit), 2);
    // Every refusal sent the true cell back.
    EXPECT_EQ(frames_of(twit, PACKET_MAP_MODIFY).size(), 6u);
}

// On an area map a refused edit shows a notice titled "Area" pointing to the player's own area
// instead of the "Block Placement" dialog. The cell stays air and is sent back as air.
TEST_F(MapEditTest, ModifyAreaMapRefusalShowsTheAreaNotice) {
    map->area_map = 1;
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    auto place = request(5, 5, 3, EDIT_STONE);
    EXPECT_EQ(modify_client_map(guest, place.data(), 0), 1);
    EXPECT_EQ(map_get(map, 5, 5, 3), EDIT_AIR);
    EXPECT_STREQ(guest->error_message, "You are not allowed to build here.\nPress F2 and click on \"Go to my "
                                       "area\" to go to your area.");
    EXPECT_EQ(frames_of(guest, PACKET_MAP_MODIFY).at(0).payload, modify_payload(5, 5, 3, EDIT_AIR));
    EXPECT_EQ(menu_texts(guest, "Area"), 1);
    EXPECT_EQ(dialogs(guest), 0);
    // map_make does not write area_map, so the flag is cleared by hand for the slot the other
    // tests reuse.
    map->area_map = 0;
}

// With who_enabled set, the click looks the cell up instead of editing it. Grass stays at (5,5,1)
// and goes back to the clicker only, and nothing is counted as placed.
TEST_F(MapEditTest, ModifyWhoModeShowsTheCellInsteadOfEditing) {
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    user_struct *neighbour = session_make(2, EDIT_RANK_GUEST);
    guest->who_enabled = 1;
    auto place = request(5, 5, 1, EDIT_STONE);
    EXPECT_EQ(modify_client_map(guest, place.data(), 0), 1);
    EXPECT_EQ(map_get(map, 5, 5, 1), EDIT_GRASS);
    auto modifies = frames_of(guest, PACKET_MAP_MODIFY);
    ASSERT_EQ(modifies.size(), 1u);
    EXPECT_EQ(modifies[0].payload, modify_payload(5, 5, 1, EDIT_GRASS));
    EXPECT_EQ(neighbour->output_length, 0);
    // The test uses this value in journal_lookup only as a sign that the lookup ran.
    EXPECT_EQ(guest->journal_lookup[8], 5); // the looked-up cell
    EXPECT_EQ(guest->blocks_placed, 0u);

    // Quiet edits (projectiles) and maps without a journal edit as usual.
    EXPECT_EQ(modify_client_map(guest, place.data(), 1), 1);
    // A quiet edit (last argument 1) ignores who mode and writes stone.
    EXPECT_EQ(map_get(map, 5, 5, 1), EDIT_STONE);
}

// While a flow is pending, the next click only cancels it. An air click tells "Flow canceled.",
// clears flow_pending and sends no modify frame.
TEST_F(MapEditTest, ModifyPendingFlowTakesTheClickWithoutEditing) {
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    guest->flow_pending = 1;
    auto air = request(5, 5, 3, EDIT_AIR);
    EXPECT_EQ(modify_client_map(guest, air.data(), 0), 1);
    EXPECT_TRUE(told(guest, "Flow canceled."));
    EXPECT_EQ(guest->flow_pending, 0);
    EXPECT_EQ(frames_of(guest, PACKET_MAP_MODIFY).size(), 0u);

    guest->flow_pending = 1;
    // A click with a non-air block also clears the flag and leaves the cell as air.
    auto water = request(5, 5, 3, 6);
    EXPECT_EQ(modify_client_map(guest, water.data(), 0), 1);
    EXPECT_EQ(guest->flow_pending, 0);
    EXPECT_EQ(map_get(map, 5, 5, 3), EDIT_AIR);
}

// ---- Fills --------------------------------------------------------------------------------

TEST_F(MapEditTest, FillAppliesSortedBoxAndBroadcastsCornersAsGiven) {
    // The corners are given high to low. The expected map shows the sorted box x 2..6, y 3..5, z
    // 2..4 filled: 5 x 3 x 3 = 45 cells of air turned to stone. All 45 count as placed, and the
    // whole fill makes one save.
    user_struct *sender = session_make(1, EDIT_RANK_MEMBER);
    user_struct *neighbour = session_make(2, EDIT_RANK_GUEST);
    map->save_counter = 0;
    auto fill = fill_request(6, 5, 4, 2, 3, 2, EDIT_STONE); // high to low
    EXPECT_EQ(map_client_fill(sender, fill.data(), static_cast<int>(fill.size())), 1);
    for (int z = 0; z < 8; z++)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                bool inside = x >= 2 && x <= 6 && y >= 3 && y <= 5 && z >= 2 && z <= 4;
                int expected = inside ? EDIT_STONE : (z == 0 ? EDIT_DIRT : z == 1 ? EDIT_GRASS : EDIT_AIR);
                ASSERT_EQ(map_get(map, x, y, z), expected) << x << "," << y << "," << z;
            }
    EXPECT_EQ(sender->blocks_placed, 45u);
    EXPECT_EQ(map->save_counter, 1);
    // Both sessions get one PACKET_MAP_FILL whose payload repeats the corners in the order sent,
    // 6,5,4 before 2,3,2, not the sorted box.
    for (user_struct *session : {sender, neighbour}) {
        auto frames = packet_test::session_frames(session);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, PACKET_MAP_FILL);
        EXPECT_EQ(frames[0].payload, std::vector<uint8_t>({6, 0, 5, 0, 4, 0, 2, 0, 3, 0, 2, 0, EDIT_STONE}));
    }
}

// x from -5 to 100 is clamped to 0..15, so 16 cells of the row at y 2, z 3 become stone. The
// broadcast carries the clamped corners 0 and 15.
TEST_F(MapEditTest, FillClampsCornersIntoTheMap) {
    user_struct *member = session_make(1, EDIT_RANK_MEMBER);
    auto fill = fill_request(-5, 2, 3, 100, 2, 3, EDIT_STONE);
    EXPECT_EQ(map_client_fill(member, fill.data(), static_cast<int>(fill.size())), 1);
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(map_get(map, x, 2, 3), EDIT_STONE);
    EXPECT_EQ(member->blocks_placed, 16u);
    auto frames = frames_of(member, PACKET_MAP_FILL);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, std::vector<uint8_t>({0, 0, 2, 0, 3, 0, 15, 0, 2, 0, 3, 0, EDIT_STONE}));
}

// A fill packet needs six 16-bit corners plus one block byte: 13 bytes. Given 12, it is refused
// with a log line and no output, and the cell (1,1,2) inside its box stays air.
TEST_F(MapEditTest, FillShortPayloadIsRejected) {
    user_struct *member = session_make(1, EDIT_RANK_MEMBER);
    auto fill = fill_request(1, 1, 1, 2, 2, 2, EDIT_STONE);
    EXPECT_EQ(map_client_fill(member, fill.data(), 12), 0);
    EXPECT_TRUE(log_has("map_fill: packet size is too small: 12/13"));
    EXPECT_EQ(member->output_length, 0);
    EXPECT_EQ(map_get(map, 1, 1, 2), EDIT_AIR);
}

// One fill checked against the member rank's limits. The expected outcomes match extents taken as
// corner differences. A 2 m size at scale 0.5 is 4 cells, so x 0..4 (difference 4) passes and x
// 0..5 fails. A volume limit of -27 cells allows 0..3 x 0..3 x 2..5, which is 3 x 3 x 3 = 27,
// while -26 refuses it. A single cell and a flat layer both measure zero.
struct fill_limit_case {
    const char *name;
    double size_meters;
    double volume_meters;
    int x1, y1, z1, x2, y2, z2;
    const char *reason; // nullptr: allowed
};

// Map scale 0.5: meters double into cells; a negative value is a cell count.
const fill_limit_case fill_limit_cases[] = {
    {"size within", 2.0, RANK_CUBOID_UNLIMITED, 0, 0, 2, 4, 4, 2, nullptr},
    {"size exceeded on x", 2.0, RANK_CUBOID_UNLIMITED, 0, 0, 2, 5, 0, 2,
     "Your cuboid is dimensionally larger than the specified limit"},
    {"size exceeded on z", -3.0, RANK_CUBOID_UNLIMITED, 0, 0, 2, 0, 0, 6,
     "Your cuboid is dimensionally larger than the specified limit"},
    {"volume within", RANK_CUBOID_UNLIMITED, -27.0, 0, 0, 2, 3, 3, 5, nullptr},
    {"volume exceeded", RANK_CUBOID_UNLIMITED, -26.0, 0, 0, 2, 3, 3, 5,
     "Your cuboid volume is larger than the specified limit"},
    {"one cell passes a zero size", 0.0, 0.0, 10, 10, 5, 10, 10, 5, nullptr},
    {"a flat fill has no volume", 0.0 - 15.0, 0.0, 0, 0, 3, 15, 15, 3, nullptr},
};

TEST_F(MapEditTest, FillRespectsTheRanksLimits) {
    for (const fill_limit_case &c : fill_limit_cases) {
        SCOPED_TRACE(c.name);
        // Remaking slot 0 for each case wipes the previous case's stone. map points at the same
        // slot, so the checks below read the fresh map.
        map_struct *fresh = map_make(0, "edit.map", 16, 16, 8);
        ASSERT_NE(fresh, nullptr);
        // The limits go into the shared rank table entry the member session points at, so each
        // case overwrites the previous case's values.
        rank[EDIT_RANK_MEMBER].cuboid_size_limit_meters = c.size_meters;
        rank[EDIT_RANK_MEMBER].cuboid_volume_limit_meters = c.volume_meters;
        user_struct *member = session_make(1, EDIT_RANK_MEMBER);
        auto fill = fill_request(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2, EDIT_STONE);
        EXPECT_EQ(map_client_fill(member, fill.data(), static_cast<int>(fill.size())), 1);
        if (c.reason == nullptr) {
            // An accepted fill reaches its far corner. A refused one leaves its near corner, at z
            // 2 or above, as air and broadcasts no fill.
            EXPECT_EQ(map_get(map, c.x2, c.y2, c.z2), EDIT_STONE);
            EXPECT_EQ(frames_of(member, PACKET_MAP_FILL).size(), 1u);
            EXPECT_EQ(dialogs(member), 0);
        } else {
            EXPECT_EQ(map_get(map, c.x1, c.y1, c.z1), EDIT_AIR);
            EXPECT_STREQ(member->error_message, c.reason);
            EXPECT_EQ(menu_texts(member, c.reason), 1);
            EXPECT_EQ(frames_of(member, PACKET_MAP_FILL).size(), 0u);
        }
        packet_test::session_close(member);
        sessions.clear();
    }
}

// Both limits are set to unlimited for the sender's rank, so each case is refused for its block or
// rank and never for size or volume.
TEST_F(MapEditTest, FillRefusals) {
    struct fill_refusal {
        const char *name;
        int rank_level;
        int block;
        const char *reason;
    };
    const fill_refusal cases[] = {
        {"block that cannot be cuboided", EDIT_RANK_ADMIN, EDIT_BEDROCK,
         "You can't cuboid with bedrock blocks."},
        {"undefined block", EDIT_RANK_ADMIN, EDIT_UNDEFINED, "You are not permitted to place that block."},
        {"block above the rank", EDIT_RANK_GUEST, EDIT_LAVA, "You are not permitted to place that block."},
        {"rank below the build rank", EDIT_RANK_TWIT, EDIT_STONE,
         "You do not have sufficient rank to build here."},
    };
    for (const fill_refusal &c : cases) {
        SCOPED_TRACE(c.name);
        rank[static_cast<size_t>(c.rank_level)].cuboid_size_limit_meters = RANK_CUBOID_UNLIMITED;
        rank[static_cast<size_t>(c.rank_level)].cuboid_volume_limit_meters = RANK_CUBOID_UNLIMITED;
        user_struct *sender = session_make(1, c.rank_level);
        user_struct *neighbour = session_make(2, EDIT_RANK_GUEST);
        auto fill = fill_request(2, 2, 1, 3, 3, 2, c.block);
        EXPECT_EQ(map_client_fill(sender, fill.data(), static_cast<int>(fill.size())), 1);
        EXPECT_EQ(map_get(map, 2, 2, 1), EDIT_GRASS);
        EXPECT_EQ(map_get(map, 3, 3, 2), EDIT_AIR);
        EXPECT_STREQ(sender->error_message, c.reason);
        EXPECT_EQ(dialogs(sender), 1);
        EXPECT_EQ(menu_texts(sender, c.reason), 1);
        EXPECT_EQ(neighbour->output_length, 0);
        // A box of 3 x 3 x 3 cells with the grown edge: 27 cells, sent one by one.
        auto modifies = frames_of(sender, PACKET_MAP_MODIFY);
        // The 2 x 2 x 2 box 2..3, 2..3, 1..2 grows by one cell on its upper side to 3 x 3 x 3.
        // Each frame must carry the block the map holds at its cell.
        EXPECT_EQ(modifies.size(), 27u);
        for (auto &frame : modifies)
            EXPECT_EQ(frame.payload[6],
                      map_get(map, s16(frame.payload, 0), s16(frame.payload, 2), s16(frame.payload, 4)));
        for (user_struct *session : sessions)
            packet_test::session_close(session);
        sessions.clear();
    }
}

// In who mode the fill changes nothing and draws no menu text at all. Its grown 3 x 3 x 3 region
// is still resent, and the dialog timer still starts.
TEST_F(MapEditTest, FillInWhoModeChangesNothingAndShowsNoDialog) {
    user_struct *member = session_make(1, EDIT_RANK_MEMBER);
    member->who_enabled = 1;
    auto fill = fill_request(2, 2, 2, 3, 3, 3, EDIT_STONE);
    EXPECT_EQ(map_client_fill(member, fill.data(), static_cast<int>(fill.size())), 1);
    EXPECT_EQ(map_get(map, 2, 2, 2), EDIT_AIR);
    EXPECT_EQ(frames_of(member, PACKET_MENU_TEXT).size(), 0u);
    EXPECT_EQ(frames_of(member, PACKET_MAP_MODIFY).size(), 27u); // the region goes back
    EXPECT_GT(member->last_block_dialog, 0.0);
}

TEST_F(MapEditTest, FillRefusedIsResentInCompressedChunks) {
    // A 40 x 40 x 12 map replaces slot 0, so map and big are the same map. The loop writes blocks
    // 20..27 at scattered cells, so a chunk resent from the wrong place would not match.
    map_struct *big = map_make(0, "edit.map", 40, 40, 12);
    ASSERT_NE(big, nullptr);
    for (int i = 0; i < 40; i++) // something to tell the cells apart
        ASSERT_EQ(map_modify(big, i, (i * 7) % 40, 2 + i % 9, 20 + i % 8), 1);
    // Who mode: the fill is refused without a dialog, within any limit, and the true contents
    // come back.
    user_struct *watcher = session_make(1, RANK_TOP);
    watcher->who_enabled = 1;
    auto fill = fill_request(5, 6, 2, 14, 15, 6, EDIT_STONE); // 10 x 10 x 5
    EXPECT_EQ(map_client_fill(watcher, fill.data(), static_cast<int>(fill.size())), 1);
    EXPECT_EQ(frames_of(watcher, PACKET_MAP_MODIFY).size(), 0u);
    auto chunks = frames_of(watcher, PACKET_MAP_DATA);
    // Grown box 5..15 x 6..16 x 2..7 in chunks of 10 x 10 x 5: two per axis.
    EXPECT_EQ(chunks.size(), 8u);
    // The grown box 5..15, 6..16, 2..7 has 11 x 11 x 6 = 726 cells. Cut into pieces of at most 10
    // x 10 x 5, each axis splits in two (x 5..14 and 15), giving 8 chunks. The coverage count
    // shows each cell inside sent exactly once and none outside.
    int cells = 0;
    for (auto &chunk : chunks)
        cells += data_frame_check(big, chunk);
    EXPECT_EQ(cells, 11 * 11 * 6);
    std::vector<int> covered;
    data_frames_cover(big, chunks, covered);
    for (int z = 0; z < 12; z++)
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++) {
                bool inside = x >= 5 && x <= 15 && y >= 6 && y <= 16 && z >= 2 && z <= 7;
                ASSERT_EQ(covered[static_cast<size_t>(x + 40 * (y + 40 * z))], inside ? 1 : 0);
            }
    // The first chunk is the fill box itself.
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].payload.begin(), chunks[0].payload.begin() + 12),
              std::vector<uint8_t>({5, 0, 6, 0, 2, 0, 14, 0, 15, 0, 6, 0}));
}

// The fill reaches the map's last cells: 39 on x and y, 11 on z. The one-cell growth would leave
// the map, so the total of 10 x 10 x 4 = 400 cells, with the far corner sent once, shows the
// growth is cut at the edge.
TEST_F(MapEditTest, FillRefusedAtTheMapEdgeResendsTheEdgeCells) {
    map_struct *big = map_make(0, "edit.map", 40, 40, 12);
    ASSERT_NE(big, nullptr);
    // Who mode: the fill is refused without a dialog, within any limit, and the true contents
    // come back.
    user_struct *watcher = session_make(1, RANK_TOP);
    watcher->who_enabled = 1;
    auto fill = fill_request(30, 30, 8, 39, 39, 11, EDIT_STONE);
    EXPECT_EQ(map_client_fill(watcher, fill.data(), static_cast<int>(fill.size())), 1);
    std::vector<int> covered;
    data_frames_cover(big, frames_of(watcher, PACKET_MAP_DATA), covered);
    EXPECT_EQ(covered[static_cast<size_t>(39 + 40 * (39 + 40 * 11))], 1); // the far corner
    int total = 0;
    for (int count : covered)
        total += count;
    EXPECT_EQ(total, 10 * 10 * 4);
}

// The fill covers the whole 70 x 70 x 20 map. Pieces are at most 32 cells wide, so x and y split
// into 32, 32 and 6 while z fits in one, giving 3 x 3 x 1 = 9 chunks. Their cells add up to the
// map's 98,000.
TEST_F(MapEditTest, FillRefusedLargeFillIsResentInCubesOf32) {
    map_struct *big = map_make(0, "edit.map", 70, 70, 20);
    ASSERT_NE(big, nullptr);
    // Who mode: the fill is refused without a dialog, within any limit, and the true contents
    // come back.
    user_struct *watcher = session_make(1, RANK_TOP);
    watcher->who_enabled = 1;
    auto fill = fill_request(0, 0, 0, 69, 69, 19, EDIT_STONE); // 98,000 cells
    EXPECT_EQ(map_client_fill(watcher, fill.data(), static_cast<int>(fill.size())), 1);
    auto chunks = frames_of(watcher, PACKET_MAP_DATA);
    EXPECT_EQ(chunks.size(), 9u); // 3 x 3 x 1
    int cells = 0;
    for (auto &chunk : chunks) {
        // A corner difference of 31 means a width of 32 cells.
        EXPECT_LE(s16(chunk.payload, 6) - s16(chunk.payload, 0), 31);
        cells += data_frame_check(big, chunk);
    }
    EXPECT_EQ(cells, 70 * 70 * 20);
}

// PACKET_MAP_DATA is marked unavailable for this client. The grown box 2..6, 2..6, 2..4 therefore
// comes back as 5 x 5 x 3 = 75 single-cell modify frames.
TEST_F(MapEditTest, FillRefusedToAClientWithoutMapDataGoesCellByCell) {
    // Who mode: the fill is refused without a dialog, within any limit, and the true contents
    // come back.
    user_struct *watcher = session_make(1, RANK_TOP);
    watcher->who_enabled = 1;
    packet_set_unavailable(watcher->sendable, PACKET_MAP_DATA);
    auto fill = fill_request(2, 2, 2, 5, 5, 3, EDIT_STONE);
    EXPECT_EQ(map_client_fill(watcher, fill.data(), static_cast<int>(fill.size())), 1);
    EXPECT_EQ(frames_of(watcher, PACKET_MAP_DATA).size(), 0u);
    auto modifies = frames_of(watcher, PACKET_MAP_MODIFY);
    ASSERT_EQ(modifies.size(), 5u * 5u * 3u);
    // x outermost, then y, then z.
    EXPECT_EQ(modifies[0].payload, modify_payload(2, 2, 2, EDIT_AIR));
    EXPECT_EQ(modifies[1].payload, modify_payload(2, 2, 3, EDIT_AIR));
    EXPECT_EQ(modifies[3].payload, modify_payload(2, 3, 2, EDIT_AIR));
}

// map_modify_fill writes the box directly. The 2 x 2 x 2 = 8 cells at z 2..3 are set to air and
// count as 8 removals even though they already held air. One save follows, and nothing is queued.
TEST_F(MapEditTest, FillModifyFillWritesTheBoxOnly) {
    user_struct *member = session_make(1, EDIT_RANK_MEMBER);
    map->save_counter = 0;
    EXPECT_EQ(map_modify_fill(member, 1, 1, 2, 2, 2, 3, EDIT_AIR), 1);
    EXPECT_EQ(member->blocks_removed, 8u);
    EXPECT_EQ(map->save_counter, 1);
    EXPECT_EQ(member->output_length, 0); // no broadcast
    // An upper corner below the lower one is an empty box.
    EXPECT_EQ(map_modify_fill(member, 5, 5, 2, 4, 6, 3, EDIT_STONE), 1);
    // x running from 5 down to 4 is an empty range, so nothing is written, yet the call still
    // returns 1.
    EXPECT_EQ(map_get(map, 5, 5, 2), EDIT_AIR);
    EXPECT_EQ(member->blocks_placed, 0u);
    // Corners beyond the map touch only the cells inside.
    EXPECT_EQ(map_modify_fill(member, 14, 14, 7, 30, 30, 30, EDIT_STONE), 1);
    // The box 14..30, 14..30, 7..30 is clipped to 14..15, 14..15, 7: 2 x 2 x 1 = 4 cells.
    EXPECT_EQ(member->blocks_placed, 4u);
    EXPECT_EQ(map_modify_fill(member, 0, 0, 0, 1, 1, 1, 0), 0); // zero is no block
}

} // namespace

// ---- Through the packet dispatcher --------------------------------------------------------

#include "server/process.h"

namespace {

// Runs the same handlers through process_packet. The seven-byte modify reaches the neighbour
// unchanged. The buffer upload resets the buffer, appends a zlib stream of four stone cells, then
// names the box 8..9, 8..9, 6, which is 2 x 2 x 1 cells. Afterwards the cells are stone,
// packet_buffer is null again and the neighbour gets one PACKET_MAP_DATA.
TEST_F(MapEditTest, DispatchEditsFillsAndBufferUploadsReachTheMap) {
    user_struct *member = session_make(1, EDIT_RANK_MEMBER);
    user_struct *neighbour = session_make(2, EDIT_RANK_GUEST);
    auto modify = modify_payload(4, 4, 3, EDIT_STONE); // seven bytes: no extra byte
    EXPECT_EQ(process_packet(member, PACKET_MAP_MODIFY, modify.data(), static_cast<int>(modify.size())), 1);
    EXPECT_EQ(map_get(map, 4, 4, 3), EDIT_STONE);
    EXPECT_EQ(frames_of(neighbour, PACKET_MAP_MODIFY).at(0).payload, modify);

    auto fill = fill_request(0, 0, 4, 1, 1, 4, EDIT_DIRT);
    EXPECT_EQ(process_packet(member, PACKET_MAP_FILL, fill.data(), static_cast<int>(fill.size())), 1);
    EXPECT_EQ(map_get(map, 1, 1, 4), EDIT_DIRT);
    EXPECT_EQ(frames_of(neighbour, PACKET_MAP_FILL).size(), 1u);

    std::vector<uint8_t> cells(2 * 2 * 1, EDIT_STONE);
    std::vector<uint8_t> stream = deflate_bytes(cells);
    EXPECT_EQ(process_packet(member, PACKET_BUFFER_RESET, nullptr, 0), 1);
    EXPECT_EQ(process_packet(member, PACKET_BUFFER_APPEND, stream.data(), static_cast<int>(stream.size())),
              1);
    std::vector<uint8_t> corners = {8, 0, 8, 0, 6, 0, 9, 0, 9, 0, 6, 0};
    EXPECT_EQ(process_packet(member, PACKET_BUFFER_IS_MAP_DATA, corners.data(), 12), 1);
    EXPECT_EQ(map_get(map, 9, 9, 6), EDIT_STONE);
    EXPECT_EQ(member->packet_buffer, nullptr);
    EXPECT_EQ(frames_of(neighbour, PACKET_MAP_DATA).size(), 1u);
}

} // namespace
