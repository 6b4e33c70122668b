// Scripts on the real server: a hook file that uses the script functions greets arriving
// players with a dialog, answers a chat command it claims, refuses an edit with its own reason,
// changes a cell every player sees and spawns an NPC they all see; runaway hooks (an endless
// loop, unbounded allocation) are stopped while the players go on building and chatting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/packet.h"
#include "support/edit_support.h"
#include "support/session_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds
constexpr int BOSS_UID = 100, GINA_UID = 200, TOM_UID = 300;
constexpr int STONE = 1, COBBLE = 20, PLANKS = 21, AIR = 255;
constexpr int Z = EDIT_GROUND; // the first layer of air

using bytes = std::vector<uint8_t>;

const char *const API_HOOKS = R"lua(
function zav_user_event_connected(name)
    zav_user_message_dialog(name, "Hello " .. name .. ", welcome to " .. zav_user[name].map_file)
    return false
end

function zav_user_command(name, word, rest)
    if word == "me" then
        -- Claimed: the built-in emote is not run; the script answers instead.
        zav_user_send_message(name, "The script heard: " .. rest)
        return true
    end
    if word == "paint" then
        return zav_map_modify_block(name, 5, 5, 7, 21) == 1
    end
    if word == "herd" then
        zav_npc_create_type("sheep")
        zav_npc_type_set("sheep", "hitpoints", 5)
        local n = zav_npc_spawn_type(zav_user[name].map_file, "sheep", 9, 9, 7)
        return n >= 0 and zav_npc_set(n, "user_spawned", name) == name
    end
    return false
end

function zav_user_map_modify_allow(name, x, y, z, block, extra)
    if x == 0 and y == 0 then
        zav_user_set(name, "error_message", "Corner cells belong to the script.")
        return true
    end
    return false
end
)lua";

const char *const RUNAWAY_HOOKS = R"lua(
function zav_user_command(name, word, rest)
    if word == "spin" then
        while true do end
    end
    if word == "hog" then
        local kept = {}
        while true do kept[#kept + 1] = string.rep("x", 4096) .. #kept end
    end
    return false
end
)lua";

class LuaE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;
    test_client boss, gina, tom;
    int next_x = 1;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    void start(const std::string &hooks, const std::vector<std::string> &config_lines = {}) {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        edit_world world;
        world.owners = {"Boss"};
        world.hooks = hooks;
        ASSERT_TRUE(edit_world_stage(*server, world));
        for (const std::string &line : config_lines) ASSERT_TRUE(session_home_append(*server, "config.txt", line));
        ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
        ASSERT_TRUE(player_join(*server, boss, "Boss", BOSS_UID, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, gina, "Gina", GINA_UID, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, tom, "Tom", TOM_UID, WAIT)) << server->log_text();
    }

    // One edit and one chat line from each of the two players, each seen by the other.
    void both_still_play(const char *when) {
        SCOPED_TRACE(when);
        struct pair {
            test_client *from, *to;
            const char *name;
        };
        for (const pair &p : {pair{&gina, &tom, "Gina"}, pair{&tom, &gina, "Tom"}}) {
            int x = next_x++;
            ASSERT_TRUE(p.from->send_frame(PACKET_MAP_MODIFY, edit_modify_payload(x, 3, Z, COBBLE)));
            std::string line = std::string(p.name) + " still here " + std::to_string(x);
            ASSERT_TRUE(player_say(*p.from, line));
            EXPECT_GE(edit_wait_frame(*p.to, PACKET_MAP_MODIFY, edit_modify_echo(x, 3, Z, COBBLE), 0, WAIT), 0);
            EXPECT_TRUE(player_wait_for_chat(*p.to, line, WAIT));
        }
    }
};

