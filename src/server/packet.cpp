// The packet catalogue, the per-session type sets, the encoders of every server packet and the
// two ways of queuing them (one session, or every session on a map).
#include "server/packet.h"
#include "status/metrics.h"

#include <cstdio>
#include <cstring>

#include "core/easy.h"
#include "core/log.h"
#include "server/map_server.h"
#include "server/process.h"
#include "server/session.h"
#include "world/map_compress.h"

int g_argument_packets = 0;

const char *const packet_type_string[PACKET_TYPE_COUNT] = {
    "PACKET_AVAILABLE_PACKET_TYPES",
    "PACKET_SELECT_PACKET_TYPES",
    "PACKET_PING_REQUEST",
    "PACKET_PING_RESPONSE",
    "PACKET_IDLE_PING",
    "PACKET_AUTHENTICATE",
    "PACKET_CONNECT",
    "PACKET_DISCONNECT",
    "PACKET_CHAT_MESSAGE",
    "PACKET_ANNOUNCE_PLAYER",
    "PACKET_DENOUNCE_PLAYER",
    "PACKET_PLAYER_ABILITIES",
    "PACKET_MAP_LOADING",
    "PACKET_RANDOM_GARBAGE",
    "PACKET_MAP_SETUP",
    "PACKET_MAP_PROPERTIES",
    "PACKET_MAP_FILL",
    "PACKET_MAP_DATA",
    "PACKET_MAP_TOTAL_RESET",
    "PACKET_MAP_TOTAL_DATA",
    "PACKET_BUFFER_RESET",
    "PACKET_BUFFER_APPEND",
    "PACKET_BUFFER_IS_MAP_DATA",
    "PACKET_BUFFER_IS_FILE_DATA",
    "PACKET_MOVE_PLAYER",
    "PACKET_MAP_MODIFY",
    "PACKET_FILE_REQUEST",
    "PACKET_TEXTURE_SETUP",
    "PACKET_GROUP_SETUP",
    "PACKET_BLOCK_SETUP",
    "PACKET_MENU_REQUEST",
    "PACKET_MENU_RESPONSE",
    "PACKET_MENU_RESET",
    "PACKET_MENU_TEXT",
    "PACKET_MENU_LINK",
    "PACKET_MENU_CHECK",
    "PACKET_MENU_RADIO",
    "PACKET_MENU_INPUT",
    "PACKET_MENU_BUTTON",
    "PACKET_MENU_NULL",
    "PACKET_MENU_PASSWORD",
    "PACKET_MENU_RESIZE",
    "PACKET_SKY_BOX",
    "PACKET_CLIENT_VERSION",
    "PACKET_COOKIE",
    "PACKET_PLAYER_PROPERTIES",
    "PACKET_MENU_TEXTURE",
    "PACKET_SERVER_NAME",
    "PACKET_PROJECTILE_CREATE",
    "PACKET_PROJECTILE_COLLISION",
};

namespace {

// The default sets as installed at accept: bytes 0..6, the rest zero.
constexpr int DEFAULT_SET_BYTES = 7;
constexpr uint8_t default_sendable[DEFAULT_SET_BYTES] = {0xFF, 0xDF, 0xFF, 0x3B, 0xFF, 0xEC, 0x03};
constexpr uint8_t default_receivable[DEFAULT_SET_BYTES] = {0xBF, 0x01, 0x73, 0xCF, 0x00, 0x18, 0x03};

// Types the server can encode; the others are only ever received (or not used at all).
constexpr bool packet_has_encoder[PACKET_TYPE_COUNT] = {
    true,  true,  true,  true,  true,  true,  false, true,  true,  true,  // 0..9
    true,  true,  true,  false, true,  true,  true,  true,  true,  true,  // 10..19
    true,  true,  true,  true,  true,  true,  false, true,  true,  true,  // 20..29
    false, false, true,  true,  true,  true,  true,  true,  true,  false, // 30..39
    false, false, true,  true,  false, true,  true,  true,  true,  false, // 40..49
};

// Builds the frame header and the fixed part of a payload in packet_payload::head.
struct head_writer {
    packet_payload &packet;

