// The general command handlers in-process: the answers they give, the players they move and
// the messages the other players receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/packet_test_support.h"
#include "support/test_client.h"

namespace {

// The map size drives several expected numbers below: "server" reports 32x24x16, goto clamps x to
// 31 and z to 15 (one less than the size), while "up" puts the player at z 16, the full height.
constexpr int HANDLER_MAP_X = 32, HANDLER_MAP_Y = 24, HANDLER_MAP_Z = 16;

// Two players with output buffers on one map: "tester" (slot 1, the owner rank, uid 11) and
// "watcher" (slot 2, a guest, uid 22).
class CommandHandlerTest : public CommandTestBase {
  protected:
    // Globals that the shutdown and quit tests change; SetUp copies them and TearDown writes them
    // back, so one test's deadline, stamp or kill flag cannot leak into the next.
    int saved_timeout = -1;
    int saved_stamp = 0;
    int saved_kill = 0;
    char saved_type[SHUTDOWN_TYPE_SIZE] = {};
    char saved_message[SHUTDOWN_MESSAGE_SIZE] = {};

    // The globals are saved only after the base SetUp has run, so TearDown restores the values the
    // base left rather than ones from an earlier test.
    void SetUp() override {
        CommandTestBase::SetUp();
        saved_timeout = g_server_shutdown_timeout;
        saved_stamp = stamp;
        saved_kill = kill_server;
        memcpy(saved_type, g_shutdown_type, sizeof saved_type);
        memcpy(saved_message, g_shutdown_message, sizeof saved_message);

        // Map slot 0 is made active by hand, with no map file read; its file name, size and 0.5
        // scale are exactly what the "server" test expects to read back as "handler.map",
        // "32x24x16" and "0.50".
        map_struct &map = map_array[0];
        map.active = 1;
        _strncpy(map.file, "handler.map", sizeof map.file);
        map.dimension_x = HANDLER_MAP_X;
        map.dimension_y = HANDLER_MAP_Y;
        map.dimension_z = HANDLER_MAP_Z;
        map.scale = 0.5f;

        // The tester gets RANK_TOP so every ranked command gets past the permission check, while
        // the watcher's guest rank is refused the commands listed in
        // ARankWithoutTheCommandIsRefused.
        open_player(1, "tester", 11, RANK_TOP);
        open_player(2, "watcher", 22, rank_id_by_name("guest"));
        // The console is given the same map, so console commands such as goto and server have a
        // map to work on.
        console()->map = &map_array[0];
    }

    // Slots 3 and 4 are checked as well, but ListConnectionsNamesEveryState resets them to empty
    // structs, so only sessions that still own an output buffer are closed; lua_exterminate drops
    // any hook files loaded by the script tests before the base class tears down.
    void TearDown() override {
        for (int slot = 1; slot <= 4; slot++)
            if (user[static_cast<size_t>(slot)].output_buffer)
                packet_test::session_close(&user[static_cast<size_t>(slot)]);
        lua_exterminate();
        g_server_shutdown_timeout = saved_timeout;
        stamp = saved_stamp;
        kill_server = saved_kill;
        memcpy(g_shutdown_type, saved_type, sizeof saved_type);
        memcpy(g_shutdown_message, saved_message, sizeof saved_message);
        CommandTestBase::TearDown();
    }

    // The rank name is copied from the rank entry itself, so it always matches the rank the
    // session holds.
    static user_struct *open_player(int slot, const char *name, int uid, int rank_id) {
        user_struct *session = packet_test::session_open(slot, MODE_CONNECTED);
        _strncpy(session->name, name, sizeof session->name);
        session->uid = uid;
        session->color = 5;
        session->map = &map_array[0];
        session->rank_entry = rank_by_id(rank_id);
        _strncpy(session->rank_name, rank_name(session->rank_entry), sizeof session->rank_name);
        // Every ignore entry is set to -1, which no test uid uses, so nobody starts out ignoring
        // anybody until user_ignore_add is called.
        for (int32_t &entry : session->ignore_list)
            entry = -1;
        return session;
    }

    static user_struct *watcher() { return &user[2]; }

    // The answers of a command typed by `session`, without the echo of the command line.
    static std::vector<std::string> answers(user_struct *session, const std::string &line) {
        std::vector<std::string> out;
        for (const std::string &text : run(session, line))
            if (text.rfind("|1Command:", 0) != 0)
                out.push_back(text);
        return out;
    }

    // Flags of the last message of the command layer.
    static int last_flags() { return command_test_transcript().empty() ? -1 : command_test_transcript().back().flags; }

