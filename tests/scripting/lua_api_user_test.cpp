// The script functions about players, run through a real interpreter: fields, messages,
// dialogs, moderation, moving players, the packets to one player and the menu packets. Each
// group is a table of calls (good calls, wrong types, unknown players, extra leading
// arguments) checked for the result, the log and the effect.
#include "lua_api_support.h"

#include "menus/menu_dialog.h"
#include "world/map_journal.h"

namespace {

using bytes = std::vector<uint8_t>;

// Encodes a packet with the packet test helpers, so each expectation can be compared byte for byte
// with the frames that sent() rebuilds from a session's queue.
bytes frame_of(const packet_payload &packet) { return packet_test::packet_bytes(packet); }

// Adds nothing to the shared fixture. Each test starts with the console in slot 0, alice as admin
// in slot 1 and bob as guest in slot 2, and the interpreter is shut down between tests by the
// fixture's TearDown.
class LuaApiUser : public LuaApiFixture {};

// Sets fields straight on the sessions, then reads them back through zav_user_get. The cases show
// that the player lookup ignores case ('ALICE' finds alice) but field names do not. Numeric fields
// come back as Lua numbers and colour comes back as a string. A missing or leaving player returns
// no values at all, while an unknown field returns a single nil.
TEST_F(LuaApiUser, ReadingPlayerFields) {
    alice->uid = 4242;
    alice->position_x = 1.5f;
    _strncpy(alice->ip_address, "192.0.2.9", sizeof alice->ip_address);
    _strncpy(bob->chat_name, "Bobby", sizeof bob->chat_name);
    // A session in MODE_DISCONNECTING must count as not connected, and the 'leaver' rows rely on
    // that.
    user_struct *leaver = player_make(3, "leaver", EDIT_RANK_GUEST);
    leaver->current_mode = MODE_DISCONNECTING;
    // log_reset runs before every row, so a logged text must come from that row's own call; only
    // the first row checks that a successful read is logged. In the last row the trailing two
    // arguments are used, so 'x' and {} are ignored.
    run_cases({
        {"return zav_user_get('alice', 'name')", "1|string:alice", "lua_user_get"},
        {"return zav_user_get('ALICE', 'uid')", "1|number:4242", ""},
        {"return zav_user_get('alice', 'ip_address')", "1|string:192.0.2.9", ""},
        {"return zav_user_get('alice', 'rank_name')", "1|string:admin", ""},
        {"return zav_user_get('alice', 'current_mode')", "1|number:3", ""},
        {"return zav_user_get('alice', 'map_id')", "1|number:0", ""},
        {"return zav_user_get('alice', 'position_x')", "1|number:1.5", ""},
        {"return zav_user_get('alice', 'color')", "1|string:3", ""},
        {"return zav_user_get('bob', 'chat_name')", "1|string:Bobby", ""},
        {"return zav_user_get('alice', 'chat_name')", "1|string:alice", ""},
        {"return zav_user_get('console', 'rank_name')", "1|string:owner", ""},
        // Field names are exact; an unknown one answers nil.
        {"return zav_user_get('alice', 'Name')", "1|nil:nil", "lu_user_get: Name is unknown."},
        {"return zav_user_get('alice', 'error_message')", "1|nil:nil", "lu_user_get: error_message is unknown."},
        // Unknown players, and a player who is leaving, are not found.
        {"return zav_user_get('nobody', 'name')", "0", "lua_user_get: nobody is not connected"},
        {"return zav_user_get('leaver', 'name')", "0", "lua_user_get: leaver is not connected"},
        // Wrong types and too few arguments.
        {"return zav_user_get({}, 'name')", "0", "lua_user_get: Parameter 0 must be a string"},
        {"return zav_user_get('alice', nil)", "0", "lua_user_get: Parameter 1 must be a string"},
        {"return zav_user_get('alice')", "0", "lua_user_get: Parameter 0 must be a string"},
        // Extra leading arguments: the last two are used.
        {"return zav_user_get('x', {}, 'bob', 'name')", "1|string:bob", ""},
    });
}

// Rows run in order and share state, so later rows see earlier writes. A colour of 10 reads back
// as '0', while 3 reads back as '3'. After bob's rename, the next row finds him only under the
// 24-character cut 'robert_the_very_long_nam'. A successful set returns the value it was given,
// not the one that was stored.
TEST_F(LuaApiUser, WritingPlayerFields) {
    run_cases({
        {"return zav_user_set('alice', 'color', 3)", "1|number:3", "lua_user_set"},
        {"return zav_user_get('alice', 'color')", "1|string:3", ""},
        {"return zav_user_set('alice', 'color', 10)", "1|number:10", ""},
        {"return zav_user_get('alice', 'color')", "1|string:0", ""},
        {"return zav_user_set('alice', 'who_enabled', '1')", "1|string:1", ""},
        {"return zav_user_set('alice', 'error_message', 'Not on the lawn')", "1|string:Not on the lawn", ""},
        {"return zav_user_set('bob', 'name', 'robert_the_very_long_name_indeed')",
         "1|string:robert_the_very_long_name_indeed", ""},
        // Names hold at most 24 characters.
        {"return zav_user_set('robert_the_very_long_nam', 'current_mode', 5)", "1|number:5", ""},
        // Read-only and unknown fields answer nothing.
        {"return zav_user_set('alice', 'uid', 5)", "0", "[uid]"},
        {"return zav_user_set('alice', 'Color', 5)", "0", "[Color]"},
        // Values of the wrong kind, and modes no live session has, change nothing.
        {"return zav_user_set('alice', 'color', 'red')", "0", "lua_user_set: color must have a number assigned to it"},
        {"return zav_user_set('alice', 'name', {})", "0", "lua_user_set: name must have a string assigned to it"},
        {"return zav_user_set('alice', 'current_mode', 0)", "0", "lua_user_set: 0 is not the mode of a live session"},
        {"return zav_user_set('nobody', 'color', 1)", "0", "lua_user_set: nobody is not connected"},
        {"return zav_user_set({}, 'color', 1)", "0", "lua_user_set: Parameter 0 must be a string"},
    });
    // These checks confirm that the writes reached the C struct. The string '1' became the integer
    // 1. The 5 written through the truncated name landed on bob as MODE_SWITCHING_MAP. The
    // rejected mode 0 left alice's mode unchanged.
    EXPECT_EQ(alice->who_enabled, 1);
    EXPECT_STREQ(alice->error_message, "Not on the lawn");
    EXPECT_STREQ(bob->name, "robert_the_very_long_nam");
    EXPECT_EQ(bob->current_mode, MODE_SWITCHING_MAP);
    EXPECT_EQ(alice->current_mode, MODE_CONNECTED);
}

// Uses whichever skin the bundled palette offers, so the test does not depend on how the palette
// lists its skins.
TEST_F(LuaApiUser, SettingASkinShowsItToTheOthersOnTheMap) {
    palette_struct *palette = map->palette;
    ASSERT_NE(palette, nullptr);
    int skin = -1;
    // Index 0 is skipped, and a skin needs both a name and a texture. The loop ends at the first
    // match because skin is then no longer negative.
    for (int i = 1; i < SKIN_MAX && skin < 0; i++)
        if (palette->skins[i].name[0] != '\0' && palette->skins[i].texture) skin = i;
    ASSERT_GE(skin, 1) << "the bundled palette defines a skin";
    std::string name = palette->skins[skin].name;
    // The name is passed upper-cased to show that the lookup ignores case, while the stored
    // skin_name takes the palette's own spelling.
    std::string upper = name;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Both queues are cleared so the packet checks below see only the frames this call caused.
    output_clear(alice);
    output_clear(bob);
    EXPECT_EQ(call("zav_user_set('alice', 'skin_name', '" + upper + "')"), "1|string:" + upper);
    EXPECT_EQ(std::string(alice->skin_name), name); // the skin's own spelling
    int id = palette->skins[skin].texture->id;
    EXPECT_EQ(alice->skin_id, id);
    // Only bob gets a properties frame, for player 1 with the texture id; alice, whose skin
    // changed, gets none.
    EXPECT_EQ(sent(bob, PACKET_PLAYER_PROPERTIES), std::vector<bytes>{frame_of(packet_player_properties(1, id))});
    EXPECT_TRUE(sent(alice, PACKET_PLAYER_PROPERTIES).empty());

    // An unknown skin name still returns the text it was given, but it is logged and the previous
    // skin stays in place.
    log_reset();
    EXPECT_EQ(call("zav_user_set('alice', 'skin_name', 'no such skin')"), "1|string:no such skin");
    EXPECT_TRUE(log_has("zav_user_set: skin not found"));
    EXPECT_EQ(std::string(alice->skin_name), name);
}

// Writes a two-line CRLF file in the working directory, where the fixture also creates lua/ and
// result.txt, for the rows that show message files.
TEST_F(LuaApiUser, MessagesAndDialogs) {
    user_struct *leaver = player_make(3, "leaver", EDIT_RANK_GUEST);
    leaver->current_mode = MODE_DISCONNECTING;
    write_file("news.txt", "line one\r\nline two\r\n");
    output_clear(alice);
    // send_message and send_message_broadcast return nothing even when they succeed, while the
    // private chat, dialog and file calls return 1 or 0. The 'odds %s %n %d' row is checked after
    // the table: its text must reach chat unchanged. The last three rows cover a parent path, an
    // absolute path and a path that climbs out through logs/..; each is refused, logged and
    // answered with 0.
    run_cases({
        // Texts are values, never formats.
        {"return zav_user_send_message('alice', 'odds %s %n %d')", "0", "lua_user_message"},
        {"return zav_user_send_message('leaver', 'x')", "0", "lua_user_message: leaver is not connected"},
        {"return zav_user_send_message('alice', {})", "0", "lua_user_message: Parameter 1 must be a string"},
        {"return zav_user_send_message_broadcast('ghost', 'x')", "0",
         "lua_user_message_broadcast: ghost is not connected"},
        {"return zav_user_chat_private('alice', 'bob psst')", "1|number:1", "lua_user_chat_private"},
        {"return zav_user_chat_private('ghost', 'bob psst')", "1|number:0",
         "lua_user_chat_private: ghost is not connected"},
        {"return zav_user_message_dialog('ghost', 'x')", "1|number:0", "lua_user_message_dialog: ghost is not connected"},
        {"return zav_user_show_message_file('alice', 'news.txt')", "1|number:1", "lua_user_show_message_file"},
        {"return zav_user_show_message_file('ghost', 'news.txt')", "1|number:0",
         "lua_show_message_file: ghost is not connected"},
        {"return zav_user_show_message_file_dialog('ghost', 'news.txt')", "1|number:0",
         "lua_show_message_file_dialog: ghost is not connected"},
        // Message files stay below the server's directory.
        {"return zav_user_show_message_file('alice', '../news.txt')", "1|number:0", "Refusing message file ../news.txt"},
        {"return zav_user_show_message_file('alice', '/etc/passwd')", "1|number:0", "Refusing message file /etc/passwd"},
        {"return zav_user_show_message_file_dialog('alice', 'logs/../../x')", "1|number:0",
         "Refusing message file logs/../../x"},
    });
    // These checks cover the table: the percent text arrived literally, bob saw the private
    // message tagged (pm), and each line of news.txt arrived as a chat line of its own.
    EXPECT_TRUE(chat_has(alice, "odds %s %n %d"));
    EXPECT_TRUE(chat_has(bob, "(pm) alice:"));
    EXPECT_TRUE(chat_has(alice, "line one"));
    EXPECT_TRUE(chat_has(alice, "line two"));

    // A broadcast from no one reaches everybody in the game; from a player, its map.
    output_clear(alice);
    output_clear(bob);
    // 'NuLL' is taken as no sender, whatever its case, so both players hear the broadcast even
    // though nothing is returned.
    EXPECT_EQ(call("zav_user_send_message_broadcast('NuLL', 'hear ye')"), "0");
    EXPECT_TRUE(chat_has(alice, "hear ye"));
    EXPECT_TRUE(chat_has(bob, "hear ye"));
    EXPECT_EQ(call("zav_user_send_message_broadcast('alice', 'from alice')"), "0");
    // payload[0] is the sender byte that chat_of drops; here it must be alice's slot, 1.
    EXPECT_EQ(frames_of(bob, PACKET_CHAT_MESSAGE).back().payload[0], 1); // alice's slot as sender

    output_clear(alice);
    // The dialog must carry one text 'Message' and one with the body, as counted by menu_texts on
    // alice's queue.
    EXPECT_EQ(call("zav_user_message_dialog('alice', 'Welcome aboard')"), "1|number:1");
    EXPECT_EQ(menu_texts(alice, "Message"), 1);
    EXPECT_EQ(menu_texts(alice, "Welcome aboard"), 1);
    output_clear(alice);
    EXPECT_EQ(call("zav_user_show_message_file_dialog('alice', 'news.txt')"), "1|number:1");
    // The file dialog is recognised by a single menu text 'file', not by the lines of news.txt.
    EXPECT_EQ(menu_texts(alice, "file"), 1); // the message box of a file
}

// Kick, ban and ipban take the acting player, the target and a reason. An unknown acting player
// returns 0. An unknown target still returns 1 and only tells the acting player in chat. A guest
// kicking an admin also returns 1 but changes no mode.
TEST_F(LuaApiUser, Moderation) {
    user_struct *carol = player_make(3, "carol", EDIT_RANK_GUEST);
    carol->uid = 3003;
    output_clear(alice);
    run_cases({
        {"return zav_user_kick('alice', 'bob', 'spamming')", "1|number:1", "lua_user_kick"},
        {"return zav_user_kick('ghost', 'carol', 'x')", "1|number:0", "lua_user_kick: ghost is not connected"},
        {"return zav_user_ban('ghost', 'carol', 'x')", "1|number:0", "lua_user_ban: ghost is not connected"},
        {"return zav_user_ipban('ghost', 'carol', 'x')", "1|number:0", "lua_user_ipban: ghost is not connected"},
        {"return zav_user_kick('alice', 'nobody', 'x')", "1|number:1", ""},
        {"return zav_user_kick('alice', 'carol', {})", "0", "lua_user_kick: Parameter 2 must be a string"},
        // A guest may not kick an admin: nothing happens, the acting player exists.
        {"return zav_user_kick('carol', 'alice', 'x')", "1|number:1", ""},
    });
    // Only bob's kick took effect: his mode and disconnect message are set, while alice and carol
    // stay connected.
    EXPECT_EQ(bob->current_mode, MODE_DISCONNECTING);
    EXPECT_STREQ(bob->disconnect_message, "bob has been kicked: spamming");
    EXPECT_TRUE(chat_has(alice, "nobody does not appear to be a user; did you spell it correctly?"));
    EXPECT_EQ(alice->current_mode, MODE_CONNECTED);
    EXPECT_EQ(carol->current_mode, MODE_CONNECTED);

    // Extra leading arguments: the last three are used (alice kicks carol).
    EXPECT_EQ(call("zav_user_kick('junk', 'alice', 'carol', 'enough')"), "1|number:1");
    EXPECT_EQ(carol->current_mode, MODE_DISCONNECTING);
    EXPECT_STREQ(carol->disconnect_message, "carol has been kicked: enough");
}

// Each reason word must map to its own code in the disconnect packet, and the match ignores case
// ('ERROR', 'Reboot'). A word not in the list, here 'quit', falls back to code 0 and is logged as
// defaulted.
TEST_F(LuaApiUser, DisconnectReasons) {
    static const struct {
        const char *word;
        int reason;
        bool defaulted;
    } cases[] = {
        {"kick", 5, false}, {"ERROR", 1, false}, {"Reboot", 2, false}, {"full", 3, false},
        {"idle", 4, false}, {"ban", 6, false},   {"random", 7, false}, {"quit", 0, true},
    };
    // Each case adds another 'victim' in the next slot from 5 up. The earlier victim is already
    // MODE_DISCONNECTING, and leaving players are not found, so the lookup reaches the new one.
    int slot = 5;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        user_struct *victim = player_make(slot++, "victim", EDIT_RANK_GUEST);
        log_reset();
        // The text 'bye %s' must arrive byte for byte, and the 2 must pass through unchanged into
        // the packet.
        EXPECT_EQ(call(std::string("zav_user_disconnect('victim', '") + c.word + "', 2, 'bye %s')"), "1|number:1");
        EXPECT_EQ(victim->current_mode, MODE_DISCONNECTING);
        EXPECT_EQ(sent(victim, PACKET_DISCONNECT), std::vector<bytes>{frame_of(packet_disconnect(c.reason, 2, "bye %s"))});
        EXPECT_EQ(log_has(std::string("lua_user_disconnect: ") + c.word + " is not a valid reason; defaulting to NULL."),
                  c.defaulted);
    }
    // The console in slot 0 can neither be disconnected nor put into mode 4 through zav_user_set.
    // The checks after the table confirm that both alice and the console are still connected.
    run_cases({
        {"return zav_user_disconnect('console', 'kick', 0, 'x')", "1|number:0",
         "lua_user_disconnect: the console cannot be disconnected"},
        {"return zav_user_set('console', 'current_mode', 4)", "0", "lua_user_set: 4 is not the mode of a live session"},
        {"return zav_user_disconnect('ghost', 'kick', 0, 'x')", "1|number:0", "lua_user_disconnect: ghost is not connected"},
        {"return zav_user_disconnect('alice', 'kick', 'zero', 'x')", "0", "lua_user_disconnect: Parameter 2 must be a number"},
    });
    EXPECT_EQ(alice->current_mode, MODE_CONNECTED);
    EXPECT_EQ(user[0].current_mode, MODE_CONNECTED);
}

