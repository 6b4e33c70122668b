// The main loop keeps serving players while slow work runs elsewhere: an announcement to a
// server list that never answers, and a take-back over a large journal. Both are checked by the
// order of events, not by timing: a ping sent while the slow work is under way is answered
// before that work ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "server/packet.h"
#include "server/socket.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"
#include "world/map_journal.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only
constexpr int RECORD_SIZE = 415;
using bytes = std::vector<uint8_t>;

// A server list that takes every announcement and never answers it: each connection that
// delivered a whole record is held open until the list is destroyed.
class silent_list {
  public:
    silent_list() {
        listener_ = socket_bind("127.0.0.1", 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~silent_list() {
        stop_ = true;
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (int connection : held_)
            socket_close(connection);
        socket_close(listener_);
    }
    int port() const { return port_; }
    // Waits until an announcement is being held; false after `seconds`.
    bool wait_held(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (held() > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    int held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(held_.size());
    }
    // true while the server still keeps the held announcement's connection open (it has not
    // given up waiting for the verdict).
    bool server_still_waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_.empty())
            return false;
        pollfd entry{held_.front(), POLLIN, 0};
        return poll(&entry, 1, 0) == 0; // readable would mean the server closed its end
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd wait{listener_, POLLIN, 0};
            if (poll(&wait, 1, 50) != 1)
                continue;
            char peer[64];
            int connection = socket_accept(peer, sizeof peer, listener_);
            if (connection < 0)
                continue;
            socket_set_blocking(connection);
            // The start-up address discovery connects and hangs up without a record.
            std::vector<uint8_t> record(RECORD_SIZE);
            if (socket_recv_all(connection, record.data(), RECORD_SIZE, 5) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                held_.push_back(connection);
            } else {
                socket_close(connection);
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> held_;
};

// Index of the first frame of `type` (with `payload`, when given) from `from` on, or -1.
int index_of(const test_client &client, int type, const bytes *payload = nullptr, size_t from = 0) {
    for (size_t i = from; i < client.received.size(); i++)
        if (client.received[i].type == type && (payload == nullptr || client.received[i].payload == *payload))
            return static_cast<int>(i);
    return -1;
}

// Index of the first chat message containing `text`, or -1.
int chat_index(const test_client &client, const std::string &text) {
    for (size_t i = 0; i < client.received.size(); i++) {
        const frame &f = client.received[i];
        if (f.type == PACKET_CHAT_MESSAGE &&
            std::string(f.payload.begin(), f.payload.end()).find(text) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TEST(LoopE2E, AnAnnouncementThatIsNeverAnsweredLeavesPlayersServed) {
    silent_list list;
    server_process::options settings;
    settings.write_config = false;
    settings.port = free_loopback_port();
    server_process server(settings);
    {
        std::ofstream config(server.home() + "/config.txt", std::ios::binary);
        config << "/set server.external_address 127.0.0.1:" << settings.port << "\r\n";
        config << "/set server.announce_server 127.0.0.1:" << list.port() << "\r\n";
        ASSERT_TRUE(server.install_small_world());
        config << "/map_load default.map\r\n";
    }
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    // The first pass announces; the list takes the record and says nothing.
    ASSERT_TRUE(list.wait_held(WAIT)) << server.log_text();

    // Meanwhile a client connects, negotiates and pings.
    test_client client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.negotiate(full_type_selection()));
    const bytes token = {'l', 'o', 'o', 'p'};
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send_frame(PACKET_PING_REQUEST, token));
    std::optional<bytes> answer = client.wait_for(PACKET_PING_RESPONSE, WAIT);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, token);
    // Served while the server was still waiting for the list's verdict.
    EXPECT_TRUE(list.server_still_waiting()) << "ping answered after " << waited << " s";
    EXPECT_EQ(server.log_text().find("Data not received from server list"), std::string::npos);
    ::testing::Test::RecordProperty("ping_seconds", std::to_string(waited));

    // The announcement gives up on its own, and says so.
    EXPECT_TRUE(server.wait_for_log("Data not received from server list", WAIT));
    EXPECT_EQ(server.stop(), 1);
}

TEST(LoopE2E, ATakeBackOverALargeJournalLeavesPlayersServed) {
    server_process::options settings;
    settings.install_world = false;
    auto server = std::make_unique<server_process>(settings);
    edit_world world;
    world.owners = {"Boss"};
    ASSERT_TRUE(edit_world_stage(*server, world));
    // Two million records of user 200 on the layers above the ground, the last one on the cell
    // the owner will inspect.
    constexpr int GRIEFER = 200;
    constexpr int RECORDS = 2'000'000;
    constexpr int CELL_X = 3, CELL_Y = 4, CELL_Z = EDIT_GROUND;
    {
        std::ofstream journal(server->home() + "/maps/" + EDIT_MAP_FILE + ".journal", std::ios::binary);
        std::mt19937 random(16);
        bytes block(static_cast<size_t>(65536) * JOURNAL_RECORD_SIZE);
        for (int written = 0; written < RECORDS;) {
            int count = std::min(65536, RECORDS - written);
            for (int i = 0; i < count; i++) {
                bool last = written + i == RECORDS - 1;
                map_journal_record record{GRIEFER,
                                          static_cast<uint32_t>(1600000000 + written + i),
                                          static_cast<int16_t>(last ? CELL_X : random() % EDIT_X),
                                          static_cast<int16_t>(last ? CELL_Y : random() % EDIT_Y),
                                          static_cast<int16_t>(last ? CELL_Z : EDIT_GROUND + random() % 8),
                                          static_cast<uint8_t>(1 + random() % 20),
                                          255};
                map_journal_record_encode(record,
                                          block.data() + static_cast<size_t>(i) * JOURNAL_RECORD_SIZE);
            }
            journal.write(reinterpret_cast<const char *>(block.data()),
                          static_cast<std::streamsize>(count) * JOURNAL_RECORD_SIZE);
            written += count;
        }
        ASSERT_TRUE(static_cast<bool>(journal));
    }
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
    test_client boss, guest;
    ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
    ASSERT_TRUE(player_join(*server, guest, "Tom", 300, WAIT)) << server->log_text();
    ASSERT_TRUE(player_say(boss, "/who"));
    ASSERT_TRUE(player_wait_for_chat(boss, "Who enabled.", WAIT));

    // The lookup reads the whole journal off the loop; the dialog opens with its answer.
    size_t from = boss.received.size();
    ASSERT_TRUE(boss.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(CELL_X, CELL_Y, CELL_Z, 1)));
    const bytes undo_link = edit_menu_link(7, 255, 8, 2, 0, "[ Undo This player's changes ]");
    ASSERT_GE(edit_wait_frame(boss, PACKET_MENU_LINK, undo_link, from, WAIT), 0) << server->log_text();

    // The take-back and a ping in one write: the ping is answered before the take-back ends.
    from = boss.received.size();
    bytes both = frame_encode(PACKET_MENU_RESPONSE, {0, 2, 0, 0});
    const bytes token = {'t', 'b'};
    bytes ping = frame_encode(PACKET_PING_REQUEST, token);
    both.insert(both.end(), ping.begin(), ping.end());
    ASSERT_TRUE(boss.send_raw(both));
    // Another player's ping is answered while it runs too.
    ASSERT_TRUE(guest.send_frame(PACKET_PING_REQUEST, token));
    ASSERT_TRUE(guest.wait_for(PACKET_PING_RESPONSE, WAIT).has_value());
    ASSERT_TRUE(player_wait_for_chat(boss, "blocks reverted", WAIT)) << server->log_text();
    int answered = index_of(boss, PACKET_PING_RESPONSE, &token, from);
    int reverted = chat_index(boss, "blocks reverted");
    ASSERT_GE(answered, 0);
    EXPECT_LT(answered, reverted) << "the ping waited for the take-back";
    // Nothing of user 200 is left in the journal.
    EXPECT_EQ(server->read_home_file(std::string("maps/") + EDIT_MAP_FILE + ".journal").size(), 0u);
    EXPECT_EQ(server->stop(), 1);
}