    explicit head_writer(packet_payload &p, int type) : packet(p) {
        packet.type = type;
        memset(packet.head, 0, sizeof packet.head);
        packet.head_length = PACKET_HEADER_SIZE;
        packet.tail = nullptr;
        packet.tail_length = 0;
    }
    void u8(int value) {
        if (packet.head_length < sizeof packet.head)
            packet.head[packet.head_length++] = static_cast<uint8_t>(value);
    }
    void u16(int value) {
        u8(value & 0xFF);
        u8((value >> 8) & 0xFF);
    }
    void u32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            u8(static_cast<int>((value >> shift) & 0xFF));
    }
    void f32(double value) {
        float narrow = static_cast<float>(value);
        uint32_t bits;
        memcpy(&bits, &narrow, sizeof bits);
        u32(bits);
    }
    void bytes(const uint8_t *data, size_t length) {
        for (size_t i = 0; i < length; i++)
            u8(data ? data[i] : 0);
    }
    void tail(const void *data, size_t length) {
        packet.tail = static_cast<const uint8_t *>(data);
        packet.tail_length = data ? length : 0;
    }
    void text(const char *value) {
        if (value)
            tail(value, strlen(value));
    }
    // Writes the header once the payload is complete.
    packet_payload finish() {
        size_t length = packet_payload_length(packet);
        packet.head[0] = static_cast<uint8_t>(packet.type & 0xFF);
        packet.head[1] = static_cast<uint8_t>((packet.type >> 8) & 0xFF);
        packet.head[2] = static_cast<uint8_t>(length & 0xFF);
        packet.head[3] = static_cast<uint8_t>((length >> 8) & 0xFF);
        return packet;
    }
};

packet_payload encode_bytes(int type, const uint8_t *bytes, size_t length) {
    packet_payload p;
    head_writer w(p, type);
    w.tail(bytes, length);
    return w.finish();
}

packet_payload encode_empty(int type) {
    packet_payload p;
    head_writer w(p, type);
    return w.finish();
}

} // namespace

// ---- Type sets --------------------------------------------------------------------------

void set_default_sendable_packets(uint8_t *set) {
    for (int i = 0; i < DEFAULT_SET_BYTES; i++)
        set[i] |= default_sendable[i];
}

void set_default_receivable_packets(uint8_t *set) {
    for (int i = 0; i < DEFAULT_SET_BYTES; i++)
        set[i] |= default_receivable[i];
}

void packet_set_available(uint8_t *set, int type) {
    if (type < 0 || type >= PACKET_SET_SIZE * 8)
        return;
    set[type / 8] |= static_cast<uint8_t>(1u << (type % 8));
}

void packet_set_unavailable(uint8_t *set, int type) {
    if (type < 0 || type >= PACKET_SET_SIZE * 8)
        return;
    set[type / 8] &= static_cast<uint8_t>(~(1u << (type % 8)));
}

int packet_is_sendable(int type, const uint8_t *set) {
    if (type < 0 || type >= PACKET_TYPE_COUNT)
        return 0;
    return (set[type / 8] >> (type % 8)) & 1;
}

const char *packet_type_to_string(int type) {
    if (type >= 0 && type < PACKET_TYPE_COUNT)
        return packet_type_string[type];
    thread_local char unknown[48];
    snprintf(unknown, sizeof unknown, "[Unknown Packet Type %d]", type);
    return unknown;
}

size_t packet_payload_length(const packet_payload &packet) {
    return packet.head_length - PACKET_HEADER_SIZE + packet.tail_length;
}

// ---- Encoders ---------------------------------------------------------------------------

// 0: all 8,192 bytes of the set.
packet_payload packet_available_packet_types(const uint8_t *set) {
    return encode_bytes(PACKET_AVAILABLE_PACKET_TYPES, set, PACKET_SET_SIZE);
}

