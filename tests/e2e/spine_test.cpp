// The server process end to end: options, start-up, negotiation, framing, shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/test_client.h"

using zav_test::frame_encode;
using zav_test::full_type_selection;
using zav_test::server_process;
using zav_test::test_client;

namespace {

// Packet type numbers as these tests use them; AVAILABLE_PACKET_TYPES is the only frame a fresh
// connection receives before it sends anything.
constexpr int AVAILABLE_PACKET_TYPES = 0;
constexpr int SELECT_PACKET_TYPES = 1;
constexpr int PING_REQUEST = 2;
constexpr int PING_RESPONSE = 3;
constexpr int DISCONNECT = 7;
constexpr double WAIT = 30; // safety net only; every step normally takes milliseconds

// True only when stat succeeds and the entry is a directory; a missing path or a plain file gives
// false.
bool is_directory(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Little-endian, low byte first: 0x01020304 becomes {0x04, 0x03, 0x02, 0x01}.
std::vector<uint8_t> u32_bytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

} // namespace

// No config and no logs are written beforehand, so the home directory starts out holding only the
// binary. The last check shows that the refused option left it that way.
TEST(E2ESpine, UnknownOptionIsRefusedBeforeTouchingAnything) {
    server_process::options settings;
    settings.write_config = false;
    settings.create_logs = false;
    server_process server(settings);
    ASSERT_TRUE(server.start({"--bogus"}, false));
    // A refused option ends the process with status 1 and prints its message to stdout.
    EXPECT_EQ(server.wait_exit(WAIT), 1);
    EXPECT_EQ(server.stdout_text(), "--bogus is not a valid option.\n");
    EXPECT_EQ(server.home_entries(), std::vector<std::string>{server_process::binary_name});
}

TEST(E2ESpine, StartupCreatesDirectoriesLogsBannerAndListens) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    for (const char *directory : {"areas", "maps", "users", "logs", "lua", "private_mail"})
        EXPECT_TRUE(is_directory(server.home() + "/" + directory)) << directory;
    // The bit count is the pointer size times eight, so a build with 8-byte pointers must log
    // "64-bit".
    std::string banner = "ZAV Map Server, build #771, " + std::to_string(sizeof(void *) * 8) + "-bit";
    EXPECT_NE(server.log_text().find(banner), std::string::npos) << server.log_text();
    EXPECT_NE(server.stdout_text().find(" * * Type /quit and press ENTER to safely shutdown server * *\n"),
              std::string::npos);
    // Every test in this file expects stop() to report status 1 after an orderly shutdown.
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, BusyPortLeavesTheServerRunningOffline) {
    server_process first;
    ASSERT_TRUE(first.start());
    server_process::options settings;
    // The second server is given the port the first already holds, so its bind must fail.
    settings.port = first.port();
    server_process second(settings);
    ASSERT_TRUE(second.start({}, false));
    ASSERT_TRUE(second.wait_for_log("server.online: The server could not go online.  Check the console or log "
                                    "file for details.",
                                    WAIT))
        << second.log_text();
    // One entry is one line of the log: the line break inside the message is written as "\n".
    EXPECT_NE(
        second.log_text().find("The port " + std::to_string(first.port()) +
                               " may be in use by another program, or perhaps\\nyou have another server "
                               "running?\n"),
        std::string::npos)
        << second.log_text();
    // The bind failure goes to stderr, yet the process stays up without listening rather than
    // exiting.
    EXPECT_EQ(second.stderr_text(), "Unable to bind to address: Address already in use\n");
    EXPECT_TRUE(second.running());
    EXPECT_EQ(second.stop(), 1);
    EXPECT_EQ(first.stop(), 1);
}