// teleport takes x, y, z and two angles. The checks read position_x and position_v, so both the
// first and the last of the five values must land on the session.
TEST_F(LuaApiUser, MovingAndActingPlayers) {
    output_clear(alice);
    output_clear(bob);
    EXPECT_EQ(call("zav_user_teleport('alice', 1.5, 2, 3, 90, 45)"), "1|number:1");
    EXPECT_FLOAT_EQ(alice->position_x, 1.5f);
    EXPECT_FLOAT_EQ(alice->position_v, 45.0f);
    // The player is moved as itself (id 0), and every session on the map sees player 1 move.
    EXPECT_EQ(sent(alice, PACKET_MOVE_PLAYER), (std::vector<bytes>{frame_of(packet_move_player(1.5, 2, 3, 90, 45, 0)),
                                                                   frame_of(packet_move_player(1.5, 2, 3, 90, 45, 1))}));
    EXPECT_EQ(sent(bob, PACKET_MOVE_PLAYER), std::vector<bytes>{frame_of(packet_move_player(1.5, 2, 3, 90, 45, 1))});
    // The console is player 0, which every client takes for itself: moving it moves nobody.
    output_clear(alice);
    // The console's stored position still changes, even though no packet goes out.
    EXPECT_EQ(call("zav_user_teleport('console', 7, 7, 7, 0, 0)"), "1|number:1");
    EXPECT_TRUE(sent(alice, PACKET_MOVE_PLAYER).empty());
    EXPECT_FLOAT_EQ(user[0].position_x, 7.0f);

    // bob is put in MODE_CONNECTING so the afk and is_connected rows see a session that exists but
    // is not in the game. The connected-users row then returns 1 with only alice in the table, so
    // neither the console nor bob is listed. A missing map file returns 0.
    bob->current_mode = MODE_CONNECTING;
    run_cases({
        {"return zav_user_teleport('ghost', 1, 2, 3, 4, 5)", "1|number:0", "lua_user_teleport: user ghost is not connected"},
        {"return zav_user_teleport('alice', 1, 2, 'up', 4, 5)", "0", "lua_user_teleport: Parameter 3 must be a number"},
        {"return zav_user_afk('alice', 'brb')", "1|number:1", "lua_user_afk"},
        // Only a player in the game can be away.
        {"return zav_user_afk('bob', 'brb')", "1|number:0", "lua_user_afk: user bob is not connected"},
        {"return zav_user_undo('ghost', 3)", "1|number:0", "lua_user_undo: ghost is not connected."},
        {"return zav_user_command_allowed('ghost', 'kick')", "1|number:0",
         "lua_user_command_allowed: ghost is not connected."},
        {"return zav_user_command_allowed('console', 'anything')", "1|number:1", ""},
        {"return zav_user_is_connected('ALICE')", "1|number:1", ""},
        {"return zav_user_is_connected('bob')", "1|number:0", ""}, // connecting, not in the game
        {"return zav_user_is_connected({})", "0", "lua_user_rank_required: Parameter 0 must be a string"},
        {"return zav_user_valid('alice')", "1|number:1", ""},
        {"return zav_user_valid('nobody')", "1|number:0", ""},
        {"local t = {} local n = zav_global_connected_users(t) return n, t[1], t[2]", "3|number:1|string:alice|nil:nil",
         ""},
        {"return zav_global_connected_users(5)", "0", " lua_global_connected_users: Parameter must be a table"},
        {"return zav_user_map_switch('ghost', 'edit.map')", "1|number:0", "lua_user_map_switch: ghost is not connected"},
        {"return zav_user_map_switch('alice', 'missing.map')", "1|number:0", ""},
    });
    // afk was set by the 'brb' row. The command checks compare against rank_command_allowed itself
    // rather than fixed numbers, so they hold whatever the default ranks allow. bob, though still
    // connecting, is judged by the guest rank.
    EXPECT_EQ(alice->afk, 1);
    int kick_allowed = rank_command_allowed(alice->rank_entry, "kick");
    EXPECT_EQ(call("zav_user_command_allowed('alice', 'kick')"), "1|number:" + std::to_string(kick_allowed));
    int guest_kick = rank_command_allowed(&rank[EDIT_RANK_GUEST], "kick");
    EXPECT_EQ(call("zav_user_command_allowed('bob', 'kick')"), "1|number:" + std::to_string(guest_kick));
}