    // The queued frames of a session, emptied afterwards.
    static std::vector<packet_test::frame> take_frames(user_struct *session) {
        std::vector<packet_test::frame> frames = packet_test::session_frames(session);
        session->output_length = 0;
        return frames;
    }

    // The texts of the chat messages queued for a session (sender byte dropped), emptied.
    static std::vector<std::string> take_chat(user_struct *session) {
        std::vector<std::string> lines;
        for (const packet_test::frame &f : take_frames(session))
            if (f.type == PACKET_CHAT_MESSAGE && !f.payload.empty())
                lines.emplace_back(f.payload.begin() + 1, f.payload.end());
        return lines;
    }

    static bool any_contains(const std::vector<std::string> &lines, const std::string &needle) {
        for (const std::string &line : lines)
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }

    // u and v are the two view angles that goto resets to zero and that tp and up carry over.
    static void place(user_struct *session, float x, float y, float z, float u, float v) {
        session->position_x = x;
        session->position_y = y;
        session->position_z = z;
        session->position_u = u;
        session->position_v = v;
    }
};

using strings = std::vector<std::string>;

// ---- Permissions and the console ------------------------------------------------------------

TEST_F(CommandHandlerTest, PlayersOnlyCommandsAnswerTheConsoleWithFlagsZero) {
    // Each of these needs a player body or a selection, so the console gets the same one-line
    // refusal with flags 0 for every one of them.
    static const char *const lines[] = {"fly", "cuboid", "z", "color", "teleport tester", "tp tester",
                                        "summon tester", "up"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(answers(console(), line), strings{"This command is useless for console"});
        EXPECT_EQ(last_flags(), 0);
    }
}

TEST_F(CommandHandlerTest, ARankWithoutTheCommandIsRefused) {
    static const char *const lines[] = {"shutdown restart 10 x", "reload", "spam 2 hi", "summon tester",
                                        "lua_exterminate", "config_reload", "list_connections"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(answers(watcher(), line), strings{"You do not have sufficient rank to use that command."});
    }
    // The deadline is unchanged, which shows the shutdown line was refused before the handler
    // touched any state.
    EXPECT_EQ(g_server_shutdown_timeout, saved_timeout);
}

TEST_F(CommandHandlerTest, HelpTextsGoToPlayersWithFlagsZero) {
    // Help texts for players go out with flags 0, the same as the console refusals above.
    EXPECT_EQ(answers(guest(), "fly"),
              strings{"|1Press |aZ|1 to fly.  Press |aZ|1 again to stop flying.  While flying, you can use |aQ|1 "
                      "and |aE|1 to go up and down."});
    EXPECT_EQ(last_flags(), 0);
    EXPECT_EQ(answers(guest(), "box"),
              strings{"|3Click and hold the mouse button down on the start block.  Continue dragging until you "
                      "have selected the area you want, and release the mouse button."});
    // In these texts a doubled bar is how a literal bar is written, as the example line itself
    // shows by turning "||4Colors" into "|4Colors".
    EXPECT_EQ(answers(guest(), "colors"),
              (strings{"The color prefix is '||'", "Colors are |11|22|33|44|55|66|77|88|99|00|aa|bb|cc|dd|ee|ff",
                       "|9Example: ||4Colors ||5are ||6FUN||9!  Becomes |4Colors |5are |6FUN|9!"}));
}

TEST_F(CommandHandlerTest, QuitStopsTheServerOnlyFromTheConsole) {
    // kill_server is cleared first so that the final value of 1 can only come from the console's
    // quit; TearDown restores the saved value.
    kill_server = 0;
    EXPECT_EQ(answers(guest(), "quit"), strings{});
    EXPECT_EQ(kill_server, 0);
    EXPECT_EQ(answers(console(), "quit"), strings{});
    EXPECT_EQ(kill_server, 1);
}

// ---- Chat ----------------------------------------------------------------------------------

TEST_F(CommandHandlerTest, MeAllAndSayReachTheOtherPlayer) {
    // Frames queued while the sessions were opened are discarded, so exactly one chat frame per
    // command is expected below.
    take_frames(watcher());
    EXPECT_EQ(answers(guest(), "me waves"), strings{});
    std::vector<std::string> seen = take_chat(watcher());
    ASSERT_EQ(seen.size(), 1u);
    // The searched text includes escape bytes around the name, as the handler builds them; only a
    // substring match is required, so any prefix before it is allowed.
    EXPECT_NE(seen[0].find("\x1b\x03Player \x1b\x05tester\x1b\x03 waves"), std::string::npos) << seen[0];

    EXPECT_EQ(answers(guest(), "all hello everybody"), strings{});
    seen = take_chat(watcher());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("<<broadcast>> tester: hello everybody"), std::string::npos) << seen[0];

