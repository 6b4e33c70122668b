// The command table, dispatch, permission test, help and /echo.
#include "commands/command_test_support.h"

#include <cstring>
#include <filesystem>

#include "scripting/lua.h"

namespace {

using strings = std::vector<std::string>;

// Adds nothing to CommandTestBase: each test gets the fresh ranks, the console in slot 0 and the
// guest in slot 1 from its SetUp, and reads back what was said through run and the transcript.
class CommandDispatch : public CommandTestBase {};

} // namespace

TEST(CommandTable, HoldsTheFiftyFiveCommandsInOrderWithTheirAliases) {
    // The expected primary names, in exactly the order of command_list; the loop checks each slot
    // against this list, so moving, adding or renaming a command means editing this list in the
    // same order.
    static const char *const names[COMMAND_COUNT] = {"teleport",
                                                     "fly",
                                                     "cuboid",
                                                     "color",
                                                     "me",
                                                     "who",
                                                     "all",
                                                     "ban",
                                                     "kick",
                                                     "unban",
                                                     "ipban",
                                                     "shutdown",
                                                     "rank",
                                                     "server",
                                                     "lag",
                                                     "sphere",
                                                     "circle",
                                                     "join",
                                                     "list_maps",
                                                     "reload",
                                                     "set",
                                                     "map_create",
                                                     "map_load",
                                                     "map_unload",
                                                     "say",
                                                     "palette_load",
                                                     "map_load_area",
                                                     "map_sync",
                                                     "afk",
                                                     "rank_create",
                                                     "npc_create_type",
                                                     "npc_spawn_type",
                                                     "undo",
                                                     "replace_block",
                                                     "map_region_save",
                                                     "map_region_load",
                                                     "lua_exterminate",
                                                     "quit",
                                                     "list_connections",
                                                     "config_save",
                                                     "list_ranks",
                                                     "lua_load_hookfile",
                                                     "lua_unload_hookfile",
                                                     "list_palettes",
                                                     "flow_kill",
                                                     "map_backup",
                                                     "flow_block",
                                                     "npc_exterminate",
                                                     "rank_show",
                                                     "goto",
                                                     "summon",
                                                     "up",
                                                     "config_reload",
                                                     "spam",
                                                     "echo",
                                                     "map_restore"};
    for (int i = 0; i < COMMAND_COUNT; i++) {
        char name[COMMAND_NAME_SIZE] = "";
        // command_list_name_get returns 0 and copies the name for every index in range.
        EXPECT_EQ(command_list_name_get(i, name, sizeof name), 0) << i;
        EXPECT_STREQ(name, names[i]) << i;
        // Every real entry carries a handler; the loop stops before the end marker.
        EXPECT_NE(command_list[i].handler, nullptr) << i;
    }
    // The table holds one entry past the last command, with a null handler, which marks its end.
    EXPECT_EQ(command_list[COMMAND_COUNT].handler, nullptr);
    char name[COMMAND_NAME_SIZE] = "unchanged";
    // An index past the end or below zero returns 1 and leaves the caller's buffer as it was,
    // which the unchanged text checked after both calls proves.
    EXPECT_EQ(command_list_name_get(COMMAND_COUNT, name, sizeof name), 1);
    EXPECT_EQ(command_list_name_get(-1, name, sizeof name), 1);
    EXPECT_STREQ(name, "unchanged");
}

// command_find maps a typed word to a table index; names and aliases match whole and in any case,
// so TP, Box and SHE each find their command.
TEST(CommandTable, FindsNamesAndTrimmedAliasesInAnyCase) {
    static const struct {
        const char *word;
        const char *command;
    } cases[] = {
        {"teleport", "teleport"},
        {"TP", "teleport"},
        {"z", "cuboid"},
        {"Box", "cuboid"},
        {"fill", "cuboid"},
        {"colors", "color"},
        {"he", "me"},
        {"SHE", "me"},
        {"it", "me"},
        {"Set", "set"},
        {"echo", "echo"},
        {"config_save", "config_save"},
    };
    for (const auto &c : cases) {
        int index = command_find(c.word);
        ASSERT_GE(index, 0) << c.word;
        EXPECT_STREQ(command_list[index].name, c.command) << c.word;
    }
    // Only whole words match: a prefix such as t, an empty word and an alias with a trailing blank
    // all give -1.
    EXPECT_EQ(command_find("t"), -1);
    EXPECT_EQ(command_find(""), -1);
    EXPECT_EQ(command_find("tp "), -1);
    // help is not in the table, yet command_proc answers it, as the next test shows.
    EXPECT_EQ(command_find("help"), -1);
}

