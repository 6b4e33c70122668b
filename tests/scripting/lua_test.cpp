// The script host: hook files, hook calls, temporary interpreters and the snapshot tables,
// run against the real Lua 5.2 interpreter in a fresh directory with a lua/ subdirectory.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "world/map.h"
#include "server/session.h"

#include "support/temp_directory.h"

namespace {

// Each test runs inside a fresh temporary directory that has a lua/ subdirectory. Every hook-file
// slot and every session is cleared, and the server log goes to test_log.txt. TearDown closes the
// interpreters, clears the sessions again and puts the log handle back.
class LuaHost : public ::testing::Test {
protected:
    zav_test::temp_directory temp_;
    std::string directory;
    FILE *saved_log = nullptr;
    FILE *log_file = nullptr;

    void SetUp() override {
        // Entering the directory first makes every relative path below, such as lua/ and
        // order.txt, resolve inside it.
        ASSERT_TRUE(temp_.enter("zav_lua"));
        directory = temp_.path();
        ASSERT_EQ(mkdir("lua", 0700), 0);
        // Interpreters left by an earlier test are closed before the slots are blanked, while the
        // slots still point at them.
        lua_exterminate();
        lua_hookfile.fill(hookfile_struct{});
        for (user_struct &session : user) session = user_struct{};
        // The server writes its log through this global handle. Swapping it lets log_text read
        // what the code under test logged.
        saved_log = g_log_file_handle;
        log_file = fopen("test_log.txt", "w+");
        ASSERT_NE(log_file, nullptr);
        g_log_file_handle = log_file;
    }

    void TearDown() override {
        lua_exterminate();
        for (user_struct &session : user) session = user_struct{};
        // The handle is restored before the file is closed, so the global never points at a closed
        // FILE.
        g_log_file_handle = saved_log;
        if (log_file) fclose(log_file);
        EXPECT_TRUE(temp_.leave());
    }

    static void write_file(const std::string &path, const std::string &text) {
        // Binary mode with truncation replaces the whole file and writes the text byte for byte.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string log_text() {
        // Log lines may still sit in the FILE buffer. Flushing first makes the file on disk
        // complete.
        fflush(log_file);
        return read_file("test_log.txt");
    }

    // Index of the slot holding `name`, or -1.
    static int slot_of(const char *name) {
        // Compares exactly, case included, against the stored name, which carries the lua/ prefix.
        // Free slots have an empty name.
        for (int i = 0; i < LUA_HOOKFILE_MAX; i++) {
            if (strcmp(lua_hookfile[i].name, name) == 0) return i;
        }
        return -1;
    }

    static int slots_in_use() {
        int count = 0;
        for (const hookfile_struct &slot : lua_hookfile) count += slot.name[0] != '\0';
        return count;
    }

    // Evaluates a Lua expression in the hook file stored as `name` and returns it as text
    // (tostring), "<no slot>" when the file is not loaded.
    static std::string eval(const char *name, const std::string &expression) {
        int slot = slot_of(name);
        // A slot that still has its name but no interpreter also counts as not loaded.
        if (slot < 0 || !lua_hookfile[slot].state) return "<no slot>";
        lua_State *state = lua_hookfile[slot].state;
        std::string code = "return tostring(" + expression + ")";
        // The expression runs in the hook file's own interpreter, so it reads that file's globals.
        // A load error and a runtime error each leave one message on the stack, which is copied
        // and then popped.
        if (luaL_loadstring(state, code.c_str()) != LUA_OK || lua_pcall(state, 0, 1, 0) != LUA_OK) {
            std::string error = lua_tostring(state, -1);
            lua_pop(state, 1);
            return "<error " + error + ">";
        }
        size_t length = 0;
        // Taking the length keeps values that hold zero bytes whole.
        const char *text = lua_tolstring(state, -1, &length);
        std::string result(text, length);
        lua_pop(state, 1);
        return result;
    }

    // Writes lua/<file> and loads it as a hook file.
    static int load_hooks(const std::string &file, const std::string &code) {
        write_file("lua/" + file, code);
        return lua_hookfile_load(file.c_str());
    }

    // Overwrites the global session at that slot with a blank one and sets its index to the same
    // slot, so the index and the position in user agree.
    static user_struct &fake_session(int slot, const char *name, int mode) {
        user_struct &session = user[slot];
        session = user_struct{};
        session.index = slot;
        _strncpy(session.name, name, sizeof session.name);
        session.current_mode = mode;
        return session;
    }
};

// ---- Claims -----------------------------------------------------------------------------

TEST_F(LuaHost, NoHookFileLoadedNothingClaims) {
    // With no hook files loaded, no one can claim a global hook or a user hook, so both calls
    // return 0.
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    user_struct &session = fake_session(1, "alice", MODE_CONNECTED);
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", &session, {"hello"}), 0);
}

TEST_F(LuaHost, AHookThatIsNotAFunctionIsSkipped) {
    // A global with the hook's name that is not a function is passed over. The call returns 0,
    // both files stay loaded and no result warning is logged.
    ASSERT_EQ(load_hooks("value.lua", "zav_global_event_idle = 5"), 1);
    ASSERT_EQ(load_hooks("func.lua", "function zav_global_event_idle() return false end"), 1);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    EXPECT_EQ(slots_in_use(), 2);
    EXPECT_EQ(log_text().find("hooks must return"), std::string::npos);
}

// Each case gives a hook body, whether the call claims and whether the result-type warning
// appears. Numbers lose their fraction: 0.6 and -0.9 become 0 and claim nothing, while -1 and 2^32
// claim. NaN counts as 0, and infinity claims. Any other result, including no result at all and
// the string '0', claims and warns.
TEST_F(LuaHost, ResultsClaimByBooleanAndNumber) {
    static const struct {
        const char *body;
        int claimed;
        int warned;
    } cases[] = {
        {"return true", 1, 0},  {"return false", 0, 0},     {"return 1", 1, 0},     {"return 0", 0, 0},
        {"return -3", 1, 0},    {"return 7.25", 1, 0},      {"return nil", 1, 1},   {"", 1, 1},
        {"return 'yes'", 1, 1}, {"return {}", 1, 1},        {"return '0'", 1, 1},
        // Numbers count with their fraction cut.
        {"return 0.6", 0, 0},   {"return -0.9", 0, 0},      {"return 1.0", 1, 0},   {"return -1", 1, 0},
        {"return 2^32", 1, 0},  {"return 0/0", 0, 0},       {"return 1/0", 1, 0},   {"return -0.0", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // claim.lua is reloaded for each case and keeps slot 0. The log size taken before the call
        // limits the warning check to what this call added.
        ASSERT_EQ(load_hooks("claim.lua", std::string("function zav_global_event_idle() ") + c.body + " end"), 1);
        size_t before = log_text().size();
        EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), c.claimed);
        std::string added = log_text().substr(before);
        EXPECT_EQ(added.find("hooks must return numbers or boolean\n") != std::string::npos, c.warned != 0) << added;
        EXPECT_EQ(slot_of("lua/claim.lua"), 0); // a wrong result type does not unload the file
    }
}