    EXPECT_EQ(answers(guest(), "say plain words"), strings{});
    seen = take_chat(watcher());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("plain words"), std::string::npos) << seen[0];
}

TEST_F(CommandHandlerTest, PlayerTextIsNeverAFormat) {
    take_frames(watcher());
    // The % sequences must reach the watcher as typed, not be expanded; the same goes for an
    // unknown tp name echoed back in the not-found reply.
    EXPECT_EQ(answers(guest(), "me %s%n%x"), strings{});
    std::vector<std::string> seen = take_chat(watcher());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(" %s%n%x"), std::string::npos) << seen[0];
    EXPECT_EQ(answers(guest(), "tp %s%s%s"), strings{"%s%s%s?  I don't know who that is"});
}

TEST_F(CommandHandlerTest, ChatCommandsWithoutTextSayWhatIsMissing) {
    EXPECT_EQ(answers(guest(), "me"), strings{"No message to send!"});
    // A line of spaces only counts as no message at all.
    EXPECT_EQ(answers(guest(), "all   "), strings{"No message to send!"});
    EXPECT_EQ(answers(guest(), "say"), strings{"usage: say message"});
    // Only the console gets the second hint line about its nickname.
    EXPECT_EQ(answers(console(), "say"),
              (strings{"usage: say message",
                       "You can use \"/set console.nick somename \" to set the console's nickname.  Heh heh."}));
    EXPECT_TRUE(take_chat(watcher()).empty());
}

TEST_F(CommandHandlerTest, SpamAllowsFiveHundredMessagesButNotFiveHundredAndOne) {
    take_frames(watcher());
    // 501 is one over the limit: the whole request is refused and not a single message reaches the
    // watcher.
    EXPECT_EQ(answers(guest(), "spam 501 flood"), strings{"spam: too many messages."});
    EXPECT_TRUE(take_chat(watcher()).empty());

    // At exactly 500 every message is queued, and the first and last are checked to hold the text.
    EXPECT_EQ(answers(guest(), "spam 500 flood"), strings{});
    std::vector<std::string> seen = take_chat(watcher());
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_NE(seen[0].find("flood"), std::string::npos);
    EXPECT_NE(seen[499].find("flood"), std::string::npos);
}

TEST_F(CommandHandlerTest, SpamWithoutCountOrMessageShowsItsUsage) {
    // Each line lacks either a count or a message ("spam flood" has no number), and all four get
    // the same usage line.
    static const char *const lines[] = {"spam", "spam 5", "spam   5   ", "spam flood"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(answers(guest(), line), strings{"spam usage: <number of messages> message"});
    }
    EXPECT_TRUE(take_chat(watcher()).empty());
}

// ---- Information ----------------------------------------------------------------------------

