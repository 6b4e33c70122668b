// Byte-for-byte checks of every server packet layout and of the default type sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet_test_support.h"
#include "server/packet.h"
#include "server/session.h"

using packet_test::packet_bytes;

namespace {

using bytes = std::vector<uint8_t>;

// Header for a payload of `length` bytes, then the payload.
bytes frame(int type, bytes payload) {
    // The type and the payload length are each written as two little-endian bytes, so frame(28,
    // ...) begins 28, 0, and a 300-byte payload would add 0x2C, 0x01. This is the four-byte header
    // the encoder has to match.
    bytes out = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8),
                 static_cast<uint8_t>(payload.size() & 0xFF), static_cast<uint8_t>(payload.size() >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins byte vectors so that expected payloads can be built from pieces, such as bytes{1, 0} +
// text("Bye").
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes of a C string without its terminating NUL, matching encoders that write text with no
// terminator.
bytes text(const char *s) { return bytes(s, s + strlen(s)); }

// IEEE single little-endian of the values used below.
const bytes F_1 = {0x00, 0x00, 0x80, 0x3F};    // 1.0
const bytes F_2_5 = {0x00, 0x00, 0x20, 0x40};  // 2.5
const bytes F_M1 = {0x00, 0x00, 0x80, 0xBF};   // -1.0
const bytes F_0_5 = {0x00, 0x00, 0x00, 0x3F};  // 0.5
const bytes F_100 = {0x00, 0x00, 0xC8, 0x42};  // 100.0

// Only the length of 52 matters to the encoder; the first three bytes are set so that a copy can
// be told apart from zeros.
const uint8_t login_record[52] = {1, 2, 3};
const uint8_t stream_bytes[3] = {1, 2, 3};
const uint8_t digest[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const uint8_t group_ids[3] = {1, 2, 3};
const int six[6] = {1, 2, 3, 4, 5, 6};
const uint8_t four[4] = {9, 8, 7, 6};
const double five[5] = {1.0, 2.5, -1.0, 0.5, 100.0};
const uint8_t ping_u[1] = {'U'};
const uint8_t ping_ab[2] = {'a', 'b'};
const uint8_t map_stream[2] = {0xAA, 0xBB};
const uint8_t file_piece[1] = {9};
// 70 characters, more than the 63 that the group setup keeps.
const std::string long_group_name(70, 'g');

// One row of the table: a label for SCOPED_TRACE, the encoded packet and the full frame it must
// produce.
struct encode_case {
    const char *name;
    packet_payload packet;
    bytes expected;
};

// Builds the expected frame of each encoder by hand. The rows also fix rules that are easy to
// break: a name in announce_player fills exactly 24 bytes, padded with zeros or cut; doubles go
// out as 4-byte singles; group ids are followed by a 0 byte, with no count; a null text drops the
// text field, and for map_loading it empties the whole payload; the move id, the map_modify extra
// byte and the player skin appear only for some values.
std::vector<encode_case> encode_cases() {
    bytes digest_bytes(digest, digest + 20);
    bytes login(login_record, login_record + 52);
    // A player name field is 24 bytes: the 5 letters plus 19 zeros.
    bytes alice = text("Alice") + bytes(19, 0);
    return {
        {"ping_request_U", packet_ping_request(ping_u, 1), frame(2, {'U'})},
        {"ping_response_echo", packet_ping_response(ping_ab, 2), frame(3, {'a', 'b'})},
        {"idle_ping", packet_idle_ping(), frame(4, {})},
        {"authenticate_52", packet_authenticate(login_record, 52), frame(5, login)},
        {"authenticate_other_length_empty", packet_authenticate(login_record, 10), frame(5, {})},
        {"disconnect", packet_disconnect(1, 0, "Bye"), frame(7, bytes{1, 0} + text("Bye"))},
        {"disconnect_restart_no_text", packet_disconnect(2, 30, nullptr), frame(7, {2, 30})},
        {"chat_message", packet_chat_message(3, "hi"), frame(8, {3, 'h', 'i'})},
        {"chat_message_server", packet_chat_message(0, "\x1b\x04x"), frame(8, {0, 0x1B, 4, 'x'})},
        {"announce_player", packet_announce_player(5, 9, "Alice"), frame(9, bytes{5, 9} + alice)},
        {"announce_player_long_name_cut_to_24",
         packet_announce_player(6, 9, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"),
         frame(9, bytes{6, 9} + text("ABCDEFGHIJKLMNOPQRSTUVWX"))},
        {"announce_npc_empty_name", packet_announce_player(130, 11, ""), frame(9, bytes{130, 11} + bytes(24, 0))},
        {"denounce_player", packet_denounce_player(130), frame(10, {130})},
        {"player_abilities", packet_player_abilities(7, -1, 0xFFFF),
         frame(11, {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"player_abilities_limits", packet_player_abilities(1, 1000, 64),
         frame(11, {1, 0, 0, 0, 0xE8, 0x03, 0, 0, 64, 0})},
        {"map_loading_text", packet_map_loading(255, "Sending Textures"),
         frame(12, bytes{0xFF} + text("Sending Textures"))},
        {"map_loading_empty", packet_map_loading(10, nullptr), frame(12, {})},
        {"map_setup", packet_map_setup(256, 64, 128, 32), frame(14, {0, 1, 64, 0, 128, 0, 32, 0})},
        {"map_properties", packet_map_properties(0, 2.5), frame(15, bytes{0, 0, 0, 0} + F_2_5)},
        {"map_fill", packet_map_fill(1, 2, 3, -1, 5, 6, 7),
         frame(16, {1, 0, 2, 0, 3, 0, 0xFF, 0xFF, 5, 0, 6, 0, 7})},
        {"map_data", packet_map_data(0, 0, 0, 1, 1, 258, map_stream, 2),
         frame(17, {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 2, 1, 0xAA, 0xBB})},
        {"map_total_reset", packet_map_total_reset(), frame(18, {})},
        {"map_total_data", packet_map_total_data(stream_bytes, 3), frame(19, {1, 2, 3})},
        {"buffer_reset", packet_buffer_reset(), frame(20, {})},
        {"buffer_append", packet_buffer_append(file_piece, 1), frame(21, {9})},
        {"buffer_is_map_data", packet_buffer_is_map_data(1, 2, 3, 4, 5, -2),
         frame(22, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0xFE, 0xFF})},
        {"buffer_is_file_data", packet_buffer_is_file_data(), frame(23, {})},
        {"move_player_self_20_bytes", packet_move_player(1.0, 2.5, -1.0, 0.5, 100.0, 0),
         frame(24, F_1 + F_2_5 + F_M1 + F_0_5 + F_100)},
        {"move_player_id_5_21_bytes", packet_move_player(1.0, 2.5, -1.0, 0.5, 100.0, 5),
         frame(24, F_1 + F_2_5 + F_M1 + F_0_5 + F_100 + bytes{5})},
        {"map_modify_extra_256_has_no_extra_byte", packet_map_modify(1, 2, 3, 255, 256),
         frame(25, {1, 0, 2, 0, 3, 0, 0xFF})},
        {"map_modify_extra_byte", packet_map_modify(-1, 300, 3, 0x104, 3),
         frame(25, {0xFF, 0xFF, 0x2C, 0x01, 3, 0, 4, 3})},
        {"texture_setup", packet_texture_setup(258, digest, 1.0, 0.5, 1.0, 0x01020304),
         frame(27, bytes{2, 1} + digest_bytes + F_1 + F_0_5 + F_1 + bytes{4, 3, 2, 1})},
        {"group_setup", packet_group_setup(1, group_ids, 3, "Stone"),
         frame(28, bytes{1, 1, 2, 3, 0} + text("Stone"))},
        {"group_setup_name_cut_to_63", packet_group_setup(2, group_ids, 0, long_group_name.c_str()),
         frame(28, bytes{2, 0} + bytes(63, 'g'))},
        {"block_setup", packet_block_setup(4, six, 3, "Dirt"),
         frame(29, bytes{4, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 3, 0, 0, 0} + text("Dirt"))},
        {"menu_reset_close_empty", packet_menu_reset(0, 0, 0, 0), frame(32, {})},
        {"menu_reset_low_bytes_zero_empty", packet_menu_reset(0, 256, 512, 5), frame(32, {})},
        {"menu_reset", packet_menu_reset(1, 40, 20, 2), frame(32, {1, 40, 20, 2})},
        {"menu_text", packet_menu_text(1, 255, 2, "Hi"), frame(33, {1, 255, 2, 'H', 'i'})},
        {"menu_link", packet_menu_link(2, 3, 4, 5, 6, 0, "Go"), frame(34, {2, 3, 4, 5, 6, 0, 'G', 'o'})},
        {"menu_link_no_text", packet_menu_link(2, 3, 4, 5, 6, 0, nullptr), frame(34, {2, 3, 4, 5, 6, 0})},
        {"menu_check", packet_menu_check(1, 2, 3, 4, 5, 5, "x"), frame(35, {1, 2, 3, 4, 5, 5, 'x'})},
        {"menu_radio", packet_menu_radio(1, 2, 3, 4, 5, 3, "r"), frame(36, {1, 2, 3, 4, 5, 3, 'r'})},
        {"menu_input", packet_menu_input(1, 2, 3, 4, 5, 20, 32, "abc"),
         frame(37, {1, 2, 3, 4, 5, 20, 32, 0, 'a', 'b', 'c'})},
        {"menu_button", packet_menu_button(1, 2, 3, 4, 5, 0, 1, "OK"), frame(38, {1, 2, 3, 4, 5, 0, 1, 'O', 'K'})},
        {"sky_box", packet_sky_box(six, 1), frame(42, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 1})},
        {"client_version", packet_client_version(771), frame(43, {0, 3, 3, 0, 0})},
        {"player_properties_no_skin", packet_player_properties(5, -1), frame(45, {5})},
        {"player_properties_skin", packet_player_properties(5, 300), frame(45, {5, 0x2C, 0x01})},
        {"menu_texture", packet_menu_texture(1, 2, 3, 4, 5, 0x0102, four),
         frame(46, {1, 2, 3, 4, 5, 2, 1, 9, 8, 7, 6})},
        {"server_name", packet_server_name("Z"), frame(47, {'Z'})},
        {"server_name_empty", packet_server_name(nullptr), frame(47, {})},
        {"projectile_create", packet_projectile_create(2, five), frame(48, bytes{2} + F_1 + F_2_5 + F_M1 + F_0_5 + F_100)},
    };
}

// Each row checks the bytes and also checks that packet_payload_length agrees with the frame size
// minus the header.
TEST(PacketEncode, EveryLayoutByteForByte) {
    for (const encode_case &c : encode_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packet_bytes(c.packet), c.expected);
        EXPECT_EQ(packet_payload_length(c.packet) + PACKET_HEADER_SIZE, c.expected.size());
    }
}

TEST(PacketEncode, EveryServerPacketHasACase) {
    // Each type the server can encode appears in the table at least once.
    std::vector<bool> seen(PACKET_TYPE_COUNT, false);
    // Marks each type that at least one row encodes.
    for (const encode_case &c : encode_cases())
        seen[static_cast<size_t>(c.packet.type)] = true;
    // Both type-set packets depend on the contents of a set, so TypeSetsAndTheirPackets covers
    // them instead.
    seen[PACKET_AVAILABLE_PACKET_TYPES] = seen[PACKET_SELECT_PACKET_TYPES] = true; // sets: tests below
    // The types the server encodes; a new encoder needs both a row in the table and its number in
    // this list.
    for (int type : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 28,
                     29, 32, 33, 34, 35, 36, 37, 38, 42, 43, 45, 46, 47, 48})
        EXPECT_TRUE(seen[static_cast<size_t>(type)]) << packet_type_to_string(type);
}

// Both defaults are written into zeroed full-size sets, so any stray byte after the expected ones
// fails the loop below.
TEST(PacketEncode, DefaultSetsByteForByte) {
    uint8_t sendable[PACKET_SET_SIZE] = {};
    uint8_t receivable[PACKET_SET_SIZE] = {};
    set_default_sendable_packets(sendable);
    set_default_receivable_packets(receivable);
    EXPECT_EQ(bytes(sendable, sendable + 8), (bytes{0xFF, 0xDF, 0xFF, 0x3B, 0xFF, 0xEC, 0x03, 0x00}));
    EXPECT_EQ(bytes(receivable, receivable + 8), (bytes{0xBF, 0x01, 0x73, 0xCF, 0x00, 0x18, 0x03, 0x00}));
    // Byte 7 is already covered by the 8-byte comparisons; the loop checks the rest up to
    // PACKET_SET_SIZE.
    for (int i = 7; i < PACKET_SET_SIZE; i++) {
        ASSERT_EQ(sendable[i], 0) << i;
        ASSERT_EQ(receivable[i], 0) << i;
    }
    // A few columns of the catalogue, read through the bit test.
    EXPECT_EQ(packet_is_sendable(PACKET_CONNECT, sendable), 1);
    EXPECT_EQ(packet_is_sendable(PACKET_CONNECT, receivable), 0);
    EXPECT_EQ(packet_is_sendable(PACKET_RANDOM_GARBAGE, sendable), 0);
    EXPECT_EQ(packet_is_sendable(PACKET_FILE_REQUEST, sendable), 0);
    EXPECT_EQ(packet_is_sendable(PACKET_FILE_REQUEST, receivable), 1);
    EXPECT_EQ(packet_is_sendable(PACKET_MENU_RESIZE, receivable), 0);
    EXPECT_EQ(packet_is_sendable(PACKET_COOKIE, receivable), 1);
    EXPECT_EQ(packet_is_sendable(PACKET_PROJECTILE_COLLISION, receivable), 1);
}

// Checks how a set becomes a packet and how bits map to bytes: type t is bit t % 8 of byte t / 8.
TEST(PacketEncode, TypeSetsAndTheirPackets) {
    uint8_t set[PACKET_SET_SIZE] = {};
    // A set with no bits set gives an empty selection payload.
    EXPECT_EQ(packet_bytes(packet_select_packet_types(set)), frame(1, {}));

    set_default_receivable_packets(set);
    EXPECT_EQ(packet_bytes(packet_select_packet_types(set)),
              frame(1, {0xBF, 0x01, 0x73, 0xCF, 0x00, 0x18, 0x03}));

    // Type 100 is bit 4 of byte 12, so the selection grows to 13 bytes. Trailing zero bytes are
    // left out, and the payload ends at the last byte that has a bit set.
    packet_set_available(set, 100);
    EXPECT_EQ(packet_payload_length(packet_select_packet_types(set)), 13u);
    packet_set_unavailable(set, 100);
    packet_set_unavailable(set, PACKET_PING_REQUEST);
    // Clearing PACKET_PING_REQUEST, type 2 in the frames above, removes bit 2 of byte 0: 0xBF &
    // ~0x04 = 0xBB.
    EXPECT_EQ(set[0], 0xBB);
    EXPECT_EQ(packet_is_sendable(PACKET_PING_REQUEST, set), 0);
    // 65535 is bit 7 of byte 8191, the last byte of an 8192-byte set.
    packet_set_available(set, 65535);
    EXPECT_EQ(set[PACKET_SET_SIZE - 1], 0x80);
    EXPECT_EQ(packet_is_sendable(65535, set), 0); // beyond the catalogue
    // A negative type reads as not sendable.
    EXPECT_EQ(packet_is_sendable(-1, set), 0);

    // Unlike the selection, the available-types packet here carries the whole set. Its header is
    // type 0 and length 8192, which is 0x00, 0x20 in little-endian, and its last byte is the 0x80
    // set for type 65535.
    packet_payload available = packet_available_packet_types(set);
    EXPECT_EQ(packet_payload_length(available), static_cast<size_t>(PACKET_SET_SIZE));
    bytes all = packet_bytes(available);
    EXPECT_EQ(bytes(all.begin(), all.begin() + 4), (bytes{0, 0, 0x00, 0x20}));
    EXPECT_EQ(all.back(), 0x80);
}

// Numbers outside the catalogue, negative ones included, get a bracketed text that shows the
// number.
TEST(PacketEncode, TypeNames) {
    EXPECT_STREQ(packet_type_to_string(0), "PACKET_AVAILABLE_PACKET_TYPES");
    EXPECT_STREQ(packet_type_to_string(8), "PACKET_CHAT_MESSAGE");
    EXPECT_STREQ(packet_type_to_string(42), "PACKET_SKY_BOX");
    EXPECT_STREQ(packet_type_to_string(49), "PACKET_PROJECTILE_COLLISION");
    EXPECT_STREQ(packet_type_to_string(50), "[Unknown Packet Type 50]");
    EXPECT_STREQ(packet_type_to_string(-3), "[Unknown Packet Type -3]");
}

} // namespace
