// Player presence: the post-login transfer and the map switch driven through the write-event
// pump, announcements, spawning, position relays, the away mark, damage, message files, unit
// conversion and the session lookups.
#include "presence_fixture.h"

#include <cmath>
#include <cstring>

#include "world/map_compress.h"

namespace {

using packet_test::frame;

class UserPresence : public PresenceTest {};

// Builds the 20-byte body of a move packet as five 4-byte floats, x first and v last, each in the
// host's byte order. Copying through memcpy reads the bits of each float without pointer casts.
// For example, move_payload(3, 4, 5, 10, 20) yields 4 bytes for 3.0f, then 4 bytes for 4.0f, and
// so on up to 20.0f.
bytes move_payload(float x, float y, float z, float u, float v) {
    bytes out;
    for (float value : {x, y, z, u, v}) {
        uint8_t raw[4];
        memcpy(raw, &value, 4);
        out.insert(out.end(), raw, raw + 4);
    }
    return out;
}

// ---- Transfers --------------------------------------------------------------------------

TEST_F(UserPresence, PostLoginTransferRunsThroughThePump) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, map);
    // Setting login_step to 0 and installing user_send_crap as the write handler puts the session
    // at the start of the post-login transfer. After the pump has drained, login_step is expected
    // to be back at 0.
    session->login_step = 0;
    user_set_write_event(session, user_send_crap);

    // Every later index check relies on drive returning the frames in the order they were sent.
    std::vector<frame> frames = drive(session);
    EXPECT_EQ(session->login_step, 0);
    EXPECT_EQ(session->current_mode, MODE_CONNECTING); // the 'U' echo makes it Connected

    // At least five frames are needed before indexing: the loading text, the reset, at least one
    // data frame, and the two 255 loading markers.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0].payload, payload_of(packet_map_loading(0, "Loading the map..")));
    EXPECT_EQ(frames[1].type, PACKET_MAP_TOTAL_RESET);
    int decompressing = find_frame(frames, packet_map_loading(255, "Decompressing map"));
    int textures = find_frame(frames, packet_map_loading(255, "Sending Textures"));
    // Frames 0 and 1 are the loading text and the reset, so an index above 1 leaves room for data
    // frames before "Decompressing map". "Sending Textures" must follow it at once.
    ASSERT_GT(decompressing, 1);
    EXPECT_EQ(textures, decompressing + 1);
    // The whole stream came before "Decompressing map".
    bytes stream;
    // Joins the payload of every data frame before the "Decompressing map" marker. The loop after
    // it then requires that no data frame comes after the marker.
    for (int i = 0; i < decompressing; i++)
        if (frames[static_cast<size_t>(i)].type == PACKET_MAP_TOTAL_DATA)
            stream.insert(stream.end(), frames[static_cast<size_t>(i)].payload.begin(),
                          frames[static_cast<size_t>(i)].payload.end());
    EXPECT_FALSE(stream.empty());
    for (size_t i = static_cast<size_t>(decompressing); i < frames.size(); i++)
        EXPECT_NE(frames[i].type, PACKET_MAP_TOTAL_DATA);

    // Palette description, then the abilities, the 'U' ping and the empty loading packet.
    size_t i = static_cast<size_t>(textures) + 1;
    // Skips any number of palette frames, in any order, that follow "Sending Textures".
    while (i < frames.size() &&
           (frames[i].type == PACKET_TEXTURE_SETUP || frames[i].type == PACKET_GROUP_SETUP ||
            frames[i].type == PACKET_BLOCK_SETUP || frames[i].type == PACKET_SKY_BOX))
        i++;
    // Exactly three frames may follow the palette, so the pump sends nothing after the empty
    // loading packet.
    ASSERT_EQ(frames.size(), i + 3);
    EXPECT_EQ(frames[i].type, PACKET_PLAYER_ABILITIES);
    EXPECT_EQ(frames[i + 1].type, PACKET_PING_REQUEST);
    EXPECT_EQ(frames[i + 1].payload, bytes{'U'});
    EXPECT_EQ(frames[i + 2].type, PACKET_MAP_LOADING);
    EXPECT_TRUE(frames[i + 2].payload.empty());
}

