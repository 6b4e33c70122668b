// The status page's pieces that need no server: the address setting, the main loop's pass
// times on /metrics and the page, and the escaping of game text on the page and in metric labels.
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/config.h"
#include "core/easy.h"
#include "server/loop.h"
#include "status/status.h"

namespace {

TEST(StatusAddress, ParsesHostAndPortAndKnowsOff) {
    struct {
        const char *text;
        bool ok;
        const char *host;
        int port;
    } cases[] = {
        {"127.0.0.1:44480", true, "127.0.0.1", 44480},
        {":8080", true, "", 8080},
        {"[::1]:9", true, "::1", 9},
        {"", false, "", 0},
        {"off", false, "", 0},
        {"none", false, "", 0},
        {"0", false, "", 0},
        {"localhost", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:80x", false, "", 0},
        {"host:", false, "", 0},
    };
    for (const auto &c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(status_address_parse(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// /metrics and the page show the main loop's own pass measurement: its export histogram
// (cumulative counts at its bounds), the longest pass, and the last minute's percentiles.
TEST(StatusListener, StopsEvenWhenAskedTheMomentItStarted) {
    // The server told to quit right after start-up stops its status page at once; a stop that
    // came before the listener's thread was accepting used to leave it waiting for ever.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    close(probe);
    std::string setting = "127.0.0.1:" + std::to_string(port);
    _strncpy(config.status_address, setting.c_str(), sizeof config.status_address);
    for (int round = 0; round < 200; round++) {
        status_publish();
        ASSERT_EQ(status_listening_port(), port) << "round " << round;
        status_stop();
        ASSERT_EQ(status_listening_port(), 0);
    }
    config.status_address[0] = '\0';
}

TEST(StatusPassTimes, MetricsAndPageShowTheMainLoopsOwnMeasurement) {
    loop_stats_reset();
    for (int i = 0; i < 98; i++)
        loop_pass_record(0.0004, "input 0.4 ms");
    loop_pass_record(0.003, "sessions 3.0 ms");
    loop_pass_record(0.07, "map save 70.0 ms");
    std::shared_ptr<const status_snapshot> snapshot = status_snapshot_build();
    loop_stats_reset();
    std::string metrics = status_metrics_text(*snapshot);
    for (const char *line :
         {"zav_main_loop_pass_seconds_bucket{le=\"0.0001\"} 0\n",
          "zav_main_loop_pass_seconds_bucket{le=\"0.0005\"} 98\n",
          "zav_main_loop_pass_seconds_bucket{le=\"0.0025\"} 98\n",
          "zav_main_loop_pass_seconds_bucket{le=\"0.005\"} 99\n",
          "zav_main_loop_pass_seconds_bucket{le=\"0.05\"} 99\n",
          "zav_main_loop_pass_seconds_bucket{le=\"0.1\"} 100\n",
          "zav_main_loop_pass_seconds_bucket{le=\"10\"} 100\n",
          "zav_main_loop_pass_seconds_bucket{le=\"+Inf\"} 100\n", "zav_main_loop_pass_seconds_sum 0.1122\n",
          "zav_main_loop_pass_seconds_count 100\n", "zav_lag_max_seconds 0.07\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // One bucket line per bound of the loop's histogram, and +Inf.
    size_t buckets = 0;
    for (size_t at = metrics.find("_bucket{"); at != std::string::npos; at = metrics.find("_bucket{", at + 1))
        buckets++;
    EXPECT_EQ(buckets, LOOP_HISTOGRAM_BOUNDS.size() + 1);

    // The page: the last minute's passes, and the longest pass.
    std::string page = status_page_html(*snapshot);
    EXPECT_NE(page.find("<span id=\"passes\">100</span> passes"), std::string::npos) << page;
    EXPECT_NE(page.find("longest 70.00 ms (longest since start 70.00 ms)"), std::string::npos) << page;
}

TEST(StatusPageText, EscapesGameTextAndLabels) {
    status_snapshot snapshot;
    snapshot.server_name = "<script>alert(1)</script>";
    snapshot.players.push_back({"bob\"&", "we\"ird.map", "guest"});
    status_map map;
    map.file = "we\"ird.map";
    map.players = 1;
    snapshot.maps.push_back(map);
    snapshot.chat.push_back({0, "bob", "<img src=x onerror=alert(1)>"});
    std::string page = status_page_html(snapshot);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page.find("/map/we%22ird.map.png"), std::string::npos);
    std::string metrics = status_metrics_text(snapshot);
    EXPECT_NE(metrics.find("zav_map_players{map=\"we\\\"ird.map\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("zav_players_online 1\n"), std::string::npos);
}

} // namespace
