// The server menu on the real server: the exact drawing of each tab, settings changed through
// the menu (seen by the others and kept over a reconnect), ignoring, kicking and promoting
// through the player menu, moving to another map, the server configuration menu of an owner,
// and a table of crafted answers from a guest that must change nothing.
//
// Every exchange ends with a ping carrying a fresh token: frames of one session go out in the
// order they were queued, so whatever the menu answer made the server send has arrived once
// the ping's echo is in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/easy.h"
#include "server/packet.h"
#include "server/packet_test_support.h"
#include "support/session_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using zav_test::frame;
using zav_test::player_join;
using zav_test::player_say;
using zav_test::player_wait_for_chat;
using zav_test::server_process;
using zav_test::test_client;

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// The same 30-second ceiling is passed to every join, wait and menu round in this file, so a hung
// server fails a step instead of stalling the run.
constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds
// Each player has a separate uid, so a rejoin with BOB_UID reaches the same stored record, which
// the reconnect test depends on for the nickname, colour and skin.
constexpr int OLGA_UID = 7001, BOB_UID = 7002, CID_UID = 7003, DORA_UID = 7004, ANN_UID = 7005;
constexpr const char *SMALL_MAP_SIZE = "64x64x32"; // the test world's maps

// A server whose owner.txt names Olga, with a console pipe and a second map.
bool menus_start(server_process &server) {
    // Owner rights come only from this owner.txt line, which is why only Olga's tab row gets
    // Server Config. The file must be written before start() reads it.
    if (!zav_test::session_home_append(server, "owner.txt", "Olga"))
        return false;
    std::error_code error;
    // Without options, copy_file fails if second.map already exists. The error_code form reports
    // that or any other failure through `error` instead of throwing, so the function returns false
    // rather than starting a server that has only one map.
    fs::copy_file(server.home() + "/maps/default.map", server.home() + "/maps/second.map", error);
    if (error || !zav_test::session_home_append(server, "config.txt", "/map_load second.map"))
        return false;
    // The server starts only after owner.txt, the second map and the /map_load line are in place,
    // so both maps are loaded before any player joins.
    return server.start();
}

// The stdin pipe is what lets the tests type console commands (/rank, /set, /echo) and read the
// console's answers.
server_process::options menus_options() {
    server_process::options settings;
    settings.stdin_pipe = true;
    return settings;
}

// Encoded frames here start with the type byte and a four-byte head, which is the form the menu
// rounds return. Comparing whole frames checks every field of a menu item, not just its label.
bytes whole(const packet_payload &packet) {
    return packet_test::packet_bytes(packet);
}

// Per the note at the top, the round is closed by a ping with a fresh token, so the returned
// frames are exactly what this one request produced, in the order they were sent.
std::vector<bytes> menu_round(test_client &client, int type, const bytes &payload) {
    return zav_test::session_menu_round(client, type, payload, WAIT);
}

// An empty PACKET_MENU_REQUEST opens the server menu, which is the menu key.
std::vector<bytes> menu_key(test_client &client) {
    return menu_round(client, PACKET_MENU_REQUEST, {});
}

// Answers are {menu, name, value, flags} followed by optional text. An empty payload dismisses
// whatever is open, which the crafted-answer loop uses to reset between cases.
std::vector<bytes> menu_answer(test_client &client, const bytes &payload) {
    return menu_round(client, PACKET_MENU_RESPONSE, payload);
}

