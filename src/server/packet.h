// The packet catalogue, the negotiated type sets and the encoders of every server packet.
#pragma once

#include <cstddef>
#include <cstdint>

struct user_struct;
struct map_struct;

enum packet_type {
    PACKET_AVAILABLE_PACKET_TYPES = 0,
    PACKET_SELECT_PACKET_TYPES = 1,
    PACKET_PING_REQUEST = 2,
    PACKET_PING_RESPONSE = 3,
    PACKET_IDLE_PING = 4,
    PACKET_AUTHENTICATE = 5,
    PACKET_CONNECT = 6,
    PACKET_DISCONNECT = 7,
    PACKET_CHAT_MESSAGE = 8,
    PACKET_ANNOUNCE_PLAYER = 9,
    PACKET_DENOUNCE_PLAYER = 10,
    PACKET_PLAYER_ABILITIES = 11,
    PACKET_MAP_LOADING = 12,
    PACKET_RANDOM_GARBAGE = 13,
    PACKET_MAP_SETUP = 14,
    PACKET_MAP_PROPERTIES = 15,
    PACKET_MAP_FILL = 16,
    PACKET_MAP_DATA = 17,
    PACKET_MAP_TOTAL_RESET = 18,
    PACKET_MAP_TOTAL_DATA = 19,
    PACKET_BUFFER_RESET = 20,
    PACKET_BUFFER_APPEND = 21,
    PACKET_BUFFER_IS_MAP_DATA = 22,
    PACKET_BUFFER_IS_FILE_DATA = 23,
    PACKET_MOVE_PLAYER = 24,
    PACKET_MAP_MODIFY = 25,
    PACKET_FILE_REQUEST = 26,
    PACKET_TEXTURE_SETUP = 27,
    PACKET_GROUP_SETUP = 28,
    PACKET_BLOCK_SETUP = 29,
    PACKET_MENU_REQUEST = 30,
    PACKET_MENU_RESPONSE = 31,
    PACKET_MENU_RESET = 32,
    PACKET_MENU_TEXT = 33,
    PACKET_MENU_LINK = 34,
    PACKET_MENU_CHECK = 35,
    PACKET_MENU_RADIO = 36,
    PACKET_MENU_INPUT = 37,
    PACKET_MENU_BUTTON = 38,
    PACKET_MENU_NULL = 39,
    PACKET_MENU_PASSWORD = 40,
    PACKET_MENU_RESIZE = 41,
    PACKET_SKY_BOX = 42,
    PACKET_CLIENT_VERSION = 43,
    PACKET_COOKIE = 44,
    PACKET_PLAYER_PROPERTIES = 45,
    PACKET_MENU_TEXTURE = 46,
    PACKET_SERVER_NAME = 47,
    PACKET_PROJECTILE_CREATE = 48,
    PACKET_PROJECTILE_COLLISION = 49,
};
constexpr int PACKET_TYPE_COUNT = 50;
constexpr int PACKET_HEADER_SIZE = 4;     // u16 type, u16 payload length, little-endian
constexpr int PACKET_PAYLOAD_MAX = 65535;
// Header plus the largest fixed part: PACKET_GROUP_SETUP carries up to 255 block ids and a NUL
// before its name.
constexpr int PACKET_HEAD_MAX = PACKET_HEADER_SIZE + 1 + 255 + 1;

extern const char *const packet_type_string[PACKET_TYPE_COUNT];

// An encoded packet: the frame header and fixed fields built in `head`, and the variable part
// (text, a type set, a piece of a stream) referenced in place and copied only when queued.
struct packet_payload {
    int type;
    uint8_t head[PACKET_HEAD_MAX];
    size_t head_length;      // header included
    const uint8_t *tail;
    size_t tail_length;
};

// ---- Type sets --------------------------------------------------------------------------

void set_default_sendable_packets(uint8_t *set);
void set_default_receivable_packets(uint8_t *set);
void packet_set_available(uint8_t *set, int type);
void packet_set_unavailable(uint8_t *set, int type);
// 1 when type <= 49 and its bit is set.
int packet_is_sendable(int type, const uint8_t *set);
// Name of a type, or "[Unknown Packet Type %d]" in a per-thread buffer (overwritten by the next
// call on the same thread).
const char *packet_type_to_string(int type);

// ---- Encoders (one per server packet; values narrowed to the wire widths) ----------------