// Alice is given an undo buffer of UNDO_BUFFER_SIZE bytes, which the test frees again at the end.
TEST_F(LuaApiUser, UndoRevertsThePlayersRecentEdits) {
    alice->undo_buffer = static_cast<uint8_t *>(EASY_MALLOC(UNDO_BUFFER_SIZE));
    alice->undo_capacity = UNDO_BUFFER_SIZE;
    // Twenty edits: the undo with 0 seconds reaches back 2 seconds and at least the 16 newest.
    for (int i = 0; i < 20; i++) {
        // Each edit hits a distinct cell (i % 16, i / 16, 2); for example, i = 17 gives (1, 1, 2).
        // So no edit overwrites another, and each must succeed.
        ASSERT_EQ(modify_client_map(alice, request(i % 16, i / 16, 2, EDIT_STONE).data(), 0), 1);
    }
    output_clear(alice);
    EXPECT_EQ(call("zav_user_undo('alice', 0)"), "1|number:1");
    // All twenty cells must be air again, and the chat report must count 20 of 20.
    for (int i = 0; i < 20; i++) EXPECT_EQ(map_get(map, i % 16, i / 16, 2), EDIT_AIR) << i;
    EXPECT_TRUE(chat_has(alice, "Undo: Reverted 20/20 blocks."));
    // Freed before TearDown, and the pointer is cleared with it.
    _free(alice->undo_buffer);
    alice->undo_buffer = nullptr;
}