TEST_F(UserPresence, EchoOfTheLoginPingBringsThePlayerIn) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *watcher = open(4, "Watcher", MODE_CONNECTED, map);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, map);
    session->login_step = 0;
    // The transfer and the watcher's queue are drained first, so the frames taken afterwards come
    // only from the echo.
    user_set_write_event(session, user_send_crap);
    (void)drive(session);
    (void)take(watcher);

    static const uint8_t echo[] = {'U'};
    // The 'U' payload matches the 'U' ping that ends the transfer. Answering it is what moves the
    // session from MODE_CONNECTING to MODE_CONNECTED.
    EXPECT_EQ(process_packet(session, PACKET_PING_RESPONSE, echo, 1), 1);
    EXPECT_EQ(session->current_mode, MODE_CONNECTED);
    std::vector<frame> seen = take(watcher);
    // The watcher, already connected on the same map, must receive the announcement built from
    // slot 5 and the name.
    EXPECT_GE(find_frame(seen, packet_announce_player(5, 9, "Alice")), 0);
}

TEST_F(UserPresence, SwitchToAnUnknownMapLeavesThePlayerWhereItWas) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, map);
    // A failed switch returns 0, leaves the map and mode as they were, installs no write handler,
    // and reports the missing name.
    EXPECT_EQ(user_map_switch(session, "nowhere.map"), 0);
    EXPECT_EQ(session->map, map);
    EXPECT_EQ(session->current_mode, MODE_CONNECTED);
    EXPECT_EQ(session->write_handler, nullptr);
    EXPECT_TRUE(message_sent("no map named nowhere.map exists."));
}

TEST_F(UserPresence, MapSwitchTellsTheOldMapAndStreamsTheNewOne) {
    map_struct *home = map_test_fill(0, "home.map", 16, 16, 16);
    map_struct *away = map_test_fill(1, "away.map", 16, 32, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, home);
    // Bob shares Alice's old map and Carol is on the target map, so the switch notice can be
    // checked against both audiences.
    user_struct *neighbour = open(6, "Bob", MODE_CONNECTED, home);
    user_struct *stranger = open(7, "Carol", MODE_CONNECTED, away);

    // The upper-case name still finds away.map, so the map lookup ignores case. The previous mode
    // is kept in previous_mode while the session is in MODE_SWITCHING_MAP.
    EXPECT_EQ(user_map_switch(session, "AWAY.MAP"), 1);
    EXPECT_EQ(session->map, away);
    EXPECT_EQ(session->current_mode, MODE_SWITCHING_MAP);
    EXPECT_EQ(session->previous_mode, MODE_CONNECTED);
    EXPECT_TRUE(message_sent("Alice is switching from map home.map to away.map."));
    std::vector<frame> told = take(neighbour);
    // Only players on the old map get the denounce packet for slot 5 and the switch text. Carol,
    // on the target map, gets neither.
    EXPECT_GE(find_frame(told, packet_denounce_player(5)), 0);
    EXPECT_TRUE(chat_has(told, "Alice is switching from map home.map to away.map."));
    std::vector<frame> strangers = take(stranger);
    EXPECT_EQ(count_type(strangers, PACKET_DENOUNCE_PLAYER), 0);
    EXPECT_FALSE(chat_has(strangers, "is switching"));
    (void)take(session); // the player itself was still on the old map and heard it too

    std::vector<frame> frames = drive(session);
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[0].payload, payload_of(packet_map_loading(0, "Loading the map..")));
    // Frame 2 carries the target map's dimensions, 16, 32 and 16, matching the values given to
    // map_test_fill for away.map.
    EXPECT_EQ(frames[2].payload, payload_of(packet_map_setup(16, 32, 16, 2)));
    int decompressing = find_frame(frames, packet_map_loading(255, "Decompressing map"));
    ASSERT_GT(decompressing, 0);
    // "Sending Textures" belongs to the post-login transfer: the switch goes on with the palette.
    EXPECT_EQ(find_frame(frames, packet_map_loading(255, "Sending Textures")), -1);
    ASSERT_GT(frames.size(), static_cast<size_t>(decompressing + 1));
    // Right after "Decompressing map" the switch goes straight on to the palette, with no second
    // loading packet.
    EXPECT_NE(frames[static_cast<size_t>(decompressing + 1)].type, PACKET_MAP_LOADING);
    ASSERT_GE(frames.size(), 3u);
    size_t n = frames.size();
    // The ending differs from the post-login transfer: here the empty loading packet comes before
    // the 'U' ping, not after it.
    EXPECT_EQ(frames[n - 3].type, PACKET_PLAYER_ABILITIES);
    EXPECT_EQ(frames[n - 2].type, PACKET_MAP_LOADING);
    EXPECT_TRUE(frames[n - 2].payload.empty());
    EXPECT_EQ(frames[n - 1].type, PACKET_PING_REQUEST);
    EXPECT_EQ(frames[n - 1].payload, bytes{'U'});
    // The session stays in MODE_SWITCHING_MAP after the stream; only the echo of the 'U' ping
    // would change that.
    EXPECT_EQ(session->current_mode, MODE_SWITCHING_MAP);
}

