// Area maps in-process: the grid of plots, area files (the record format, the ancient raw
// format, fitting other sizes), the newest-file search, loading players' plots, saving and its
// failures, the area list, copies, blanks and the plot rule of the edit paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "area_test_support.h"
#include "core/easy.h"
#include "plots/area.h"
#include "server/packet.h"
#include "world/map.h"
#include "world/map_snapshot.h"

using namespace area_test;
namespace fs = std::filesystem;

namespace {

// Three empty fixtures over AreaFixture only group the tests by topic; each gets the map slot
// setup, the session list and the teardown of AreaFixture.
class AreaGrid : public AreaFixture {};
class AreaFile : public AreaFixture {};
class AreaPlots : public AreaFixture {};

// Sets a file's modification time to `seconds` since 1970.
void set_mtime(const std::string &path, time_t seconds) {
    // utimensat takes the access time first and the modification time second; both are set to the
    // same whole second, and flag 0 follows links. Being an ASSERT in a void helper, a failure
    // only leaves this helper and the calling test goes on.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// ---- Grid -------------------------------------------------------------------------------------

TEST_F(AreaGrid, CellsOfTheStandardGridBelongToTheirPlots) {
    // 5 x 5 plots of 400 x 400 with walkways of 8, one layer high (the grid is the same at any height).
    area_shape shape;
    // Along x there is a walkway of 8, then each plot of 400 followed by another walkway, so plot
    // columns start at 8 + 408 * column.
    shape.num_x = 5;
    shape.num_y = 5;
    shape.border = 8;
    shape.area_x = shape.area_y = 400;
    shape.dimension_z = 1;
    shape.sealevel = 1;
    area_map_make(shape);
    // No dimension_x is given, so area_map_make derives it: 8 * (5 + 1) + 5 * 400 = 48 + 2000 =
    // 2048.
    ASSERT_EQ(map->dimension_x, 2048);
    static const struct {
        // Plots are numbered five to a column, index = column * 5 + row. Traced: x = 416 is the
        // first cell of column 1, so (416, 8) is plot 5 and (8, 416) is plot 1; x = 407 is the
        // last cell of column 0 and 408..415 is walkway; column 4 spans 1640..2039, so (2039,
        // 2039) is plot 24; negative and past-the-edge coordinates give -1.
        int x, y, plot;
    } cases[] = {
        {8, 8, 0},      {7, 100, -1},     {416, 8, 5},      {8, 416, 1},      {407, 8, 0},     {408, 8, -1},
        {415, 415, -1}, {416, 416, 6},    {2039, 2039, 24}, {2040, 100, -1},  {100, 2040, -1}, {-1, 8, -1},
        {8, -1, -1},    {2047, 2047, -1}, {1640, 1640, 24}, {1639, 1640, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(area_in(map, c.x, c.y), c.plot) << c.x << "x" << c.y;
    // Plot 7 is column 1, row 2: x0 = 8 + 408 = 416 and y0 = 8 + 2 * 408 = 824; area_start writes
    // the plot's first cell through the two pointers.
    int x0 = 0, y0 = 0;
    area_start(map, 7, &x0, &y0);
    EXPECT_EQ(x0, 416);
    EXPECT_EQ(y0, 824);
}

TEST_F(AreaGrid, PlotsOutsideASmallMapAreNeverUsed) {
    // 8 x 8 = 64 plots indexed five to a column need 13 columns; the map has room for 5.
    area_shape shape;
    shape.num_x = 8;
    shape.num_y = 8;
    shape.border = 2;
    shape.area_x = shape.area_y = 4;
    shape.dimension_z = 4;
    shape.sealevel = 2;
    // Plots 4 wide with walkways of 2 repeat every 6 cells from 2 + 6 * n. The map is fixed at 32
    // x 32 rather than derived, so only n = 0..4 fit: n = 4 ends at 29, and n = 5 would start at
    // 32.
    shape.dimension_x = shape.dimension_y = 32;
    area_map_make(shape);
    // area_count_of still reports every plot of the shape, 8 * 8; only area_usable tells which of
    // them lie inside the map.
    ASSERT_EQ(area_count_of(map), 64);
    int usable = 0;
    // Summing area_usable over all AREA_MAX indices counts the plots that fit: columns 0..4 times
    // rows 0..4, which is 25.
    for (int i = 0; i < AREA_MAX; i++)
        usable += area_usable(map, i);
    EXPECT_EQ(usable, 25);
    EXPECT_TRUE(area_usable(map, 24));
    EXPECT_FALSE(area_usable(map, 25)); // column 5 would end at x = 36
    // The scan runs past the 32-cell edge to 39, so off-map coordinates are checked too: each must
    // be walkway (-1) or one of the 25 usable plots.
    for (int x = 0; x < 40; x++)
        for (int y = 0; y < 40; y++) {
            int plot = area_in(map, x, y);
            EXPECT_TRUE(plot == -1 || (plot >= 0 && plot < 25)) << x << "x" << y;
        }

    // A list line for a plot outside the map survives, but that plot is never handed out.
    fs::create_directories("areas/town/77");
    map_test_write_file("areas/town/77/default.bin", area_file_bytes(4, 4, 4, area_pattern(64)));
    map_test_write_file("areas/town/area_list.txt", bytes{});
    {
        FILE *list = fopen("areas/town/area_list.txt", "wb");
        // The fields, as the list test further down reads them, are plot number, owner name,
        // loaded time, area file and user number, ended by CR LF. Plot 40 lies far outside this
        // map.
        fprintf(list, "40, Faraway, 1000, areas/town/77/default.bin, 77\r\n");
        fclose(list);
    }
    // area_initialize reads the list, and areas_ready is 1 afterwards even with the out-of-map
    // line present.
    area_initialize(map);
    ASSERT_EQ(map->areas_ready, 1);
    std::vector<user_struct *> players;
    // There are 26 connecting players in session slots 10..35 with user numbers 100..125, one more
    // than there are usable plots.
    for (int i = 0; i < 26; i++) {
        char name[16];
        snprintf(name, sizeof name, "P%i", i);
        players.push_back(player(10 + i, name, 100 + i, MODE_CONNECTING));
        area_load_player(players.back());
    }
    // Plots are handed out in index order, so the i-th player to load holds plot i.
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(area_for_player(players[static_cast<size_t>(i)]), i);
    EXPECT_EQ(area_for_player(players.back()), -1); // all 25 usable plots are held by online players
    // Faraway's user number matches the list line for plot 40, yet area_for_player finds no plot:
    // an unusable plot is not assigned, even to its listed owner.
    user_struct *faraway = player(40, "Faraway", 77, MODE_CONNECTING);
    EXPECT_EQ(area_for_player(faraway), -1);
    // area_sync writes the list back, and the plot 40 line must reappear unchanged, text and CR LF
    // included.
    area_sync(map);
    std::string list = file_text("areas/town/area_list.txt");
    EXPECT_NE(list.find("40, Faraway, 1000, areas/town/77/default.bin, 77\r\n"), std::string::npos) << list;
}

// ---- Area files ---------------------------------------------------------------------------------

TEST_F(AreaFile, SaveAndLoadRoundTripTheRecordFormat) {
    // The default shape is one column of three 8 x 8 x 6 plots with walkways of 2 and sea level 3,
    // so area_volume is 384.
    area_map_make(area_shape{});
    area_plot plot;
    // The buffer holds exactly one plot's volume. area_pattern fills it with cells that are never
    // 0 and never air, so any misplaced byte shows.
    ASSERT_TRUE(plot.allocate(static_cast<size_t>(map->area_volume)));
    bytes cells = area_pattern(plot.size);
    memcpy(plot.cells, cells.data(), cells.size());
    fs::create_directories("areas/town/5");
    // The written file must equal the records area_file_bytes builds with its default scale of
    // 0.5, which is also the map's scale. No .temp or .old file named after it may remain.
    ASSERT_EQ(area_save_file("areas/town/5/home.bin", plot, map), 1);
    EXPECT_EQ(map_test_read_file("areas/town/5/home.bin"), area_file_bytes(8, 8, 6, cells));
    EXPECT_FALSE(fs::exists("areas/town/5/home.bin.temp"));
    EXPECT_FALSE(fs::exists("areas/town/5/home.bin.old"));

    // area_load_file fills a fresh area_plot, and its cells must match the saved pattern byte for
    // byte.
    area_plot back;
    ASSERT_EQ(area_load_file("areas/town/5/home.bin", back, map), 1);
    EXPECT_EQ(bytes(back.cells, back.cells + back.size), cells);
}

TEST_F(AreaFile, ASmallerFileIsFittedLayerByLayer) {
    area_map_make(area_shape{}); // plots 8 x 8 x 6, sea level 3
    // A 5 x 5 x 4 file: each of its layers fills the end of a plot layer; layers 4 and 5 are fresh.
    bytes file_cells = area_pattern(5 * 5 * 4);
    map_test_write_file("small.bin", area_file_bytes(5, 5, 4, file_cells));
    area_plot plot;
    ASSERT_EQ(area_load_file("small.bin", plot, map), 1);
    // Traced: plot layers are 64 cells and file layers 25, so file layer z is copied flat into
    // plot cells z * 64 + 39 through z * 64 + 63 (39 = 64 - 25). The rest of layers 0..3 and all
    // of layers 4 and 5 keep fresh dirt, grass and air.
    bytes expected = fresh_cells();
    for (int z = 0; z < 4; z++)
        std::copy(file_cells.begin() + z * 25, file_cells.begin() + z * 25 + 25,
                  expected.begin() + z * 64 + 39);
    EXPECT_EQ(bytes(plot.cells, plot.cells + plot.size), expected);
    // The mismatch is logged with both shapes as width x depth x height.
    EXPECT_TRUE(log_has("Area is 5x5x4, Map is 8x8x6"));

    // A larger one is cut: the first 64 bytes of each of the plot's layers.
    bytes big = area_pattern(10 * 10 * 9, 7);
    map_test_write_file("big.bin", area_file_bytes(10, 10, 9, big));
    ASSERT_EQ(area_load_file("big.bin", plot, map), 1);
    for (int z = 0; z < 6; z++)
        EXPECT_EQ(bytes(plot.cells + z * 64, plot.cells + z * 64 + 64),
                  bytes(big.begin() + z * 100, big.begin() + z * 100 + 64))
            << "layer " << z;
}

TEST_F(AreaFile, TheAncientFormatIsARaw400By400By96Plot) {
    area_shape shape;
    shape.area_x = shape.area_y = 400;
    shape.num_x = shape.num_y = 1;
    shape.border = 8;
    shape.dimension_z = 96;
    shape.sealevel = 40;
    area_map_make(shape);
    // The file is nothing but AREA_ANCIENT_SIZE raw cells, x fastest, with no records; the plot
    // shape above is 400 x 400 x 96 to match.
    bytes raw = area_pattern(static_cast<size_t>(AREA_ANCIENT_SIZE));
    raw[123] = 0; // no block: read as air
    map_test_write_file("old.bin", raw);
    area_plot plot;
    // Loading logs the ancient-format notice, and the cells come back as written except the single
    // zero, which becomes AIR (255).
    ASSERT_EQ(area_load_file("old.bin", plot, map), 1);
    EXPECT_TRUE(log_has("Map is of ancient format."));
    raw[123] = AIR;
    EXPECT_EQ(bytes(plot.cells, plot.cells + plot.size), raw);
}

TEST_F(AreaFile, DamagedFilesAreRefused) {
    area_map_make(area_shape{});
    // This is a well-formed 8 x 8 x 6 file; the truncated case cuts 10 bytes off the end of its
    // data record.
    bytes good = area_file_bytes(8, 8, 6, area_pattern(384));
    static const struct {
        const char *what;
        bytes content;
        const char *log;
    } cases[] = {
        {"truncated data", bytes(good.begin(), good.end() - 10), "ends inside record data"},
        {"zero dimension", area_file_bytes(0, 8, 6, {}), "is not a valid map file"},
        {"short data", area_file_bytes(8, 8, 6, area_pattern(300)), "holds 300 cells where 8x8x6 needs 384"},
        {"no data", map_test_record(2, "dimension_x", map_test_u16(8)), "is not a valid map file"},
        {"torn header", bytes{1, 2, 3}, "ends inside a record"},
        {"huge dimensions", area_file_bytes(65535, 65535, 65535, area_pattern(16)), "needs"},
    };
    // Each damaged file must load as 0, clear the missing flag because the file exists, and log
    // its reason. log_reset keeps each reason check to its own case. The huge case claims 65535
    // cells per side but carries only 16 cells.
    for (const auto &c : cases) {
        log_reset();
        map_test_write_file("bad.bin", c.content);
        area_plot plot;
        // The flag starts true, so the check below proves the load set it to false.
        bool missing = true;
        EXPECT_EQ(area_load_file("bad.bin", plot, map, &missing), 0) << c.what;
        EXPECT_FALSE(missing) << c.what;
        EXPECT_TRUE(log_has(c.log)) << c.what << "\n" << log_text();
    }
    area_plot plot;
    // The flag starts false, so the check proves a file that can't be opened sets it, telling an
    // absent file from a damaged one.
    bool missing = false;
    EXPECT_EQ(area_load_file("nothing.bin", plot, map, &missing), 0);
    EXPECT_TRUE(missing);
    EXPECT_TRUE(log_has("area_load_file: can't open map file [nothing.bin]"));
}

TEST_F(AreaFile, TheTemplateMakesFreshPlotsUnlessItHasAnotherSize) {
    area_map_make(area_shape{});
    area_plot plot;
    // Without areas/town/template.bin, area_create_raw still returns 1 and gives fresh ground:
    // dirt below sea level - 1, grass at it, air above.
    ASSERT_EQ(area_create_raw(map, plot), 1);
    EXPECT_EQ(bytes(plot.cells, plot.cells + plot.size), fresh_cells());
    EXPECT_TRUE(log_has("unable to open template file; generic map will be created"));

    fs::create_directories("areas/town");
    bytes cells = area_pattern(384, 3);
    // A template of the plot's own size is copied as it is.
    map_test_write_file("areas/town/template.bin", area_file_bytes(8, 8, 6, cells));
    ASSERT_EQ(area_create_raw(map, plot), 1);
    EXPECT_EQ(bytes(plot.cells, plot.cells + plot.size), cells);

    // Clearing the log makes the size message below come from this call alone.
    log_reset();
    // A 4 x 4 x 6 template is not fitted the way area_load_file fits a small area file: the plot
    // gets fresh ground and the mismatch is logged.
    map_test_write_file("areas/town/template.bin", area_file_bytes(4, 4, 6, area_pattern(96)));
    ASSERT_EQ(area_create_raw(map, plot), 1);
    EXPECT_EQ(bytes(plot.cells, plot.cells + plot.size), fresh_cells());
    EXPECT_TRUE(log_has("area template areas/town/template.bin is 4x4x6, the plots are 8x8x6"));
}

TEST_F(AreaFile, TheNewestAreaFileIsFound) {
    area_map_make(area_shape{});
    // castle.bin is a directory here; it gets the newest time of all and must still be passed
    // over.
    fs::create_directories("areas/town/9/castle.bin"); // a directory, however new
    fs::create_directories("areas/town/9/sub");
    bytes content = area_file_bytes(8, 8, 6, area_pattern(384));
    // notes.txt lacks the .bin ending and .hidden.bin begins with a dot; both get the newest time
    // and still must not be chosen.
    for (const char *name : {"a.bin", "b.BIN", "c.bin", "notes.txt", ".hidden.bin"})
        map_test_write_file(std::string("areas/town/9/") + name, content);
    // Traced: a.bin is at 1000, c.bin at 2000 and b.BIN at 3000, so b.BIN wins, which also shows
    // the .bin ending is matched regardless of case.
    set_mtime("areas/town/9/a.bin", 1000);
    set_mtime("areas/town/9/b.BIN", 3000);
    set_mtime("areas/town/9/c.bin", 2000);
    set_mtime("areas/town/9/notes.txt", 9000);
    set_mtime("areas/town/9/.hidden.bin", 9000);
    set_mtime("areas/town/9/castle.bin", 9000);
    char path[AREA_FILE_SIZE];
    ASSERT_EQ(area_find_newest_area(map, 9, path, sizeof path), 1);
    EXPECT_STREQ(path, "areas/town/9/b.BIN");
    EXPECT_TRUE(log_has("area_find_newest_area: using: [areas/town/9/b.BIN]"));
    // User 10 has no directory, so the search returns 0 and leaves the path empty rather than
    // keeping the earlier result.
    EXPECT_EQ(area_find_newest_area(map, 10, path, sizeof path), 0);
    EXPECT_STREQ(path, "");
}

TEST_F(AreaFile, AreaNamesAndPaths) {
    area_map_make(area_shape{});
    // Per the cases, a name may not be empty, begin with a dot, or hold '/', '\\', ':' or '%'. A
    // 31-character name passes and a 32-character one fails. The bad character is reported only
    // for the forbidden characters and is 0 otherwise.
    static const struct {
        const char *name;
        int valid;
        char bad;
    } names[] = {
        {"home", 1, 0},
        {"my castle (2)", 1, 0},
        {"", 0, 0},
        {".secret", 0, 0},
        {"a/b", 0, '/'},
        {"..", 0, 0},
        {"x\\y", 0, '\\'},
        {"a:b", 0, ':'},
        {"per%cent", 0, '%'},
        {"0123456789012345678901234567890", 1, 0},
        {"01234567890123456789012345678901", 0, 0},
    };
    for (const auto &n : names) {
        // It is seeded with 'x', so the check shows area_name_valid writes the character on every
        // call, 0 included.
        char bad = 'x';
        EXPECT_EQ(area_name_valid(n.name, &bad), n.valid) << n.name;
        EXPECT_EQ(bad, n.bad) << n.name;
    }
    char path[AREA_FILE_SIZE];
    // The path is areas, the map's file name, the user number, then the name with .bin. A name
    // already ending in .BIN gets the ending once, in lowercase.
    ASSERT_EQ(area_file_path_make(map, path, sizeof path, 42, "home"), 1);
    EXPECT_STREQ(path, "areas/town/42/home.bin");
    ASSERT_EQ(area_file_path_make(map, path, sizeof path, 42, "home.BIN"), 1);
    EXPECT_STREQ(path, "areas/town/42/home.bin");
    // A name that breaks the rules gives 0 and an empty path, so no directory climb reaches the
    // path.
    EXPECT_EQ(area_file_path_make(map, path, sizeof path, 42, "../../etc"), 0);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(area_file_path_make(map, path, sizeof path, 42, ""), 0);
}

// ---- Players and plots ----------------------------------------------------------------------

TEST_F(AreaPlots, AFirstTimePlayerGetsDefaultFromTheTemplateAboveTheMiddleOfThePlot) {
    area_map_make(area_shape{});
    fs::create_directories("areas/town");
    bytes template_cells = area_pattern(384, 11);
    // The template uses pattern offset 11, so its cells differ from both a fresh plot and the
    // other tests' patterns.
    map_test_write_file("areas/town/template.bin", area_file_bytes(8, 8, 6, template_cells));
    area_initialize(map);
    EXPECT_EQ(plot_cells(0), template_cells); // plots nobody holds show the template
    user_struct *ann = player(3, "Ann", 31, MODE_CONNECTING);
    // A first-time player has no area files. The template cells become plot 0 and are also saved
    // as the user's default.bin, which the plot records as its file along with the owner's name.
    area_load_player(ann);
    ASSERT_EQ(area_for_player(ann), 0);
    EXPECT_EQ(saved_cells("areas/town/31/default.bin"), template_cells);
    EXPECT_STREQ(map->areas[0].area_file, "areas/town/31/default.bin");
    EXPECT_STREQ(map->areas[0].owner_name, "Ann");
    char loaded[64];
    // area_name_loaded gives the loaded file's name without its directory or .bin ending.
    area_name_loaded(ann, loaded, sizeof loaded);
    EXPECT_STREQ(loaded, "default");
    // The player is placed at the plot start of 2 plus half of 8 on x and y, and at z = 6, the
    // map's height.
    area_player_locate(ann, area_for_player(ann));
    EXPECT_EQ(ann->position_x, 2 + 4);
    EXPECT_EQ(ann->position_y, 2 + 4);
    EXPECT_EQ(ann->position_z, 6);
}

TEST_F(AreaPlots, AReturningPlayerGetsTheNewestAreaAndBrokenFilesAreSetAside) {
    area_map_make(area_shape{});
    area_initialize(map);
    bytes older = area_pattern(384, 1);
    saved_area(31, "older", older);
    saved_area(31, "newer", older);
    // Both files first get the same cells. newer.bin is then overwritten with three bytes that are
    // no valid area file and given the later time.
    map_test_write_file(user_directory(31) + "/newer.bin", bytes{1, 2, 3});
    set_mtime(user_directory(31) + "/older.bin", 1000);
    set_mtime(user_directory(31) + "/newer.bin", 2000);
    user_struct *ann = player(3, "Ann", 31, MODE_CONNECTING);
    // The newest file is tried first. It fails to load, so it is renamed with a .broken ending and
    // logged, and older.bin fills the plot and becomes its file.
    area_load_player(ann);
    ASSERT_EQ(area_for_player(ann), 0);
    EXPECT_EQ(plot_cells(0), older);
    EXPECT_TRUE(fs::exists(user_directory(31) + "/newer.bin.broken"));
    EXPECT_FALSE(fs::exists(user_directory(31) + "/newer.bin"));
    EXPECT_TRUE(log_has("area_load: area file areas/town/31/newer.bin is broken and has been renamed."));
    EXPECT_STREQ(map->areas[0].area_file, "areas/town/31/older.bin");
}

TEST_F(AreaPlots, EditsAreSavedWhenTheOwnerLeavesAndComeBackAfterAReload) {
    area_map_make(area_shape{});
    area_initialize(map);
    user_struct *ann = player(3, "Ann", 31, MODE_CONNECTING);
    area_load_player(ann);
    int index = area_for_player(ann);
    ASSERT_GE(index, 0);
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    // Block 7 at (x0 + 1, y0 + 2, 4) lies inside Ann's plot, so the edit marks the plot modified.
    ASSERT_EQ(map_modify(map, x0 + 1, y0 + 2, 4, 7), 1);
    EXPECT_EQ(map->areas[index].modified, 1);
    bytes edited = plot_cells(index);
    // Releasing the owner saves the plot to its file and clears the modified flag.
    area_release(ann);
    EXPECT_EQ(map->areas[index].modified, 0);
    EXPECT_EQ(saved_cells("areas/town/31/default.bin"), edited);
    // The sync writes the list, which the reload below needs to find the owner and file again.
    area_sync(map);
    // The map is read again: the plot comes back from its file.
    map_cells_touch(map, 0, map->data_length);
    // Every map cell is reset to air, and area_initialize must restore the plot from the list and
    // its file, with owner 31.
    memset(map->data, AIR, map->data_length);
    area_initialize(map);
    EXPECT_EQ(plot_cells(index), edited);
    EXPECT_EQ(map->areas[index].owner_uid, 31);
}

TEST_F(AreaPlots, AFailedSaveKeepsThePlotChangedAndIsReportedOncePerStreak) {
    area_map_make(area_shape{});
    area_initialize(map);
    // Ann is connected, not connecting, so the failure notice below reaches her by chat.
    user_struct *ann = player(3, "Ann", 31);
    area_load_player(ann);
    int index = area_for_player(ann);
    ASSERT_GE(index, 0);
    int x0 = 0, y0 = 0;
    area_start(map, index, &x0, &y0);
    ASSERT_EQ(map_modify(map, x0, y0, 4, 7), 1);
    // The player's directory becomes a file: nothing can be written there.
    fs::remove_all(user_directory(31));
    map_test_write_file(user_directory(31), bytes{1});
    log_reset();
    // Both syncs fail, yet the log line and Ann's chat notice each appear once for the whole run
    // of failures, and the plot stays modified.
    area_sync(map);
    area_sync(map);
    EXPECT_EQ(map->areas[index].modified, 1);
    EXPECT_EQ(log_count("Unable to save area areas/town/31/default.bin"), 1u);
    size_t told = 0;
    for (const auto &f : frames_of(ann, PACKET_CHAT_MESSAGE))
        if (std::string(f.payload.begin(), f.payload.end()).find("Automatic area save has failed.") !=
            std::string::npos)
            told++;
    EXPECT_EQ(told, 1u);
    // Nobody else gets the plot while its changes are not on disk.
    ann->current_mode = MODE_FREE;
    user_struct *bob = player(4, "Bob", 32, MODE_CONNECTING);
    user_struct *cid = player(5, "Cid", 33, MODE_CONNECTING);
    user_struct *dee = player(6, "Dee", 34, MODE_CONNECTING);
    area_load_player(bob);
    area_load_player(cid);
    area_load_player(dee);
    EXPECT_NE(area_for_player(bob), index);
    EXPECT_NE(area_for_player(cid), index);
    EXPECT_EQ(area_for_player(dee), -1);
    EXPECT_EQ(map->areas[index].owner_uid, 31);
    // Once the disk takes it again, the next sync saves it.
    fs::remove(user_directory(31));
    // With the blocking file gone, the save writes areas/town/31/default.bin again and the
    // modified flag is cleared.
    area_sync(map);
    EXPECT_EQ(map->areas[index].modified, 0);
    EXPECT_FALSE(saved_cells("areas/town/31/default.bin").empty());
}

TEST_F(AreaPlots, OfflineOwnersPlotsAreTakenOverOldestFirst) {
    area_map_make(area_shape{});
    area_initialize(map);
    user_struct *a = player(3, "A", 31, MODE_CONNECTING);
    user_struct *b = player(4, "B", 32, MODE_CONNECTING);
    user_struct *c = player(5, "C", 33, MODE_CONNECTING);
    area_load_player(a);
    area_load_player(b);
    area_load_player(c);
    // The loaded times are set by hand: plot 1 is oldest at 100, then plot 2 at 200, then plot 0
    // at 300.
    map->areas[0].loaded_time = 300;
    map->areas[1].loaded_time = 100;
    map->areas[2].loaded_time = 200;
    user_struct *d = player(6, "D", 34, MODE_CONNECTING);
    area_load_player(d);
    EXPECT_EQ(area_for_player(d), -1); // all owners online
    EXPECT_TRUE(log_has("Unable to find an empty area."));
    // B and C are released and go offline. Of their plots, D takes plot 1, the one with the oldest
    // loaded time, not plot 2.
    area_release(b);
    b->current_mode = MODE_FREE;
    area_release(c);
    c->current_mode = MODE_FREE;
    area_load_player(d);
    EXPECT_EQ(area_for_player(d), 1);
    EXPECT_EQ(map->areas[1].owner_uid, 34);
}

TEST_F(AreaPlots, TheAreaListKeepsOnlySoundLines) {
    area_map_make(area_shape{});
    // Area files exist for users 31 and 32. No template is written, so any plot left without an
    // owner shows fresh ground.
    saved_area(31, "default", area_pattern(384, 1));
    saved_area(32, "castle", area_pattern(384, 2));
    fs::create_directories("areas/town");
    FILE *list = fopen("areas/town/area_list.txt", "wb");
    fprintf(list, "0, Ann, 1000, areas/town/31/default.bin, 31\r\n"
                  "1, Bob, 1001, areas/town/32/castle.bin, 32\r\n"
                  "7, Out, 1002, areas/town/33/default.bin, 33\r\n"
                  "2, Eve, 1003, areas/town/31/default.bin, 35\r\n"
                  "2, Zed, 1004, ../../etc/passwd, 36\r\n"
                  "2, AVeryLongNameThatIsLongerThanTwentyFour, 1, areas/town/37/x.bin, 37\r\n"
                  "2, Nil, 1005, areas/town/0/x.bin, 0\r\n"
                  "# a comment\r\n"
                  "garbage\r\n");
    fclose(list);
    area_initialize(map);
    EXPECT_EQ(map->areas[0].owner_uid, 31);
    EXPECT_EQ(map->areas[1].owner_uid, 32);
    // A kept line sets the plot's owner, its loaded time from the third field and its cells from
    // the named file.
    EXPECT_EQ(map->areas[1].loaded_time, 1001);
    EXPECT_EQ(plot_cells(1), area_pattern(384, 2));
    // Every line for plot 2 is refused, so plot 2 has no owner and fresh cells.
    EXPECT_EQ(map->areas[2].owner_uid, 0);
    EXPECT_EQ(plot_cells(2), fresh_cells());
    EXPECT_EQ(log_count("line 3 ignored: no area of this map has that number"), 1u);
    EXPECT_EQ(log_count("line 4 ignored: the area file is not one of that user's areas"), 1u);
    EXPECT_EQ(log_count("line 5 ignored: the area file is not one of that user's areas"), 1u);
    EXPECT_EQ(log_count("line 6 ignored: the owner name is empty or longer than 24"), 1u);
    EXPECT_EQ(log_count("line 7 ignored: the user number is not valid"), 1u);
}

TEST_F(AreaPlots, CopiesAreNamedAfterTheOwnerAndTheFile) {
    area_map_make(area_shape{});
    area_initialize(map);
    user_struct *alexander = player(3, "Alexander", 31, MODE_CONNECTING);
    area_load_player(alexander);
    user_struct *bob = player(4, "Bob", 32);
    // Bob gets a copy of plot 0 in his own directory. It is named after the first five letters of
    // the owner's name, an underscore and the plot's file name.
    EXPECT_EQ(area_save_to(map, 0, bob), 1);
    EXPECT_EQ(saved_cells("areas/town/32/Alexa_default.bin"), plot_cells(0));
    EXPECT_EQ(area_save_to(map, 0, bob), 2);
    EXPECT_EQ(area_save_to(map, 2, bob), 0); // nobody holds plot 2
}

TEST_F(AreaPlots, ABlankedPlotHasNoOwnerAndReachesThePlayersInChunks) {
    area_shape shape;
    shape.area_x = 40; // two chunks along x
    area_map_make(shape);
    // Plots are 40 x 8 x 6 here, in one column of three as in the default shape.
    area_initialize(map);
    user_struct *ann = player(3, "Ann", 31, MODE_CONNECTING);
    area_load_player(ann);
    int x0 = 0, y0 = 0;
    area_start(map, 0, &x0, &y0);
    // The edit at x0 + 35 falls within the second 32-column chunk.
    ASSERT_EQ(map_modify(map, x0 + 35, y0 + 1, 4, 7), 1);
    ann->current_mode = MODE_FREE; // gone; the blank saves the change first
    user_struct *mod = player(4, "Mod", 32);
    (void)area_invite_player(mod, 0);
    // Blanking clears the owner's number and name and resets the cells to fresh ground, after
    // first saving Ann's unsaved edit to her file.
    ASSERT_EQ(area_blank(mod, 0), 1);
    EXPECT_EQ(map->areas[0].owner_uid, 0);
    EXPECT_STREQ(map->areas[0].owner_name, "");
    EXPECT_EQ(plot_cells(0), fresh_cells());
    // The offset in the saved cells is z * 40 * 8 + y * 40 + x = 4 * 320 + 40 + 35 = 1355.
    EXPECT_EQ(saved_cells("areas/town/31/default.bin")[static_cast<size_t>(4 * 40 * 8 + 40 + 35)], 7);
    auto chunks = frames_of(mod, PACKET_MAP_DATA);
    ASSERT_EQ(chunks.size(), 2u);
    // First chunk: x0..x0+31, all of y and z; the second the remaining 8 columns.
    const bytes first_corners = {static_cast<uint8_t>(x0),      0, static_cast<uint8_t>(y0),     0, 0, 0,
                                 static_cast<uint8_t>(x0 + 31), 0, static_cast<uint8_t>(y0 + 7), 0, 5, 0};
    // Each frame starts with two corners of three 16-bit values, low byte first: (x0, y0, 0) and
    // (x0 + 31, y0 + 7, 5), each fitting one byte on this small map.
    EXPECT_EQ(bytes(chunks[0].payload.begin(), chunks[0].payload.begin() + 12), first_corners);
    bool complete = false;
    // After the 12 corner bytes comes a compressed stream. It must inflate completely to the
    // second chunk's 8 columns x 8 rows x 6 layers = 384 cells.
    bytes inflated =
        map_test_inflate(bytes(chunks[1].payload.begin() + 12, chunks[1].payload.end()), &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(inflated.size(), 8u * 8u * 6u);
    // An invitation to a plot nobody holds counts no more.
    char reason[MAP_REASON_SIZE];
    EXPECT_EQ(area_modify_test(mod, x0 + 1, y0 + 1, 4, reason, sizeof reason), 0);
}

TEST_F(AreaPlots, ThePlotRuleNamesWhyAnEditIsRefused) {
    area_map_make(area_shape{});
    area_initialize(map);
    user_struct *ann = player(3, "Ann", 31);
    user_struct *bob = player(4, "Bob", 32);
    user_struct *cid = player(5, "Cid", 33);
    area_load_player(ann);
    area_load_player(bob);
    // Plot 2 gets an owner name but user number 0, an owner who is not around.
    map->areas[2].owner_uid = 0;
    _strncpy(map->areas[2].owner_name, "Alexander", sizeof map->areas[2].owner_name);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    area_start(map, 0, &x0, &y0);
    // With the default shape, plot 0 spans y 2..9, plot 1 spans y 12..19 and plot 2 spans y
    // 22..29, all at x 2..9.
    area_start(map, 2, &x1, &y1);
    char reason[MAP_REASON_SIZE];
    // The owner may build on her own plot.
    EXPECT_EQ(area_modify_test(ann, x0, y0, 3, reason, sizeof reason), 1);
    static const struct {
        int x, y;
        const char *reason;
    } refusals[] = {
        {0, 0, ""},
        {2, 2, "Ann must invite you in order to build here."},
        {2, 2 + 8 + 2, "Bob must invite you in order to build here."},
        {2, 22, "This area belongs to Alexander, and they are not around to invite you."},
    };
    // Cid is refused at each point. (0, 0) is walkway and is refused with no reason written; the
    // others name the holders of plots 0, 1 and 2.
    for (const auto &r : refusals) {
        reason[0] = '\0';
        EXPECT_EQ(area_modify_test(cid, r.x, r.y, 3, reason, sizeof reason), 0) << r.x << "x" << r.y;
        EXPECT_STREQ(reason, r.reason);
    }
    // With no owner name either, the refusal falls back to the generic message.
    map->areas[2].owner_name[0] = '\0';
    EXPECT_EQ(area_modify_test(cid, 2, 22, 3, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "The owner of this area is not around.  You can't build here.");
    // Invited while the owner is here; the invitation ends when the owner leaves.
    EXPECT_EQ(area_invite_to_own(ann, cid), 1);
    EXPECT_EQ(area_is_invited_to_own(ann, cid), 1);
    // The lookup by name finds Cid in plot 0 under the lowercase name "cid".
    EXPECT_EQ(area_is_invited(map, "cid", 0), 1);
    EXPECT_EQ(area_modify_test(cid, x0, y0, 3, reason, sizeof reason), 1);
    // Releasing Ann ends the invitation to her plot.
    area_release(ann);
    EXPECT_EQ(area_modify_test(cid, x0, y0, 3, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "Ann must invite you in order to build here.");
    EXPECT_EQ(area_invite_to_own(ann, cid), 1);
    // Withdrawing all of Cid's invitations has the same effect without the owner leaving.
    area_uninvite_player_all(cid);
    EXPECT_EQ(area_modify_test(cid, x0, y0, 3, reason, sizeof reason), 0);
    // An invitation outlives a trip to another map: the owner sees it and can withdraw it
    // meanwhile (ignoring the player does), and it no longer counts when the player comes back.
    ASSERT_EQ(area_invite_to_own(ann, cid), 1);
    cid->map = &map_array[1];
    EXPECT_EQ(area_is_invited_to_own(ann, cid), 1);
    EXPECT_EQ(area_uninvite_from_own(ann, cid), 1);
    EXPECT_EQ(area_is_invited_to_own(ann, cid), 0);
    EXPECT_EQ(area_invite_to_own(ann, cid), 0); // nobody is invited from another map
    cid->map = map;
    // Back on this map, the invitation withdrawn meanwhile no longer lets Cid build.
    EXPECT_EQ(area_modify_test(cid, x0, y0, 3, reason, sizeof reason), 0);
}

TEST_F(AreaPlots, SwappingSavesTheOldAreaAndSendsTheNewOneToEverybody) {
    area_map_make(area_shape{});
    area_initialize(map);
    bytes castle = area_pattern(384, 5);
    saved_area(31, "castle", castle);
    saved_area(31, "default", area_pattern(384, 9));
    // castle.bin gets an old time, so the newer default.bin is what Ann loads.
    set_mtime(user_directory(31) + "/castle.bin", 1000);
    user_struct *ann = player(3, "Ann", 31, MODE_CONNECTING);
    area_load_player(ann);
    ASSERT_STREQ(map->areas[0].area_file, "areas/town/31/default.bin");
    // From here Ann counts as connected, so the swap's frames reach her.
    ann->current_mode = MODE_CONNECTED;
    user_struct *bob = player(4, "Bob", 32);
    int x0 = 0, y0 = 0;
    area_start(map, 0, &x0, &y0);
    // Block 9 at layer 5 edits the default area before the swap.
    ASSERT_EQ(map_modify(map, x0, y0, 5, 9), 1);
    bytes edited = plot_cells(0);
    // The swap saves the edited default area to its file, loads castle.bin into the plot and makes
    // it the plot's file. It then re-announces Ann to Bob and sends the plot to both.
    area_swap(ann, "castle");
    EXPECT_EQ(saved_cells("areas/town/31/default.bin"), edited);
    EXPECT_EQ(plot_cells(0), castle);
    EXPECT_STREQ(map->areas[0].area_file, "areas/town/31/castle.bin");
    // Bob sees Ann announced again and then the chunk; Ann gets the chunk too.
    auto bob_frames = packet_test::session_frames(bob);
    ASSERT_GE(bob_frames.size(), 2u);
    EXPECT_EQ(bob_frames[bob_frames.size() - 2].type, PACKET_ANNOUNCE_PLAYER);
    EXPECT_EQ(bob_frames.back().type, PACKET_MAP_DATA);
    EXPECT_EQ(frames_of(ann, PACKET_MAP_DATA).size(), 1u);
    // The list line keeps Ann's name and now ends with the castle path and user 31.
    std::string list = file_text("areas/town/area_list.txt");
    EXPECT_NE(list.find(", Ann, "), std::string::npos);
    EXPECT_NE(list.find(", areas/town/31/castle.bin, 31\r\n"), std::string::npos) << list;
}

} // namespace