TEST_F(CommandHandlerTest, ServerShowsBuildMapAndScaleWithFlagsTwo) {
    std::vector<std::string> got = answers(guest(), "server");
    ASSERT_EQ(got.size(), 3u);
    // Only the prefix of the build line is compared, because its tail holds the compile time,
    // which changes from build to build.
    EXPECT_EQ(got[0].rfind("ZAV Map Server, build #771, compiled ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "Map (handler.map) Dimensions: 32x24x16");
    EXPECT_EQ(got[2], "Map scale is 0.50");
    // Every answer of "server" carries flags 2; the echo line is skipped because it has its own
    // flags.
    for (const command_test_message &message : command_test_transcript()) {
        if (message.text.rfind("|1Command:", 0) != 0) {
            EXPECT_EQ(message.flags, 2);
        }
    }
}

TEST_F(CommandHandlerTest, LagRankAndListings) {
    double saved_lag = g_lag_max;
    // With the peak set to 2.5 the first line prints it with six decimals; the global is restored
    // right after the check.
    g_lag_max = 2.5;
    // The peak first, then the main loop's last minute (no passes measured in this process).
    EXPECT_EQ(answers(guest(), "lag"),
              (strings{"Peak lag: 2.500000", "Last minute: 0 passes, p50 0.000 ms, p99 0.000 ms, max 0.000 ms"}));
    EXPECT_EQ(last_flags(), 2);
    g_lag_max = saved_lag;

    EXPECT_EQ(answers(watcher(), "rank_show"), strings{"You do not have sufficient rank to use that command."});
    // Granting rank_show to the guest rank (a return of 1 means it was added) turns the refusal
    // into an answer naming the rank.
    ASSERT_EQ(rank_command_allowed_add(watcher()->rank_entry, "rank_show"), 1);
    EXPECT_EQ(answers(watcher(), "rank_show"), strings{"Your rank is guest"});
    // The top rank is never listed.
    EXPECT_EQ(answers(guest(), "list_ranks"), (strings{"twit", "guest", "member", "operator", "admin"}));
    // With no palettes defined the listing answers nothing at all.
    EXPECT_EQ(answers(guest(), "list_palettes"), strings{});
}

TEST_F(CommandHandlerTest, ListConnectionsNamesEveryState) {
    // Slots 3 to 7 are filled with bare structs, one per connection mode; mode 9 has no name and
    // is reported as "Undefined state!", and slots without a name or uid show an empty name and
    // "User #0".
    user[3] = user_struct{};
    user[3].index = 3;
    user[3].current_mode = MODE_SWITCHING_MAP;
    user[3].uid = 33;
    _strncpy(user[3].name, "mover", sizeof user[3].name);
    user[4] = user_struct{};
    user[4].index = 4;
    user[4].current_mode = 9;
    _strncpy(user[4].name, "odd", sizeof user[4].name);
    user[5] = user_struct{};
    user[5].index = 5;
    user[5].current_mode = MODE_AUTHENTICATING;
    user[6] = user_struct{};
    user[6].index = 6;
    user[6].current_mode = MODE_CONNECTING;
    user[7] = user_struct{};
    user[7].index = 7;
    user[7].current_mode = MODE_DISCONNECTING;
    // Connections are listed in slot order, from 1 to 7, each followed by its state in
    // parentheses.
    EXPECT_EQ(answers(console(), "list_connections"),
              (strings{"1: User #11, tester: (Connected)", "2: User #22, watcher: (Connected)",
                       "3: User #33, mover: (Switching Map)", "4: User #0, odd: (Undefined state!)",
                       "5: User #0, : (Authenticating)", "6: User #0, : (Connecting)",
                       "7: User #0, : (Disconnecting)"}));
    // The slots are emptied again so that TearDown finds no output buffer in slots 3 and 4 and no
    // stray session outlives the test.
    for (int slot = 3; slot <= 7; slot++)
        user[static_cast<size_t>(slot)] = user_struct{};
}

// ---- Moving players ----------------------------------------------------------------------------

TEST_F(CommandHandlerTest, GotoClampsToTheEdgeCellsWithViewAnglesZero) {
    place(guest(), 5, 5, 5, 1.5f, 2.5f);
    // x 100 is clamped to 31 and y -7 to 0, while z 8.5 lies inside the map and is kept with its
    // fraction; the view angles 1.5 and 2.5 are reset to 0.
    EXPECT_EQ(answers(guest(), "goto 100,-7,8.5"), strings{});
    EXPECT_FLOAT_EQ(guest()->position_x, 31.0f);
    EXPECT_FLOAT_EQ(guest()->position_y, 0.0f);
    EXPECT_FLOAT_EQ(guest()->position_z, 8.5f);
    EXPECT_FLOAT_EQ(guest()->position_u, 0.0f);
    EXPECT_FLOAT_EQ(guest()->position_v, 0.0f);
    // The player itself is moved (player id 0) and the watcher sees it appear again.
    bool moved = false;
    // The moving player gets a move frame with a 20-byte payload.
    for (const packet_test::frame &f : take_frames(guest()))
        if (f.type == PACKET_MOVE_PLAYER && f.payload.size() == 20)
            moved = true;
    EXPECT_TRUE(moved);
    bool announced = false;
    // The watcher gets an announce frame whose first payload byte is 1.
    for (const packet_test::frame &f : take_frames(watcher()))
        if (f.type == PACKET_ANNOUNCE_PLAYER && !f.payload.empty() && f.payload[0] == 1)
            announced = true;
    EXPECT_TRUE(announced);

    // z 999 is clamped to 15, one below the map height of 16.
    EXPECT_EQ(answers(guest(), "goto 3,4,999"), strings{});
    EXPECT_FLOAT_EQ(guest()->position_x, 3.0f);
    EXPECT_FLOAT_EQ(guest()->position_y, 4.0f);
    EXPECT_FLOAT_EQ(guest()->position_z, 15.0f);
}

TEST_F(CommandHandlerTest, GotoNeedsExactlyThreeParameters) {
    place(guest(), 5, 6, 7, 0, 0);
    // Missing values, spaces instead of commas and a fourth value all get the same usage line, and
    // the position stays at 5,6.
    static const char *const lines[] = {"goto", "goto 1,2", "goto 1 2 3", "goto 1,2,3,4"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(answers(guest(), line), strings{"goto: requires 3 parameters separated by a comma."});
    }
    EXPECT_FLOAT_EQ(guest()->position_x, 5.0f);
    EXPECT_FLOAT_EQ(guest()->position_y, 6.0f);
}

TEST_F(CommandHandlerTest, GotoFromTheConsoleShowsNoFigureToThePlayers) {
    take_frames(watcher());
    // The console's position changes, but the watcher gets no frame at all.
    EXPECT_EQ(answers(console(), "goto 1,2,3"), strings{});
    EXPECT_FLOAT_EQ(console()->position_x, 1.0f);
    EXPECT_TRUE(take_frames(watcher()).empty());
}

TEST_F(CommandHandlerTest, TeleportLookupsAndIgnoreRefusal) {
    // Both refusals of tp carry flags 5.
    EXPECT_EQ(answers(guest(), "tp"), strings{"tp requires a name of a connected player."});
    EXPECT_EQ(last_flags(), 5);
    EXPECT_EQ(answers(guest(), "teleport nobody"), strings{"nobody?  I don't know who that is"});
    EXPECT_EQ(last_flags(), 5);

    // Only players in the game can be found.
    watcher()->current_mode = MODE_SWITCHING_MAP;
    EXPECT_EQ(answers(guest(), "tp watcher"), strings{"watcher?  I don't know who that is"});
    watcher()->current_mode = MODE_CONNECTED;

    ASSERT_EQ(user_ignore_add(watcher(), guest()->uid), 1);
    place(guest(), 1, 1, 1, 0, 0);
    // The name matches whatever its case; the reply uses the stored name "watcher", and the
    // refused teleport leaves the tester where it was.
    EXPECT_EQ(answers(guest(), "tp WATCHER"), strings{"watcher is ignoring you."});
    EXPECT_EQ(last_flags(), 5);
    EXPECT_FLOAT_EQ(guest()->position_x, 1.0f);
    ASSERT_EQ(user_ignore_remove(watcher(), guest()->uid), 1);

    place(watcher(), 10, 11, 12, 0.25f, 0.75f);
    // The teleport copies all five values of the target, the view angles included.
    EXPECT_EQ(answers(guest(), "tp watcher"), strings{});
    EXPECT_FLOAT_EQ(guest()->position_x, 10.0f);
    EXPECT_FLOAT_EQ(guest()->position_y, 11.0f);
    EXPECT_FLOAT_EQ(guest()->position_z, 12.0f);
    EXPECT_FLOAT_EQ(guest()->position_u, 0.25f);
    EXPECT_FLOAT_EQ(guest()->position_v, 0.75f);
}

TEST_F(CommandHandlerTest, SummonBringsTheTargetToTheCaller) {
    // summon without a name returns no answer at all, unlike tp, which explains what it needs.
    EXPECT_EQ(answers(guest(), "summon"), strings{});
    EXPECT_EQ(answers(guest(), "summon nobody"), strings{"nobody?  I don't know who that is"});
    ASSERT_EQ(user_ignore_add(watcher(), guest()->uid), 1);
    EXPECT_EQ(answers(guest(), "summon watcher"), strings{"watcher is ignoring you."});
    ASSERT_EQ(user_ignore_remove(watcher(), guest()->uid), 1);

    place(guest(), 3, 4, 5, 0.5f, 0.5f);
    place(watcher(), 20, 20, 10, 1.0f, 2.0f);
    take_frames(watcher());
    // The target is moved to the caller's x, y and z, and its own session gets a 20-byte move
    // frame.
    EXPECT_EQ(answers(guest(), "summon watcher"), strings{});
    EXPECT_FLOAT_EQ(watcher()->position_x, 3.0f);
    EXPECT_FLOAT_EQ(watcher()->position_y, 4.0f);
    EXPECT_FLOAT_EQ(watcher()->position_z, 5.0f);
    bool moved = false;
    for (const packet_test::frame &f : take_frames(watcher()))
        if (f.type == PACKET_MOVE_PLAYER && f.payload.size() == 20)
            moved = true;
    EXPECT_TRUE(moved);
}

TEST_F(CommandHandlerTest, UpGoesToTheMapHeightKeepingTheView) {
    place(guest(), 7, 8, 2, 0.5f, 1.5f);
    // up sets z to the map height, 16, and leaves x, y and both view angles as they were.
    EXPECT_EQ(answers(guest(), "up"), strings{});
    EXPECT_FLOAT_EQ(guest()->position_x, 7.0f);
    EXPECT_FLOAT_EQ(guest()->position_y, 8.0f);
    EXPECT_FLOAT_EQ(guest()->position_z, 16.0f);
    EXPECT_FLOAT_EQ(guest()->position_u, 0.5f);
    EXPECT_FLOAT_EQ(guest()->position_v, 1.5f);
}

// ---- Shutdown ---------------------------------------------------------------------------------

TEST_F(CommandHandlerTest, ShutdownSetsTypeMessageAndDeadline) {
    _strncpy(g_shutdown_message, "The server is shutting down.", sizeof g_shutdown_message);
    g_server_shutdown_timeout = -1;
    // The stamp starts far ahead so that finding it at 0 proves the handler reset it.
    stamp = static_cast<int>(time(nullptr)) + 1000;
    // before and after bracket the command, so the deadline must lie between before + 10 and after
    // + 10 even if the clock ticks in between.
    long long before = time(nullptr);
    // The extra spaces after the seconds are not part of the stored message "see you soon".
    EXPECT_EQ(answers(guest(), "shutdown restart 10    see you soon"), strings{});
    long long after = time(nullptr);
    EXPECT_STREQ(g_shutdown_type, "restart");
    EXPECT_STREQ(g_shutdown_message, "see you soon");
    EXPECT_GE(g_server_shutdown_timeout, before + 10);
    EXPECT_LE(g_server_shutdown_timeout, after + 10);
    EXPECT_EQ(stamp, 0); // the first warning comes at once

    // Only a number of seconds: the message stays.
    EXPECT_EQ(answers(guest(), "shutdown shutdown 30"), strings{});
    EXPECT_STREQ(g_shutdown_type, "shutdown");
    EXPECT_STREQ(g_shutdown_message, "see you soon");
    EXPECT_GE(g_server_shutdown_timeout, before + 30);
}

TEST_F(CommandHandlerTest, ShutdownTypeIsCaseSensitiveAndUsageLinesAreExact) {
    g_server_shutdown_timeout = -1;
    // The type must be exactly "shutdown" or "restart": "Restart" and "reboot" are refused, and so
    // is "restart " with a space but no seconds, all with the first usage line.
    EXPECT_EQ(answers(guest(), "shutdown Restart 10 x"), strings{"/shutdown <shudown||restart> <seconds> [message]"});
    EXPECT_EQ(answers(guest(), "shutdown reboot 10"), strings{"/shutdown <shudown||restart> <seconds> [message]"});
    EXPECT_EQ(answers(guest(), "shutdown restart "), strings{"/shutdown <shudown||restart> <seconds> [message]"});
    // With no space after the type the second usage line is given instead, with flags 5.
    EXPECT_EQ(answers(guest(), "shutdown restart"), strings{"usage: shutdown <shutdown||restart> message ..."});
    EXPECT_EQ(last_flags(), 5);
    EXPECT_EQ(answers(guest(), "shutdown"), strings{"usage: shutdown <shutdown||restart> message ..."});
    // None of the refused lines set a deadline.
    EXPECT_EQ(g_server_shutdown_timeout, -1);
}

TEST_F(CommandHandlerTest, ShutdownCancelClearsTheDeadlineAndTellsEverybody) {
    EXPECT_EQ(answers(guest(), "shutdown restart 60 later"), strings{});
    ASSERT_GT(g_server_shutdown_timeout, 0);
    take_frames(watcher());
    // cancel clears the deadline and tells every player that the pending restart (the type set
    // just before) has been canceled.
    EXPECT_EQ(answers(guest(), "shutdown cancel now"), strings{});
    EXPECT_EQ(g_server_shutdown_timeout, -1);
    std::vector<std::string> seen = take_chat(watcher());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("restart has been canceled."), std::string::npos) << seen[0];
}

TEST_F(CommandHandlerTest, ShutdownKeepsTheDeadlineInTheFutureAndInRange) {
    // A negative count does not put the deadline in the past: it stays positive and no earlier
    // than a second before now.
    EXPECT_EQ(answers(guest(), "shutdown restart -50 oops"), strings{});
    EXPECT_GT(g_server_shutdown_timeout, 0);
    EXPECT_GE(g_server_shutdown_timeout, static_cast<int>(time(nullptr)) - 1);
    // A count too large for the deadline still leaves it positive.
    EXPECT_EQ(answers(guest(), "shutdown restart 99999999999999 never"), strings{});
    EXPECT_GT(g_server_shutdown_timeout, 0);
}

TEST_F(CommandHandlerTest, ServerShutdownChecksTheShutdownPermission) {
    g_server_shutdown_timeout = -1;
    command_test_transcript().clear();
    // Called directly, the handler checks the shutdown permission itself: it returns 0 for the
    // watcher with the usual refusal and sets no deadline, and returns 1 for the console.
    EXPECT_EQ(command_server_shutdown(watcher(), "shutdown", "5"), 0);
    EXPECT_EQ(texts(), strings{"You do not have sufficient rank to use that command."});
    EXPECT_EQ(g_server_shutdown_timeout, -1);
    EXPECT_EQ(command_server_shutdown(console(), "shutdown", "5"), 1);
    EXPECT_GT(g_server_shutdown_timeout, 0);
}

// ---- Scripts and configuration ------------------------------------------------------------------

TEST_F(CommandHandlerTest, HookFileNamesMustStayInTheScriptDirectory) {
    // escape.lua is written outside the lua directory, so each name below would reach it if it
    // were accepted.
    std::filesystem::create_directory("lua");
    command_test_write_file("escape.lua", "x = 1\n");
    // The names cover a parent step, an absolute path, a nested parent step, a backslash and a
    // drive prefix; each must be refused with its name in brackets.
    static const char *const names[] = {"../escape.lua", "/etc/passwd", "a/../../escape.lua", "..\\escape.lua",
                                        "C:escape.lua"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::vector<std::string> got = answers(console(), std::string("lua_load_hookfile ") + name);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind(std::string("lua_load_hookfile: [") + name + "] is not a valid hook file name", 0),
                  0u)
            << got[0];
    }
    // No hook file slot may hold a name after the refusals.
    for (const hookfile_struct &slot : lua_hookfile)
        EXPECT_EQ(slot.name[0], '\0');
}

