// The map commands: /map_create, /map_unload, /map_backup, /list_maps, /join and /map_sync.
#include "commands/command_test_support.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "commands/command_map_helpers.h"

namespace {

using strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The exact usage line /map_create prints, with its tabs and double blanks. The tests compare it
// whole, so any change to the command's wording must be made here too.
constexpr const char *MAP_CREATE_USAGE_TEXT =
    "usage: /map_create <--dimensions XxYxZxSEALEVEL> <--filename filename>\t\t[--scale [0.1-1.0]] "
    "[--default_rank_name name]  [--block_palette_name name]\t\t[--map_journal [0||1]] [--dirt name] "
    "[--grass name] [--area_map <0|1>]";

// A map file read back into a scratch record (never into the table), freed with the record.
struct read_back_map {
    // Held by unique_ptr so the record keeps one address for map_file_read and is deleted only
    // after the destructor body has freed its data and closed its journal.
    std::unique_ptr<map_struct> map = std::make_unique<map_struct>();
    // map_file_read's result. The tests require 1 before they look at any field or cell.
    int ok = 0;
    read_back_map(const char *file, int area_map) {
        // Set before the read because the flag has to match how the map was made: "plots" is read
        // back with 1, and plain maps with 0.
        map->area_map = area_map;
        ok = map_file_read(map.get(), file);
    }
    // Frees the block data and closes any journal file left open, so each scratch read leaves
    // neither memory nor an open file behind.
    ~read_back_map() {
        map_data_free(map.get());
        if (map->journal_file != nullptr)
            fclose(map->journal_file);
    }
    // Copies are refused because the destructor frees through the pointer, so each record must
    // have a single owner.
    read_back_map(const read_back_map &) = delete;
    read_back_map &operator=(const read_back_map &) = delete;
    // Reads one cell through map_get; for example, on a map made with --dirt stone, cell(0, 0, 0)
    // reads 1.
    int cell(int x, int y, int z) const { return map_get(map.get(), x, y, z); }
};

class CommandMaps : public CommandTestBase {
  protected:
    // Installs the palette and loads "textures" before each test. /map_create refuses to run with
    // no palettes, so every test except CreateWithoutPaletteRefuses relies on this.
    void SetUp() override {
        CommandTestBase::SetUp();
        command_test_install_palette();
        ASSERT_NE(texture_palette_load("textures"), nullptr);
    }

    // Entries of a directory (relative to the test directory), sorted; empty when missing.
    static strings entries(const std::string &directory) {
        strings names;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(directory, error))
            names.push_back(entry.path().filename().string());
        // Sorted so that comparisons do not depend on the order in which the directory is read.
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string created(const std::string &file) {
        // The one-line reply /map_create gives on success. The two blanks after the full stop are
        // part of the text.
        return "Map " + file + " has been created.  Use /map_load \"" + file + "\" to load it.";
    }

