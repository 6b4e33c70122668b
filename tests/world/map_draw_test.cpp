// Spheres, circles, explosions and projectile hits on a 16 x 16 x 8 map: dirt in layer 0,
// grass in layer 1, air above; scale 0.5 metres per cell.
#include <cmath>
#include <functional>

#include "map_draw_support.h"
#include "world/map_draw.h"

namespace {

class MapDraw : public MapDrawFixture {};

// The cells a sphere covers when nothing is refused, computed independently of the tool.
std::set<draw_cell> sphere_cells(const map_struct *map, int x, int y, int z, int r) {
    std::set<draw_cell> out;
    for (int cx = 0; cx < map->dimension_x; cx++)
        for (int cy = 0; cy < map->dimension_y; cy++)
            for (int cz = 0; cz < map->dimension_z; cz++) {
                if (cx < x - r || cx >= x + r || cy < y - r || cy >= y + r || cz < z - r || cz >= z + r)
                    continue;
                double dx = double(cx) - x, dy = double(cy) - y, dz = double(cz) - z;
                if (std::lround(std::sqrt(dx * dx + dy * dy + dz * dz)) < r)
                    out.insert({cx, cy, cz});
            }
    return out;
}

} // namespace

// ---- Sphere -------------------------------------------------------------------------------

TEST_F(MapDraw, SphereOfRadiusOneTouchesOnlyTheCentre) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    auto before = snapshot();
    EXPECT_EQ(map_draw_sphere(drawer, 10, 10, 5, 1, EDIT_STONE), 1);
    EXPECT_EQ(changed_since(before), (std::set<draw_cell>{{10, 10, 5}}));
    EXPECT_EQ(drawer->blocks_placed, 1u);
    auto journal = journal_records();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].uid, drawer->uid);
    EXPECT_EQ(journal[0].new_block, EDIT_STONE);
    EXPECT_EQ(journal[0].old_block, EDIT_AIR);
}

TEST_F(MapDraw, SphereIsJournalledButNotUndone) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    // One ordinary edit first: the undo takes back exactly that one.
    auto click = request(2, 2, 2, EDIT_DIRT);
    ASSERT_EQ(modify_client_map(drawer, click.data(), 0), 1);
    auto before = snapshot();
    ASSERT_EQ(map_draw_sphere(drawer, 8, 8, 4, 3, EDIT_STONE), 1);
    std::set<draw_cell> expected = sphere_cells(map, 8, 8, 4, 3);
    std::set<draw_cell> changed = changed_since(before);
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(drawer->undo_count, 1);
    EXPECT_EQ(journal_records().size(), 1 + expected.size());
    EXPECT_EQ(drawer->blocks_placed, 1 + expected.size());
    EXPECT_EQ(map->save_counter, 1);

    map_undo_undo(drawer, 3600);
    EXPECT_EQ(map_get(map, 2, 2, 2), EDIT_AIR);
    for (const draw_cell &cell : expected)
        EXPECT_EQ(map_get(map, std::get<0>(cell), std::get<1>(cell), std::get<2>(cell)), EDIT_STONE);
}

TEST_F(MapDraw, SphereSkipsRefusedCellsSilentlyAndSendsNothingPerCell) {
    user_struct *drawer = player_make(1, EDIT_RANK_GUEST);
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    auto before = snapshot();
    // Lava needs the member rank: every cell is refused, and no dialog appears.
    ASSERT_EQ(map_draw_sphere(drawer, 8, 8, 4, 2, EDIT_LAVA), 1);
    EXPECT_TRUE(changed_since(before).empty());
    EXPECT_TRUE(journal_records().empty());
    EXPECT_TRUE(frames_of(drawer, PACKET_MENU_RESET).empty());
    EXPECT_TRUE(frames_of(drawer, PACKET_MENU_TEXT).empty());
    (void)watcher;
}