packet_payload packet_available_packet_types(const uint8_t *set);
packet_payload packet_select_packet_types(const uint8_t *set);
packet_payload packet_ping_request(const uint8_t *bytes, size_t length);
packet_payload packet_ping_response(const uint8_t *bytes, size_t length);
packet_payload packet_idle_ping();
// A copy of a 52-byte login record; any other length gives the empty form. Never sent by the server.
packet_payload packet_authenticate(const uint8_t *bytes, size_t length);
packet_payload packet_disconnect(int reason, int value, const char *text);
packet_payload packet_chat_message(int sender, const char *text);
packet_payload packet_announce_player(int player_id, int model, const char *name);
packet_payload packet_denounce_player(int player_id);
packet_payload packet_player_abilities(uint32_t flags, int32_t volume_limit, int size_limit);
// Progress 0..255 and text; a null text gives the empty form that ends the loading screen.
packet_payload packet_map_loading(int progress, const char *text);
packet_payload packet_map_setup(int dimension_x, int dimension_y, int dimension_z, int sealevel);
packet_payload packet_map_properties(int property, double value);
packet_payload packet_map_fill(int x1, int y1, int z1, int x2, int y2, int z2, int block);
packet_payload packet_map_data(int x1, int y1, int z1, int x2, int y2, int z2, const uint8_t *data, size_t length);
packet_payload packet_map_total_reset();
packet_payload packet_map_total_data(const uint8_t *bytes, size_t length);
packet_payload packet_buffer_reset();
packet_payload packet_buffer_append(const uint8_t *bytes, size_t length);
packet_payload packet_buffer_is_map_data(int x1, int y1, int z1, int x2, int y2, int z2);
packet_payload packet_buffer_is_file_data();
// Player id 0 moves the receiving player itself (20-byte form).
packet_payload packet_move_player(double x, double y, double z, double u, double v, int player_id);
// The extra byte is sent only when its low byte is nonzero.
packet_payload packet_map_modify(int x, int y, int z, int block, int extra);
packet_payload packet_texture_setup(int texture_id, const uint8_t *digest, double x, double y, double alpha,
                                    uint32_t flags);
packet_payload packet_group_setup(int group, const uint8_t *block_ids, size_t count, const char *name);
packet_payload packet_block_setup(int block, const int textures[6], uint32_t flags, const char *name);
// All of menu, width and height zero gives the empty form that closes the client's menu.
packet_payload packet_menu_reset(int menu, int width, int height, int style);
packet_payload packet_menu_text(int id, int x, int y, const char *text);
packet_payload packet_menu_link(int id, int x, int y, int name, int value, int state, const char *text);
packet_payload packet_menu_check(int id, int x, int y, int name, int value, int checked, const char *text);
packet_payload packet_menu_radio(int id, int x, int y, int name, int value, int state, const char *text);
packet_payload packet_menu_input(int id, int x, int y, int name, int value, int width, int max_length,
                                 const char *text);
packet_payload packet_menu_button(int id, int x, int y, int name, int value, int width, int pressed,
                                  const char *text);
packet_payload packet_sky_box(const int textures[6], int flags);
packet_payload packet_client_version(uint32_t version);
// A skin id of -1 sends only the player id.
packet_payload packet_player_properties(int player_id, int skin_id);
packet_payload packet_menu_texture(int id, int x, int y, int width, int height, int texture, const uint8_t four[4]);
// A null text gives the empty form.
packet_payload packet_server_name(const char *text);
packet_payload packet_projectile_create(int kind, const double values[5]);

// Payload length of an encoded packet (may exceed PACKET_PAYLOAD_MAX; such a packet is never queued).
size_t packet_payload_length(const packet_payload &packet);

// ---- Sending ----------------------------------------------------------------------------

// Queues an encoded packet for a session under its write guard. 1 = queued, or silently
// skipped for a closed or leaving session or the console; 0 = the type is not sendable to it,
// or the payload is longer than 65,535 bytes (ERROR logged). A type above 50 or a type without
// encoder stops the server. May be called from the map compression thread.
int packet_send(user_struct *session, const packet_payload &packet);
// Sends the packet to every session (slots 1..254) on `map` (or every map when null) whose mode
// equals `mode_filter` (-1 = any mode), except `excluded`. Main thread. Returns 1.
int packet_broadcast(map_struct *map, int mode_filter, user_struct *excluded, const packet_payload &packet);
