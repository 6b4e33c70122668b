// /set, variable_get_value, logic values and going online.
#include "commands/command_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "server/socket.h"

namespace {

using strings = std::vector<std::string>;

// Fixture for /set tests, with helpers that fake a loaded map and read a variable back the way
// /set prints it.
class ServerVariable : public CommandTestBase {
  protected:
    // Marks a map slot loaded under `file` without a file behind it.
    static map_struct *map_fake_loaded(int slot, const char *file) {
        // The slot is used unchecked, so callers must pass a slot inside map_array.
        map_struct *map = &map_array[static_cast<size_t>(slot)];
        _strncpy(map->file, file, sizeof map->file);
        map->active = 1;
        // Fixed dimensions and a scale of 0.5 let map variables be read and changed without
        // loading any file.
        map->dimension_x = map->dimension_y = map->dimension_z = 8;
        map->scale = 0.5f;
        return map;
    }

    // The value /set prints for a variable.
    static std::string read(const std::string &name) {
        strings shown = run(console(), "set " + name);
        // A read should give exactly one message; any other count becomes a marker that shows the
        // count in the failure output.
        return shown.size() == 1 ? shown[0] : "<" + std::to_string(shown.size()) + " messages>";
    }
};

} // namespace

TEST_F(ServerVariable, ServerSettingsAreWrittenAndReadBack) {
    static const struct {
        const char *variable;
        const char *value;
        const char *read_back;
    } cases[] = {
        {"server.name", "My  Server ", "My  Server "},
        {"server.external_address", "127.0.0.1:5000", "127.0.0.1:5000"},
        {"server.connection_limit", "12", "12"},
        {"server.connection_limit", "lots", "0"},
        {"server.connection_limit", "99999999999999", "2147483647"},
        {"server.connection_timeout", "60", "60"},
        {"server.restart_deadtime", "300", "44"},
        {"server.local_connections", "yes", "1"},
        {"server.local_connections", "OFF", "0"},
        {"server.announce_disabled", "True", "1"},
        {"server.default_rank_name", "member", "member"},
        {"server.minimum_client_version", "7", "7"},
        {"server.ansi", "on", "1"},
        {"server.pause_exit", "0", "0"},
        {"server.debug_mode", "no", "0"},
        {"server.type", "3", "3"},
        {"server.announce_server", "list.example:1", "list.example:1"},
        {"server.lua_time_limit", "250", "250"},
        {"server.lua_time_limit", "0", "0"},
        {"server.lua_time_limit", "soon", "5000"},
        {"server.lua_time_limit", "-3", "5000"},
        {"server.lua_memory_limit", "1048576", "1048576"},
        {"server.lua_memory_limit", "lots", "134217728"},
    };
    // Cases run in order, so later cases overwrite earlier ones for the same variable. Each
    // read-back is checked right after its set: "lots" becomes 0, an oversized number saturates at
    // 2147483647, and unreadable or negative Lua limits fall back to 5000 or 134217728 while an
    // explicit 0 is kept.
    for (const auto &c : cases) {
        EXPECT_EQ(run(console(), std::string("set ") + c.variable + " " + c.value), strings{}) << c.variable;
        EXPECT_EQ(read(c.variable), std::string(c.variable) + " " + c.read_back) << c.variable;
    }
    // The last connection_limit case leaves INT_MAX in place.
    EXPECT_EQ(config.connection_limit, INT_MAX);
}

TEST_F(ServerVariable, TextsAreCutToTheirFields) {
    // Long texts are cut rather than rejected: 100 'n's leave 63 and 40 'r's leave 31.
    EXPECT_EQ(run(console(), "set server.name " + std::string(100, 'n')), strings{});
    EXPECT_EQ(std::string(config.name), std::string(63, 'n'));
    EXPECT_EQ(run(console(), "set server.default_rank_name " + std::string(40, 'r')), strings{});
    EXPECT_EQ(std::string(config.default_rank_name), std::string(31, 'r'));
}