TEST_F(MapDraw, SphereRegionGoesToEveryPlayerOnTheMapAsChunks) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    map_struct *other = map_make(1, "other.map", 8, 8, 4);
    user_struct *elsewhere = session_make(3, EDIT_RANK_GUEST, other);
    ASSERT_EQ(map_draw_sphere(drawer, 8, 8, 4, 3, EDIT_STONE), 1);
    for (user_struct *session : {drawer, watcher}) {
        auto frames = frames_of(session, PACKET_MAP_DATA);
        ASSERT_FALSE(frames.empty());
        EXPECT_TRUE(frames_of(session, PACKET_MAP_MODIFY).empty());
        std::vector<int> covered;
        data_frames_cover(map, frames, covered);
        // The box 4..13 on x and y (centre - r - 1 .. centre + r + 2), 0..7 on z, each cell once.
        for (int z = 0; z < 8; z++)
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    bool inside = x >= 4 && x <= 13 && y >= 4 && y <= 13;
                    EXPECT_EQ(covered[index_of(x, y, z)], inside ? 1 : 0) << x << "," << y << "," << z;
                }
        for (auto &frame : frames)
            data_frame_check(map, frame);
        // Chunks of 2r + 3 = 9 cells per axis.
        EXPECT_EQ(s16(frames[0].payload, 0), 4);
        EXPECT_EQ(s16(frames[0].payload, 6), 12);
    }
    EXPECT_TRUE(frames_of(elsewhere, PACKET_MAP_DATA).empty());
}

TEST_F(MapDraw, SphereOfRadiusZeroSendsItsSmallBoxCellByCell) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    auto before = snapshot();
    ASSERT_EQ(map_draw_sphere(drawer, 5, 5, 5, 0, EDIT_STONE), 1);
    EXPECT_TRUE(changed_since(before).empty());
    // The box 4..7 on each axis is 4 x 4 x 4 cells: 64 single-cell packets, x outermost.
    auto cells = modify_cells(watcher);
    ASSERT_EQ(cells.size(), 64u);
    EXPECT_EQ(cells.front(), std::make_tuple(4, 4, 4, EDIT_AIR));
    EXPECT_EQ(cells[1], std::make_tuple(4, 4, 5, EDIT_AIR));
    EXPECT_EQ(cells.back(), std::make_tuple(7, 7, 7, EDIT_AIR));
    EXPECT_TRUE(frames_of(watcher, PACKET_MAP_DATA).empty());
}

TEST_F(MapDraw, SphereFromTheConsoleReachesPlayersAsChunksAndIsNotJournalled) {
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    user_struct *console = &user[0];
    *console = user_struct{};
    console->index = 0;
    console->current_mode = MODE_CONNECTED;
    console->map = map;
    console->rank_entry = &rank[DRAW_RANK_OWNER];
    _strncpy(console->rank_name, "owner", sizeof console->rank_name);
    auto before = snapshot();
    EXPECT_EQ(map_draw_sphere(console, 8, 8, 4, 3, EDIT_STONE), 1);
    EXPECT_EQ(changed_since(before), sphere_cells(map, 8, 8, 4, 3));
    // The console has no client: the players still get the region as chunks.
    EXPECT_FALSE(frames_of(watcher, PACKET_MAP_DATA).empty());
    EXPECT_TRUE(frames_of(watcher, PACKET_MAP_MODIFY).empty());
    EXPECT_TRUE(journal_records().empty()); // the console has no uid to journal
    *console = user_struct{};
}