// Claims add up across files: a later file returning 0 does not take back an earlier true.
TEST_F(LuaHost, FalseLeavesAnEarlierClaimStanding) {
    ASSERT_EQ(load_hooks("a.lua", "function zav_global_event_announce() return true end"), 1);
    ASSERT_EQ(load_hooks("b.lua", "function zav_global_event_announce() return 0 end"), 1);
    EXPECT_EQ(lua_hook_call("zav_global_event_announce", nullptr), 1);
}

// order.txt records each hook as it runs. It shows the slot order and shows that a.lua is still
// asked after b.lua claimed.
TEST_F(LuaHost, EveryHookFileIsAskedInSlotOrderEvenAfterAClaim) {
    // b.lua takes slot 0, a.lua slot 1; c.lua defines no such hook and is skipped.
    ASSERT_EQ(load_hooks("b.lua", "function zav_user_format_chat_message(name, text)\n"
                                  "  local f = io.open('order.txt', 'a') f:write('b') f:close() return true end"),
              1);
    ASSERT_EQ(load_hooks("a.lua", "function zav_user_format_chat_message(name, text)\n"
                                  "  local f = io.open('order.txt', 'a') f:write('a') f:close() return false end"),
              1);
    // c.lua defines only zav_user_command, so it writes nothing to order.txt.
    ASSERT_EQ(load_hooks("c.lua", "function zav_user_command() return true end"), 1);
    user_struct &session = fake_session(2, "alice", MODE_CONNECTED);
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", &session, {"hi"}), 1);
    EXPECT_EQ(read_file("order.txt"), "ba");
    // The first returning false and the second true also claims.
    write_file("order.txt", "");
    // Reloading keeps each file in its slot, so b.lua still runs first. This time only the later
    // a.lua claims.
    ASSERT_EQ(load_hooks("b.lua", "function zav_user_format_chat_message(name, text)\n"
                                  "  local f = io.open('order.txt', 'a') f:write('b') f:close() return false end"),
              1);
    ASSERT_EQ(load_hooks("a.lua", "function zav_user_format_chat_message(name, text)\n"
                                  "  local f = io.open('order.txt', 'a') f:write('a') f:close() return true end"),
              1);
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", &session, {"hi"}), 1);
    EXPECT_EQ(read_file("order.txt"), "ba");
}

TEST_F(LuaHost, FailingHookStopsItsFileAndEndsTheCallWithZero) {
    // first.lua appends 1 and third.lua appends 3 to order.txt, so the file shows which of them
    // ran.
    std::string first = "local f = io.open('order.txt', 'a') f:write('1') f:close()";
    std::string third = "local f = io.open('order.txt', 'a') f:write('3') f:close()";
    ASSERT_EQ(load_hooks("first.lua", std::string("function zav_user_event_afk() ") + first + " return true end"), 1);
    ASSERT_EQ(load_hooks("broken.lua", "function zav_user_event_afk() error('boom') end"), 1);
    ASSERT_EQ(load_hooks("third.lua", std::string("function zav_user_event_afk() ") + third + " return true end"), 1);
    user_struct &session = fake_session(4, "alice", MODE_CONNECTED);

    // first.lua claimed, but the error wins: 0, and third.lua is not asked.
    EXPECT_EQ(lua_hook_call("zav_user_event_afk", &session), 0);
    // Only 1 was written: third.lua, in the slot after the failing file, was never called.
    EXPECT_EQ(read_file("order.txt"), "1");
    EXPECT_EQ(slot_of("lua/broken.lua"), -1);
    // broken.lua was loaded second, so slot 1 is the one emptied: its name is cleared and its
    // interpreter is gone.
    EXPECT_EQ(lua_hookfile[1].state, nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("Lua died; stopping instance"), std::string::npos);
    EXPECT_NE(log.find("[lua/broken.lua:1: boom]"), std::string::npos);

    // Later events no longer reach the stopped file.
    EXPECT_EQ(lua_hook_call("zav_user_event_afk", &session), 1);
    // The first call wrote 1. The second writes 1 and then 3, because broken.lua's slot is now
    // passed over, which gives 113.
    EXPECT_EQ(read_file("order.txt"), "113");
}

// ---- Loading, reloading, unloading --------------------------------------------------------