TEST_F(ServerVariable, SettingsThatAreNotReadBackStillChange) {
    EXPECT_EQ(run(console(), "set server.afk_timeout 42"), strings{});
    EXPECT_EQ(config.afk_timeout, 42);
    // afk_timeout and config_sync accept new values, but reading either by name reports an unknown
    // variable.
    EXPECT_EQ(read("server.afk_timeout"), "server.afk_timeout: unknown variable");
    EXPECT_EQ(run(console(), "set server.config_sync 0"), strings{});
    EXPECT_EQ(config.config_sync, 0);
    EXPECT_EQ(read("server.config_sync"), "server.config_sync: unknown variable");
}

TEST_F(ServerVariable, AnnouncingSettingsForceAnAnnouncement) {
    static const char *const lines[] = {"set server.name A", "set server.external_address :1",
                                        "set server.connection_limit 3", "set server.announce_server h:1"};
    for (const char *line : lines) {
        // The flag is reset before each line so every line is checked on its own;
        // connection_timeout must leave it unset.
        g_force_announcement = 0;
        run(console(), line);
        EXPECT_EQ(g_force_announcement, 1) << line;
    }
    g_force_announcement = 0;
    run(console(), "set server.connection_timeout 5");
    EXPECT_EQ(g_force_announcement, 0);
}

TEST_F(ServerVariable, ListingsWithoutNameAndWithQuestionMark) {
    strings expected = {"server.name ZAV Map Server",
                        "server.external_address :44434",
                        "server.connection_limit 8",
                        "server.connection_timeout 1200",
                        "server.restart_deadtime 1",
                        "server.local_connections 0",
                        "server.announce_disabled 0",
                        "server.default_rank_name guest",
                        "server.minimum_client_version 0",
                        "server.online 0",
                        "server.ansi 0",
                        "server.pause_exit 1",
                        "server.debug_mode 0",
                        "server.config_sync 1",
                        "server.type 0",
                        "usage: set <name> <value>"};
    // /set with no name lists settings in this order and ends with the usage line.
    EXPECT_EQ(run(console(), "set"), expected);
    expected.resize(expected.size() - 2);
    // With "server.?" the listing stops before server.type and has no usage line, which is why the
    // last two expected entries are dropped.
    EXPECT_EQ(run(console(), "set server.? x"), expected);
}

TEST_F(ServerVariable, EveryErrorTextOfSetAndRead) {
    // A map in slot 0 named "world.map" and a "zombie" NPC type make the paths for existing
    // objects reachable.
    map_fake_loaded(0, "world.map");
    ASSERT_GE(npc_type_create("zombie"), 0);
    static const struct {
        const char *line;
        const char *said;
    } cases[] = {
        {"set server.bogus 1", "The /set command server.[bogus] is not valid"},
        {"set server 1", "The /set command server.[server] is not valid"},
        {"set foo.bar 1", "The /set command [foo].[bar] is not valid"},
        {"set foo 1", "The /set command [foo].[foo] is not valid"},
        {"set map.world 1",
         "The /set map requires a map name as well as the variable: /set map.something.something value"},
        {"set map.none.scale 1", "There is no map called 'none' loaded."},
        {"set map.world.map.bogus 1", "bogus is not a valid map variable."},
        {"set map.world.map.area_x 5", "area_x is not a valid map variable."},
        {"set rank.guest 1",
         "The /set rank requires a rank name as well as the variable: /set rank.something.something value"},
        {"set rank.nobody.can_fly 1", "There is no rank called 'nobody'."},
        {"set rank.guest.bogus 1", "bogus is not a valid rank variable."},
        {"set npc_type.zombie 1", "The /set npc_type requires a npc type name as well as the variable: /set "
                                  "npc_type.something.something value"},
        {"set npc_type.ghost.speed 1", "There is no npc type called 'ghost'."},
        {"set npc_type.zombie.hunger 1", "hunger is not a valid npc type variable."},
        {"set nothing", "nothing: unknown variable"},
        {"set server.bogus", "server.bogus: unknown variable"},
        {"set map.world.map.bogus", "map.world.map.bogus: unknown variable"},
    };
    // For unknown names the first and second parts are echoed in brackets, and a one-part name
    // repeats itself ("[foo].[foo]"). A map name may contain dots, so "map.world.map.bogus"
    // resolves to map "world.map".
    for (const auto &c : cases)
        EXPECT_EQ(run(console(), c.line), strings{c.said}) << c.line;

    static const struct {
        const char *line;
        strings said;
    } reads[] = {
        {"set map.world",
         {"Map variables require the following format: map.the_map_name.the_variable",
          "map.world: unknown variable"}},
        {"set map.none.scale", {"There is no map called 'none' loaded.", "map.none.scale: unknown variable"}},
        {"set rank.guest",
         {"rank variables require the following format: rank.the_rank_name.the_variable",
          "rank.guest: unknown variable"}},
        {"set rank.nobody.color",
         {"There is no rank called 'nobody'.", "rank.nobody.color: unknown variable"}},
        {"set rank.guest.allowed_command_add",
         {"allowed_command_add is not a valid rank variable.",
          "rank.guest.allowed_command_add: unknown variable"}},
        {"set npc_type.zombie",
         {"npc_type variables require the following format: npc_type.the_type.the_variable",
          "npc_type.zombie: unknown variable"}},
        {"set npc_type.ghost.skin",
         {"There is no npc type called 'ghost'.", "npc_type.ghost.skin: unknown variable"}},
        {"set npc_type.zombie.bogus",
         {"bogus is not a valid npc type variable.", "npc_type.zombie.bogus: unknown variable"}},
    };
    // A read without a value gives two messages: the specific error, then the generic
    // unknown-variable line. allowed_command_add can be set but not read.
    for (const auto &c : reads)
        EXPECT_EQ(run(console(), c.line), c.said) << c.line;
}

