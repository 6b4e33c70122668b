// The map table: initialisation, lookups, cell access, creation, periodic saving, unloading.
#include "world/map_test_support.h"

#include "server/session.h"
#include "world/map_compress.h"

namespace {

class MapTable : public MapTestDirectory {};

// map_initialize must reset state rather than rely on fresh memory: the active, violence and live
// flags set just before it must come back cleared, every id must equal its slot index, every scale
// must be 0.1, and no map may count as active.
TEST_F(MapTable, InitializeNumbersTheSlotsAndSetsTheScale) {
    map_array[5].active = 1;
    map_array[5].violence = 1;
    d_map_compress_send[3].live = 1;
    map_initialize();
    for (int i = 0; i < MAP_MAX; i++) {
        EXPECT_EQ(map_array[i].id, i);
        EXPECT_FLOAT_EQ(map_array[i].scale, 0.1f);
        EXPECT_EQ(map_array[i].active, 0);
    }
    EXPECT_EQ(map_array[5].violence, 0);
    EXPECT_EQ(d_map_compress_send[3].live, 0);
    EXPECT_EQ(map_count_active(), 0);
}

// Slot 4 keeps its file name but is inactive. Lookup by file name finds only active maps, while
// lookup by name finds a named slot whatever its activity, and both ignore case. The empty slot
// found is 0, the first unused one, and map_by_slot accepts 0 through MAP_MAX - 1 only.
TEST_F(MapTable, LookupsIgnoreCaseAndRespectActivity) {
    map_test_fill(2, "Alpha.map", 2, 2, 2);
    map_test_fill(4, "beta.map", 2, 2, 2);
    map_array[4].active = 0; // named but not loaded
    EXPECT_EQ(map_count_active(), 1);
    EXPECT_EQ(map_struct_find_by_filename("ALPHA.MAP"), &map_array[2]);
    EXPECT_EQ(map_struct_find_by_filename("beta.map"), nullptr);
    EXPECT_EQ(map_struct_find_by_name("Beta.Map"), &map_array[4]);
    EXPECT_EQ(map_struct_find_by_name("alpha.map"), &map_array[2]);
    // An empty name must not match the slots that hold no map.
    EXPECT_EQ(map_struct_find_by_name(""), nullptr);
    EXPECT_EQ(map_struct_find_by_name("gamma.map"), nullptr);
    EXPECT_EQ(map_struct_find_empty(), &map_array[0]);
    EXPECT_EQ(map_by_slot(-1), nullptr);
    EXPECT_EQ(map_by_slot(MAP_MAX), nullptr);
    EXPECT_EQ(map_by_slot(63), &map_array[63]);
}

TEST_F(MapTable, CellAccessInsideAndPseudoValuesOutside) {
    map_struct *map = map_test_fill(0, "cells.map", 4, 3, 5);
    map->sealevel = 2;
    // x fastest, then y, then z.
    map->data[1 + 4 * (2 + 3 * 4)] = 42;
    // The cell index is x + dimension_x * (y + dimension_y * z), so (1, 2, 4) on a 4x3x5 map is 1
    // + 4 * (2 + 3 * 4) = 57.
    EXPECT_EQ(map_get(map, 1, 2, 4), 42);
    EXPECT_EQ(map_get_block_pointer(map, 1, 2, 4), map->data + 1 + 4 * (2 + 3 * 4));

    struct outside_case {
        int x, y, z, expected;
    };
    // Outside the map, reads give 257 below sea level and 256 at or above it, using z alone. So
    // {-1, 0, 0} gives 257 and {4, 2, 3} gives 256, and {0, 0, 5}, one past the top, gives 256.
    // For every such case the pointer is null and the write is refused. The 1 << 30 case checks
    // that large coordinates do not wrap into range.
    static const outside_case cases[] = {
        {-1, 0, 0, 257}, {4, 0, 1, 257},  {0, -1, 1, 257},
        {0, 3, 0, 257},  {-1, 0, 2, 256}, {4, 2, 3, 256},
        {0, 0, 5, 256},  {0, 0, -1, 257}, {1 << 30, 1 << 30, 1, 257},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << "," << c.z);
        EXPECT_EQ(map_get(map, c.x, c.y, c.z), c.expected);
        EXPECT_EQ(map_get_block_pointer(map, c.x, c.y, c.z), nullptr);
        EXPECT_EQ(map_modify(map, c.x, c.y, c.z, 5), 0);
    }
    // A null map has no sea level and answers 256.
    EXPECT_EQ(map_get(nullptr, 0, 0, 0), 256);
}