TEST_F(CommandHandlerTest, HookFilesLoadAndUnloadByEitherName) {
    std::filesystem::create_directory("lua");
    command_test_write_file("lua/hooks.lua", "loaded = 1\n");
    EXPECT_EQ(answers(console(), "lua_load_hookfile"), strings{"lua_load_hookfile: You must provide a filename to load"});
    EXPECT_EQ(answers(console(), "lua_unload_hookfile"),
              strings{"lua_unload_hookfile: You must provide a filename to unload"});
    // A short name is stored with the "lua/" prefix in the first slot.
    EXPECT_EQ(answers(console(), "lua_load_hookfile hooks.lua"), strings{});
    EXPECT_STREQ(lua_hookfile[0].name, "lua/hooks.lua");
    EXPECT_EQ(answers(console(), "lua_unload_hookfile hooks.lua"), strings{});
    EXPECT_EQ(lua_hookfile[0].name[0], '\0');
    // A second unload of the same file fails, since the slot is already empty.
    EXPECT_EQ(answers(console(), "lua_unload_hookfile hooks.lua"), strings{"lua_unload_hookfile: hookfile may not be loaded."});

    EXPECT_EQ(answers(console(), "lua_load_hookfile hooks.lua"), strings{});
    // Unloading accepts the stored name with its prefix as well as the short name.
    EXPECT_EQ(answers(console(), "lua_unload_hookfile lua/hooks.lua"), strings{});
    EXPECT_EQ(lua_hookfile[0].name[0], '\0');

    EXPECT_EQ(answers(console(), "lua_load_hookfile hooks.lua"), strings{});
    // lua_exterminate clears the hook file slots too.
    EXPECT_EQ(answers(console(), "lua_exterminate"), strings{});
    EXPECT_EQ(lua_hookfile[0].name[0], '\0');
}

