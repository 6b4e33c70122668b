// The NPC commands in-process: /npc_spawn_type with good and bad input, /npc_exterminate, NPC
// types and NPCs written to config.txt and read back, and /config_reload and /reload leaving
// one set of NPCs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../server/packet_test_support.h"
#include "command_test_support.h"
#include "npcs/npc.h"
#include "scripting/lua.h"
#include "support/test_client.h"

namespace {

using strings = std::vector<std::string>;

// A loaded map "npc.map" (32 x 32 x 16, ground up to z 7), the type "zombie", and an owner
// standing on the map in slot 2 who receives what the map's players are sent.
class CommandNpcTest : public CommandTestBase {
  protected:
    // The config.txt lines every test starts from: an external address on a free loopback port and
    // a /map_load of npc.map. Tests that rewrite config.txt put this first so reloads keep the
    // map.
    std::string config_head;

    void SetUp() override {
        CommandTestBase::SetUp();
        command_test_make_map("npc.map");
        config_head =
            "/set server.external_address 127.0.0.1:" + std::to_string(zav_test::free_loopback_port()) +
            "\r\n/map_load npc.map\r\n";
        // Running the file loads the map into slot 0, which the assertion checks.
        command_test_write_file("config.txt", config_head);
        console_exec_file("config.txt");
        ASSERT_EQ(map_array[0].active, 1);
        run(console(), "npc_create_type zombie");
        // The owner is a connected top-rank session on map 0. Every ignore entry is set to -1 so
        // that none of them matches.
        user_struct *owner = packet_test::session_open(2, MODE_CONNECTED);
        _strncpy(owner->name, "owner", sizeof owner->name);
        owner->map = &map_array[0];
        owner->rank_entry = rank_by_id(RANK_TOP);
        for (int32_t &entry : owner->ignore_list)
            entry = -1;
    }

    void TearDown() override {
        // Lua and NPC state are reset before the owner's session is closed, and the session is
        // closed only if it still has an output buffer.
        lua_exterminate();
        npc_initialize();
        if (user[2].output_buffer)
            packet_test::session_close(&user[2]);
        CommandTestBase::TearDown();
    }

    static user_struct *owner() { return &user[2]; }

    // Returns the frames queued for the session and empties its output, so each later count covers
    // only new packets.
    static std::vector<packet_test::frame> take(user_struct *session) {
        std::vector<packet_test::frame> frames = packet_test::session_frames(session);
        session->output_length = 0;
        return frames;
    }

