// Server list announcement.
#include "announce/announce.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "scripting/lua.h"
#include "server/session.h"
#include "server/socket.h"
#include "users/user.h"

int last_announce = 0;

namespace {

// Closes the connection to the server list when the exchange ends, however it ends.
struct announce_connection {
    int socket;
    explicit announce_connection(int value) : socket(value) {}
    ~announce_connection() { socket_close(socket); }
    announce_connection(const announce_connection &) = delete;
    announce_connection &operator=(const announce_connection &) = delete;
};

void put_u16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void put_s32(uint8_t *out, int32_t value) {
    auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>((bits >> (8 * i)) & 0xFF);
}

// Copies at most size - 1 characters of `text` into a NUL-padded field of `size` bytes.
void put_text(uint8_t *out, size_t size, const char *text) {
    memset(out, 0, size);
    if (!text)
        return;
    size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
}

} // namespace

int announce_player_count() {
    int count = 0;
    for (int slot = 1; slot < USER_MAX; slot++)
        if (user[static_cast<size_t>(slot)].current_mode == MODE_CONNECTED)
            count++;
    return count;
}

void announce_record_build(uint8_t record[ANNOUNCE_RECORD_SIZE], int players, const char *local_address) {
    memset(record, 0, ANNOUNCE_RECORD_SIZE);
    put_u16(record + ANNOUNCE_OFFSET_LENGTH, ANNOUNCE_RECORD_SIZE);
    put_text(record + ANNOUNCE_OFFSET_NAME, ANNOUNCE_NAME_SIZE, config.name);
    if (const uint8_t *salt = user_salt())
        memcpy(record + ANNOUNCE_OFFSET_SALT, salt, ANNOUNCE_SALT_SIZE);
    put_text(record + ANNOUNCE_OFFSET_ADDRESS, ANNOUNCE_ADDRESS_SIZE, config.external_address);
    put_s32(record + ANNOUNCE_OFFSET_PLAYERS, players);
    put_s32(record + ANNOUNCE_OFFSET_LIMIT, config.connection_limit);
    record[ANNOUNCE_OFFSET_TYPE] = static_cast<uint8_t>(config.type & 0xFF);
    put_text(record + ANNOUNCE_OFFSET_LOCAL, ANNOUNCE_LOCAL_SIZE, local_address);
}

const char *announce_verdict_text(int verdict, char *out, size_t out_size) {
    static const char *const texts[] = {
        "",
        "ANNOUNCE_NAME_TOO_SHORT",
        "ANNOUNCE_BAD_ADDRESS",
        "ANNOUNCE_BAD_PORT",
        "ANNOUNCE_I_HATE_YOU",
        "ANNOUNCE_TOO_EARLY",
        "ANNOUNCE_BAD_MATH",
        "ANNOUNCE_INVALID_LENGTH",
        "ANNOUNCE_LIST_FULL",
    };
    constexpr int known = static_cast<int>(sizeof texts / sizeof texts[0]);
    if (verdict >= 1 && verdict < known)
        _strncpy(out, texts[verdict], out_size);
    else
        snprintf(out, out_size, "Unknown %i", verdict);
    return out;
}

void announce_server(int force) {
    if (config.announce_disabled)
        return;
    if (force == 1)
        last_announce = 0;
    int now = static_cast<int>(time(nullptr));
    if (now - last_announce < ANNOUNCE_INTERVAL)
        return;
    last_announce = now; // whatever the outcome of this attempt

    if (!config.online) {
        log_printf(nullptr, LOG_WARNING, "Server is offline");
        return;
    }

    uint8_t record[ANNOUNCE_RECORD_SIZE];
    announce_record_build(record, 0, nullptr);

    // A script may take the announcement over or suppress it.
    if (lua_hook_call("zav_global_event_announce", nullptr))
        return;

    put_s32(record + ANNOUNCE_OFFSET_PLAYERS, announce_player_count());

    int socket = socket_connect(config.announce_server, ANNOUNCE_PORT_DEFAULT, nullptr);
    if (socket < 0) {
        log_printf(nullptr, LOG_WARNING, "Unable to connect to the server list: %s", socket_connect_error());
        return;
    }
    announce_connection connection(socket);

    char local[ANNOUNCE_LOCAL_SIZE] = "";
    if (socket_ip_local_get(connection.socket, local, sizeof local) == 1)
        put_text(record + ANNOUNCE_OFFSET_LOCAL, ANNOUNCE_LOCAL_SIZE, local);

    if (socket_send_all(connection.socket, record, ANNOUNCE_RECORD_SIZE, ANNOUNCE_TRANSFER_SECONDS) != 1) {
        log_printf(nullptr, LOG_WARNING, "Data not transmitted to server list");
        return;
    }
    uint8_t verdict = 0;
    if (socket_recv_all(connection.socket, &verdict, 1, ANNOUNCE_TRANSFER_SECONDS) != 1) {
        log_printf(nullptr, LOG_WARNING, "Data not received from server list");
        return;
    }
    if (verdict != 0) {
        char text[32];
        log_printf(nullptr, LOG_WARNING, "Announcement failed; result was %i: %s", verdict,
                   announce_verdict_text(verdict, text, sizeof text));
    }
}
