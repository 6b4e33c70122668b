// TEMPORARY STAND-INS for the packet code (encoders, packet_send, the receive dispatcher,
// the output append, mode changes and write-event installation), so the connection code
// links and can be driven end to end before the real packet code is merged.
// Delete this whole file when the packet code lands.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/easy.h"
#include "core/log.h"
#include "server/event.h"
#include "server/map_server.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"

int g_argument_packets = 0;

// Indexed by packet type, so the names must stay in the same order as the type numbering; a new
// type needs its name at its own position.
const char *const packet_type_string[PACKET_TYPE_COUNT] = {
    "PACKET_AVAILABLE_PACKET_TYPES", "PACKET_SELECT_PACKET_TYPES", "PACKET_PING_REQUEST",
    "PACKET_PING_RESPONSE", "PACKET_IDLE_PING", "PACKET_AUTHENTICATE", "PACKET_CONNECT", "PACKET_DISCONNECT",
    "PACKET_CHAT_MESSAGE", "PACKET_ANNOUNCE_PLAYER", "PACKET_DENOUNCE_PLAYER", "PACKET_PLAYER_ABILITIES",
    "PACKET_MAP_LOADING", "PACKET_RANDOM_GARBAGE", "PACKET_MAP_SETUP", "PACKET_MAP_PROPERTIES",
    "PACKET_MAP_FILL", "PACKET_MAP_DATA", "PACKET_MAP_TOTAL_RESET", "PACKET_MAP_TOTAL_DATA",
    "PACKET_BUFFER_RESET", "PACKET_BUFFER_APPEND", "PACKET_BUFFER_IS_MAP_DATA", "PACKET_BUFFER_IS_FILE_DATA",
    "PACKET_MOVE_PLAYER", "PACKET_MAP_MODIFY", "PACKET_FILE_REQUEST", "PACKET_TEXTURE_SETUP",
    "PACKET_GROUP_SETUP", "PACKET_BLOCK_SETUP", "PACKET_MENU_REQUEST", "PACKET_MENU_RESPONSE",
    "PACKET_MENU_RESET", "PACKET_MENU_TEXT", "PACKET_MENU_LINK", "PACKET_MENU_CHECK", "PACKET_MENU_RADIO",
    "PACKET_MENU_INPUT", "PACKET_MENU_BUTTON", "PACKET_MENU_NULL", "PACKET_MENU_PASSWORD", "PACKET_MENU_RESIZE",
    "PACKET_SKY_BOX", "PACKET_CLIENT_VERSION", "PACKET_COOKIE", "PACKET_PLAYER_PROPERTIES",
    "PACKET_MENU_TEXTURE", "PACKET_SERVER_NAME", "PACKET_PROJECTILE_CREATE", "PACKET_PROJECTILE_COLLISION",
};

// Out-of-range types are formatted into one static buffer, so the text returned for one unknown
// type is overwritten by the next call with another.
const char *packet_type_to_string(int type) {
    static char unknown[64];
    if (type >= 0 && type < PACKET_TYPE_COUNT)
        return packet_type_string[type];
    snprintf(unknown, sizeof unknown, "[Unknown Packet Type %d]", type);
    return unknown;
}

// ORs a fixed default bitmap into set, one bit per type (type t is bit t % 8 of byte t / 8); bits
// already set stay set, and set must hold at least seven bytes.
void set_default_sendable_packets(uint8_t *set) {
    static const uint8_t bytes[] = {0xFF, 0xDF, 0xFF, 0x3B, 0xFF, 0xEC, 0x03};
    for (size_t i = 0; i < sizeof bytes; i++)
        set[i] |= bytes[i];
}

// Same layout and OR behaviour as the sendable defaults, for the types accepted from the client.
void set_default_receivable_packets(uint8_t *set) {
    static const uint8_t bytes[] = {0xBF, 0x01, 0x73, 0xCF, 0x00, 0x18, 0x03};
    for (size_t i = 0; i < sizeof bytes; i++)
        set[i] |= bytes[i];
}

// Example: type 10 sets bit 2 of byte 1. Neither setter checks its range, so the caller must keep
// type inside set.
void packet_set_available(uint8_t *set, int type) { set[type / 8] |= static_cast<uint8_t>(1 << (type % 8)); }
void packet_set_unavailable(uint8_t *set, int type) { set[type / 8] &= static_cast<uint8_t>(~(1 << (type % 8))); }

// Unlike the setters, an out-of-range type is rejected and reports 0.
int packet_is_sendable(int type, const uint8_t *set) {
    if (type < 0 || type >= PACKET_TYPE_COUNT)
        return 0;
    return (set[type / 8] >> (type % 8)) & 1;
}