TEST_F(UserPresence, SwitchDuringARunningSendWaitsForItToLetGo) {
    map_struct *big = map_test_fill(0, "big.map", 256, 256, 64);
    // Fills every byte with a value from 1 to 255, taken from a linear congruential sequence
    // seeded with 7. This makes the 256x256x64 map large enough that its send is still running
    // after a single event.
    for (uint32_t i = 0, state = 7; i < big->data_length; i++) {
        state = state * 1103515245u + 12345u;
        big->data[i] = static_cast<uint8_t>(1 + (state >> 16) % 255);
    }
    map_test_fill(1, "small.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTING, big);
    session->login_step = 0;
    user_set_write_event(session, user_send_crap);
    event_proc(session); // the big transfer starts
    // Before switching, the send must report that it is still reading the big map for this
    // session.
    ASSERT_EQ(map_compress_send_reads(session, big), 1);

    // A switch in the middle of a send is accepted. The pump is then expected to finish with the
    // small map's stream.
    EXPECT_EQ(user_map_switch(session, "small.map"), 1);
    std::vector<frame> frames = drive(session);
    // The last stream is the small map's, whole.
    int setup = -1;
    // Keeps the index of the last map setup, since frames of the interrupted big stream may come
    // first.
    for (size_t i = 0; i < frames.size(); i++)
        if (frames[i].type == PACKET_MAP_SETUP)
            setup = static_cast<int>(i);
    ASSERT_GE(setup, 0);
    EXPECT_EQ(frames[static_cast<size_t>(setup)].payload, payload_of(packet_map_setup(16, 16, 16, 2)));
    // The third argument starts the search at the setup index, so the marker must belong to the
    // small map's stream.
    EXPECT_GE(find_frame(frames, packet_map_loading(255, "Decompressing map"), static_cast<size_t>(setup)),
              0);
}

// ---- Announcements and spawning ---------------------------------------------------------

TEST_F(UserPresence, AnnounceTellsTheNewcomerAboutEveryMapAndItsMapAboutTheNewcomer) {
    map_struct *home = map_test_fill(0, "home.map", 16, 16, 16);
    map_struct *away = map_test_fill(1, "away.map", 16, 16, 16);
    // Each player's position is given one distinct coordinate, so every move frame can be matched
    // to its player and slot.
    user_struct *near = open(3, "Bob", MODE_CONNECTED, home);
    near->position_x = 4;
    user_struct *far = open(4, "Carol", MODE_CONNECTED, away);
    far->position_y = 7;
    user_struct *loading = open(6, "Dave", MODE_CONNECTING, home);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, home);

    // A null text announces without a chat line; the broadcast case comes in the next test.
    user_announce_player(session, nullptr);

    std::vector<frame> mine = take(session);
    int self = find_frame(mine, packet_move_player(1.5, 2.25, 3.0, 90.0, -12.5, 0));
    int bob_move = find_frame(mine, packet_move_player(4, 0, 0, 0, 0, 3));
    int bob = find_frame(mine, packet_announce_player(3, 9, "Bob"));
    int carol_move = find_frame(mine, packet_move_player(0, 7, 0, 0, 0, 4));
    int carol = find_frame(mine, packet_announce_player(4, 9, "Carol"));
    // The newcomer first receives its own move to 1.5, 2.25, 3.0 with angles 90 and -12.5 under
    // slot 0. The session's position_x is 1.5 afterwards.
    EXPECT_EQ(self, 0);
    // Each other player arrives as a move frame followed by its announcement. Carol is listed even
    // though she is on another map, while Dave, still connecting, is left out.
    EXPECT_GT(bob, bob_move);
    EXPECT_GT(carol_move, bob);
    EXPECT_EQ(carol, carol_move + 1);
    EXPECT_EQ(find_frame(mine, packet_announce_player(6, 9, "Dave")), -1);

    std::vector<frame> bobs = take(near);
    int denounce = find_frame(bobs, packet_denounce_player(5));
    int announce = find_frame(bobs, packet_announce_player(5, 9, "Alice"));
    // Bob, on the same map, first gets the denounce packet for slot 5 and then the announcement.
    // The move with slot 5 comes after those.
    EXPECT_EQ(denounce, 0);
    EXPECT_EQ(announce, 1);
    EXPECT_GT(find_frame(bobs, packet_move_player(1.5, 2.25, 3.0, 90.0, -12.5, 5)), announce);
    // Carol, on another map, is told nothing about the newcomer, and Dave, still connecting,
    // receives no frames at all.
    EXPECT_EQ(count_type(take(far), PACKET_ANNOUNCE_PLAYER), 0);
    EXPECT_TRUE(take(loading).empty());
    EXPECT_FLOAT_EQ(session->position_x, 1.5f);
}

