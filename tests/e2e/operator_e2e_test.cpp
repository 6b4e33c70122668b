// Running the real server as its operator: an owner (a name in owner.txt, signed login) and the
// console's standard input use the slash commands; a guest is held to its rank. Covers help,
// refusals, /set on every family of variables, /echo, the configuration written at exit and
// run again by a fresh server, and moving a player between two maps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "server/packet.h"
#include "server/packet_test_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using zav_test::server_process;
using zav_test::test_client;

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using operator_clock = std::chrono::steady_clock;

// Seconds each wait may take in all; operator_wait turns this into a single deadline per call.
constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds
constexpr const char *OWNER = "Boss";
constexpr int OWNER_UID = 7001;
constexpr const char *GUEST = "Visitor";
constexpr int GUEST_UID = 7002;
// The chat line a player gets when a command is beyond its rank; the refusal checks match it
// exactly.
constexpr const char *REFUSED = "You do not have sufficient rank to use that command.";

// Seconds left until `deadline`, never below 0.001. Receive is therefore never handed a zero or
// negative timeout, even after the deadline has passed.
double operator_left(operator_clock::time_point deadline) {
    double left = std::chrono::duration<double>(deadline - operator_clock::now()).count();
    return left > 0 ? left : 0.001;
}

// A chat line as the player reads it: the colour head of the message class left off.
std::string operator_line_text(const zav_test::frame &f) {
    // Non-chat frames and empty payloads read as "", so they never equal an awaited line.
    // Otherwise byte 0 is dropped, then a leading two-byte pair that starts with 0x1b. For
    // example, payload {k, 0x1b, c, 'h', 'i'} gives "hi".
    if (f.type != PACKET_CHAT_MESSAGE || f.payload.size() < 1)
        return {};
    std::string text(f.payload.begin() + 1, f.payload.end());
    if (text.size() >= 2 && text[0] == '\x1b')
        text.erase(0, 2);
    return text;
}

// packet_bytes gives the packet as sent, header included. Dropping PACKET_HEADER_SIZE bytes leaves
// what a received frame holds in `payload`, so the two can be compared byte for byte.
std::vector<uint8_t> operator_payload(const packet_payload &packet) {
    std::vector<uint8_t> all = packet_test::packet_bytes(packet);
    return std::vector<uint8_t>(all.begin() + PACKET_HEADER_SIZE, all.end());
}

// Receives until a frame satisfying `match` arrives (frames already received count); true when
// one did within WAIT.
template <typename Match> bool operator_wait(test_client &client, Match match) {
    // Frames already in `received` are checked first, so a reply that came in before the wait
    // began still counts.
    for (const zav_test::frame &f : client.received)
        if (match(f))
            return true;
    // One deadline covers the whole wait, and each receive gets only the time that is left.
    // Unrelated frames therefore cannot stretch the wait past WAIT.
    operator_clock::time_point deadline =
        operator_clock::now() + std::chrono::seconds(static_cast<int>(WAIT));
    while (operator_clock::now() < deadline) {
        std::optional<zav_test::frame> f = client.receive(operator_left(deadline));
        // A receive that times out or fails ends the wait at once.
        if (!f)
            return false;
        if (match(*f))
            return true;
    }
    return false;
}

// Waits for a chat line that reads exactly `text`.
bool operator_wait_line(test_client &client, const std::string &text) {
    // The comparison is equality after operator_line_text strips the head, so a line that merely
    // contains `text` does not match.
    return operator_wait(client, [&](const zav_test::frame &f) { return operator_line_text(f) == text; });
}

// Waits for the frame `packet` exactly.
bool operator_wait_packet(test_client &client, const packet_payload &packet) {
    // The expected payload is built once, outside the lambda. A frame matches only with the same
    // type and exactly these bytes.
    std::vector<uint8_t> payload = operator_payload(packet);
    return operator_wait(
        client, [&](const zav_test::frame &f) { return f.type == packet.type && f.payload == payload; });
}