// These calls return nothing and queue a packet only to the named session. A successful map-modify
// row is logged as '[alice] 1x2x3: 4'.
TEST_F(LuaApiUser, PacketsToOnePlayer) {
    user_struct *leaver = player_make(3, "leaver", EDIT_RANK_GUEST);
    leaver->current_mode = MODE_DISCONNECTING;
    output_clear(alice);
    run_cases({
        {"return zav_user_send_move_player('alice', 1, 2, 3, 4, 5, 7)", "0", "lua_send_move_player"},
        {"return zav_user_send_player_announce('alice', 9, 5, 'Zed')", "0", ""},
        {"return zav_user_send_player_denounce('alice', 5)", "0", ""},
        {"return zav_user_send_packet_map_modify('alice', 1, 2, 3, 4)", "0", "[alice] 1x2x3: 4"},
        {"return zav_user_send_move_player('ghost', 1, 2, 3, 4, 5, 7)", "0", "lua_send_player_announce: ghost is not connected"},
        {"return zav_user_send_player_announce('leaver', 9, 5, 'Zed')", "0", "lua_send_player_announce: leaver is not connected"},
        {"return zav_user_send_player_denounce('ghost', 5)", "0", "lua_send_player_announce: ghost is not connected"},
        {"return zav_user_send_packet_map_modify('ghost', 1, 2, 3, 4)", "0", "zav_packet_send: ghost is not connected"},
        {"return zav_user_send_map_region('ghost', 0, 0, 0, 1, 1, 1)", "0", "lua_send_map_region: ghost is not connected"},
        {"return zav_user_send_player_denounce('alice', 'five')", "0", "lua_send_player_denounce: Parameter 1 must be a number"},
    });
    EXPECT_EQ(sent(alice, PACKET_MOVE_PLAYER), std::vector<bytes>{frame_of(packet_move_player(1, 2, 3, 4, 5, 7))});
    EXPECT_EQ(sent(alice, PACKET_ANNOUNCE_PLAYER), std::vector<bytes>{frame_of(packet_announce_player(5, 9, "Zed"))});
    EXPECT_EQ(sent(alice, PACKET_DENOUNCE_PLAYER), std::vector<bytes>{frame_of(packet_denounce_player(5))});
    // The map-modify packet ends with an extra 0 after the block value.
    EXPECT_EQ(sent(alice, PACKET_MAP_MODIFY), std::vector<bytes>{frame_of(packet_map_modify(1, 2, 3, 4, 0))});

    // A region: every cell of the box inside the map, x outermost and z innermost.
    output_clear(alice);
    // Worked box: x 15..20 clips to 15 on the 16-wide map, y 0..1 stays as it is, and z 6..9 clips
    // to 6..7 on the 8-deep axis. That gives 1 x 2 x 2 = 4 frames, each holding the map's current
    // block.
    EXPECT_EQ(call("zav_user_send_map_region('alice', 15, 0, 6, 20, 1, 9)"), "0");
    std::vector<bytes> expected;
    // x is a single value here, so only y outside z needs building, in the same order the frames
    // must arrive.
    for (int y = 0; y <= 1; y++)
        for (int z = 6; z <= 7; z++) expected.push_back(frame_of(packet_map_modify(15, y, z, map_get(map, 15, y, z), 0)));
    EXPECT_EQ(sent(alice, PACKET_MAP_MODIFY), expected);
    output_clear(alice);
    EXPECT_EQ(call("zav_user_send_map_region('alice', 3, 0, 0, 2, 1, 1)"), "0"); // x2 < x1: nothing
    EXPECT_TRUE(sent(alice, PACKET_MAP_MODIFY).empty());
}