TEST(E2ESpine, NewConnectionReceivesTheDefaultTypeSet) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client client;
        ASSERT_TRUE(client.connect(server.port()));
        auto types = client.wait_for(AVAILABLE_PACKET_TYPES, WAIT);
        ASSERT_TRUE(types);
        // The whole type set has a fixed length of 8192 bytes.
        ASSERT_EQ(types->size(), 8192u);
        // Only the first seven bytes carry set bits; the loop below requires every later byte to
        // be 0.
        const std::vector<uint8_t> head{0xFF, 0xDF, 0xFF, 0x3B, 0xFF, 0xEC, 0x03};
        EXPECT_EQ(std::vector<uint8_t>(types->begin(), types->begin() + 7), head);
        for (size_t i = 7; i < types->size(); i++)
            ASSERT_EQ((*types)[i], 0) << "byte " << i;
        // Nothing else may arrive before the client answers with its selection.
        ASSERT_EQ(client.received.size(), 1u);
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, SelectionLackingRequiredTypesIsDisconnected) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.wait_for(AVAILABLE_PACKET_TYPES, WAIT));
        std::vector<uint8_t> selection = full_type_selection();
        // Clearing two bits of byte 4 drops exactly two types. The refusal names them in this
        // order, each followed by ", ", including the last one.
        selection[4] &= static_cast<uint8_t>(~((1 << 5) | (1 << 6))); // no PACKET_MENU_INPUT, PACKET_MENU_BUTTON
        ASSERT_TRUE(client.send_frame(SELECT_PACKET_TYPES, selection));
        auto refusal = client.wait_for(DISCONNECT, WAIT);
        ASSERT_TRUE(refusal);
        std::string text = "Your client is missing the following required packet types: "
                           "PACKET_MENU_INPUT, PACKET_MENU_BUTTON, ";
        // The disconnect payload is the bytes 1 and 0 followed by the text, with no terminating
        // zero.
        std::vector<uint8_t> expected{1, 0};
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(*refusal, expected);
        // After the refusal the server closes the socket itself.
        EXPECT_TRUE(client.wait_closed(WAIT));
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, CompleteSelectionGetsTheEmptyMenuReset) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_TRUE(client.negotiate(full_type_selection(), WAIT));
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, FrameSplitAcrossSendsIsParsedWhole) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.negotiate(full_type_selection(), WAIT));
        const std::vector<uint8_t> payload{'s', 'p', 'l', 'i', 't', 0, 0xFF};
        std::vector<uint8_t> bytes = frame_encode(PING_REQUEST, payload);
        // Header in two pieces, then the payload byte by byte.
        for (size_t i = 0; i < bytes.size(); i++) {
            ASSERT_TRUE(client.send_raw(&bytes[i], 1));
            // Pausing between single-byte sends makes each byte likely to arrive in its own read,
            // so the server must keep a partial frame across reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        auto answer = client.wait_for(PING_RESPONSE, WAIT);
        ASSERT_TRUE(answer);
        // The payload holds a 0 and a 0xFF, so the echo must be byte-exact and must not stop at
        // the zero.
        EXPECT_EQ(*answer, payload);

        // An empty payload is dispatched as such.
        ASSERT_TRUE(client.send_frame(PING_REQUEST, {}));
        auto empty = client.wait_for(PING_RESPONSE, WAIT);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, BurstOfSmallFramesIsAnsweredCompletelyInOrder) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.negotiate(full_type_selection(), WAIT));
        // All 1000 frames go out in one send, so the server must cut many frames out of one read.
        constexpr uint32_t count = 1000;
        std::vector<uint8_t> burst;
        for (uint32_t i = 0; i < count; i++) {
            // The odd multiplier makes i * 2654435761 (mod 2^32) different for every i. For
            // example, i = 1 gives 0x9E3779B1, sent as B1 79 37 9E. A dropped, duplicated or
            // reordered answer therefore shows as a mismatch.
            std::vector<uint8_t> one = frame_encode(PING_REQUEST, u32_bytes(i * 2654435761u));
            burst.insert(burst.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(client.send_raw(burst));
        for (uint32_t i = 0; i < count; i++) {
            // Frames are taken one at a time in arrival order, so answer i must match request i.
            auto answer = client.receive(WAIT);
            ASSERT_TRUE(answer) << "answer " << i;
            ASSERT_EQ(answer->type, PING_RESPONSE) << "answer " << i;
            ASSERT_EQ(answer->payload, u32_bytes(i * 2654435761u)) << "answer " << i;
        }
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, SigtermExitsThroughTheOrderlyExit) {
    server_process server;
    ASSERT_TRUE(server.start());
    // The log lines checked below must all appear for the exit to count as orderly, not merely a
    // zero-free status.
    EXPECT_EQ(server.stop(), 1);
    std::string log = server.log_text();
    EXPECT_NE(log.find("server will shut down"), std::string::npos) << log;
    EXPECT_NE(log.find("Server exiting, saving maps.."), std::string::npos) << log;
    EXPECT_NE(log.find("Saving log file"), std::string::npos) << log;
    EXPECT_NE(server.stdout_text().find("The server has terminated."), std::string::npos) << server.stdout_text();
}

TEST(E2ESpine, InterruptAndHangUpShutDownLikeTermination) {
    // Each signal gets a fresh server, so one shutdown cannot mask the other.
    for (int signal_number : {SIGINT, SIGHUP}) {
        server_process server;
        ASSERT_TRUE(server.start());
        // Same orderly exit as plain stop(), but triggered by the given signal.
        EXPECT_EQ(server.stop(60, signal_number), 1) << signal_number;
        EXPECT_NE(server.log_text().find("Server exiting, saving maps.."), std::string::npos) << signal_number;
    }
}

TEST(E2ESpine, TruncatedFrameFromALeavingClientHarmsNoOne) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client quitter;
        ASSERT_TRUE(quitter.connect(server.port()));
        ASSERT_TRUE(quitter.wait_for(AVAILABLE_PACKET_TYPES, WAIT));
        std::vector<uint8_t> bytes = frame_encode(PING_REQUEST, std::vector<uint8_t>(100, 0x41));
        // Only the first 14 bytes of the frame are kept, so the 100-byte payload is cut short.
        bytes.resize(4 + 10);
        ASSERT_TRUE(quitter.send_raw(bytes));
        // The client leaves mid-frame and before selecting types; the server must drop the partial
        // frame with the connection.
        quitter.close();

        // A new client must still negotiate and be answered normally.
        test_client other;
        ASSERT_TRUE(other.connect(server.port()));
        ASSERT_TRUE(other.negotiate(full_type_selection(), WAIT));
        ASSERT_TRUE(other.send_frame(PING_REQUEST, {'o', 'k'}));
        auto answer = other.wait_for(PING_RESPONSE, WAIT);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (std::vector<uint8_t>{'o', 'k'}));
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST(E2ESpine, ClientThatStopsReadingDoesNotBlockOthers) {
    server_process server;
    ASSERT_TRUE(server.start());
    {
        test_client stalled;
        ASSERT_TRUE(stalled.connect(server.port()));
        ASSERT_TRUE(stalled.negotiate(full_type_selection(), WAIT));
        // About 4 MB of answers queue up for a client that never reads them.
        std::vector<uint8_t> request = frame_encode(PING_REQUEST, std::vector<uint8_t>(60000, 0x5A));
        for (int i = 0; i < 70; i++)
            ASSERT_TRUE(stalled.send_raw(request.data(), request.size(), WAIT)) << "request " << i;

        // The second client must be served while the first one's answers remain undelivered.
        test_client other;
        ASSERT_TRUE(other.connect(server.port()));
        ASSERT_TRUE(other.negotiate(full_type_selection(), WAIT));
        ASSERT_TRUE(other.send_frame(PING_REQUEST, {'h', 'i'}));
        auto answer = other.wait_for(PING_RESPONSE, WAIT);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (std::vector<uint8_t>{'h', 'i'}));
    }
    EXPECT_EQ(server.stop(), 1);
}