TEST_F(LuaHost, ReloadingAFileReusesItsSlot) {
    // other.lua takes slot 0, so test.lua lands in slot 1. The reload must keep slot 1 rather than
    // take the next free one.
    ASSERT_EQ(load_hooks("other.lua", "x = 0"), 1);
    ASSERT_EQ(load_hooks("test.lua", "version = 1"), 1);
    EXPECT_EQ(slot_of("lua/test.lua"), 1);
    lua_State *first_state = lua_hookfile[1].state;
    ASSERT_EQ(load_hooks("test.lua", "version = 2"), 1);
    EXPECT_EQ(slot_of("lua/test.lua"), 1);
    EXPECT_EQ(slots_in_use(), 2);
    // The reloaded code ran in that slot, so version now reads 2.
    EXPECT_EQ(eval("lua/test.lua", "version"), "2");
    (void)first_state;

    // Unloading needs the stored name, directory included.
    EXPECT_EQ(lua_hookfile_remove("test.lua"), 0);
    // Removal compares the whole stored name, case included. The bare name and the uppercase
    // spelling both miss and return 0.
    EXPECT_EQ(lua_hookfile_remove("LUA/TEST.LUA"), 0);
    EXPECT_EQ(lua_hookfile_remove("lua/test.lua"), 1);
    EXPECT_EQ(slot_of("lua/test.lua"), -1);
    EXPECT_EQ(lua_hookfile[1].state, nullptr);
    EXPECT_EQ(lua_hookfile_remove("lua/test.lua"), 0);

    // The freed slot is the first free one again.
    ASSERT_EQ(load_hooks("third.lua", "x = 3"), 1);
    // third.lua takes slot 1, the lowest free one, not slot 2.
    EXPECT_EQ(slot_of("lua/third.lua"), 1);
}

TEST_F(LuaHost, ReloadMatchesTheStoredNameIgnoringCase) {
    ASSERT_EQ(load_hooks("Mixed.lua", "v = 1"), 1);
    // A file reached through another spelling of the same name reuses the slot.
    strcpy(lua_hookfile[0].name, "lua/MIXED.LUA");
    // The stored name was overwritten with an uppercase spelling. Loading Mixed.lua still finds
    // that slot, unlike removal does. One slot stays in use, it keeps the uppercase name, and eval
    // finds v = 2 under that name.
    ASSERT_EQ(load_hooks("Mixed.lua", "v = 2"), 1);
    EXPECT_EQ(slots_in_use(), 1);
    EXPECT_EQ(eval("lua/MIXED.LUA", "v"), "2");
}

TEST_F(LuaHost, TheThirtyThirdHookFileIsRefused) {
    // Fills every slot, from h0.lua up to one less than LUA_HOOKFILE_MAX, each with a distinct n.
    for (int i = 0; i < LUA_HOOKFILE_MAX; i++) {
        ASSERT_EQ(load_hooks("h" + std::to_string(i) + ".lua", "n = " + std::to_string(i)), 1);
    }
    EXPECT_EQ(load_hooks("h32.lua", "n = 32"), 0);
    std::string log = log_text();
    // The refusal is logged twice: once by the slot allocator and once by the loader, which names
    // the file without its lua/ prefix.
    EXPECT_NE(log.find("lua_hookfile_new: No more space for hookfiles."), std::string::npos);
    EXPECT_NE(log.find("lua_hookfile_load: h32.lua; no hookfile space left."), std::string::npos);
    EXPECT_EQ(slot_of("lua/h32.lua"), -1);
    // Reloading a loaded file still works with the table full.
    EXPECT_EQ(load_hooks("h5.lua", "n = 55"), 1);
    // h5.lua finds its own slot, so the reload needs no free one, and its new value 55 is in
    // place.
    EXPECT_EQ(eval("lua/h5.lua", "n"), "55");
    // lua_exterminate empties every slot's name and clears every interpreter pointer, which is
    // checked slot by slot below.
    lua_exterminate();
    EXPECT_EQ(slots_in_use(), 0);
    for (const hookfile_struct &slot : lua_hookfile) EXPECT_EQ(slot.state, nullptr);
}

TEST_F(LuaHost, LoadFailures) {
    // A missing file returns 0. The logged path carries the lua/ prefix, followed by the system's
    // error text.
    EXPECT_EQ(lua_hookfile_load("missing.lua"), 0);
    EXPECT_NE(log_text().find("lua_hookfile_load: Cannot run lua file lua/missing.lua: No such file or directory"),
              std::string::npos);

    // A syntax error returns 0 and keeps no slot. The log has both the start-up failure and the
    // line every stopped interpreter gets.
    EXPECT_EQ(load_hooks("bad.lua", "function ("), 0);
    EXPECT_EQ(slot_of("lua/bad.lua"), -1);
    EXPECT_NE(log_text().find("lua_hookfile_load: lua/bad.lua could not be started."), std::string::npos);
    EXPECT_NE(log_text().find("Lua died; stopping instance"), std::string::npos);

    // An error in the file's own start-up code frees the slot, but the load reports success.
    EXPECT_EQ(load_hooks("dies.lua", "function zav_global_event_idle() return true end\nerror('startup failed')"), 1);
    // The load returned 1, yet the error in the file's body freed the slot. The hook defined
    // before the error is gone, so idle returns 0.
    EXPECT_EQ(slot_of("lua/dies.lua"), -1);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
    EXPECT_NE(log_text().find("[lua/dies.lua:2: startup failed]"), std::string::npos);
}

TEST_F(LuaHost, ScriptsLoadHookFilesThemselves) {
    write_file("lua/child.lua", "function zav_global_event_idle() return 1 end");
    // The asserts turn a wrong return into a script error. A result of 1 therefore means
    // zav_hookfile_load returned 1 for the existing file and 0 for the absent one.
    EXPECT_EQ(lua_exec_mem(&user[0], "assert(zav_hookfile_load('child.lua') == 1)\n"
                                     "assert(zav_hookfile_load('absent.lua') == 0)",
                           nullptr),
              1);
    EXPECT_EQ(slot_of("lua/child.lua"), 0);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 1);
    // Failures from the script-side loader are logged under lua_hookfile, not lua_hookfile_load.
    EXPECT_NE(log_text().find("lua_hookfile: Cannot run lua file lua/absent.lua: No such file or directory"),
              std::string::npos);
    // A value that is not a string is refused with the parameter message.
    EXPECT_EQ(lua_exec_mem(&user[0], "assert(zav_hookfile_load({}) == nil)", nullptr), 1);
    // A non-string argument makes the function return nil, and the log counts parameters from 0.
    EXPECT_NE(log_text().find("lua_hookfile: Parameter 0 must be a string"), std::string::npos);
}

