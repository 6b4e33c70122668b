/*
 * Drives a connected test client against a running server and inspects the server's home and log.
 * Most waits first scan client.received, then call receive with the time left to a deadline fixed
 * at the start. session_round sends a frame followed by a ping carrying a fresh token and waits
 * for that ping's echo, which marks the earlier frame as handled. session_finish_map_load and
 * session_menu_round are built on it. session_login_refused runs a whole connection up to the
 * server's disconnect frame and decodes that frame.
 */
#include "support/session_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "server/packet.h"

namespace zav_test {

namespace {

using session_clock = std::chrono::steady_clock;

session_clock::time_point session_deadline(double seconds) {
    // Fractions below a millisecond are cut off: 1.5 s gives 1500 ms, and 0.0004 s gives none.
    return session_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

double session_left(session_clock::time_point deadline) {
    double left = std::chrono::duration<double>(deadline - session_clock::now()).count();
    // Clamped to 0, so a deadline that has passed becomes a zero wait rather than a negative one.
    return left > 0 ? left : 0;
}

// Sends one frame and a ping with a fresh token behind it, then receives until the ping's echo:
// frames of one session are handled in order, so whatever the frame made the server do is done
// then. The menu frames received on the way are added to `menu_frames` (when given), each whole
// as frame_encode makes it. false when a send failed or the echo did not come in time.
bool session_round(test_client &client, int type, const std::vector<uint8_t> &payload,
                   session_clock::time_point deadline, std::vector<std::vector<uint8_t>> *menu_frames) {
    // One counter is shared by all rounds; as a uint8_t it wraps after 255, so each token differs
    // from those of the previous 255 rounds.
    static uint8_t serial = 0;
    std::vector<uint8_t> token = {'r', 'o', 'u', 'n', 'd', ++serial};
    if (!client.send_frame(type, payload) || !client.send_frame(PACKET_PING_REQUEST, token))
        return false;
    for (;;) {
        std::optional<frame> f = client.receive(session_left(deadline));
        if (!f)
            return false;
        if (f->type == PACKET_PING_RESPONSE && f->payload == token)
            return true;
        // Types from PACKET_MENU_RESET to PACKET_MENU_PASSWORD inclusive, plus
        // PACKET_MENU_TEXTURE, count as menu frames; all other frames are passed over.
        bool menu = (f->type >= PACKET_MENU_RESET && f->type <= PACKET_MENU_PASSWORD) ||
                    f->type == PACKET_MENU_TEXTURE;
        if (menu && menu_frames != nullptr)
            menu_frames->push_back(frame_encode(f->type, f->payload));
    }
}

std::optional<session_refusal> session_refusal_decode(const frame &f) {
    if (f.type != PACKET_DISCONNECT || f.payload.size() < 2)
        return std::nullopt;
    session_refusal refusal;
    // The reason byte is read as signed, so 0xFF gives -1; the text is every byte after the
    // second.
    refusal.reason = static_cast<int8_t>(f.payload[0]);
    refusal.value = f.payload[1];
    refusal.text.assign(f.payload.begin() + 2, f.payload.end());
    return refusal;
}

} // namespace

bool session_home_append(const server_process &server, const std::string &relative, const std::string &line) {
    std::ofstream out(server.home() + "/" + relative, std::ios::binary | std::ios::app);
    if (!out)
        return false;
    // Each line ends in CRLF, and the file is only appended to.
    out << line << "\r\n";
    return static_cast<bool>(out);
}

std::string session_user_line(int uid, const std::string &name, const std::string &rank, int color,
                              int banned, const std::string &address, long long last_connect_time) {
    char line[512];
    // snprintf cuts the line at 511 characters; the fields between color and banned are fixed
    // text.
    snprintf(line, sizeof line, "%i, %s, %s, %i, 0x0x0x0x0, 0, , %i, %s, %lli, 0, 0, 0", uid, name.c_str(),
             rank.c_str(), color, banned, address.c_str(), last_connect_time);
    return line;
}

std::optional<session_refusal> session_disconnect_received(const test_client &client) {
    for (const frame &f : client.received)
        if (std::optional<session_refusal> refusal = session_refusal_decode(f))
            return refusal;
    return std::nullopt;
}

std::optional<session_refusal> session_login_refused(const server_process &server, test_client &client,
                                                     const std::vector<uint8_t> &payload,
                                                     const std::vector<frame> &before, double seconds) {
    // Each step gets the full seconds on its own, and a failure at any step returns nullopt rather
    // than a refusal.
    if (!client.connect(server.port(), seconds) || !client.negotiate(full_type_selection(), seconds))
        return std::nullopt;
    for (const frame &f : before)
        if (!client.send_frame(f.type, f.payload))
            return std::nullopt;
    if (!client.send_frame(PACKET_AUTHENTICATE, payload))
        return std::nullopt;
    if (!client.wait_for(PACKET_DISCONNECT, seconds))
        return std::nullopt;
    return session_disconnect_received(client);
}

std::string session_log_line(const server_process &server, const std::string &text, double seconds) {
    session_clock::time_point deadline = session_deadline(seconds);
    for (;;) {
        std::string log = server.log_text();
        size_t at = log.find(text);
        if (at != std::string::npos) {
            // Returns the whole line around the match, from just after the previous newline up to
            // the next CR or LF, without the line end.
            size_t start = log.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            size_t end = log.find_first_of("\r\n", at);
            return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        if (session_clock::now() >= deadline)
            return {};
        // The log is read again every 20 ms until the text shows up; after the deadline, the
        // result is an empty string.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string session_log_level(const std::string &line) {
    // "[mm-dd hh:mm:ss] LEVEL   ..."
    size_t close = line.find("] ");
    if (close == std::string::npos)
        return {};
    size_t start = close + 2;
    // The level is the word after the first "] ", so "[t] WARN  x" gives "WARN"; a line missing
    // the bracket or the space after the word gives an empty string.
    size_t end = line.find(' ', start);
    if (end == std::string::npos)
        return {};
    return line.substr(start, end - start);
}

std::vector<uint8_t> session_signed_login(const server_process &server, const std::string &name, int32_t uid,
                                          uint32_t stamp) {
    std::ifstream in(server.home() + "/salt.bin", std::ios::binary);
    uint8_t salt[20];
    // A missing salt file, or one shorter than 20 bytes, yields an empty payload.
    if (!in.read(reinterpret_cast<char *>(salt), sizeof salt))
        return {};
    return authenticate_payload_sign(salt, name, uid, stamp);
}

std::vector<std::pair<int, std::string>> session_chat_frames(const test_client &client) {
    std::vector<std::pair<int, std::string>> lines;
    // The first payload byte is the sender and the rest is the text; frames with an empty payload
    // are skipped.
    for (const frame &f : client.received)
        if (f.type == PACKET_CHAT_MESSAGE && !f.payload.empty())
            lines.emplace_back(f.payload[0], std::string(f.payload.begin() + 1, f.payload.end()));
    return lines;
}

bool session_wait_for_chat_frame(test_client &client, int sender, const std::string &text, double seconds) {
    auto matches = [&](const frame &f) {
        return f.type == PACKET_CHAT_MESSAGE && !f.payload.empty() && f.payload[0] == sender &&
               std::string(f.payload.begin() + 1, f.payload.end()) == text;
    };
    for (const frame &f : client.received)
        if (matches(f))
            return true;
    session_clock::time_point deadline = session_deadline(seconds);
    for (;;) {
        std::optional<frame> f = client.receive(session_left(deadline));
        if (!f)
            return false;
        if (matches(*f))
            return true;
    }
}

int session_wait_for_announce(test_client &client, const std::string &name, double seconds) {
    auto announced = [&](const frame &f) {
        // Only payloads of exactly 26 bytes with 9 in the second byte qualify. The name is
        // compared after zero-padding to 24 bytes, so "bob" must be followed by 21 zero bytes. The
        // first payload byte of the match is returned.
        if (f.type != PACKET_ANNOUNCE_PLAYER || f.payload.size() != 2 + 24 || f.payload[1] != 9)
            return false;
        std::string padded = name;
        padded.resize(24, '\0');
        return std::string(f.payload.begin() + 2, f.payload.end()) == padded;
    };
    for (const frame &f : client.received)
        if (announced(f))
            return f.payload[0];
    session_clock::time_point deadline = session_deadline(seconds);
    for (;;) {
        std::optional<frame> f = client.receive(session_left(deadline));
        if (!f)
            return -1;
        if (announced(*f))
            return f->payload[0];
    }
}

bool session_finish_map_load(test_client &client, double seconds) {
    // A single deadline covers both the wait for the 'U' ping and the round that answers it;
    // frames before that ping are read and dropped.
    session_clock::time_point deadline = session_deadline(seconds);
    for (;;) {
        std::optional<frame> f = client.receive(session_left(deadline));
        if (!f)
            return false;
        if (f->type == PACKET_PING_REQUEST && f->payload.size() == 1 && f->payload[0] == 'U')
            break;
    }
    // Once the round of the echo is over, the player is in the game on the new map (listed,
    // counted, able to build).
    return session_round(client, PACKET_PING_RESPONSE, {'U'}, deadline, nullptr);
}

std::vector<std::vector<uint8_t>> session_menu_round(test_client &client, int type,
                                                     const std::vector<uint8_t> &payload, double seconds) {
    std::vector<std::vector<uint8_t>> frames;
    if (!session_round(client, type, payload, session_deadline(seconds), &frames))
        ADD_FAILURE() << "the menu round did not end with the echo of its ping";
    return frames;
}

} // namespace zav_test