TEST_F(MapDraw, SphereStaysInsideTheMapWhateverTheInput) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    struct sphere_case {
        const char *name;
        int x, y, z, r;
    };
    static const sphere_case cases[] = {
        {"corner", 0, 0, 0, 4},          {"far outside", -30000, 30000, -30000, 20},
        {"negative radius", 8, 8, 4, -5}, {"largest radius", 8, 8, 4, 32767},
        {"smallest values", -32768, -32768, -32768, -32768},
    };
    for (const sphere_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = snapshot();
        std::set<draw_cell> expected;
        for (const draw_cell &cell : sphere_cells(map, c.x, c.y, c.z, c.r))
            if (before[index_of(std::get<0>(cell), std::get<1>(cell), std::get<2>(cell))] != EDIT_STONE)
                expected.insert(cell);
        EXPECT_EQ(map_draw_sphere(drawer, c.x, c.y, c.z, c.r, EDIT_STONE), 1);
        EXPECT_EQ(changed_since(before), expected);
        output_clear(drawer);
    }
    // The largest radius covered the whole map.
    for (uint32_t i = 0; i < map->data_length; i++)
        ASSERT_EQ(map->data[i], EDIT_STONE);
}

TEST_F(MapDraw, SphereWithoutLoadedMapDoesNothing) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    drawer->map = nullptr;
    EXPECT_EQ(map_draw_sphere(drawer, 1, 1, 1, 2, EDIT_STONE), 0);
    EXPECT_EQ(map_draw_circle(drawer, 1, 1, 1, 2, EDIT_STONE), 0);
    map_explosion(drawer, 1, 1, 1);
    map_projectile_block_hit(drawer, 1, 1, 1, EDIT_LAVA);
}

// ---- Circle -------------------------------------------------------------------------------

TEST_F(MapDraw, CircleCellsFollowTheMidpointRule) {
    struct circle_case {
        int radius;
        std::set<std::pair<int, int>> offsets;
    };
    static const circle_case cases[] = {
        {1, {{0, 1}, {0, -1}, {1, 0}, {-1, 0}}},
        {2, {{0, 2}, {0, -2}, {2, 0}, {-2, 0}, {1, 2}, {1, -2}, {-1, 2}, {-1, -2}, {2, 1}, {2, -1}, {-2, 1},
             {-2, -1}}},
        {3, {{0, 3}, {0, -3}, {3, 0}, {-3, 0}, {1, 3}, {1, -3}, {-1, 3}, {-1, -3}, {3, 1}, {3, -1}, {-3, 1},
             {-3, -1}, {2, 2}, {2, -2}, {-2, 2}, {-2, -2}}},
        // A negative radius makes one pass at distance |r| on the axes.
        {-3, {{0, 3}, {0, -3}, {3, 0}, {-3, 0}}},
    };
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    for (const circle_case &c : cases) {
        SCOPED_TRACE(c.radius);
        for (uint32_t i = 0; i < map->data_length; i++)
            if (map->data[i] == EDIT_STONE)
                map->data[i] = EDIT_AIR;
        auto before = snapshot();
        ASSERT_EQ(map_draw_circle(drawer, 8, 8, 3, c.radius, EDIT_STONE), 1);
        std::set<draw_cell> expected;
        for (auto &offset : c.offsets)
            expected.insert({8 + offset.first, 8 + offset.second, 3});
        EXPECT_EQ(changed_since(before), expected);
    }
}

TEST_F(MapDraw, CircleOfRadiusZeroEditsTheCentreEightTimesLikeClicks) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    ASSERT_EQ(map_draw_circle(drawer, 4, 5, 6, 0, EDIT_STONE), 1);
    auto cells = modify_cells(watcher);
    ASSERT_EQ(cells.size(), 8u);
    for (auto &cell : cells)
        EXPECT_EQ(cell, std::make_tuple(4, 5, 6, EDIT_STONE));
    // Each edit went the client's way: journalled, counted and undo-logged.
    EXPECT_EQ(journal_records().size(), 8u);
    EXPECT_EQ(drawer->undo_count, 8);
    EXPECT_EQ(drawer->blocks_placed, 8u);
}