TEST_F(ServerVariable, ConsoleNickAndOtherConsoleNames) {
    // console.nick sets slot 0's chat_name and reads back; console.colour accepts a value but
    // reads back as empty text.
    EXPECT_EQ(run(console(), "set console.nick The Boss"), strings{});
    EXPECT_STREQ(user[0].chat_name, "The Boss");
    EXPECT_EQ(read("console.nick"), "console.nick The Boss");
    EXPECT_EQ(run(console(), "set console.colour 5"), strings{});
    EXPECT_EQ(read("console.colour"), "console.colour ");
}

TEST_F(ServerVariable, MapVariablesSplitAtTheLastDot) {
    // The file name "my.map.v1" contains dots, so the variable is whatever follows the last dot.
    map_struct *map = map_fake_loaded(2, "my.map.v1");
    static const struct {
        const char *variable;
        const char *value;
        const char *read_back;
    } cases[] = {
        {"minimum_build_rank_name", "member", "member"},
        {"map_journal", "on", "1"},
        {"area_map", "1", "1"},
        {"block_palette_name", "stone", "stone"},
        {"spawn_x", "1.5", "1.5"},
        {"spawn_y", "2.25", "2.25"},
        {"spawn_z", "-3", "-3"},
        {"spawn_u", "90", "90"},
        {"spawn_v", "junk", "0"},
        {"scale", "0.25", "0.25"},
        {"violence", "yes", "1"},
        {"sealevel", "12", "12"},
    };
    int counter = map->save_counter;
    for (const auto &c : cases) {
        std::string name = std::string("map.my.map.v1.") + c.variable;
        EXPECT_EQ(run(console(), "set " + name + " " + c.value), strings{}) << c.variable;
        EXPECT_EQ(read(name), name + " " + c.read_back) << c.variable;
        // Every accepted map set raises save_counter by exactly one; "junk" for spawn_v reads back
        // as 0.
        EXPECT_EQ(map->save_counter, ++counter) << c.variable;
    }
    // The rank name is resolved to the rank structure itself.
    EXPECT_EQ(map->minimum_build_rank, rank_find_struct_by_name("member"));
    // Plot layout is read only.
    map->area_num_x = 5;
    EXPECT_EQ(read("map.my.map.v1.area_num_x"), "map.my.map.v1.area_num_x 5");
    run(console(), "set map.my.map.v1.area_num_x 9");
    // area_num_x can be read but not set: the value stays 5 and save_counter does not move.
    EXPECT_EQ(map->area_num_x, 5);
    EXPECT_EQ(map->save_counter, counter);
}