TEST_F(LuaE2E, AHookFileUsingTheScriptFunctions) {
    start(API_HOOKS);

    // Every arriving player is greeted with a message box: the title, then its one line.
    for (test_client *client : {&boss, &gina, &tom}) {
        EXPECT_GE(edit_wait_frame(*client, PACKET_MENU_TEXT, edit_menu_text(1, 255, 0, "Message"), 0, WAIT), 0);
    }
    EXPECT_GE(edit_wait_frame(gina, PACKET_MENU_TEXT, edit_menu_text(4, 1, 2, "Hello Gina, welcome to edit.map"), 0,
                              WAIT),
              0);

    // A claimed command: the script answers, the built-in emote never reaches the others.
    ASSERT_TRUE(player_say(gina, "/me waves at everybody"));
    EXPECT_TRUE(player_wait_for_chat(gina, "The script heard: waves at everybody", WAIT));
    ASSERT_TRUE(player_say(gina, "plain chat after the command"));
    ASSERT_TRUE(player_wait_for_chat(tom, "plain chat after the command", WAIT));
    EXPECT_FALSE(player_chat_has(tom, "waves at everybody"));

    // An edit the script refuses: the true block comes back and the dialog shows its reason.
    size_t from = tom.received.size();
    ASSERT_TRUE(tom.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(0, 0, Z, STONE)));
    EXPECT_GE(edit_wait_frame(tom, PACKET_MAP_MODIFY, edit_modify_echo(0, 0, Z, AIR), from, WAIT), 0);
    EXPECT_GE(edit_wait_frame(tom, PACKET_MENU_TEXT, edit_menu_text(4, 1, 2, "Corner cells belong to the script."),
                              from, WAIT),
              0);
    // Elsewhere Tom builds as usual.
    ASSERT_TRUE(tom.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(1, 0, Z, STONE)));
    EXPECT_GE(edit_wait_frame(gina, PACKET_MAP_MODIFY, edit_modify_echo(1, 0, Z, STONE), 0, WAIT), 0);

    // A cell the script changes reaches every player, and stays changed in the saved map.
    ASSERT_TRUE(player_say(boss, "/paint"));
    for (test_client *client : {&boss, &gina, &tom})
        EXPECT_GE(edit_wait_frame(*client, PACKET_MAP_MODIFY, edit_modify_echo(5, 5, 7, PLANKS), 0, WAIT), 0);
    // An NPC the script spawns is shown to every player on the map, under the highest free
    // player number.
    ASSERT_TRUE(player_say(boss, "/herd"));
    bytes sheep = {254, 11};
    sheep.resize(26, 0); // no name
    for (test_client *client : {&boss, &gina, &tom})
        EXPECT_GE(edit_wait_frame(*client, PACKET_ANNOUNCE_PLAYER, sheep, 0, WAIT), 0);
    EXPECT_EQ(server->stop(), 1); // the exit status of a stop by signal
    std::optional<bytes> saved = edit_map_read(*server, EDIT_MAP_FILE);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)[edit_cell(5, 5, 7)], PLANKS);
    EXPECT_EQ(server->log_text().find("Lua died"), std::string::npos) << server->log_text();
}

TEST_F(LuaE2E, RunawayHooksAreStoppedWhileThePlayersGoOn) {
    start(RUNAWAY_HOOKS, {"/set server.lua_time_limit 1500", "/set server.lua_memory_limit 8000000"});
    both_still_play("before");

    // An endless loop: the server stalls for the time budget at most, then unloads the file.
    // What the players send meanwhile waits in their connections and is handled afterwards.
    ASSERT_TRUE(player_say(boss, "/spin"));
    both_still_play("while the hook spins");
    ASSERT_FALSE(session_log_line(*server, "ran longer than 1500 ms (server.lua_time_limit) and was stopped").empty());
    ASSERT_FALSE(session_log_line(*server, "Lua died; stopping instance").empty());
    both_still_play("after the loop was stopped");
    // The file is gone: the command is no longer claimed.
    ASSERT_TRUE(player_say(boss, "/spin"));
    EXPECT_TRUE(player_wait_for_chat(boss, "Unknown command (spin).", WAIT));

    // Unbounded allocation: stopped at the interpreter's memory limit.
    ASSERT_TRUE(player_say(boss, "/lua_load_hookfile edit_hooks.lua")); // handled before the next line
    ASSERT_TRUE(player_say(boss, "/hog"));
    ASSERT_FALSE(
        session_log_line(*server, "The script needed more than 8000000 bytes (server.lua_memory_limit) and was stopped")
            .empty())
        << server->log_text();
    both_still_play("after the allocation was stopped");
    EXPECT_EQ(server->stop(), 1); // the exit status of a stop by signal
}

} // namespace