// Types a command as the player and forgets what arrived before it.
void operator_command(test_client &client, const std::string &line) {
    // Clearing first means the waits that follow see only frames that arrived after this command.
    client.received.clear();
    // On failure, ASSERT_TRUE inside a void helper returns from the helper only; the calling test
    // keeps running.
    ASSERT_TRUE(zav_test::player_say(client, "/" + line));
}

// Types a command and waits for each answer line in turn; false (with what arrived) otherwise.
::testing::AssertionResult operator_answers(test_client &client, const std::string &line,
                                            const strings &answers) {
    // Each answer's wait rescans everything received since the command, so a line that arrived
    // earlier also satisfies a later answer. With an empty list the command is only sent and
    // success is returned.
    client.received.clear();
    if (!zav_test::player_say(client, "/" + line))
        return ::testing::AssertionFailure() << "could not send " << line;
    for (const std::string &answer : answers) {
        if (!operator_wait_line(client, answer)) {
            ::testing::AssertionResult failure = ::testing::AssertionFailure();
            failure << "/" << line << ": no line [" << answer << "]; received:";
            // On failure every chat line received since the command is listed, to show what the
            // server said instead.
            for (const zav_test::frame &f : client.received)
                if (f.type == PACKET_CHAT_MESSAGE)
                    failure << "\n  [" << operator_line_text(f) << "]";
            return failure;
        }
    }
    return ::testing::AssertionSuccess();
}

server_process::options operator_options() {
    server_process::options settings;
    // The console-command tests need this pipe to the server's standard input.
    settings.stdin_pipe = true;
    return settings;
}

void operator_write_owner_list(const server_process &server) {
    std::ofstream out(server.home() + "/owner.txt", std::ios::binary);
    // The leading # line is part of the fixture; the first test checks that the owner is still
    // recognised with it present.
    out << "# the operators of this test\r\n" << OWNER << "\r\n";
}

// The value of the "/set <name> <value>" line of a configuration script, or "".
std::string operator_config_value(const std::string &config, const std::string &name) {
    // The trailing space stops a longer name with the same start from matching, and only the first
    // occurrence is used. For example, "/set server.announce_server 1\r\n" gives "1". With no CRLF
    // after it, substr takes the rest of the text.
    std::string head = "/set " + name + " ";
    size_t at = config.find(head);
    if (at == std::string::npos)
        return {};
    size_t end = config.find("\r\n", at);
    return config.substr(at + head.size(), end - at - head.size());
}

// The help listing of a rank that may use every command: all names in table order.
std::string operator_all_commands() {
    // Every name, the last one included, is followed by ", ", which is the shape of the server's
    // listing. A guest's listing reads "Available commands: teleport, server, undo, ".
    std::string all = "Available commands: ";
    char name[COMMAND_NAME_SIZE];
    // command_list_name_get returns 0 for each index inside the table and something else past its
    // end, which stops the loop.
    for (int i = 0; command_list_name_get(i, name, sizeof name) == 0; i++)
        all += std::string(name) + ", ";
    return all;
}

} // namespace