TEST_F(CommandHandlerTest, ConfigReloadWithoutAScriptSaysSo) {
    // With no config.txt the console gets this line with flags 6.
    EXPECT_EQ(answers(console(), "config_reload"), strings{"console_exec_file: config.txt could not be opened."});
    EXPECT_EQ(last_flags(), 6);
}

TEST_F(CommandHandlerTest, ConfigReloadRunsTheScript) {
    // The script uses CRLF line ends and a comment line, and only the /set line changes the server
    // name.
    command_test_write_file("config.txt", "# settings\r\n/set server.name Reloaded Name\r\n");
    EXPECT_EQ(answers(console(), "config_reload"), strings{});
    EXPECT_STREQ(config.name, "Reloaded Name");
}

TEST_F(CommandHandlerTest, AfkTogglesTheMark) {
    EXPECT_EQ(guest()->afk, 0);
    // The reason given after afk reaches the watcher, and a second afk clears the mark.
    EXPECT_EQ(answers(guest(), "afk lunch"), strings{});
    EXPECT_EQ(guest()->afk, 1);
    EXPECT_TRUE(any_contains(take_chat(watcher()), "lunch"));
    EXPECT_EQ(answers(guest(), "afk"), strings{});
    EXPECT_EQ(guest()->afk, 0);
}

} // namespace