TEST_F(ServerVariable, MapScaleIsClampedAndPlayersOnTheMapAreTold) {
    map_struct *map = map_fake_loaded(0, "world.map");
    map_fake_loaded(1, "other.map");
    guest()->map = map;
    // The notice goes only to the guest in slot 1, who stands on the map, and not to the console.
    // A scale of 5 is lowered to 1.0 and 0.01 is raised to 0.1, and each clamp is logged.
    EXPECT_EQ(run(console(), "set map.world.map.scale 5"), strings{"Map scale has been changed."});
    EXPECT_EQ(command_test_transcript()[0].slot, 1);
    EXPECT_FLOAT_EQ(map->scale, 1.0f);
    EXPECT_TRUE(log_has("command_map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0"));
    EXPECT_EQ(run(console(), "set map.world.map.scale 0.01"), strings{"Map scale has been changed."});
    EXPECT_FLOAT_EQ(map->scale, 0.1f);
    EXPECT_TRUE(log_has("command_map_create: map scale must be at least 0.1.  Defaulting to 0.1"));
    // Players elsewhere hear nothing.
    EXPECT_EQ(run(console(), "set map.other.map.scale 0.5"), strings{});
}

TEST_F(ServerVariable, RankVariables) {
    rank_struct *guest_rank = rank_find_struct_by_name("guest");
    EXPECT_EQ(run(console(), "set rank.guest.color 2"), strings{});
    // The color is stored as the character '2' and read back as its code, 50.
    EXPECT_EQ(guest_rank->color, '2');
    EXPECT_EQ(read("rank.guest.color"), "rank.guest.color 50");
    static const struct {
        const char *variable;
        const char *value;
        const char *read_back;
    } cases[] = {
        {"can_fly", "0", "0"},
        {"can_sonic_fly", "yes", "1"},
        {"can_chat", "off", "0"},
        {"can_build", "1", "1"},
        {"can_noclip", "false", "0"},
        {"promote_to", "member", "member"},
        {"cuboid_volume_limit_meters", "12.5", "12.5"},
        {"cuboid_size_limit_meters", "-1", "-1"},
    };
    for (const auto &c : cases) {
        std::string name = std::string("rank.GUEST.") + c.variable;
        // Rank names are matched regardless of case, as "GUEST" shows.
        EXPECT_EQ(run(console(), "set " + name + " " + c.value), strings{}) << c.variable;
        EXPECT_EQ(read(name), name + " " + c.read_back) << c.variable;
    }
    EXPECT_EQ(run(console(), "set rank.guest.allowed_commands say, , me"), strings{});
    // The empty entry in "say, , me" is dropped, and the list reads back with a trailing ", ".
    EXPECT_EQ(read("rank.guest.allowed_commands"), "rank.guest.allowed_commands say, me, ");
    EXPECT_TRUE(rank_command_allowed(guest_rank, "say"));
    EXPECT_FALSE(rank_command_allowed(guest_rank, "teleport"));
    // The trailing space in "kick " does not stop the command from being allowed.
    EXPECT_EQ(run(console(), "set rank.guest.allowed_command_add kick "), strings{});
    EXPECT_TRUE(rank_command_allowed(guest_rank, "kick"));
    EXPECT_EQ(run(console(), "set rank.guest.allowed_command_remove say"), strings{});
    EXPECT_FALSE(rank_command_allowed(guest_rank, "say"));
    EXPECT_EQ(run(console(), "set rank.guest.allowed_menus maps"), strings{});
    EXPECT_EQ(read("rank.guest.allowed_menus"), "rank.guest.allowed_menus maps, ");
}

TEST_F(ServerVariable, NpcTypeVariables) {
    ASSERT_GE(npc_type_create("zombie"), 0);
    static const struct {
        const char *variable;
        const char *value;
        const char *read_back;
    } cases[] = {
        {"skin", "green_guy", "green_guy"},
        {"speed", "1.5", "1.5"},
        {"decay", "0.25", "0.25"},
        {"hitpoints", "20", "20"},
        {"defense", "3", "3"},
        {"strength", "4", "4"},
        {"thing_type", "2", "2"},
        {"attack_range", "2", "2"},
        {"attack_chance", "50", "50"},
        {"sight", "16", "16"},
        {"randomness", "10", "10"},
    };
    for (const auto &c : cases) {
        // NPC type names are matched regardless of case, as "Zombie" shows.
        std::string name = std::string("npc_type.Zombie.") + c.variable;
        EXPECT_EQ(run(console(), "set " + name + " " + c.value), strings{}) << c.variable;
        EXPECT_EQ(read(name), name + " " + c.read_back) << c.variable;
    }
    EXPECT_EQ(npc_find_type_struct_by_name("zombie")->sight, 16);
}

