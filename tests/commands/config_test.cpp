// config.txt: defaults, the exact saved layout, the config.old rotation and running the script.
#include "commands/command_test_support.h"

#include <algorithm>
#include <filesystem>

namespace {

using strings = std::vector<std::string>;

// Builds a live state of ranks, maps, an NPC type and an NPC by hand, and holds the exact text
// config_save must write for it, line ends included.
class ConfigFile : public CommandTestBase {
  protected:
    // A known live state: two ranks (and the owner), two loaded maps and one free slot that
    // still names a file, one NPC type and one NPC.
    static void known_state() {
        // rank_initialize empties the table first, so rank_create hands back index 0 for guest and
        // 1 for builder, and the references below point at those slots.
        rank_initialize();
        ASSERT_EQ(rank_create("guest"), 0);
        rank_struct &guest_rank = rank[0];
        guest_rank.can_chat = 1;
        guest_rank.can_fly = 1;
        // Saved as written: 9.144 comes out as 9.144 in the file.
        guest_rank.cuboid_volume_limit_meters = 9.144;
        guest_rank.cuboid_size_limit_meters = 10;
        // The colour is a character; the file writes it as the bare digit 2.
        guest_rank.color = '2';
        // Each add returns 1; the saved list repeats the entries in the order added, each followed
        // by a comma and a blank.
        ASSERT_EQ(rank_command_allowed_add(&guest_rank, "teleport"), 1);
        ASSERT_EQ(rank_command_allowed_add(&guest_rank, "tp"), 1);
        ASSERT_EQ(rank_menu_allowed_add(&guest_rank, "maps"), 1);
        ASSERT_EQ(rank_create("builder"), 1);
        rank_struct &builder = rank[1];
        _strncpy(builder.promote_to, "guest", sizeof builder.promote_to);
        builder.can_build = 1;
        builder.can_sonic_fly = 1;
        builder.can_noclip = 1;
        // The unlimited marker is saved as -0.1.
        builder.cuboid_volume_limit_meters = RANK_CUBOID_UNLIMITED;
        builder.cuboid_size_limit_meters = 1524;
        // A zero byte: saving writes 0 and changes the field to the character 0, as the save test
        // checks.
        builder.color = 0;

        _strncpy(config.name, "Test Server", sizeof config.name);
        config.connection_limit = 20;
        config.announce_disabled = 1;
        config.restart_deadtime = 9;                                                    // not saved
        config.type = 2;                                                                // not saved
        _strncpy(config.default_rank_name, "builder", sizeof config.default_rank_name); // not saved

        // Slot 0 is loaded and saved as a map_load line; slot 1 names a file but is not active, so
        // nothing is written for it; slot 2 is an area map and is saved as map_load_area.
        map_array[0].active = 1;
        _strncpy(map_array[0].file, "world.map", sizeof map_array[0].file);
        _strncpy(map_array[1].file, "gone.map", sizeof map_array[1].file);
        map_array[2].active = 1;
        map_array[2].area_map = 1;
        _strncpy(map_array[2].file, "plots", sizeof map_array[2].file);

        // npc_type_create also returns the index, 0 in an empty table.
        ASSERT_EQ(npc_type_create("zombie"), 0);
        npc_type_struct &zombie = npc_type[0];
        _strncpy(zombie.skin, "green", sizeof zombie.skin);
        zombie.thing_type = 1;
        zombie.hitpoints = 10;
        zombie.defense = 1;
        zombie.strength = 2;
        zombie.attack_range = 3;
        zombie.attack_chance = 40;
        zombie.randomness = 5;
        zombie.sight = 20;
        // Speed and decay are saved with two decimals, 1.50 and 2.50.
        zombie.speed = 1.5f;
        zombie.decay = 2.5f;

        // An active NPC is saved as an npc_spawn_type line naming its map's file, its type and its
        // three coordinates: 1.5 2 3.
        npc[0].active = 1;
        npc[0].map = &map_array[0];
        npc[0].type = &npc_type[0];
        npc[0].position_x = 1.5f;
        npc[0].position_y = 2;
        npc[0].position_z = 3;
    }