// ---- Reload ---------------------------------------------------------------------------------------

namespace {

// A loaded map "reload.map" with its palette, a config.txt that recreates it on a free port,
// and two players on the map.
class CommandReloadTest : public CommandTestBase {
  protected:
    // The config script sets the address to a free loopback port, creates the guest and member
    // ranks and loads reload.map, so the map is active before any player is opened.
    void SetUp() override {
        CommandTestBase::SetUp();
        command_test_make_map("reload.map");
        command_test_write_file("config.txt", "/set server.external_address 127.0.0.1:" +
                                                  std::to_string(zav_test::free_loopback_port()) +
                                                  "\r\n/rank_create guest\r\n/rank_create member\r\n"
                                                  "/map_load reload.map\r\n");
        console_exec_file("config.txt");
        ASSERT_EQ(map_array[0].active, 1);
        for (int slot = 1; slot <= 2; slot++) {
            user_struct *session = packet_test::session_open(slot, MODE_CONNECTED);
            session->map = &map_array[0];
            // The sessions get uids 11 and 12 and ignore lists filled with -1, as in open_player.
            session->uid = 10 + slot;
            for (int32_t &entry : session->ignore_list)
                entry = -1;
        }
        _strncpy(user[1].rank_name, "member", sizeof user[1].rank_name);
        user[1].rank_entry = rank_by_id(RANK_TOP); // stale until the reload applies the ranks
        // The rank "ghost" and the skin "no such skin" do not exist, so the reload must fall back
        // for this player.
        _strncpy(user[2].rank_name, "ghost", sizeof user[2].rank_name);
        _strncpy(user[2].skin_name, "no such skin", sizeof user[2].skin_name);
    }

