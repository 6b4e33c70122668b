// Queuing packets: the session checks, the type selection, frame limits, broadcasting, output
// buffer growth and its cap, and the server's disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "commands/config.h"
#include "packet_test_support.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"

using namespace packet_test;

namespace {

// The tests change the global config, so SetUp saves output_limit and TearDown restores it; every
// session opened through open is closed in TearDown.
class PacketSend : public ::testing::Test {
protected:
    std::vector<user_struct *> sessions;
    long long saved_limit = 0;

    void SetUp() override { saved_limit = config.output_limit; }
    void TearDown() override {
        for (user_struct *session : sessions)
            session_close(session);
        config.output_limit = saved_limit;
    }
    // Opens a session in the given slot and mode and records it for cleanup.
    user_struct *open(int slot, int mode) {
        sessions.push_back(session_open(slot, mode));
        return sessions.back();
    }
};

// Each packet_send that queues returns 1, and the output holds whole frames in order. The
// map_modify with 0 as its last argument takes the 7-byte form, without the extra byte.
TEST_F(PacketSend, QueuesTheWholeFrame) {
    user_struct *s = open(3, MODE_CONNECTED);
    EXPECT_EQ(packet_send(s, packet_chat_message(0, "hello")), 1);
    EXPECT_EQ(packet_send(s, packet_map_modify(1, 2, 3, 4, 0)), 1);
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, PACKET_CHAT_MESSAGE);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(frames[1].type, PACKET_MAP_MODIFY);
    EXPECT_EQ(frames[1].payload.size(), 7u);
}

// A type cleared from the client's sendable set is refused with a return of 0, and nothing is
// queued.
TEST_F(PacketSend, RefusesATypeTheClientDidNotSelect) {
    user_struct *s = open(3, MODE_CONNECTED);
    packet_set_unavailable(s->sendable, PACKET_SKY_BOX);
    const int textures[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(packet_send(s, packet_sky_box(textures, 0)), 0);
    EXPECT_EQ(s->output_length, 0);
    // The rest of the palette still goes out.
    EXPECT_EQ(packet_send(s, packet_menu_text(1, 2, 3, "x")), 1);
    EXPECT_EQ(session_frames(s).size(), 1u);
}

// Even with every bit of the first 8 bytes set, type PACKET_TYPE_COUNT (50) is refused, because it
// lies past the known types.
TEST_F(PacketSend, TypeFiftyIsNeverSendable) {
    user_struct *s = open(3, MODE_CONNECTED);
    memset(s->sendable, 0xFF, 8);
    packet_payload packet = packet_idle_ping();
    packet.type = PACKET_TYPE_COUNT;
    EXPECT_EQ(packet_send(s, packet), 0);
    EXPECT_EQ(s->output_length, 0);
}

// A session with socket 0, one in MODE_DISCONNECTING and the console at index 0 all get a return
// of 1, unlike a refused type, yet nothing is queued for any of them.
TEST_F(PacketSend, SkipsClosedLeavingAndConsoleSessions) {
    user_struct *closed = open(3, MODE_CONNECTED);
    closed->socket = 0;
    user_struct *leaving = open(4, MODE_DISCONNECTING);
    EXPECT_EQ(packet_send(closed, packet_idle_ping()), 1);
    EXPECT_EQ(packet_send(leaving, packet_idle_ping()), 1);
    EXPECT_EQ(closed->output_length, 0);
    EXPECT_EQ(leaving->output_length, 0);

    // The console is built on the stack, not by session_open, so it is not in sessions and
    // TearDown does not close it.
    user_struct console = {};
    console.index = 0;
    console.socket = 1;
    console.current_mode = MODE_CONNECTED;
    set_default_sendable_packets(console.sendable);
    EXPECT_EQ(packet_send(&console, packet_idle_ping()), 1);
    EXPECT_EQ(console.output_length, 0);
}

// A payload one byte past PACKET_PAYLOAD_MAX is refused outright, not cut, and the output stays
// empty.
TEST_F(PacketSend, NeverQueuesAnOversizedPayload) {
    user_struct *s = open(3, MODE_CONNECTED);
    std::vector<uint8_t> big(PACKET_PAYLOAD_MAX + 1, 7);
    EXPECT_EQ(packet_send(s, packet_map_total_data(big.data(), big.size())), 0);
    EXPECT_EQ(s->output_length, 0);
    // The largest payload still fits a frame.
    EXPECT_EQ(packet_send(s, packet_map_total_data(big.data(), PACKET_PAYLOAD_MAX)), 1);
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), static_cast<size_t>(PACKET_PAYLOAD_MAX));
}