// 1: the set's bytes up to and including its last nonzero byte.
packet_payload packet_select_packet_types(const uint8_t *set) {
    size_t length = PACKET_SET_SIZE;
    while (length > 0 && set[length - 1] == 0)
        length--;
    return encode_bytes(PACKET_SELECT_PACKET_TYPES, set, length);
}

// 2: the bytes given (the server sends 'U').
packet_payload packet_ping_request(const uint8_t *bytes, size_t length) {
    return encode_bytes(PACKET_PING_REQUEST, bytes, length);
}

// 3: the bytes of the client's request, echoed.
packet_payload packet_ping_response(const uint8_t *bytes, size_t length) {
    return encode_bytes(PACKET_PING_RESPONSE, bytes, length);
}

// 4: empty.
packet_payload packet_idle_ping() { return encode_empty(PACKET_IDLE_PING); }

// 5: the client's 52-byte login record, or empty.
packet_payload packet_authenticate(const uint8_t *bytes, size_t length) {
    if (!bytes || length != 52)
        return encode_empty(PACKET_AUTHENTICATE);
    return encode_bytes(PACKET_AUTHENTICATE, bytes, length);
}

// 7: reason byte, extra value byte, text.
packet_payload packet_disconnect(int reason, int value, const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_DISCONNECT);
    w.u8(reason);
    w.u8(value);
    w.text(text);
    return w.finish();
}

// 8: sender id (0 = server), text in wire colour form.
packet_payload packet_chat_message(int sender, const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_CHAT_MESSAGE);
    w.u8(sender);
    w.text(text);
    return w.finish();
}

// 9: player id, model (9 player, 11 NPC), 24-byte NUL-padded name.
packet_payload packet_announce_player(int player_id, int model, const char *name) {
    packet_payload p;
    head_writer w(p, PACKET_ANNOUNCE_PLAYER);
    w.u8(player_id);
    w.u8(model);
    size_t length = name ? strnlen(name, USER_NAME_MAX) : 0;
    w.bytes(reinterpret_cast<const uint8_t *>(name), length);
    for (size_t i = length; i < USER_NAME_MAX; i++)
        w.u8(0);
    return w.finish();
}

// 10: player id.
packet_payload packet_denounce_player(int player_id) {
    packet_payload p;
    head_writer w(p, PACKET_DENOUNCE_PLAYER);
    w.u8(player_id);
    return w.finish();
}

// 11: u32 flags (1 fly, 2 fly fast, 4 pass through), s32 volume limit (-1 none), u16 size limit.
packet_payload packet_player_abilities(uint32_t flags, int32_t volume_limit, int size_limit) {
    packet_payload p;
    head_writer w(p, PACKET_PLAYER_ABILITIES);
    w.u32(flags);
    w.u32(static_cast<uint32_t>(volume_limit));
    w.u16(size_limit);
    return w.finish();
}

// 12: progress byte and text; without text the payload is empty.
packet_payload packet_map_loading(int progress, const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_MAP_LOADING);
    if (text) {
        w.u8(progress);
        w.text(text);
    }
    return w.finish();
}

// 14: u16 dimension_x, dimension_y, dimension_z, sealevel.
packet_payload packet_map_setup(int dimension_x, int dimension_y, int dimension_z, int sealevel) {
    packet_payload p;
    head_writer w(p, PACKET_MAP_SETUP);
    w.u16(dimension_x);
    w.u16(dimension_y);
    w.u16(dimension_z);
    w.u16(sealevel);
    return w.finish();
}

// 15: s32 property (0 = map scale), float value.
packet_payload packet_map_properties(int property, double value) {
    packet_payload p;
    head_writer w(p, PACKET_MAP_PROPERTIES);
    w.u32(static_cast<uint32_t>(property));
    w.f32(value);
    return w.finish();
}

// 16: six 16-bit coordinates, block byte.
packet_payload packet_map_fill(int x1, int y1, int z1, int x2, int y2, int z2, int block) {
    packet_payload p;
    head_writer w(p, PACKET_MAP_FILL);
    for (int c : {x1, y1, z1, x2, y2, z2})
        w.u16(c);
    w.u8(block);
    return w.finish();
}

