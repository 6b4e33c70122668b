// Kick, ban, IP ban, unban and rank change, in process: the operations themselves and the
// commands that reach them, with what each player is sent, the log and the files written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../server/packet_test_support.h"
#include "commands/command.h"
#include "commands/config.h"
#include "commands/console.h"
#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"

#include "support/temp_directory.h"

namespace {

// Tests kick, ban, IP ban, unban and rank change, both through the calls user_kick, user_ban,
// user_ipban and user_rank_change and through command lines run by command_proc. ModerationTest
// enters a fresh temporary directory and initializes log, maps, ranks, config and console there.
// It opens in-process sessions whose queued frames are decoded back into chat texts and packets
// for comparison. Stored users are appended to users/user.txt as 13 fields split by ", ", where
// field 7 is the banned flag and field 8 the last address, and record reads them back. TearDown
// closes every opened session, resets slot 0 and restores the saved globals.
std::string moderation_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void moderation_write(const std::string &path, const std::string &text) {
    // Truncating first means a file is replaced, not extended.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<uint8_t> moderation_payload(const packet_payload &packet) {
    // packet_bytes returns header plus payload; cutting the header off makes the result comparable
    // with a session frame's payload.
    std::vector<uint8_t> all = packet_test::packet_bytes(packet);
    return std::vector<uint8_t>(all.begin() + PACKET_HEADER_SIZE, all.end());
}

// The fields of a users/user.txt line (split at ", ").
std::vector<std::string> moderation_fields(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // When no further ", " is found the last field runs to the end of the line; two separators
        // in a row yield an empty field, which keeps a stored line at 13 fields.
        size_t comma = line.find(", ", start);
        fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    return fields;
}

class ModerationTest : public ::testing::Test {
  protected:
    // SetUp enters it before any relative path is used, and TearDown leaves it last.
    zav_test::temp_directory temp_;
    std::string directory;
    // These globals are saved here and put back in TearDown, so one test's settings do not carry
    // into the next.
    int saved_debug = 0;
    int saved_stdout = 0;
    config_struct saved_config{};
    // Every session made by player, closed in TearDown.
    std::vector<user_struct *> opened;

    void SetUp() override {
        ASSERT_TRUE(temp_.enter("zav_moderation_test"));
        directory = temp_.path();
        // The mkdir results are not checked; the log writes into logs and the user store into
        // users.
        mkdir("logs", 0700);
        mkdir("users", 0700);
        mkdir("maps", 0700);
        saved_debug = g_debug_mode;
        saved_stdout = g_print_to_stdout;
        saved_config = config;
        // With these off, a console kick that is refused prints nothing to the captured stdout.
        g_debug_mode = 0;
        g_print_to_stdout = 0;
        // The log is opened before the other subsystems are set up and closed after they are
        // reset; log_text reads logs/log.txt.
        log_open();
        map_initialize();
        rank_initialize();
        rank_use_internal_defaults();
        config_initialize();
        console_initialize();
    }

    void TearDown() override {
        for (user_struct *session : opened)
            packet_test::session_close(session);
        // Slot 0 is the console session the console tests pass as &user[0]; player never opens it,
        // so it is reset here instead of closed.
        user[0] = user_struct{};
        rank_initialize();
        map_initialize();
        config = saved_config;
        log_close();
        g_debug_mode = saved_debug;
        g_print_to_stdout = saved_stdout;
        EXPECT_TRUE(temp_.leave());
    }

    // An in-process player in `slot` holding `rank_name`.
    user_struct *player(int slot, const char *name, int uid, const char *rank_name, const char *address,
                        int mode = MODE_CONNECTED) {
        // The mode argument gives sessions that are not in the game, such as MODE_CONNECTING,
        // MODE_DISCONNECTING or MODE_SWITCHING_MAP.
        user_struct *session = packet_test::session_open(slot, mode);
        _strncpy(session->name, name, sizeof session->name);
        session->uid = uid;
        session->color = 3;
        session->skin_id = -1;
        session->map = &map_array[0];
        _strncpy(session->rank_name, rank_name, sizeof session->rank_name);
        // Both rank_name and rank_entry are set, since the rank change tests compare both.
        session->rank_entry = rank_find_struct_by_name(rank_name);
        _strncpy(session->ip_address, address, sizeof session->ip_address);
        for (int32_t &entry : session->ignore_list)
            entry = -1;
        opened.push_back(session);
        return session;
    }