    static std::string known_state_file() {
        // Every line ends in CRLF; lists keep their trailing comma and blank, an empty list leaves
        // the blank after the setting name, and each rank block ends with a blank line, with one
        // more before the maps.
        return "# Warning: This file is overwritten by the server when it saves\r\n"
               "# configuration information.\r\n"
               "# Refer to readme.txt for documentation.\r\n"
               "# If you modify this file, do so while the server is not running.\r\n"
               "\r\n"
               "/set server.name Test Server\r\n"
               "/set server.external_address :44434\r\n"
               "/set server.connection_limit 20\r\n"
               "/set server.connection_timeout 1200\r\n"
               "/set server.afk_timeout 300\r\n"
               "/set server.minimum_client_version 0\r\n"
               "/set server.local_connections 0\r\n"
               "/set server.announce_disabled 1\r\n"
               "/set server.ansi 0\r\n"
               "/set server.pause_exit 1\r\n"
               "/set server.config_sync 1\r\n"
               "/set server.announce_server " +
               std::string(ANNOUNCE_SERVER_DEFAULT) +
               "\r\n"
               "\r\n"
               "# Set up ranks\r\n"
               "\r\n"
               "/rank_create guest\r\n"
               "/set rank.guest.can_chat 1\r\n"
               "/set rank.guest.can_build 0\r\n"
               "/set rank.guest.can_fly 1\r\n"
               "/set rank.guest.can_sonic_fly 0\r\n"
               "/set rank.guest.can_noclip 0\r\n"
               "/set rank.guest.cuboid_volume_limit_meters 9.144\r\n"
               "/set rank.guest.cuboid_size_limit_meters 10\r\n"
               "/set rank.guest.color 2\r\n"
               "/set rank.guest.allowed_commands teleport, tp, \r\n"
               "/set rank.guest.allowed_menus maps, \r\n"
               "\r\n"
               "/rank_create builder\r\n"
               "/set rank.builder.promote_to guest\r\n"
               "/set rank.builder.can_chat 0\r\n"
               "/set rank.builder.can_build 1\r\n"
               "/set rank.builder.can_fly 0\r\n"
               "/set rank.builder.can_sonic_fly 1\r\n"
               "/set rank.builder.can_noclip 1\r\n"
               "/set rank.builder.cuboid_volume_limit_meters -0.1\r\n"
               "/set rank.builder.cuboid_size_limit_meters 1524\r\n"
               "/set rank.builder.color 0\r\n"
               "/set rank.builder.allowed_commands \r\n"
               "/set rank.builder.allowed_menus \r\n"
               "\r\n"
               "\r\n"
               "# Maps to load\r\n"
               "\r\n"
               "/map_load world.map\r\n"
               "/map_load_area plots\r\n"
               "\r\n"
               "# Set up npc types\r\n"
               "\r\n"
               "/npc_create_type zombie\r\n"
               "/set npc_type.zombie.skin green\r\n"
               "/set npc_type.zombie.thing_type 1\r\n"
               "/set npc_type.zombie.hitpoints 10\r\n"
               "/set npc_type.zombie.defense 1\r\n"
               "/set npc_type.zombie.strength 2\r\n"
               "/set npc_type.zombie.attack_range 3\r\n"
               "/set npc_type.zombie.attack_chance 40\r\n"
               "/set npc_type.zombie.randomness 5\r\n"
               "/set npc_type.zombie.sight 20\r\n"
               "/set npc_type.zombie.speed 1.50\r\n"
               "/set npc_type.zombie.decay 2.50\r\n"
               "\r\n"
               "# Set up npcs\r\n"
               "\r\n"
               "/npc_spawn_type world.map zombie 1.5 2 3\r\n";
    }
};

} // namespace

