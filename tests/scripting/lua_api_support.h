// Shared fixture of the script API tests: the block edit fixture's server directory (bundled
// palette, default ranks, a 16 x 16 x 8 map "edit.map" in slot 0) with a lua/ directory, the
// console session, two players and a way to run script code through the real host and read
// back what it returned.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../world/map_edit_support.h"
#include "commands/config.h"
#include "commands/console.h"
#include "scripting/lua.h"
#include "users/user.h"

class LuaApiFixture : public MapEditFixture {
  protected:
    user_struct *alice = nullptr; // admin, slot 1
    user_struct *bob = nullptr;   // guest, slot 2
    config_struct saved_config{};

    void SetUp() override {
        MapEditFixture::SetUp();
        std::filesystem::create_directory("lua");
        saved_config = config;
        config.lua_time_limit = LUA_TIME_LIMIT_DEFAULT;
        config.lua_memory_limit = LUA_MEMORY_LIMIT_DEFAULT;
        _strncpy(config.default_rank_name, "guest", sizeof config.default_rank_name);
        console_make();
        alice = player_make(1, "alice", EDIT_RANK_ADMIN);
        bob = player_make(2, "bob", EDIT_RANK_GUEST);
    }

    void TearDown() override {
        lua_exterminate();
        user[0] = user_struct{};
        config = saved_config;
        MapEditFixture::TearDown();
    }

    // The console session in slot 0 as the console module sets it up, standing on the map.
    void console_make() {
        user_struct &console = user[0];
        console = user_struct{};
        console.index = 0;
        _strncpy(console.name, "console", sizeof console.name);
        _strncpy(console.rank_name, "owner", sizeof console.rank_name);
        console.rank_entry = rank_by_id(RANK_TOP);
        console.color = CONSOLE_COLOR;
        console.current_mode = MODE_CONNECTED;
        console.socket = CONSOLE_SOCKET;
        console.skin_id = -1;
        for (int32_t &ignored : console.ignore_list) ignored = -1;
        console.map = map;
    }

    // A player in the game on the map, with an empty ignore list.
    user_struct *player_make(int slot, const char *name, int level) {
        user_struct *session = session_make(slot, level);
        _strncpy(session->name, name, sizeof session->name);
        for (int32_t &ignored : session->ignore_list) ignored = -1;
        session->color = 3;
        return session;
    }

    static void write_file(const std::string &path, const std::string &text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs `code` (a Lua block ending in "return ...") as a temporary script of the console and
    // describes what it returned: the count, then "type:value" for each value, separated by
    // "|" ("1|number:1", "0" for nothing). "<stopped>" when the script did not run to its end.
    static std::string run(const std::string &code) {
        std::remove("result.txt");
        std::string script = "local r = table.pack((function()\n" + code +
                             "\nend)())\n"
                             "local out = { tostring(r.n) }\n"
                             "for i = 1, r.n do out[#out + 1] = type(r[i]) .. ':' .. tostring(r[i]) end\n"
                             "local f = io.open('result.txt', 'w') f:write(table.concat(out, '|')) f:close()\n";
        if (lua_exec_mem(&user[0], script.c_str(), nullptr) != 1 || !std::filesystem::exists("result.txt"))
            return "<stopped>";
        return read_file("result.txt");
    }

    // The same for one expression.
    static std::string call(const std::string &expression) { return run("return " + expression); }

    // The frames of a type queued for a session, as whole encoded frames (header included).
    static std::vector<std::vector<uint8_t>> sent(const user_struct *session, int type) {
        std::vector<std::vector<uint8_t>> out;
        for (const packet_test::frame &frame : packet_test::session_frames(session)) {
            if (frame.type != type) continue;
            std::vector<uint8_t> bytes = {static_cast<uint8_t>(frame.type), static_cast<uint8_t>(frame.type >> 8),
                                          static_cast<uint8_t>(frame.payload.size()),
                                          static_cast<uint8_t>(frame.payload.size() >> 8)};
            bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
            out.push_back(bytes);
        }
        return out;
    }

    // Chat texts queued for a session, each from its third byte on (after ESC and the colour).
    static std::vector<std::string> chat_of(const user_struct *session) {
        std::vector<std::string> out;
        for (const packet_test::frame &frame : frames_of(session, PACKET_CHAT_MESSAGE)) {
            std::string text(frame.payload.begin() + 1, frame.payload.end()); // sender byte dropped
            out.push_back(text.substr(0, text.find('\0')));
        }
        return out;
    }

    static bool chat_has(const user_struct *session, const std::string &text) {
        for (const std::string &line : chat_of(session))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // One row of a table of script calls: the code, what it must return, and a text the log
    // must hold afterwards (none when empty).
    struct call_case {
        std::string code;
        std::string result;
        std::string logged;
    };

    void run_cases(const std::vector<call_case> &cases) {
        for (const call_case &c : cases) {
            SCOPED_TRACE(c.code);
            log_reset();
            EXPECT_EQ(run(c.code), c.result);
            if (!c.logged.empty()) {
                EXPECT_TRUE(log_has(c.logged)) << c.logged << "\n" << log_text();
            }
        }
    }
};
