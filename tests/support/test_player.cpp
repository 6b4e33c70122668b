/*
 * Drives a real server from a test through a test_client connection. player_join_keeping connects
 * and sends a 52-byte signed login. It then reads frames until the 'U' ping and a following empty
 * PACKET_MAP_LOADING, echoes the ping, and polls the server log until a new arrival line appears.
 * The chat helpers write and read PACKET_CHAT_MESSAGE payloads whose first byte is a sender field,
 * which is dropped when reading. Each wait is bounded by a steady_clock deadline that player_left
 * turns into the seconds still left.
 */
#include "support/test_player.h"

#include <chrono>
#include <optional>
#include <thread>

#include "server/packet.h"

namespace zav_test {

namespace {

using player_clock = std::chrono::steady_clock;

// Remaining seconds until the deadline, clamped at 0. With 0.25 s left this gives 0.25, and 1 s
// past the deadline gives 0, so a late receive polls instead of waiting.
double player_left(player_clock::time_point deadline) {
    double left = std::chrono::duration<double>(deadline - player_clock::now()).count();
    return left > 0 ? left : 0;
}

// Gives the chat text without its leading sender byte. Any other frame, or an empty payload, gives
// an empty string, so callers can search every frame the same way.
std::string player_chat_text(const frame &f) {
    if (f.type != PACKET_CHAT_MESSAGE || f.payload.empty())
        return {};
    return std::string(f.payload.begin() + 1, f.payload.end());
}

} // namespace

size_t player_log_count(const server_process &server, const std::string &text) {
    std::string log = server.log_text();
    size_t count = 0;
    // The search resumes after the whole match, so overlapping occurrences are not counted: "aa"
    // in "aaaa" counts 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        count++;
    return count;
}

bool player_join(const server_process &server, test_client &client, const std::string &name, int uid,
                 double seconds) {
    return player_join_keeping(server, client, name, uid, nullptr, seconds);
}

bool player_join(const server_process &server, test_client &client, const std::string &name, int uid,
                 double seconds, std::vector<frame> *transfer) {
    return player_join_keeping(server, client, name, uid, transfer, seconds);
}

bool player_join_keeping(const server_process &server, test_client &client, const std::string &name, int uid,
                         std::vector<frame> *transfer, double seconds) {
    player_clock::time_point deadline =
        player_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    std::vector<uint8_t> login = authenticate_payload_from_salt_file(server.home() + "/salt.bin", name, uid);
    // The join fails before any connect when the salt file does not yield exactly 52 bytes of
    // login.
    if (login.size() != 52 || !client.connect(server.port(), seconds) ||
        !client.negotiate(full_type_selection(), seconds) || !client.send_frame(PACKET_AUTHENTICATE, login))
        return false;
    std::string arrival = name + " has arrived";
    // Counted before the transfer so that an arrival line from an earlier join under the same name
    // cannot end the wait below.
    size_t arrivals = player_log_count(server, arrival);
    bool pinged = false;
    for (;;) {
        std::optional<frame> f = client.receive(player_left(deadline));
        if (!f)
            return false;
        if (f->type == PACKET_PING_REQUEST && f->payload.size() == 1 && f->payload[0] == 'U')
            pinged = true;
        // Only an empty PACKET_MAP_LOADING seen after the 'U' ping ends the transfer. One that
        // arrives before the ping is skipped. A receive timeout fails the whole join.
        if (pinged && f->type == PACKET_MAP_LOADING && f->payload.empty())
            break;
    }
    // Copied before the clear, so `transfer` holds every frame up to and including the closing
    // one.
    if (transfer != nullptr)
        *transfer = client.received;
    client.received.clear();
    if (!client.send_frame(PACKET_PING_RESPONSE, {'U'}))
        return false;
    // Polls every 10 ms until the count rises above the earlier one, and gives up at the same
    // deadline used for the transfer.
    while (player_log_count(server, arrival) <= arrivals) {
        if (player_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool player_say(test_client &client, const std::string &text) {
    std::vector<uint8_t> payload;
    // The payload is a 0 byte followed by the text, with no terminator.
    payload.push_back(0);
    payload.insert(payload.end(), text.begin(), text.end());
    return client.send_frame(PACKET_CHAT_MESSAGE, payload);
}

std::vector<std::string> player_chat_lines(const test_client &client) {
    std::vector<std::string> lines;
    for (const frame &f : client.received)
        if (f.type == PACKET_CHAT_MESSAGE && !f.payload.empty())
            lines.push_back(player_chat_text(f));
    return lines;
}

bool player_chat_has(const test_client &client, const std::string &text) {
    for (const frame &f : client.received)
        if (player_chat_text(f).find(text) != std::string::npos)
            return true;
    return false;
}

bool player_wait_for_chat(test_client &client, const std::string &text, double seconds) {
    // Lines that arrived earlier count, so a chat line received during the join or a previous wait
    // succeeds at once.
    if (player_chat_has(client, text))
        return true;
    player_clock::time_point deadline =
        player_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    for (;;) {
        std::optional<frame> f = client.receive(player_left(deadline));
        if (!f)
            return false;
        if (player_chat_text(*f).find(text) != std::string::npos)
            return true;
    }
}

void player_drain(test_client &client, double seconds) {
    player_clock::time_point deadline =
        player_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    // Stops at the deadline or at the first receive that returns nothing.
    while (player_clock::now() < deadline && client.receive(player_left(deadline))) {
    }
}

} // namespace zav_test