TEST_F(MapDraw, CircleRefusalsShowTheBlockPlacementDialogLikeClicks) {
    user_struct *drawer = player_make(1, EDIT_RANK_TWIT); // below the map's build rank
    auto before = snapshot();
    ASSERT_EQ(map_draw_circle(drawer, 8, 8, 3, 2, EDIT_STONE), 1);
    EXPECT_TRUE(changed_since(before).empty());
    EXPECT_EQ(menu_texts(drawer, "You do not have sufficient rank to build here."), 1);
    // Every refused edit is sent back to the player: two passes of eight (the first pass
    // names each of its four cells twice).
    EXPECT_EQ(modify_cells(drawer).size(), 16u);
}

TEST_F(MapDraw, CircleEndsForExtremeRadiiAndNeverWrapsIntoTheMap) {
    user_struct *drawer = player_make(1, DRAW_RANK_OWNER);
    auto before = snapshot();
    // Centre far outside: x - v would wrap to a cell of the map if cut to 16 bits.
    ASSERT_EQ(map_draw_circle(drawer, -32768, -32768, 3, -32768, EDIT_STONE), 1);
    ASSERT_EQ(map_draw_circle(drawer, 32767, 32767, 3, 32767, EDIT_STONE), 1);
    EXPECT_TRUE(changed_since(before).empty());
    // A circle through the map from a centre outside it touches only cells on its outline.
    ASSERT_EQ(map_draw_circle(drawer, -10, 5, 3, 12, EDIT_STONE), 1);
    for (const draw_cell &cell : changed_since(before)) {
        int dx = std::get<0>(cell) + 10, dy = std::get<1>(cell) - 5;
        EXPECT_NEAR(std::sqrt(double(dx * dx + dy * dy)), 12.0, 1.0);
    }
    EXPECT_FALSE(changed_since(before).empty());
}

// ---- Explosions ---------------------------------------------------------------------------

namespace {

// The cells an explosion chain destroys when nothing is refused, computed by plain recursion
// on a copy of the map: each centre clears the non-air cells within rounded distance below R.
void chain_reference(std::vector<uint8_t> &cells, const map_struct *map, const std::function<int(int)> &radius_of,
                     int x, int y, int z, std::set<draw_cell> &destroyed) {
    auto at = [&](int cx, int cy, int cz) -> uint8_t & {
        return cells[static_cast<size_t>(cx + map->dimension_x * (cy + map->dimension_y * cz))];
    };
    int r = radius_of(at(x, y, z));
    at(x, y, z) = EDIT_AIR;
    destroyed.insert({x, y, z});
    for (int cx = std::max(x - r, 0); cx < std::min(x + r, map->dimension_x); cx++)
        for (int cy = std::max(y - r, 0); cy < std::min(y + r, map->dimension_y); cy++)
            for (int cz = std::max(z - r, 0); cz < std::min(z + r, map->dimension_z); cz++) {
                if (at(cx, cy, cz) == EDIT_AIR)
                    continue;
                double d = std::sqrt(double((cx - x) * (cx - x) + (cy - y) * (cy - y) + (cz - z) * (cz - z)));
                if (std::lround(d) >= r)
                    continue;
                if (radius_of(at(cx, cy, cz)) > 0) {
                    chain_reference(cells, map, radius_of, cx, cy, cz, destroyed);
                } else {
                    at(cx, cy, cz) = EDIT_AIR;
                    destroyed.insert({cx, cy, cz});
                }
            }
}

} // namespace