namespace {

// The header holds the type in two bytes, then the body length in two, low byte first; fixed
// fields are copied right after it. Example: type 12 with one fixed byte and a 5-byte text gives
// header bytes 12, 0, 6, 0.
packet_payload standin_packet(int type, const uint8_t *fixed, size_t fixed_length, const uint8_t *tail,
                              size_t tail_length) {
    packet_payload packet{};
    packet.type = type;
    size_t length = fixed_length + tail_length;
    packet.head[0] = static_cast<uint8_t>(type);
    packet.head[1] = static_cast<uint8_t>(type >> 8);
    packet.head[2] = static_cast<uint8_t>(length);
    packet.head[3] = static_cast<uint8_t>(length >> 8);
    if (fixed_length)
        memcpy(packet.head + PACKET_HEADER_SIZE, fixed, fixed_length);
    packet.head_length = PACKET_HEADER_SIZE + fixed_length;
    // The tail is only pointed at, not copied, so its bytes must stay valid until the packet is
    // sent.
    packet.tail = tail;
    packet.tail_length = tail_length;
    return packet;
}

} // namespace

packet_payload packet_available_packet_types(const uint8_t *set) {
    return standin_packet(PACKET_AVAILABLE_PACKET_TYPES, nullptr, 0, set, PACKET_SET_SIZE);
}

// Trailing zero bytes are trimmed: a set whose last set bit lies in byte 2 is sent as 3 bytes, and
// an all-zero set gives an empty body.
packet_payload packet_select_packet_types(const uint8_t *set) {
    size_t length = PACKET_SET_SIZE;
    while (length > 0 && set[length - 1] == 0)
        length--;
    return standin_packet(PACKET_SELECT_PACKET_TYPES, nullptr, 0, set, length);
}

packet_payload packet_ping_request(const uint8_t *bytes, size_t length) {
    return standin_packet(PACKET_PING_REQUEST, nullptr, 0, bytes, length);
}

packet_payload packet_ping_response(const uint8_t *bytes, size_t length) {
    return standin_packet(PACKET_PING_RESPONSE, nullptr, 0, bytes, length);
}

packet_payload packet_idle_ping() { return standin_packet(PACKET_IDLE_PING, nullptr, 0, nullptr, 0); }

// A null text gives an empty body; otherwise one progress byte, then the text without its
// terminator.
packet_payload packet_map_loading(int progress, const char *text) {
    if (!text)
        return standin_packet(PACKET_MAP_LOADING, nullptr, 0, nullptr, 0);
    uint8_t fixed[1] = {static_cast<uint8_t>(progress)};
    return standin_packet(PACKET_MAP_LOADING, fixed, 1, reinterpret_cast<const uint8_t *>(text), strlen(text));
}

// A null text becomes an empty tail after the two fixed bytes.
packet_payload packet_disconnect(int reason, int value, const char *text) {
    uint8_t fixed[2] = {static_cast<uint8_t>(reason), static_cast<uint8_t>(value)};
    return standin_packet(PACKET_DISCONNECT, fixed, 2, reinterpret_cast<const uint8_t *>(text ? text : ""),
                          text ? strlen(text) : 0);
}

packet_payload packet_menu_reset(int menu, int width, int height, int style) {
    // Only the low byte of each value is sent, so the empty form is chosen on those bytes; style
    // alone never forces the four-byte form.
    if ((menu & 0xFF) == 0 && (width & 0xFF) == 0 && (height & 0xFF) == 0)
        return standin_packet(PACKET_MENU_RESET, nullptr, 0, nullptr, 0);
    uint8_t fixed[4] = {static_cast<uint8_t>(menu), static_cast<uint8_t>(width), static_cast<uint8_t>(height),
                        static_cast<uint8_t>(style)};
    return standin_packet(PACKET_MENU_RESET, fixed, 4, nullptr, 0);
}

// Returns 1 without sending when the session cannot take output (null, index outside 1 to USER_MAX
// - 1, no socket, or disconnecting), and 0 only for a type outside the session's sendable set.
int packet_send(user_struct *session, const packet_payload &packet) {
    if (!session || session->index < 1 || session->index >= USER_MAX || session->socket == 0 ||
        session->current_mode == MODE_DISCONNECTING)
        return 1;
    // Slots count from 1, so slot n uses mutex n - 1; holding it keeps a packet's head and tail
    // next to each other in the output buffer.
    semaphore_struct *guard = &user_mutex_write[static_cast<size_t>(session->index - 1)];
    semaphore_wait(guard);
    if (!packet_is_sendable(packet.type, session->sendable)) {
        log_printf(session, LOG_WARNING, "Packet %s not to be sent.", packet_type_to_string(packet.type));
        semaphore_release(guard);
        return 0;
    }
    process_send_raw_data(session, packet.head, static_cast<int>(packet.head_length));
    if (packet.tail_length)
        process_send_raw_data(session, packet.tail, static_cast<int>(packet.tail_length));
    semaphore_release(guard);
    return 1;
}

