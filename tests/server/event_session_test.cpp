// Session events: arrival after login and after a map switch, departure, position reports,
// nickname changes, their hooks and message files; and map unloading moving players away.
#include "../users/presence_fixture.h"

#include <algorithm>

#include "server/map_server.h"
#include "users/user_record.h"
#include "world/map.h"

namespace {

using packet_test::frame;

// Adds a helper that writes a Lua hook file recording the order in which session hooks fire, so a
// test can check that order by reading hooks.txt.
class SessionEvent : public PresenceTest {
  protected:
    // A hook file that appends the name of every hook it sees to hooks.txt; `claims` lists the
    // hooks that claim their event.
    static void install_recording_hooks(const std::vector<std::string> &claims) {
        // note() opens hooks.txt in append mode on every call, so entries build up in firing order
        // across all the events of one test.
        std::string code =
            "local function note(text) local f = io.open('hooks.txt', 'a') f:write(text, '\\n') "
            "f:close() end\n";
        // All five hooks are defined the same way, and only the return value differs: true claims
        // the event, and false lets the server go on with its own messages, as the tests below
        // show.
        for (const char *hook :
             {"zav_user_event_new", "zav_user_event_connected", "zav_user_event_map_switch",
              "zav_user_event_disconnect", "zav_user_event_player_announced"}) {
            // Names are matched exactly; a name in claims that is not one of these five has no
            // effect.
            bool claim = std::find(claims.begin(), claims.end(), hook) != claims.end();
            code += std::string("function ") + hook + "(...) note('" + hook + "') return " +
                    (claim ? "true" : "false") + " end\n";
        }
        // A fatal assertion inside a void helper returns only from the helper, so the calling test
        // keeps running even if the hook file fails to load.
        ASSERT_EQ(load_hooks("record.lua", code), 1);
    }
};

// A MODE_CONNECTING session with new_user set is the only case here that shows rules.txt, ahead of
// the shared motd and the rank's own message file.
TEST_F(SessionEvent, NewUserArrivalShowsRulesMotdAndRankFileInOrder) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *watcher = open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, map);
    session->new_user = 1;
    write_text("rules.txt", "rule one\n");
    write_text("motd.txt", "hello all\n");
    write_text("guest_motd.txt", "hello guest\n");
    _strncpy(session->rank_entry->motd_file, "guest_motd.txt", sizeof session->rank_entry->motd_file);
    install_recording_hooks({});

    // Finishing the map load turns a connecting session into a connected one and runs the whole
    // arrival sequence checked below.
    event_map_loading_complete(session);

    EXPECT_EQ(session->current_mode, MODE_CONNECTED);
    EXPECT_NE(session->last_connect_time, 0);
    std::vector<frame> mine = take(session);
    // Three message boxes titled "file", stacked in this order.
    int rules = menu_text_index(mine, "rule one");
    int motd = menu_text_index(mine, "hello all");
    int rank_file = menu_text_index(mine, "hello guest");
    // This is a single index, so it only proves that some "file" title comes before the rules
    // text, not that there are three boxes.
    int title = menu_text_index(mine, "file");
    EXPECT_GE(title, 0);
    EXPECT_LT(title, rules);
    EXPECT_GE(rules, 0);
    // The required order is rules, then motd.txt, then the rank file; each index must also be
    // found, because -1 would break the ordering checks.
    EXPECT_GT(motd, rules);
    EXPECT_GT(rank_file, motd);
    EXPECT_TRUE(message_sent("Player Alice has arrived."));
    EXPECT_TRUE(log_has("Alice has arrived"));
    EXPECT_GE(find_frame(take(watcher), packet_announce_player(5, 9, "Alice")), 0);
    // On a first arrival the hooks fire as new, then connected, then player_announced; map_switch
    // and disconnect do not fire.
    EXPECT_EQ(read_text("hooks.txt"),
              "zav_user_event_new\nzav_user_event_connected\nzav_user_event_player_announced\n");
    EXPECT_NE(read_text("connection_history.bin").find("Alice"), std::string::npos);
    // Clearing motd_file undoes the change this test made to the rank entry.
    _strncpy(session->rank_entry->motd_file, "", sizeof session->rank_entry->motd_file);
}