// 17: six 16-bit coordinates of the inclusive box, then the zlib stream.
packet_payload packet_map_data(int x1, int y1, int z1, int x2, int y2, int z2, const uint8_t *data, size_t length) {
    packet_payload p;
    head_writer w(p, PACKET_MAP_DATA);
    for (int c : {x1, y1, z1, x2, y2, z2})
        w.u16(c);
    w.tail(data, length);
    return w.finish();
}

// 18: empty.
packet_payload packet_map_total_reset() { return encode_empty(PACKET_MAP_TOTAL_RESET); }

// 19: a piece of the map stream.
packet_payload packet_map_total_data(const uint8_t *bytes, size_t length) {
    return encode_bytes(PACKET_MAP_TOTAL_DATA, bytes, length);
}

// 20: empty.
packet_payload packet_buffer_reset() { return encode_empty(PACKET_BUFFER_RESET); }

// 21: a piece of a file.
packet_payload packet_buffer_append(const uint8_t *bytes, size_t length) {
    return encode_bytes(PACKET_BUFFER_APPEND, bytes, length);
}

// 22: six 16-bit coordinates (the client's layout; never sent by the server).
packet_payload packet_buffer_is_map_data(int x1, int y1, int z1, int x2, int y2, int z2) {
    packet_payload p;
    head_writer w(p, PACKET_BUFFER_IS_MAP_DATA);
    for (int c : {x1, y1, z1, x2, y2, z2})
        w.u16(c);
    return w.finish();
}

// 23: empty.
packet_payload packet_buffer_is_file_data() { return encode_empty(PACKET_BUFFER_IS_FILE_DATA); }

// 24: floats x, y, z, u, v; the player id byte only when nonzero.
packet_payload packet_move_player(double x, double y, double z, double u, double v, int player_id) {
    packet_payload p;
    head_writer w(p, PACKET_MOVE_PLAYER);
    for (double value : {x, y, z, u, v})
        w.f32(value);
    if ((player_id & 0xFF) != 0)
        w.u8(player_id);
    return w.finish();
}

// 25: 16-bit x, y, z, block byte; the extra byte only when its low byte is nonzero.
packet_payload packet_map_modify(int x, int y, int z, int block, int extra) {
    packet_payload p;
    head_writer w(p, PACKET_MAP_MODIFY);
    w.u16(x);
    w.u16(y);
    w.u16(z);
    w.u8(block);
    if ((extra & 0xFF) != 0)
        w.u8(extra);
    return w.finish();
}

// 27: u16 texture id, 20-byte digest, floats x, y, alpha, u32 flags.
packet_payload packet_texture_setup(int texture_id, const uint8_t *digest, double x, double y, double alpha,
                                    uint32_t flags) {
    packet_payload p;
    head_writer w(p, PACKET_TEXTURE_SETUP);
    w.u16(texture_id);
    w.bytes(digest, 20);
    w.f32(x);
    w.f32(y);
    w.f32(alpha);
    w.u32(flags);
    return w.finish();
}

// 28: group number, its block ids and a NUL, then the name (at most 63 characters).
packet_payload packet_group_setup(int group, const uint8_t *block_ids, size_t count, const char *name) {
    packet_payload p;
    head_writer w(p, PACKET_GROUP_SETUP);
    w.u8(group);
    w.bytes(block_ids, block_ids ? (count > 255 ? 255 : count) : 0);
    w.u8(0);
    if (name)
        w.tail(name, strnlen(name, 63));
    return w.finish();
}

// 29: block id, six u16 texture ids (top, bottom, front, back, left, right), u32 flags, name.
packet_payload packet_block_setup(int block, const int textures[6], uint32_t flags, const char *name) {
    packet_payload p;
    head_writer w(p, PACKET_BLOCK_SETUP);
    w.u8(block);
    for (int i = 0; i < 6; i++)
        w.u16(textures ? textures[i] : 0);
    w.u32(flags);
    w.text(name);
    return w.finish();
}