int packet_broadcast(map_struct *, int, user_struct *, const packet_payload &) { return 1; }

void process_send_raw_data(user_struct *session, const uint8_t *data, int length) {
    if (length <= 0 || !data || !session->output_buffer)
        return;
    // Grows by the amount needed plus OUTPUT_GROWTH_SLACK. Example: capacity 100 holding 90,
    // adding 20 gives 120 + slack. If realloc fails the data is dropped and the old buffer kept.
    if (session->output_length + length > session->output_capacity) {
        int capacity = session->output_capacity + length + OUTPUT_GROWTH_SLACK;
        void *grown = EASY_REALLOC(session->output_buffer, static_cast<size_t>(capacity));
        if (!grown)
            return;
        session->output_buffer = static_cast<uint8_t *>(grown);
        session->output_capacity = capacity;
    }
    memcpy(session->output_buffer + session->output_length, data, static_cast<size_t>(length));
    session->output_length += length;
}

// previous_mode records the mode being left; event_user_disconnect reads it to tell whether the
// player had been in the game.
void user_mode_set(user_struct *session, int mode) {
    log_printf(session, LOG_DEBUG, "User mode going from %i to %i", session->current_mode, mode);
    session->previous_mode = session->current_mode;
    session->current_mode = mode;
}

void user_set_write_event(user_struct *session, write_event_function event) {
    session->write_handler = event;
    session->write_handler_first = 1;
}

// Negotiation and pings only: enough for a client to reach the login step.
int process_packet(user_struct *session, int type, const uint8_t *payload, int length) {
    // A type the client may not send is logged and dropped; the function still returns 1, as every
    // path does.
    if (!packet_is_sendable(type, session->receivable)) {
        log_printf(session, LOG_WARNING, "packet_parse_stream: Received unselected packet type %d (%s).", type,
                   packet_type_to_string(type));
        return 1;
    }
    switch (type) {
    case PACKET_AVAILABLE_PACKET_TYPES: {
        // The selection reply carries the server's receivable set as it stands; only then is that
        // set replaced by the client's offer, copied up to PACKET_SET_SIZE bytes with the rest
        // zeroed.
        packet_send(session, packet_select_packet_types(session->receivable));
        memset(session->receivable, 0, sizeof session->receivable);
        memcpy(session->receivable, payload, static_cast<size_t>(length < PACKET_SET_SIZE ? length : PACKET_SET_SIZE));
        break;
    }
    case PACKET_SELECT_PACKET_TYPES: {
        // The client's selection becomes the sendable set, copied the same way, and is then
        // checked against the required list.
        memset(session->sendable, 0, sizeof session->sendable);
        memcpy(session->sendable, payload, static_cast<size_t>(length < PACKET_SET_SIZE ? length : PACKET_SET_SIZE));
        // Any type in this list that is absent from the client's selection ends the connection.
        static const int required[] = {2, 3, 4, 6, 7, 32, 33, 34, 35, 36, 37, 38};
        std::string missing;
        for (int required_type : required)
            if (!packet_is_sendable(required_type, session->sendable))
                missing += std::string(packet_type_to_string(required_type)) + ", ";
        if (!missing.empty()) {
            std::string text = "Your client is missing the following required packet types: " + missing;
            log_printf(session, LOG_NOTE, "%s", text.c_str());
            // The disconnect goes out before the mode changes, since packet_send sends nothing
            // once a session is disconnecting; the reason text keeps its trailing comma and space.
            packet_send(session, packet_disconnect(1, 0, text.c_str()));
            user_mode_set(session, MODE_DISCONNECTING);
        } else {
            // On success an empty menu reset is sent and the session moves on to authentication.
            packet_send(session, packet_menu_reset(0, 0, 0, 0));
            user_mode_set(session, MODE_AUTHENTICATING);
        }
        break;
    }
    case PACKET_PING_REQUEST:
        // The request's payload is echoed back unchanged.
        packet_send(session, packet_ping_response(payload, static_cast<size_t>(length)));
        break;
    case PACKET_DISCONNECT:
        // Leaves previous_mode alone when the session is already disconnecting.
        if (session->current_mode != MODE_DISCONNECTING)
            user_mode_set(session, MODE_DISCONNECTING);
        break;
    default:
        break;
    }
    return 1;
}