// Without new_user the rules are not shown, and the absent motd.txt and rank file are skipped
// without logging an error.
TEST_F(SessionEvent, AKnownUserSeesNoRulesAndMissingFilesAreSkipped) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, map);
    write_text("rules.txt", "rule one\n");
    event_map_loading_complete(session);
    EXPECT_EQ(menu_text_index(take(session), "rule one"), -1);
    EXPECT_FALSE(log_has("unable to show message file"));
    EXPECT_TRUE(message_sent("Player Alice has arrived."));
}

// A claimed connected hook stops the motd and the arrival broadcast, but the mode change and the
// announcement to other players still happen.
TEST_F(SessionEvent, ConnectedHookSuppressesMessagesButThePlayerStillArrives) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *watcher = open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, map);
    write_text("motd.txt", "hello all\n");
    install_recording_hooks({"zav_user_event_connected"});

    event_map_loading_complete(session);
    EXPECT_EQ(session->current_mode, MODE_CONNECTED);
    EXPECT_FALSE(message_sent("has arrived"));
    std::vector<frame> mine = take(session);
    EXPECT_EQ(menu_text_index(mine, "hello all"), -1);
    // Index 0 means the move frame is the very first frame the session receives, because no
    // message box is queued ahead of it.
    EXPECT_EQ(find_frame(mine, packet_move_player(1.5, 2.25, 3.0, 90.0, -12.5, 0)), 0);
    EXPECT_GE(find_frame(take(watcher), packet_announce_player(5, 9, "Alice")), 0);
}

TEST_F(SessionEvent, SecondPlayerFromOneAddressIsNamedWithTheFirst) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    open(3, "Watcher", MODE_CONNECTED, map);
    user_struct *first = open(4, "Alice", MODE_CONNECTING, map);
    user_struct *second = open(5, "Bob", MODE_CONNECTING, map);
    _strncpy(first->ip_address, "10.1.1.1", sizeof first->ip_address);
    _strncpy(second->ip_address, "10.1.1.1", sizeof second->ip_address);
    event_map_loading_complete(first);
    EXPECT_TRUE(message_sent("Player Alice has arrived."));
    event_map_loading_complete(second);
    // When a second session arrives from the same address, its arrival message names the earlier
    // player.
    EXPECT_TRUE(message_sent("Player Bob has arrived. (Same IP address as Alice)"));
}

// A session arriving from MODE_SWITCHING_MAP gets a "joined map" message instead of "arrived", and
// only the map_switch and player_announced hooks fire.
TEST_F(SessionEvent, ArrivalAfterAMapSwitchIsAnnouncedWithTheMap) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_SWITCHING_MAP, map);
    install_recording_hooks({});
    event_map_loading_complete(session);
    EXPECT_EQ(session->current_mode, MODE_CONNECTED);
    EXPECT_TRUE(message_sent("Player Alice has joined map home.map"));
    EXPECT_FALSE(message_sent("has arrived"));
    EXPECT_EQ(read_text("hooks.txt"), "zav_user_event_map_switch\nzav_user_event_player_announced\n");
}

TEST_F(SessionEvent, DepartureTellsTheMapAndSavesTheRecord) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *watcher = open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, map);
    user_mode_set(session, MODE_DISCONNECTING);
    // The flag is set before the event and expected to be 0 afterwards, so a departure consumes
    // it.
    g_force_announcement = 1;

    event_user_disconnect(session);
    EXPECT_TRUE(message_sent("Player Alice has departed."));
    EXPECT_GE(find_frame(take(watcher), packet_denounce_player(5)), 0);
    // The exact log text is checked, so changing the disconnect log format breaks this test.
    EXPECT_TRUE(log_has("event_user_disconnect 3 -> 4"));
    EXPECT_EQ(g_force_announcement, 0);
    // Departure also saves the player record into users/user.txt.
    EXPECT_NE(read_text("users/user.txt").find("Alice"), std::string::npos);
}

