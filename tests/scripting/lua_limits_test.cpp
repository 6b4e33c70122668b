// Runaway scripts: endless loops, endless recursion and unbounded allocation are stopped by the
// time budget (server.lua_time_limit) and the interpreter's memory limit
// (server.lua_memory_limit), treated like any failing script, and the server goes on. The
// budgets here are small so each stop comes quickly; nothing is timed.
#include "lua_api_support.h"

namespace {

class LuaLimits : public LuaApiFixture {
  protected:
    void SetUp() override {
        LuaApiFixture::SetUp();
        config.lua_time_limit = 200;
        config.lua_memory_limit = 16 * 1024 * 1024;
    }

    static int load(const std::string &file, const std::string &code) {
        write_file("lua/" + file, code);
        return lua_hookfile_load(file.c_str());
    }

    static int slot_of(const char *name) {
        for (int i = 0; i < LUA_HOOKFILE_MAX; i++)
            if (strcmp(lua_hookfile[i].name, name) == 0) return i;
        return -1;
    }

    // Loads a hook file whose idle hook runs `body`, next to a well-behaved one, fires the idle
    // hook, and checks that the runaway file was stopped with `reason` logged while the other
    // one still answers afterwards.
    void expect_stopped(const std::string &body, const std::string &reason) {
        SCOPED_TRACE(body);
        lua_exterminate();
        ASSERT_EQ(load("runaway.lua", "function zav_global_event_idle()\n" + body + "\nreturn true\nend"), 1);
        ASSERT_EQ(load("steady.lua", "calls = 0\nfunction zav_global_event_idle() calls = calls + 1 return false end\n"
                                     "function zav_global_event_announce() return calls == 1 end"),
                  1);
        log_reset();
        EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
        EXPECT_EQ(slot_of("lua/runaway.lua"), -1) << "the runaway file is unloaded";
        std::string log = log_text();
        EXPECT_NE(log.find("Lua died; stopping instance"), std::string::npos) << log;
        EXPECT_NE(log.find(reason), std::string::npos) << log;
        // The server goes on: the next event reaches the other file, with a fresh budget.
        EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
        EXPECT_EQ(lua_hook_call("zav_global_event_announce", nullptr), 1);
        EXPECT_EQ(slot_of("lua/steady.lua"), 1);
    }
};

constexpr const char *TOO_LONG = "ran longer than 200 ms (server.lua_time_limit) and was stopped";
constexpr const char *TOO_BIG = "The script needed more than 16777216 bytes (server.lua_memory_limit) and was stopped";

TEST_F(LuaLimits, EndlessLoopsAreStopped) {
    expect_stopped("while true do end", TOO_LONG);
    // Catching the error does not save the loop: it meets the error again at once.
    expect_stopped("while true do pcall(function() while true do end end) end", TOO_LONG);
    expect_stopped("while true do pcall(error, 'x') end", TOO_LONG);
    // Nor does running it in coroutines.
    expect_stopped("while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
                   TOO_LONG);
    expect_stopped("coroutine.wrap(function() while true do end end)()", TOO_LONG);
    // A loop that allocates and drops what it allocated.
    expect_stopped("while true do local t = { 1, 2, 3 } end", TOO_LONG);
}

TEST_F(LuaLimits, EndlessRecursionIsStopped) {
    // Whichever comes first, the stack limit or the memory limit.
    expect_stopped("local function down(n) return down(n + 1) + 1 end down(1)", "Lua died");
    expect_stopped("local function down(n) return pcall(down, n + 1) end down(1) while true do end", TOO_LONG);
}

TEST_F(LuaLimits, UnboundedAllocationIsStopped) {
    // Time enough to reach the memory limit first.
    config.lua_time_limit = 20000;
    expect_stopped("local t = {} while true do t[#t + 1] = string.rep('x', 1000) .. #t end", TOO_BIG);
    expect_stopped("local s = string.rep('x', 2^30)", TOO_BIG);
    expect_stopped("local t = {} for i = 1, 1e9 do t[i] = i end", TOO_BIG);
    // Catching the memory error over and over runs into the time budget instead.
    config.lua_time_limit = 200;
    expect_stopped("while true do pcall(function() local t = {} while true do t[#t + 1] = {} end end) end",
                   TOO_LONG);
}

TEST_F(LuaLimits, ARunawayCodeStringStopsTheHookThatRanIt) {
    expect_stopped("zav_lua_run_string('console', 'while true do end')\nwhile true do end", TOO_LONG);
    // The hook itself is stopped too, even when it only waits for the code string to return.
    expect_stopped("local ran = zav_lua_run_string('console', 'while true do end')", TOO_LONG);
    EXPECT_NE(log_text().find("lua_exec: the code [while true do end] could not be run."), std::string::npos);
}

TEST_F(LuaLimits, ASystemCommandThatHangsIsKilled) {
    expect_stopped("zav_system('sleep 30')", "lua_system: [sleep 30] outlived the script's time and was killed");
}

TEST_F(LuaLimits, TemporaryScriptsAndHookFileStartUpAreHeldToo) {
    log_reset();
    EXPECT_EQ(run("while true do end"), "<stopped>");
    EXPECT_NE(log_text().find(TOO_LONG), std::string::npos);
    // A hook file whose own start-up code never ends is loaded and stopped at once.
    log_reset();
    EXPECT_EQ(load("startup_loop.lua", "function zav_global_event_idle() return true end\nwhile true do end"), 1);
    EXPECT_EQ(slot_of("lua/startup_loop.lua"), -1);
    EXPECT_NE(log_text().find(TOO_LONG), std::string::npos);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
}

TEST_F(LuaLimits, TheLimitsAreSettings) {
    // A long but finite loop: stopped with a 1 ms budget, run to its end without a limit.
    config.lua_time_limit = 1;
    EXPECT_EQ(run("local n = 0 for i = 1, 1e9 do n = n + i end return n"), "<stopped>");
    config.lua_time_limit = 0;
    EXPECT_EQ(run("local n = 0 for i = 1, 1e5 do n = n + 1 end return n"), "1|number:100000");
    config.lua_time_limit = 200;
    // The memory limit counts what the interpreter holds: a string of 4 MiB (built in a buffer
    // of twice its size) fits under 16 MiB, not under 4.
    EXPECT_EQ(run("local s = string.rep('x', 4 * 1024 * 1024) return #s"), "1|number:4194304");
    config.lua_memory_limit = 4 * 1024 * 1024;
    EXPECT_EQ(run("local s = string.rep('x', 4 * 1024 * 1024) return #s"), "<stopped>");
    config.lua_memory_limit = 0;
    EXPECT_EQ(run("local s = string.rep('x', 32 * 1024 * 1024) return #s"), "1|number:33554432");
}

} // namespace