    // Makes maps/<file> and loads it through /map_load.
    static map_struct *load(const char *file) {
        // 16x16x8x3 is read as 16 by 16 cells, 8 high, with sea level 3. Both the creation reply
        // and a silent /map_load are checked before the slot is looked up.
        EXPECT_EQ(run(console(), std::string("map_create --dimensions 16x16x8x3 --filename ") + file),
                  strings{created(file)});
        EXPECT_EQ(run(console(), std::string("map_load ") + file), strings{});
        // Null when the load did not take a slot, so callers ASSERT_NE on the result before using
        // it.
        return map_struct_find_by_filename(file);
    }
};

// ---- /map_create ------------------------------------------------------------------------

TEST_F(CommandMaps, CreateWithoutArgumentsShowsTheUsageExactly) {
    EXPECT_EQ(run(console(), "map_create"), strings{MAP_CREATE_USAGE_TEXT});
    // A command followed only by blanks counts as having no arguments.
    EXPECT_EQ(run(console(), "map_create    "), strings{MAP_CREATE_USAGE_TEXT});
    // The transcript holds only the latest run, so its one entry is the second usage line, which
    // must carry the notice flag.
    ASSERT_EQ(command_test_transcript().size(), 1u);
    EXPECT_EQ(command_test_transcript()[0].flags, MESSAGE_NOTICE);
    EXPECT_EQ(entries("maps"), strings{});
}

TEST_F(CommandMaps, CreateIsRefusedToAGuest) {
    // A guest's command is echoed back with colour codes before the refusal, and no file appears.
    EXPECT_EQ(run(guest(), "map_create --dimensions 16x16x8x3 --filename g.map"),
              (strings{"|1Command:|2 map_create --dimensions 16x16x8x3 --filename g.map",
                       "You do not have sufficient rank to use that command."}));
    EXPECT_EQ(entries("maps"), strings{});
}

TEST_F(CommandMaps, CreateWithDimensionsButNoFilenameCreatesNothing) {
    // Without --filename, even with --area_map 1, nothing is written, no areas directory is made,
    // and every slot stays inactive with no data.
    EXPECT_EQ(run(console(), "map_create --dimensions 16x16x8x3"),
              strings{"map_create requires --filename <name> to be specified."});
    EXPECT_EQ(run(console(), "map_create --dimensions 16x16x8x3 --area_map 1"),
              strings{"map_create requires --filename <name> to be specified."});
    EXPECT_EQ(entries("maps"), strings{});
    EXPECT_FALSE(fs::exists("areas"));
    for (const map_struct &map : map_array) {
        EXPECT_EQ(map.active, 0);
        EXPECT_EQ(map.data, nullptr);
    }
}

TEST_F(CommandMaps, CreateWithoutPaletteRefuses) {
    // With the palette table emptied, the command refuses before it touches the map directory.
    texture_palette_table_clear();
    EXPECT_EQ(run(console(), "map_create --dimensions 16x16x8x3 --filename p.map"),
              strings{"map_create: No block palettes are defined; map not created."});
    EXPECT_EQ(entries("maps"), strings{});
}

TEST_F(CommandMaps, CreateWritesEveryOptionIntoTheFileAndLeavesTheMapUnloaded) {
    // The stray word before the first option and the unknown --unknown option are passed over
    // rather than refused, and "yes" turns --map_journal on.
    EXPECT_EQ(run(console(), "map_create stray --dimensions 32x24x16x4 --filename new.map --scale 0.5 "
                             "--map_journal yes --minimum_build_rank_name member --block_palette_name other "
                             "--dirt stone --grass sand --default_rank_name admin --unknown value"),
              strings{created("new.map")});
    // Creating writes the file and then gives the slot back, so no map is active and none can be
    // found by name.
    EXPECT_EQ(map_count_active(), 0);
    EXPECT_EQ(map_struct_find_by_name("new.map"), nullptr); // the slot was handed back
    EXPECT_TRUE(log_has("Creating map file 'new.map' [32x24x16]"));

    read_back_map back("new.map", 0);
    ASSERT_EQ(back.ok, 1);
    const map_struct &map = *back.map;
    EXPECT_EQ(map.dimension_x, 32);
    EXPECT_EQ(map.dimension_y, 24);
    EXPECT_EQ(map.dimension_z, 16);
    EXPECT_EQ(map.sealevel, 4);
    EXPECT_FLOAT_EQ(map.scale, 0.5f);
    EXPECT_EQ(map.map_journal, 1);
    EXPECT_STREQ(map.minimum_build_rank_name, "member");
    EXPECT_STREQ(map.block_palette_name, "other");
    EXPECT_EQ(map.dirt_block, 1);  // stone
    EXPECT_EQ(map.grass_block, 4); // sand
    // The default spawn point (768, 768, 100) lies outside so small a map: the centre column,
    // 24 cells above the ground but below the top.
    EXPECT_FLOAT_EQ(map.spawn_x, 16.0f);
    EXPECT_FLOAT_EQ(map.spawn_y, 12.0f);
    EXPECT_FLOAT_EQ(map.spawn_z, 15.0f);
    // Each column holds dirt (stone, 1) at z 0 to 2, grass (sand, 4) at z 3 one below the sea
    // level of 4, and air above. This is checked at two opposite corners.
    for (int z = 0; z < 16; z++) {
        int expected = z < 3 ? 1 : (z == 3 ? 4 : MAP_BLOCK_AIR);
        EXPECT_EQ(back.cell(0, 0, z), expected) << z;
        EXPECT_EQ(back.cell(31, 23, z), expected) << z;
    }
}

TEST_F(CommandMaps, CreateDefaultsUseThePalettesGroundBlocks) {
    // A file name with no extension is used as given.
    EXPECT_EQ(run(console(), "map_create --dimensions 8x8x4x2 --filename plain"), strings{created("plain")});
    read_back_map back("plain", 0);
    ASSERT_EQ(back.ok, 1);
    // With no options the map gets: guest build rank, the "textures" palette, scale 0.1 and no
    // journal. With sea level 2, dirt sits at z 0 and grass at z 1.
    EXPECT_STREQ(back.map->minimum_build_rank_name, "guest");
    EXPECT_STREQ(back.map->block_palette_name, "textures");
    EXPECT_FLOAT_EQ(back.map->scale, 0.1f);
    EXPECT_EQ(back.map->map_journal, 0);
    EXPECT_EQ(back.map->grass_block, 2);   // "grass"
    EXPECT_EQ(back.map->dirt_block, 3);    // "dirt"
    EXPECT_EQ(back.map->border_block, 24); // "sidewalk"
    EXPECT_EQ(back.cell(3, 3, 0), 3);
    EXPECT_EQ(back.cell(3, 3, 1), 2);
    EXPECT_EQ(back.cell(3, 3, 2), MAP_BLOCK_AIR);
    // The clean log shows that every default block name matched the palette.
    EXPECT_FALSE(log_has("block_by_description: unable to match"));
}

TEST_F(CommandMaps, CreateClampsTheScaleWithTheWarnings) {
    // A scale out of range is stored at the nearest bound and logged, and nan is treated like a
    // value below 0.1. A null warning means no log line is checked.
    static const struct {
        const char *value;
        float stored;
        const char *warning;
    } cases[] = {
        {"5", 1.0f, "command_map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0"},
        {"0.01", 0.1f, "command_map_create: map scale must be at least 0.1.  Defaulting to 0.1"},
        {"nan", 0.1f, "command_map_create: map scale must be at least 0.1.  Defaulting to 0.1"},
        {"0.25", 0.25f, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets its own file, scale0.map to scale3.map, because a second create under one
        // name would be refused.
        std::string file = "scale" + std::to_string(n++) + ".map";
        EXPECT_EQ(run(console(), "map_create --dimensions 8x8x4x2 --scale " + std::string(c.value) +
                                     " --filename " + file),
                  strings{created(file)})
            << c.value;
        read_back_map back(file.c_str(), 0);
        ASSERT_EQ(back.ok, 1) << c.value;
        EXPECT_FLOAT_EQ(back.map->scale, c.stored) << c.value;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log_has(c.warning)) << c.value;
        }
    }
}

