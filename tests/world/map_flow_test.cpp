// Flows on a 16 x 16 x 8 map: dirt in layer 0, grass in layer 1 (the floor), air above.
#include <cstdlib>

#include "map_draw_support.h"

namespace {

class MapFlow : public MapDrawFixture {
  protected:
    // Advances every flow once, as if their pause had passed.
    static void flow_pass() {
        for (flow_struct &flow : flow_array)
            flow.next_time = 0;
        map_flow_proc();
    }

    static int flows_active() {
        int count = 0;
        for (const flow_struct &flow : flow_array)
            count += flow.active ? 1 : 0;
        return count;
    }

    // Runs passes until no flow is active; the number of passes, or -1 when they never ended.
    static int flow_run(int passes_max = 10000) {
        for (int pass = 0; pass < passes_max; pass++) {
            if (flows_active() == 0)
                return pass;
            flow_pass();
        }
        return -1;
    }
};

} // namespace

TEST_F(MapFlow, FlatFloorFillsRingByRingAtOneLevel) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    ASSERT_EQ(map_flow_start(player, 8, 8, 2, DRAW_WATER, player->uid), 1);
    // The start spreads once: the four neighbours of the clicked cell, not the cell itself.
    EXPECT_EQ(cells_holding(DRAW_WATER),
              (std::set<draw_cell>{{9, 8, 2}, {7, 8, 2}, {8, 9, 2}, {8, 7, 2}}));
    EXPECT_EQ(flow_array[0].count, 4);
    for (int pass = 0; flows_active() > 0; pass++) {
        ASSERT_LT(pass, 1000);
        flow_pass();
        // Filled cells are the cells nearest to the start: no cell is filled while a cell two
        // steps nearer is still empty.
        int nearest_empty = 1000, farthest_full = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                int distance = std::abs(x - 8) + std::abs(y - 8);
                if (map_get(map, x, y, 2) == DRAW_WATER)
                    farthest_full = std::max(farthest_full, distance);
                else
                    nearest_empty = std::min(nearest_empty, distance);
            }
        EXPECT_LE(farthest_full, nearest_empty + 1) << "pass " << pass;
        // It never climbs, and the floor stays as it was.
        for (const draw_cell &cell : cells_holding(DRAW_WATER))
            ASSERT_EQ(std::get<2>(cell), 2);
    }
    EXPECT_EQ(cells_holding(DRAW_WATER).size(), 256u);
    // Every change is journalled for the flow's owner.
    auto journal = journal_records();
    EXPECT_EQ(journal.size(), 256u);
    for (auto &record : journal) {
        EXPECT_EQ(record.uid, player->uid);
        EXPECT_EQ(record.new_block, DRAW_WATER);
    }
}

TEST_F(MapFlow, FlowStartedAboveAHoleFallsIntoItFirst) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    block_set(8, 8, 1, EDIT_AIR);
    block_set(8, 8, 0, EDIT_AIR);
    ASSERT_EQ(map_flow_start(player, 8, 8, 2, DRAW_WATER, player->uid), 1);
    EXPECT_EQ(cells_holding(DRAW_WATER), (std::set<draw_cell>{{8, 8, 1}}));
    flow_pass();
    EXPECT_EQ(cells_holding(DRAW_WATER), (std::set<draw_cell>{{8, 8, 1}, {8, 8, 0}}));
    // The bottom layer spreads no further, and the flow ends when its queue is empty.
    EXPECT_GE(flow_run(), 0);
    EXPECT_EQ(cells_holding(DRAW_WATER).size(), 2u);
}

TEST_F(MapFlow, FlowRunsDownASlopeAndSpreadsOnEachLevel) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    // A step: the floor is one higher (layer 2) for x < 8.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++)
            block_set(x, y, 2, EDIT_STONE);
    ASSERT_EQ(map_flow_start(player, 4, 8, 3, DRAW_WATER, player->uid), 1);
    ASSERT_GE(flow_run(), 0);
    // The upper level fills, the water drops over the edge, and the lower level fills too.
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(map_get(map, x, y, 3), DRAW_WATER) << x << "," << y;
        for (int x = 8; x < 16; x++)
            EXPECT_EQ(map_get(map, x, y, 2), DRAW_WATER) << x << "," << y;
    }
    // Water never climbs above the level it started on.
    for (const draw_cell &cell : cells_holding(DRAW_WATER)) {
        EXPECT_LE(std::get<2>(cell), 3);
        if (std::get<2>(cell) == 2) {
            EXPECT_GE(std::get<0>(cell), 8);
        }
    }
}