TEST_F(UserPresence, AnnounceBroadcastsItsText) {
    map_struct *home = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, home);
    user_announce_player(session, "Alice waves");
    EXPECT_TRUE(message_sent("Alice waves"));
}

// ---- Position updates -------------------------------------------------------------------

TEST_F(UserPresence, IdenticalPositionsSendOneUpdateAndAnglesAloneSendOne) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *mover = open(5, "Alice", MODE_CONNECTED, map);
    user_struct *watcher = open(6, "Bob", MODE_CONNECTED, map);
    bytes position = move_payload(3, 4, 5, 10, 20);

    // Sends the same position twice, each time followed by a due update round. Resetting
    // next_player_update to 0 makes the map due again.
    ASSERT_EQ(process_packet(mover, PACKET_MOVE_PLAYER, position.data(), static_cast<int>(position.size())),
              1);
    map->next_player_update = 0;
    user_send_player_updates(0);
    ASSERT_EQ(process_packet(mover, PACKET_MOVE_PLAYER, position.data(), static_cast<int>(position.size())),
              1);
    map->next_player_update = 0;
    user_send_player_updates(0);
    std::vector<frame> seen = take(watcher);
    // An unchanged position is relayed only once. The mover gets no move frames because the
    // watcher never moved.
    EXPECT_EQ(count_type(seen, PACKET_MOVE_PLAYER), 1);
    EXPECT_EQ(find_frame(seen, packet_move_player(3, 4, 5, 10, 20, 5)), 0);
    EXPECT_EQ(count_type(take(mover), PACKET_MOVE_PLAYER), 0); // nobody else moved

    // Changing only the first angle, from 10 to 11, is enough to trigger a new relay.
    bytes turned = move_payload(3, 4, 5, 11, 20);
    ASSERT_EQ(process_packet(mover, PACKET_MOVE_PLAYER, turned.data(), static_cast<int>(turned.size())), 1);
    map->next_player_update = 0;
    user_send_player_updates(0);
    seen = take(watcher);
    ASSERT_EQ(count_type(seen, PACKET_MOVE_PLAYER), 1);
    EXPECT_EQ(find_frame(seen, packet_move_player(3, 4, 5, 11, 20, 5)), 0);
}

TEST_F(UserPresence, AtMostOneBatchPerMapUntilItsNextUpdateTime) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *mover = open(5, "Alice", MODE_CONNECTED, map);
    user_struct *watcher = open(6, "Bob", MODE_CONNECTED, map);

    map->next_player_update = 0;
    mover->position_x = 1;
    // A due round pushes the map's next update time at least 0.125 seconds past the time taken
    // before the call.
    double before = easy_time();
    user_send_player_updates(0);
    EXPECT_GE(map->next_player_update, before + 0.125);
    EXPECT_EQ(count_type(take(watcher), PACKET_MOVE_PLAYER), 1);

    // Not yet due: the move waits for the next batch.
    map->next_player_update = easy_time() + 1000;
    mover->position_x = 2;
    user_send_player_updates(0);
    EXPECT_TRUE(take(watcher).empty());
    map->next_player_update = 0;
    user_send_player_updates(0);
    std::vector<frame> seen = take(watcher);
    EXPECT_EQ(find_frame(seen, packet_move_player(2, 0, 0, 0, 0, 5)), 0);

    // The force flag sends unchanged positions too.
    map->next_player_update = 0;
    // Passing 1 sends unchanged positions too, so each player receives the other's position once.
    user_send_player_updates(1);
    EXPECT_EQ(count_type(take(watcher), PACKET_MOVE_PLAYER), 1);
    EXPECT_EQ(count_type(take(mover), PACKET_MOVE_PLAYER), 1);
}

