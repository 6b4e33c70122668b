// The server list announcement, against a fake server list on loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "announce/announce.h"
#include "commands/config.h"
#include "server/socket.h"
#include "users/user.h"
#include "users/user_chat_support.h"


namespace {

// Builds the expected bytes of a text field: the text, then zeros up to `size`; a longer text is
// cut to `size`. For example, padded("Test Server", 64) is 11 letters followed by 53 zeros.
std::vector<uint8_t> padded(const std::string &text, size_t size) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}

// A server list on 127.0.0.1 that takes one announcement per serve() and answers a verdict
// (or, with a negative verdict, closes without answering).
class fake_list {
  public:
    // Binding to port 0 lets the system pick a free port, and getsockname reads back which one it
    // chose. The tests then point the announcement at that port through endpoint().
    fake_list() {
        listener_ = socket_bind("127.0.0.1", 0);
        EXPECT_GE(listener_, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Joins the worker before closing the listener, so a serve() still polling never polls a
    // closed descriptor.
    ~fake_list() {
        if (worker_.joinable())
            worker_.join();
        socket_close(listener_);
    }
    fake_list(const fake_list &) = delete;
    fake_list &operator=(const fake_list &) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // Serves one connection in the background.
    void serve(int verdict) {
        // Each serve() needs a finish() (or the destructor) before the next serve(): assigning to
        // a std::thread that is still joinable calls std::terminate.
        received_.clear();
        worker_ = std::thread([this, verdict] {
            // Waits at most 10 s for the announcement; on timeout the worker returns and finish()
            // yields an empty record.
            pollfd wait{listener_, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1)
                return;
            char peer[64];
            int connection = socket_accept(peer, sizeof peer, listener_);
            if (connection < 0)
                return;
            socket_set_blocking(connection);
            std::vector<uint8_t> record(ANNOUNCE_RECORD_SIZE);
            // Keeps the record only when the whole ANNOUNCE_RECORD_SIZE bytes arrived
            // (socket_recv_all returned 1), so a short read shows up as an empty result.
            if (socket_recv_all(connection, record.data(), ANNOUNCE_RECORD_SIZE, 10) == 1)
                received_ = record;
            // A negative verdict sends nothing and just closes, which is the hang-up case. Any
            // verdict from 0 to 255 goes out as one byte; 255 stays 255.
            if (verdict >= 0) {
                uint8_t byte = static_cast<uint8_t>(verdict);
                (void)socket_send_all(connection, &byte, 1, 10);
            }
            socket_close(connection);
        });
    }
    // Waits for the served connection to end; the record it received (empty when none).
    std::vector<uint8_t> finish() {
        // The join is also what makes received_, written by the worker, safe to read here.
        if (worker_.joinable())
            worker_.join();
        return received_;
    }
    // 1 when a connection is waiting that nobody served.
    bool connection_pending() const {
        // A zero timeout makes this a check that never blocks: the listener is readable only when
        // a connection waits to be accepted. This is how the tests prove that no announcement was
        // attempted.
        pollfd wait{listener_, POLLIN, 0};
        return poll(&wait, 1, 0) == 1;
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread worker_;
    std::vector<uint8_t> received_;
};

class AnnounceFixture : public ChatFixture {
  protected:
    // Saves the global config and last_announce so TearDown can restore them. online = 1 and
    // last_announce = 0 make the first regular pass announce at once.
    void SetUp() override {
        ChatFixture::SetUp();
        saved_config_ = config;
        saved_last_ = last_announce;
        config_initialize();
        config.online = 1;
        last_announce = 0;
    }
    void TearDown() override {
        config = saved_config_;
        last_announce = saved_last_;
        ChatFixture::TearDown();
    }
    // Aims the announcement at the fake list's own loopback port.
    void point_at(const fake_list &list) {
        _strncpy(config.announce_server, list.endpoint().c_str(), sizeof config.announce_server);
    }

  private:
    config_struct saved_config_{};
    int saved_last_ = 0;
};

class AnnounceRecord : public AnnounceFixture {};
class AnnounceExchange : public AnnounceFixture {};
class AnnounceSchedule : public AnnounceFixture {};

} // namespace

// ---- The record ---------------------------------------------------------------------------

TEST_F(AnnounceRecord, FieldsSitAtTheirOffsetsByteForByte) {
    _strncpy(config.name, "Test Server", sizeof config.name);
    _strncpy(config.external_address, "example.org:44434", sizeof config.external_address);
    config.connection_limit = 20;
    config.type = 0x1234;
    uint8_t record[ANNOUNCE_RECORD_SIZE];
    // Fills with 0xEE so any byte the builder leaves unwritten breaks the comparison.
    memset(record, 0xEE, sizeof record);
    announce_record_build(record, 3, "127.0.0.1");

    // The length is stored low byte first: 0x019F = 415, which is ANNOUNCE_RECORD_SIZE.
    std::vector<uint8_t> expected = {0x9F, 0x01}; // 415
    expected = expected + padded("Test Server", 64);
    expected.insert(expected.end(), user_salt(), user_salt() + 20);
    expected = expected + padded("example.org:44434", 256);
    // The player count 3 and the limit 20 take four bytes each, low byte first. The type takes
    // only its low byte: 0x1234 gives 0x34.
    expected = expected + bytes({3, 0, 0, 0, 20, 0, 0, 0, 0x34});
    expected = expected + padded("127.0.0.1", 64);
    // The layout adds up to 2 + 64 + 20 + 256 + 9 + 64 = 415 bytes.
    ASSERT_EQ(expected.size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(record, record + ANNOUNCE_RECORD_SIZE), expected);
}

TEST_F(AnnounceRecord, LongTextsAreCutAndNegativeNumbersKeepTheirBits) {
    std::string name(100, 'n');
    std::string address(300, 'a');
    _strncpy(config.name, name.c_str(), sizeof config.name);
    _strncpy(config.external_address, address.c_str(), sizeof config.external_address);
    config.connection_limit = -2;
    config.type = -1;
    uint8_t record[ANNOUNCE_RECORD_SIZE];
    // The player count 70000 is 0x11170, so it is stored as 70 11 01 00. A null address leaves the
    // last 64 bytes as zeros.
    announce_record_build(record, 70000, nullptr);
    std::vector<uint8_t> all(record, record + ANNOUNCE_RECORD_SIZE);
    // The name field spans bytes 2 to 66 and keeps 63 letters plus a terminating zero. The salt
    // follows at 66 to 86, and the address field spans 86 to 342.
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 2, all.begin() + 66), padded(std::string(63, 'n'), 64));
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 86, all.begin() + 342), padded(std::string(255, 'a'), 256));
    // A limit of -2 keeps its two's-complement bits FE FF FF FF, and a type of -1 becomes FF.
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 342, all.begin() + 351),
              bytes({0x70, 0x11, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 351, all.end()), std::vector<uint8_t>(64, 0));
}