// Every menu call returns nothing and queues one frame. The whole queue is compared at the end, so
// both the order and the absence of any other frame count.
TEST_F(LuaApiUser, MenuPackets) {
    output_clear(alice);
    run_cases({
        {"return zav_user_menu_reset('alice', 0, 40, 10, 3)", "0", "lua_user_menu_reset"},
        {"return zav_user_menu_text('alice', 1, 255, 0, 'Title')", "0", ""},
        {"return zav_user_menu_link('alice', 2, 1, 2, 7, 8, 0, 'Link')", "0", ""},
        {"return zav_user_menu_check('alice', 3, 1, 3, 7, 9, 5, 'Check')", "0", ""},
        {"return zav_user_menu_radio('alice', 4, 1, 4, 7, 10, 1, 'Radio')", "0", ""},
        {"return zav_user_menu_button('alice', 3, 10, 4, 1, 1, 3, 0, 'Yes')", "0", ""},
        {"return zav_user_menu_input('alice', 6, 1, 6, 7, 11, 20, 'start')", "0", ""},
        {"return zav_user_menu_map_loading('alice', 'Loading', 128)", "0", ""},
        {"return zav_user_menu_kill('junk', 'alice')", "0", ""}, // extra leading argument
        {"return zav_user_menu_reset('ghost', 0, 40, 10, 3)", "0", "lua_user_menu_reset: ghost is not connected"},
        {"return zav_user_menu_text('ghost', 1, 1, 1, 't')", "0", "lua_user_menu_text: ghost is not connected"},
        {"return zav_user_menu_link('ghost', 1, 1, 1, 1, 1, 1, 't')", "0", "lua_user_menu_link: ghost is not connected"},
        {"return zav_user_menu_check('ghost', 1, 1, 1, 1, 1, 1, 't')", "0", "lua_user_menu_check: ghost is not connected"},
        {"return zav_user_menu_radio('ghost', 1, 1, 1, 1, 1, 1, 't')", "0", "lua_user_menu_radio: ghost is not connected"},
        {"return zav_user_menu_button('ghost', 1, 1, 1, 1, 1, 1, 1, 't')", "0",
         "lua_user_menu_button: ghost is not connected"},
        {"return zav_user_menu_input('ghost', 1, 1, 1, 1, 1, 1, 't')", "0", "lua_user_menu_input: ghost is not connected"},
        {"return zav_user_menu_kill('ghost')", "0", "lua_user_menu_kill: ghost is not connected"},
        {"return zav_user_menu_map_loading('ghost', 't', 1)", "0", "lua_user_menu_map_loading: ghost is not connected"},
        {"return zav_user_menu_text('alice', 'one', 1, 1, 't')", "0", "lua_user_menu_text: Parameter 1 must be a number"},
        {"return zav_user_menu_input('alice', 1, 1, 1, 1, 1, 1, {})", "0", "lua_user_menu_input: Parameter 7 must be a string"},
    });
    // Rebuilds every frame, of any type, with the same four-byte header sent() uses: the type and
    // the payload length, each low byte first.
    std::vector<bytes> all;
    for (const packet_test::frame &frame : packet_test::session_frames(alice)) {
        bytes whole = {static_cast<uint8_t>(frame.type), static_cast<uint8_t>(frame.type >> 8),
                       static_cast<uint8_t>(frame.payload.size()), static_cast<uint8_t>(frame.payload.size() >> 8)};
        whole.insert(whole.end(), frame.payload.begin(), frame.payload.end());
        all.push_back(whole);
    }
    // The kill row must yield a reset with every argument 0, as the last frame. map_loading takes
    // its text first in the script but its number first in packet_map_loading.
    EXPECT_EQ(all, (std::vector<bytes>{
                       frame_of(packet_menu_reset(0, 40, 10, 3)),
                       frame_of(packet_menu_text(1, 255, 0, "Title")),
                       frame_of(packet_menu_link(2, 1, 2, 7, 8, 0, "Link")),
                       frame_of(packet_menu_check(3, 1, 3, 7, 9, 5, "Check")),
                       frame_of(packet_menu_radio(4, 1, 4, 7, 10, 1, "Radio")),
                       frame_of(packet_menu_button(3, 10, 4, 1, 1, 3, 0, "Yes")),
                       // The maximum length and the byte after it are 0.
                       frame_of(packet_menu_input(6, 1, 6, 7, 11, 20, 0, "start")),
                       frame_of(packet_map_loading(128, "Loading")),
                       frame_of(packet_menu_reset(0, 0, 0, 0)),
                   }));
}

// Opens a yes/no dialog with a 30-character question and keeps the first button frame it queues. A
// script button with the arguments below must produce exactly those bytes.
TEST_F(LuaApiUser, AScriptButtonIsTheYesButtonOfAQuestion) {
    output_clear(alice);
    std::string question(30, 'q');
    (void)menu_dialog_yesno(alice, MENU_OPEN, "Sure?", question.c_str(), 1);
    std::vector<bytes> dialog = sent(alice, PACKET_MENU_BUTTON);
    ASSERT_FALSE(dialog.empty());
    output_clear(alice);
    EXPECT_EQ(call("zav_user_menu_button('alice', 3, 10, 4, 1, 1, 3, 0, 'Yes')"), "0");
    EXPECT_EQ(sent(alice, PACKET_MENU_BUTTON), std::vector<bytes>{dialog.front()});
}

} // namespace