TEST_F(CommandMaps, CreateCutsTheFilenameToThirtyOneCharacters) {
    // 40 characters go in and 31 are kept: both the reply and the file on disk use the cut name.
    std::string name(40, 'm');
    std::string cut(31, 'm');
    EXPECT_EQ(run(console(), "map_create --dimensions 8x8x4x2 --filename " + name), strings{created(cut)});
    EXPECT_EQ(entries("maps"), strings{cut});
}

TEST_F(CommandMaps, CreateRefusesAnExistingFileAndKeepsIt) {
    EXPECT_EQ(run(console(), "map_create --dimensions 8x8x4x2 --filename once.map"),
              strings{created("once.map")});
    // The first file's bytes are kept to prove that a refused create leaves it untouched.
    std::string before = command_test_read_file("maps/once.map");
    EXPECT_EQ(run(console(), "map_create --dimensions 16x16x8x2 --filename once.map"),
              strings{"Map file already exists.  Choose a different name."});
    EXPECT_EQ(command_test_read_file("maps/once.map"), before);
    EXPECT_EQ(map_struct_find_by_name("once.map"), nullptr);
    // The same for an area map whose properties exist.
    EXPECT_EQ(run(console(), "map_create --area_map 1 --area_x 10 --area_y 10 --filename plots"),
              strings{created("plots")});
    std::string properties = command_test_read_file("areas/plots/properties");
    // The second area create has different options but is still refused because the name is taken,
    // and its properties file keeps its old bytes.
    EXPECT_EQ(run(console(), "map_create --area_map 1 --filename plots"),
              strings{"Map file already exists.  Choose a different name."});
    EXPECT_EQ(command_test_read_file("areas/plots/properties"), properties);
}