// 32: menu, width, height, style bytes; empty (closes the menu) when the first three are 0.
packet_payload packet_menu_reset(int menu, int width, int height, int style) {
    packet_payload p;
    head_writer w(p, PACKET_MENU_RESET);
    if ((menu & 0xFF) != 0 || (width & 0xFF) != 0 || (height & 0xFF) != 0) {
        w.u8(menu);
        w.u8(width);
        w.u8(height);
        w.u8(style);
    }
    return w.finish();
}

// 33: id, x (255 = centred), y, text.
packet_payload packet_menu_text(int id, int x, int y, const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_MENU_TEXT);
    w.u8(id);
    w.u8(x);
    w.u8(y);
    w.text(text);
    return w.finish();
}

namespace {
packet_payload encode_menu_six(int type, int id, int x, int y, int name, int value, int state, const char *text) {
    packet_payload p;
    head_writer w(p, type);
    for (int b : {id, x, y, name, value, state})
        w.u8(b);
    w.text(text);
    return w.finish();
}
} // namespace

// 34: id, x, y, name, value, state, text.
packet_payload packet_menu_link(int id, int x, int y, int name, int value, int state, const char *text) {
    return encode_menu_six(PACKET_MENU_LINK, id, x, y, name, value, state, text);
}

// 35: id, x, y, name, value, checked (5 ticked, 0 clear), text.
packet_payload packet_menu_check(int id, int x, int y, int name, int value, int checked, const char *text) {
    return encode_menu_six(PACKET_MENU_CHECK, id, x, y, name, value, checked, text);
}

// 36: id, x, y, name, value, state, text.
packet_payload packet_menu_radio(int id, int x, int y, int name, int value, int state, const char *text) {
    return encode_menu_six(PACKET_MENU_RADIO, id, x, y, name, value, state, text);
}

// 37: id, x, y, name, value, width, maximum length, 0, initial text.
packet_payload packet_menu_input(int id, int x, int y, int name, int value, int width, int max_length,
                                 const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_MENU_INPUT);
    for (int b : {id, x, y, name, value, width, max_length, 0})
        w.u8(b);
    w.text(text);
    return w.finish();
}

// 38: id, x, y, name, value, width (0 = fit), pressed, text.
packet_payload packet_menu_button(int id, int x, int y, int name, int value, int width, int pressed,
                                  const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_MENU_BUTTON);
    for (int b : {id, x, y, name, value, width, pressed})
        w.u8(b);
    w.text(text);
    return w.finish();
}

// 42: six u16 texture ids (top, bottom, left, right, front, back; 0 = none), flags byte.
packet_payload packet_sky_box(const int textures[6], int flags) {
    packet_payload p;
    head_writer w(p, PACKET_SKY_BOX);
    for (int i = 0; i < 6; i++)
        w.u16(textures ? textures[i] : 0);
    w.u8(flags);
    return w.finish();
}

// 43: kind byte 0, u32 version (the client's layout; never sent by the server).
packet_payload packet_client_version(uint32_t version) {
    packet_payload p;
    head_writer w(p, PACKET_CLIENT_VERSION);
    w.u8(0);
    w.u32(version);
    return w.finish();
}

// 45: player id; the u16 skin texture id only when it is not -1.
packet_payload packet_player_properties(int player_id, int skin_id) {
    packet_payload p;
    head_writer w(p, PACKET_PLAYER_PROPERTIES);
    w.u8(player_id);
    if (skin_id != -1)
        w.u16(skin_id);
    return w.finish();
}

// 46: id, x, y, width, height, u16 texture, four bytes.
packet_payload packet_menu_texture(int id, int x, int y, int width, int height, int texture, const uint8_t four[4]) {
    packet_payload p;
    head_writer w(p, PACKET_MENU_TEXTURE);
    for (int b : {id, x, y, width, height})
        w.u8(b);
    w.u16(texture);
    w.bytes(four, 4);
    return w.finish();
}

// 47: the server's name, or empty.
packet_payload packet_server_name(const char *text) {
    packet_payload p;
    head_writer w(p, PACKET_SERVER_NAME);
    w.text(text);
    return w.finish();
}