// ---- The exchange -------------------------------------------------------------------------

TEST_F(AnnounceExchange, TheListReceivesTheRecordAndEachVerdictIsLoggedByName) {
    struct verdict_case {
        int verdict;
        const char *logged; // nullptr: nothing logged
    };
    static const verdict_case cases[] = {
        {0, nullptr},
        {1, "Announcement failed; result was 1: ANNOUNCE_NAME_TOO_SHORT"},
        {2, "Announcement failed; result was 2: ANNOUNCE_BAD_ADDRESS"},
        {3, "Announcement failed; result was 3: ANNOUNCE_BAD_PORT"},
        {4, "Announcement failed; result was 4: ANNOUNCE_I_HATE_YOU"},
        {5, "Announcement failed; result was 5: ANNOUNCE_TOO_EARLY"},
        {6, "Announcement failed; result was 6: ANNOUNCE_BAD_MATH"},
        {7, "Announcement failed; result was 7: ANNOUNCE_INVALID_LENGTH"},
        {8, "Announcement failed; result was 8: ANNOUNCE_LIST_FULL"},
        {9, "Announcement failed; result was 9: Unknown 9"},
        {255, "Announcement failed; result was 255: Unknown 255"},
    };
    _strncpy(config.name, "Loop Server", sizeof config.name);
    config.connection_limit = 12;
    config.type = 2;
    open_console(); // the console never counts as a player
    open_player(1, "A", 10, nullptr);
    open_player(4, "B", 20, nullptr);
    // The expected record counts 2 players, A and B. The console and the still-connecting C are
    // left out.
    open_player(5, "C", 30, nullptr)->current_mode = MODE_CONNECTING;

    fake_list list;
    point_at(list);
    uint8_t expected[ANNOUNCE_RECORD_SIZE];
    announce_record_build(expected, 2, "127.0.0.1");
    // One fake list serves every verdict in turn; each pass pairs a serve() with a finish().
    for (const verdict_case &c : cases) {
        SCOPED_TRACE(c.verdict);
        // Only the log written during this pass is compared. The text after "WARNING " must be
        // exactly the message followed by CRLF.
        size_t log_before = log_text().size();
        list.serve(c.verdict);
        announce_server(1);
        std::vector<uint8_t> received = list.finish();
        EXPECT_EQ(received, std::vector<uint8_t>(expected, expected + ANNOUNCE_RECORD_SIZE));
        std::string logged = log_text().substr(log_before);
        if (c.logged)
            EXPECT_EQ(logged.substr(logged.find("WARNING ") + 8), std::string(c.logged) + "\r\n");
        else
            EXPECT_EQ(logged, "");
    }
}