TEST_F(MapFlow, StartAtTheBottomLayerOrTheMapEdgeStaysInside) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    // At z 0 nothing spreads: the flow starts empty and ends at its first advance.
    ASSERT_EQ(map_flow_start(player, 3, 3, 0, DRAW_WATER, player->uid), 1);
    EXPECT_EQ(flow_array[0].count, 0);
    EXPECT_EQ(flow_run(), 1);
    // From a corner, neighbours outside the map are skipped.
    ASSERT_EQ(map_flow_start(player, 0, 0, 2, DRAW_WATER, player->uid), 1);
    EXPECT_EQ(cells_holding(DRAW_WATER), (std::set<draw_cell>{{1, 0, 2}, {0, 1, 2}}));
    // Cells outside the map start nothing and change nothing.
    for (auto &cell : std::vector<draw_cell>{{-1, 4, 3}, {4, -1, 3}, {16, 4, 3}, {4, 16, 3}, {4, 4, 8}}) {
        ASSERT_EQ(map_flow_start(player, std::get<0>(cell), std::get<1>(cell), std::get<2>(cell), DRAW_WATER,
                                 player->uid),
                  1);
    }
    EXPECT_GE(flow_run(), 0);
    EXPECT_EQ(cells_holding(DRAW_WATER).size(), 256u);
}

TEST_F(MapFlow, FlowTableFullIsLoggedAndStartsNothing) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    for (int i = 0; i < FLOW_MAX; i++)
        ASSERT_EQ(map_flow_start(player, i % 16, i / 16, 5, DRAW_WATER, player->uid), 1);
    EXPECT_EQ(flows_active(), FLOW_MAX);
    auto before = snapshot();
    EXPECT_EQ(map_flow_start(player, 8, 8, 2, DRAW_WATER, player->uid), 0);
    EXPECT_TRUE(log_has("map_flow_start: flow table full"));
    EXPECT_TRUE(changed_since(before).empty());
}

TEST_F(MapFlow, PlacingAirWithAFlowArmedCancelsIt) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    player->flow_pending = 1;
    auto before = snapshot();
    auto click = request(8, 8, 2, EDIT_AIR);
    EXPECT_EQ(modify_client_map(player, click.data(), 0), 1);
    EXPECT_TRUE(told(player, "Flow canceled."));
    EXPECT_EQ(player->flow_pending, 0);
    EXPECT_EQ(flows_active(), 0);
    EXPECT_TRUE(changed_since(before).empty());
}

TEST_F(MapFlow, ClickWithAFlowArmedStartsItOwnedByThePlayer) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    player->flow_pending = 1;
    auto click = request(8, 8, 2, DRAW_WATER);
    EXPECT_EQ(modify_client_map(player, click.data(), 0), 1);
    EXPECT_EQ(player->flow_pending, 0);
    ASSERT_EQ(flows_active(), 1);
    EXPECT_EQ(flow_array[0].uid, player->uid);
    EXPECT_EQ(flow_array[0].block, DRAW_WATER);
    EXPECT_EQ(flow_array[0].map, map);
    EXPECT_EQ(map_get(map, 8, 8, 2), EDIT_AIR); // the clicked cell itself is not edited
    EXPECT_EQ(player->undo_count, 0);
}