TEST_F(MapDraw, ExplosionChainDestroysBothBallsAndJournalsAllButTheFirstCentre) {
    user_struct *shooter = player_make(1, DRAW_RANK_OWNER);
    user_struct *watcher = player_make(2, EDIT_RANK_GUEST);
    map->palette->blocks[DRAW_COBBLE].explosiveness = 1.0f; // 2 cells at 0.5 m per cell
    // Two explosive blocks side by side on a stone pillar, more stone around.
    for (int z = 2; z < 6; z++)
        for (int x = 5; x < 12; x++)
            block_set(x, 8, z, EDIT_STONE);
    block_set(7, 8, 3, DRAW_COBBLE);
    block_set(8, 8, 3, DRAW_COBBLE);
    block_set(10, 8, 3, DRAW_COBBLE); // two cells from the second: rounded distance 2, untouched
    auto before = snapshot();
    std::vector<uint8_t> copy = before;
    std::set<draw_cell> expected;
    chain_reference(copy, map, [](int block) { return block == DRAW_COBBLE ? 2 : 0; }, 7, 8, 3, expected);
    ASSERT_GT(expected.size(), 10u);

    map_explosion(shooter, 7, 8, 3);
    EXPECT_EQ(changed_since(before), expected);
    EXPECT_EQ(map_get(map, 10, 8, 3), DRAW_COBBLE);
    // One journal record per destroyed cell except the first centre, which is not counted either.
    auto journal = journal_records();
    EXPECT_EQ(journal.size(), expected.size() - 1);
    std::set<draw_cell> journalled;
    for (auto &record : journal) {
        EXPECT_EQ(record.uid, shooter->uid);
        EXPECT_EQ(record.new_block, EDIT_AIR);
        EXPECT_EQ(record.old_block, before[index_of(record.x, record.y, record.z)]);
        journalled.insert({record.x, record.y, record.z});
    }
    EXPECT_EQ(journalled.size(), journal.size());
    EXPECT_EQ(journalled.count({7, 8, 3}), 0u);
    EXPECT_EQ(journalled.count({8, 8, 3}), 1u);
    EXPECT_EQ(shooter->blocks_removed, expected.size() - 1);
    EXPECT_EQ(shooter->undo_count, 0);
    // Every destroyed cell is broadcast as air; the second centre twice (its own explosion and
    // the record of the first), the first centre once.
    auto cells = modify_cells(watcher);
    EXPECT_EQ(cells.size(), expected.size() + 1);
    EXPECT_EQ(cells.front(), std::make_tuple(7, 8, 3, EDIT_AIR));
    for (auto &cell : cells) {
        EXPECT_EQ(std::get<3>(cell), EDIT_AIR);
        EXPECT_EQ(expected.count({std::get<0>(cell), std::get<1>(cell), std::get<2>(cell)}), 1u);
    }
    EXPECT_EQ(map->save_counter, 1);
}

TEST_F(MapDraw, ExplosionOfAWholeMapOfExplosivesRunsWithoutRecursion) {
    user_struct *shooter = player_make(1, DRAW_RANK_OWNER);
    map->palette->blocks[DRAW_COBBLE].explosiveness = 1.0f;
    for (uint32_t i = 0; i < map->data_length; i++)
        map->data[i] = DRAW_COBBLE;
    map_explosion(shooter, 0, 0, 0);
    for (uint32_t i = 0; i < map->data_length; i++)
        ASSERT_EQ(map->data[i], EDIT_AIR) << i;
    EXPECT_EQ(journal_records().size(), map->data_length - 1);
    EXPECT_EQ(shooter->blocks_removed, map->data_length - 1);
}

TEST_F(MapDraw, ExplosionRefusedForAPlayerWhoMayNotBuildChangesNothing) {
    user_struct *shooter = player_make(1, EDIT_RANK_TWIT);
    map->palette->blocks[DRAW_COBBLE].explosiveness = 1.0f;
    block_set(8, 8, 3, DRAW_COBBLE);
    auto before = snapshot();
    map_explosion(shooter, 8, 8, 3);
    EXPECT_TRUE(changed_since(before).empty());
    EXPECT_TRUE(frames_of(shooter, PACKET_MAP_MODIFY).empty());
}