TEST_F(ConfigFile, DefaultsOfConfigInitialize) {
    // config_initialize also resets the shutdown type and message and clears online, so the values
    // set here must come back to the defaults checked below.
    _strncpy(g_shutdown_type, "shutdown", sizeof g_shutdown_type);
    _strncpy(g_shutdown_message, "bye", sizeof g_shutdown_message);
    config.online = 1;
    config_initialize();
    EXPECT_STREQ(g_shutdown_type, "restart");
    EXPECT_STREQ(g_shutdown_message, "The server is shutting down.");
    EXPECT_STREQ(config.name, "ZAV Map Server");
    EXPECT_STREQ(config.external_address, ":44434");
    EXPECT_EQ(config.connection_limit, 8);
    EXPECT_EQ(config.connection_timeout, 1200);
    EXPECT_EQ(config.restart_deadtime, 1);
    EXPECT_EQ(config.local_connections, 0);
    EXPECT_STREQ(config.default_rank_name, "guest");
    EXPECT_EQ(config.afk_timeout, 300);
    EXPECT_EQ(config.config_sync, 1);
    EXPECT_EQ(config.ansi, 0);
    EXPECT_EQ(config.pause_exit, 1);
    EXPECT_EQ(config.minimum_client_version, 0);
    EXPECT_EQ(config.online, 0);
    EXPECT_STREQ(config.announce_server, ANNOUNCE_SERVER_DEFAULT);
}

// With no earlier config.txt there is nothing to keep, so no config.old appears, and no
// .config.txt is left once the save has returned 1.
TEST_F(ConfigFile, SaveWritesTheExactLayout) {
    known_state();
    ASSERT_EQ(config_save(), 1);
    EXPECT_EQ(command_test_read_file("config.txt"), known_state_file());
    // The rank whose colour byte was below "0" now holds "0" itself.
    EXPECT_EQ(rank[1].color, '0');
    EXPECT_FALSE(std::filesystem::exists("config.old"));
    EXPECT_FALSE(std::filesystem::exists(".config.txt"));
}

