// The receive dispatch: every complete frame cut from a session's input stream ends here.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/command.h"
#include "core/easy.h"
#include "core/log.h"
#include "core/sha1.h"
#include "menus/menu_stack.h"
#include "npcs/npc.h"
#include "palettes/request.h"
#include "scripting/lua.h"
#include "server/event.h"
#include "status/metrics.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

namespace {

// Applied after runs of blanks are collapsed, so a line that was over the cap only because of
// extra spaces is not cut.
constexpr int CHAT_LENGTH_MAX = 200;          // longer chat lines are cut
constexpr int AFK_CLEAR_GRACE = 4;            // seconds of silence before activity clears the away mark
constexpr int UPLOAD_BUFFER_INITIAL = 4096;   // PACKET_BUFFER_RESET allocation
// packet_projectile_collision_received adds easy_rand() * 2 / (EASY_RAND_MAX + 1), which is 0 or 1
// for a draw in 0..EASY_RAND_MAX, so a hit costs 5 or 6.
constexpr int PROJECTILE_DAMAGE = 5;          // plus 0 or 1 at random

// Types a client must be able to receive.
constexpr int required_types[] = {
    PACKET_PING_REQUEST, PACKET_PING_RESPONSE, PACKET_IDLE_PING, PACKET_CONNECT,
    PACKET_DISCONNECT,   PACKET_MENU_RESET,    PACKET_MENU_TEXT, PACKET_MENU_LINK,
    PACKET_MENU_CHECK,   PACKET_MENU_RADIO,    PACKET_MENU_INPUT, PACKET_MENU_BUTTON,
};

// Reads little-endian fields from a payload; a read past the end yields 0 and sets `failed`.
struct payload_reader {
    const uint8_t *data;
    int length;
    // failed stays set once any read runs short, so a handler reads every field first and checks
    // the flag once.
    int position = 0;
    bool failed = false;