TEST_F(AnnounceExchange, AListThatHangsUpWithoutAVerdictIsLogged) {
    fake_list list;
    point_at(list);
    // The list reads the full record, then closes without answering.
    list.serve(-1);
    announce_server(1);
    EXPECT_EQ(list.finish().size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
    EXPECT_NE(log_text().find("WARNING Data not received from server list\r\n"), std::string::npos);
}

TEST_F(AnnounceExchange, AnUnreachableListIsLogged) {
    int port = 0;
    {
        // When the fake list's scope ends it closes its listener, so a connection to that port is
        // refused.
        fake_list closed; // bound, then closed again: nothing listens on the port
        port = closed.port();
    }
    std::string endpoint = "127.0.0.1:" + std::to_string(port);
    _strncpy(config.announce_server, endpoint.c_str(), sizeof config.announce_server);
    errno = 0; // a stale "Success" must not stand in for the reason
    announce_server(1);
    // The reason is the connection's own, not whatever errno held afterwards.
    EXPECT_NE(log_text().find("WARNING Unable to connect to the server list: Connection refused\r\n"),
              std::string::npos)
        << log_text();
}

// ---- When an announcement is made -------------------------------------------------------

TEST_F(AnnounceSchedule, DisabledAnnouncementsNeverConnectNorSayOffline) {
    fake_list list;
    point_at(list);
    // While announcements are disabled, neither forced nor regular calls connect. Being offline
    // logs nothing either, and last_announce stays 0.
    config.announce_disabled = 1;
    announce_server(1);
    announce_server(0);
    EXPECT_FALSE(list.connection_pending());
    config.online = 0;
    announce_server(1);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(last_announce, 0);
}

TEST_F(AnnounceSchedule, OfflineIsLoggedOncePerMinuteAndOnEveryForcedAttempt) {
    fake_list list;
    point_at(list);
    config.online = 0;
    // The first offline pass logs once, and a second pass within the interval logs nothing. A
    // forced call logs again regardless of the interval.
    announce_server(0);
    announce_server(0); // within the minute: nothing
    EXPECT_EQ(count_of(log_text(), "WARNING Server is offline\r\n"), 1);
    announce_server(1);
    EXPECT_EQ(count_of(log_text(), "WARNING Server is offline\r\n"), 2);
    // Moving last_announce back by ANNOUNCE_INTERVAL stands for the clock moving forward, so the
    // next regular pass is due. That makes 3 offline warnings in all, with no connection ever
    // made.
    last_announce -= ANNOUNCE_INTERVAL; // a minute later
    announce_server(0);
    EXPECT_EQ(count_of(log_text(), "WARNING Server is offline\r\n"), 3);
    EXPECT_FALSE(list.connection_pending());
}

TEST_F(AnnounceSchedule, RegularAnnouncementsWaitAMinuteButForcedOnesGoAtOnce) {
    fake_list list;
    point_at(list);
    list.serve(0);
    announce_server(0); // the first pass announces
    EXPECT_EQ(list.finish().size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
    int first = last_announce;
    EXPECT_GT(first, 0);

    // Stands for 30 seconds having passed: this is too early for a regular pass, which neither
    // connects nor touches last_announce.
    last_announce = first - 30; // thirty seconds later
    announce_server(0);
    EXPECT_FALSE(list.connection_pending());
    EXPECT_EQ(last_announce, first - 30);

    list.serve(0);
    // A forced call ignores the interval and resets last_announce to now. The regular pass just
    // after is then not due yet.
    announce_server(1);
    EXPECT_EQ(list.finish().size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
    EXPECT_GE(last_announce, first);
    // The next regular one is a minute after the forced one.
    announce_server(0);
    EXPECT_FALSE(list.connection_pending());
}

TEST_F(AnnounceSchedule, AScriptCanTakeTheAnnouncementOver) {
    // The script's hook returns true. The announcement counts as made, updating last_announce, yet
    // nothing is sent and nothing is logged.
    ASSERT_EQ(mkdir("lua", 0700), 0);
    write_file("lua/announce.lua", "function zav_global_event_announce() return true end\n");
    ASSERT_EQ(lua_hookfile_load("announce.lua"), 1);
    fake_list list;
    point_at(list);
    announce_server(1);
    EXPECT_FALSE(list.connection_pending());
    EXPECT_GT(last_announce, 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(AnnounceSchedule, ArrivalsAndDeparturesForceAtMostOneAnnouncementEveryFewSeconds) {
    fake_list list;
    point_at(list);
    list.serve(0);
    // With nothing announced before, the first ANNOUNCE_FORCE_SOON request goes out at once.
    announce_server(ANNOUNCE_FORCE_SOON); // the first goes at once
    EXPECT_EQ(list.finish().size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
    int first = last_announce;

    // A crowd leaving right after: nothing yet, but an announcement is owed.
    announce_server(ANNOUNCE_FORCE_SOON);
    announce_server(ANNOUNCE_FORCE_SOON);
    announce_server(0);
    EXPECT_FALSE(list.connection_pending());
    EXPECT_EQ(last_announce, first);

    // Once the spacing has passed, the owed one goes without being asked again.
    last_announce = first - ANNOUNCE_FORCE_SPACING;
    list.serve(0);
    announce_server(0);
    EXPECT_EQ(list.finish().size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
    EXPECT_GE(last_announce, first);
    // ... and only once.
    announce_server(0);
    EXPECT_FALSE(list.connection_pending());

    // An operator's force still goes at once.
    list.serve(0);
    announce_server(1);
    EXPECT_EQ(list.finish().size(), static_cast<size_t>(ANNOUNCE_RECORD_SIZE));
}

TEST_F(AnnounceExchange, WithItsThreadTheCallerNeverWaitsForTheList) {
    // A list that takes the record and says nothing until the test lets it answer.
    int listener = socket_bind("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    _strncpy(config.announce_server, endpoint.c_str(), sizeof config.announce_server);
    // `received` tells the test that the record arrived, and `answer` holds back the verdict until
    // the test has checked the log.
    std::promise<void> received;
    std::promise<void> answer;
    std::thread list([&] {
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1)
            return;
        char peer[64];
        int connection = socket_accept(peer, sizeof peer, listener);
        socket_set_blocking(connection);
        std::vector<uint8_t> record(ANNOUNCE_RECORD_SIZE);
        (void)socket_recv_all(connection, record.data(), ANNOUNCE_RECORD_SIZE, 10);
        received.set_value();
        answer.get_future().wait();
        uint8_t verdict = 4;
        (void)socket_send_all(connection, &verdict, 1, 10);
        socket_close(connection);
    });

    // With the announcement thread running, announce_server(1) hands the exchange off and returns
    // at once.
    announce_thread_start();
    announce_server(1); // returns while the list still holds its answer back
    received.get_future().wait();
    // At this point the list has the record but has not answered, so no verdict can have been
    // logged yet.
    EXPECT_EQ(log_text().find("Announcement failed"), std::string::npos);
    answer.set_value();
    list.join();
    // Stopping waits up to 10 for the exchange under way. The verdict 4 sent after `answer` is
    // therefore logged before the check below.
    announce_thread_stop(10); // waits for the exchange under way to end
    EXPECT_NE(log_text().find("Announcement failed; result was 4: ANNOUNCE_I_HATE_YOU"), std::string::npos)
        << log_text();
    socket_close(listener);
}