TEST_F(ConfigFile, SavingTwiceKeepsTheOlderAsConfigOld) {
    _strncpy(config.name, "First", sizeof config.name);
    // The first save goes through the console command, which says nothing when it succeeds.
    ASSERT_EQ(run(console(), "config_save"), strings{});
    _strncpy(config.name, "Second", sizeof config.name);
    ASSERT_EQ(config_save(), 1);
    _strncpy(config.name, "Third", sizeof config.name);
    ASSERT_EQ(config_save(), 1);
    // After three saves config.old holds the second text and config.txt the third: only one older
    // copy is kept, and no config.txt.old is made.
    EXPECT_NE(command_test_read_file("config.old").find("/set server.name Second\r\n"), std::string::npos);
    EXPECT_NE(command_test_read_file("config.txt").find("/set server.name Third\r\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(".config.txt"));
    EXPECT_FALSE(std::filesystem::exists("config.txt.old"));
}

TEST_F(ConfigFile, AFailedSaveLeavesTheConfigurationInPlace) {
    command_test_write_file("config.txt", "/set server.name Kept\r\n");
    // The save writes through .config.txt; a directory of that name makes it fail with 0, log the
    // system's reason and leave config.txt untouched.
    std::filesystem::create_directory(".config.txt"); // cannot be opened as a file
    EXPECT_EQ(config_save(), 0);
    EXPECT_TRUE(log_has("Unable to save config.txt: Is a directory"));
    EXPECT_EQ(command_test_read_file("config.txt"), "/set server.name Kept\r\n");
    // The command form reports the failure in one line and points to the log.
    EXPECT_EQ(run(console(), "config_save"),
              strings{"config_save: config.txt could not be written; see the log."});
}

// Builds state through console commands, saves it, wipes every table, runs the saved file and
// saves again: the second file must equal the first.
TEST_F(ConfigFile, RunningTheSavedFileRecreatesTheSameState) {
    // The helper loads the palette when none is active before writing each map file.
    command_test_make_map("first.map");
    command_test_make_map("second.map");
    // The map files stay on disk; only the loaded maps and ranks are dropped so the commands below
    // can load them again.
    command_test_release_maps();
    map_initialize();
    rank_initialize();
    // Ranks are created in the order twit, guest, admin, which the saved file must keep; yes is
    // taken as true for can_noclip.
    static const char *const setup[] = {
        "map_load first.map",
        "map_load second.map",
        "rank_create twit",
        "rank_create guest",
        "set rank.guest.can_fly 1",
        "set rank.guest.color 2",
        "set rank.guest.allowed_commands teleport, tp, echo",
        "set rank.guest.allowed_menus maps, my_settings",
        "set rank.guest.cuboid_volume_limit_meters 9.144",
        "rank_create admin",
        "set rank.admin.promote_to guest",
        "set rank.admin.can_noclip yes",
        "npc_create_type zombie",
        "set npc_type.zombie.skin zed",
        "set npc_type.zombie.speed 1.25",
        "set npc_type.zombie.sight 12",
        "npc_create_type cow",
        "set npc_type.cow.thing_type 2",
        "set npc_type.cow.decay 30",
        "set server.name Round Trip",
        "set server.afk_timeout 77",
    };
    // Every setup line must be silent: the console gets no echo and each command succeeds without
    // a word.
    for (const char *line : setup)
        ASSERT_EQ(run(console(), line), strings{}) << line;
    ASSERT_EQ(config_save(), 1);
    std::string saved = command_test_read_file("config.txt");

    // A fresh start: defaults, empty tables, then the script.
    command_test_release_maps();
    map_initialize();
    rank_initialize();
    npc_initialize();
    config_initialize();
    // The saved file holds no palette_load line, so the palette is loaded here before the script
    // loads the maps.
    ASSERT_NE(texture_palette_load("textures"), nullptr);
    command_test_transcript().clear();
    // console_exec_file returns 1 when the file opened and ran.
    ASSERT_EQ(console_exec_file("config.txt"), 1);
    // Script lines lose their trailing blanks, so an empty list or text reads instead of sets
    // (the fresh tables are empty anyway): nothing else is said.
    EXPECT_EQ(texts(),
              (strings{"rank.twit.allowed_commands ", "rank.twit.allowed_menus ",
                       "rank.admin.allowed_commands ", "rank.admin.allowed_menus ", "npc_type.cow.skin "}));

    EXPECT_STREQ(config.name, "Round Trip");
    EXPECT_EQ(config.afk_timeout, 77);
    // Ranks come back in the slots they were saved from, in file order.
    EXPECT_STREQ(rank[0].name, "twit");
    EXPECT_STREQ(rank[1].name, "guest");
    EXPECT_STREQ(rank[2].name, "admin");
    // The colour written as the digit 2 reads back as the character 2.
    EXPECT_EQ(rank[1].color, '2');
    EXPECT_TRUE(rank_command_allowed(&rank[1], "echo"));
    EXPECT_TRUE(rank_menu_allowed(&rank[1], "my_settings"));
    EXPECT_STREQ(rank[2].promote_to, "guest");
    EXPECT_EQ(rank[2].can_noclip, 1);
    EXPECT_STREQ(map_array[0].file, "first.map");
    EXPECT_EQ(map_array[0].active, 1);
    EXPECT_STREQ(map_array[1].file, "second.map");
    EXPECT_EQ(map_array[1].active, 1);
    EXPECT_STREQ(npc_type[0].name, "zombie");
    EXPECT_STREQ(npc_type[0].skin, "zed");
    EXPECT_FLOAT_EQ(npc_type[0].speed, 1.25f);
    EXPECT_EQ(npc_type[1].thing_type, 2);
    EXPECT_FLOAT_EQ(npc_type[1].decay, 30.0f);

    // Saving the recreated state gives the same file.
    ASSERT_EQ(config_save(), 1);
    EXPECT_EQ(command_test_read_file("config.txt"), saved);
}

// One script of bad lines: each is skipped or refused on its own, and the good lines after them
// still run.
TEST_F(ConfigFile, OverlongAndGarbageLinesAreSafe) {
    std::string script;
    // Longer than 1023 characters: skipped, with a log line numbered from 1, so the name keeps its
    // default.
    script += "/set server.name " + std::string(5000, 'A') + "\r\n";
    // server.type is not saved, but a script can still set it.
    script += "/set server.type 3\r\n";
    // A line that starts with raw bytes ahead of its slash does not set the name, as the default
    // name checked below shows.
    static const char garbage[] = "\x00\xff\x1b/set server.name Garbage\r\n";
    script += std::string(garbage, sizeof garbage - 1);
    // Format directives in a word are shown as they are in the unknown-command message.
    script += "/%s%n%x%p\r\n";
    // A bare slash gives an unknown command with an empty name.
    script += "/\r\n";
    script += "@\r\n";
    script += "@nobody hello %s\r\n";
    // Blanks around a line are dropped before it runs, so the limit becomes 5.
    script += "   /set server.connection_limit 5   \r\n";
    script += "\t\r\n\r\n\n";
    // A line of exactly 1023 characters is a whole line.
    std::string exact = "/set server.connection_timeout 99";
    // The command is 33 characters, padded with 990 blanks to exactly 1023: it still runs and sets
    // the timeout to 99.
    exact += std::string(1023 - exact.size(), ' ');
    script += exact + "\r\n";
    // A second overlong line, 3001 characters of slashes, must not stop the line after it.
    script += "/" + std::string(3000, '/') + "\n";
    script += "/set server.minimum_client_version 4"; // no line end at the end of the file
    command_test_write_file("config.txt", script);
    ASSERT_EQ(console_exec_file("config.txt"), 1);
    EXPECT_STREQ(config.name, "ZAV Map Server");
    EXPECT_EQ(config.type, 3);
    EXPECT_EQ(config.connection_limit, 5);
    EXPECT_EQ(config.connection_timeout, 99);
    EXPECT_EQ(config.minimum_client_version, 4);
    EXPECT_TRUE(log_has("config.txt: line 1 is longer than 1023 characters; skipped."));
    strings said = texts();
    // The transcript keeps what the console was told; both unknown-command lines must be among it.
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "Unknown command (%s%n%x%p).  Use /help to list available commands."),
              said.end());
    EXPECT_NE(
        std::find(said.begin(), said.end(), "Unknown command ().  Use /help to list available commands."),
        said.end());
}