// Each of the four head bytes is cast to uint8_t, so any argument above 255 wraps. The text is
// appended with no length or terminator. For example, answer_text(0, 9, 0, 0, "Bobby") gives {0,
// 9, 0, 0, 'B', 'o', 'b', 'b', 'y'}.
bytes answer_text(int menu, int name, int value, int flags, const std::string &text) {
    bytes payload = {static_cast<uint8_t>(menu), static_cast<uint8_t>(name), static_cast<uint8_t>(value),
                     static_cast<uint8_t>(flags)};
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// The payload of an encoded packet, as a client receives it.
bytes payload_of(const packet_payload &packet) {
    // Dropping the first four bytes removes the head, leaving the same bytes test_client keeps in
    // frame.payload. The encoded frame is assumed to be at least four bytes long.
    bytes frame = whole(packet);
    return bytes(frame.begin() + 4, frame.end());
}

// Whether `client` has received (so far) a frame of the packet's type with its payload.
bool received(const test_client &client, const packet_payload &packet) {
    bytes payload = payload_of(packet);
    return std::any_of(client.received.begin(), client.received.end(),
                       [&](const frame &f) { return f.type == packet.type && f.payload == payload; });
}

// The match is on the full encoded frame, so the menu item id, position and flags must all agree,
// not just the text.
bool has(const std::vector<bytes> &frames, const packet_payload &packet) {
    return std::find(frames.begin(), frames.end(), whole(packet)) != frames.end();
}

// The value of a server variable as the console reads it back ("/set name"); empty when none
// came.
std::string console_value(server_process &server, const std::string &name) {
    // The console answers "/set name" with a line that starts "->name ". rfind takes the newest
    // such line, so an older reading of the same variable is not picked up. For example, a line
    // "->x 42" followed by a newline yields "42".
    std::string lead = "->" + name + " ";
    if (!server.write_stdin("/set " + name + "\n") || !server.wait_for_stdout(lead, WAIT))
        return "";
    std::string out = server.stdout_text();
    size_t at = out.rfind(lead) + lead.size();
    // If the value line has no newline yet, find returns npos and substr takes the rest of the
    // output.
    return out.substr(at, out.find('\n', at) - at);
}

// The start every server menu drawing shares (not on an area map).
std::vector<bytes> server_menu_head() {
    // Items 0 to 2 (reset, title, Respawn) open every server-menu tab. The tab contents then start
    // at id 10 or 20, and the tab buttons follow at ids 3 and up.
    return {whole(packet_menu_reset(0, 80, 24, 3)), whole(packet_menu_text(1, 255, 0, "Server Menu")),
            whole(packet_menu_link(2, 0, 0, 0, 1, 0, "Respawn"))};
}

// The tab row of a rank with my_settings and maps, two maps loaded; the owner also gets
// Server Config.
void server_menu_tabs(std::vector<bytes> &frames, int shown, bool owner) {
    // A tab's value byte is the one an answer {0, 0, value, 0} sends to open it: 2 is On Now, 3 is
    // Was On.., 4 is My Settings and 5 is Maps. The selected flag is set only on the tab passed in
    // `shown`.
    frames.push_back(whole(packet_menu_button(3, 0, 2, 0, 2, 0, shown == 2, "On Now")));
    frames.push_back(whole(packet_menu_button(4, 8, 2, 0, 3, 0, shown == 3, "Was On..")));
    frames.push_back(whole(packet_menu_button(5, 18, 2, 0, 4, 0, shown == 4, "My Settings")));
    frames.push_back(whole(packet_menu_button(6, 31, 2, 0, 5, 0, shown == 5, "Maps")));
    // Server Config (value 6) is always drawn unselected. Choosing it replaces the server menu
    // with the configuration menu, as the owner test expects.
    if (owner)
        frames.push_back(whole(packet_menu_button(7, 37, 2, 0, 6, 0, 0, "Server Config")));
}

// The My Settings view of a guest. A nickname brings a reset link, and the rows below take the
// ids after it.
std::vector<bytes> settings_view(int color, const std::string &nickname, const std::string &rainbow,
                                 const std::string &skin) {
    // An escape byte followed by a colour index sets the colour for the text after it. The
    // chat-colour name comes from color_list at that same index.
    std::vector<bytes> frames = server_menu_head();
    std::string colour = std::string("\x1b") + static_cast<char>(color);
    frames.push_back(whole(packet_menu_text(10, 1, 4, "Your rank is currently \x1b\x32guest")));
    std::string shown = "Nickname: " + colour + (nickname.empty() ? "<not set>" : nickname);
    frames.push_back(whole(packet_menu_text(11, 1, 5, shown.c_str())));
    frames.push_back(whole(packet_menu_link(12, 50, 5, 4, 1, 0, "[ change ]")));
    // Without a nickname, the chat row is id 13 with its link at 14 and the last link at 20. A
    // nickname inserts the reset link as id 13, shifting everything after it up by one, so the
    // Rainbow text becomes id 16, as the settings test checks.
    int k = 14;
    if (!nickname.empty()) {
        frames.push_back(whole(packet_menu_link(13, 40, 5, 4, 2, 0, "[ reset ]")));
        k = 15;
    }
    std::string chat = "Chat Color: " + colour + color_list[color];
    frames.push_back(whole(packet_menu_text(k - 1, 1, 7, chat.c_str())));
    // These links answer with name 4 and values 1 to 6 (change nickname, reset it, chat colour,
    // rainbow toggle, skin, nickname display). The tests send {0, 4, 1, 0}, {0, 4, 3, 0}, {0, 4,
    // 4, 0} and {0, 4, 5, 0} to reach them.
    frames.push_back(whole(packet_menu_link(k, 50, 7, 4, 3, 0, "[ change ]")));
    std::string names = "\x1b\x0bRainbow\x1b\x09 names:" + rainbow;
    frames.push_back(whole(packet_menu_text(k + 1, 1, 11, names.c_str())));
    frames.push_back(whole(packet_menu_link(k + 2, 50, 11, 4, 4, 0, "[ toggle ]")));
    frames.push_back(whole(packet_menu_text(k + 3, 1, 13, ("Current Skin: \x1b\x05" + skin).c_str())));
    frames.push_back(whole(packet_menu_link(k + 4, 50, 13, 4, 5, 0, "[ change ]")));
    frames.push_back(whole(packet_menu_text(k + 5, 1, 15, "Display nicknames:\x1b\x05 ENABLED")));
    frames.push_back(whole(packet_menu_link(k + 6, 50, 15, 4, 6, 0, "[ toggle ]")));
    server_menu_tabs(frames, 4, false);
    return frames;
}

// These are appended straight after "names:", so the colour escape and the leading space are part
// of the expected text.
const std::string ENABLED = "\x1b\x05 ENABLED";
const std::string DISABLED = "\x1b\x02 DISABLED";

// The player menu a guest sees on another guest on the same map.
std::vector<bytes> guest_player_menu(const std::string &target, bool ignored) {
    // In this menu, "Ignore" and "Stop Ignoring" share answer name 4 and differ only in value: 0
    // ignores and 1 stops ignoring. A guest gets only these two actions, unlike the admin menu
    // below.
    return {whole(packet_menu_reset(0, 40, 6, 3)),
            whole(packet_menu_text(1, 255, 0, ("<< " + target + " >>").c_str())),
            whole(packet_menu_link(2, 255, 2, 4, ignored ? 1 : 0, 0, ignored ? "Stop Ignoring" : "Ignore")),
            whole(packet_menu_link(3, 255, 3, 5, 0, 0, "Teleport to"))};
}

// Receives until the 'U' ping that ends a map transfer and answers it.
bool map_switch_finish(test_client &client) {
    // The 'U' ping may already have come in during the menu round that started the move, so the
    // history is checked before blocking on new frames. Answering it completes the transfer, after
    // which the server logs the join to the new map.
    auto is_u = [](const frame &f) { return f.type == PACKET_PING_REQUEST && f.payload == bytes{'U'}; };
    bool seen = std::any_of(client.received.begin(), client.received.end(), is_u);
    while (!seen) {
        std::optional<frame> f = client.receive(WAIT);
        if (!f)
            return false;
        seen = is_u(*f);
    }
    return client.send_frame(PACKET_PING_RESPONSE, {'U'});
}

// The arrival time recorded for `name` in connection_history.bin, or -1.
long long history_time(const server_process &server, const std::string &name) {
    // Each record is 32 bytes: a name of up to 24 bytes, NUL-padded (strnlen caps a name that
    // fills all 24), and a four-byte time at offset 28. A trailing partial record is ignored, and
    // an empty file gives -1.
    std::string data = server.read_home_file("connection_history.bin");
    for (size_t at = 0; at + 32 <= data.size(); at += 32) {
        if (std::string(data.c_str() + at, strnlen(data.c_str() + at, 24)) != name)
            continue;
        uint32_t time = 0;
        // Reading from byte 3 down to byte 0 builds a little-endian value. For example, bytes 0x10
        // 0x20 0x30 0x40 at offsets 28 to 31 give 0x40302010.
        for (int b = 3; b >= 0; b--)
            time = time << 8 | static_cast<uint8_t>(data[at + 28 + static_cast<size_t>(b)]);
        return time;
    }
    return -1;
}

// The PACKET_PLAYER_PROPERTIES the client received for player `id`; its skin texture, or -2.
int skin_of(const test_client &client, int id) {
    // The last matching frame wins, so a later properties update replaces an earlier one. Bytes 1
    // and 2 are the texture, little-endian: {id, 0x34, 0x12} gives 0x1234, which is 4660.
    int skin = -2;
    for (const frame &f : client.received)
        if (f.type == PACKET_PLAYER_PROPERTIES && f.payload.size() >= 3 && f.payload[0] == id)
            skin = f.payload[1] | f.payload[2] << 8;
    return skin;
}

} // namespace

