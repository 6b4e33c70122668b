// The status page's pieces that need no server: the address setting, the pass-time quantile
// and the escaping of game text on the page and in metric labels.
#include <string>

#include <gtest/gtest.h>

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

TEST(StatusPassTimes, QuantileInterpolatesWithinItsBucket) {
    metrics_pass_histogram histogram;
    EXPECT_EQ(metrics_pass_quantile(histogram, 0.99), 0.0);
    // 100 passes: 98 in (0.0005, 0.001], 2 in (0.001, 0.0025].
    histogram.counts[6] = 98;
    histogram.counts[7] = 2;
    histogram.count = 100;
    EXPECT_NEAR(metrics_pass_quantile(histogram, 0.5), 0.0005 + 0.0005 * 50.0 / 98.0, 1e-12);
    EXPECT_NEAR(metrics_pass_quantile(histogram, 0.99), 0.001 + 0.0015 * 0.5, 1e-12);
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