TEST_F(ConfigFile, MissingScriptsAreReportedAndTheBackupIsUsed) {
    // A missing script returns 0 and logs both the failed open, with the system's reason, and a
    // not-ready line.
    EXPECT_EQ(console_exec_file("absent.txt"), 0);
    EXPECT_TRUE(log_has("Unable to open [absent.txt]; No such file or directory"));
    EXPECT_TRUE(log_has("The server is not ready."));
    // With no config.txt in the temporary directory, console_initialize runs config.old instead
    // and logs that a backup was used.
    command_test_write_file("config.old", "/set server.name From Backup\r\n");
    console_initialize();
    EXPECT_STREQ(config.name, "From Backup");
    EXPECT_TRUE(log_has("config.txt could not be opened, using a backup."));
}

// map_load and map_load_area take a bare file name and palette_load a bare directory name: any
// path, .. included, is refused with the command's own text; a missing argument gives the usage
// line, and an area map is looked for as areas/<name>/properties.
TEST_F(ConfigFile, MapLoadRefusesPathsOutsideItsDirectory) {
    static const struct {
        const char *line;
        const char *said;
    } cases[] = {
        {"map_load ../secret.map", "map_load: [../secret.map] is not a valid map file name; give the name of "
                                   "a file in the map directory, "
                                   "without a path."},
        {"map_load /etc/passwd", "map_load: [/etc/passwd] is not a valid map file name; give the name of a "
                                 "file in the map directory, "
                                 "without a path."},
        {"map_load ..",
         "map_load: [..] is not a valid map file name; give the name of a file in the map directory, "
         "without a path."},
        {"map_load", "usage: map_load filename"},
        {"map_load missing.map", "Map [missing.map] could not be loaded."},
        {"map_load_area ../x",
         "map_load_area: [../x] is not a valid map file name; give the name of a file in the map directory, "
         "without a path."},
        {"map_load_area nothere", "Load map: Can't load areas/nothere/properties; it doesn't exist."},
        {"palette_load ../textures", "palette_load: [../textures] is not a valid palette name; give the name "
                                     "of a directory in the server's "
                                     "directory, without a path."},
        {"palette_load /tmp",
         "palette_load: [/tmp] is not a valid palette name; give the name of a directory in the "
         "server's directory, without a path."},
        {"palette_load", "usage: palette_load path"},
        {"palette_load nothere", "palette_load: [nothere] could not be loaded."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(console(), c.line), strings{c.said}) << c.line;
    // None of these lines left a map active.
    EXPECT_EQ(map_count_active(), 0);
}

// Loads reuse their slots: the same palette twice leaves one active, and loading one.map again
// reloads it in its slot without taking a second.
TEST_F(ConfigFile, MapAndPaletteLoadIntoTheirSlots) {
    command_test_make_map("one.map");
    // The map file stays on disk; releasing and clearing leave no loaded map or palette.
    command_test_release_maps();
    map_initialize();
    texture_palette_table_clear();
    EXPECT_EQ(run(console(), "palette_load textures"), strings{});
    EXPECT_EQ(texture_palette_count_active(), 1);
    EXPECT_EQ(run(console(), "palette_load textures"), strings{});
    EXPECT_EQ(texture_palette_count_active(), 1);
    EXPECT_EQ(run(console(), "map_load one.map"), strings{});
    // Loading it again reloads it in its own slot.
    EXPECT_EQ(run(console(), "map_load one.map"), strings{});
    EXPECT_EQ(map_count_active(), 1);
    // map_load gives a plain map, not an area map.
    EXPECT_EQ(map_array[0].area_map, 0);
}

// rank_create and npc_create_type share the blank-name and table-full refusals but differ on
// duplicates: a second guest in any case is accepted silently and still counts as one rank, while
// a second zombie is refused.
TEST_F(ConfigFile, RankAndNpcTypeCreation) {
    rank_initialize();
    static const struct {
        const char *line;
        strings said;
    } cases[] = {
        {"rank_create", {"rank_create: You must provide a name for the rank"}},
        {"rank_create    ", {"rank_create: You must provide a name for the rank"}},
        {"rank_create console", {"rank_create: console can't be the name of a rank."}},
        {"rank_create guest", {}},
        {"rank_create GUEST", {}},
        {"npc_create_type", {"npc_create_type: You must provide a name for the type"}},
        {"npc_create_type zombie", {}},
        {"npc_create_type Zombie", {"npc_create_type: npc type Zombie is already in use."}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(console(), c.line), c.said) << c.line;
    // GUEST added nothing: one active rank.
    EXPECT_EQ(rank_count_active(), 1);
    // With guest in place, RANK_TOP-1 more ranks fill the table, so the next one is refused.
    for (int i = 1; i < RANK_TOP; i++)
        ASSERT_EQ(run(console(), "rank_create r" + std::to_string(i)), strings{});
    EXPECT_EQ(run(console(), "rank_create extra"), strings{"rank_create: rank table is full."});
    // Likewise zombie plus NPC_TYPE_MAX-1 more types fill the NPC type table.
    for (int i = 1; i < NPC_TYPE_MAX; i++)
        ASSERT_EQ(run(console(), "npc_create_type t" + std::to_string(i)), strings{});
    EXPECT_EQ(run(console(), "npc_create_type extra"), strings{"npc_create_type: npc type table is full."});
    // Names are cut to 31 characters, and the cut name is the one that is in use.
    npc_initialize();
    EXPECT_EQ(run(console(), "npc_create_type " + std::string(40, 'n')), strings{});
    EXPECT_EQ(std::string(npc_type[0].name), std::string(31, 'n'));
    // The different 40- and 35-character inputs both cut to the same 31, so the second clashes
    // with the first.
    EXPECT_EQ(run(console(), "npc_create_type " + std::string(35, 'n')),
              strings{"npc_create_type: npc type " + std::string(31, 'n') + " is already in use."});
}