// 48: kind byte, five floats.
packet_payload packet_projectile_create(int kind, const double values[5]) {
    packet_payload p;
    head_writer w(p, PACKET_PROJECTILE_CREATE);
    w.u8(kind);
    for (int i = 0; i < 5; i++)
        w.f32(values ? values[i] : 0.0);
    return w.finish();
}

// ---- Sending ----------------------------------------------------------------------------

int packet_send(user_struct *session, const packet_payload &packet) {
    // The map send thread sends too: the mode is read with the ordering its writer uses.
    if (!session || session->socket == 0 || user_mode_get(session) == MODE_DISCONNECTING)
        return 1;
    // The console (slot 0) has no output buffer of its own; nothing is ever queued for it.
    if (session->index <= 0 || session->index >= USER_MAX)
        return 1;

    int type = packet.type;
    semaphore_struct *guard = &user_mutex_write[session->index - 1];
    semaphore_wait(guard);

    if (type > PACKET_TYPE_COUNT || type < 0) {
        printf("packet_send(): Packet type %d is out of range!\n", type);
        easy_die("I tried to send an invalid packet!", 1);
    }
    const char *name = packet_type_to_string(type);
    log_printf(session, LOG_DEBUG, "packet_send> %d (%s)", type, name);

    if (type == PACKET_TYPE_COUNT || !packet_is_sendable(type, session->sendable)) {
        if (g_argument_packets)
            printf("\x1b[1;31mOur list of available packets does not include %s\x1b[0m\n", name);
        log_printf(session, LOG_WARNING, "Packet %s not to be sent.", name);
        semaphore_release(guard);
        return 0;
    }
    if (!packet_has_encoder[type]) {
        log_printf(session, LOG_ERROR, "Packet %s needs to be defined in packet_send_retarded().", name);
        easy_die("Tried to send a packet type I don't know how to send.", 1);
    }
    size_t length = packet_payload_length(packet);
    if (length > static_cast<size_t>(PACKET_PAYLOAD_MAX) || packet.head_length < PACKET_HEADER_SIZE ||
        packet.head_length > sizeof packet.head) {
        log_printf(session, LOG_ERROR, "Packet %s with a payload of %zu bytes does not fit into a frame; not sent.",
                   name, length);
        semaphore_release(guard);
        return 0;
    }

    // A player still receiving its map gets the map's edits after the map stream.
    if ((type == PACKET_MAP_MODIFY || type == PACKET_MAP_DATA) && map_compress_defer(session, packet)) {
        semaphore_release(guard);
        return 1;
    }

    // Appended whole or not at all: a growth failure between the two parts would otherwise leave
    // a torn frame in the stream.
    if (session->output_overflow) {
        semaphore_release(guard);
        return 1;
    }
    int32_t before = session->output_length;
    process_send_raw_data(session, packet.head, static_cast<int>(packet.head_length));
    if (packet.tail_length > 0 && session->output_length == before + static_cast<int32_t>(packet.head_length))
        process_send_raw_data(session, packet.tail, static_cast<int>(packet.tail_length));
    int32_t expected = before + static_cast<int32_t>(packet.head_length + packet.tail_length);
    if (!session->output_overflow && session->output_length != expected)
        session->output_length = before;
    else if (session->output_length == expected)
        metrics_add(g_metrics.packets_out);

    semaphore_release(guard);
    return 1;
}

int packet_broadcast(map_struct *map, int mode_filter, user_struct *excluded, const packet_payload &packet) {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *session = &user[slot];
        if (session->current_mode == MODE_FREE)
            continue;
        if (map && session->map != map)
            continue;
        if (mode_filter != -1 && mode_filter != session->current_mode) {
            log_printf(nullptr, LOG_DEBUG, "packet_broadcast: not sent to %i because mode is %i", slot,
                       session->current_mode);
            continue;
        }
        if (session == excluded)
            continue;
        log_printf(nullptr, LOG_DEBUG, "Broadcast: Send to %i", slot);
        (void)packet_send(session, packet);
    }
    return 1;
}