TEST(E2EOperator, HelpListsOnlyWhatTheRankAllowsAndAGuestIsRefused) {
    server_process server;
    operator_write_owner_list(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client owner, guest;
    ASSERT_TRUE(zav_test::player_join(server, owner, OWNER, OWNER_UID)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, guest, GUEST, GUEST_UID)) << server.log_text();
    // The log names the owner with the uid it signed in with.
    EXPECT_NE(server.log_text().find("Owner connected; Boss (#7001)"), std::string::npos);

    // The owner's listing must equal the whole command table, in table order.
    EXPECT_TRUE(operator_answers(owner, "help", {operator_all_commands()}));
    EXPECT_TRUE(operator_answers(guest, "help", {"Available commands: teleport, server, undo, "}));

    // The refusal is followed by the command echoed back, which is checked in two pieces below.
    EXPECT_TRUE(operator_answers(guest, "set server.name Mine", {REFUSED}));
    EXPECT_TRUE(zav_test::player_chat_has(guest, "Command:"));
    EXPECT_TRUE(zav_test::player_chat_has(guest, " set server.name Mine"));
    EXPECT_TRUE(operator_answers(guest, "map_create --filename g.map", {REFUSED}));
    // Even /help on a command beyond the rank gets the refusal first, then the no-help line.
    EXPECT_TRUE(
        operator_answers(guest, "help kick", {REFUSED, "No help is available for that command (kick)."}));
    // The refused /set changed nothing.
    EXPECT_TRUE(operator_answers(owner, "set server.name", {"server.name ZAV Map Server"}));
    // The refused /map_create left no file behind.
    EXPECT_FALSE(fs::exists(server.home() + "/maps/g.map"));
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EOperator, SetReadsAndWritesEveryFamilyAndEchoExpandsTags) {
    server_process server(operator_options());
    operator_write_owner_list(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client owner;
    ASSERT_TRUE(zav_test::player_join(server, owner, OWNER, OWNER_UID)) << server.log_text();

    // Each family written by the owner over the wire and read back.
    static const struct {
        const char *variable;
        const char *value;
        const char *read_back;
    } cases[] = {
        {"server.name", "Operated  Server", "Operated  Server"},
        {"server.connection_timeout", "600", "600"},
        {"server.local_connections", "yes", "1"},
        {"console.nick", "Overseer", "Overseer"},
        {"console.anything", "ignored", ""},
        {"map.default.map.spawn_z", "21.5", "21.5"},
        {"map.default.map.minimum_build_rank_name", "member", "member"},
        {"map.default.map.sealevel", "12", "12"},
        {"rank.guest.can_fly", "0", "0"},
        {"rank.guest.color", "5", "53"},
        {"rank.guest.promote_to", "twit", "twit"},
        {"rank.guest.allowed_commands", "server, undo,", "server, undo, "},
        {"npc_type.zombie.speed", "2.5", "2.5"},
        {"npc_type.zombie.hitpoints", "40", "40"},
        {"npc_type.zombie.skin", "green", "green"},
    };
    // The zombie type must exist before its npc_type variables can be set; no answer is awaited.
    EXPECT_TRUE(operator_answers(owner, "npc_create_type zombie", {}));
    for (const auto &c : cases) {
        // The write and the read are separate commands, so the read-back line shows the stored
        // value rather than an echo of the write.
        operator_command(owner, std::string("set ") + c.variable + " " + c.value);
        EXPECT_TRUE(operator_answers(owner, std::string("set ") + c.variable,
                                     {std::string(c.variable) + " " + c.read_back}))
            << c.variable;
    }
    // The write of the double-spaced name also appears in the log.
    EXPECT_NE(server.log_text().find("command_set: server.name Operated  Server"), std::string::npos);

    // The scale of the owner's own map: clamped, and the players on it are told.
    operator_command(owner, "set map.default.map.scale 5");
    EXPECT_TRUE(operator_wait_packet(owner, packet_map_properties(0, 1.0)));
    EXPECT_TRUE(operator_wait_line(owner, "Map scale has been changed."));
    EXPECT_TRUE(operator_answers(owner, "set map.default.map.scale", {"map.default.map.scale 1"}));
    EXPECT_TRUE(server.wait_for_log(
        "command_map_create: map scale must be at no greater than 1.0.  Defaulting to 1.0", WAIT));

    // Every error of /set, as the player reads it.
    static const struct {
        const char *line;
        const char *said;
    } errors[] = {
        {"set server.bogus 1", "The /set command server.[bogus] is not valid"},
        {"set foo.bar 1", "The /set command [foo].[bar] is not valid"},
        {"set map.default 1",
         "The /set map requires a map name as well as the variable: /set map.something.something value"},
        {"set map.nowhere.scale 1", "There is no map called 'nowhere' loaded."},
        {"set map.default.map.bogus 1", "bogus is not a valid map variable."},
        {"set rank.guest 1",
         "The /set rank requires a rank name as well as the variable: /set rank.something.something value"},
        {"set rank.nobody.can_fly 1", "There is no rank called 'nobody'."},
        {"set rank.guest.bogus 1", "bogus is not a valid rank variable."},
        {"set npc_type.zombie 1", "The /set npc_type requires a npc type name as well as the variable: /set "
                                  "npc_type.something.something value"},
        {"set npc_type.ghost.speed 1", "There is no npc type called 'ghost'."},
        {"set npc_type.zombie.hunger 1", "hunger is not a valid npc type variable."},
        {"set nothing", "nothing: unknown variable"},
        {"set map.default", "Map variables require the following format: map.the_map_name.the_variable"},
        {"set rank.guest", "rank variables require the following format: rank.the_rank_name.the_variable"},
        {"set npc_type.zombie",
         "npc_type variables require the following format: npc_type.the_type.the_variable"},
    };
    // Each error line is checked on its own, with the buffer cleared before every command.
    for (const auto &e : errors)
        EXPECT_TRUE(operator_answers(owner, e.line, {e.said})) << e.line;

    // /echo replaces each tag by the variable's value, or by "?".
    EXPECT_TRUE(operator_answers(owner,
                                 "echo Welcome to ~server.name~! Rank colour ~rank.guest.color~, ~nothing~.",
                                 {"Welcome to Operated  Server! Rank colour 53, ?."}));
    // The console reads the same variables.
    ASSERT_TRUE(server.write_stdin("/echo console sees ~server.name~ as ~console.nick~\n"));
    EXPECT_TRUE(server.wait_for_stdout("console sees Operated  Server as Overseer", WAIT))
        << server.stdout_text();
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2EOperator, ConfigIsRewrittenAtExitAndRecreatesTheSameServer) {
    server_process first(operator_options());
    // The fixture config is read before start. Its announce_server value, whatever it is, goes
    // into the expected file unchanged.
    std::string fixture = first.read_home_file("config.txt");
    std::string announce_server = operator_config_value(fixture, "server.announce_server");
    ASSERT_FALSE(announce_server.empty()) << fixture;
    ASSERT_TRUE(first.start()) << first.stdout_text() << first.stderr_text();
    // Each newline in this single write is a separate console command. The final /list_maps is
    // there so the wait below has output to look for.
    ASSERT_TRUE(first.write_stdin("/set server.name Operated Server\n"
                                  "/set server.afk_timeout 90\n"
                                  "/set rank.guest.can_fly 0\n"
                                  "/set rank.guest.color 6\n"
                                  "/rank_create builder\n"
                                  "/set rank.builder.promote_to guest\n"
                                  "/set rank.builder.cuboid_volume_limit_meters 12.5\n"
                                  "/set rank.builder.allowed_commands join, map_load,\n"
                                  "/npc_create_type zombie\n"
                                  "/set npc_type.zombie.skin rotten\n"
                                  "/set npc_type.zombie.thing_type 1\n"
                                  "/set npc_type.zombie.hitpoints 30\n"
                                  "/set npc_type.zombie.defense 2\n"
                                  "/set npc_type.zombie.strength 3\n"
                                  "/set npc_type.zombie.attack_range 4\n"
                                  "/set npc_type.zombie.attack_chance 5\n"
                                  "/set npc_type.zombie.randomness 6\n"
                                  "/set npc_type.zombie.sight 7\n"
                                  "/set npc_type.zombie.speed 2.5\n"
                                  "/set npc_type.zombie.decay 0.25\n"
                                  "/map_create --dimensions 32x32x16x4 --filename second.map\n"
                                  "/map_load second.map\n"
                                  "/list_maps\n"));
    ASSERT_TRUE(first.wait_for_stdout("Map: second.map", WAIT)) << first.stdout_text();
    // The configuration file is written at this exit, and the expected text below is what it must
    // be, byte for byte.
    EXPECT_EQ(first.stop(), 1);

    // The port appears in server.external_address, so the second server reuses it to write the
    // same line.
    const std::string port = std::to_string(first.port());
    // Builds one rank's block of the saved file. promote_to is written only when given, can_build
    // is always 0, and can_chat, can_sonic_fly and can_noclip all take `chat`. A blank line closes
    // the block.
    auto rank = [](const std::string &name, const std::string &promote_to, const std::string &fly,
                   const std::string &volume, const std::string &size, const std::string &color,
                   const std::string &commands, const std::string &menus, const std::string &chat) {
        std::string text = "/rank_create " + name + "\r\n";
        if (!promote_to.empty())
            text += "/set rank." + name + ".promote_to " + promote_to + "\r\n";
        text += "/set rank." + name + ".can_chat " + chat + "\r\n";
        text += "/set rank." + name + ".can_build 0\r\n";
        text += "/set rank." + name + ".can_fly " + fly + "\r\n";
        text += "/set rank." + name + ".can_sonic_fly " + chat + "\r\n";
        text += "/set rank." + name + ".can_noclip " + chat + "\r\n";
        text += "/set rank." + name + ".cuboid_volume_limit_meters " + volume + "\r\n";
        text += "/set rank." + name + ".cuboid_size_limit_meters " + size + "\r\n";
        text += "/set rank." + name + ".color " + color + "\r\n";
        text += "/set rank." + name + ".allowed_commands " + commands + "\r\n";
        text += "/set rank." + name + ".allowed_menus " + menus + "\r\n";
        return text + "\r\n";
    };
    const std::string everyone = "ignore, teleport, tp, server, undo, ";
    const std::string staff = "ignore, teleport, tp, kick, ban, unban, rank, server, undo, ";
    const std::string menus = "my_settings, maps, connected_players, ";
    // The expected file: a fixed warning header, the server settings in fixed order, then ranks,
    // maps, NPC types and NPCs, each under its own heading, with every line ending in CRLF.
    std::string expected = "# Warning: This file is overwritten by the server when it saves\r\n"
                           "# configuration information.\r\n"
                           "# Refer to readme.txt for documentation.\r\n"
                           "# If you modify this file, do so while the server is not running.\r\n"
                           "\r\n"
                           "/set server.name Operated Server\r\n"
                           "/set server.external_address 127.0.0.1:" +
                           port +
                           "\r\n"
                           "/set server.connection_limit 8\r\n"
                           "/set server.connection_timeout 1200\r\n"
                           "/set server.afk_timeout 90\r\n"
                           "/set server.minimum_client_version 0\r\n"
                           "/set server.local_connections 0\r\n"
                           "/set server.announce_disabled 0\r\n"
                           "/set server.ansi 0\r\n"
                           "/set server.pause_exit 1\r\n"
                           "/set server.config_sync 1\r\n"
                           "/set server.announce_server " +
                           announce_server +
                           "\r\n"
                           // The test home switches the status page off; a setting beyond the
                           // fixed list is kept once it differs from its default.
                           "/set server.status_address off\r\n"
                           "\r\n"
                           "# Set up ranks\r\n"
                           "\r\n";
    expected += rank("twit", "", "1", "1", "0", "1", everyone, menus, "1");
    // The guest values set above are saved as can_fly 0 and colour 6.
    expected += rank("guest", "", "0", "9.144", "9.144", "6", everyone, menus, "1");
    expected += rank("member", "", "1", "914.4", "914.4", "3", everyone, menus, "1");
    expected += rank("operator", "member", "1", "1524", "4572", "4", staff, menus, "1");
    expected += rank("admin", "operator", "1", "1524", "4572", "5", staff, menus, "1");
    // The new rank keeps its volume of 12.5 and promotes to guest. Everything else not set is 0,
    // the menu list is empty, and its command list gains a ", " after the last name.
    expected += rank("builder", "guest", "0", "12.5", "0", "0", "join, map_load, ", "", "0");
    // Maps are saved in the order they were loaded. Speed is saved as 2.50, with two decimals,
    // while decay stays 0.25 as typed.
    expected += "\r\n# Maps to load\r\n\r\n"
                "/map_load default.map\r\n"
                "/map_load second.map\r\n"
                "\r\n# Set up npc types\r\n\r\n"
                "/npc_create_type zombie\r\n"
                "/set npc_type.zombie.skin rotten\r\n"
                "/set npc_type.zombie.thing_type 1\r\n"
                "/set npc_type.zombie.hitpoints 30\r\n"
                "/set npc_type.zombie.defense 2\r\n"
                "/set npc_type.zombie.strength 3\r\n"
                "/set npc_type.zombie.attack_range 4\r\n"
                "/set npc_type.zombie.attack_chance 5\r\n"
                "/set npc_type.zombie.randomness 6\r\n"
                "/set npc_type.zombie.sight 7\r\n"
                "/set npc_type.zombie.speed 2.50\r\n"
                "/set npc_type.zombie.decay 0.25\r\n"
                "\r\n# Set up npcs\r\n\r\n";
    std::string saved = first.read_home_file("config.txt");
    EXPECT_EQ(saved, expected);
    // The file the server replaced is kept as config.old, identical to the fixture.
    EXPECT_EQ(first.read_home_file("config.old"), fixture);

    // A fresh server running that file (with the map files and the palette) recreates the same
    // ranks, maps and NPC types, and so writes the same file again at its exit.
    server_process::options settings = operator_options();
    // With write_config off, the file written below serves as the second server's config.txt. The
    // same port keeps the external_address line the same.
    settings.write_config = false;
    settings.port = first.port();
    server_process second(settings);
    // The saved file loads default.map and second.map, so both map files and the textures
    // directory are copied over first.
    fs::copy(fs::path(first.home()) / "textures", fs::path(second.home()) / "textures",
             fs::copy_options::recursive);
    fs::create_directories(fs::path(second.home()) / "maps");
    for (const char *file : {"default.map", "second.map"})
        fs::copy_file(fs::path(first.home()) / "maps" / file, fs::path(second.home()) / "maps" / file);
    {
        // The inner scope closes the stream, flushing the file, before the server starts.
        std::ofstream out(second.home() + "/config.txt", std::ios::binary);
        out << saved;
    }
    ASSERT_TRUE(second.start()) << second.stdout_text() << second.stderr_text();
    // The absence of this message shows that the ranks came from the file.
    EXPECT_EQ(second.log_text().find("No ranks have been defined"), std::string::npos);
    ASSERT_TRUE(second.write_stdin("/set rank.builder.promote_to\n"
                                   "/set npc_type.zombie.sight\n"
                                   "/set rank.guest.color\n"
                                   "/list_maps\n"));
    EXPECT_TRUE(second.wait_for_stdout("rank.builder.promote_to guest", WAIT)) << second.stdout_text();
    EXPECT_TRUE(second.wait_for_stdout("npc_type.zombie.sight 7", WAIT)) << second.stdout_text();
    // Colour 6 in the file reads back as 54, just as colour 5 read back as 53 over the wire.
    EXPECT_TRUE(second.wait_for_stdout("rank.guest.color 54", WAIT)) << second.stdout_text();
    EXPECT_TRUE(second.wait_for_stdout("Map: default.map", WAIT)) << second.stdout_text();
    EXPECT_TRUE(second.wait_for_stdout("Map: second.map", WAIT)) << second.stdout_text();
    EXPECT_EQ(second.stop(), 1);
    // Run again from its own output, the server writes an identical file.
    EXPECT_EQ(second.read_home_file("config.txt"), expected);
}

TEST(E2EOperator, MapCreateLoadJoinAndUnloadMoveAPlayerBetweenTwoMaps) {
    server_process server(operator_options());
    operator_write_owner_list(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    test_client owner, guest;
    ASSERT_TRUE(zav_test::player_join(server, owner, OWNER, OWNER_UID)) << server.log_text();
    ASSERT_TRUE(zav_test::player_join(server, guest, GUEST, GUEST_UID)) << server.log_text();

    // The file is created in the maps directory of the server home.
    EXPECT_TRUE(
        operator_answers(owner, "map_create --dimensions 32x32x16x4 --filename second.map",
                         {"Map second.map has been created.  Use /map_load \"second.map\" to load it."}));
    EXPECT_TRUE(fs::exists(server.home() + "/maps/second.map"));
    // Creating a map under the same name again is refused.
    EXPECT_TRUE(operator_answers(owner, "map_create --dimensions 32x32x16x4 --filename second.map",
                                 {"Map file already exists.  Choose a different name."}));
    // A name with a path is refused, and no file appears one directory up.
    EXPECT_TRUE(
        operator_answers(owner, "map_create --dimensions 32x32x16x4 --filename ../outside.map",
                         {"map_create: [../outside.map] is not a valid map file name; give the name of a "
                          "file in the map directory, without a path."}));
    EXPECT_FALSE(fs::exists(server.home() + "/outside.map"));
    // Creating a map does not load it, so /join fails until /map_load.
    EXPECT_TRUE(operator_answers(owner, "join second.map", {"no map named second.map exists."}));
    // The single loaded map cannot be unloaded.
    EXPECT_TRUE(operator_answers(owner, "map_unload default.map", {"I can't unload the only loaded map."}));
    // A guest may not use /join.
    EXPECT_TRUE(operator_answers(guest, "join default.map", {REFUSED}));
    // No answer is awaited; the /list_maps on the next line shows that the load took effect.
    operator_command(owner, "map_load second.map");
    // Maps are listed in load order.
    EXPECT_TRUE(operator_answers(owner, "list_maps", {"Map: default.map", "Map: second.map"}));

    // The switch: the others hear of it, the player receives the second map's stream, and the
    // 'U' echo brings it into the game there.
    guest.received.clear();
    operator_command(owner, "join second.map");
    EXPECT_TRUE(operator_wait_line(owner, "Boss is switching from map default.map to second.map."));
    EXPECT_TRUE(operator_wait_line(guest, "Boss is switching from map default.map to second.map."));
    // The map-setup packet carries the dimensions given to /map_create.
    EXPECT_TRUE(operator_wait_packet(owner, packet_map_setup(32, 32, 16, 4)));
    EXPECT_TRUE(operator_wait_packet(owner, packet_ping_request(reinterpret_cast<const uint8_t *>("U"), 1)));
    // Answering the ping with 'U' completes the switch. The scale change below then reaches the
    // owner as a player in the game on the second map.
    ASSERT_TRUE(owner.send_frame(PACKET_PING_RESPONSE, {'U'}));
    // Only the players in the game on a map are told that its scale changed.
    EXPECT_TRUE(operator_answers(owner, "set map.second.map.scale 0.5", {"Map scale has been changed."}));
    // The new map's sealevel reads 4.
    EXPECT_TRUE(operator_answers(owner, "echo ~map.second.map.sealevel~", {"4"}));

    // Unloading the map from the console moves the player back to the first map.
    owner.received.clear();
    guest.received.clear();
    ASSERT_TRUE(server.write_stdin("/map_unload second.map\n/list_maps\n"));
    // The owner gets the first map's 64x64x32x16 setup back and must echo 'U' again to enter it.
    EXPECT_TRUE(operator_wait_packet(owner, packet_map_setup(64, 64, 32, 16)));
    EXPECT_TRUE(operator_wait_packet(owner, packet_ping_request(reinterpret_cast<const uint8_t *>("U"), 1)));
    ASSERT_TRUE(owner.send_frame(PACKET_PING_RESPONSE, {'U'}));
    // The guest, still on the first map, is told of the owner's return.
    EXPECT_TRUE(operator_wait_line(guest, "Player Boss has joined map default.map"));
    EXPECT_TRUE(server.wait_for_stdout("Map: default.map", WAIT)) << server.stdout_text();
    EXPECT_TRUE(operator_answers(owner, "list_maps", {"Map: default.map"}));
    // The owner is on the first map again, so the scale change is answered there too.
    EXPECT_TRUE(operator_answers(owner, "set map.default.map.scale 0.5", {"Map scale has been changed."}));
    // With second.map gone, default.map is once more the only map and cannot be unloaded.
    EXPECT_TRUE(operator_answers(owner, "map_unload default.map", {"I can't unload the only loaded map."}));
    EXPECT_EQ(server.stop(), 1);
    // The console listed the maps after the unload: the second one was gone.
    EXPECT_EQ(server.stdout_text().find("Map: second.map"), std::string::npos);
}
