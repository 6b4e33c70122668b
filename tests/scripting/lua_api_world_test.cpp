// The script functions about maps, palettes, ranks and the server, run through a real
// interpreter: a table of calls per group (good calls, wrong types, unknown maps and ranks,
// extra leading arguments) checked for the result, the log and the effect.
#include "lua_api_support.h"

#include <unistd.h>

#include <ctime>

#include "server/map_server.h"
#include "users/user_record.h"

namespace {

using bytes = std::vector<uint8_t>;

// Adds nothing to LuaApiFixture; each test below uses the fixture's loaded map, its two connected
// users, rank table and helpers such as run_cases, call and run.
class LuaApiWorld : public LuaApiFixture {};

// ---- Map fields ---------------------------------------------------------------------------------

TEST_F(LuaApiWorld, MapFields) {
    // Rows run in order, so a get can see an earlier set. An expected "N|type:value" gives the
    // count of returned values and then each one; a bare "0" means nothing came back, which is how
    // a failed argument check shows. The map is found by id, by numeric text ('0') or by file name
    // in any case ('EDIT.MAP'). Scale is held to 0.1..1.0: setting 5 reads back as 1, and 0.01
    // reads back as 0.1 stored as a float and widened (0.10000000149012).
    run_cases({
        {"return zav_map_get(0, 'dimension.x')", "1|number:16", "lua_map_get"},
        {"return zav_map_get(0, 'dimension.z')", "1|number:8", ""},
        {"return zav_map_get('0', 'file')", "1|string:edit.map", ""},
        {"return zav_map_get(0, 'build_rank_name')", "1|string:guest", ""},
        {"return zav_map_get(0, 'block_palette_name')", "1|string:textures", ""},
        {"return zav_map_get(0, 'scale')", "1|number:0.5", ""},
        // The snapshot's spelling is not a field here.
        {"return zav_map_get(0, 'dimension_x')", "0", "lua_map_get: dimension_x is unknown."},
        {"return zav_map_get(5, 'file')", "0", "lua_map_get: map id 5 is not loaded."},
        {"return zav_map_get(64, 'file')", "0", "lua_map_get: map id 64 is not loaded."},
        {"return zav_map_get('zero', 'file')", "0", "lua_map_get: Parameter 0 must be a number"},

        {"return zav_map_set('EDIT.MAP', 'scale', 5)", "1|number:1", "lua_map_set"},
        {"return zav_map_get(0, 'scale')", "1|number:1", ""},
        {"return zav_map_set('edit.map', 'scale', 0.01)", "1|number:1", ""},
        {"return zav_map_get(0, 'scale')", "1|number:0.10000000149012", ""},
        {"return zav_map_set('edit.map', 'sealevel', '7 and more')", "1|number:1", ""},
        {"return zav_map_set('edit.map', 'spawn_x', '12.5')", "1|number:1", ""},
        {"return zav_map_set('edit.map', 'build_rank_name', 'member')", "1|number:1", ""},
        {"return zav_map_set('edit.map', 'bogus', 1)", "1|number:0", "lua_map_set: Unknown variable [bogus]"},
        {"return zav_map_set('edit.map', 'file', '../escape.map')", "1|number:0",
         "lua_map_set: [../escape.map] is not a valid map file name"},
        {"return zav_map_set('other.map', 'scale', 1)", "0", "lua_map_set: The map file other.map is not loaded."},
        // A value that is neither a number nor a string fails the call.
        {"return zav_map_set('edit.map', 'sealevel', {})", "0",
         "lua_map_set: Parameter 2 is not a valid value: it must be a number or a string"},
    });
    // '7 and more' was stored as 7, so only the leading number of a text value counts.
    EXPECT_EQ(map->sealevel, 7);
    EXPECT_FLOAT_EQ(map->spawn_x, 12.5f);
    // Setting the rank by name also points minimum_build_rank at the matching entry of the rank
    // table, as the next check shows.
    EXPECT_STREQ(map->minimum_build_rank_name, "member");
    EXPECT_EQ(map->minimum_build_rank, &rank[EDIT_RANK_MEMBER]);
    // A nonzero save_counter marks the map as changed.
    EXPECT_NE(map->save_counter, 0); // the next save keeps the changes
}

// ---- Cells --------------------------------------------------------------------------------------

TEST_F(LuaApiWorld, ReadingAndSettingCells) {
    // Both users' output is emptied first, so that sent() below sees only the packets caused by
    // these rows.
    output_clear(alice);
    output_clear(bob);
    // Coordinates past an edge (z 5, z 9, x -1) still answer a number rather than failing, and
    // each case gives its own value. An extra table before the map name is skipped. For
    // modify_block, an x of 40 on a 16-wide map answers 0 without a log line. An unresolved first
    // argument answers 0 with the map-file message, and a block given as text fails the whole
    // call.
    run_cases({
        {"return zav_map_get_block('edit.map', 3, 3, 0)", "1|number:3", "lua_map_get_block  3x3x0"},
        {"return zav_map_get_block('edit.map', 3, 3, 1)", "1|number:2", ""},
        {"return zav_map_get_block('edit.map', 3, 3, 5)", "1|number:255", ""},
        {"return zav_map_get_block('edit.map', -1, 3, 0)", "1|number:257", ""},
        {"return zav_map_get_block('edit.map', 3, 3, 9)", "1|number:256", ""},
        {"return zav_map_get_block('gone.map', 1, 1, 1)", "0", "lua_map_get_block: The map file gone.map is not loaded."},
        {"return zav_map_get_block({}, 'edit.map', 3, 3, 0)", "1|number:3", ""}, // extra leading argument
        {"return zav_map_modify_block('bob', 4, 5, 3, 1)", "1|number:1", "lua_map_modify_block"},
        {"return zav_map_modify_block('bob', 40, 5, 3, 1)", "1|number:0", ""},
        {"return zav_map_modify_block('ghost', 4, 5, 3, 1)", "1|number:0",
         "lua_map_modify_block: map file ghost is not loaded."},
        {"return zav_map_modify_block('bob', 4, 5, 3, 'stone')", "0", "lua_map_modify_block: Parameter 4 must be a number"},
    });
    // Block number 1 from the modify row lands as EDIT_STONE.
    EXPECT_EQ(map_get(map, 4, 5, 3), EDIT_STONE);
    // The expected packet is built with the same packet_map_modify the server uses, so the byte
    // comparison checks the exact frame. Each user must have received it once and nothing else of
    // that type.
    bytes echo = packet_test::packet_bytes(packet_map_modify(4, 5, 3, EDIT_STONE, 0));
    EXPECT_EQ(sent(alice, PACKET_MAP_MODIFY), std::vector<bytes>{echo});
    EXPECT_EQ(sent(bob, PACKET_MAP_MODIFY), std::vector<bytes>{echo});
}

// The arguments are map, x1, y1, z1, x2, y2, z2, old block, new block, and the far ends are
// exclusive. For example, x 2..5 covers x 2, 3 and 4, and y 0..2 covers y 0 and 1.
TEST_F(LuaApiWorld, ReplacingBlocks) {
    // The grass layer (z = 1) of column x = 2..4, y = 0..1 becomes stone.
    EXPECT_EQ(call("zav_map_replace_block('edit.map', 2, 0, 1, 5, 2, 2, 'grass', 'stone')"), "1|number:1");
    // Checks every x of the 16-wide map and y 0..2 on layer 1, so cells just outside the box must
    // still be grass.
    for (int x = 0; x < 16; x++)
        for (int y = 0; y < 3; y++)
            EXPECT_EQ(map_get(map, x, y, 1), (x >= 2 && x < 5 && y < 2) ? EDIT_STONE : EDIT_GRASS) << x << "," << y;
    // x2 below x1: x1 is the only x; x2 equal to x1: nothing.
    EXPECT_EQ(call("zav_map_replace_block('edit.map', 9, 0, 1, 3, 1, 2, 2, 1)"), "1|number:1");
    EXPECT_EQ(map_get(map, 9, 0, 1), EDIT_STONE);
    EXPECT_EQ(map_get(map, 8, 0, 1), EDIT_GRASS);
    EXPECT_EQ(map_get(map, 10, 0, 1), EDIT_GRASS);
    // With x1 = x2 = 11 the range is empty and nothing changes, yet the call still answers 1.
    EXPECT_EQ(call("zav_map_replace_block('edit.map', 11, 0, 1, 11, 1, 2, 2, 1)"), "1|number:1");
    EXPECT_EQ(map_get(map, 11, 0, 1), EDIT_GRASS);
    // Ends beyond the map are held to it.
    EXPECT_EQ(call("zav_map_replace_block('edit.map', 14, 15, 1, 99, 99, 2, 'GRASS', 4)"), "1|number:1");
    EXPECT_EQ(map_get(map, 15, 15, 1), 4);
    // An unknown name only logs and falls back to block 1. An empty text resolves to block 0 and
    // is refused with a 0 answer, and a non-number coordinate fails the call outright.
    run_cases({
        {"return zav_map_replace_block('edit.map', 0, 0, 0, 1, 1, 1, 'nothing', 1)", "1|number:1",
         "block_by_description: unable to match nothing"}, // an unknown name gives block 1
        // Only a text that comes out as block 0 (the nameless block) is refused.
        {"return zav_map_replace_block('edit.map', 0, 0, 0, 1, 1, 1, '', 1)", "1|number:0",
         "lua_map_replace_block: old:  is not a known block name, or number."},
        {"return zav_map_replace_block('edit.map', 0, 0, 0, 1, 1, 1, 1, '')", "1|number:0",
         "lua_map_replace_block: new:  is not a known block name, or number."},
        {"return zav_map_replace_block('gone.map', 0, 0, 0, 1, 1, 1, 1, 2)", "1|number:0",
         "lua_map_replace_block: Map gone.map is not loaded."},
        {"return zav_map_replace_block('edit.map', 0, 0, 0, 1, 1, 'z', 1, 2)", "0",
         "lua_map_replace_block: Parameter 6 must be a number"},
    });
}

// Clearing the first user's output lets the later check see only frames sent by the sphere draw.
TEST_F(LuaApiWorld, DrawingASphere) {
    output_clear(alice);
    // Centre 8,8,4 with radius 2 and block 1, so the centre and a cell one step away become stone.
    EXPECT_EQ(call("zav_map_draw_sphere('edit.map', 8, 8, 4, 2, 1)"), "1|number:1");
    EXPECT_EQ(map_get(map, 8, 8, 4), EDIT_STONE);
    EXPECT_EQ(map_get(map, 7, 8, 4), EDIT_STONE);
    // 8,8,7 is three cells above the centre, beyond radius 2, so it stays air.
    EXPECT_EQ(map_get(map, 8, 8, 7), EDIT_AIR);
    EXPECT_FALSE(frames_of(alice, PACKET_MAP_DATA).empty()); // the players see it as a region update
    // Drawing from a script must not move the console user off its map.
    EXPECT_EQ(user[0].map, map);                             // the console itself did not move
    run_cases({
        {"return zav_map_draw_sphere('gone.map', 1, 1, 1, 1, 1)", "1|number:0",
         "lua_map_draw_sphere: map file gone.map is not loaded"},
        {"return zav_map_draw_sphere('edit.map', 1, 1, 1, 'r', 1)", "0", "lua_map_draw_sphere: Parameter 4 must be a number"},
    });
}

TEST_F(LuaApiWorld, Regions) {
    // Puts stone at 1,1,2 so that the saved piece holds something to find after it is copied.
    ASSERT_EQ(map_modify(map, 1, 1, 2, EDIT_STONE), 1);
    // The box 0..3 is saved and loaded at 8..11, so the stone at 1,1,2 should reappear at 9,9,2.
    // Names that climb out with '..', absolute paths and absent files all answer 0.
    run_cases({
        {"return zav_map_region_save('piece.region', 'edit.map', 0, 0, 0, 3, 3, 3)", "1|number:1", "lua_map_region_save"},
        {"return zav_map_region_load('piece.region', 'edit.map', 8, 8, 0, 11, 11, 3)", "1|number:1", "lua_map_region_load"},
        {"return zav_map_region_save('piece.region', 'gone.map', 0, 0, 0, 3, 3, 3)", "1|number:0",
         "lua_map_region_save: Source map gone.map is not loaded."},
        // The destination map is the second string, and the message names it.
        {"return zav_map_region_load('piece.region', 'gone.map', 0, 0, 0, 3, 3, 3)", "1|number:0",
         "lua_map_region_load: destination map gone.map is not loaded."},
        // Region names name a file in the map directory.
        {"return zav_map_region_save('../piece.region', 'edit.map', 0, 0, 0, 3, 3, 3)", "1|number:0", ""},
        {"return zav_map_region_load('/etc/passwd', 'edit.map', 0, 0, 0, 3, 3, 3)", "1|number:0", ""},
        {"return zav_map_region_load('absent.region', 'edit.map', 0, 0, 0, 3, 3, 3)", "1|number:0", ""},
    });
    // The region file is written inside maps/ and not in the working directory.
    EXPECT_TRUE(std::filesystem::exists("maps/piece.region"));
    EXPECT_FALSE(std::filesystem::exists("piece.region"));
    EXPECT_EQ(map_get(map, 9, 9, 2), EDIT_STONE);
}

// ---- Loading, creating, unloading -------------------------------------------------------------

TEST_F(LuaApiWorld, CreatingLoadingAndUnloadingMaps) {
    // The arguments are name, x, y, z, ground height, scale, lower block, top block and an area
    // flag. Scale 2.0 is lowered to 1.0 and 0.01 raised to 0.1, each with a log line, while the
    // call still succeeds. A second create of the same name, a name with '..', a 70000-wide map
    // and a 40 by 40 area map are all refused.
    run_cases({
        {"return zav_map_create('new.map', 32, 24, 16, 4, 2.0, 'dirt', 'grass', 0)", "1|number:1",
         "map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0"},
        {"return zav_map_create('new.map', 32, 24, 16, 4, 1.0, 'dirt', 'grass', 0)", "1|number:0", "exists already"},
        {"return zav_map_create('low.map', 16, 16, 8, 2, 0.01, 'stone', 'sand', 0)", "1|number:1",
         "map_create: map scale must be at least 0.1.  Defaulting to 0.1"},
        {"return zav_map_create('../out.map', 16, 16, 8, 2, 1, 'dirt', 'grass', 0)", "1|number:0",
         "map_create: [../out.map] is not a valid map file name"},
        {"return zav_map_create('huge.map', 70000, 16, 8, 2, 1, 'dirt', 'grass', 0)", "1|number:0", "can't be made"},
        {"return zav_map_create('plots', 300, 300, 70, 4, 0.5, 'dirt', 'grass', 1)", "1|number:1",
         "Map plots has been created.  Use /map_load \"plots\" to load it."},
        {"return zav_map_create('tiny_plots', 40, 40, 64, 4, 0.5, 'dirt', 'grass', 1)", "1|number:0", "can't be made"},
    });
    EXPECT_TRUE(std::filesystem::exists("maps/new.map"));
    EXPECT_TRUE(std::filesystem::exists("areas/plots/properties"));
    EXPECT_FALSE(std::filesystem::exists("out.map"));
    // Creating writes files only, so the edit map stays the single active one.
    EXPECT_EQ(map_count_active(), 1); // created, not loaded
    // Every other slot of the map table must still be empty, with no data and no file name.
    for (const map_struct &slot : map_array) {
        if (&slot == map) continue;
        EXPECT_EQ(slot.data, nullptr);
        EXPECT_EQ(slot.file[0], '\0');
    }

    // The created map as written: scale held to 1.0, spawn above sea level, the ground blocks.
    auto created = std::make_unique<map_struct>();
    // The new map is read back from disk outside the map table, so this test must free what the
    // read allocated.
    ASSERT_EQ(map_file_read(created.get(), "new.map"), 1);
    EXPECT_EQ(created->dimension_x, 32);
    EXPECT_EQ(created->dimension_y, 24);
    EXPECT_FLOAT_EQ(created->scale, 1.0f);
    // spawn_x is half of the 32-cell width.
    EXPECT_FLOAT_EQ(created->spawn_x, 16.0f);
    // The spawn sits 1.6 above the cell over the ground height of 4 (4 + 1 + 1.6 = 6.6).
    EXPECT_FLOAT_EQ(created->spawn_z, 4 + 1 + 1.6f);
    EXPECT_EQ(created->data[0], EDIT_DIRT);
    // Index 3 * 32 * 24 = 2304 is the first cell of layer z = 3, the top ground layer for a height
    // of 4, so it holds the top block, while index 0 holds the lower block.
    EXPECT_EQ(created->data[3 * 32 * 24], EDIT_GRASS);
    EXPECT_STREQ(created->minimum_build_rank_name, "guest");
    // The data and journal belong to this local struct and not to the map table, so they are
    // released here.
    _free(created->data);
    if (created->journal_file) fclose(created->journal_file);
    // The area map: 5 x 5 plots of (300 - 48) / 5 cells, sizes rounded down to 32.
    auto plots = std::make_unique<map_struct>();
    // area_map is set before the read so that the file is read as an area map.
    plots->area_map = 1;
    ASSERT_EQ(map_file_read(plots.get(), "plots"), 1);
    // With six borders of 8, the plot width is (300 - 48) / 5 = 50.4, cut to 50 by integer
    // division.
    EXPECT_EQ(plots->area_x, 50);
    // 8 * 6 + 5 * 50 = 298, and rounding down to a multiple of 32 gives 9 * 32 = 288.
    EXPECT_EQ(plots->dimension_x, 288); // 8 * 6 + 5 * 50 = 298
    // A requested height of 70 rounds down to 2 * 32 = 64.
    EXPECT_EQ(plots->dimension_z, 64);
    EXPECT_EQ(plots->area_num_x, 5);
    EXPECT_EQ(plots->area_border_size, 8);
    if (plots->data) _free(plots->data);

    // The sole loaded map cannot be unloaded, and the call fails. After new.map is loaded it takes
    // id 1. A load that fails or is refused still answers 1 and is seen only in the log.
    run_cases({
        {"return zav_map_unload('edit.map')", "0", "lua_map_unload: I can't unload the only loaded map."},
        {"return zav_map_load('new.map')", "1|number:1", "lua_map_load"},
        {"return zav_map_load('missing.map')", "1|number:1", ""}, // a failed load still answers 1
        {"return zav_map_load('../new.map')", "1|number:1", "is not a valid map file name"},
        {"return zav_map_get(1, 'file')", "1|string:new.map", ""},
        {"return zav_map_unload('nothing.map')", "1|number:0", "There is no loaded map with the filename [nothing.map]"},
        {"return zav_map_sync()", "1|number:1", "lua_map_sync"},
    });
    EXPECT_EQ(map_count_active(), 2);
    // Unloading moves the console (and the players) off the map first.
    user[0].map = &map_array[1];
    // The file name is matched in any case.
    EXPECT_EQ(call("zav_map_unload('NEW.MAP')"), "1|number:1");
    EXPECT_EQ(map_count_active(), 1);
    EXPECT_EQ(user[0].map, map);
}

TEST_F(LuaApiWorld, TheMapTableFull) {
    // Marking slots 1 and up as active fills the table without loading real maps.
    for (int slot = 1; slot < MAP_MAX; slot++) map_array[static_cast<size_t>(slot)].active = 1;
    run_cases({
        {"return zav_map_create('full.map', 16, 16, 8, 2, 1, 'dirt', 'grass', 0)", "1|number:0",
         "map_create: Map table is full.  Please unload a map first."},
        {"return zav_map_load('full.map')", "1|number:0", "Map full.map could not be loaded."},
    });
    // The flags are cleared again so that the fixture's teardown sees only the one real map.
    for (int slot = 1; slot < MAP_MAX; slot++) map_array[static_cast<size_t>(slot)].active = 0;
}

TEST_F(LuaApiWorld, Palettes) {
    // The palette directory name is checked first, so '../textures' is refused before any lookup.
    run_cases({
        {"return zav_palette_load('textures')", "1|number:1", "lua_map_palette_load"},
        {"return zav_palette_load('nowhere')", "1|number:0", ""},
        {"return zav_palette_load('../textures')", "1|number:0", "is not a valid palette directory name"},
        {"return zav_palette_load({})", "0", "lua_map_palette_load: Parameter 0 must be a string"},
    });
}

// ---- Ranks --------------------------------------------------------------------------------------

TEST_F(LuaApiWorld, Ranks) {
    // The expected limit for 'operator' comes from calling the C function directly, so the script
    // row only has to match it.
    int operator_level = -1;
    ASSERT_TRUE(rank_struct_promote_limits(&rank[3], &operator_level));
    // The row checks show how the rank functions behave. Rank names match in any case, an unknown
    // name gives id -1, and the compare call answers 1 when the first rank is the higher one.
    // variable_put returns nothing even when it works. A colour given as number 3 reads back as
    // text, and '1 yes' sets can_fly to 1 by its leading number.
    run_cases({
        {"return zav_user_rank_name_by_highest()", "1|string:owner", "lua_user_rank_name_by_highest"},
        {"return zav_user_rank_id_by_highest()", "1|number:15", ""},
        {"return zav_user_rank_name_by_lowest()", "1|string:twit", ""},
        {"return zav_user_rank_id_by_name('Member')", "1|number:2", ""},
        {"return zav_user_rank_id_by_name('nope')", "1|number:-1", ""},
        {"return zav_user_rank_id_by_name(nil, 'member')", "1|number:2", ""}, // extra leading argument
        {"return zav_user_rank_compare_by_name('admin', 'guest')", "1|number:1", ""},
        {"return zav_user_rank_compare_by_name('guest', 'admin')", "1|number:0", ""},
        {"return zav_user_rank_compare_by_name('guest', {})", "0",
         "lua_user_rank_compare_by_name: Parameter 1 must be a string"},
        {"return zav_user_rank_promote_limits('operator')", "1|number:" + std::to_string(operator_level), ""},
        {"return zav_user_rank_promote_limits('guest')", "1|number:-1", ""},
        {"return zav_user_rank_variable_get('guest', 'NAME')", "1|string:guest", ""},
        {"return zav_user_rank_variable_get('owner', 'id')", "1|number:15", ""},
        {"return zav_user_rank_variable_get('owner', 'color')", "1|string:1", ""},
        {"return zav_user_rank_variable_get('owner', 'can_fly')", "1|number:1", ""},
        {"return zav_user_rank_variable_put('guest', 'color', 3)", "0", "lua_user_rank_variable_put"},
        {"return zav_user_rank_variable_get('guest', 'color')", "1|string:3", ""},
        {"return zav_user_rank_variable_put('guest', 'Can_Fly', '1 yes')", "0", ""},
        {"return zav_user_rank_variable_put('guest', 'transferable', 1)", "0", ""},
        {"return zav_user_rank_variable_get('guest', 'transferable')", "1|number:1", ""},
        {"return zav_user_rank_variable_put('guest', 'promote_to', 'member')", "0", ""},
        {"return zav_user_rank_variable_put('guest', 'name', '')", "0",
         "lua_user_rank_variable_put: a rank name may not be empty"},
        {"return zav_user_rank_variable_put('guest', 'color', {})", "0",
         "lua_user_rank_variable_put: Parameter 2 is not a valid value: it must be a number or a string"},
    });
    // These checks confirm the puts above reached the rank table, and that the refused empty name
    // left 'guest' unchanged.
    EXPECT_EQ(rank[EDIT_RANK_GUEST].can_fly, 1);
    EXPECT_STREQ(rank[EDIT_RANK_GUEST].promote_to, "member");
    EXPECT_STREQ(rank[EDIT_RANK_GUEST].name, "guest");
    EXPECT_EQ(call("zav_lua_user_rank_menu_allowed('owner', 'anything')"), "1|number:1");
    EXPECT_EQ(call("zav_user_rank_command_allowed('owner', 'anything')"), "1|number:1");
    // The guest's answer for 'kick' is taken from rank_command_allowed itself, so the row holds
    // whatever that rank allows.
    EXPECT_EQ(call("zav_user_rank_command_allowed('guest', 'kick')"),
              "1|number:" + std::to_string(rank_command_allowed(&rank[EDIT_RANK_GUEST], "kick")));
}

TEST_F(LuaApiWorld, AnUnknownRankStopsTheScript) {
    // Each entry pairs a call with the log line it must produce. Every one names an unknown rank
    // or an unknown rank variable.
    static const struct {
        const char *code;
        const char *message;
    } cases[] = {
        {"zav_user_rank_promote_limits('nope')", "lua_user_rank_promote_limits: rank nope is unknown."},
        {"zav_lua_user_rank_menu_allowed('nope', 'x')", "lua_user_rank_menu_allowed: rank nope is unknown."},
        {"zav_user_rank_command_allowed('nope', 'x')", "lua_user_rank_command_allowed: rank nope is unknown."},
        {"zav_user_rank_variable_get('nope', 'name')", "lua_user_rank_variable_get: rank nope is unknown."},
        {"zav_user_rank_variable_put('nope', 'name', 'x')", "lua_user_rank_variable_put: rank nope is unknown."},
        {"zav_user_rank_variable_get('guest', 'bogus')", "lua_user_rank_variable_get: variable bogus is unknown."},
        {"zav_user_rank_variable_put('guest', 'bogus', 1)", "lua_user_rank_variable_put: variable bogus is unknown."},
    };
    // SCOPED_TRACE tags any failure with the call that caused it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // In a hook file: the file is stopped, its slot freed, the event not claimed, even
        // though the script caught the error and returned true.
        write_file("lua/ranks.lua", std::string("function zav_global_event_announce()\n"
                                                "  local ok = pcall(function() ") +
                                        c.code +
                                        " end)\n"
                                        "  marker = 'ran on'\n"
                                        "  return true\n"
                                        "end\n");
        // A fresh hook file is written and loaded on each pass, because the previous pass left its
        // slot freed.
        ASSERT_EQ(lua_hookfile_load("ranks.lua"), 1);
        log_reset();
        // The hook answers 0 even though the Lua function returns true, since the error stops the
        // state rather than reaching pcall's handler. The hook slot's name and state are then
        // cleared.
        EXPECT_EQ(lua_hook_call("zav_global_event_announce", nullptr), 0);
        EXPECT_EQ(lua_hookfile[0].name[0], '\0');
        EXPECT_EQ(lua_hookfile[0].state, nullptr);
        std::string log = log_text();
        // The message must appear plain and in brackets, and the stop notice exactly once. The
        // second find starts one past the first hit, so a repeat would be found.
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("Lua died; stopping instance"), std::string::npos);
        EXPECT_NE(log.find(std::string("[") + c.message + "]"), std::string::npos) << log;
        EXPECT_EQ(log.find("Lua died; stopping instance", log.find("Lua died; stopping instance") + 1),
                  std::string::npos)
            << "logged once";
        // In a temporary script: the run fails.
        EXPECT_EQ(run(std::string("return ") + c.code), "<stopped>");
    }
}