TEST_F(LuaHost, AHookMayReloadItsOwnFileWhileRunning) {
    // The running interpreter is replaced in its slot but closed only after its call returns.
    ASSERT_EQ(load_hooks("self.lua", "loads = (loads or 0) + 1\n"
                                     "function zav_global_event_idle()\n"
                                     "  zav_hookfile_load('self.lua')\n"
                                     "  local t = {} for i = 1, 100 do t[i] = i end\n"
                                     "  return #t == 100\n"
                                     "end"),
              1);
    // Kept to compare with the interpreter the slot holds after the hook has reloaded its own
    // file.
    lua_State *before = lua_hookfile[0].state;
    // The hook goes on building and counting its table after its own file was reloaded. A claim of
    // 1 shows it reached its return.
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 1);
    EXPECT_EQ(slot_of("lua/self.lua"), 0);
    EXPECT_NE(lua_hookfile[0].state, nullptr);
    // The slot now holds the new interpreter, whose hook also answers the next call.
    EXPECT_NE(lua_hookfile[0].state, before);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 1);
}

TEST_F(LuaHost, AFileThatReloadsItselfWhileLoadingEndsCleanly) {
    // Endless self-reloading is cut off by the nesting limit; nothing leaks or crashes.
    EXPECT_EQ(load_hooks("loop.lua", "zav_hookfile_load('loop.lua')"), 1);
    // The chain of self-loads is cut by the nesting limit with this message, while the outermost
    // load still returned 1.
    EXPECT_NE(log_text().find("scripts are nested too deeply"), std::string::npos);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 0);
}

TEST_F(LuaHost, StrictGlobalsDoNotBreakHookLookups) {
    // A hook file that makes reading unknown globals an error still only gets asked for the
    // hooks it defines, and its hooks still see the snapshot tables.
    ASSERT_EQ(load_hooks("strict.lua", "function zav_global_event_idle() return type(zav_user) == 'table' end\n"
                                       "setmetatable(_G, { __index = function(_, k) error('undeclared ' .. k) end,\n"
                                       "                  __newindex = function(_, k) error('undeclared ' .. k) end })"),
              1);
    // strict.lua has no shutdown hook. Asking for it returns 0 and, as the slot check below shows,
    // does not stop the file despite its erroring __index.
    EXPECT_EQ(lua_hook_call("zav_global_event_shutdown", nullptr), 0);
    EXPECT_EQ(lua_hook_call("zav_global_event_idle", nullptr), 1);
    EXPECT_EQ(slot_of("lua/strict.lua"), 0);
}

// ---- Temporary interpreters ---------------------------------------------------------------

TEST_F(LuaHost, ExecRunsAFileOnceWithItsArguments) {
    // The script writes tostring of zav_arguments, so the file holds the argument string, or nil
    // when none is given.
    write_file("lua/run.lua", "local f = io.open('ran.txt', 'w') f:write(tostring(zav_arguments)) f:close()");
    EXPECT_EQ(lua_exec(&user[0], "run.lua", "some words"), 1);
    EXPECT_EQ(read_file("ran.txt"), "some words");
    EXPECT_EQ(lua_exec(&user[0], "run.lua", nullptr), 1);
    EXPECT_EQ(read_file("ran.txt"), "nil");
    // lua_exec runs the file once without taking a hook-file slot.
    EXPECT_EQ(slots_in_use(), 0);
}

TEST_F(LuaHost, ExecDotSlashNamesArePathsBelowTheWorkingDirectory) {
    write_file("x.lua", "local f = io.open('which.txt', 'w') f:write('top') f:close()");
    write_file("lua/x.lua", "local f = io.open('which.txt', 'w') f:write('lua') f:close()");
    ASSERT_EQ(mkdir("sub", 0700), 0);
    write_file("sub/y.lua", "local f = io.open('which.txt', 'w') f:write('sub') f:close()");
    // A name starting with ./ is resolved from the working directory and a bare name from lua/.
    // The same x.lua therefore picks two different files.
    EXPECT_EQ(lua_exec(&user[0], "./x.lua", nullptr), 1);
    EXPECT_EQ(read_file("which.txt"), "top");
    EXPECT_EQ(lua_exec(&user[0], "x.lua", nullptr), 1);
    EXPECT_EQ(read_file("which.txt"), "lua");
    EXPECT_EQ(lua_exec(&user[0], "./sub/y.lua", nullptr), 1);
    EXPECT_EQ(read_file("which.txt"), "sub");
}

TEST_F(LuaHost, ExecFailures) {
    // A missing file returns 0, and the logged path has the lua/ prefix.
    EXPECT_EQ(lua_exec(&user[0], "nope.lua", nullptr), 0);
    EXPECT_NE(log_text().find("lua_exec: Cannot run lua file lua/nope.lua: No such file or directory"),
              std::string::npos);

    write_file("lua/bad.lua", "local = 1");
    // A syntax error returns 0 with the could-not-be-started message.
    EXPECT_EQ(lua_exec(&user[0], "bad.lua", nullptr), 0);
    EXPECT_NE(log_text().find("lua_exec: lua/bad.lua could not be started."), std::string::npos);

    write_file("lua/throws.lua", "error('thrown here')");
    size_t before = log_text().size();
    EXPECT_EQ(lua_exec(&user[0], "throws.lua", nullptr), 0);
    std::string added = log_text().substr(before);
    EXPECT_NE(added.find("Lua died; stopping instance"), std::string::npos);
    EXPECT_NE(added.find("[lua/throws.lua:1: thrown here]"), std::string::npos);
    // An error thrown while running is logged as a stopped interpreter with its message and
    // location, but not as a failed start.
    EXPECT_EQ(added.find("could not be started"), std::string::npos);
}