    static int count_of(const std::vector<packet_test::frame> &frames, int type) {
        int count = 0;
        for (const packet_test::frame &f : frames)
            count += f.type == type ? 1 : 0;
        return count;
    }
};

TEST_F(CommandNpcTest, SpawnTypeAnswersBadInputClearlyAndSpawnsNothing) {
    struct row {
        const char *line;
        const char *answer;
    };
    // Missing arguments, an unknown type, and coordinates that are nan, end in letters or overflow
    // (1e999) are each refused with one line, and nothing spawns.
    static const row rows[] = {
        {"npc_spawn_type", "npc_spawn_type: usage: <map> <name> [x y z]"},
        {"npc_spawn_type npc.map", "npc_spawn_type: usage: <map> <name> [x y z]"},
        {"npc_spawn_type npc.map ghost 1 2 9", "npc_spawn_type: There is no npc type called 'ghost'."},
        {"npc_spawn_type npc.map zombie nan 2 9", "npc_spawn_type: x, y and z must be numbers."},
        {"npc_spawn_type npc.map zombie 1 2 9x", "npc_spawn_type: x, y and z must be numbers."},
        {"npc_spawn_type npc.map zombie 1 1e999 9", "npc_spawn_type: x, y and z must be numbers."},
    };
    for (const row &r : rows)
        EXPECT_EQ(run(console(), r.line), strings{r.answer}) << r.line;
    EXPECT_EQ(npc_count_active(), 0);

    // A map that is not loaded gets no reply to the caller, only a log line.
    EXPECT_EQ(run(console(), "npc_spawn_type gone.map zombie 1 2 9"), strings{});
    EXPECT_TRUE(log_has("npc_spawn_type: Map gone.map does not appear to be loaded.  Not spawning NPC"));
    EXPECT_EQ(run(guest(), "npc_spawn_type npc.map zombie 1 2 9"),
              (strings{"|1Command:|2 npc_spawn_type npc.map zombie 1 2 9", COMMAND_RANK_REFUSED}));
    EXPECT_EQ(npc_count_active(), 0);
}

TEST_F(CommandNpcTest, SpawnTypeClampsIntoTheMapOrUsesTheCallersPosition) {
    // Out-of-map coordinates are clamped per axis: 1e30 becomes 31, the last column of the 32-wide
    // map; -5 becomes 0; and 9.9 becomes 9.
    EXPECT_EQ(run(console(), "npc_spawn_type npc.map zombie 1e30 -5 9.9"),
              strings{"npc_spawn_type: That position is outside the map; the NPC stands at 31x0x9."});
    EXPECT_EQ(npc[0].position_x, 31);
    EXPECT_EQ(npc[0].position_y, 0);
    EXPECT_EQ(npc[0].position_z, 9);

    // "." stands for the caller's map and the type name matches regardless of case. With no
    // coordinates, the caller's position is cut to whole cells: 5.7 becomes 5 and 6.2 becomes 6.
    owner()->position_x = 5.7f;
    owner()->position_y = 6.2f;
    owner()->position_z = 8;
    EXPECT_EQ(run(owner(), "npc_spawn_type . ZOMBIE"), strings{"|1Command:|2 npc_spawn_type . ZOMBIE"});
    ASSERT_EQ(npc[1].active, 1);
    EXPECT_EQ(npc[1].position_x, 5);
    EXPECT_EQ(npc[1].position_y, 6);
    EXPECT_EQ(npc[1].position_z, 8);
    // Three or four values: still the caller's position.
    EXPECT_EQ(run(owner(), "npc_spawn_type npc.map zombie 20 20"),
              strings{"|1Command:|2 npc_spawn_type npc.map zombie 20 20"});
    EXPECT_EQ(npc[2].position_x, 5);
}

TEST_F(CommandNpcTest, SpawnTypeStopsAtTheLastFreeSlot) {
    // NPC_MAX spawns succeed silently, the next is refused, and the count stays at NPC_MAX.
    for (int i = 0; i < NPC_MAX; i++)
        ASSERT_EQ(run(console(), "npc_spawn_type npc.map zombie 3 3 8"), strings{}) << i;
    EXPECT_EQ(run(console(), "npc_spawn_type npc.map zombie 3 3 8"),
              strings{"npc_spawn_type: No room for another NPC: every NPC slot or player number is in use."});
    EXPECT_EQ(npc_count_active(), NPC_MAX);
}

TEST_F(CommandNpcTest, ExterminateDenouncesEveryNpc) {
    run(console(), "npc_spawn_type npc.map zombie 3 3 8");
    run(console(), "npc_spawn_type npc.map zombie 4 4 8");
    // Each spawn is announced to the owner. take clears those frames, so the next count sees only
    // the denounces.
    EXPECT_EQ(count_of(take(owner()), PACKET_ANNOUNCE_PLAYER), 2);
    EXPECT_EQ(run(console(), "npc_exterminate"), strings{"Eterminating all NPCs."});
    EXPECT_EQ(count_of(take(owner()), PACKET_DENOUNCE_PLAYER), 2);
    EXPECT_EQ(npc_count_active(), 0);
    EXPECT_EQ(run(guest(), "npc_exterminate"),
              (strings{"|1Command:|2 npc_exterminate", COMMAND_RANK_REFUSED}));
}

TEST_F(CommandNpcTest, TypeNamesWithBlanksAndOutOfRangeValuesAreRefusedOrClamped) {
    // A name with blanks is refused and no type is made. Negative speed and strength are set to 0
    // with a message, while an in-range sight is set silently.
    EXPECT_EQ(run(console(), "npc_create_type two words"),
              strings{"npc_create_type: npc type two words: a type name cannot hold blanks."});
    EXPECT_EQ(npc_find_type_by_name("two words"), -1);
    EXPECT_EQ(run(console(), "set npc_type.zombie.speed -3"),
              strings{"npc_type.zombie.speed: -3 is out of range; set to 0."});
    EXPECT_EQ(run(console(), "set npc_type.zombie.strength -1"),
              strings{"npc_type.zombie.strength: -1 is out of range; set to 0."});
    EXPECT_EQ(run(console(), "set npc_type.zombie.sight 12"), strings{});
    EXPECT_EQ(npc_type[0].sight, 12);
}

TEST_F(CommandNpcTest, ConfigSaveWritesTypesAndNpcsAndTheScriptRecreatesThem) {
    for (const char *line :
         {"set npc_type.zombie.skin Robot", "set npc_type.zombie.thing_type 2",
          "set npc_type.zombie.hitpoints 40", "set npc_type.zombie.defense 3",
          "set npc_type.zombie.strength 7", "set npc_type.zombie.attack_range 2",
          "set npc_type.zombie.attack_chance 50", "set npc_type.zombie.randomness 20",
          "set npc_type.zombie.sight 9", "set npc_type.zombie.speed 1.5", "set npc_type.zombie.decay 2.25",
          "npc_spawn_type npc.map zombie 4 5 8", "npc_spawn_type npc.map zombie 6 7 8"})
        ASSERT_EQ(run(console(), line), strings{}) << line;
    npc[1].position_x = 6.5f; // NPCs move between whole cells
    // The expected block is searched for anywhere in the saved file. Speed is written with two
    // decimals, so 1.5 becomes 1.50, and the moved NPC's x of 6.5 is written as is.
    ASSERT_EQ(config_save(), 1);
    std::string saved = command_test_read_file("config.txt");
    const char *expected =
        "\r\n# Set up npc types\r\n\r\n"
        "/npc_create_type zombie\r\n/set npc_type.zombie.skin Robot\r\n/set npc_type.zombie.thing_type 2\r\n"
        "/set npc_type.zombie.hitpoints 40\r\n/set npc_type.zombie.defense 3\r\n"
        "/set npc_type.zombie.strength 7\r\n/set npc_type.zombie.attack_range 2\r\n"
        "/set npc_type.zombie.attack_chance 50\r\n/set npc_type.zombie.randomness 20\r\n"
        "/set npc_type.zombie.sight 9\r\n/set npc_type.zombie.speed 1.50\r\n/set npc_type.zombie.decay "
        "2.25\r\n"
        "\r\n# Set up npcs\r\n\r\n"
        "/npc_spawn_type npc.map zombie 4 5 8\r\n/npc_spawn_type npc.map zombie 6.5 7 8\r\n";
    EXPECT_NE(saved.find(expected), std::string::npos) << saved;

    // A copy of the type is taken before npc_initialize clears types and NPCs. Running config.txt
    // must then rebuild the same values and both NPCs.
    const npc_type_struct before = npc_type[0];
    npc_initialize();
    ASSERT_EQ(console_exec_file("config.txt"), 1);
    ASSERT_EQ(npc_count_active(), 2);
    const npc_type_struct &after = npc_type[0];
    EXPECT_STREQ(after.name, before.name);
    EXPECT_STREQ(after.skin, before.skin);
    EXPECT_EQ(after.thing_type, before.thing_type);
    EXPECT_EQ(after.hitpoints, before.hitpoints);
    EXPECT_EQ(after.defense, before.defense);
    EXPECT_EQ(after.strength, before.strength);
    EXPECT_EQ(after.attack_range, before.attack_range);
    EXPECT_EQ(after.attack_chance, before.attack_chance);
    EXPECT_EQ(after.randomness, before.randomness);
    EXPECT_EQ(after.sight, before.sight);
    EXPECT_EQ(after.speed, before.speed);
    EXPECT_EQ(after.decay, before.decay);
    EXPECT_EQ(npc[0].position_x, 4);
    EXPECT_EQ(npc[1].position_x, 6); // a whole cell again
    EXPECT_EQ(npc[1].position_y, 7);
}

TEST_F(CommandNpcTest, ConfigReloadAndReloadLeaveTheScriptsOneSetOfNpcs) {
    // config.txt now holds the head plus a zombie type and two NPCs.
    command_test_write_file("config.txt",
                            config_head + "/npc_create_type zombie\r\n/set npc_type.zombie.hitpoints 5\r\n"
                                          "/npc_spawn_type npc.map zombie 4 5 8\r\n"
                                          "/npc_spawn_type npc.map zombie 6 7 8\r\n");
    // The type lives on; the script's line for it says so.
    const strings reloaded{"npc_create_type: npc type zombie is already in use."};
    // Each reload runs the script again: the type that already exists draws this one line, and the
    // NPCs are replaced, so the count stays at 2.
    ASSERT_EQ(run(console(), "config_reload"), reloaded);
    EXPECT_EQ(npc_count_active(), 2);
    // This NPC exists only in memory, so the next reload removes all three NPCs (three denounces)
    // and spawns the script's two (two announces).
    run(console(), "npc_spawn_type npc.map zombie 9 9 8"); // not saved
    take(owner());
    ASSERT_EQ(run(console(), "config_reload"), reloaded);
    EXPECT_EQ(npc_count_active(), 2);
    // The players saw the old set go and the new one come.
    std::vector<packet_test::frame> frames = take(owner());
    EXPECT_EQ(count_of(frames, PACKET_DENOUNCE_PLAYER), 3);
    EXPECT_EQ(count_of(frames, PACKET_ANNOUNCE_PLAYER), 2);

    // /reload also leaves two NPCs and exactly one named type, with the script's hitpoints of 5.
    // Counting named slots shows that no duplicate type was made.
    run(console(), "reload");
    EXPECT_EQ(npc_count_active(), 2);
    int types = 0;
    for (const npc_type_struct &type : npc_type)
        types += type.name[0] != '\0' ? 1 : 0;
    EXPECT_EQ(types, 1);
    EXPECT_EQ(npc_type[0].hitpoints, 5);
}

} // namespace