// ---- Away, damage and death -------------------------------------------------------------

TEST_F(UserPresence, AwayMarkIsSetAndClearedOnce) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, map);

    // Setting the mark with a reason broadcasts the name and the reason, and sets afk to 1.
    user_afk_set(session, "lunch");
    EXPECT_EQ(session->afk, 1);
    EXPECT_TRUE(message_sent("Player \x1b\x05"
                             "Alice\x1b\x08 is AFK: \x1b\x09lunch"));
    // log_reset empties the recorded messages, so the next check sees only the second call.
    // Setting a mark that is already set broadcasts nothing.
    log_reset();
    user_afk_set(session, "again");
    EXPECT_FALSE(message_sent("again"));

    // Clearing with a null reason broadcasts the plain message and sets afk back to 0. Clearing a
    // second time broadcasts nothing.
    user_afk_clear(session, nullptr);
    EXPECT_EQ(session->afk, 0);
    EXPECT_TRUE(message_sent("Player \x1b\x05"
                             "Alice \x1b\x08is no longer AFK"));
    log_reset();
    user_afk_clear(session, "twice");
    EXPECT_FALSE(message_sent("twice"));

    // Toggling flips the mark either way. The texts with and without a reason place the space on
    // different sides of the second escape sequence, and the exact bytes are compared.
    user_afk_toggle(session, nullptr);
    EXPECT_EQ(session->afk, 1);
    EXPECT_TRUE(message_sent("Player \x1b\x05"
                             "Alice \x1b\x08is AFK"));
    user_afk_toggle(session, "back");
    EXPECT_EQ(session->afk, 0);
    EXPECT_TRUE(message_sent("Player \x1b\x05"
                             "Alice\x1b\x08 is no longer AFK: \x1b\x09"
                             "back"));
}

TEST_F(UserPresence, DamageTellsTheCountBeforeAndAKillIsBroadcast) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *attacker = open(5, "Alice", MODE_CONNECTED, map);
    user_struct *victim = open(6, "Bob", MODE_CONNECTED, map);

    // 97 points take the victim from 100 to 3. The message quotes the count before the damage,
    // 100/100.
    user_damage(attacker, victim, 97);
    EXPECT_EQ(victim->hitpoints, 3);
    EXPECT_TRUE(message_sent("You have taken 97 points of damage! (100/100 remain)"));
    EXPECT_FALSE(message_sent("has killed"));
    // At 3 points the death check leaves dead at 0.
    user_dead_test(victim);
    EXPECT_EQ(victim->dead, 0);

    // Five more points give -2. The message quotes the 3 left before the hit, and the kill is
    // broadcast when the damage is dealt.
    user_damage(attacker, victim, 5);
    EXPECT_EQ(victim->hitpoints, -2);
    EXPECT_TRUE(message_sent("You have taken 5 points of damage! (3/100 remain)"));
    EXPECT_TRUE(message_sent("Alice has killed Bob"));

    (void)take(victim);
    // The death check at -2 sets hitpoints to 0 and dead to 1, and sends a menu with the death
    // text.
    user_dead_test(victim);
    EXPECT_EQ(victim->hitpoints, 0);
    EXPECT_EQ(victim->dead, 1);
    EXPECT_GE(menu_text_index(take(victim), "You died.  Click OK to respan."), 0);
    user_dead_test(victim); // once only
    EXPECT_TRUE(take(victim).empty());
}

// ---- Message files ----------------------------------------------------------------------