TEST_F(LuaHost, ExecMemRunsCodeStrings) {
    // The third argument becomes zav_arguments inside the code string.
    EXPECT_EQ(lua_exec_mem(&user[0], "local f = io.open('mem.txt', 'w') f:write(zav_arguments) f:close()", "arg"), 1);
    EXPECT_EQ(read_file("mem.txt"), "arg");

    EXPECT_EQ(lua_exec_mem(&user[0], "error('no')", nullptr), 0);
    std::string log = log_text();
    // A failing code string is logged with the code itself in brackets, followed by the
    // stopped-interpreter line.
    EXPECT_NE(log.find("lua_exec: the code [error('no')] could not be run."), std::string::npos);
    EXPECT_NE(log.find("Lua died; stopping instance"), std::string::npos);

    EXPECT_EQ(lua_exec_mem(&user[0], "this is not lua", nullptr), 0);
    // A syntax error in a code string gets the same message as a runtime error.
    EXPECT_NE(log_text().find("lua_exec: the code [this is not lua] could not be run."), std::string::npos);
    EXPECT_EQ(lua_exec_mem(nullptr, nullptr, nullptr), 1); // no code is an empty chunk
}

// ---- Paths --------------------------------------------------------------------------------

TEST_F(LuaHost, ScriptPathsMayNotLeaveTheirDirectory) {
    // A script outside the lua directory that would leave a mark if it ever ran.
    write_file("outside.lua", "local f = io.open('escaped.txt', 'w') f:write('ran') f:close()\n"
                              "function zav_global_event_idle() return true end");
    // lua/sub exists so that sub/.. and sub/../../outside.lua name a real directory to climb
    // through.
    ASSERT_EQ(mkdir("lua/sub", 0700), 0);
    std::string absolute = directory + "/outside.lua";

    // Covers a parent step, a climb out through sub, a backslash separator, and names that are
    // only directories.
    static const char *const hookfile_names[] = {"../outside.lua", "sub/../../outside.lua", "..\\outside.lua",
                                                 "sub/..", ".."};
    for (const char *name : hookfile_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lua_hookfile_load(name), 0);
    }
    EXPECT_EQ(lua_hookfile_load(absolute.c_str()), 0);
    EXPECT_EQ(lua_exec(&user[0], "../outside.lua", nullptr), 0);
    EXPECT_EQ(lua_exec(&user[0], "./../outside.lua", nullptr), 0);
    EXPECT_EQ(lua_exec(&user[0], ".\\..\\outside.lua", nullptr), 0);
    EXPECT_EQ(lua_exec(&user[0], "./sub/../../outside.lua", nullptr), 0);
    EXPECT_EQ(lua_exec(&user[0], absolute.c_str(), nullptr), 0);
    // The script-side loader returns 0 for a path that leaves lua/.
    EXPECT_EQ(lua_exec_mem(&user[0], "assert(zav_hookfile_load('../outside.lua') == 0)", nullptr), 1);

    // The marker file's absence shows that none of the refused scripts ran, and no slot was taken.
    EXPECT_FALSE(std::filesystem::exists("escaped.txt"));
    EXPECT_EQ(slots_in_use(), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("lua_hookfile_load: Refusing script path ../outside.lua"), std::string::npos);
    EXPECT_NE(log.find("lua_exec: Refusing script path ./../outside.lua"), std::string::npos);
    EXPECT_NE(log.find("lua_hookfile: Refusing script path ../outside.lua"), std::string::npos);

    // Names that merely contain dots are fine.
    ASSERT_EQ(load_hooks("my..hooks.lua", "x = 1"), 1);
    // A component is refused only when it is exactly two dots. A name like ..x.lua is an ordinary
    // file.
    write_file("lua/sub/..x.lua", "x = 1");
    EXPECT_EQ(lua_hookfile_load("sub/..x.lua"), 1);
}

TEST_F(LuaHost, OverlongHookFileNamesAreRefused) {
    // A 260-character name is refused before any slot is taken, with a message about its length.
    std::string name(260, 'n');
    EXPECT_EQ(lua_hookfile_load(name.c_str()), 0);
    EXPECT_EQ(slots_in_use(), 0);
    EXPECT_NE(log_text().find("the name is too long"), std::string::npos);
}

// ---- Arguments ----------------------------------------------------------------------------

// A hook that records what it was given: the count and each value as text.
static std::string recorder(const char *hook) {
    // The recorder stores the argument count and each value as text joined by |. It also stores
    // the first letter of each type: s for string, n for number. The extra parentheses around
    // select keep just one value. It returns false, so it never claims.
    return std::string("function ") + hook +
           "(...)\n"
           "  seen_count = select('#', ...)\n"
           "  seen = {}\n"
           "  for i = 1, seen_count do seen[i] = tostring((select(i, ...))) end\n"
           "  seen_text = table.concat(seen, '|')\n"
           "  seen_types = ''\n"
           "  for i = 1, seen_count do seen_types = seen_types .. type((select(i, ...))):sub(1, 1) end\n"
           "  return false\n"
           "end\n";
}