TEST_F(CommandDispatch, HelpListsOnlyThePrimaryNamesTheRankAllows) {
    // guest allows ignore, teleport, tp, server and undo: "ignore" is no command, "tp" an alias.
    EXPECT_EQ(run(guest(), "help"), strings{"Available commands: teleport, server, undo, "});
    // The list goes out as a notice.
    EXPECT_EQ(command_test_transcript()[0].flags, MESSAGE_NOTICE);
    // The console may use every command, so its list holds each primary name in table order, each
    // followed by a comma and a blank, the last one included; the upper-case HELP is matched all
    // the same.
    strings all = run(console(), "HELP");
    ASSERT_EQ(all.size(), 1u);
    std::string expected = "Available commands: ";
    for (int i = 0; i < COMMAND_COUNT; i++)
        expected += std::string(command_list[i].name) + ", ";
    EXPECT_EQ(all[0], expected);
}

// A refused command first echoes the line as typed, then gives the refusal, and the handler never
// runs, so the server name keeps its default.
TEST_F(CommandDispatch, GuestIsRefusedWithTheExactTextAndNothingChanges) {
    EXPECT_EQ(run(guest(), "set server.name Stolen"),
              (strings{"|1Command:|2 set server.name Stolen",
                       "You do not have sufficient rank to use that command."}));
    EXPECT_STREQ(config.name, "ZAV Map Server");
    // The refusal is a notice addressed to the guest's slot, 1.
    EXPECT_EQ(command_test_transcript()[1].flags, MESSAGE_NOTICE);
    EXPECT_EQ(command_test_transcript()[1].slot, 1);
    EXPECT_EQ(run(guest(), "config_save"),
              (strings{"|1Command:|2 config_save", "You do not have sufficient rank to use that command."}));
    // config_save did not run, so no config file appears in the temporary directory.
    EXPECT_FALSE(std::filesystem::exists("config.txt"));
}

TEST_F(CommandDispatch, TheWordAsTypedDecidesThePermission) {
    // TP reaches the teleport handler under its own name.
    EXPECT_EQ(run(guest(), "TP someone"),
              (strings{"|1Command:|2 TP someone", "someone?  I don't know who that is"}));
    // teleport stays allowed, but the alias is refused once tp is gone from the list.
    ASSERT_EQ(rank_command_allowed_remove(guest()->rank_entry, "tp"), 1);
    EXPECT_EQ(run(guest(), "tp someone"),
              (strings{"|1Command:|2 tp someone", "You do not have sufficient rank to use that command."}));
    EXPECT_EQ(run(guest(), "teleport someone"),
              (strings{"|1Command:|2 teleport someone", "someone?  I don't know who that is"}));
}

// An unknown word gets a single line pointing to /help, with no echo of the command before it.
TEST_F(CommandDispatch, UnknownCommandsAndTheConsoleEcho) {
    EXPECT_EQ(run(guest(), "frobnicate now"),
              strings{"Unknown command (frobnicate).  Use /help to list available commands."});
    // A word is at most 62 characters long.
    std::string long_word(80, 'x');
    // Of the 80 x characters only the first 62 are kept as the word, so the message quotes 62.
    EXPECT_EQ(run(guest(), long_word), strings{"Unknown command (" + std::string(62, 'x') +
                                               ").  Use /help to list available commands."});
    // The console runs commands without the echo.
    EXPECT_EQ(run(console(), "set server.name Typed"), strings{});
    // The handler did run: the name set by the console is in place.
    EXPECT_STREQ(config.name, "Typed");
    // A trailing blank gives an empty argument text, which /set reads as none.
    EXPECT_EQ(run(console(), "set ").size(), 16u);
}

TEST_F(CommandDispatch, HelpWithAnArgumentShowsTheSectionOrRefuses) {
    // The help parser skips the comment line before the first section, drops blank lines, trims
    // blanks around text lines and trims the bracketed section name too, so [ Kick ] answers to
    // kick.
    command_test_write_file("command_help.txt", "# comment before any section\r\n"
                                                "[teleport]\r\n"
                                                "/teleport <player>\r\n"
                                                "\r\n"
                                                "   Moves you.   \r\n"
                                                "[ Kick ]\r\n"
                                                "/kick <name> <reason>\r\n");
    EXPECT_EQ(run(guest(), "help teleport"), (strings{"/teleport <player>", "Moves you."}));
    // The guest's rank does not allow kick: help says so and then reports no help, instead of
    // showing the section.
    EXPECT_EQ(run(guest(), "help kick"), (strings{"You do not have sufficient rank to use that command.",
                                                  "No help is available for that command (kick)."}));
    // The console may see it, and the section is found whatever the case of the word.
    EXPECT_EQ(run(console(), "help KICK"), strings{"/kick <name> <reason>"});
    // A command with no section in the file gets the no-help line.
    EXPECT_EQ(run(console(), "help fly"), strings{"No help is available for that command (fly)."});
    std::filesystem::remove("command_help.txt");
    // With the file gone every lookup fails the same way, and the reason from the failed open goes
    // to the log.
    EXPECT_EQ(run(console(), "help teleport"), strings{"No help is available for that command (teleport)."});
    EXPECT_TRUE(log_has("Help is unavailable: No such file or directory"));
}