TEST_F(CommandMaps, CreateRefusesNamesOutsideTheMapDirectory) {
    // Parent references, absolute paths, subdirectories and backslash separators are each refused
    // with the same message, for plain maps and for area maps alike.
    static const char *const names[] = {"../evil.map", "/tmp/evil.map", "..", "sub/evil.map", "..\\evil.map"};
    for (const char *name : names) {
        std::string refusal = std::string("map_create: [") + name +
                              "] is not a valid map file name; give the name of a file in the map directory, "
                              "without a path.";
        EXPECT_EQ(run(console(), std::string("map_create --dimensions 8x8x4x2 --filename ") + name),
                  strings{refusal});
        EXPECT_EQ(run(console(), std::string("map_create --area_map 1 --filename ") + name),
                  strings{refusal});
    }
    EXPECT_EQ(entries("maps"), strings{});
    // Nothing was written outside the map directory, and no areas directory was made.
    EXPECT_FALSE(fs::exists("evil.map"));
    EXPECT_FALSE(fs::exists("areas"));
}

TEST_F(CommandMaps, CreateRefusesSizesNoMapCanHave) {
    // The cases cover: a zero side; too few dimensions, which leave the height and sea level at 0;
    // a side of 70000; a negative sea level; and 65535 on every side. The message repeats the
    // parsed values, so "16x16" reports 16x16x0 with sea level 0.
    static const struct {
        const char *dimensions;
        const char *said;
    } cases[] = {
        {"0x16x8x2", "map_create: a map of 0x16x8 with sea level 2 can't be made; not created."},
        {"16x16", "map_create: a map of 16x16x0 with sea level 0 can't be made; not created."},
        {"70000x16x8x2", "map_create: a map of 70000x16x8 with sea level 2 can't be made; not created."},
        {"16x16x8x-1", "map_create: a map of 16x16x8 with sea level -1 can't be made; not created."},
        {"65535x65535x65535x1",
         "map_create: a map of 65535x65535x65535 with sea level 1 can't be made; not created."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(console(), std::string("map_create --filename bad.map --dimensions ") + c.dimensions),
                  strings{c.said})
            << c.dimensions;
    }
    EXPECT_EQ(entries("maps"), strings{});
}

TEST_F(CommandMaps, CreateStopsAtAGroundBlockTheLookupGivesAsZero) {
    // Block 0 is never a palette block; a description that resolves to it stops the command.
    palette_struct *palette = texture_palette_by_index(0);
    ASSERT_NE(palette, nullptr);
    // Renaming block 0 to "nothing" makes that name resolve to index 0, so each ground option is
    // refused. The replies differ slightly from option to option and are compared exactly.
    _strncpy(palette->blocks[0].name, "nothing", sizeof palette->blocks[0].name);
    static const struct {
        const char *option;
        const char *said;
    } cases[] = {
        {"--dirt", "map_create (--dirt): \"nothing\" does not exist in the palette."},
        {"--grass", "map_create (--grass) \"nothing\" does not exist in the palette."},
        {"--border", "map_create (--border) \"nothing\" does not exist in the palette."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(console(), std::string("map_create --dimensions 8x8x4x2 --filename z.map ") + c.option +
                                     " nothing"),
                  strings{c.said});
    }
    EXPECT_EQ(entries("maps"), strings{});
}

