// The receive dispatch driven through process_packet on sessions set up in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "packet_test_support.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"

#include "support/temp_directory.h"

using namespace packet_test;

namespace {

using bytes = std::vector<uint8_t>;

// Each test gets a fresh session in slot 7 that starts in MODE_CONNECTING with no map, so handlers
// that need a logged-in player ignore its packets until log_in runs; TearDown closes the session
// even after a failed assertion.
class PacketDispatch : public ::testing::Test {
protected:
    user_struct *s = nullptr;
    void SetUp() override { s = session_open(7, MODE_CONNECTING); }
    void TearDown() override { session_close(s); }

    // Feeds one packet through process_packet as if it had come from the client. Every call here
    // expects a return of 1, even for packets that are dropped, refused or too short, so the tests
    // judge the outcome from session fields and queued frames, not from the return value.
    void receive(int type, const bytes &payload) {
        // An exact-size heap copy, so a read past the end is caught by the sanitizer.
        uint8_t *copy = payload.empty() ? nullptr : new uint8_t[payload.size()];
        // An empty payload reaches the handler as a null pointer with length 0, so a handler must
        // check the length before it touches the data.
        if (copy)
            memcpy(copy, payload.data(), payload.size());
        EXPECT_EQ(process_packet(s, type, copy, static_cast<int>(payload.size())), 1);
        delete[] copy;
    }
    // Gives the session map 0 and moves it straight to MODE_CONNECTED without the selection and
    // authentication steps; movement, chat and upload packets are only handled after this (see
    // GamePacketsBeforeLoginAreDropped).
    void log_in() {
        s->map = map_stand_in(0);
        s->current_mode = MODE_CONNECTED;
    }
};

// Works in a fresh temporary directory and returns to the old one.
class PacketDispatchFiles : public PacketDispatch {
protected:
    zav_test::temp_directory temp_;
    std::string dir;
    // The base SetUp runs first so the session exists; if entering the directory fails, the ASSERT
    // ends the test before any file is written. Chat lines go to chat.txt in the current
    // directory, which is why these tests move into a fresh one.
    void SetUp() override {
        PacketDispatch::SetUp();
        ASSERT_TRUE(temp_.enter("zav_dispatch"));
        dir = temp_.path();
    }
    // Leaves the temporary directory before closing the session, the reverse of the order in
    // SetUp.
    void TearDown() override {
        EXPECT_TRUE(temp_.leave());
        PacketDispatch::TearDown();
    }
    // Reads chat.txt whole in binary mode so the \r\n endings survive; a missing file gives an
    // empty string, which the tests use to show that nothing was logged.
    std::string chat_file() {
        std::ifstream in("chat.txt", std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
};

// Returns the default sendable set in the form a client would send it as a selection.
// DefaultSetsByteForByte shows that every set bit lies in the first 7 bytes, so 7 bytes carry the
// whole set.
bytes default_sendable_selection() {
    bytes set(7, 0);
    set_default_sendable_packets(set.data());
    return set;
}

// Leaving out required menu types makes the server refuse the selection: the session moves to
// MODE_DISCONNECTING and exactly one PACKET_DISCONNECT is queued, whose payload is bytes 1 and 0
// followed by the names, each one followed by ", ", the last one included.
TEST_F(PacketDispatch, SelectionLackingRequiredTypesIsRefused) {
    bytes selection = default_sendable_selection();
    packet_set_unavailable(selection.data(), PACKET_MENU_INPUT);
    packet_set_unavailable(selection.data(), PACKET_MENU_BUTTON);
    receive(PACKET_SELECT_PACKET_TYPES, selection);

    EXPECT_EQ(s->current_mode, MODE_DISCONNECTING);
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_DISCONNECT);
    std::string expected = "Your client is missing the following required packet types: "
                           "PACKET_MENU_INPUT, PACKET_MENU_BUTTON, ";
    bytes payload = {1, 0};
    payload.insert(payload.end(), expected.begin(), expected.end());
    EXPECT_EQ(frames[0].payload, payload);
}

// The names come out in the server's own order, not in the order they were cleared here, so
// reordering the server's required list changes this message.
TEST_F(PacketDispatch, MissingTypesAreListedInOrder) {
    bytes selection = default_sendable_selection();
    for (int type : {PACKET_MENU_TEXT, PACKET_PING_REQUEST, PACKET_CONNECT})
        packet_set_unavailable(selection.data(), type);
    receive(PACKET_SELECT_PACKET_TYPES, selection);
    // PACKET_DISCONNECT itself is still selected, so the refusal reaches the client.
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    std::string text(frames[0].payload.begin() + 2, frames[0].payload.end());
    EXPECT_EQ(text, "Your client is missing the following required packet types: "
                    "PACKET_PING_REQUEST, PACKET_CONNECT, PACKET_MENU_TEXT, ");
}

// Without PACKET_DISCONNECT in the selection the server cannot send the reason, but the session
// still leaves, and nothing at all is queued.
TEST_F(PacketDispatch, RefusalWithoutDisconnectSelectedStillLeaves) {
    bytes selection = default_sendable_selection();
    packet_set_unavailable(selection.data(), PACKET_DISCONNECT);
    receive(PACKET_SELECT_PACKET_TYPES, selection);
    EXPECT_EQ(s->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(s->output_length, 0);
}

// The session's menu_response fields are cleared again before process_packet returns, for a 2-byte
// and a 6-byte answer alike, so nothing is left pointing at the payload that receive deletes
// afterwards.
TEST_F(PacketDispatch, MenuAnswerIsOnlyHeldDuringTheDispatch) {
    log_in();
    receive(PACKET_MENU_RESPONSE, {1, 2});
    receive(PACKET_MENU_RESPONSE, {1, 2, 3, 4, 'o', 'k'});
    EXPECT_EQ(s->menu_response, nullptr);
    EXPECT_EQ(s->menu_response_length, 0);
}

// A selection that keeps every required type is accepted: the mode goes from MODE_CONNECTING to
// MODE_AUTHENTICATING, and one PACKET_MENU_RESET with an empty payload is queued. This is the same
// empty form the encoder gives for a reset whose first argument is zero.
TEST_F(PacketDispatch, CompleteSelectionClearsTheMenuAndAuthenticates) {
    bytes selection = default_sendable_selection();
    packet_set_unavailable(selection.data(), PACKET_SKY_BOX);
    receive(PACKET_SELECT_PACKET_TYPES, selection);
    EXPECT_EQ(s->current_mode, MODE_AUTHENTICATING);
    EXPECT_EQ(s->previous_mode, MODE_CONNECTING);
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_MENU_RESET);
    EXPECT_TRUE(frames[0].payload.empty());
    // The new selection replaced the old one.
    EXPECT_EQ(packet_is_sendable(PACKET_SKY_BOX, s->sendable), 0);
    // Byte 7 lies past the 7 bytes that were received, and it stays zero.
    EXPECT_EQ(s->sendable[7], 0);
}

// A selection longer than PACKET_SET_SIZE (8192) bytes is cut, not refused. With every bit set,
// all required types are present, so the session authenticates, and the last stored byte holds
// 0xFF from the payload.
TEST_F(PacketDispatch, OversizedSelectionKeepsTheFirst8192Bytes) {
    bytes selection(PACKET_SET_SIZE + 100, 0xFF);
    receive(PACKET_SELECT_PACKET_TYPES, selection);
    EXPECT_EQ(s->current_mode, MODE_AUTHENTICATING);
    EXPECT_EQ(s->sendable[PACKET_SET_SIZE - 1], 0xFF);
}

// An offer first makes the server answer with its current receivable set, here the default one as
// a 7-byte PACKET_SELECT_PACKET_TYPES. Only after that does the server store the offer as the new
// receivable set.
TEST_F(PacketDispatch, AvailableTypesAnswerWithTheCurrentReceivableThenReplaceIt) {
    bytes offer = {0x00, 0x01}; // only type 8
    receive(PACKET_AVAILABLE_PACKET_TYPES, offer);
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_SELECT_PACKET_TYPES);
    EXPECT_EQ(frames[0].payload, (bytes{0xBF, 0x01, 0x73, 0xCF, 0x00, 0x18, 0x03}));
    // The 2-byte offer replaces the whole set: byte 2 was 0x73 in the default set and is now zero,
    // so bytes past the offer are cleared, not kept.
    EXPECT_EQ(s->receivable[0], 0x00);
    EXPECT_EQ(s->receivable[1], 0x01);
    EXPECT_EQ(s->receivable[2], 0x00);
    // From now on a ping request is not accepted any more.
    s->output_length = 0;
    // PACKET_PING_REQUEST was receivable by default but is not in the offer, so this ping is
    // dropped without an echo.
    receive(PACKET_PING_REQUEST, {'x'});
    EXPECT_EQ(s->output_length, 0);
}

TEST_F(PacketDispatch, UnselectedTypesAreDropped) {
    // PACKET_MENU_RESIZE is not in the default receivable set.
    receive(PACKET_MENU_RESIZE, {100, 40});
    // The resize was dropped, so the size stays at the 80 by 25 the session opened with.
    EXPECT_EQ(s->menu_width, 80);
    EXPECT_EQ(s->menu_height, 25);
    // Type 50 equals PACKET_TYPE_COUNT, and 65535 is the largest 16-bit type. Both are dropped
    // without output, and none of the dropped packets counts as activity.
    receive(50, {1, 2, 3});
    receive(65535, {});
    EXPECT_EQ(s->output_length, 0);
    EXPECT_EQ(s->last_activity_time, 0);
}

// Adding the type to the session's receivable set lets the handler run. Sizes below 80 by 24 are
// raised to that minimum (60x20 becomes 80x24), larger sizes are taken as given, and a 1-byte
// payload is ignored, so the width stays 100.
TEST_F(PacketDispatch, MenuResizeRaisesSmallWindows) {
    packet_set_available(s->receivable, PACKET_MENU_RESIZE);
    receive(PACKET_MENU_RESIZE, {60, 20});
    EXPECT_EQ(s->menu_width, 80);
    EXPECT_EQ(s->menu_height, 24);
    receive(PACKET_MENU_RESIZE, {100, 30});
    EXPECT_EQ(s->menu_width, 100);
    EXPECT_EQ(s->menu_height, 30);
    receive(PACKET_MENU_RESIZE, {120});
    EXPECT_EQ(s->menu_width, 100);
}

// The echo copies the payload as binary, embedded NUL included, into a PACKET_PING_RESPONSE.
TEST_F(PacketDispatch, PingRequestIsEchoed) {
    receive(PACKET_PING_REQUEST, {'a', 0, 'z'});
    std::vector<frame> frames = session_frames(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_PING_RESPONSE);
    EXPECT_EQ(frames[0].payload, (bytes{'a', 0, 'z'}));
    // Pings are not activity.
    EXPECT_EQ(s->last_activity_time, 0);
    // Neither a ping response nor an idle ping updates last_activity_time either.
    receive(PACKET_PING_RESPONSE, {'U'});
    receive(PACKET_IDLE_PING, {});
    EXPECT_EQ(s->last_activity_time, 0);
}

// A 'U' ping response from a logged-in session changes neither the mode nor the output.
TEST_F(PacketDispatch, ConnectedUEchoDoesNothing) {
    log_in();
    receive(PACKET_PING_RESPONSE, {'U'});
    EXPECT_EQ(s->current_mode, MODE_CONNECTED);
    EXPECT_EQ(s->output_length, 0);
}

// A client's disconnect moves the session to MODE_DISCONNECTING with no reply queued, whatever
// reason bytes the payload carries.
TEST_F(PacketDispatch, ClientDisconnectLeaves) {
    receive(PACKET_DISCONNECT, {0xFF, 0, 'b', 'y', 'e', 0});
    EXPECT_EQ(s->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(s->output_length, 0);
}

// The 20-byte payload holds five little-endian IEEE singles, the same bytes as F_1, F_2_5, F_M1,
// F_0_5 and F_100 in packet_encode_test.cpp. A stored move counts as activity.
TEST_F(PacketDispatch, MovePlayerStoresThePosition) {
    log_in();
    bytes move = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x80, 0xBF,
                  0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0xC8, 0x42};
    receive(PACKET_MOVE_PLAYER, move);
    EXPECT_FLOAT_EQ(s->position_x, 1.0f);
    EXPECT_FLOAT_EQ(s->position_y, 2.5f);
    EXPECT_FLOAT_EQ(s->position_z, -1.0f);
    EXPECT_FLOAT_EQ(s->position_u, 0.5f);
    EXPECT_FLOAT_EQ(s->position_v, 100.0f);
    EXPECT_NE(s->last_activity_time, 0);
    // A short one changes nothing.
    move.pop_back();
    // The x bytes are changed as well, so a 19-byte move that got stored would show up in
    // position_x.
    move[3] = 0x40;
    receive(PACKET_MOVE_PLAYER, move);
    EXPECT_FLOAT_EQ(s->position_x, 1.0f);
}

// Bytes 1 and 2 form a little-endian 16-bit version: 3 + 3 * 256 = 771. A first byte other than 0,
// or a 2-byte payload, leaves the stored version alone.
TEST_F(PacketDispatch, ClientVersionIsStoredForKindZeroOnly) {
    receive(PACKET_CLIENT_VERSION, {0, 3, 3, 0, 0});
    EXPECT_EQ(s->client_version, 771);
    receive(PACKET_CLIENT_VERSION, {1, 9, 9, 0, 0});
    EXPECT_EQ(s->client_version, 771);
    receive(PACKET_CLIENT_VERSION, {0, 9});
    EXPECT_EQ(s->client_version, 771);
}

// In MODE_CONNECTING with no map, a buffer reset allocates nothing and a move is not stored.
TEST_F(PacketDispatch, GamePacketsBeforeLoginAreDropped) {
    receive(PACKET_BUFFER_RESET, {});
    EXPECT_EQ(s->packet_buffer, nullptr);
    receive(PACKET_MOVE_PLAYER, bytes(20, 0x41));
    EXPECT_FLOAT_EQ(s->position_x, 0.0f);
}

// The upload buffer exists only between a PACKET_BUFFER_RESET and its hand-over. Appends before a
// reset are dropped, a reset starts an empty buffer, and appends concatenate (3 + 5000 = 5003
// bytes). PACKET_BUFFER_IS_MAP_DATA needs exactly 12 bytes, the size the encoder produces, before
// it takes the buffer and clears both fields.
TEST_F(PacketDispatch, UploadBufferAssemblesAndIsHandedOver) {
    log_in();
    receive(PACKET_BUFFER_APPEND, {1, 2, 3}); // without a reset: ignored
    EXPECT_EQ(s->packet_buffer, nullptr);
    receive(PACKET_BUFFER_RESET, {});
    ASSERT_NE(s->packet_buffer, nullptr);
    EXPECT_EQ(s->packet_buffer_length, 0);
    receive(PACKET_BUFFER_APPEND, {1, 2, 3});
    receive(PACKET_BUFFER_APPEND, bytes(5000, 9));
    EXPECT_EQ(s->packet_buffer_length, 5003);
    EXPECT_EQ(s->packet_buffer[2], 3);
    EXPECT_EQ(s->packet_buffer[5002], 9);
    receive(PACKET_BUFFER_IS_MAP_DATA, bytes(11, 0)); // wrong size: kept
    EXPECT_NE(s->packet_buffer, nullptr);
    receive(PACKET_BUFFER_IS_MAP_DATA, bytes(12, 0));
    EXPECT_EQ(s->packet_buffer, nullptr);
    EXPECT_EQ(s->packet_buffer_length, 0);
    receive(PACKET_BUFFER_IS_MAP_DATA, bytes(12, 0)); // nothing to hand over
}

// The loop appends full PACKET_PAYLOAD_MAX pieces while the total after each piece stays below
// UPLOAD_CAP. The next piece would bring the total to UPLOAD_CAP or more, and that append throws
// the whole buffer away instead of keeping part of it.
TEST_F(PacketDispatch, UploadBufferIsCapped) {
    log_in();
    receive(PACKET_BUFFER_RESET, {});
    std::vector<uint8_t> piece(PACKET_PAYLOAD_MAX, 5);
    long long appended = 0;
    while (appended + PACKET_PAYLOAD_MAX + 1 <= UPLOAD_CAP) {
        // Calls process_packet directly with the same buffer each time, which avoids a copy per
        // piece.
        ASSERT_EQ(process_packet(s, PACKET_BUFFER_APPEND, piece.data(), PACKET_PAYLOAD_MAX), 1);
        appended += PACKET_PAYLOAD_MAX;
        ASSERT_EQ(s->packet_buffer_length, appended);
    }
    // While the buffer fills, its allocation never grows past the cap.
    EXPECT_LE(s->packet_buffer_capacity, UPLOAD_CAP);
    ASSERT_EQ(process_packet(s, PACKET_BUFFER_APPEND, piece.data(), PACKET_PAYLOAD_MAX), 1);
    EXPECT_EQ(s->packet_buffer, nullptr);
    EXPECT_EQ(s->packet_buffer_length, 0);
    // Further pieces are ignored until the next reset.
    ASSERT_EQ(process_packet(s, PACKET_BUFFER_APPEND, piece.data(), 10), 1);
    EXPECT_EQ(s->packet_buffer, nullptr);
}

// The payload is one byte 0 followed by the text. The logged line is a stamp of two-digit fields,
// the player name, ": ", the text and \r\n, with runs of blanks (5 and 3 here) cut down to two.
TEST_F(PacketDispatchFiles, ChatBlankRunsAreCutToTwo) {
    log_in();
    std::string message = "a     b   c";
    bytes payload = {0};
    payload.insert(payload.end(), message.begin(), message.end());
    receive(PACKET_CHAT_MESSAGE, payload);
    std::string line = chat_file();
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Alice: a  b  c\r\n")))
        << line;
}

// Of the 250 characters, only the first 200 reach the log.
TEST_F(PacketDispatchFiles, ChatIsCutTo200Characters) {
    log_in();
    std::string message(250, 'x');
    bytes payload = {0};
    payload.insert(payload.end(), message.begin(), message.end());
    receive(PACKET_CHAT_MESSAGE, payload);
    std::string line = chat_file();
    ASSERT_GE(line.size(), 2u);
    std::string text = line.substr(line.find(": ") + 2);
    EXPECT_EQ(text, std::string(200, 'x') + "\r\n");
}

// An empty payload logs nothing. Otherwise the text stops at the first NUL, so the 'x' after it is
// dropped.
TEST_F(PacketDispatchFiles, ChatEndsAtANulAndEmptyPayloadIsIgnored) {
    log_in();
    receive(PACKET_CHAT_MESSAGE, {});
    EXPECT_EQ(chat_file(), "");
    receive(PACKET_CHAT_MESSAGE, {0, 'h', 'i', 0, 'x'});
    std::string line = chat_file();
    EXPECT_EQ(line.substr(line.find(": ")), ": hi\r\n");
}

// Before login, chat is dropped whole, even text that starts with '/'.
TEST_F(PacketDispatchFiles, ChatBeforeLoginIsDropped) {
    receive(PACKET_CHAT_MESSAGE, {0, '/', 'h', 'e', 'l', 'p'});
    EXPECT_EQ(chat_file(), "");
}

// Runs every known type with every payload length from 0 to 24 on a logged-in session that accepts
// all types in the first 8 bytes of the set, so each handler sees too-short input. The exact-size
// copies in receive let a sanitizer catch any read past the end.
TEST_F(PacketDispatchFiles, ShortPayloadsOfEveryTypeAreSafe) {
    for (int type = 0; type < PACKET_TYPE_COUNT; type++) {
        for (int length = 0; length <= 24; length++) {
            SCOPED_TRACE(std::string(packet_type_to_string(type)) + " length " + std::to_string(length));
            session_close(s);
            // The session is reopened each round, so state left by one packet, such as a
            // disconnect or an upload buffer, cannot hide a fault in the next.
            s = session_open(7, MODE_CONNECTED);
            s->map = map_stand_in(0);
            memset(s->receivable, 0xFF, 8);
            bytes payload(static_cast<size_t>(length));
            for (int i = 0; i < length; i++)
                payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + type);
            // These two types are ignored without a prior reset (see
            // UploadBufferAssemblesAndIsHandedOver), so the reset lets their short payloads reach
            // the handler's checks.
            if (type == PACKET_BUFFER_IS_MAP_DATA || type == PACKET_BUFFER_APPEND)
                receive(PACKET_BUFFER_RESET, {});
            receive(type, payload);
            // Whatever a handler sends back must still fit a payload no larger than one full type
            // set.
            for (const frame &f : session_frames(s))
                EXPECT_LE(f.payload.size(), static_cast<size_t>(PACKET_SET_SIZE));
        }
    }
}

} // namespace