    static std::vector<packet_test::frame> frames(const user_struct *session) {
        return packet_test::session_frames(session);
    }

    // The texts of the chat messages queued for the session (sender byte dropped).
    static std::vector<std::string> chats(const user_struct *session) {
        std::vector<std::string> out;
        for (const packet_test::frame &f : frames(session))
            if (f.type == PACKET_CHAT_MESSAGE && !f.payload.empty())
                out.emplace_back(f.payload.begin() + 1, f.payload.end());
        return out;
    }

    // The chat text as user_message sends it with these flags.
    static std::string chat(int flags, const std::string &text) {
        // user_message_color gives the byte that follows the escape for these flags.
        return std::string("\x1b") + static_cast<char>(user_message_color(flags)) + text;
    }

    static bool has_chat(const user_struct *session, int flags, const std::string &text) {
        for (const std::string &line : chats(session))
            if (line == chat(flags, text))
                return true;
        return false;
    }

    static bool has_frame(const user_struct *session, const packet_payload &packet) {
        // The expected packet is serialized, and any queued frame with the same type and payload
        // counts as a match.
        std::vector<uint8_t> payload = moderation_payload(packet);
        for (const packet_test::frame &f : frames(session))
            if (f.type == packet.type && f.payload == payload)
                return true;
        return false;
    }

    static int count_type(const user_struct *session, int type) {
        int count = 0;
        for (const packet_test::frame &f : frames(session))
            count += f.type == type;
        return count;
    }

    // Resetting output_length drops the queued output, so later checks see only new frames.
    static void clear_output(user_struct *session) { session->output_length = 0; }

    static std::string log_text() { return moderation_read("logs/log.txt"); }
    static bool log_has(const std::string &text) { return log_text().find(text) != std::string::npos; }

    // The users/user.txt line of a uid split into fields; empty when there is none.
    static std::vector<std::string> record(int uid) {
        std::string all = moderation_read("users/user.txt");
        // The trailing ", " keeps uid 20 from matching a line for 202, and rfind at 0 checks only
        // the start of the line.
        std::string head = std::to_string(uid) + ", ";
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find("\r\n", start);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(start, end - start);
            if (line.rfind(head, 0) == 0)
                return moderation_fields(line);
            // Lines end in \r\n, so the next line starts two characters on; a missing file reads
            // as empty and gives {}.
            start = end + 2;
        }
        return {};
    }

    // A stored user: uid, name, rank, colour 3, banned flag, last address.
    static void store(int uid, const char *name, const char *rank_name, int banned, const char *address) {
        // Appending lets several calls build a file of several users; every field except uid,
        // name, rank, banned flag and address has a fixed value.
        std::ofstream out("users/user.txt", std::ios::binary | std::ios::app);
        out << uid << ", " << name << ", " << rank_name << ", 3, 0x0x0x0x0, 0, , " << banned << ", " << address
            << ", 1700000000, 12, 3, 0\r\n";
    }

    // Runs a command line as the session typed it ("/" left off).
    static void run(user_struct *session, const std::string &line) { command_proc(session, line.c_str()); }
};

// Short names for the flag sets the answers are sent with.
constexpr int NOTICE = MESSAGE_NOTICE;
constexpr int NOTICE_BRIGHT = MESSAGE_NOTICE | MESSAGE_BRIGHT;
constexpr int SERVER_BRIGHT = MESSAGE_SERVER | MESSAGE_BRIGHT;

// ---- Kick ---------------------------------------------------------------------------------

TEST_F(ModerationTest, ModerationKickDisconnectsWithReasonFiveAndTellsEverybodyWhy) {
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");

    // 1 means the kick took place; the disconnect packet carries reason 5 and the reason after
    // "Kicked: ".
    EXPECT_EQ(user_kick(op, 202, "griefing the spawn"), 1);

    EXPECT_EQ(bob->current_mode, MODE_DISCONNECTING);
    EXPECT_TRUE(has_frame(bob, packet_disconnect(5, 0, "Kicked: griefing the spawn")));
    EXPECT_STREQ(bob->disconnect_message, "Bob has been kicked: griefing the spawn");
    EXPECT_TRUE(has_chat(op, NOTICE, "You have kicked Bob."));
    EXPECT_TRUE(log_has("Bob has been kicked: griefing the spawn (by Olga)"));
    // The actor stays in the game.
    EXPECT_EQ(op->current_mode, MODE_CONNECTED);
}