// ---- Server -------------------------------------------------------------------------------------

TEST_F(LuaApiWorld, ServerSettings) {
    // Known starting values let the rows below check name, announcement and force flag changes.
    _strncpy(config.name, "Test Server", sizeof config.name);
    config.announce_disabled = 0;
    g_force_announcement = 0;
    // 'port' can neither be read nor set from scripts, and both attempts fail with a bracketed
    // log. A stray leading argument before the name is skipped. Each set returns a value, which
    // the rows check.
    run_cases({
        {"return zav_server_get('name')", "1|string:Test Server", "lua_server_get"},
        {"return zav_server_get('connection_limit')", "1|number:" + std::to_string(config.connection_limit), ""},
        {"return zav_server_get('port')", "0", "[port]"},
        {"return zav_server_get('junk', 'name')", "1|string:Test Server", ""}, // extra leading argument
        {"return zav_server_set('connection_limit', 12)", "1|number:12", "lua_server_set"},
        {"return zav_server_set('announce_disabled', 1)", "1|number:0", ""},
        {"return zav_server_set('announce_disabled', '0')", "1|number:1", ""},
        {"return zav_server_set('restart_deadtime', 300)", "1|number:300", ""},
        {"return zav_server_get('restart_deadtime')", "1|number:44", ""},
        {"return zav_server_set('default_rank_name', 'member')", "1|string:member", ""},
        {"return zav_server_set('port', 5)", "0", "[port]"},
        {"return zav_server_set('name', {})", "0", "lua_server_set: Parameter 1 must be a string"},
    });
    EXPECT_EQ(config.connection_limit, 12);
    EXPECT_EQ(g_force_announcement, 1);
    EXPECT_STREQ(config.default_rank_name, "member");
    // An 80-character name is answered in full, but config.name keeps only the first 62
    // characters.
    std::string long_name(80, 'n');
    EXPECT_EQ(call("zav_server_set('name', '" + long_name + "')"), "1|string:" + long_name);
    EXPECT_EQ(std::string(config.name), std::string(62, 'n'));
}