// Dora joins and leaves first only so that Was On.. has one entry to draw.
TEST(MenusE2E, ServerMenuTabsAreDrawnExactlyAndTheMapsTabMovesThePlayer) {
    server_process server(menus_options());
    ASSERT_TRUE(menus_start(server)) << server.stdout_text() << server.stderr_text();
    test_client dora;
    ASSERT_TRUE(player_join(server, dora, "Dora", DORA_UID)) << server.log_text();
    dora.close();
    ASSERT_TRUE(server.wait_for_log("Dora has disconnected", WAIT));
    test_client olga, bob, cid;
    ASSERT_TRUE(player_join(server, olga, "Olga", OLGA_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    // Cid takes the Maps tab to the second map.
    (void)menu_key(cid);
    // Opening the Maps tab shows second.map as a link with answer name 5 and value 1. The map the
    // player is on is drawn as plain text.
    std::vector<bytes> maps = menu_answer(cid, {0, 0, 5, 0});
    ASSERT_TRUE(has(maps, packet_menu_link(15, 10, 6, 5, 1, 0, "second.map")));
    // Choosing the map closes the menu with a bare reset. The move itself then shows up in chat,
    // in the map transfer and in the console.
    std::vector<bytes> moved = menu_answer(cid, {0, 5, 1, 0});
    EXPECT_EQ(moved, std::vector<bytes>{whole(packet_menu_reset(0, 0, 0, 0))});
    EXPECT_TRUE(player_wait_for_chat(bob, "Cid is switching from map default.map to second.map.", WAIT));
    ASSERT_TRUE(map_switch_finish(cid));
    ASSERT_TRUE(server.wait_for_stdout("Player Cid has joined map second.map", WAIT)) << server.stdout_text();

    // On Now, for a guest: Olga on the same map, Cid on the other one.
    std::vector<bytes> expected = server_menu_head();
    // In On Now, the viewer is left out and the others are numbered from 0. Cid is on the other
    // map, so his name is in parentheses and drawn at column 26.
    expected.push_back(whole(packet_menu_link(20, 0, 4, 1, 0, 0, "Olga")));
    expected.push_back(whole(packet_menu_link(21, 26, 4, 1, 1, 0, "(Cid)")));
    server_menu_tabs(expected, 2, false);
    EXPECT_EQ(menu_key(bob), expected);

    // Was On..: Dora, who left, with how long ago she came.
    long long before = time(nullptr);
    std::vector<bytes> was_on = menu_answer(bob, {0, 0, 3, 0});
    long long after = time(nullptr);
    // connection_history.bin is put in place by the writer thread a moment after the change.
    long long arrived = history_time(server, "Dora");
    // This waits up to 1500 × 20 ms, which is 30 s, for the writer thread to put the file in
    // place.
    for (int tries = 0; arrived < 0 && tries < 1500; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        arrived = history_time(server, "Dora");
    }
    ASSERT_GE(arrived, 0);
    bool matched = false;
    for (long long now = before; now <= after && !matched; now++) {
        char ago[128];
        time_ago(arrived, now, ago, sizeof ago);
        char text[192];
        // The name is left-justified in 27 columns, followed directly by the elapsed-time text.
        snprintf(text, sizeof text, "%-27s%s", "Dora", ago);
        expected = server_menu_head();
        expected.push_back(whole(packet_menu_text(10, 2, 4, text)));
        server_menu_tabs(expected, 3, false);
        matched = was_on == expected;
    }
    EXPECT_TRUE(matched);

    // My Settings of a new guest: rank colour '2', chat colour 4 (yellow).
    EXPECT_EQ(menu_answer(bob, {0, 0, 4, 0}), settings_view(4, "", ENABLED, "<client default>"));

    // Maps: Bob and Olga on the first map, Cid on the second.
    expected = server_menu_head();
    // The top row reads "You +1" because Bob shares default.map with Olga. Cid alone accounts for
    // the second map's "1".
    expected.push_back(
        whole(packet_menu_text(10, 0, 4, "#Users    Map Name                         Dimensions")));
    expected.push_back(whole(packet_menu_text(11, 0, 5, "You +1")));
    expected.push_back(whole(packet_menu_text(12, 10, 5, "default.map")));
    expected.push_back(whole(packet_menu_text(13, 43, 5, SMALL_MAP_SIZE)));
    expected.push_back(whole(packet_menu_text(14, 0, 6, "1")));
    expected.push_back(whole(packet_menu_link(15, 10, 6, 5, 1, 0, "second.map")));
    expected.push_back(whole(packet_menu_text(16, 43, 6, SMALL_MAP_SIZE)));
    server_menu_tabs(expected, 5, false);
    EXPECT_EQ(menu_answer(bob, {0, 0, 5, 0}), expected);

    // The owner's tab row also offers the server configuration.
    expected = server_menu_head();
    // Seen by the owner, the list starts with Bob, since Olga is left out of her own view, and Cid
    // is still parenthesised.
    expected.push_back(whole(packet_menu_link(20, 0, 4, 1, 0, 0, "Bob")));
    expected.push_back(whole(packet_menu_link(21, 26, 4, 1, 1, 0, "(Cid)")));
    server_menu_tabs(expected, 2, true);
    EXPECT_EQ(menu_key(olga), expected);

    // Dismissing the menu closes it.
    EXPECT_EQ(menu_answer(bob, {}), std::vector<bytes>{whole(packet_menu_reset(0, 0, 0, 0))});
    EXPECT_EQ(server.stop(), 1);
}

TEST(MenusE2E, SettingsChangedInTheMenuAreSeenByOthersAndSurviveAReconnect) {
    server_process server(menus_options());
    ASSERT_TRUE(menus_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob;
    ASSERT_TRUE(player_join(server, olga, "Olga", OLGA_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    // This id is the one Olga's client uses for Bob, and skin_of later looks up his texture under
    // it.
    int bob_id = zav_test::session_wait_for_announce(olga, "Bob", WAIT);
    ASSERT_GT(bob_id, 0);

    (void)menu_key(bob);
    (void)menu_answer(bob, {0, 0, 4, 0});
    // Nickname through the editor.
    std::vector<bytes> editor = menu_answer(bob, {0, 4, 1, 0});
    EXPECT_TRUE(has(editor, packet_menu_text(2, 1, 2, "Enter a nickname for chat")));
    EXPECT_TRUE(has(editor, packet_menu_input(4, 4, 5, 9, 0, 30, 24, "")));
    (void)menu_answer(bob, answer_text(0, 9, 0, 0, "Bobby"));
    std::vector<bytes> after_nickname = menu_answer(bob, {0, 11, 0, 0});
    EXPECT_TRUE(has(after_nickname, packet_menu_text(11, 1, 5,
                                                     "Nickname: \x1b\x04"
                                                     "Bobby")));
    EXPECT_TRUE(player_wait_for_chat(olga,
                                     "Player \x1b\x04"
                                     "Bob\x1b\x03 has changed their nickname to \x1b\x04"
                                     "Bobby",
                                     WAIT));
    // Chat colour through the chooser: pink.
    std::vector<bytes> chooser = menu_answer(bob, {0, 4, 3, 0});
    EXPECT_TRUE(has(chooser, packet_menu_link(25, 11, 14, 2, 12, 0, "[ select ]")));
    (void)menu_answer(bob, {0, 2, 12, 0});
    // Rainbow names off.
    std::vector<bytes> toggled = menu_answer(bob, {0, 4, 4, 0});
    EXPECT_TRUE(
        has(toggled, packet_menu_text(16, 1, 11, ("\x1b\x0bRainbow\x1b\x09 names:" + DISABLED).c_str())));
    // A skin from the palette: the Robot.
    std::vector<bytes> skins = menu_answer(bob, {0, 4, 5, 0});
    int robot = -1;
    for (const bytes &f : skins) {
        std::string tail(f.begin() + 4, f.end());
        if (f[0] == PACKET_MENU_RADIO && tail.size() > 6 && tail.substr(6) == "Robot")
            robot = f[4 + 4];
    }
    ASSERT_GT(robot, 0);
    (void)menu_answer(bob, {0, 3, static_cast<uint8_t>(robot), 0});
    (void)menu_answer(bob, {}); // closes the skin manager
    ASSERT_TRUE(player_say(bob, "hello"));
    EXPECT_TRUE(player_wait_for_chat(olga,
                                     "\x1b\x09\x1b\x0c\x02"
                                     "Bobby\x1b\x09:\x1b\x09 hello",
                                     WAIT));
    // The robot texture is read from the frame that reached Olga, so the reconnect can be compared
    // with the exact same number.
    int robot_texture = skin_of(olga, bob_id);
    EXPECT_GT(robot_texture, 0);

    // Away and back: the record kept every setting.
    bob.close();
    ASSERT_TRUE(server.wait_for_log("Bob has disconnected", WAIT));
    // Clearing Olga's history makes skin_of see only the frames about the rejoined Bob.
    olga.received.clear();
    test_client again;
    ASSERT_TRUE(player_join(server, again, "Bob", BOB_UID)) << server.log_text();
    int again_id = zav_test::session_wait_for_announce(olga, "Bob", WAIT);
    ASSERT_GT(again_id, 0);
    (void)menu_round(olga, PACKET_PING_REQUEST, {'x'}); // the skin follows the announcement
    EXPECT_EQ(skin_of(olga, again_id), robot_texture);

    (void)menu_key(again);
    std::vector<bytes> settings = menu_answer(again, {0, 0, 4, 0});
    // Every setting changed above comes back after the rejoin: colour 12, the nickname, rainbow
    // off and the Robot skin.
    EXPECT_EQ(settings, settings_view(12, "Bobby", DISABLED, "Robot"));
    EXPECT_EQ(server.stop(), 1);
}

TEST(MenusE2E, IgnoringThroughThePlayerMenuStopsThatPlayersChat) {
    server_process server(menus_options());
    ASSERT_TRUE(menus_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob, cid;
    ASSERT_TRUE(player_join(server, olga, "Olga", OLGA_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    (void)menu_key(bob);
    // With Bob viewing, entry 0 is Olga and entry 1 is Cid, so {0, 1, 1, 0} opens the player menu
    // on Cid.
    EXPECT_EQ(menu_answer(bob, {0, 1, 1, 0}), guest_player_menu("Cid", false));
    std::vector<bytes> ignored = menu_answer(bob, {0, 4, 0, 0});
    EXPECT_EQ(ignored.front(), whole(packet_menu_reset(0, 0, 0, 0)));
    EXPECT_TRUE(has(ignored, packet_menu_text(4, 1, 2, "All messages from Cid will be ignored.")));
    EXPECT_TRUE(player_wait_for_chat(cid, "Player Bob has chosen to ignore you.", WAIT));

    ASSERT_TRUE(player_say(cid, "can anyone hear me"));
    EXPECT_TRUE(player_wait_for_chat(olga, "can anyone hear me", WAIT));
    (void)menu_round(bob, PACKET_PING_REQUEST, {'x'});
    EXPECT_FALSE(zav_test::player_chat_has(bob, "can anyone hear me"));

    // The same menu now offers to stop ignoring, and that brings the chat back.
    (void)menu_answer(bob, {}); // the message box
    (void)menu_key(bob);
    EXPECT_EQ(menu_answer(bob, {0, 1, 1, 0}), guest_player_menu("Cid", true));
    (void)menu_answer(bob, {0, 4, 1, 0});
    EXPECT_TRUE(player_wait_for_chat(cid, "Player Bob is no longer ignoring you.", WAIT));
    ASSERT_TRUE(player_say(cid, "and now"));
    EXPECT_TRUE(player_wait_for_chat(bob, "and now", WAIT));
    EXPECT_EQ(server.stop(), 1);
}

TEST(MenusE2E, AnAdminChangesARankAndKicksThroughTheMenus) {
    server_process server(menus_options());
    ASSERT_TRUE(menus_start(server)) << server.stdout_text() << server.stderr_text();
    test_client ann, bob, cid;
    ASSERT_TRUE(player_join(server, ann, "Ann", ANN_UID)) << server.log_text();
    // The console grants the admin rank. Waiting for Ann's notice ensures the rank is in effect
    // before the menus are drawn.
    ASSERT_TRUE(server.write_stdin("/rank Ann admin\n"));
    ASSERT_TRUE(player_wait_for_chat(ann, "Your rank has been changed to admin.", WAIT));
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    (void)menu_key(ann);
    // With Ann viewing, entry 0 is Bob. An admin's player menu adds Kick (answer name 3), Ban (9)
    // and Change Rank (10), and the taller reset makes room for those rows.
    std::vector<bytes> expected = {
        whole(packet_menu_reset(0, 40, 9, 3)),
        whole(packet_menu_text(1, 255, 0, "<< Bob >>")),
        whole(packet_menu_link(2, 255, 2, 4, 0, 0, "Ignore")),
        whole(packet_menu_link(3, 255, 3, 5, 0, 0, "Teleport to")),
        whole(packet_menu_link(4, 255, 4, 3, 0, 0, "Kick")),
        whole(packet_menu_link(5, 255, 5, 9, 0, 0, "Ban")),
        whole(packet_menu_link(6, 255, 6, 10, 0, 0, "Change Rank (Currently guest)")),
    };
    EXPECT_EQ(menu_answer(ann, {0, 1, 0, 0}), expected);

    // An admin promotes up to operator.
    std::vector<bytes> chooser = {
        whole(packet_menu_reset(0, 35, 7, 3)),
        whole(packet_menu_text(1, 255, 0, "Choose Rank")),
        whole(packet_menu_link(2, 255, 2, 2, 0, 0, "twit")),
        whole(packet_menu_link(3, 255, 3, 2, 1, 0, "guest")),
        whole(packet_menu_link(4, 255, 4, 2, 2, 0, "member")),
        whole(packet_menu_link(5, 255, 5, 2, 3, 0, "operator")),
    };
    EXPECT_EQ(menu_answer(ann, {0, 10, 0, 0}), chooser);
    // A slot equal to the limit only draws the player menu again.
    EXPECT_EQ(menu_answer(ann, {0, 2, 4, 0}), expected);
    (void)menu_answer(ann, {0, 10, 0, 0});
    // A successful promotion returns to the server menu, and both players and the log report it.
    std::vector<bytes> promoted = menu_answer(ann, {0, 2, 2, 0});
    EXPECT_TRUE(has(promoted, packet_menu_text(1, 255, 0, "Server Menu")));
    EXPECT_TRUE(player_wait_for_chat(bob, "Your rank has been changed to member.", WAIT));
    EXPECT_TRUE(player_wait_for_chat(ann, "Bob's rank has been changed to member.", WAIT));
    EXPECT_TRUE(server.wait_for_log("Ann changed Bob's rank to member", WAIT));

    // Kick Cid with a reason typed into the editor.
    std::vector<bytes> player_menu = menu_answer(ann, {0, 1, 1, 0});
    EXPECT_TRUE(has(player_menu, packet_menu_text(1, 255, 0, "<< Cid >>")));
    // The kick editor pre-fills a default reason. The typed reason goes to field 9 and is sent
    // with answer name 11.
    std::vector<bytes> reason = menu_answer(ann, {0, 3, 0, 0});
    EXPECT_TRUE(has(reason, packet_menu_text(2, 1, 2, "Kick Reason")));
    EXPECT_TRUE(has(reason, packet_menu_input(4, 4, 5, 9, 0, 30, 80, "Inappropriate behavior")));
    (void)menu_answer(ann, answer_text(0, 9, 0, 0, "spamming the chat"));
    std::vector<bytes> kicked = menu_answer(ann, {0, 11, 0, 0});
    EXPECT_EQ(kicked, std::vector<bytes>{whole(packet_menu_reset(0, 0, 0, 0))});
    std::optional<bytes> disconnect = cid.wait_for(PACKET_DISCONNECT, WAIT);
    ASSERT_TRUE(disconnect.has_value());
    std::string kick_text = "Kicked: spamming the chat";
    // The disconnect payload is two leading bytes followed by "Kicked: " and the typed reason.
    bytes kick_payload = {5, 0};
    kick_payload.insert(kick_payload.end(), kick_text.begin(), kick_text.end());
    EXPECT_EQ(*disconnect, kick_payload);
    EXPECT_TRUE(player_wait_for_chat(ann, "You have kicked Cid.", WAIT));
    EXPECT_EQ(server.stop(), 1);
}

TEST(MenusE2E, AnOwnerRenamesTheServerThroughTheConfigurationMenu) {
    server_process server(menus_options());
    ASSERT_TRUE(menus_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob;
    ASSERT_TRUE(player_join(server, olga, "Olga", OLGA_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();

    (void)menu_key(olga);
    std::vector<bytes> general = menu_answer(olga, {0, 0, 6, 0});
    // The external address shows the loopback address and the port this run was given, so it is
    // built at run time.
    std::string address = "127.0.0.1:" + std::to_string(server.port());
    // The start-up adds the time it took to the restart dead time.
    std::string deadtime = console_value(server, "server.restart_deadtime");
    ASSERT_FALSE(deadtime.empty());
    // In this menu the text fields use answer names 1 to 7, the check boxes 8 to 13 and the
    // default-rank radios 14. The section tabs use 253, and Apply sends 254 as both name and
    // value.
    std::vector<bytes> expected = {
        whole(packet_menu_reset(0, 0, 0, 0)), // the server menu closes first
        whole(packet_menu_reset(0, 80, 24, 3)),
        whole(packet_menu_button(2, 0, 2, 253, 0, 8, 1, "General")),
        whole(packet_menu_button(3, 10, 2, 253, 1, 8, 0, "Ranks")),
        whole(packet_menu_button(4, 20, 2, 253, 2, 8, 0, "Maps")),
        whole(packet_menu_button(5, 30, 2, 253, 3, 8, 0, "Users")),
        whole(packet_menu_button(6, 70, 22, 254, 254, 0, 0, "Apply")),
        whole(packet_menu_text(1, 255, 0, "Server Config - General")),
        whole(packet_menu_text(10, 1, 4, "Server Name")),
        whole(packet_menu_input(11, 30, 4, 1, 200, 16, 32, "ZAV Map Server")),
        whole(packet_menu_text(12, 1, 6, "Connection Limit")),
        whole(packet_menu_input(13, 30, 6, 2, 0, 6, 6, "8")),
        whole(packet_menu_text(14, 1, 8, "Connection Timeout (seconds)")),
        whole(packet_menu_input(15, 30, 8, 3, 0, 6, 6, "1200")),
        whole(packet_menu_text(16, 1, 10, "AFK Timeout")),
        whole(packet_menu_input(17, 30, 10, 4, 0, 6, 6, "300")),
        whole(packet_menu_text(18, 1, 12, "External Address")),
        whole(packet_menu_input(19, 30, 12, 5, 0, 16, 255, address.c_str())),
        whole(packet_menu_text(20, 1, 14, "Restart Dead-Time")),
        whole(packet_menu_input(21, 30, 14, 6, 0, 6, 6, deadtime.c_str())),
        whole(packet_menu_text(22, 1, 16, "Minimum Client Version")),
        whole(packet_menu_input(23, 30, 16, 7, 0, 6, 6, "0")),
        whole(packet_menu_check(24, 1, 18, 8, 0, 0, "Allow Unauthenticated Connections")),
        whole(packet_menu_check(25, 1, 19, 9, 0, 0, "Disable Server List Update")),
        whole(packet_menu_check(26, 1, 20, 10, 0, 5, "Sync Configuration Changes")),
        whole(packet_menu_check(27, 1, 21, 11, 0, 5, "Pause Server on Exit")),
        whole(packet_menu_check(28, 1, 22, 12, 0, 0, "Use ANSI Codes in Console")),
        whole(packet_menu_check(29, 1, 23, 13, 0, 5, "Print Log File Entries to the Console")),
        whole(packet_menu_text(30, 65, 4, "Default Rank:")),
        whole(packet_menu_radio(31, 66, 5, 14, 0, 0, "twit")),
        whole(packet_menu_radio(32, 66, 6, 14, 1, 1, "guest")),
        whole(packet_menu_radio(33, 66, 7, 14, 2, 0, "member")),
        whole(packet_menu_radio(34, 66, 8, 14, 3, 0, "operator")),
        whole(packet_menu_radio(35, 66, 9, 14, 4, 0, "admin")),
    };
    EXPECT_EQ(general, expected);

    // Bad values: every broken rule is listed, and the menu stays.
    EXPECT_TRUE(menu_answer(olga, answer_text(0, 1, 200, 0, "abc")).empty());
    EXPECT_TRUE(menu_answer(olga, answer_text(0, 2, 0, 0, "0")).empty());
    // Apply checks every field and lists each broken rule in a message box. The configuration menu
    // stays open beneath it.
    std::vector<bytes> refused = menu_answer(olga, {0, 254, 254, 0});
    EXPECT_EQ(refused.at(0), whole(packet_menu_reset(0, 46, 7, 3)));
    EXPECT_TRUE(has(refused, packet_menu_text(1, 255, 0, "Server Configuration")));
    EXPECT_TRUE(has(refused, packet_menu_text(4, 1, 2, "* Server name must be at least 4 characters.")));
    EXPECT_TRUE(has(refused, packet_menu_text(5, 1, 3, "* Connection limit must between 1 and 254")));
    // Dismissing the message box redraws the configuration menu with the rejected text still in
    // the field.
    std::vector<bytes> back = menu_answer(olga, {0, 0, 0, 0}); // OK: the menu is drawn again
    EXPECT_TRUE(has(back, packet_menu_input(11, 30, 4, 1, 200, 16, 32, "abc")));

    // The console changes a setting meanwhile; Apply keeps it.
    ASSERT_TRUE(server.write_stdin("/set server.connection_timeout 900\n"));
    // The /echo line marks when the console has handled the /set, so the Apply that follows comes
    // after it. Apply then has to keep 900 instead of writing back the 1200 the menu was drawn
    // with.
    ASSERT_TRUE(server.write_stdin("/echo timeout set\n"));
    ASSERT_TRUE(server.wait_for_stdout("timeout set", WAIT));
    (void)menu_answer(olga, answer_text(0, 1, 200, 0, "Olga's Place"));
    (void)menu_answer(olga, answer_text(0, 2, 0, 0, "20"));
    std::vector<bytes> applied = menu_answer(olga, {0, 254, 254, 0});
    // Because the configuration menu was opened with the server menu closed, it leaves nothing
    // open behind it.
    EXPECT_TRUE(applied.empty()); // the menu was the only level: it is gone
    EXPECT_TRUE(received(olga, packet_server_name("Olga's Place")));
    EXPECT_EQ(bob.wait_for(PACKET_SERVER_NAME, WAIT), payload_of(packet_server_name("Olga's Place")));
    std::string saved = server.read_home_file("config.txt");
    // Saved settings are written as console lines ending in CR LF.
    EXPECT_NE(saved.find("/set server.name Olga's Place\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("/set server.connection_limit 20\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("/set server.connection_timeout 900\r\n"), std::string::npos) << saved;

    // With the sync switch cleared in the same Apply, config.txt is left as it was.
    (void)menu_key(olga);
    (void)menu_answer(olga, {0, 0, 6, 0});
    (void)menu_answer(olga, {0, 10, 0, 0});
    (void)menu_answer(olga, answer_text(0, 1, 200, 0, "Quiet Rename"));
    (void)menu_answer(olga, {0, 254, 254, 0});
    EXPECT_EQ(bob.wait_for(PACKET_SERVER_NAME, WAIT), payload_of(packet_server_name("Quiet Rename")));
    EXPECT_EQ(server.read_home_file("config.txt"), saved);
    EXPECT_EQ(server.stop(), 1);
}

// ---- Crafted answers --------------------------------------------------------------------------

namespace {

// Which menu the guest has open when the crafted answer arrives.
enum crafted_menu { NO_MENU, SERVER_MENU, PLAYER_MENU };

// Each case gives the name shown in failure traces, the menu Bob has open when the answer arrives,
// and the raw answer bytes.
struct crafted_case {
    const char *name;
    crafted_menu open;
    bytes payload;
};

std::vector<crafted_case> crafted_cases() {
    auto text = [](int menu, int name, int value, const std::string &t) {
        return answer_text(menu, name, value, 0, t);
    };
    // The cases cover owner-only actions (configuration, reload, shutdown), player entries and map
    // slots past what was drawn, and colours outside the chooser. They also send admin actions
    // from a guest's player menu, plus cut-short and oversized answers.
    return {
        {"server configuration tab", SERVER_MENU, {0, 0, 6, 0}},
        {"server configuration with no menu", NO_MENU, {0, 0, 6, 0}},
        {"reload", SERVER_MENU, {0, 6, 0, 0}},
        {"shutdown editor", SERVER_MENU, {0, 6, 1, 0}},
        {"shutdown now", SERVER_MENU, text(255, 6, 1, "0")},
        {"configuration field", SERVER_MENU, text(0, 1, 200, "Hacked")},
        {"apply", SERVER_MENU, {0, 254, 254, 0}},
        {"player entry past the list", SERVER_MENU, {0, 1, 5, 0}},
        {"player entry 200", SERVER_MENU, {0, 1, 200, 0}},
        {"player entry 255", SERVER_MENU, {0, 1, 255, 0}},
        {"unused map slot", SERVER_MENU, {0, 5, 63, 0}},
        {"map slot beyond the table", SERVER_MENU, {0, 5, 200, 0}},
        {"own map", SERVER_MENU, {0, 5, 0, 0}},
        {"colour 0", SERVER_MENU, text(255, 4, 3, std::string(1, '\0'))},
        {"colour 200", SERVER_MENU, text(255, 4, 3, "\xc8")},
        {"empty answer to the player menu", PLAYER_MENU, {0}},
        {"kick", PLAYER_MENU, text(255, 3, 0, "bye")},
        {"kick editor", PLAYER_MENU, {0, 3, 0, 0}},
        {"ban", PLAYER_MENU, text(255, 9, 0, "bye")},
        {"ban with no menu", NO_MENU, text(255, 9, 0, "bye")},
        {"rank change to operator", PLAYER_MENU, {0, 10, 1, 0, 3}},
        {"rank chooser", PLAYER_MENU, {0, 10, 0, 0}},
        {"rank change without a slot", PLAYER_MENU, {0, 10, 1, 0}},
        {"invite off an area map", PLAYER_MENU, {0, 6, 0, 0}},
        {"name only", SERVER_MENU, {255, 1}},
        {"one byte", SERVER_MENU, {255}},
        {"long shutdown text", SERVER_MENU, text(255, 6, 1, std::string(60000, '9'))},
    };
}

} // namespace

TEST(MenusE2E, CraftedAnswersFromAGuestChangeNothing) {
    server_process server(menus_options());
    ASSERT_TRUE(menus_start(server)) << server.stdout_text() << server.stderr_text();
    test_client olga, bob, cid;
    ASSERT_TRUE(player_join(server, olga, "Olga", OLGA_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, bob, "Bob", BOB_UID)) << server.log_text();
    ASSERT_TRUE(player_join(server, cid, "Cid", CID_UID)) << server.log_text();

    // Every frame from every case is pooled, so the title check afterwards covers all of them at
    // once.
    std::vector<bytes> seen; // every menu frame Bob was sent
    for (const crafted_case &c : crafted_cases()) {
        SCOPED_TRACE(c.name);
        // Dismissing first means each case starts with nothing open, whatever the previous case
        // left behind.
        std::vector<bytes> frames = menu_answer(bob, {}); // whatever was open closes
        if (c.open != NO_MENU)
            frames = menu_key(bob);
        if (c.open == PLAYER_MENU) {
            frames = menu_answer(bob, {0, 1, 1, 0});
            // Checking the exact guest menu confirms that the player-menu cases really hit a
            // guest's menu on Cid, not some other state.
            ASSERT_EQ(frames, guest_player_menu("Cid", false));
        }
        frames = menu_answer(bob, c.payload);
        seen.insert(seen.end(), frames.begin(), frames.end());
    }
    // None of these titles may reach Bob. Each belongs to a menu that only the owner or an admin
    // can open.
    for (const char *forbidden : {"Server Config - General", "Shutdown in how many seconds?", "Kick Reason",
                                  "Ban Reason", "Choose Rank"})
        for (const bytes &f : seen)
            EXPECT_EQ(std::string(f.begin(), f.end()).find(forbidden), std::string::npos) << forbidden;

    // Everybody is still here, on the same map, with the same ranks and settings.
    ASSERT_TRUE(player_say(cid, "still here"));
    EXPECT_TRUE(player_wait_for_chat(bob,
                                     "\x1b\x04"
                                     "Cid\x1b\x09:\x1b\x09 still here",
                                     WAIT));
    ASSERT_TRUE(player_say(bob, "me too"));
    EXPECT_TRUE(player_wait_for_chat(olga,
                                     "\x1b\x04"
                                     "Bob\x1b\x09:\x1b\x09 me too",
                                     WAIT));
    (void)menu_key(bob);
    EXPECT_EQ(menu_answer(bob, {0, 0, 4, 0}), settings_view(4, "", ENABLED, "<client default>"));
    // The final /echo marks that the console has answered all three queries before the output is
    // read.
    ASSERT_TRUE(server.write_stdin("/rank Cid\n/rank Bob\n/set server.name\n/echo checked\n"));
    ASSERT_TRUE(server.wait_for_stdout("checked", WAIT));
    std::string out = server.stdout_text();
    EXPECT_NE(out.find("Cid's rank is guest"), std::string::npos) << out;
    EXPECT_NE(out.find("Bob's rank is guest"), std::string::npos) << out;
    EXPECT_NE(out.find("server.name ZAV Map Server"), std::string::npos) << out;
    // Olga is in a position to see any kick, ban, map move, shutdown notice or reload message, so
    // none of these appearing on her side means no case triggered one.
    for (const char *text :
         {"has been kicked", "banned", "is switching from map", "Server will", "have been reloaded"})
        EXPECT_FALSE(zav_test::player_chat_has(olga, text)) << text;
    EXPECT_FALSE(cid.closed_by_server());
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 1);
}