TEST_F(CommandMaps, CreateAreaMapDerivesItsSizeFromThePlots) {
    // "on" is accepted for --area_map, and the 1x1 width and depth given are replaced by sizes
    // derived from the plots.
    EXPECT_EQ(run(console(), "map_create --area_map on --dimensions 1x1x70x8 --area_num_x 2 --area_num_y 3 "
                             "--area_border_size 4 --area_x 20 --area_y 10 --filename plots"),
              strings{created("plots")});
    // An area map writes areas/plots/properties and nothing under maps/.
    EXPECT_TRUE(fs::exists("areas/plots/properties"));
    EXPECT_FALSE(fs::exists("maps/plots"));
    EXPECT_EQ(map_count_active(), 0);
    read_back_map back("plots", 1);
    ASSERT_EQ(back.ok, 1);
    const map_struct &map = *back.map;
    // (4 * 3 + 2 * 20) = 52 and (4 * 4 + 3 * 10) = 46 round down to 32; 70 rounds down to 64.
    EXPECT_EQ(map.dimension_x, 32);
    EXPECT_EQ(map.dimension_y, 32);
    EXPECT_EQ(map.dimension_z, 64);
    EXPECT_EQ(map.sealevel, 8);
    EXPECT_EQ(map.area_num_x, 2);
    EXPECT_EQ(map.area_num_y, 3);
    EXPECT_EQ(map.area_border_size, 4);
    EXPECT_EQ(map.area_x, 20);
    EXPECT_EQ(map.area_y, 10);
    // area_count is area_num_x times area_num_y, so 2 * 3 = 6.
    EXPECT_EQ(map.area_count, 6);
}

TEST_F(CommandMaps, CreateAreaMapRefusesMorePlotsThanAMapHolds) {
    // 9 * 8 = 72 plots exceeds the 64 allowed, and --area_x 0 breaks the at-least-1x1 rule. Both
    // give the same message and write no properties file.
    EXPECT_EQ(run(console(), "map_create --area_map 1 --area_num_x 9 --area_num_y 8 --filename big"),
              strings{"map_create: an area map needs 1 to 64 areas of at least 1x1 cells; not created."});
    EXPECT_EQ(run(console(), "map_create --area_map 1 --area_x 0 --filename big"),
              strings{"map_create: an area map needs 1 to 64 areas of at least 1x1 cells; not created."});
    EXPECT_FALSE(fs::exists("areas/big/properties"));
    // A height below 32 rounds down to nothing.
    EXPECT_EQ(run(console(),
                  "map_create --area_map 1 --dimensions 1x1x16x4 --area_x 10 --area_y 10 --filename flat"),
              strings{"map_create: an area map of 96x96x0 with sea level 4 can't be made; not created."});
    EXPECT_FALSE(fs::exists("areas/flat"));
}

TEST_F(CommandMaps, CreateWithAFullMapTableOnlyLogs) {
    // With every slot marked active there is no slot to create in. The caller gets no reply, only
    // a log line, and no file is written.
    for (map_struct &map : map_array)
        map.active = 1;
    EXPECT_EQ(run(console(), "map_create --dimensions 8x8x4x2 --filename full.map"), strings{});
    EXPECT_TRUE(log_has("Map table is full.  Please unload a map first."));
    EXPECT_EQ(entries("maps"), strings{});
}

// ---- /list_maps and /join ----------------------------------------------------------------

TEST_F(CommandMaps, ListMapsNamesTheLoadedMapsInSlotOrder) {
    EXPECT_EQ(run(console(), "list_maps"), strings{"There are no maps available."});
    // The empty answer is sent as a server message.
    EXPECT_EQ(command_test_transcript()[0].flags, MESSAGE_SERVER);
    ASSERT_NE(load("first.map"), nullptr);
    ASSERT_NE(load("second.map"), nullptr);
    EXPECT_EQ(run(console(), "list_maps"), (strings{"Map: first.map", "Map: second.map"}));
    // Each listing line carries flags 0, unlike the server-flagged answer given when no maps are
    // loaded.
    for (const auto &message : command_test_transcript())
        EXPECT_EQ(message.flags, 0);
}