TEST_F(LuaApiWorld, TheObjectTables) {
    _strncpy(config.name, "Object Server", sizeof config.name);
    config.connection_limit = 8;
    // Object-table errors are printed to standard output, so stdout is captured to check them.
    testing::internal::CaptureStdout();
    // Assignments go through the tables' handlers. A number for name and text for connection_limit
    // are refused with a printed notice, and 9 is accepted. Reads of name, port, [1] and
    // zav_map.name and a rawget follow. The rawget returns nil, so values are not kept in the
    // table itself.
    std::string results = run("zav_server.name = 5\n"
                              "zav_server.connection_limit = 'many'\n"
                              "zav_server.connection_limit = 9\n"
                              "zav_server.colour = 1\n"
                              "zav_map.sealevel = 4\n"
                              "return zav_server.name, zav_server.port, zav_server[1], zav_map.name, rawget(zav_server, 'connection_limit')");
    std::string printed = testing::internal::GetCapturedStdout();
    // The result is five values: the name as read back, then nil for port, index 1, zav_map.name
    // and the raw field.
    EXPECT_EQ(results, "5|string:Object Server|nil:nil|nil:nil|string:Object Server|nil:nil");
    EXPECT_NE(printed.find("name must have a string assigned to it.\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("connection_limit must have a number assigned to it.\n"), std::string::npos);
    EXPECT_NE(printed.find("zav_server: unknown variable [colour]\n"), std::string::npos);
    EXPECT_NE(printed.find("zav_server: unknown variable [port]\n"), std::string::npos);
    EXPECT_NE(printed.find("yikes\n"), std::string::npos);
    // The map table's assignment prints its index, map, variable and value, and the map name
    // prints as empty here.
    EXPECT_NE(printed.find("idx [sealevel] map [] variable [sealevel] value [4]\n"), std::string::npos);
    EXPECT_EQ(config.connection_limit, 9);
    EXPECT_STREQ(config.name, "Object Server");
    // The unknown-variable notices go to the console only and never to the log.
    EXPECT_FALSE(log_has("zav_server: unknown variable")); // console only, not the log
}

TEST_F(LuaApiWorld, ShutdownCountdowns) {
    // The global countdown is saved and put back at the end, so later tests see its earlier value.
    int saved_timeout = g_server_shutdown_timeout;
    long long now = static_cast<long long>(time(nullptr));
    EXPECT_EQ(call("zav_server_shutdown(30, 'Maintenance %s')"), "1|number:1");
    EXPECT_STREQ(g_shutdown_type, "shutdown");
    EXPECT_STREQ(g_shutdown_message, "Maintenance %s");
    // The timeout is an absolute time: now + 30, allowing up to two seconds for the call to run.
    EXPECT_GE(g_server_shutdown_timeout, now + 30);
    EXPECT_LE(g_server_shutdown_timeout, now + 32);
    EXPECT_EQ(call("zav_server_restart(5, 'Back soon')"), "1|number:1");
    EXPECT_STREQ(g_shutdown_type, "restart");
    EXPECT_EQ(call("zav_server_shutdown_cancel()"), "1|number:1");
    EXPECT_EQ(g_server_shutdown_timeout, -1);
    // A non-number delay fails the whole call.
    EXPECT_EQ(call("zav_server_shutdown('soon', 'x')"), "0");
    // A shutdown under way is neither moved nor cancelled.
    g_server_shutdown_timeout = 0;
    EXPECT_EQ(call("zav_server_restart(60, 'x')"), "1|number:0");
    EXPECT_EQ(call("zav_server_shutdown_cancel()"), "1|number:1");
    EXPECT_EQ(g_server_shutdown_timeout, 0);
    g_server_shutdown_timeout = saved_timeout;
}

TEST_F(LuaApiWorld, TimeAndSystemCommands) {
    double before = easy_time();
    // The result text starts with "1|number:", and substr(9) skips those nine characters to parse
    // the time. A millisecond of slack covers rounding against easy_time.
    std::string now = call("zav_time()");
    ASSERT_EQ(now.rfind("1|number:", 0), 0u) << now;
    EXPECT_GE(std::stod(now.substr(9)) + 1e-3, before);
    // zav_system returns the command's exit status. Exit 3 gives 3, and a shell killed by signal 9
    // gives 137, the shell's 128 + 9. The read gets an empty line, so test -z succeeds and answers
    // 0.
    run_cases({
        {"return zav_system('exit 3')", "1|number:3", "lua_system"},
        {"return zav_system('echo made > made.txt')", "1|number:0", ""},
        {"return zav_system('kill -9 $$')", "1|number:137", ""},
        // The command's standard input is not the console's.
        {"return zav_system('read line; test -z \"$line\"')", "1|number:0", ""},
        {"return zav_system({})", "0", "lua_system: Parameter 0 must be a string"},
    });
    EXPECT_EQ(read_file("made.txt"), "made\n");
}

TEST_F(LuaApiWorld, ListFiles) {
    // Names in a list match in any case: added in one case, found and removed in others. List
    // paths that climb out with '..', are absolute, use backslashes or are empty are refused with
    // a log line.
    run_cases({
        {"return zav_global_in_list('Mallory', 'lists/bad.txt')", "1|number:0", "lua_global_in_list"},
        {"return zav_global_add_to_list('Mallory', 'bad.txt')", "1|number:1", "lua_global_add_to_list"},
        {"return zav_global_in_list('mallory', 'bad.txt')", "1|number:1", ""},
        {"return zav_global_remove_from_list('MALLORY', 'bad.txt')", "1|number:1", "lua_global_remove_from_list"},
        {"return zav_global_in_list('Mallory', 'bad.txt')", "1|number:0", ""},
        // Lists stay below the server's directory.
        {"return zav_global_add_to_list('x', '../bad.txt')", "1|number:0", "Refusing list file ../bad.txt"},
        {"return zav_global_in_list('root', '/etc/passwd')", "1|number:0", "Refusing list file /etc/passwd"},
        {"return zav_global_remove_from_list('x', 'maps/..\\\\..\\\\bad.txt')", "1|number:0", "Refusing list file"},
        {"return zav_global_in_list('x', '')", "1|number:0", "Refusing list file"},
        {"return zav_global_add_to_list({}, 'bad.txt')", "0", "lua_global_add_to_list: Parameter 0 must be a string"},
    });
    // The refused '..' path must not have created a file above the working directory.
    EXPECT_FALSE(std::filesystem::exists("../bad.txt"));
}

TEST_F(LuaApiWorld, RunningCodeStrings) {
    // The code runs for a connected user by name. Without a third argument zav_arguments is nil,
    // which the file records as "nil". An unknown user or code that raises an error answers 0.
    run_cases({
        {"return zav_lua_run_string('alice', \"local f = io.open('ran.txt', 'w') f:write(tostring(zav_arguments)) f:close()\")",
         "1|number:1", "lua_run_string"},
        {"return zav_lua_run_string('ghost', 'x = 1')", "1|number:0", "lua_run_string: ghost is not connected."},
        {"return zav_lua_run_string('alice', 'error(\"no\")')", "1|number:0", "the code [error(\"no\")] could not be run."},
    });
    EXPECT_EQ(read_file("ran.txt"), "nil");
    // An optional third string becomes zav_arguments; a trailing nil is none.
    EXPECT_EQ(call("zav_lua_run_string('alice', \"local f = io.open('ran.txt', 'w') f:write(zav_arguments) f:close()\", "
                   "'given words')"),
              "1|number:1");
    EXPECT_EQ(read_file("ran.txt"), "given words");
    // An explicit trailing nil counts as no argument, so zav_arguments is nil again.
    EXPECT_EQ(call("zav_lua_run_string('alice', \"local f = io.open('ran.txt', 'w') f:write(tostring(zav_arguments)) "
                   "f:close()\", nil)"),
              "1|number:1");
    EXPECT_EQ(read_file("ran.txt"), "nil");
    // Hook files load from scripts.
    write_file("lua/loaded.lua", "function zav_global_event_idle() return 1 end");
    EXPECT_EQ(call("zav_hookfile_load('loaded.lua')"), "1|number:1");
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 1);
}

} // namespace
