// The example scripts shipped in data/lua: the start-up script loads the welcome and chat
// filter hooks; the build guard and the announcements work once adapted as their comments say.
#include "lua_api_support.h"

namespace {

class LuaExamples : public LuaApiFixture {
  protected:
    static std::string shipped(const std::string &file) {
        return read_file(std::string(ZAV_SOURCE_DIR) + "/data/lua/" + file);
    }

    // Installs a shipped script in lua/, with `from` replaced by `to` (as an operator adapts it).
    static void install(const std::string &file, const std::string &from = "", const std::string &to = "") {
        std::string text = shipped(file);
        ASSERT_FALSE(text.empty()) << file;
        if (!from.empty()) {
            size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        write_file("lua/" + file, text);
    }

    void expect_clean_log() {
        std::string log = log_text();
        EXPECT_EQ(log.find("Lua died"), std::string::npos) << log;
        EXPECT_EQ(log.find("hooks must return"), std::string::npos) << log;
    }
};

TEST_F(LuaExamples, StartupLoadsTheWelcomeAndTheChatFilter) {
    for (const char *file : {"startup.lua", "welcome.lua", "chat_filter.lua"}) install(file);
    _strncpy(config.name, "Example Server", sizeof config.name);
    EXPECT_EQ(lua_initialize(), 1);
    EXPECT_STREQ(lua_hookfile[0].name, "lua/welcome.lua");
    EXPECT_STREQ(lua_hookfile[1].name, "lua/chat_filter.lua");

    // The welcome: a message box with the server's name and the player's name, and a word for
    // first-time players. The server's own arrival messages go on.
    output_clear(alice);
    _strncpy(alice->chat_name, "Ally", sizeof alice->chat_name);
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", alice), 0);
    EXPECT_EQ(menu_texts(alice, "Message"), 1);
    EXPECT_EQ(menu_texts(alice, "Welcome to Example Server, Ally!"), 1);
    EXPECT_EQ(menu_texts(alice, "Type /help to see what you can do here."), 1);
    EXPECT_EQ(menu_texts(alice, "This is your first visit: have a look around before you build."), 0);
    bob->new_user = 1;
    output_clear(bob);
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", bob), 0);
    EXPECT_EQ(menu_texts(bob, "Welcome to Example Server, bob!"), 1);
    EXPECT_EQ(menu_texts(bob, "This is your first visit: have a look around before you build."), 1);

    // The chat filter: a line with a blocked phrase is claimed and its writer told why.
    output_clear(alice);
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", alice, {"hello all"}), 0);
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", alice, {"Get FREE Diamonds here"}), 1);
    EXPECT_TRUE(chat_has(alice, "Your message was not sent: please keep the chat friendly."));
    // Through the real chat path, the claimed line reaches nobody.
    output_clear(bob);
    user_message_chat(alice, "free diamonds for all");
    EXPECT_FALSE(chat_has(bob, "free diamonds"));
    user_message_chat(alice, "nice tower");
    EXPECT_TRUE(chat_has(bob, "nice tower"));
    expect_clean_log();
}

TEST_F(LuaExamples, TheBuildGuardRefusesProtectedCellsWithItsReason) {
    install("build_guard.lua",
            "map = \"default.map\", x1 = 448, y1 = 448, z1 = 0, x2 = 576, y2 = 576, z2 = 191",
            "map = \"edit.map\", x1 = 0, y1 = 0, z1 = 0, x2 = 7, y2 = 15, z2 = 7");
    ASSERT_EQ(lua_hookfile_load("build_guard.lua"), 1);

    // A guest inside the zone: refused, the block put back, the reason shown.
    output_clear(bob);
    EXPECT_EQ(modify_client_map(bob, request(2, 2, 3, EDIT_STONE).data(), 0), 1);
    EXPECT_EQ(map_get(map, 2, 2, 3), EDIT_AIR);
    EXPECT_EQ(menu_texts(bob, "The spawn area is protected."), 1);
    // The same guest outside the zone, and an admin inside it, may build.
    EXPECT_EQ(modify_client_map(bob, request(10, 2, 3, EDIT_STONE).data(), 0), 1);
    EXPECT_EQ(map_get(map, 10, 2, 3), EDIT_STONE);
    EXPECT_EQ(modify_client_map(alice, request(2, 2, 3, EDIT_STONE).data(), 0), 1);
    EXPECT_EQ(map_get(map, 2, 2, 3), EDIT_STONE);
    expect_clean_log();
}

TEST_F(LuaExamples, AnnouncementsComeInTurnAtTheirInterval) {
    install("announcements.lua", "local interval = 600", "local interval = 0");
    ASSERT_EQ(lua_hookfile_load("announcements.lua"), 1);
    output_clear(alice);
    output_clear(bob);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0); // the clock starts
    EXPECT_TRUE(chat_of(bob).empty());
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    EXPECT_TRUE(chat_has(bob, "/help lists the commands you may use."));
    EXPECT_TRUE(chat_has(alice, "/help lists the commands you may use."));
    EXPECT_FALSE(chat_has(bob, "ask before you build"));
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    EXPECT_TRUE(chat_has(bob, "ask before you build next to them."));
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    EXPECT_EQ(chat_of(bob).size(), 3u); // back to the first message

    // As shipped, nothing is said during the first ten minutes.
    install("announcements.lua");
    ASSERT_EQ(lua_hookfile_load("announcements.lua"), 1);
    output_clear(bob);
    for (int i = 0; i < 3; i++) EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    EXPECT_TRUE(chat_of(bob).empty());
    expect_clean_log();
}

} // namespace