// With output_limit 0 the built-in cap applies. Starting 10 bytes short of IO_BUFFER_SIZE, 100
// more bytes need IO_BUFFER_SIZE + 90, so the capacity grows by the data length plus the fixed
// step and becomes IO_BUFFER_SIZE + 100 + 131081.
TEST_F(PacketSend, OutputBufferGrowsByLengthPlusStep) {
    user_struct *s = open(3, MODE_CONNECTED);
    config.output_limit = 0; // the built-in cap
    s->output_length = IO_BUFFER_SIZE - 10;
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    process_send_raw_data(s, data.data(), 100);
    EXPECT_EQ(s->output_capacity, IO_BUFFER_SIZE + 100 + 131081);
    EXPECT_EQ(s->output_length, IO_BUFFER_SIZE + 90);
    EXPECT_EQ(memcmp(s->output_buffer + IO_BUFFER_SIZE - 10, data.data(), 100), 0);

    // Appending within the capacity does not grow it.
    process_send_raw_data(s, data.data(), 50);
    EXPECT_EQ(s->output_capacity, IO_BUFFER_SIZE + 100 + 131081);
    // Nothing happens for empty or missing data.
    process_send_raw_data(s, nullptr, 10);
    process_send_raw_data(s, data.data(), 0);
    // (IO_BUFFER_SIZE - 10) + 100 + 50 = IO_BUFFER_SIZE + 140.
    EXPECT_EQ(s->output_length, IO_BUFFER_SIZE + 140);
}

// With output_limit 1000, the first 600-byte payload queues 604 bytes, the 4-byte header included.
// The second would bring the output to 1208, past the limit, so the session is disconnected
// instead: its mode becomes MODE_DISCONNECTING, the previous mode is kept, the output is dropped
// and a disconnect message is set.
TEST_F(PacketSend, OutputCapDisconnectsAStalledReader) {
    user_struct *s = open(3, MODE_CONNECTED);
    config.output_limit = 1000;
    std::vector<uint8_t> piece(600, 1);
    EXPECT_EQ(packet_send(s, packet_map_total_data(piece.data(), piece.size())), 1);
    EXPECT_EQ(s->output_length, 604);
    EXPECT_EQ(packet_send(s, packet_map_total_data(piece.data(), piece.size())), 1);
    EXPECT_EQ(s->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(s->previous_mode, MODE_CONNECTED);
    EXPECT_EQ(s->output_length, 0);
    EXPECT_STRNE(s->disconnect_message, "");
    // Leaving sessions get nothing more.
    EXPECT_EQ(packet_send(s, packet_idle_ping()), 1);
    EXPECT_EQ(s->output_length, 0);
}

// From the first broadcast, the sessions on map a in modes other than MODE_CONNECTED, the one on
// map b and the excluded sender all get nothing; only playing passes all three filters.
TEST_F(PacketSend, BroadcastFiltersByMapAndModeAndSkipsTheExcluded) {
    map_struct *a = map_stand_in(0);
    map_struct *b = map_stand_in(1);
    user_struct *sender = open(1, MODE_CONNECTED);
    user_struct *playing = open(2, MODE_CONNECTED);
    user_struct *loading = open(3, MODE_CONNECTING);
    user_struct *switching = open(4, MODE_SWITCHING_MAP);
    user_struct *elsewhere = open(5, MODE_CONNECTED);
    user_struct *authenticating = open(6, MODE_AUTHENTICATING);
    sender->map = playing->map = loading->map = switching->map = authenticating->map = a;
    elsewhere->map = b;

    EXPECT_EQ(packet_broadcast(a, MODE_CONNECTED, sender, packet_denounce_player(9)), 1);
    EXPECT_EQ(sender->output_length, 0);
    EXPECT_EQ(session_frames(playing).size(), 1u);
    EXPECT_EQ(loading->output_length, 0);
    EXPECT_EQ(switching->output_length, 0);
    EXPECT_EQ(authenticating->output_length, 0);
    EXPECT_EQ(elsewhere->output_length, 0);

    // -1 reaches every mode on the map; no map reaches every map.
    EXPECT_EQ(packet_broadcast(a, -1, nullptr, packet_denounce_player(9)), 1);
    EXPECT_EQ(session_frames(sender).size(), 1u);
    EXPECT_EQ(session_frames(loading).size(), 1u);
    EXPECT_EQ(session_frames(switching).size(), 1u);
    EXPECT_EQ(elsewhere->output_length, 0);
    EXPECT_EQ(packet_broadcast(nullptr, MODE_CONNECTED, nullptr, packet_denounce_player(9)), 1);
    EXPECT_EQ(session_frames(elsewhere).size(), 1u);
    // playing holds one frame from each of the three broadcasts.
    EXPECT_EQ(session_frames(playing).size(), 3u);
}

// The payload is the two numbers followed by the text with no terminator, as the encoder writes a
// PACKET_DISCONNECT.
TEST_F(PacketSend, ServerDisconnectSendsReasonAndLeaves) {
    user_struct *s = open(3, MODE_CONNECTED);
    user_disconnect(s, 5, 0, "Kicked");
    EXPECT_EQ(s->current_mode, MODE_DISCONNECTING);
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_DISCONNECT);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{5, 0, 'K', 'i', 'c', 'k', 'e', 'd'}));
    // A second disconnect does nothing.
    user_disconnect(s, 6, 0, "Banned");
    EXPECT_EQ(session_frames(s).size(), 1u);
    // previous_mode is still MODE_CONNECTED, so the second call did not change the mode again.
    EXPECT_EQ(s->previous_mode, MODE_CONNECTED);
}

// user_mode_set keeps the mode it replaces in previous_mode.
TEST_F(PacketSend, ModeChangesRememberThePreviousMode) {
    user_struct *s = open(3, MODE_CONNECTING);
    user_mode_set(s, MODE_AUTHENTICATING);
    EXPECT_EQ(s->current_mode, MODE_AUTHENTICATING);
    EXPECT_EQ(s->previous_mode, MODE_CONNECTING);
}

} // namespace