    // A null payload is treated as empty, so every read fails instead of touching memory.
    payload_reader(const uint8_t *d, int l) : data(d), length(d ? l : 0) {}
    bool have(int count) {
        // Written as position > length - count rather than position + count > length, so the sum
        // cannot overflow; a negative count also fails. Example: length 13, position 12, count 2
        // gives 12 > 11, a short read.
        if (count < 0 || position > length - count) {
            failed = true;
            return false;
        }
        return true;
    }
    int u8() {
        if (!have(1))
            return 0;
        return data[position++];
    }
    int s16() {
        if (!have(2))
            return 0;
        // Two bytes, low byte first, read as signed: FF 7F gives 32767 and FF FF gives -1.
        int value = static_cast<int16_t>(static_cast<uint16_t>(data[position] | (data[position + 1] << 8)));
        position += 2;
        return value;
    }
    uint32_t u32() {
        if (!have(4))
            return 0;
        uint32_t value = 0;
        // Walks from the highest byte down, so data[position] ends in the low eight bits: bytes 01
        // 02 00 00 give 0x0201 = 513.
        for (int i = 3; i >= 0; i--)
            value = (value << 8) | data[position + i];
        position += 4;
        return value;
    }
    float f32() {
        // The float is the raw bit pattern of the little-endian word, copied with memcpy; a short
        // read yields 0 bits, which is 0.0f.
        uint32_t bits = u32();
        float value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
};

// Packets that act in the game world need a logged-in session (it has a map): a client that has
// not authenticated must not reach commands, chat, edits or menus.
bool packet_needs_login(int type) {
    // process_packet drops these types while session->map is null, before any handler runs; every
    // other type, such as the type lists, authentication, pings, disconnect, menu resize and
    // client version, is accepted before login.
    switch (type) {
    case PACKET_CHAT_MESSAGE:
    case PACKET_MAP_FILL:
    case PACKET_MAP_DATA:
    case PACKET_BUFFER_RESET:
    case PACKET_BUFFER_APPEND:
    case PACKET_BUFFER_IS_MAP_DATA:
    case PACKET_MOVE_PLAYER:
    case PACKET_MAP_MODIFY:
    case PACKET_FILE_REQUEST:
    case PACKET_MENU_REQUEST:
    case PACKET_MENU_RESPONSE:
    case PACKET_PROJECTILE_CREATE:
    case PACKET_PROJECTILE_COLLISION:
        return true;
    default:
        return false;
    }
}

void packet_short(user_struct *session, int type, int length) {
    log_printf(session, LOG_DEBUG, "%s of %i bytes is too short; dropped", packet_type_to_string(type), length);
}

// Copies a client's type list into a set; only the first 8,192 bytes fit.
void packet_set_replace(uint8_t *set, const uint8_t *payload, int length) {
    // Cleared first, so types beyond a short list end up unset instead of keeping earlier bits.
    memset(set, 0, PACKET_SET_SIZE);
    if (payload && length > 0)
        memcpy(set, payload, static_cast<size_t>(length < PACKET_SET_SIZE ? length : PACKET_SET_SIZE));
}

void packet_available_received(user_struct *session, const uint8_t *payload, int length) {
    log_printf(session, LOG_DEBUG, "Client has sent its list of supported packet types ");
    // An oversized list is only logged and later cut by packet_set_replace. The reply is built
    // from session->receivable before the client's list overwrites it, so the order of the next
    // two steps decides which set is sent back.
    if (length > PACKET_SET_SIZE)
        log_printf(session, LOG_WARNING,
                   "PACKET_SELECT_PACKET_TYPES data should be 8192 or fewer bytes, not %d bytes.", length);
    (void)packet_send(session, packet_select_packet_types(session->receivable));
    packet_set_replace(session->receivable, payload, length);
}

void packet_select_received(user_struct *session, const uint8_t *payload, int length) {
    log_printf(session, LOG_DEBUG, "Selecting from client-supported packet types");
    if (length > PACKET_SET_SIZE)
        log_printf(session, LOG_DEBUG,
                   "PACKET_SELECT_PACKET_TYPES data should be 8192 or fewer bytes, not %d bytes.", length);
    // Anything past PACKET_SET_SIZE bytes is ignored here as well, and only debug-logged.
    packet_set_replace(session->sendable, payload, length);

    std::string missing = "Your client is missing the following required packet types: ";
    // Each missing required type is named and followed by ", ", so the message lists all of them
    // at once rather than stopping at the first.
    bool any_missing = false;
    for (int type : required_types) {
        if (!packet_is_sendable(type, session->sendable)) {
            missing += packet_type_to_string(type);
            missing += ", ";
            any_missing = true;
        }
    }
    // With a missing type the function returns before the menu reset and the mode change, so the
    // session never reaches Authenticating.
    if (any_missing) {
        user_disconnect(session, 1, 0, missing.c_str());
        log_printf(session, LOG_NOTE, "%s", missing.c_str());
        return;
    }
    (void)packet_send(session, packet_menu_reset(0, 0, 0, 0));
    user_mode_set(session, MODE_AUTHENTICATING);
}

void packet_authenticate_received(user_struct *session, const uint8_t *payload, int length) {
    // Only a result of exactly 1 counts as success: the login sequence restarts at step 0 and
    // user_send_crap becomes the write event, which the health step's pump then runs. Any other
    // result ends the session unless it is already Disconnecting, so user_mode_set never logs a
    // 4-to-4 change from here.
    if (user_authenticate(session, payload, length) == 1) {
        session->login_step = 0;
        user_set_write_event(session, user_send_crap);
    } else if (session->current_mode != MODE_DISCONNECTING) {
        user_mode_set(session, MODE_DISCONNECTING);
    }
}

void packet_disconnect_received(user_struct *session, const uint8_t *payload, int length) {
    // The hook learns only who is leaving: it is called without arguments.
    if (lua_hook_call("zav_user_receive_packet_disconnect", session))
        return;
    // The reason is the first byte read as signed, so 0xFF gives -1; the byte at offset 1 is not
    // read. Example: a 10-byte payload gives 7 text bytes, offsets 2 to 8, and 3 bytes or fewer
    // give the default text.
    int reason = length >= 1 ? static_cast<int8_t>(payload[0]) : 0;
    // The text runs from offset 2; its last payload byte is its terminator.
    std::string text = length <= 3 ? std::string("No description given")
                                   : std::string(reinterpret_cast<const char *>(payload + 2),
                                                 static_cast<size_t>(length - 3));
    log_printf(session, LOG_DEBUG, "PACKET_DISCONNECT: reason = %i, [%s]", reason, text.c_str());
    if (session->current_mode != MODE_DISCONNECTING)
        user_mode_set(session, MODE_DISCONNECTING);
}

// Keeps at most two blanks in a row.
void chat_blanks_collapse(std::string &text) {
    std::string out;
    out.reserve(text.size());
    int run = 0;
    for (char c : text) {
        // Counts consecutive spaces, and the third and later of a run are dropped: "a", five
        // spaces, "b" becomes "a", two spaces, "b". Only ' ' counts, not tabs.
        run = c == ' ' ? run + 1 : 0;
        if (run <= 2)
            out += c;
    }
    text.swap(out);
}

void chat_log_append(user_struct *session, const std::string &text) {
    // Opened and closed for each line in append mode, relative to the working directory; if it
    // cannot be opened, the line is silently not logged. Time is local, with month and day only,
    // and lines end in CR LF.
    FILE *file = fopen("chat.txt", "ab");
    if (!file)
        return;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    fprintf(file, "%02i-%02i %02i:%02i:%02i %s: %s\r\n", local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min, local.tm_sec, session->name, text.c_str());
    fclose(file);
}

void packet_chat_received(user_struct *session, const uint8_t *payload, int length) {
    // An empty payload is ignored. payload[0] is not part of the text, so a 1-byte payload gives
    // an empty line that still goes through the hook and out as chat.
    if (length <= 0)
        return;
    // The text runs to the end of the payload; a NUL, if sent, ends it.
    const char *start = reinterpret_cast<const char *>(payload + 1);
    // strnlen bounds the scan to the length - 1 bytes after offset 0, so text without a NUL ends
    // at the payload end.
    std::string text(start, strnlen(start, static_cast<size_t>(length - 1)));

    // The hook sees the text before blanks are collapsed and before truncation; a true return
    // consumes the line, so it is neither logged nor dispatched.
    if (lua_hook_call("zav_user_receive_packet_chat_message", session, {hook_arg(text.c_str(), text.size())}))
        return;

    chat_blanks_collapse(text);
    if (text.size() > static_cast<size_t>(CHAT_LENGTH_MAX)) {
        user_message(session, MESSAGE_NOTICE,
                     "|4Your message has been truncated to 200 characters.  You may want to download a newer "
                     "version of the client, as it can help you with the length of your messages.");
        text.resize(CHAT_LENGTH_MAX);
    }
    // Logged before dispatch, so commands and private messages also reach the chat log, with their
    // leading '/' or '@'.
    chat_log_append(session, text);

    // The marker character is stripped before the text is handed on: "/abc" reaches command_proc
    // as "abc".
    if (!text.empty() && text[0] == '/')
        (void)command_proc(session, text.c_str() + 1);
    else if (!text.empty() && text[0] == '@')
        user_chat_private(session, text.c_str() + 1);
    else
        user_message_chat(session, text.c_str());
}

void packet_map_fill_received(user_struct *session, const uint8_t *payload, int length) {
    payload_reader r(payload, length);
    // Six signed 16-bit corners, x1 y1 z1 x2 y2 z2, then the block byte, 13 bytes in all; the hook
    // gets the decoded values, but map_client_fill gets the raw payload.
    int x1 = r.s16(), y1 = r.s16(), z1 = r.s16(), x2 = r.s16(), y2 = r.s16(), z2 = r.s16();
    int block = r.u8();
    if (r.failed) {
        packet_short(session, PACKET_MAP_FILL, length);
        return;
    }
    // The optional byte at offset 13 reads as 0 when the client sends only 13 bytes.
    int extra = length > 13 ? payload[13] : 0;
    if (lua_hook_call("zav_user_receive_packet_map_fill", session, {x1, y1, z1, x2, y2, z2, block, extra}))
        return;
    (void)map_client_fill(session, payload, length);
}

void packet_buffer_reset_received(user_struct *session) {
    // The upload buffer is allocated once and kept across resets. A failed allocation leaves a
    // null buffer with capacity 0, which turns every following append into a no-op.
    if (!session->packet_buffer) {
        session->packet_buffer = static_cast<uint8_t *>(EASY_MALLOC(UPLOAD_BUFFER_INITIAL));
        session->packet_buffer_capacity = session->packet_buffer ? UPLOAD_BUFFER_INITIAL : 0;
    }
    // Only the length is rewound, so the capacity from an earlier large upload is kept.
    session->packet_buffer_length = 0;
}

void packet_buffer_drop(user_struct *session) {
    if (session->packet_buffer)
        _free(session->packet_buffer);
    session->packet_buffer = nullptr;
    session->packet_buffer_length = 0;
    session->packet_buffer_capacity = 0;
}

void packet_buffer_append_received(user_struct *session, const uint8_t *payload, int length) {
    // Appends before any reset, or after an upload was dropped, are ignored until the next reset.
    if (!session->packet_buffer || length <= 0)
        return;
    // One byte beyond the data is reserved in every size check. Example: 4,000 bytes held in a
    // 4,096-byte buffer plus a 200-byte append need 4,201, so the capacity doubles to 8,192.
    long long needed = static_cast<long long>(session->packet_buffer_length) + length + 1;
    // Going over UPLOAD_CAP discards the whole upload, not just this piece, so a following
    // PACKET_BUFFER_IS_MAP_DATA finds no buffer and is refused.
    if (needed > UPLOAD_CAP) {
        log_printf(session, LOG_WARNING, "PACKET_BUFFER_APPEND: upload exceeds %lld bytes; dropped", UPLOAD_CAP);
        packet_buffer_drop(session);
        return;
    }
    if (needed > session->packet_buffer_capacity) {
        // Doubling keeps the total copying linear in the upload size. The result is raised to the
        // need and then clamped to UPLOAD_CAP, which the check above keeps at or above the need.
        long long capacity = static_cast<long long>(session->packet_buffer_capacity) * 2;
        if (capacity < needed)
            capacity = needed;
        if (capacity > UPLOAD_CAP)
            capacity = UPLOAD_CAP;
        void *grown = EASY_REALLOC(session->packet_buffer, static_cast<size_t>(capacity));
        if (!grown) {
            log_printf(session, LOG_ERROR, "PACKET_BUFFER_APPEND: out of memory; upload dropped");
            packet_buffer_drop(session);
            return;
        }
        session->packet_buffer = static_cast<uint8_t *>(grown);
        session->packet_buffer_capacity = static_cast<int32_t>(capacity);
    }
    memcpy(session->packet_buffer + session->packet_buffer_length, payload, static_cast<size_t>(length));
    session->packet_buffer_length += length;
}

void packet_buffer_is_map_data_received(user_struct *session, const uint8_t *payload, int length) {
    // Requires a reset followed by at least one accepted append.
    if (!session->packet_buffer || session->packet_buffer_length == 0) {
        log_printf(session, LOG_WARNING, "PACKET_BUFFER_IS_MAP_DATA: not allocated or zero %p: %d",
                   static_cast<void *>(session->packet_buffer), session->packet_buffer_length);
        return;
    }
    // The payload must be exactly the six signed 16-bit corners. A wrong size is refused but the
    // buffer is kept, so the client can send the packet again.
    if (length != 12) {
        log_printf(session, LOG_WARNING, "PACKET_BUFFER_IS_MAP_DATA: packet is the wrong size: %d/12", length);
        return;
    }
    payload_reader r(payload, length);
    int x1 = r.s16(), y1 = r.s16(), z1 = r.s16(), x2 = r.s16(), y2 = r.s16(), z2 = r.s16();
    log_printf(session, LOG_DEBUG, "PACKET_BUFFER_IS_MAP_DATA: %d %d %d %d %d %d", x1, y1, z1, x2, y2, z2);
    map_update_compressed_data_with_coordinates(session, session->packet_buffer, session->packet_buffer_length, x1,
                                                y1, z1, x2, y2, z2);
    // Each upload is applied once: the buffer is freed, so the next upload has to begin with
    // PACKET_BUFFER_RESET.
    packet_buffer_drop(session);
}

void packet_move_player_received(user_struct *session, const uint8_t *payload, int length) {
    payload_reader r(payload, length);
    // Five little-endian floats, 20 bytes; any trailing bytes are ignored.
    float x = r.f32(), y = r.f32(), z = r.f32(), u = r.f32(), v = r.f32();
    if (r.failed) {
        packet_short(session, PACKET_MOVE_PLAYER, length);
        return;
    }
    // The event runs before the stored position is updated, so inside it session->position_* still
    // hold the previous values while the arguments carry the new ones.
    event_player_position_changed(session, x, y, z, u, v);
    session->position_x = x;
    session->position_y = y;
    session->position_z = z;
    session->position_u = u;
    session->position_v = v;
}

void packet_map_modify_received(user_struct *session, const uint8_t *payload, int length) {
    payload_reader r(payload, length);
    // Three signed 16-bit coordinates and the block byte make 7 bytes; an eighth byte is optional.
    int x = r.s16(), y = r.s16(), z = r.s16();
    int block = r.u8();
    if (r.failed) {
        packet_short(session, PACKET_MAP_MODIFY, length);
        return;
    }
    int extra = length > 7 ? payload[7] : 0;
    if (lua_hook_call("zav_user_receive_packet_map_modify", session, {x, y, z, block, extra}))
        return;
    // The edit path reads a whole 8-byte record; a 7-byte payload gets a zero extra byte.
    uint8_t request[8];
    // The reader check above guarantees at least 7 payload bytes. The eighth byte comes from
    // `extra`, so the record has the same form whether the client sent 7 or 8 bytes.
    memcpy(request, payload, 7);
    request[7] = static_cast<uint8_t>(extra);
    (void)modify_client_map(session, request, 0);
}

void packet_file_request_received(user_struct *session, const uint8_t *payload, int length) {
    // Only the first SHA1_SIZE bytes are used as the digest; any bytes after them are ignored.
    if (length < SHA1_SIZE) {
        packet_short(session, PACKET_FILE_REQUEST, length);
        return;
    }
    uint8_t digest[SHA1_SIZE];
    memcpy(digest, payload, SHA1_SIZE);
    char hex[2 * SHA1_SIZE + 1];
    sha1_to_str(hex, digest);
    // The hex form only goes to stdout; the request is queued by the raw digest.
    printf("texture request [%s]\n", hex);
    request_queue_by_sha1(session, digest);
}

void packet_menu_request_received(user_struct *session) {
    if (lua_hook_call("zav_user_receive_packet_menu_request", session))
        return;
    (void)menu_connected_players(session, MENU_OPEN);
}

void packet_menu_response_received(user_struct *session, const uint8_t *payload, int length) {
    // Missing header bytes become -1, which no byte value 0..255 can equal, so the hook can tell
    // absent fields from zero.
    int menu = length > 0 ? payload[0] : -1;
    int name = length > 1 ? payload[1] : -1;
    int value = length > 2 ? payload[2] : -1;
    int flags = length > 3 ? payload[3] : -1;
    // A NUL-terminated working copy: the menu code reads the text from offset 4.
    std::vector<uint8_t> copy(payload, payload + length);
    // The added NUL lets the text from offset 4 be read as a C string even when the client did not
    // terminate it; menu_response_length does not count it.
    copy.push_back(0);
    const char *text = length > 4 ? reinterpret_cast<const char *>(copy.data() + 4) : "";
    // With no text the hook gets "" and a length of 1.
    int text_length = length > 4 ? length - 4 : 1;
    if (lua_hook_call("zav_user_packet_menu_reponse", session, {menu, name, value, flags, text, text_length}))
        return;
    // menu_proc reads the answer through these session fields, not through its arguments.
    session->menu_response = copy.data();
    session->menu_response_length = length;
    (void)menu_proc(session, MENU_ANSWER);
    // The answer lives only as long as this dispatch.
    session->menu_response = nullptr;
    session->menu_response_length = 0;
}

void packet_menu_resize_received(user_struct *session, const uint8_t *payload, int length) {
    if (length < 2) {
        packet_short(session, PACKET_MENU_RESIZE, length);
        return;
    }
    // Sizes below 80 columns or 24 rows are raised to those minimums: 40 by 10 is stored as 80 by
    // 24, while 100 by 30 is kept. The size is stored before the hook, so a hook that takes over
    // still sees it.
    session->menu_width = payload[0] <= 79 ? 80 : payload[0];
    session->menu_height = payload[1] <= 23 ? 24 : payload[1];
    if (lua_hook_call("zav_user_packet_menu_resize", session))
        return;
    (void)menu_proc(session, MENU_REDRAW);
}

void packet_client_version_received(user_struct *session, const uint8_t *payload, int length) {
    payload_reader r(payload, length);
    // A kind byte and then a 32-bit version, 5 bytes in all.
    int kind = r.u8();
    uint32_t version = r.u32();
    if (r.failed) {
        packet_short(session, PACKET_CLIENT_VERSION, length);
        return;
    }
    // Only kind 0 sets client_version. The hook gets the version for every kind, and its return
    // value is ignored.
    if (kind == 0)
        session->client_version = static_cast<int32_t>(version);
    (void)lua_hook_call("zav_user_receive_packet_client_version", session, {static_cast<double>(version)});
}

void packet_projectile_create_received(user_struct *session, const uint8_t *payload, int length) {
    // Dropped silently when the map forbids violence, with no short-packet log either.
    if (!map_violence_allowed(session->map))
        return;
    payload_reader r(payload, length);
    // A kind byte followed by five floats, 21 bytes, widened to double for
    // packet_projectile_create.
    int kind = r.u8();
    double values[5];
    for (double &value : values)
        value = r.f32();
    if (r.failed) {
        packet_short(session, PACKET_PROJECTILE_CREATE, length);
        return;
    }
    (void)packet_broadcast(session->map, MODE_CONNECTED, session, packet_projectile_create(kind, values));
}

// The cell of a float coordinate, truncated to 16 bits; false for values no cell can have.
bool projectile_cell(float value, int *cell) {
    // The range check keeps the floored value inside int16_t, so the narrowing cast does not wrap.
    // floor sends -0.5 to cell -1 and 3.9 to cell 3; NaN and infinity are rejected.
    if (!std::isfinite(value) || value < -32768.0f || value >= 32768.0f)
        return false;
    *cell = static_cast<int16_t>(static_cast<int>(std::floor(value)));
    return true;
}

void packet_projectile_collision_received(user_struct *session, const uint8_t *payload, int length) {
    if (!map_violence_allowed(session->map))
        return;
    payload_reader r(payload, length);
    (void)r.u8(); // projectile kind, not used
    // After the unused kind byte come three floats, the hit byte and the target byte, 15 bytes in
    // all.
    float x = r.f32(), y = r.f32(), z = r.f32();
    int hit = r.u8();
    int what = r.u8();
    if (r.failed) {
        packet_short(session, PACKET_PROJECTILE_COLLISION, length);
        return;
    }
    // hit 0 is a block hit at the cell of the impact point. hit 1 is an entity hit where `what`
    // picks a player slot or an NPC. Other hit values do nothing.
    if (hit == 0) {
        int cx, cy, cz;
        if (!projectile_cell(x, &cx) || !projectile_cell(y, &cy) || !projectile_cell(z, &cz))
            return;
        map_projectile_block_hit(session, cx, cy, cz, what);
    } else if (hit == 1) {
        if (what == 0)
            return;
        int damage = PROJECTILE_DAMAGE + easy_rand() * 2 / (EASY_RAND_MAX + 1);
        // Ids below NPC_ID_BASE index the user array directly, and only a Connected player takes
        // damage. Higher ids name NPC what - NPC_ID_BASE, which must be below NPC_MAX. Because
        // `what` is one byte, no id above 255 can be named.
        if (what < NPC_ID_BASE) {
            user_struct *victim = &user[what];
            if (victim->current_mode == MODE_CONNECTED)
                user_damage(session, victim, damage);
        } else if (what - NPC_ID_BASE < NPC_MAX) {
            npc_damage(what - NPC_ID_BASE, damage);
        }
    }
}

} // namespace

int process_packet(user_struct *session, int type, const uint8_t *payload, int length) {
    // A null payload or a negative length is handled as an empty payload; `nothing` gives handlers
    // that index payload[0] a readable zero byte instead of a null pointer.
    if (!payload || length < 0)
        length = 0;
    static const uint8_t nothing[1] = {0};
    if (!payload)
        payload = nothing;
    const char *name = packet_type_to_string(type);
    log_printf(session, LOG_DEBUG, "<%s: size = %i", name, length);
    metrics_add(g_metrics.packets_in);

    // Out-of-range types and types not marked in session->receivable are dropped. This check comes
    // before the login check and before activity is recorded, so such packets never count as
    // activity.
    if (type < 0 || type >= PACKET_TYPE_COUNT || !packet_is_sendable(type, session->receivable)) {
        log_printf(session, LOG_WARNING, "packet_parse_stream: Received unselected packet type %d (%s).", type,
                   name);
        return 1;
    }
    // A missing map means the session is not logged in; packet_needs_login lists the gated types.
    if (packet_needs_login(type) && !session->map) {
        log_printf(session, LOG_WARNING, "Packet %s before login dropped.", name);
        return 1;
    }

    // A client still loading its map that echoes the 'U' ping or starts playing is done loading.
    if ((session->current_mode == MODE_CONNECTING || session->current_mode == MODE_SWITCHING_MAP) &&
        session->map) {
        // Only a 1-byte ping response holding 'U' counts, and other pings leave loading pending.
        // The check runs before dispatch, so the chat or edit that ends loading is handled after
        // event_map_loading_complete.
        bool u_echo = type == PACKET_PING_RESPONSE && length == 1 && payload[0] == 'U';
        if (u_echo || type == PACKET_CHAT_MESSAGE || type == PACKET_MAP_FILL || type == PACKET_MAP_MODIFY ||
            type == PACKET_MENU_REQUEST)
            event_map_loading_complete(session);
    }

    // Pings do not count as activity, so the last_activity_time of a client that only pings keeps
    // ageing.
    if (type != PACKET_PING_REQUEST && type != PACKET_PING_RESPONSE && type != PACKET_IDLE_PING) {
        int now = static_cast<int>(time(nullptr));
        int previous = session->last_activity_time;
        session->last_activity_time = now;
        // The away mark is cleared only after more than AFK_CLEAR_GRACE seconds without activity:
        // with the last activity at 100, a packet at 103 keeps the mark and one at 105 clears it.
        // previous is read before the update, so the gap is measured from the earlier packet.
        if (session->current_mode == MODE_CONNECTED && session->afk && now - previous > AFK_CLEAR_GRACE)
            user_afk_clear(session, "(automatic) Activity detected");
    }

    switch (type) {
    case PACKET_AVAILABLE_PACKET_TYPES:
        packet_available_received(session, payload, length);
        break;
    case PACKET_SELECT_PACKET_TYPES:
        packet_select_received(session, payload, length);
        break;
    // The request payload is echoed back unchanged in the response.
    case PACKET_PING_REQUEST:
        (void)packet_send(session, packet_ping_response(payload, static_cast<size_t>(length)));
        break;
    case PACKET_PING_RESPONSE:
    case PACKET_IDLE_PING:
        break;
    case PACKET_AUTHENTICATE:
        packet_authenticate_received(session, payload, length);
        break;
    case PACKET_DISCONNECT:
        packet_disconnect_received(session, payload, length);
        break;
    case PACKET_CHAT_MESSAGE:
        packet_chat_received(session, payload, length);
        break;
    case PACKET_MAP_FILL:
        packet_map_fill_received(session, payload, length);
        break;
    case PACKET_MAP_DATA:
        // At least twelve bytes are needed, and map_update_compressed_data gets the whole payload.
        if (length < 12)
            packet_short(session, type, length);
        else
            map_update_compressed_data(session, payload, length);
        break;
    case PACKET_BUFFER_RESET:
        packet_buffer_reset_received(session);
        break;
    case PACKET_BUFFER_APPEND:
        packet_buffer_append_received(session, payload, length);
        break;
    case PACKET_BUFFER_IS_MAP_DATA:
        packet_buffer_is_map_data_received(session, payload, length);
        break;
    case PACKET_MOVE_PLAYER:
        packet_move_player_received(session, payload, length);
        break;
    case PACKET_MAP_MODIFY:
        packet_map_modify_received(session, payload, length);
        break;
    case PACKET_FILE_REQUEST:
        packet_file_request_received(session, payload, length);
        break;
    case PACKET_MENU_REQUEST:
        packet_menu_request_received(session);
        break;
    case PACKET_MENU_RESPONSE:
        packet_menu_response_received(session, payload, length);
        break;
    case PACKET_MENU_RESIZE:
        packet_menu_resize_received(session, payload, length);
        break;
    case PACKET_CLIENT_VERSION:
        packet_client_version_received(session, payload, length);
        break;
    case PACKET_PROJECTILE_CREATE:
        packet_projectile_create_received(session, payload, length);
        break;
    case PACKET_PROJECTILE_COLLISION:
        packet_projectile_collision_received(session, payload, length);
        break;
    // Reached by a type that is in range and selected but has no case here; the packet is dropped
    // after logging.
    default:
        log_printf(session, LOG_ERROR, "Packet %s needs to be defined in process_packet().", name);
        break;
    }
    return 1;
}