TEST_F(ServerVariable, OnlyAPermittedPlayerSetsAndEverySetIsLogged) {
    ASSERT_EQ(rank_command_allowed_add(guest()->rank_entry, "set"), 1);
    // Once granted /set, a guest's command is echoed back, and "%s%n" is stored and logged as
    // literal text.
    EXPECT_EQ(run(guest(), "set server.name %s%n"), strings{"|1Command:|2 set server.name %s%n"});
    EXPECT_STREQ(config.name, "%s%n");
    EXPECT_TRUE(log_has("command_set: server.name %s%n"));
    run(console(), "set server.type 4");
    // Sets made from the console are not logged.
    EXPECT_FALSE(log_has("command_set: server.type"));
}

TEST(ServerVariableLogic, SymbolsInAnyCase) {
    static const struct {
        const char *text;
        int value;
    } cases[] = {{"1", 1},     {"true", 1}, {"ON", 1}, {"Yes", 1}, {" yes ", 1}, {"0", 0},
                 {"false", 0}, {"Off", 0},  {"NO", 0}, {"2", 0},   {"", 0},      {"yess", 0}};
    // Words are trimmed and matched regardless of case; anything else, including "2", "" and
    // "yess", counts as 0.
    for (const auto &c : cases)
        EXPECT_EQ(config_logic_symbol(c.text), c.value) << c.text;
}

TEST_F(ServerVariable, GoingOnlineNeedsAMapAndAPalette) {
    config.online = 0;
    // Going online fails while no map is loaded, and then again while no texture palette is
    // loaded. Each failure is logged, online stays 0, and no socket is bound.
    EXPECT_EQ(config_server_online(1), 0);
    EXPECT_TRUE(
        log_has("server.online: No maps are currently loaded; the map server must have at least one map "
                "available before allowing connections."));
    map_fake_loaded(0, "world.map");
    EXPECT_EQ(run(console(), "set server.online 1"), strings{});
    EXPECT_EQ(config.online, 0);
    EXPECT_TRUE(
        log_has("server.online: No textures are currently loaded; the map server must have at least one "
                "texture palette available before allowing connections."));
    EXPECT_EQ(g_bind_socket, -1);
}

TEST_F(ServerVariable, OnlineBindsAndOfflineUnbinds) {
    command_test_install_palette();
    ASSERT_NE(texture_palette_load("textures"), nullptr);
    map_fake_loaded(0, "world.map");
    int port = 0;
    {
        // Binding to port 0 makes the system pick a free port, which is read back, released, and
        // then used as the external address.
        int probe = socket_bind("127.0.0.1", 0);
        ASSERT_GE(probe, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        socket_close(probe);
    }
    snprintf(config.external_address, sizeof config.external_address, "127.0.0.1:%i", port);
    config.online = 0;
    g_force_announcement = 0;
    EXPECT_EQ(config_server_online(1), 1);
    EXPECT_EQ(g_force_announcement, 1);
    EXPECT_TRUE(log_has("server.online: Online."));
    EXPECT_NE(g_bind_socket, -1);
    // Asking for online a second time succeeds but only logs "no change".
    EXPECT_EQ(config_server_online(1), 1);
    EXPECT_TRUE(log_has("server.online: no change"));
    EXPECT_EQ(read("server.online"), "server.online 1");
    // Setting online off through /set unbinds the socket.
    EXPECT_EQ(run(console(), "set server.online off"), strings{});
    EXPECT_EQ(config.online, 0);
    EXPECT_EQ(g_bind_socket, -1);
    EXPECT_TRUE(log_has("server.online:  Offline."));
}