TEST_F(ModerationTest, ModerationKickOfAPlayerNotInTheGameIsRefused) {
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    user_struct *loading = player(2, "Bob", 202, "guest", "10.0.0.2", MODE_CONNECTING);

    // A session still connecting is treated like no session at all: both calls return -1, and each
    // sends the same notice.
    EXPECT_EQ(user_kick(op, 202, "x"), -1);
    EXPECT_EQ(user_kick(op, 999, "x"), -1);
    EXPECT_EQ(loading->current_mode, MODE_CONNECTING);
    EXPECT_EQ(chats(op), (std::vector<std::string>{chat(NOTICE, "That user does not appear to be connected."),
                                                   chat(NOTICE, "That user does not appear to be connected.")}));
}

// Equal or higher ranks are left alone without a word, whichever operation is tried.
TEST_F(ModerationTest, ModerationEqualOrHigherRankIsSilentlyUntouched) {
    struct case_t {
        const char *actor_rank;
        const char *target_rank;
    };
    // In each pair the target is at or above the actor; all three operations must return 0,
    // distinct from the -1 of a missing target, and queue no frame for either side.
    static const case_t cases[] = {{"operator", "admin"}, {"operator", "operator"}, {"admin", "admin"},
                                   {"admin", "owner"},    {"guest", "member"},      {"owner", "owner"}};
    using operation = int (*)(user_struct *, int, const char *);
    static const operation operations[] = {user_kick, user_ban, user_ipban};
    for (const case_t &c : cases) {
        for (operation op : operations) {
            SCOPED_TRACE(std::string(c.actor_rank) + " against " + c.target_rank);
            user_struct *actor = player(1, "Actor", 201, c.actor_rank, "10.0.0.1");
            user_struct *target = player(2, "Target", 202, c.target_rank, "10.0.0.2");
            EXPECT_EQ(op(actor, 202, "because"), 0);
            EXPECT_EQ(target->current_mode, MODE_CONNECTED);
            EXPECT_EQ(target->banned, 0);
            EXPECT_STREQ(target->disconnect_message, "");
            EXPECT_TRUE(frames(actor).empty());
            EXPECT_TRUE(frames(target).empty());
            // Closing inside the loop frees slots 1 and 2 for the next run.
            packet_test::session_close(actor);
            packet_test::session_close(target);
        }
    }
    // No operation got as far as writing the IP list or a user record.
    EXPECT_FALSE(std::filesystem::exists("ip_banned.txt"));
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

TEST_F(ModerationTest, ModerationConsoleOutranksEveryoneButItself) {
    user_struct *owner = player(1, "Olga", 201, "owner", "10.0.0.1");
    // The console's answers go to stdout, so stdout is captured around each call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(user_kick(&user[0], 201, "maintenance"), 0); // the owner's level equals the console's
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(owner->current_mode, MODE_CONNECTED);
    EXPECT_EQ(printed, "");

    user_struct *admin = player(2, "Adam", 202, "admin", "10.0.0.2");
    testing::internal::CaptureStdout();
    // An admin ranks below the console, so this kick goes through and the log names console as the
    // actor.
    EXPECT_EQ(user_kick(&user[0], 202, "maintenance"), 1);
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(admin->current_mode, MODE_DISCONNECTING);
    EXPECT_NE(printed.find("You have kicked Adam."), std::string::npos) << printed;
    EXPECT_TRUE(log_has("Adam has been kicked: maintenance (by console)"));
}

// ---- Ban ----------------------------------------------------------------------------------

TEST_F(ModerationTest, ModerationBanOfAPlayerInTheGameDisconnectsMarksAndSaves) {
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");

    // A ban uses reason 6, with two blanks after "Banned!" in its text.
    EXPECT_EQ(user_ban(admin, 202, "spam bot"), 1);

    EXPECT_EQ(bob->current_mode, MODE_DISCONNECTING);
    EXPECT_TRUE(has_frame(bob, packet_disconnect(6, 0, "Banned!  spam bot")));
    EXPECT_STREQ(bob->disconnect_message, "Bob has been banned!  spam bot");
    EXPECT_EQ(bob->banned, 1);
    EXPECT_TRUE(has_chat(admin, NOTICE, "Bob has been banned"));
    EXPECT_TRUE(log_has("Adam banned Bob: spam bot"));
    // No users/user.txt existed before; the ban writes Bob's line with the flag in field 7 and his
    // session address in field 8.
    std::vector<std::string> line = record(202);
    ASSERT_EQ(line.size(), 13u);
    EXPECT_EQ(line[1], "Bob");
    EXPECT_EQ(line[7], "1");
    EXPECT_EQ(line[8], "10.0.0.2");
}

TEST_F(ModerationTest, ModerationBanOfAnAbsentUserMarksTheRecordAndKeepsTheRest) {
    store(300, "Carol", "member", 0, "192.168.5.5");
    store(301, "Dave", "guest", 0, "192.168.5.6");
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");

    // Carol has no session, so only her stored line changes, and the operator gets no disconnect.
    EXPECT_EQ(user_ban(op, 300, "griefing"), 1);

    EXPECT_TRUE(has_chat(op, NOTICE, "Carol has been banned"));
    EXPECT_EQ(count_type(op, PACKET_DISCONNECT), 0);
    std::vector<std::string> carol = record(300);
    ASSERT_EQ(carol.size(), 13u);
    EXPECT_EQ(carol[1], "Carol");
    EXPECT_EQ(carol[2], "member");
    EXPECT_EQ(carol[7], "1");
    // The stored address stays, so newcomers from it are still recognised.
    EXPECT_EQ(carol[8], "192.168.5.5");
    EXPECT_EQ(carol[9], "1700000000");
    EXPECT_EQ(carol[10], "12");
    // Dave's line, next to Carol's, keeps its flag at 0.
    EXPECT_EQ(record(301)[7], "0");
    // The address of a banned record counts as banned for user_ip_is_banned, here called with no
    // session.
    EXPECT_EQ(user_ip_is_banned(nullptr, "192.168.5.5"), 1);

    // The record now refuses the next login.
    auto session = std::make_unique<user_struct>();
    // user_record_load finds uid 300, returns 1 and copies the banned flag into the fresh session.
    EXPECT_EQ(user_record_load(session.get(), 300), 1);
    EXPECT_EQ(session->banned, 1);
}

TEST_F(ModerationTest, ModerationBanWithoutRecordOrWithoutUidChangesNothing) {
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    // A uid with neither session nor record returns -1, with the same bright notice rank changes
    // send.
    EXPECT_EQ(user_ban(op, 777, "x"), -1);
    EXPECT_EQ(chats(op), std::vector<std::string>{chat(NOTICE_BRIGHT, "Unable to change rank")});
    clear_output(op);
    // A uid of 0 or below returns 0 and sends nothing.
    EXPECT_EQ(user_ban(op, 0, "x"), 0);
    EXPECT_EQ(user_ban(op, -3, "x"), 0);
    EXPECT_TRUE(frames(op).empty());
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

// A second session of the banned user (here one switching maps, which the in-game search does
// not see) would save its own unbanned copy when it ends; it is banned and sent away too.
TEST_F(ModerationTest, ModerationBanReachesTheUsersOtherSessions) {
    store(300, "Carol", "guest", 0, "192.168.5.5");
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    user_struct *switching = player(2, "Carol", 300, "guest", "192.168.5.5", MODE_SWITCHING_MAP);

    // The switching session is outside the in-game search, yet it is banned, sent the same
    // disconnect, and the record is marked.
    EXPECT_EQ(user_ban(op, 300, "griefing"), 1);
    EXPECT_EQ(switching->banned, 1);
    EXPECT_EQ(switching->current_mode, MODE_DISCONNECTING);
    EXPECT_TRUE(has_frame(switching, packet_disconnect(6, 0, "Banned!  griefing")));
    EXPECT_EQ(record(300)[7], "1");
}

// ---- IP ban -------------------------------------------------------------------------------

TEST_F(ModerationTest, ModerationIpBanDisconnectsEveryoneFromTheAddressAndAppendsIt) {
    // The list's comment line and entry are kept, and the new address is appended after them.
    moderation_write("ip_banned.txt", "# banned addresses\r\n10.9.9.9\r\n");
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.7");
    user_struct *twin = player(3, "Twin", 203, "member", "10.0.0.7");
    user_struct *loading = player(4, "Late", 204, "guest", "10.0.0.7", MODE_CONNECTING);
    user_struct *leaving = player(5, "Gone", 205, "guest", "10.0.0.7", MODE_DISCONNECTING);
    user_struct *other = player(6, "Eve", 206, "guest", "10.0.0.70");

    EXPECT_EQ(user_ipban(admin, 202, "ban evasion"), 1);

    // Bob, the named target, gets the reason; the others at his address get a fixed text.
    EXPECT_TRUE(has_frame(bob, packet_disconnect(6, 0, "Banned! ban evasion")));
    EXPECT_STREQ(bob->disconnect_message, "Bob has been IP banned: ban evasion");
    EXPECT_EQ(bob->current_mode, MODE_DISCONNECTING);
    // Sessions from the address are sent away whether they are connected or still connecting.
    for (user_struct *same : {twin, loading}) {
        EXPECT_EQ(same->current_mode, MODE_DISCONNECTING) << same->name;
        EXPECT_TRUE(has_frame(same, packet_disconnect(6, 0, "You have been banned!"))) << same->name;
    }
    // A session already disconnecting is sent nothing more.
    EXPECT_EQ(count_type(leaving, PACKET_DISCONNECT), 0);
    EXPECT_EQ(other->current_mode, MODE_CONNECTED);
    EXPECT_EQ(count_type(other, PACKET_DISCONNECT), 0);
    EXPECT_EQ(admin->current_mode, MODE_CONNECTED);
    EXPECT_TRUE(has_chat(admin, NOTICE, "You have banned IP 10.0.0.7"));
    EXPECT_TRUE(log_has("Adam banned ip 10.0.0.7: ban evasion"));
    EXPECT_EQ(moderation_read("ip_banned.txt"), "# banned addresses\r\n10.9.9.9\r\n10.0.0.7\r\n");
    // The record is not marked: the address list alone keeps the address out.
    EXPECT_EQ(bob->banned, 0);
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

TEST_F(ModerationTest, ModerationIpBanCreatesTheListAndStillDisconnectsWhenItCannotWrite) {
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.7");
    // With no list file, the first ban creates it with one line.
    EXPECT_EQ(user_ipban(admin, 202, "first"), 1);
    EXPECT_EQ(moderation_read("ip_banned.txt"), "10.0.0.7\r\n");

    std::filesystem::remove("ip_banned.txt");
    // A directory at the list's path makes the append fail; the ban still returns 1 and
    // disconnects Carl, and only a log line records the failure.
    std::filesystem::create_directory("ip_banned.txt");
    user_struct *carl = player(3, "Carl", 203, "guest", "10.0.0.8");
    EXPECT_EQ(user_ipban(admin, 203, "second"), 1);
    EXPECT_EQ(carl->current_mode, MODE_DISCONNECTING);
    EXPECT_TRUE(log_has("Can't add [10.0.0.8] to [ip_banned.txt]: "));
    EXPECT_EQ(bob->current_mode, MODE_DISCONNECTING);
}

TEST_F(ModerationTest, ModerationIpBanNeedsThePlayerInTheGame) {
    store(300, "Carol", "guest", 0, "192.168.5.5");
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    // A stored record with an address is not enough: IP ban returns -1 for a user with no session
    // and writes no list.
    EXPECT_EQ(user_ipban(admin, 300, "x"), -1);
    EXPECT_TRUE(has_chat(admin, NOTICE, "That user does not appear to be connected."));
    EXPECT_FALSE(std::filesystem::exists("ip_banned.txt"));
}

// ---- Rank change --------------------------------------------------------------------------

TEST_F(ModerationTest, ModerationOperatorPromotesAGuestToMemberAndTheRecordFollows) {
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");

    // rank_id_by_name gives the level passed as the new rank.
    EXPECT_EQ(user_rank_change(op, 202, rank_id_by_name("member")), 1);

    EXPECT_STREQ(bob->rank_name, "member");
    EXPECT_EQ(bob->rank_entry, rank_find_struct_by_name("member"));
    EXPECT_TRUE(has_chat(bob, NOTICE, "Your rank has been changed to member."));
    EXPECT_TRUE(has_chat(op, NOTICE, "Bob's rank has been changed to member."));
    EXPECT_TRUE(log_has("Olga changed Bob's rank to member"));
    // Only the target gets an abilities packet, and only one.
    EXPECT_EQ(count_type(bob, PACKET_PLAYER_ABILITIES), 1);
    EXPECT_EQ(count_type(op, PACKET_PLAYER_ABILITIES), 0);
    std::vector<std::string> line = record(202);
    ASSERT_EQ(line.size(), 13u);
    EXPECT_EQ(line[2], "member");
}

TEST_F(ModerationTest, ModerationRankChangeRefusals) {
    struct case_t {
        const char *name;
        const char *actor_rank;
        const char *target_rank;
        const char *new_rank;
        int target_uid; // 0: the target player's own uid
        int flags;
        const char *answer;
    };
    // Each row must return 0 with exactly one notice; a rank change aimed at oneself uses the
    // bright flags and is refused even for the owner. A target_uid of 201 aims the change at the
    // actor's own uid.
    static const case_t cases[] = {
        {"operator cannot give admin", "operator", "guest", "admin", 0, NOTICE,
         "Your rank prevents you from promoting someone to that rank."},
        {"operator cannot give operator", "operator", "guest", "operator", 0, NOTICE,
         "Your rank prevents you from promoting someone to that rank."},
        {"admin cannot change an admin", "admin", "admin", "guest", 0, NOTICE,
         "Your rank prevents you from promoting someone to that rank."},
        {"operator cannot demote an admin", "operator", "admin", "guest", 0, NOTICE,
         "Your rank prevents you from promoting someone to that rank."},
        {"member may not promote", "member", "guest", "guest", 0, NOTICE, "Your rank does not allow promoting."},
        {"own rank", "admin", "guest", "guest", 201, NOTICE_BRIGHT, "You cannot change your own rank."},
        {"own rank, even for the owner", "owner", "guest", "admin", 201, NOTICE_BRIGHT,
         "You cannot change your own rank."},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        user_struct *actor = player(1, "Actor", 201, c.actor_rank, "10.0.0.1");
        user_struct *target = player(2, "Target", 202, c.target_rank, "10.0.0.2");
        int uid = c.target_uid ? c.target_uid : 202;
        // Neither rank changes, and no record file appears.
        EXPECT_EQ(user_rank_change(actor, uid, rank_id_by_name(c.new_rank)), 0);
        EXPECT_EQ(chats(actor), std::vector<std::string>{chat(c.flags, c.answer)});
        EXPECT_STREQ(target->rank_name, c.target_rank);
        EXPECT_STREQ(actor->rank_name, c.actor_rank);
        EXPECT_TRUE(frames(target).empty());
        packet_test::session_close(actor);
        packet_test::session_close(target);
    }
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

// The level can come from a client's menu answer: only a rank in use can be given.
TEST_F(ModerationTest, ModerationRankChangeToALevelThatIsNoRankIsRefused) {
    user_struct *owner = player(1, "Olga", 201, "owner", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");
    // None of these four levels is a rank in use here, so each returns 0 and Bob stays a guest.
    for (int level : {-1, 9, 16, 200}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(user_rank_change(owner, 202, level), 0);
        EXPECT_STREQ(bob->rank_name, "guest");
    }
    // The same call with a real rank's level succeeds, so the refusals came from the level alone.
    EXPECT_EQ(user_rank_change(owner, 202, rank_id_by_name("admin")), 1);
    EXPECT_STREQ(bob->rank_name, "admin");
}

TEST_F(ModerationTest, ModerationRankChangeOfAnAbsentUserRewritesOnlyItsRank) {
    store(300, "Carol", "guest", 0, "192.168.5.5");
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    // Only field 2 changes; the banned flag, the address and field 10 stay as stored.
    EXPECT_EQ(user_rank_change(admin, 300, rank_id_by_name("operator")), 1);
    EXPECT_EQ(chats(admin), std::vector<std::string>{chat(NOTICE, "Carol's rank has been changed to operator.")});
    std::vector<std::string> carol = record(300);
    ASSERT_EQ(carol.size(), 13u);
    EXPECT_EQ(carol[2], "operator");
    EXPECT_EQ(carol[7], "0");
    EXPECT_EQ(carol[8], "192.168.5.5");
    EXPECT_EQ(carol[10], "12");

    clear_output(admin);
    // No session and no record: -1, with the bright notice ban also sends.
    EXPECT_EQ(user_rank_change(admin, 999, rank_id_by_name("member")), -1);
    EXPECT_EQ(chats(admin), std::vector<std::string>{chat(NOTICE_BRIGHT, "Unable to change rank")});
}

// A session of the user that is not in the game saves its own copy when it ends; it takes the
// new rank too, so that save keeps the change.
TEST_F(ModerationTest, ModerationRankChangeReachesTheUsersOtherSessions) {
    store(300, "Carol", "guest", 0, "192.168.5.5");
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    user_struct *switching = player(2, "Carol", 300, "guest", "192.168.5.5", MODE_SWITCHING_MAP);
    EXPECT_EQ(user_rank_change(admin, 300, rank_id_by_name("member")), 1);
    EXPECT_STREQ(switching->rank_name, "member");
    EXPECT_EQ(switching->rank_entry, rank_find_struct_by_name("member"));
    // Taking the new rank does not change the switching session's mode.
    EXPECT_EQ(switching->current_mode, MODE_SWITCHING_MAP);
    EXPECT_EQ(record(300)[2], "member");
}

// A rank name longer than 24 characters is stored whole, so it still names the rank later.
TEST_F(ModerationTest, ModerationRankChangeKeepsALongRankNameWhole) {
    // rank_create returns the new rank's slot, which serves directly as the level.
    int slot = rank_create("moderator_of_the_northern_isles");
    ASSERT_GE(slot, 0);
    user_struct *owner = player(1, "Olga", 201, "owner", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");
    EXPECT_EQ(user_rank_change(owner, 202, slot), 1);
    // The 31-character name is kept in full in the session and in field 2 of the record.
    EXPECT_STREQ(bob->rank_name, "moderator_of_the_northern_isles");
    EXPECT_EQ(record(202)[2], "moderator_of_the_northern_isles");
}

// ---- Commands -----------------------------------------------------------------------------

TEST_F(ModerationTest, ModerationCommandUsageTexts) {
    struct case_t {
        const char *line;
        int flags;
        const char *answer;
    };
    // A reason made only of blanks counts as none, so "kick Bob   " gets the usage text; usage
    // answers are bright, unknown names plain, and a known user with an unknown rank gets an
    // answer of its own.
    static const case_t cases[] = {
        {"kick", NOTICE_BRIGHT, "usage: kick <name> reason ..."},
        {"kick Bob", NOTICE_BRIGHT, "usage: kick <name> reason ..."},
        {"kick Bob   ", NOTICE_BRIGHT, "usage: kick <name> reason ..."},
        {"ban Bob", NOTICE_BRIGHT, "usage: ban <name> reason ..."},
        {"ipban Bob", NOTICE_BRIGHT, "usage: ipban <name> reason ..."},
        {"unban", NOTICE_BRIGHT, "usage: unban <name>"},
        {"kick Nobody being rude", NOTICE, "Nobody does not appear to be a user; did you spell it correctly?"},
        {"ban Nobody being rude", NOTICE, "Nobody does not appear to be a user; did you spell it correctly?"},
        {"ipban Nobody being rude", NOTICE, "Nobody does not appear to be a user; did you spell it correctly?"},
        {"unban Nobody", NOTICE, "Nobody does not appear to be a user; did you spell it correctly?"},
        {"rank Nobody", NOTICE, "Nobody does not appear to be a user; did you spell it correctly?"},
        {"rank Nobody member", NOTICE, "Nobody does not appear to be a user; did you spell it correctly?"},
        {"rank Bob wizard", NOTICE, "rank wizard does not exist"},
    };
    // Only the owner may use /ipban with the built-in ranks.
    user_struct *owner = player(1, "Olga", 201, "owner", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.line);
        clear_output(owner);
        run(owner, c.line);
        std::vector<std::string> lines = chats(owner);
        ASSERT_EQ(lines.size(), 2u); // the command echo, then the answer
        EXPECT_EQ(lines[1], chat(c.flags, c.answer));
    }
    // None of these lines kicks Bob.
    EXPECT_EQ(bob->current_mode, MODE_CONNECTED);
}

TEST_F(ModerationTest, ModerationCommandsNeedTheRank) {
    user_struct *guest = player(1, "Gus", 201, "guest", "10.0.0.1");
    player(2, "Bob", 202, "guest", "10.0.0.2");
    // A guest is refused each of the five commands with the same text, after the echo.
    for (const char *line : {"kick Bob x", "ban Bob x", "ipban Bob x", "unban Bob", "rank Bob member"}) {
        SCOPED_TRACE(line);
        clear_output(guest);
        run(guest, line);
        std::vector<std::string> lines = chats(guest);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], chat(NOTICE, "You do not have sufficient rank to use that command."));
    }
}

TEST_F(ModerationTest, ModerationKickCommandResolvesTheNameAndKeepsTheWholeReason) {
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");
    // The lower-case name finds Bob; the blanks after the name and at the end are dropped, while
    // the double blank inside the reason stays.
    run(op, "kick bob  spamming  the chat ");
    EXPECT_TRUE(has_frame(bob, packet_disconnect(5, 0, "Kicked: spamming  the chat")));
    EXPECT_TRUE(has_chat(op, NOTICE, "You have kicked Bob."));
}

TEST_F(ModerationTest, ModerationBanAndUnbanCommandsThroughTheRecord) {
    store(300, "Carol", "guest", 0, "192.168.5.5");
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    // The ban command marks field 7 of Carol's stored line.
    run(op, "ban carol griefing");
    EXPECT_EQ(record(300)[7], "1");
    EXPECT_TRUE(has_chat(op, NOTICE, "Carol has been banned"));

    clear_output(op);
    run(op, "unban Carol");
    // unban answers with the server flags, clears field 7 and keeps the address.
    EXPECT_TRUE(has_chat(op, SERVER_BRIGHT, "Carol has been unbanned"));
    std::vector<std::string> carol = record(300);
    EXPECT_EQ(carol[7], "0");
    EXPECT_EQ(carol[8], "192.168.5.5");

    clear_output(op);
    run(op, "unban Carol");
    // A second unban finds the flag already clear.
    EXPECT_TRUE(has_chat(op, SERVER_BRIGHT, "Carol is not banned."));
}

TEST_F(ModerationTest, ModerationUnbanOfAnIpBannedPlayerLeavesTheAddressBlocked) {
    // A stored record for Bob lets unban find him after the IP ban.
    store(202, "Bob", "guest", 0, "10.0.0.7");
    user_struct *admin = player(1, "Olga", 201, "owner", "10.0.0.1");
    player(2, "Bob", 202, "guest", "10.0.0.7");
    // IP ban leaves the record unmarked, so the later unban finds nothing to clear.
    run(admin, "ipban Bob evasion");
    ASSERT_EQ(moderation_read("ip_banned.txt"), "10.0.0.7\r\n");

    clear_output(admin);
    run(admin, "unban Bob");
    EXPECT_TRUE(has_chat(admin, SERVER_BRIGHT, "Bob is not banned."));
    // The address line stays and in_list still finds it, so unban leaves the IP list as it is.
    EXPECT_EQ(moderation_read("ip_banned.txt"), "10.0.0.7\r\n");
    EXPECT_EQ(in_list("10.0.0.7", USER_IP_BAN_FILE), 1);
}

TEST_F(ModerationTest, ModerationUnbanOfAPlayerWithoutRecord) {
    user_struct *admin = player(1, "Adam", 201, "admin", "10.0.0.1");
    player(2, "Bob", 202, "guest", "10.0.0.2"); // in the game, never saved
    run(admin, "unban bob");
    // The answer uses the name as typed, and no record file is created.
    EXPECT_TRUE(has_chat(admin, SERVER_BRIGHT, "bob's record is missing.  I smell a conspiracy!"));
    EXPECT_FALSE(std::filesystem::exists("users/user.txt"));
}

TEST_F(ModerationTest, ModerationRankShowForms) {
    store(300, "Carol", "member", 0, "192.168.5.5");
    // A line with uid -5 still names Ghost, yet it yields the "could not be located" answer.
    store(-5, "Ghost", "guest", 0, "192.168.5.6");
    user_struct *op = player(1, "Olga", 201, "operator", "10.0.0.1");
    player(2, "Bob", 202, "admin", "10.0.0.2");
    struct case_t {
        const char *line;
        std::string answer;
    };
    // Each rank name follows its own escape pair; "console" is answered as owner with no session
    // or record behind it.
    const case_t cases[] = {
        {"rank bob", "Bob's rank is \x1b"
                     "5admin"},
        {"rank Carol", "Carol's rank is \x1b"
                       "3member"},
        {"rank console", std::string("console's rank is \x1b\x01owner")},
        {"rank Ghost", "A user record for Ghost could not be located."},
        {"rank Nobody", "Nobody does not appear to be a user; did you spell it correctly?"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.line);
        clear_output(op);
        run(op, c.line);
        std::vector<std::string> lines = chats(op);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], chat(NOTICE, c.answer));
    }
}

TEST_F(ModerationTest, ModerationRankCommandFromTheConsole) {
    user_struct *bob = player(2, "Bob", 202, "guest", "10.0.0.2");
    testing::internal::CaptureStdout();
    // Extra blanks around the name and the rank are accepted; the console's confirmation goes to
    // stdout, while Bob gets his notice in the game.
    run(&user[0], "rank  Bob   admin ");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(bob->rank_name, "admin");
    EXPECT_TRUE(has_chat(bob, NOTICE, "Your rank has been changed to admin."));
    EXPECT_NE(printed.find("Bob's rank has been changed to admin."), std::string::npos) << printed;
    EXPECT_TRUE(log_has("console changed Bob's rank to admin"));
}

} // namespace