TEST_F(CommandMaps, JoinUsageUnknownMapAndTheConsole) {
    map_struct *first = load("first.map");
    map_struct *second = load("second.map");
    ASSERT_NE(second, nullptr);
    // A missing name, or blanks alone, prints the usage line.
    EXPECT_EQ(run(console(), "join"), strings{"usage: join mapname"});
    EXPECT_EQ(run(console(), "join   "), strings{"usage: join mapname"});
    EXPECT_EQ(run(console(), "join nowhere"), strings{"no map named nowhere exists."});
    console()->map = first;
    // Names match regardless of case. A successful join answers nothing, moves the console to the
    // map and leaves it connected.
    EXPECT_EQ(run(console(), "join SECOND.map"), strings{});
    EXPECT_EQ(console()->map, second);
    EXPECT_EQ(console()->current_mode, MODE_CONNECTED);
    EXPECT_EQ(
        run(guest(), "join first.map"),
        (strings{"|1Command:|2 join first.map", "You do not have sufficient rank to use that command."}));
}

// ---- /map_unload ------------------------------------------------------------------------

TEST_F(CommandMaps, UnloadRefusesTheOnlyMapAndUnknownNames) {
    // The count is checked before the name: with no map or only one map loaded, any name, known or
    // not, gets this answer.
    EXPECT_EQ(run(console(), "map_unload nothing"), strings{"I can't unload the only loaded map."});
    ASSERT_NE(load("first.map"), nullptr);
    EXPECT_EQ(run(console(), "map_unload first.map"), strings{"I can't unload the only loaded map."});
    EXPECT_EQ(map_count_active(), 1);
    ASSERT_NE(load("second.map"), nullptr);
    EXPECT_EQ(run(console(), "map_unload third.map"),
              strings{"There is no map loaded with the filename [third.map]."});
    // A slot that only remembers a file name holds no loaded map.
    _strncpy(map_array[5].file, "ghost.map", sizeof map_array[5].file);
    EXPECT_EQ(run(console(), "map_unload ghost.map"),
              strings{"There is no map loaded with the filename [ghost.map]."});
    EXPECT_EQ(run(guest(), "map_unload first.map"),
              (strings{"|1Command:|2 map_unload first.map",
                       "You do not have sufficient rank to use that command."}));
    // Neither the unknown names nor the guest's attempt unloaded anything.
    EXPECT_EQ(map_count_active(), 2);
}

TEST_F(CommandMaps, UnloadSavesTheMapAndMovesTheConsoleOff) {
    map_struct *first = load("first.map");
    map_struct *second = load("second.map");
    ASSERT_NE(second, nullptr);
    // Block 7 set at (1, 2, 5) must be in the file afterwards, which shows the unload writes the
    // map before freeing it.
    ASSERT_EQ(map_modify(second, 1, 2, 5, 7), 1);
    console()->map = second;
    // The upper-case name still finds second.map.
    EXPECT_EQ(run(console(), "map_unload SECOND.MAP"), strings{});
    EXPECT_EQ(map_count_active(), 1);
    EXPECT_EQ(second->active, 0);
    EXPECT_EQ(second->data, nullptr);
    // The console stood on the unloaded map and is moved to the one that remains.
    EXPECT_EQ(console()->map, first);
    read_back_map back("second.map", 0);
    ASSERT_EQ(back.ok, 1);
    EXPECT_EQ(back.cell(1, 2, 5), 7);
}

// ---- /map_backup ------------------------------------------------------------------------