TEST_F(LuaHost, ArgumentListsFollowTheHookTable) {
    user_struct &session = fake_session(7, "alice", MODE_CONNECTED);
    // Each case names a hook, the arguments passed from C, and the text and types the recorder
    // should see. Hooks in the table get the session's name first.
    static const struct {
        const char *hook;
        std::initializer_list<hook_arg> args;
        const char *text;
        const char *types;
    } cases[] = {
        {"zav_user_receive_packet_chat_message", {"hello there"}, "alice|hello there", "ss"},
        {"zav_user_format_chat_message", {"hi"}, "alice|hi", "ss"},
        {"zav_user_event_connected", {}, "alice", "s"},
        {"zav_user_receive_packet_menu_request", {}, "alice", "s"},
        {"zav_user_event_player_announced", {}, "alice", "s"},
        {"zav_user_receive_packet_map_modify", {-1, 2, 3, 45, 0}, "alice|-1|2|3|45|0", "snnnnn"},
        {"zav_user_map_modify_allow", {10, 20, 30, 255, 1}, "alice|10|20|30|255|1", "snnnnn"},
        {"zav_user_receive_packet_map_fill", {1, 2, 3, 4, 5, 6, 7, 8}, "alice|1|2|3|4|5|6|7|8", "snnnnnnnn"},
        {"zav_user_event_position_changed",
         {1.5, 2, 3, 4, 5, 6.5, 7, 8, 9, 10},
         "alice|1.5|2|3|4|5|6.5|7|8|9|10",
         "snnnnnnnnnn"},
        {"zav_user_command", {"tp", "bob"}, "alice|tp|bob", "sss"},
        {"zav_user_command", {"help", ""}, "alice|help|  ", "sss"},
        {"zav_user_packet_menu_reponse", {3, -1, 2, 0, "typed", 5}, "alice|3|-1|2|0|typed|5", "snnnnsn"},
        // Hooks outside the table get nothing at all, not even the name.
        {"zav_user_event_disconnect", {}, "", ""},
        {"zav_user_event_afk", {}, "", ""},
        {"zav_user_event_map_switch", {}, "", ""},
        {"zav_global_event_idle", {}, "", ""},
        {"zav_user_receive_packet_disconnect", {"ignored", 5}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hook);
        // args.lua is reloaded for every case in a new interpreter, so the globals read back
        // always come from the call just made.
        ASSERT_EQ(load_hooks("args.lua", recorder(c.hook)), 1);
        EXPECT_EQ(lua_hook_call(c.hook, &session, c.args), 0);
        EXPECT_EQ(eval("lua/args.lua", "seen_text"), c.text);
        EXPECT_EQ(eval("lua/args.lua", "seen_types"), c.types);
    }
}

TEST_F(LuaHost, ArgumentEdgeCases) {
    user_struct &session = fake_session(9, "bob", MODE_CONNECTED);

    // The command word is cut to 63 characters.
    ASSERT_EQ(load_hooks("cmd.lua", recorder("zav_user_command")), 1);
    std::string word(80, 'w');
    EXPECT_EQ(lua_hook_call("zav_user_command", &session, {word.c_str(), "rest of it"}), 0);
    // The 80-character command word arrives cut to 63 characters, while the rest of the line stays
    // whole.
    EXPECT_EQ(eval("lua/cmd.lua", "seen_text"), "bob|" + std::string(63, 'w') + "|rest of it");

    // A menu response without text is one zero byte with the length 1.
    ASSERT_EQ(load_hooks("menu.lua", recorder("zav_user_packet_menu_reponse")), 1);
    // The recorder sees 7 values: the name and six arguments. The missing text arrives as seen[6],
    // a single zero byte, and the length passed as 0 arrives as 1.
    EXPECT_EQ(lua_hook_call("zav_user_packet_menu_reponse", &session, {1, 2, 3, 4, hook_arg(nullptr, 0), 0}), 0);
    EXPECT_EQ(eval("lua/menu.lua", "seen_count"), "7");
    EXPECT_EQ(eval("lua/menu.lua", "#seen[6] .. ':' .. seen[6]:byte(1) .. ':' .. seen[7]"), "1:0:1");

    // Text with zero bytes reaches the script whole.
    ASSERT_EQ(load_hooks("chat.lua", recorder("zav_user_format_chat_message")), 1);
    // The explicit length 3 carries the zero byte in the middle through to the script.
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", &session, {hook_arg("a\0b", 3)}), 0);
    EXPECT_EQ(eval("lua/chat.lua", "#seen[2]"), "3");

    // A global hook with no session gets an empty name where the hook takes one.
    EXPECT_EQ(lua_hook_call("zav_user_format_chat_message", nullptr, {"x"}), 0);
    // A null session gives an empty first value, so the recorded text starts with the separator.
    EXPECT_EQ(eval("lua/chat.lua", "seen_text"), "|x");
}

// ---- Snapshot tables ----------------------------------------------------------------------