// save_counter marks a map as changed. A write that is accepted moves it from 0 to 1. Writing 0 or
// a pseudo-value is refused and leaves both the cell and the counter unchanged. map_set_modified
// raises the counter on its own.
TEST_F(MapTable, ModifySetsTheCellAndMarksTheMapChanged) {
    map_struct *map = map_test_fill(0, "edit.map", 3, 3, 3);
    map->save_counter = 0;
    EXPECT_EQ(map_modify(map, 2, 1, 0, 17), 1);
    EXPECT_EQ(map_get(map, 2, 1, 0), 17);
    EXPECT_EQ(map->save_counter, 1);
    map->save_counter = 0;
    EXPECT_EQ(map_modify(map, 2, 1, 0, 0), 0);   // 0 is no block
    EXPECT_EQ(map_modify(map, 2, 1, 0, 256), 0); // nor are the pseudo-values
    EXPECT_EQ(map_get(map, 2, 1, 0), 17);
    EXPECT_EQ(map->save_counter, 0);
    map_set_modified(map, 0, 0);
    EXPECT_EQ(map->save_counter, 1);
}

// The slot has dimensions but no cells and is not active. Inside its bounds it still answers by
// sea level, as outside a map: z 1 gives 257 and z 3 gives 256. Writes are refused.
TEST_F(MapTable, UnloadedMapAnswersOutsideEverywhere) {
    map_struct *map = &map_array[0];
    map->dimension_x = map->dimension_y = map->dimension_z = 4;
    map->sealevel = 2;
    EXPECT_EQ(map_get(map, 1, 1, 1), 257);
    EXPECT_EQ(map_get(map, 1, 1, 3), 256);
    EXPECT_EQ(map_modify(map, 1, 1, 1, 3), 0);
}

TEST_F(MapTable, ViolenceFlag) {
    EXPECT_EQ(map_violence_allowed(nullptr), 0);
    EXPECT_EQ(map_violence_allowed(&map_array[0]), 0);
    map_array[0].violence = 1;
    EXPECT_EQ(map_violence_allowed(&map_array[0]), 1);
}

// Slot 0 is marked active, so creation must pick slot 1. The spawn_u set beforehand survives
// creation and is written to the file. Creation only writes the file: the slot stays inactive with
// no cells. The spawn x and y are the centre of 6x5, with 5 / 2 giving 2.
TEST_F(MapTable, CreatedMapHasItsLayersSealevelAndSpawn) {
    map_array[0].active = 1; // the first free slot is used
    map_array[1].spawn_u = 45.0f;
    int slot = map_create_with_blocks("flat.map", 6, 5, 8, 3, "textures", 20, 21, 22);
    ASSERT_EQ(slot, 1);
    map_struct *map = &map_array[1];
    EXPECT_EQ(map->active, 0);
    EXPECT_EQ(map->data, nullptr); // the caller loads the file
    EXPECT_STREQ(map->file, "flat.map");
    EXPECT_STREQ(map->minimum_build_rank_name, "guest");
    EXPECT_STREQ(map->block_palette_name, "textures");
    EXPECT_EQ(map->spawn_x, 3.0f);
    EXPECT_EQ(map->spawn_y, 2.0f);
    EXPECT_EQ(map->spawn_z, 27.0f);
    EXPECT_EQ(map->spawn_u, 45.0f);
    EXPECT_TRUE(log_has("Creating map file 'flat.map' [6x5x8]"));

    // Reading the file back into another slot shows what was written. With sea level 3, layers 0
    // and 1 hold the dirt block 20, layer 2 holds the grass block 21, and every higher layer holds
    // 255.
    map_struct *loaded = &map_array[2];
    ASSERT_EQ(map_file_read(loaded, "flat.map"), 1);
    EXPECT_EQ(loaded->sealevel, 3);
    EXPECT_EQ(loaded->dirt_block, 20);
    EXPECT_EQ(loaded->grass_block, 21);
    EXPECT_EQ(loaded->border_block, 22);
    EXPECT_FLOAT_EQ(loaded->scale, 0.1f);
    EXPECT_EQ(loaded->map_journal, 0);
    EXPECT_EQ(loaded->spawn_z, 27.0f);
    EXPECT_FLOAT_EQ(loaded->spawn_u, 45.0f);
    for (int z = 0; z < 8; z++) {
        int expected = z < 2 ? 20 : (z == 2 ? 21 : 255);
        for (int y = 0; y < 5; y++) {
            for (int x = 0; x < 6; x++) {
                ASSERT_EQ(map_get(loaded, x, y, z), expected) << x << "," << y << "," << z;
            }
        }
    }
}