TEST(CommandMapBackupPath, ReplacesTheExtensionOrAppends) {
    // The path keeps the base name, drops only a final extension, and adds _backup_ plus the given
    // seconds and ".map" under maps/. So "a.b.map" loses only ".map", and "old.dat" becomes a
    // .map.
    static const struct {
        const char *file;
        const char *path;
    } cases[] = {
        {"world.map", "maps/world_backup_1700000000.map"},
        {"world", "maps/world_backup_1700000000.map"},
        {"a.b.map", "maps/a.b_backup_1700000000.map"},
        {"old.dat", "maps/old_backup_1700000000.map"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command_map_backup_path(c.file, 1700000000L), c.path) << c.file;
}

TEST_F(CommandMaps, BackupRefusesMapsNotLoadedAndAreaMaps) {
    EXPECT_EQ(run(console(), "map_backup nothing.map"), strings{"The map nothing.map is not loaded."});
    // Slot 3 is set up by hand as a loaded area map with no file behind it. It is reset at the end
    // so the table is empty again.
    map_struct *area = &map_array[3];
    _strncpy(area->file, "plots", sizeof area->file);
    area->active = 1;
    area->area_map = 1;
    EXPECT_EQ(run(console(), "map_backup plots"),
              strings{"Area maps can't be backed up due to their not-really-a-map nature."});
    EXPECT_EQ(
        run(guest(), "map_backup plots"),
        (strings{"|1Command:|2 map_backup plots", "You do not have sufficient rank to use that command."}));
    area->active = 0;
    area->area_map = 0;
    area->file[0] = '\0';
    // Both refusals come before any file work, so no areas directory appears.
    EXPECT_FALSE(fs::exists("areas"));
}

TEST_F(CommandMaps, BackupSyncsAndCopiesTheCallersMap) {
    map_struct *map = load("world.map");
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map_modify(map, 3, 3, 6, 9), 1);
    console()->map = map;
    // With no name given, the caller's own map is backed up.
    strings said = run(console(), "map_backup");
    ASSERT_EQ(said.size(), 1u);
    std::smatch match;
    // The seconds part comes from the clock, so it is matched as any run of digits and captured to
    // find the file.
    ASSERT_TRUE(std::regex_match(
        said[0], match, std::regex("Map backup (maps/world_backup_[0-9]+\\.map) has been created\\.")))
        << said[0];
    std::string backup = match[1];
    // Pending changes were saved before copying, so the backup matches the current map file byte
    // for byte.
    EXPECT_EQ(map->save_counter, 0); // changed maps were written first
    EXPECT_EQ(command_test_read_file(backup), command_test_read_file("maps/world.map"));
    // The backup is read through its bare file name, the same way as any file in maps/, and must
    // hold the modified block.
    read_back_map back(fs::path(backup).filename().c_str(), 0);
    ASSERT_EQ(back.ok, 1);
    EXPECT_EQ(back.cell(3, 3, 6), 9);
}

TEST_F(CommandMaps, BackupNeverOverwritesAFile) {
    map_struct *map = load("world.map");
    ASSERT_NE(map, nullptr);
    console()->map = map;
    // Every name the backup could take in the next half minute is taken.
    long now = static_cast<long>(time(nullptr));
    for (long t = now - 1; t < now + 30; t++)
        command_test_write_file(command_map_backup_path("world.map", t), "keep");
    EXPECT_EQ(run(console(), "map_backup"), strings{"Unable to back up map maps/world.map"});
    for (long t = now - 1; t < now + 30; t++)
        EXPECT_EQ(command_test_read_file(command_map_backup_path("world.map", t)), "keep");
}

TEST_F(CommandMaps, BackupOfAMissingFileFails) {
    map_struct *map = load("world.map");
    ASSERT_NE(map, nullptr);
    // Removing the file under a loaded map makes the copy fail, and no partial backup is left in
    // maps/.
    fs::remove("maps/world.map");
    EXPECT_EQ(run(console(), "map_backup world.map"), strings{"Unable to back up map maps/world.map"});
    EXPECT_EQ(entries("maps"), strings{});
}

// ---- /map_sync ---------------------------------------------------------------------------

TEST_F(CommandMaps, SyncWritesChangedMaps) {
    map_struct *map = load("world.map");
    ASSERT_NE(map, nullptr);
    // map_modify marks the map as changed, and save_counter becomes 1.
    ASSERT_EQ(map_modify(map, 2, 2, 7, 5), 1);
    EXPECT_EQ(run(guest(), "map_sync"),
              (strings{"|1Command:|2 map_sync", "You do not have sufficient rank to use that command."}));
    // The guest's refused sync leaves the change unsaved.
    EXPECT_EQ(map->save_counter, 1);
    EXPECT_EQ(run(console(), "map_sync"), strings{});
    // The console's sync resets the counter at once, but the file is read only after map_save_wait
    // reports 1.
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_EQ(map_save_wait(map), 1); // written on a worker
    read_back_map back("world.map", 0);
    ASSERT_EQ(back.ok, 1);
    EXPECT_EQ(back.cell(2, 2, 7), 5);
}

} // namespace