TEST_F(MapDraw, ExplosiveWhoseOwnExplosionIsRefusedStillGoesWithItsRecords) {
    user_struct *shooter = player_make(1, EDIT_RANK_GUEST);
    // Lava needs the member rank to be placed: its own explosion is refused for a guest, but
    // clearing its cell (placing air) is allowed.
    map->palette->blocks[DRAW_COBBLE].explosiveness = 1.0f;
    map->palette->blocks[EDIT_LAVA].explosiveness = 1.0f;
    block_set(8, 8, 3, DRAW_COBBLE);
    block_set(9, 8, 3, EDIT_LAVA);
    block_set(10, 8, 3, EDIT_STONE); // reached only by an explosion of the lava
    map_explosion(shooter, 8, 8, 3);
    EXPECT_EQ(map_get(map, 8, 8, 3), EDIT_AIR);
    EXPECT_EQ(map_get(map, 9, 8, 3), EDIT_AIR);
    EXPECT_EQ(map_get(map, 10, 8, 3), EDIT_STONE);
    bool lava_record = false;
    for (auto &record : journal_records())
        if (record.x == 9 && record.y == 8 && record.z == 3)
            lava_record = record.old_block == EDIT_LAVA;
    EXPECT_TRUE(lava_record);
}

TEST_F(MapDraw, HugeExplosivenessIsBoundedByTheMap) {
    user_struct *shooter = player_make(1, DRAW_RANK_OWNER);
    map->palette->blocks[DRAW_COBBLE].explosiveness = 3.0e38f;
    block_set(8, 8, 3, DRAW_COBBLE);
    map_explosion(shooter, 8, 8, 3);
    for (uint32_t i = 0; i < map->data_length; i++)
        ASSERT_EQ(map->data[i], EDIT_AIR) << i;
}

// ---- Projectile hits ----------------------------------------------------------------------

TEST_F(MapDraw, ProjectileHitsExplodeOrDamageOrDoNothing) {
    user_struct *shooter = player_make(1, EDIT_RANK_GUEST);
    map->palette->blocks[DRAW_COBBLE].explosiveness = 0.5f; // one cell: only the block itself
    block_set(3, 3, 3, DRAW_COBBLE);
    block_set(5, 5, 3, EDIT_STONE);
    block_set(6, 6, 3, EDIT_STONE);

    map_projectile_block_hit(shooter, 3, 3, 3, EDIT_STONE); // explosive: explodes
    EXPECT_EQ(map_get(map, 3, 3, 3), EDIT_AIR);

    map_projectile_block_hit(shooter, 5, 5, 3, EDIT_STONE); // stone does no damage
    EXPECT_EQ(map_get(map, 5, 5, 3), EDIT_STONE);

    map_projectile_block_hit(shooter, 5, 5, 3, EDIT_LAVA); // lava does: the cell becomes air
    EXPECT_EQ(map_get(map, 5, 5, 3), EDIT_AIR);
    EXPECT_EQ(shooter->undo_count, 1); // through the client edit path

    // Outside the map, or an unknown projectile block: nothing at all.
    auto before = snapshot();
    map_projectile_block_hit(shooter, -1, 6, 3, EDIT_LAVA);
    map_projectile_block_hit(shooter, 16, 6, 3, EDIT_LAVA);
    map_projectile_block_hit(shooter, 6, 6, 8, EDIT_LAVA);
    map_projectile_block_hit(shooter, 6, 6, 3, 300);
    map_projectile_block_hit(shooter, 6, 6, 3, -1);
    EXPECT_TRUE(changed_since(before).empty());

    // A refused damaging hit is quiet: the cell goes back to the shooter but no dialog shows.
    user_struct *twit = player_make(2, EDIT_RANK_TWIT);
    map_projectile_block_hit(twit, 6, 6, 3, EDIT_LAVA);
    EXPECT_EQ(map_get(map, 6, 6, 3), EDIT_STONE);
    EXPECT_TRUE(frames_of(twit, PACKET_MENU_TEXT).empty());
    EXPECT_EQ(modify_cells(twit).size(), 1u);
}