TEST_F(SessionEvent, DepartureKeepsTheReasonAlreadyWrittenAndAHookMayClaimIt) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *kicked = open(5, "Alice", MODE_CONNECTED, map);
    user_mode_set(kicked, MODE_DISCONNECTING);
    // A disconnect_message that is already filled in is broadcast as it stands, and it replaces
    // the default "has departed" text.
    _strncpy(kicked->disconnect_message, "Player Alice was kicked.", sizeof kicked->disconnect_message);
    event_user_disconnect(kicked);
    EXPECT_TRUE(message_sent("Player Alice was kicked."));
    EXPECT_FALSE(message_sent("has departed"));

    install_recording_hooks({"zav_user_event_disconnect"});
    // The log is reset so that the log check below sees only Bob's departure.
    log_reset();
    user_struct *claimed = open(6, "Bob", MODE_CONNECTED, map);
    user_mode_set(claimed, MODE_DISCONNECTING);
    event_user_disconnect(claimed);
    EXPECT_FALSE(message_sent("Player Bob has departed."));
    // A claimed disconnect is not broadcast, but the default departure text is still written to
    // the log.
    EXPECT_TRUE(log_has("Player Bob has departed."));
    // The file holds a single entry: the hook file was installed after Alice left, and opening Bob
    // as MODE_CONNECTED fired no arrival hooks.
    EXPECT_EQ(read_text("hooks.txt"), "zav_user_event_disconnect\n");
}

// A session that leaves before it ever reached MODE_CONNECTED sends nothing to others, broadcasts
// nothing and saves no record.
TEST_F(SessionEvent, ASessionThatNeverPlayedLeavesSilently) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *watcher = open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, map);
    user_mode_set(session, MODE_DISCONNECTING);
    event_user_disconnect(session);
    EXPECT_TRUE(take(watcher).empty());
    EXPECT_FALSE(message_sent("departed"));
    EXPECT_TRUE(read_text("users/user.txt").empty());
}

TEST_F(SessionEvent, PositionReportsReachTheHookWithOldAndNewValues) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, map);
    // position_x is set to 1 so that the old x value can be recognised as the first value after
    // the name.
    session->position_x = 1;
    ASSERT_EQ(
        load_hooks("moves.lua",
                   "function zav_user_event_position_changed(name, ...)\n"
                   "  local f = io.open('moves.txt', 'a') f:write(name, ':', table.concat({...}, ','), '\\n')"
                   " f:close() end\n"),
        1);
    event_player_position_changed(session, 2, 3, 4, 5, 6);
    std::string moves = read_text("moves.txt");
    // The hook receives the name, then the old values, and ends with the five new values passed
    // in.
    EXPECT_NE(moves.find("Alice:1"), std::string::npos);
    EXPECT_NE(moves.find(",2,3,4,5,6"), std::string::npos);
}

TEST_F(SessionEvent, NicknameChangeIsBroadcastOnlyForANickname) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, map);
    // While chat_name has not been changed from the name, the event broadcasts nothing.
    event_nick_change(session);
    EXPECT_FALSE(message_sent("changed their nickname"));
    _strncpy(session->chat_name, "Ally", sizeof session->chat_name);
    event_nick_change(session);
    EXPECT_TRUE(message_sent("Player \x1b\x05"
                             "Alice\x1b\x03 has changed their nickname to \x1b\x05"
                             "Ally"));
}

// Unloading a map moves its players to another map that is still loaded, and puts them in
// MODE_SWITCHING_MAP with a write handler set.
TEST_F(SessionEvent, UnloadMovesPlayersToAnotherMap) {
    map_struct *leaving = map_test_fill(0, "leaving.map", 16, 16, 16);
    map_struct *staying = map_test_fill(1, "staying.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, leaving);
    EXPECT_EQ(map_unload(leaving), 1);
    EXPECT_EQ(leaving->active, 0);
    EXPECT_EQ(session->map, staying);
    EXPECT_EQ(session->current_mode, MODE_SWITCHING_MAP);
    EXPECT_NE(session->write_handler, nullptr);
    std::vector<frame> frames = drive(session);
    // The frames produced for the session include the map-loading packet, so the move to the other
    // map has started.
    EXPECT_GE(find_frame(frames, packet_map_loading(255, "Decompressing map")), 0);
}

// With no other map to move to, the players are disconnected instead, and the map's data is
// released.
TEST_F(SessionEvent, UnloadingTheOnlyMapDisconnectsItsPlayers) {
    map_struct *only = map_test_fill(0, "only.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, only);
    EXPECT_EQ(map_unload(only), 1);
    EXPECT_EQ(session->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(only->data, nullptr);
}

} // namespace
