// An area map made with /map_create and loaded with /map_load_area hands out the plots that fit
// into it (its size is rounded down, which may cut plots off) and nothing outside them.
#include "commands/command_test_support.h"

#include <filesystem>

#include "palettes/texture.h"
#include "plots/area.h"
#include "world/map.h"

namespace {

class AreaCommands : public CommandTestBase {
  protected:
    void SetUp() override {
        CommandTestBase::SetUp();
        command_test_install_palette();
        ASSERT_NE(texture_palette_load("textures"), nullptr);
    }
};

TEST_F(AreaCommands, ACreatedAreaMapLoadsAndHandsOutThePlotsThatFit) {
    // 2 x 3 plots of 20 x 10 with walkways of 4 need 52 x 46 cells; the map gets 32 x 32.
    (void)run(console(), "map_create --area_map on --dimensions 1x1x32x8 --area_num_x 2 --area_num_y 3 "
                         "--area_border_size 4 --area_x 20 --area_y 10 --filename plots");
    (void)run(console(), "map_load_area plots");
    map_struct *map = map_struct_find_by_filename("plots");
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->areas_ready, 1);
    // Plots 0 (y 4..13) and 1 (y 18..27) of the first column fit; the rest do not.
    for (int i = 0; i < AREA_MAX; i++)
        EXPECT_EQ(area_usable(map, i), i < 2 ? 1 : 0) << i;
    EXPECT_EQ(area_in(map, 4, 4), 0);
    EXPECT_EQ(area_in(map, 4, 18), 1);
    EXPECT_EQ(area_in(map, 4, 30), -1);
    EXPECT_EQ(area_in(map, 30, 4), -1);
    // Fresh ground in the plots, walkway elsewhere.
    EXPECT_EQ(map_get(map, 5, 5, 7), map->grass_block);
    EXPECT_EQ(map_get(map, 1, 1, 7), map->border_block);
    EXPECT_EQ(map_get(map, 5, 5, 8), MAP_BLOCK_AIR);

    user_struct *player = guest();
    player->uid = 71;
    player->map = map;
    player->current_mode = MODE_CONNECTING;
    area_load_player(player);
    EXPECT_EQ(area_for_player(player), 0);
    EXPECT_TRUE(std::filesystem::exists("areas/plots/71/default.bin"));
}

} // namespace