TEST_F(UserPresence, MessageFileLinesBecomeChatLinesFromThePlayersOwnSlot) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *session = open(5, "Alice", MODE_CONNECTED, map);
    std::string long_line(300, 'x');
    // The file mixes CRLF and LF line ends, a line starting with "|4", an empty line, a
    // 300-character line, and a last line with no line end.
    write_text("notice.txt", "first line\r\n|4not colourised\n\n" + long_line + "\nlast");

    EXPECT_EQ(user_show_message_file(session, "notice.txt"), 1);
    std::vector<frame> frames = take(session);
    const char *expected[] = {"first line", "|4not colourised", "", nullptr, nullptr, "last"};
    // Six chat frames, all from slot 5. The "|4" text goes out unchanged and the empty line as an
    // empty message. The 300 characters are split into 254 and 46, and the unterminated last line
    // is still sent.
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        std::string text = i == 3 ? long_line.substr(0, 254) : i == 4 ? long_line.substr(254) : expected[i];
        EXPECT_EQ(frames[i].payload, payload_of(packet_chat_message(5, text.c_str())));
    }

    // The dialog form returns 0 for a missing file and logs it. For an existing file it sends a
    // menu containing the file's text.
    EXPECT_EQ(user_show_message_file_dialog(session, "missing.txt"), 0);
    EXPECT_TRUE(log_has("unable to show message file [missing.txt]"));
    EXPECT_EQ(user_show_message_file_dialog(session, "notice.txt"), 1);
    std::vector<frame> dialog = take(session);
    EXPECT_GE(menu_text_index(dialog, "first line"), 0);
    EXPECT_GE(menu_text_index(dialog, "file"), 0);
    log_reset();
    // The chat form also returns 0 for a missing file, logs the failure, and sends no frames.
    EXPECT_EQ(user_show_message_file(session, "missing.txt"), 0);
    EXPECT_TRUE(log_has("unable to show message file [missing.txt]"));
    EXPECT_TRUE(take(session).empty());
}

// ---- Units and lookups ------------------------------------------------------------------

TEST_F(UserPresence, MetersToBlocks) {
    struct row {
        double meters;
        double scale;
        int blocks;
    };
    // Each row gives meters, scale and the expected block count. The float-rounded -0.1 and the
    // exact -0.1 must give the same result, and the last row uses a scale of 0.
    static const row rows[] = {
        {static_cast<double>(-0.1f), 0.5, -1},
        {-0.1, 0.5, -1},
        {-7.4, 0.5, 7},
        {-7.6, 0.1, 8},
        {3.0, 0.5, 6},
        {1.0, 0.1, 10},
        {0.0, 0.5, 0},
        {2.0, 0.0, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.meters);
        EXPECT_EQ(user_meters_to_blocks(r.meters, r.scale), r.blocks);
    }
}

TEST_F(UserPresence, LookupsByNameAndId) {
    map_struct *map = map_test_fill(0, "home.map", 16, 16, 16);
    user_struct *playing = open(5, "Alice", MODE_CONNECTED, map);
    user_struct *arriving = open(6, "Bob", MODE_CONNECTING, map);
    user_struct *leaving = open(7, "Carol", MODE_DISCONNECTING, map);

    // Name lookups ignore case. The connected lookup accepts only MODE_CONNECTED, while the
    // attached lookup also accepts a connecting session, but not a disconnecting one or a null
    // name.
    EXPECT_EQ(user_connected_find_by_name("alice"), playing);
    EXPECT_EQ(user_connected_find_by_name("Bob"), nullptr);
    EXPECT_EQ(user_attached_find_by_name("BOB"), arriving);
    EXPECT_EQ(user_attached_find_by_name("Carol"), nullptr);
    EXPECT_EQ(user_attached_find_by_name(nullptr), nullptr);
    // Id 105 finds the session opened in slot 5, but the connected lookup ignores the connecting
    // one with id 106.
    EXPECT_EQ(user_connected_find_by_id(105), playing);
    EXPECT_EQ(user_connected_find_by_id(106), nullptr);
    int slot = 0;
    // The online lookup also finds a disconnecting session and writes its slot, 7. A miss returns
    // null and sets the slot to -1.
    EXPECT_EQ(user_online_find_by_id(107, &slot), leaving);
    EXPECT_EQ(slot, 7);
    EXPECT_EQ(user_online_find_by_id(999, &slot), nullptr);
    EXPECT_EQ(slot, -1);
}

} // namespace