TEST_F(LuaHost, UserSnapshotDescribesThePlayingSessions) {
    // alice is connected and has every field set, so each snapshot entry below can be checked
    // against a known value. Her chat_name is left empty, and her entry shows her name in its
    // place.
    user_struct &alice = fake_session(3, "alice", MODE_CONNECTED);
    _strncpy(alice.rank_name, "builder", sizeof alice.rank_name);
    _strncpy(alice.skin_name, "knight", sizeof alice.skin_name);
    _strncpy(alice.ip_address, "192.0.2.7", sizeof alice.ip_address);
    alice.new_user = 1;
    alice.client_version = 771;
    alice.uid = 1234;
    alice.socket = 17;
    alice.position_x = 1.5f;
    alice.position_y = 2.25f;
    alice.position_z = -3.0f;
    alice.position_u = 90.0f;
    alice.position_v = 45.5f;
    // alice's color 10 appears as the code 0, carol's 11 as a and the connecting session's 16 as
    // f, from the same table ColorCodes checks.
    alice.color = 10;

    user_struct &carol = fake_session(6, "carol", MODE_SWITCHING_MAP);
    _strncpy(carol.chat_name, "Caz", sizeof carol.chat_name);
    carol.color = 11;
    // Connecting sessions stay in the snapshot, but disconnecting, authenticating and free ones do
    // not, so it holds three players.
    fake_session(5, "connecting", MODE_CONNECTING).color = 16;
    fake_session(4, "leaving", MODE_DISCONNECTING);
    fake_session(8, "authenticating", MODE_AUTHENTICATING);
    fake_session(2, "free", MODE_FREE);

    ASSERT_EQ(load_hooks("snap.lua", "function zav_user_event_connected(name)\n"
                                     "  seen = zav_user\n"
                                     "  others = { zav_map, zav_rank, zav_npc_type, zav_npc }\n"
                                     "  return false\n"
                                     "end\n"
                                     "function zav_user_event_ping(name)\n"
                                     "  zav_user.alice.name = 'changed'\n"
                                     "  return false\n"
                                     "end"),
              1);
    // The hook copies zav_user into a global so eval can read it after the call. The other four
    // tables are only checked to exist.
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", &alice), 0);

    static const struct {
        const char *expression;
        const char *value;
    } expected[] = {
        {"seen.alice.name", "alice"},
        {"seen.alice.chat_name", "alice"},
        {"seen.alice.rank_name", "builder"},
        {"seen.alice.skin_name", "knight"},
        {"seen.alice.map_file", "nil"},
        {"seen.alice.ip_address", "192.0.2.7"},
        {"seen.alice.id", "3"},
        {"seen.alice.current_mode", "3"},
        {"seen.alice.new", "1"},
        {"seen.alice.client_version", "771"},
        {"seen.alice.uid", "1234"},
        {"seen.alice.socket", "17"},
        {"seen.alice.position_x", "1.5"},
        {"seen.alice.position_y", "2.25"},
        {"seen.alice.position_z", "-3"},
        {"seen.alice.position_u", "90"},
        {"seen.alice.position_v", "45.5"},
        {"seen.alice.color", "0"},
        {"seen.carol.chat_name", "Caz"},
        {"seen.carol.current_mode", "5"},
        {"seen.carol.new", "0"},
        {"seen.carol.color", "a"},
        {"seen.connecting.color", "f"},
        {"seen.leaving", "nil"},
        {"seen.authenticating", "nil"},
        {"seen.free", "nil"},
        {"(function() local n = 0 for _ in pairs(seen) do n = n + 1 end return n end)()", "3"},
        {"(function() local n = 0 for _ in pairs(seen.alice) do n = n + 1 end return n end)()", "17"},
        {"#others", "4"},
        {"type(others[1]) .. type(others[2]) .. type(others[3]) .. type(others[4])", "tabletabletabletable"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.expression);
        EXPECT_EQ(eval("lua/snap.lua", e.expression), e.value);
    }

    // Writing to the snapshot changes nothing in the server, and the next call builds afresh.
    EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
    // The hook's write to zav_user.alice.name left the server's session unchanged.
    EXPECT_STREQ(alice.name, "alice");
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", &alice), 0);
    // The next call builds a new table, so the written name is gone.
    EXPECT_EQ(eval("lua/snap.lua", "seen.alice.name"), "alice");
    alice.current_mode = MODE_DISCONNECTING;
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", &alice), 0);
    // Once alice is disconnecting, she drops out of the next snapshot.
    EXPECT_EQ(eval("lua/snap.lua", "seen.alice"), "nil");
}

TEST_F(LuaHost, MapAndRankSnapshotsDescribeTheTablesInUse) {
    // map_initialize clears every map. Only map 2 is made active, so it is the one entry in
    // zav_map and its id is 2.
    map_initialize();
    map_struct &map = map_array[2];
    map.active = 1;
    _strncpy(map.file, "castle.map", sizeof map.file);
    _strncpy(map.minimum_build_rank_name, "member", sizeof map.minimum_build_rank_name);
    _strncpy(map.block_palette_name, "textures", sizeof map.block_palette_name);
    map.dimension_x = 64;
    map.dimension_y = 32;
    map.dimension_z = 16;
    map.sealevel = 8;
    map.spawn_z = 9.5f;
    map.scale = 0.5f;
    map.grass_block = 2;
    // Starting from the built-in ranks gives six entries, with owner at id 15 and twit at 0, as
    // checked below.
    rank_initialize();
    rank_use_internal_defaults();

    user_struct &alice = fake_session(3, "alice", MODE_CONNECTED);
    // Setting the session's map is what gives players.alice.map_file a value.
    alice.map = &map;
    ASSERT_EQ(load_hooks("tables.lua", "function zav_user_event_connected(name)\n"
                                       "  maps, ranks, players = zav_map, zav_rank, zav_user\n"
                                       "  return false\n"
                                       "end"),
              1);
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", &alice), 0);

    static const struct {
        const char *expression;
        const char *value;
    } expected[] = {
        {"maps['castle.map'].id", "2"},
        {"maps['castle.map'].file", "castle.map"},
        {"maps['castle.map'].build_rank_name", "member"},
        {"maps['castle.map'].block_palette_name", "textures"},
        {"maps['castle.map'].dimension_x .. 'x' .. maps['castle.map'].dimension_y .. 'x' .. "
         "maps['castle.map'].dimension_z",
         "64x32x16"},
        {"maps['castle.map'].sealevel", "8"},
        {"maps['castle.map'].spawn_z", "9.5"},
        {"maps['castle.map'].scale", "0.5"},
        {"maps['castle.map'].grass_block", "2"},
        {"(function() local n = 0 for _ in pairs(maps) do n = n + 1 end return n end)()", "1"},
        {"players.alice.map_file", "castle.map"},
        {"ranks.owner.id", "15"},
        {"ranks.guest.name", "guest"},
        {"ranks.twit.id", "0"},
        {"ranks.guest.color", ""},
        {"ranks.guest.chat_color", "50"},
        {"(function() local n = 0 for _ in pairs(ranks) do n = n + 1 end return n end)()", "6"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.expression);
        EXPECT_EQ(eval("lua/tables.lua", e.expression), e.value);
    }
    // Clears the maps again so castle.map does not stay active for later tests.
    map_initialize();
}