// With sea level s, layer s - 1 gets the top block, the layers below get the fill block, and the
// layers above get 255. Sea levels 0 and 1 both put the top block at layer 0. Sea level 4 equals
// the depth, so the top block lands on layer 3. Sea level 9 leaves no top layer inside the map, so
// every layer is fill.
TEST_F(MapTable, GeneratedLayersAtTheEdges) {
    struct layer_case {
        const char *name;
        int sealevel;
        int layers[4]; // expected block of layers 0..3 with fill 2, top 3, air 255
    };
    static const layer_case cases[] = {
        {"sea level 0", 0, {3, 255, 255, 255}},       {"sea level 1", 1, {3, 255, 255, 255}},
        {"sea level 2", 2, {2, 3, 255, 255}},         {"sea level at the top", 4, {2, 2, 2, 3}},
        {"sea level above the map", 9, {2, 2, 2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same slot is generated again in each case, so each case's cells replace the previous
        // case's cells.
        map_struct *map = &map_array[0];
        _strncpy(map->file, "layers.map", sizeof map->file);
        map->dimension_x = 2;
        map->dimension_y = 3;
        map->dimension_z = 4;
        map->sealevel = c.sealevel;
        ASSERT_EQ(map_generate(map, 255, 2, 3), 1);
        EXPECT_EQ(map->save_counter, 0); // saved right away
        ASSERT_TRUE(std::filesystem::exists("maps/layers.map"));
        for (int z = 0; z < 4; z++) {
            EXPECT_EQ(map_get(map, 1, 2, z), c.layers[z]) << "layer " << z;
            EXPECT_EQ(map_get(map, 0, 0, z), c.layers[z]) << "layer " << z;
        }
    }
}

// Refused requests: a name that climbs out of maps, a zero size, a width of 70000, a cell count of
// 65535 cubed, and a negative sea level. None of them may leave a file behind.
TEST_F(MapTable, CreateRefusesBadRequests) {
    EXPECT_EQ(map_create_with_blocks("../up.map", 4, 4, 4, 1, "textures", 1, 2, 3), -1);
    EXPECT_EQ(map_create_with_blocks("zero.map", 4, 0, 4, 1, "textures", 1, 2, 3), -1);
    EXPECT_EQ(map_create_with_blocks("wide.map", 70000, 4, 4, 1, "textures", 1, 2, 3), -1);
    EXPECT_EQ(map_create_with_blocks("huge.map", 65535, 65535, 65535, 1, "textures", 1, 2, 3), -1);
    EXPECT_EQ(map_create_with_blocks("deep.map", 4, 4, 4, -1, "textures", 1, 2, 3), -1);
    EXPECT_FALSE(std::filesystem::exists("maps/zero.map"));
    // A map that could not be written is no map: there is nothing for the caller to load.
    std::filesystem::create_directory("maps/.unwritable.map");
    // A directory placed on the hidden sibling name makes the save fail. The slot must then come
    // back cleared, with no name and no cells.
    EXPECT_EQ(map_create_with_blocks("unwritable.map", 4, 4, 4, 1, "textures", 1, 2, 3), -1);
    EXPECT_STREQ(map_array[0].file, "");
    EXPECT_EQ(map_array[0].data, nullptr);
    // Without any palette there are no ground blocks to build with.
    EXPECT_EQ(map_create("nopalette.map", 4, 4, 4, 1), -1);
    EXPECT_TRUE(log_has("map_create: No block palettes are defined; map not created."));
}

// With every slot active, both create forms must fail before any file is written.
TEST_F(MapTable, CreateWithAFullTableReturnsNone) {
    for (auto &map : map_array) {
        map.active = 1;
    }
    EXPECT_EQ(map_create("full.map", 4, 4, 4, 1), -1);
    EXPECT_EQ(map_create_with_blocks("full.map", 4, 4, 4, 1, "textures", 1, 2, 3), -1);
    EXPECT_TRUE(log_has("Map table is full.  Please unload a map first."));
    EXPECT_FALSE(std::filesystem::exists("maps/full.map"));
}

// Only a map that is both active and has a nonzero save_counter is saved. Its counter returns to
// 0. The inactive map is skipped even though its counter is 1.
TEST_F(MapTable, DiskSyncSavesOnlyChangedMaps) {
    map_struct *changed = map_test_fill(0, "changed.map", 2, 2, 2);
    map_struct *unchanged = map_test_fill(1, "unchanged.map", 2, 2, 2);
    map_struct *inactive = map_test_fill(2, "inactive.map", 2, 2, 2);
    changed->save_counter = 1;
    unchanged->save_counter = 0;
    inactive->save_counter = 1;
    inactive->active = 0;
    map_disk_sync();
    EXPECT_TRUE(std::filesystem::exists("maps/changed.map"));
    EXPECT_FALSE(std::filesystem::exists("maps/unchanged.map"));
    EXPECT_FALSE(std::filesystem::exists("maps/inactive.map"));
    EXPECT_EQ(changed->save_counter, 0);
    EXPECT_TRUE(log_has("save map changed.map"));
    EXPECT_FALSE(log_has("save map unchanged.map"));
}

// A save goes through the hidden sibling file, so a directory on that name makes it fail. The
// counter then stays at 1, and the next sync tries again and succeeds.
TEST_F(MapTable, DiskSyncRetriesAFailedSave) {
    map_struct *map = map_test_fill(0, "retry.map", 2, 2, 2);
    map->save_counter = 1;
    std::filesystem::create_directory("maps/.retry.map"); // blocks the hidden sibling
    map_disk_sync();
    EXPECT_EQ(map->save_counter, 1);
    std::filesystem::remove("maps/.retry.map");
    map_disk_sync();
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_TRUE(std::filesystem::exists("maps/retry.map"));
}

// Unload saves the map whatever its counter and frees exactly one allocation, the block array. It
// then clears the name, so name lookup no longer finds the map. The slot keeps its sea level of 2.
TEST_F(MapTable, UnloadSavesFreesAndFreesTheSlot) {
    map_struct *map = map_test_fill(3, "gone.map", 2, 2, 2);
    map->save_counter = 0; // unload saves even an unchanged map
    int blocks = alloc_count();
    EXPECT_EQ(map_unload(map), 1);
    EXPECT_TRUE(std::filesystem::exists("maps/gone.map"));
    EXPECT_EQ(map->active, 0);
    EXPECT_EQ(map->data, nullptr);
    EXPECT_STREQ(map->file, "");
    EXPECT_EQ(alloc_count(), blocks - 1);
    EXPECT_EQ(map_struct_find_by_name("gone.map"), nullptr);
    EXPECT_EQ(map_get(map, 0, 0, 0), 257); // below sea level 2: ground outside any map
    EXPECT_EQ(map_get(map, 0, 0, 2), 256);
}

// A failed save makes unload return 0 and keep the map loaded, so edits that were not saved are
// not dropped.
TEST_F(MapTable, UnloadKeepsAMapThatCannotBeSaved) {
    map_struct *map = map_test_fill(0, "stuck.map", 2, 2, 2);
    std::filesystem::create_directory("maps/.stuck.map");
    EXPECT_EQ(map_unload(map), 0);
    EXPECT_EQ(map->active, 1);
    EXPECT_NE(map->data, nullptr);
    EXPECT_STREQ(map->file, "stuck.map");
}

TEST_F(MapTable, UnloadMovesPlayersAwayWhateverTheirTransfers) {
    struct session_case {
        const char *name;
        int mode;
        int transfer; // a map transfer of this map still runs for the session
        int mode_after;
    };
    // With no other map loaded, the players on it are disconnected. A transfer delivers a
    // compressed snapshot and never reads the block array, so it does not hold the unload up.
    static const session_case cases[] = {
        {"player in game", MODE_CONNECTED, 0, MODE_DISCONNECTING},
        {"player switching map", MODE_SWITCHING_MAP, 0, MODE_DISCONNECTING},
        {"disconnecting while its map transfer still runs", MODE_DISCONNECTING, 1, MODE_DISCONNECTING},
        {"disconnecting, transfer over", MODE_DISCONNECTING, 0, MODE_DISCONNECTING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a cleared table, because the previous case unloaded slot 0 and
        // left session 9 pointing at it.
        map_release_all();
        map_initialize();
        map_struct *map = map_test_fill(0, "busy.map", 2, 2, 2);
        user[9] = user_struct{};
        user[9].index = 9;
        user[9].map = map;
        user[9].current_mode = c.mode;
        d_map_compress_send[9].live = c.transfer;
        d_map_compress_send[9].map = map;
        EXPECT_EQ(map_unload(map), 1);
        EXPECT_EQ(map->active, 0);
        EXPECT_EQ(map->data, nullptr);
        EXPECT_EQ(user[9].current_mode, c.mode_after);
        // Clears session 9's transfer state so that the next case's live flag starts from its own
        // value.
        map_compress_deallocate(&user[9]);
    }
    // Leaves session 9 empty for the tests that run after this one.
    user[9] = user_struct{};
}

TEST_F(MapTable, ReloadRefusedWhileTheMapIsBeingSent) {
    map_struct *map = map_test_fill(0, "sending.map", 2, 2, 2);
    // The save puts the file on disk, so the only reason for the reload to be refused is the live
    // transfer of this map to session 4. The unchanged data pointer shows the block array was
    // neither freed nor replaced.
    ASSERT_EQ(map_save(map), 1);
    uint8_t *blocks = map->data;
    user[4] = user_struct{};
    user[4].index = 4;
    user[4].map = map;
    user[4].current_mode = MODE_CONNECTING;
    d_map_compress_send[4].live = 1;
    d_map_compress_send[4].map = map;
    EXPECT_EQ(map_load_file(0, "sending.map"), 0);
    EXPECT_EQ(map->data, blocks);
    EXPECT_EQ(map->active, 1);
    map_compress_deallocate(&user[4]);
    user[4] = user_struct{};
}

// Closing saves every active map, including one whose counter is 0.
TEST_F(MapTable, CloseAllSavesEveryActiveMap) {
    map_test_fill(0, "one.map", 2, 2, 2)->save_counter = 0;
    map_test_fill(5, "two.map", 2, 2, 2)->save_counter = 1;
    map_close_all();
    EXPECT_TRUE(std::filesystem::exists("maps/one.map"));
    EXPECT_TRUE(std::filesystem::exists("maps/two.map"));
}

// Slots outside 0 through MAP_MAX - 1 are refused. A file that does not exist also fails and
// leaves the slot inactive.
TEST_F(MapTable, LoadFileRejectsSlotsOutsideTheTable) {
    EXPECT_EQ(map_load_file(-1, "x.map"), 0);
    EXPECT_EQ(map_load_file(MAP_MAX, "x.map"), 0);
    EXPECT_EQ(map_load_file(0, "absent.map"), 0);
    EXPECT_EQ(map_array[0].active, 0);
}

} // namespace