    void TearDown() override {
        // Hook files are dropped before the sessions close, the same steps as the first fixture in
        // the opposite order.
        lua_exterminate();
        for (int slot = 1; slot <= 2; slot++)
            if (user[static_cast<size_t>(slot)].output_buffer)
                packet_test::session_close(&user[static_cast<size_t>(slot)]);
        CommandTestBase::TearDown();
    }
};

} // namespace

TEST_F(CommandReloadTest, ReloadKeepsUnsavedBuildingAndTheMapsPalette) {
    map_struct *map = &map_array[0];
    palette_struct *palette = map->palette;
    ASSERT_NE(palette, nullptr);
    // The block is chosen to differ from what the cell holds now (6 if it holds 5, otherwise 5),
    // so the change is real and must survive the reload.
    int block = map_get(map, 3, 4, 12) == 5 ? 6 : 5;
    ASSERT_EQ(map_modify(map, 3, 4, 12, block), 1);

    std::vector<std::string> got = run(console(), "reload");
    // The reload answers with several lines, so only this one is searched for.
    EXPECT_NE(std::find(got.begin(), got.end(), "Ranks have been reloaded and applied."), got.end());
    EXPECT_EQ(map->active, 1);
    // The reload keeps the same palette object, still in use, and still just one active map with
    // the server online.
    EXPECT_EQ(map->palette, palette);
    EXPECT_EQ(palette->in_use, 1);
    EXPECT_EQ(map_get(map, 3, 4, 12), block); // saved first, so reading the file again kept it
    EXPECT_EQ(map_count_active(), 1);
    EXPECT_EQ(config.online, 1);
}

TEST_F(CommandReloadTest, ReloadReappliesRanksAndResendsPalettesAndSkins) {
    run(console(), "reload");
    // The stale top rank of player 1 is replaced by the rank its name points to.
    EXPECT_EQ(user[1].rank_entry, rank_find_struct_by_name("member"));
    // A rank that is gone falls back to the server's default rank.
    EXPECT_EQ(user[2].rank_entry, rank_find_struct_by_name("guest"));
    // The unknown skin is cleared to an empty name.
    EXPECT_EQ(user[2].skin_name[0], '\0');
    for (int slot = 1; slot <= 2; slot++) {
        bool blocks = false, told = false;
        // Each player must get a block setup frame and the chat line saying textures, blocks and
        // skins were reloaded.
        for (const packet_test::frame &f : packet_test::session_frames(&user[static_cast<size_t>(slot)])) {
            if (f.type == PACKET_BLOCK_SETUP)
                blocks = true;
            if (f.type == PACKET_CHAT_MESSAGE &&
                std::string(f.payload.begin(), f.payload.end()).find("Textures, blocks, and skins have been reloaded.") !=
                    std::string::npos)
                told = true;
        }
        EXPECT_TRUE(blocks) << slot;
        EXPECT_TRUE(told) << slot;
    }
}