TEST_F(LuaHost, ABatchBuildsEachSnapshotOnceAndCallsEveryHook) {
    user_struct &alice = fake_session(3, "alice", MODE_CONNECTED);
    // Each call counts itself and marks the snapshot it saw; a rebuilt snapshot loses the mark.
    ASSERT_EQ(load_hooks("batch.lua", "calls, rebuilt = 0, 0\n"
                                      "function zav_user_event_ping(name)\n"
                                      "  calls = calls + 1\n"
                                      "  if not zav_user.marked then rebuilt = rebuilt + 1 end\n"
                                      "  zav_user.marked = true\n"
                                      "  return false\n"
                                      "end"),
              1);
    {
        // While a batch lives, the first call builds the snapshot and later calls reuse it,
        // including the nested batch's call. Six calls therefore see one build: 6/1.
        lua_hook_batch batch;
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
        lua_hook_batch nested;
        EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
    }
    EXPECT_EQ(eval("lua/batch.lua", "calls .. '/' .. rebuilt"), "6/1");
    // Outside a batch every call sees a fresh snapshot again, and a new batch builds anew.
    EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
    EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
    {
        lua_hook_batch batch;
        EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
        EXPECT_EQ(lua_hook_call("zav_user_event_ping", &alice), 0);
    }
    // Two calls outside any batch build twice, and the new batch builds once for its two calls: 10
    // calls and 4 builds in all.
    EXPECT_EQ(eval("lua/batch.lua", "calls .. '/' .. rebuilt"), "10/4");
}

TEST_F(LuaHost, SnapshotTablesAreBuiltOnlyAsTheHookReadsThem) {
    user_struct &alice = fake_session(3, "alice", MODE_CONNECTED);
    fake_session(4, "bob", MODE_CONNECTED);
    // The hook records what exists at three points: before any read, after reading one player and
    // after pairs. rawget looks without building anything.
    ASSERT_EQ(load_hooks("lazy.lua", "function zav_user_event_connected(name)\n"
                                     "  before = tostring(rawget(_G, 'zav_map')) .. ',' .. tostring(rawget(_G, 'zav_user'))\n"
                                     "  local me = zav_user[name]\n"
                                     "  one = tostring(rawget(zav_user, 'alice') ~= nil) .. ',' .. tostring(rawget(zav_user, 'bob'))\n"
                                     "  local n = 0 for _ in pairs(zav_user) do n = n + 1 end\n"
                                     "  all = n .. ',' .. tostring(rawget(zav_user, 'bob') ~= nil) .. ',' .. tostring(zav_user.ghost)\n"
                                     "  kept = zav_user\n"
                                     "  return false\n"
                                     "end"),
              1);
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", &alice), 0);
    EXPECT_EQ(eval("lua/lazy.lua", "before"), "nil,nil"); // nothing was built before the hook read it
    EXPECT_EQ(eval("lua/lazy.lua", "one"), "true,nil");   // reading one player built that entry only
    EXPECT_EQ(eval("lua/lazy.lua", "all"), "2,true,nil"); // pairs() built the others
    // A table kept for later builds the entries it is asked for from the state at that time.
    fake_session(5, "carol", MODE_CONNECTED);
    // carol joined after the hook returned, yet the kept table finds her when she is first asked
    // for.
    EXPECT_EQ(eval("lua/lazy.lua", "kept.carol.name"), "carol");
    // A file with its own metatable on the globals gets the tables built whole before the call.
    ASSERT_EQ(load_hooks("strict.lua", "setmetatable(_G, {})\n"
                                       "function zav_user_event_connected(name)\n"
                                       "  whole = tostring(rawget(zav_user, 'bob') ~= nil) .. ',' .. type(rawget(_G, 'zav_rank'))\n"
                                       "  return false\n"
                                       "end"),
              1);
    // strict.lua set a metatable of its own on _G, so the tables are complete before its hook
    // runs. bob's entry and zav_rank are already there when read with rawget.
    EXPECT_EQ(lua_hook_call("zav_user_event_connected", &alice), 0);
    EXPECT_EQ(eval("lua/strict.lua", "whole"), "true,table");
}

TEST_F(LuaHost, ColorCodes) {
    static const char *const codes[] = {"", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "a", "b", "c", "d",
                                        "e", "f", ""};
    // Colors 1 to 16 map to the codes 1 to 9, then 0, then a to f. Color 0, color 17 and anything
    // outside that range give an empty string.
    for (int color = 0; color <= 17; color++) EXPECT_STREQ(lua_snapshot_color(color), codes[color]) << color;
    EXPECT_STREQ(lua_snapshot_color(-1), "");
    EXPECT_STREQ(lua_snapshot_color(255), "");
}

// ---- Start-up -------------------------------------------------------------------------------

TEST_F(LuaHost, InitializeRunsTheStartupScript) {
    // The start-up script runs through lua_exec, which logs the missing file, and initialize
    // returns 0.
    EXPECT_EQ(lua_initialize(), 0); // no startup.lua yet
    EXPECT_NE(log_text().find("lua_exec: Cannot run lua file lua/startup.lua: No such file or directory"),
              std::string::npos);
    // startup.lua runs with no arguments and loads hooks.lua, which lands in slot 0.
    write_file("lua/startup.lua", "assert(zav_arguments == nil)\nzav_hookfile_load('hooks.lua')");
    write_file("lua/hooks.lua", "function zav_global_event_startup() return 1 end");
    EXPECT_EQ(lua_initialize(), 1);
    EXPECT_EQ(slot_of("lua/hooks.lua"), 0);
    EXPECT_EQ(lua_hook_call("zav_global_event_startup", nullptr), 1);
    // Starting again closes what was loaded before.
    EXPECT_EQ(lua_initialize(), 1);
    // The second start closes hooks.lua, and the start-up script loads it again, leaving one slot
    // in use.
    EXPECT_EQ(slots_in_use(), 1);
}

} // namespace