TEST_F(CommandDispatch, TheBundledHelpFileHasASectionForEveryCommand) {
    // Copies the help file shipped in the data directory and asks for every table entry by name;
    // each must return 1 and say at least one line, so a new command needs a section there.
    std::filesystem::copy_file(std::string(ZAV_SOURCE_DIR) + "/data/command_help.txt", "command_help.txt");
    for (int i = 0; i < COMMAND_COUNT; i++) {
        // Cleared for each command so an empty transcript pins a failure to that name.
        command_test_transcript().clear();
        EXPECT_EQ(command_help_show(console(), command_list[i].name), 1) << command_list[i].name;
        EXPECT_FALSE(command_test_transcript().empty()) << command_list[i].name;
    }
}

TEST_F(CommandDispatch, AScriptThatClaimsTheCommandSuppressesEverything) {
    std::filesystem::create_directory("lua");
    // The hook zav_user_command gets the name, the word and the rest of each line; returning true
    // claims the line.
    command_test_write_file("lua/claim.lua", "function zav_user_command(name, word, rest)\n"
                                             "  if word == 'set' then return true end\n"
                                             "  return false\n"
                                             "end\n");
    // lua_hookfile_load reads from the lua directory created above, so the script is named without
    // that path.
    ASSERT_EQ(lua_hookfile_load("claim.lua"), 1);
    // A claimed line makes command_proc return 1 with no echo, no refusal and no handler: the
    // guest could not set anyway, and the name is untouched.
    EXPECT_EQ(command_proc(guest(), "set server.name Claimed"), 1);
    EXPECT_TRUE(texts().empty());
    EXPECT_STREQ(config.name, "ZAV Map Server");
    // Unclaimed commands go their normal way.
    EXPECT_EQ(run(guest(), "echo hi"),
              (strings{"|1Command:|2 echo hi", "You do not have sufficient rank to use that command."}));
    // Unloads the hook so it cannot claim lines in later tests.
    lua_exterminate();
}

// echo replaces each ~name~ tag with the setting's value: an unknown name becomes ?, two tags may
// touch (8 and 1200 join into 81200), a tag left open at the end or ended by a comma still
// expands, and % sequences pass through as plain text.
TEST_F(CommandDispatch, EchoExpandsVariableTags) {
    static const struct {
        const char *line;
        const char *shown;
    } cases[] = {
        {"echo Welcome to ~server.name~!", "Welcome to ZAV Map Server!"},
        {"echo ~nothing~ here", "? here"},
        {"echo limit ~server.connection_limit~~server.connection_timeout~.", "limit 81200."},
        {"echo end ~server.name", "end ZAV Map Server"},
        {"echo ~console.nick~|", "|"},
        {"echo ~server.name,after", "ZAV Map Serverafter"},
        {"echo plain %s %n text", "plain %s %n text"},
        {"echo", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(console(), c.line), strings{c.shown}) << c.line;
}

TEST_F(CommandDispatch, TagExpansionIsCutToTheBufferSize) {
    char text[16];
    _strncpy(text, "ab~server.name~cd", sizeof text);
    // expand_data_tags works in place within the size it is given: 16 bytes hold the two letters,
    // 13 of the 14 characters of the server name and the terminator, so the last r and cd are
    // lost.
    expand_data_tags(console(), text, sizeof text);
    EXPECT_STREQ(text, "abZAV Map Serve");
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "~server.name~";
    std::string line = "echo " + many;
    // 200 tags of 14 characters would give 2800, but the line shown stops at 1023 characters,
    // still starting with whole copies of the name.
    strings shown = run(console(), line);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].size(), 1023u);
    EXPECT_EQ(shown[0].substr(0, 28), "ZAV Map ServerZAV Map Server");
}

TEST_F(CommandDispatch, CommandsNotBuiltYetSayTheyAreNotAvailable) {
    // A command in the table that has no working handler yet answers with a not-available line
    // naming itself.
    EXPECT_EQ(run(console(), "npc_spawn_type somebody"), strings{"The /npc_spawn_type command is not available yet."});
    // command_proc returns 0 for /fly from the console, where the claimed line above gave 1.
    EXPECT_EQ(command_proc(console(), "fly"), 0);
}