TEST_F(MapFlow, OnlyBlocksThePlayerMayPlaceCanFlow) {
    user_struct *guest = player_make(1, EDIT_RANK_GUEST);
    auto before = snapshot();
    // Undefined, zero, air and out-of-range blocks never flow; lava needs the member rank.
    for (int block : {EDIT_UNDEFINED, 0, EDIT_AIR, 256, -1, EDIT_LAVA}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(map_flow_start(guest, 8, 8, 2, block, guest->uid), 0);
    }
    EXPECT_EQ(flows_active(), 0);
    EXPECT_TRUE(changed_since(before).empty());
    user_struct *member = player_make(2, EDIT_RANK_MEMBER);
    EXPECT_EQ(map_flow_start(member, 8, 8, 2, EDIT_LAVA, member->uid), 1);
}

TEST_F(MapFlow, KillEmptiesEveryQueueAndFlowsEndAtTheirNextAdvance) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    ASSERT_EQ(map_flow_start(player, 4, 4, 2, DRAW_WATER, player->uid), 1);
    ASSERT_EQ(map_flow_start(player, 12, 12, 2, DRAW_WATER, player->uid), 1);
    map_flow_kill();
    EXPECT_EQ(flows_active(), 2);
    for (const flow_struct &flow : flow_array)
        EXPECT_EQ(flow.count, 0);
    auto before = snapshot();
    flow_pass();
    EXPECT_EQ(flows_active(), 0);
    EXPECT_TRUE(changed_since(before).empty());
}

TEST_F(MapFlow, AFlowRestsBetweenPassesAndAdvancesAtMost128Cells) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    ASSERT_EQ(map_flow_start(player, 8, 8, 2, DRAW_WATER, player->uid), 1);
    flow_pass();
    size_t after_one = cells_holding(DRAW_WATER).size();
    EXPECT_GT(after_one, 4u);
    EXPECT_LE(after_one, 4u + 4u * FLOW_STEPS_PER_PASS);
    // Its next advance lies in the future: a pass right now changes nothing.
    EXPECT_GT(flow_array[0].next_time, 0.0);
    flow_array[0].next_time = 1e300;
    map_flow_proc();
    EXPECT_EQ(cells_holding(DRAW_WATER).size(), after_one);
}

TEST_F(MapFlow, QueueIsBoundedOnAWideFloor) {
    map_struct *wide = map_make(1, "wide.map", 128, 128, 4);
    ASSERT_NE(wide, nullptr);
    user_struct *player = session_make(1, EDIT_RANK_GUEST, wide);
    ASSERT_EQ(map_flow_start(player, 64, 64, 2, DRAW_WATER, player->uid), 1);
    for (int pass = 0; flows_active() > 0; pass++) {
        ASSERT_LT(pass, 100000);
        flow_pass();
        ASSERT_LE(flow_array[0].count, FLOW_QUEUE_MAX);
        ASSERT_GE(flow_array[0].count, 0);
    }
    // Nothing outside the one level changed.
    for (int z = 0; z < 4; z++)
        for (int y = 0; y < 128; y++)
            for (int x = 0; x < 128; x++) {
                if (z != 2) {
                    ASSERT_NE(map_get(wide, x, y, z), DRAW_WATER);
                }
            }
}

TEST_F(MapFlow, AFullQueueDropsFurtherCells) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    ASSERT_EQ(map_flow_start(player, 8, 8, 2, DRAW_WATER, player->uid), 1);
    // Fill the queue up behind the four real cells with bottom-layer cells, which spread nowhere.
    flow_array[0].count = FLOW_QUEUE_MAX;
    flow_pass();
    EXPECT_LE(flow_array[0].count, FLOW_QUEUE_MAX);
    // The first cell spread into three empty neighbours, but only one found room in the queue.
    EXPECT_EQ(map_get(map, 10, 8, 2), DRAW_WATER);
    EXPECT_GE(flow_run(), 0);
    EXPECT_LE(flow_array[0].count, 0);
}

TEST_F(MapFlow, FlowOnAnUnloadedMapEnds) {
    user_struct *player = player_make(1, EDIT_RANK_GUEST);
    ASSERT_EQ(map_flow_start(player, 8, 8, 2, DRAW_WATER, player->uid), 1);
    map->active = 0;
    flow_pass();
    EXPECT_EQ(flows_active(), 0);
    map->active = 1;
}
