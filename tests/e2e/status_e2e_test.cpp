// The status page and /metrics of the real server: the metrics parse and follow a player
// joining and leaving, the page shows the player and a map picture in a real headless browser,
// an area map has its picture too, and hostile HTTP requests neither stop the page nor the game.
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include "support/session_support.h"
#include "support/test_player.h"

namespace {

using namespace zav_test;

// ---- A parser of the Prometheus text format (0.0.4) -----------------------------------------

struct metrics_parse {
    // Starts true and turns false at the first failure, after which the main loop reads no further
    // lines; error keeps the reason and line of the most recent failure, since later failures on
    // the same line overwrite it.
    bool ok = true;
    std::string error;
    std::map<std::string, double> samples; // "name{labels as written}" -> value
    // Family name to its declared type, filled from "# TYPE" lines only; other comment lines such
    // as HELP are skipped.
    std::map<std::string, std::string> types;
};

// The same check serves metric names and label names: the first character must be a letter, '_' or
// ':', the rest letters, digits, '_' or ':'. So "zav_players_online" passes, while "", "9a" and
// "a-b" fail.
bool metric_name_valid(const std::string &name) {
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == ':'))
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'))
            return false;
    return true;
}

// The family a sample belongs to: histogram samples carry _bucket, _sum or _count.
std::string family_of(const std::string &name, const std::map<std::string, std::string> &types) {
    // A suffix is stripped only when the remaining base is declared as a histogram. With
    // "zav_main_loop_pass_seconds" typed histogram, "zav_main_loop_pass_seconds_count" maps to
    // that base, but "zav_sent_bytes_total" or a bare "_sum" (no longer than its suffix) map to
    // themselves.
    for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        size_t length = strlen(suffix);
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
            std::string base = name.substr(0, name.size() - length);
            auto found = types.find(base);
            if (found != types.end() && found->second == "histogram")
                return base;
        }
    }
    // No histogram suffix matched, so the sample is its own family and must have a TYPE line under
    // exactly this name.
    return name;
}

// Reads the text line by line, in one pass. TYPE lines must come before their samples, and each
// sample is keyed by its name plus its label block as written. Bucket order and the +Inf bucket
// are checked only after every line has been read, so these failures name the family rather than a
// line.
metrics_parse parse_metrics(const std::string &text) {
    metrics_parse result;
    // Some failures are followed by a break and some are not; either way the outer loop stops at
    // the next line because it tests result.ok.
    auto fail = [&](const std::string &why, const std::string &line) {
        result.ok = false;
        result.error = why + ": " + line;
    };
    size_t start = 0;
    // Buckets are listed in the order they appear, which the later check requires to be rising in
    // le.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets; // family -> (le, count)
    while (result.ok && start < text.size()) {
        size_t end = text.find('\n', start);
        // Every line, the last included, must end in '\n'; empty text parses as ok with no samples
        // and no types.
        if (end == std::string::npos) {
            fail("no line end at the end", text.substr(start));
            break;
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        if (line[0] == '#') {
            char keyword[16] = {}, name[256] = {}, rest[256] = {};
            // got is 2 when a TYPE line has no type word; rest then stays empty and fails as an
            // unknown type. Keywords over 15 characters and names over 255 are cut short by the
            // field widths.
            int got = sscanf(line.c_str(), "# %15s %255s %255[^\n]", keyword, name, rest);
            if (got >= 2 && std::string(keyword) == "TYPE") {
                std::string type = rest;
                if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
                    type != "untyped")
                    fail("unknown type", line);
                // A second TYPE for the same family fails, though the map entry is still
                // overwritten with the newer type.
                if (result.types.count(name))
                    fail("family declared twice", line);
                result.types[name] = type;
            }
            continue;
        }
        size_t position = 0;
        // The metric name ends at the first '{' or space, so a name followed by anything else runs
        // on into the name and fails the name check.
        while (position < line.size() && line[position] != '{' && line[position] != ' ')
            position++;
        std::string name = line.substr(0, position);
        if (!metric_name_valid(name)) {
            fail("bad metric name", line);
            break;
        }
        std::string labels;
        std::string le;
        // Each pair must be name="value". Values may hold ',' and '}' as long as they are inside
        // the quotes, because the loop scans for the closing quote before it looks at the next
        // separator.
        if (position < line.size() && line[position] == '{') {
            size_t open = position;
            position++;
            while (position < line.size() && line[position] != '}') {
                size_t equals = line.find('=', position);
                // A missing '=' or an unquoted value fails as "bad label", as in a{x=y}.
                if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
                    fail("bad label", line);
                    break;
                }
                std::string label = line.substr(position, equals - position);
                if (!metric_name_valid(label))
                    fail("bad label name", line);
                // Skips the '=' and the opening quote.
                position = equals + 2;
                std::string value;
                while (position < line.size() && line[position] != '"') {
                    if (line[position] == '\\') {
                        position++;
                        if (position >= line.size() ||
                            (line[position] != '\\' && line[position] != '"' && line[position] != 'n'))
                            fail("bad escape", line);
                    }
                    value += line[position++];
                }
                // The value ran to the end of the line without a closing quote.
                if (position >= line.size()) {
                    fail("unterminated label value", line);
                    break;
                }
                position++; // closing quote
                // Only the le label is kept aside, for the bucket checks; if it appears twice the
                // later value wins.
                if (label == "le")
                    le = value;
                // A comma between pairs is skipped when present, but the loop does not require
                // one.
                if (position < line.size() && line[position] == ',')
                    position++;
            }
            // A failure inside the label loop left only that loop, so the line is abandoned here.
            if (!result.ok)
                break;
            // No closing '}' was found before the line ended.
            if (position >= line.size()) {
                fail("unterminated labels", line);
                break;
            }
            // The label block is kept verbatim, braces included, so lookups must match its exact
            // spelling, e.g. zav_map_players{map="default.map"}. A different label order or added
            // spaces would produce a different key.
            labels = line.substr(open, position - open + 1);
            position++;
        }
        // Exactly one space must come after the name or labels; the value is everything after that
        // space.
        if (position >= line.size() || line[position] != ' ') {
            fail("no value", line);
            break;
        }
        // Anything after the value, such as a timestamp, stops strtod early and the line fails as
        // a bad value.
        std::string value_text = line.substr(position + 1);
        char *value_end = nullptr;
        double value = strtod(value_text.c_str(), &value_end);
        if (value_text.empty() || *value_end != '\0') {
            fail("bad value", line);
            break;
        }
        // Histogram parts such as _bucket, _sum and _count look up their base family; every other
        // sample looks up its own name.
        std::string family = family_of(name, result.types);
        if (!result.types.count(family)) {
            fail("sample before its TYPE", line);
            break;
        }
        // A repeated name with the same label text fails, but its value still replaces the first
        // one.
        if (result.samples.count(name + labels))
            fail("sample twice", line);
        result.samples[name + labels] = value;
        // This holds only when family_of stripped "_bucket" from a declared histogram, so a gauge
        // that happens to be named x_bucket is not checked as a bucket.
        if (name == family + "_bucket") {
            if (le.empty())
                fail("bucket without le", line);
            // "+Inf" becomes infinity; any other le text goes through strtod, so text that does
            // not parse counts as 0.
            buckets[family].push_back({le == "+Inf" ? INFINITY : strtod(le.c_str(), nullptr), value});
        }
    }
    // le must rise strictly and counts must never fall. In the test's last case, le 1 has count 2
    // and +Inf has count 1, so the count falls and the family fails.
    for (const auto &[family, list] : buckets) {
        for (size_t i = 1; i < list.size(); i++)
            if (list[i].first <= list[i - 1].first || list[i].second < list[i - 1].second)
                fail("buckets not increasing", family);
        // A histogram whose _count sample is missing is compared against 0, because operator[]
        // inserts a zero entry for it.
        if (list.empty() || !std::isinf(list.back().first))
            fail("no +Inf bucket", family);
        else if (list.back().second != result.samples[family + "_count"])
            fail("+Inf bucket differs from _count", family);
    }
    return result;
}

TEST(StatusMetricsParser, RefusesWhatIsNotTheFormat) {
    // Accepted: a gauge sample without labels and one whose label value holds an escaped quote.
    EXPECT_TRUE(parse_metrics("# TYPE a gauge\na 1\na{x=\"y\\\"z\"} 2\n").ok);
    EXPECT_FALSE(parse_metrics("a 1\n").ok);                      // no TYPE
    EXPECT_FALSE(parse_metrics("# TYPE a gauge\na one\n").ok);    // value
    EXPECT_FALSE(parse_metrics("# TYPE a gauge\na{x=y} 1\n").ok); // unquoted label
    EXPECT_FALSE(parse_metrics("# TYPE a gauge\na 1").ok);        // no final line end
    EXPECT_FALSE(parse_metrics("# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\n"
                               "h_count 1\n")
                     .ok);
}

// ---- The server ------------------------------------------------------------------------------

std::string status_url(int port) {
    // The base URL the browser is pointed at; the test helpers reach the same port through httplib
    // instead.
    return "http://127.0.0.1:" + std::to_string(port);
}

class StatusPage : public ::testing::Test {
  protected:
    // The server name contains '<', '>' and '&' so that a later test can check that the page
    // escapes it. Both log waits are bounded at 30 s each.
    void SetUp() override {
        status_port = free_loopback_port();
        server_process::options options;
        options.config_lines = {"/set server.status_address 127.0.0.1:" + std::to_string(status_port),
                                "/set server.name Status <Test> & Co"};
        server = std::make_unique<server_process>(options);
        ASSERT_TRUE(server->start()) << server->stderr_text();
        ASSERT_TRUE(server->wait_for_log("Status page on http://127.0.0.1:", 30)) << server->log_text();
        // The map file exists once the first periodic save has run.
        ASSERT_TRUE(server->wait_for_log("server.online: Online.", 30));
    }

    // GET on the status port; status 0 when no answer came.
    httplib::Result get(const std::string &path) {
        // A fresh client is made for each call, so no connection is reused between polls.
        httplib::Client client("127.0.0.1", status_port);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        return client.Get(path.c_str());
    }

    // Polls /metrics until the sample has the value; the last value read.
    double wait_for_sample(const std::string &sample, double value, double seconds) {
        // -1 is returned when the sample never appeared. The loop counts 0.2 s per poll and
        // ignores how long each request takes, so 10 s means up to 50 polls and may take longer in
        // real time. Every body that arrives must also parse.
        double last = -1;
        for (double waited = 0; waited < seconds; waited += 0.2) {
            auto result = get("/metrics");
            if (result && result->status == 200) {
                metrics_parse parsed = parse_metrics(result->body);
                EXPECT_TRUE(parsed.ok) << parsed.error;
                if (parsed.samples.count(sample))
                    last = parsed.samples[sample];
                // Exact comparison is fine here: the expected values are small whole counts, which
                // doubles represent exactly.
                if (last == value)
                    return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return last;
    }

    // Set in SetUp and read by every test of the fixture, including the slow-client threads.
    int status_port = 0;
    std::unique_ptr<server_process> server;
};

TEST_F(StatusPage, MetricsParseAndFollowPlayersJoiningAndLeaving) {
    // Before anyone joins, the gauge must reach 0 within 10 s; this also proves that /metrics
    // answers at all.
    EXPECT_EQ(wait_for_sample("zav_players_online", 0, 10), 0);
    auto first = get("/metrics");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    metrics_parse parsed = parse_metrics(first->body);
    ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << first->body;
    // The presence of each family's TYPE line is checked, not the presence of its samples.
    for (const char *family :
         {"zav_sessions", "zav_map_players", "zav_received_bytes_total", "zav_sent_bytes_total",
          "zav_received_packets_total", "zav_sent_packets_total", "zav_block_edits_total",
          "zav_chat_lines_total", "zav_map_transfers_in_flight", "zav_main_loop_pass_seconds",
          "zav_journal_bytes", "zav_hook_calls_total", "zav_hook_failures_total"})
        EXPECT_TRUE(parsed.types.count(family)) << family;
    EXPECT_EQ(parsed.types["zav_main_loop_pass_seconds"], "histogram");
    // The first snapshot may come from the very first pass, before any pass was timed.
    for (int i = 0; i < 50 && parsed.samples["zav_main_loop_pass_seconds_count"] == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto again = get("/metrics");
        ASSERT_TRUE(again);
        parsed = parse_metrics(again->body);
        ASSERT_TRUE(parsed.ok) << parsed.error;
    }
    EXPECT_GT(parsed.samples["zav_main_loop_pass_seconds_count"], 0);

    test_client one, two;
    ASSERT_TRUE(player_join(*server, one, "alpha", 11)) << server->log_text();
    // Each step waits for the value it caused before going on, so a later change cannot be
    // confused with an earlier one.
    EXPECT_EQ(wait_for_sample("zav_players_online", 1, 10), 1);
    ASSERT_TRUE(player_join(*server, two, "beta", 12)) << server->log_text();
    EXPECT_EQ(wait_for_sample("zav_map_players{map=\"default.map\"}", 2, 10), 2);
    ASSERT_TRUE(player_say(two, "hello from beta"));
    EXPECT_EQ(wait_for_sample("zav_chat_lines_total", 1, 10), 1);
    one.close();
    // When one of the two players leaves, the count must settle at 1 and not drop to 0.
    EXPECT_EQ(wait_for_sample("zav_players_online", 1, 10), 1);
    two.close();
    EXPECT_EQ(wait_for_sample("zav_players_online", 0, 10), 0);
    auto last = get("/metrics");
    ASSERT_TRUE(last);
    parsed = parse_metrics(last->body);
    // The cumulative counters must show that traffic was counted over the whole session.
    EXPECT_GT(parsed.samples["zav_received_bytes_total"], 0);
    EXPECT_GT(parsed.samples["zav_sent_packets_total"], 0);
    EXPECT_EQ(parsed.samples["zav_sessions{mode=\"connected\"}"], 0);
    EXPECT_EQ(server->stop(), 1);
}

// Raw bytes to the status port; what came back before the server closed or 5 s passed.
std::string raw_exchange(int port, const std::string &request, double hold_seconds = 0) {
    // "no connection" does not start with "HTTP/1.1", so the tests that accept only an empty
    // answer or an HTTP answer fail on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return "no connection";
    }
    timeval timeout{5, 0};
    // Each recv waits at most 5 s; a recv that times out returns -1 and ends the read loop.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Used to keep an incomplete request open and silent before reading, the way a slow client
    // does.
    if (hold_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(hold_seconds));
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    close(fd);
    return answer;
}

TEST_F(StatusPage, HugeSlowAndMalformedRequestsAreTurnedAway) {
    test_client player;
    ASSERT_TRUE(player_join(*server, player, "gamma", 13)) << server->log_text();

    // A 100000-character path: only silence or a 4xx status line is accepted.
    std::string huge =
        raw_exchange(status_port, "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(huge.empty() || huge.compare(0, 10, "HTTP/1.1 4") == 0) << huge.substr(0, 200);
    // 2000 header lines of about 115 bytes each, roughly 230 KB in total.
    std::string headers = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 2000; i++)
        headers += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
    // Many headers (each line within its limit) are read until the read time-out at most; the
    // answer may be the page, but the listener and the game go on.
    std::string flooded = raw_exchange(status_port, headers + "\r\n");
    EXPECT_TRUE(flooded.empty() || flooded.compare(0, 9, "HTTP/1.1 ") == 0) << flooded.substr(0, 200);
    std::string malformed = raw_exchange(status_port, "\x01\x02garbage\r\n\r\n");
    EXPECT_TRUE(malformed.empty() || malformed.compare(0, 10, "HTTP/1.1 4") == 0) << malformed.substr(0, 200);
    // The header promises a huge body that never comes; whatever the answer is, it must not
    // contain the metrics.
    std::string body =
        raw_exchange(status_port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n");
    EXPECT_EQ(body.find("zav_players_online"), std::string::npos);
    auto missing = get("/map/nothing.map.png");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // A percent-encoded "../" path must not reach the salt file next to the maps.
    auto escape = get("/map/..%2f..%2fsalt.bin.png");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 404);

    // Silent connections hold no more than their own threads for a while; the page answers
    // meanwhile and the game goes on.
    std::vector<std::thread> slow;
    for (int i = 0; i < 3; i++)
        slow.emplace_back([this] { raw_exchange(status_port, "GET / HTTP/1.1\r\n", 4); });
    // Gives the three connections time to open before the page request, so that it really competes
    // with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (std::thread &thread : slow)
        thread.join();
    // A chat round trip shows that the game loop kept running through all of the above.
    ASSERT_TRUE(player_say(player, "still here"));
    EXPECT_TRUE(player_wait_for_chat(player, "still here", 10));

    // Nothing secret on the page: no salt, no addresses.
    auto again = get("/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.find("127.0.0.1"), std::string::npos);
    std::ifstream salt_file(server->home() + "/salt.bin", std::ios::binary);
    std::string salt((std::istreambuf_iterator<char>(salt_file)), std::istreambuf_iterator<char>());
    // The salt must have been read whole; an empty string would be found anywhere and make the
    // next check meaningless.
    ASSERT_EQ(salt.size(), 20u);
    EXPECT_EQ(again->body.find(salt), std::string::npos);
    // The configured name must appear HTML-escaped, and its raw form must not appear at all.
    EXPECT_NE(again->body.find("Status &lt;Test&gt; &amp; Co"), std::string::npos);
    EXPECT_EQ(again->body.find("<Test>"), std::string::npos);
    EXPECT_EQ(server->stop(), 1);
}

// stderr is discarded, so the output is stdout alone. status is -1 when popen fails or the child
// did not exit normally; otherwise it is the exit code. For example, "command -v chromium" gives 0
// when the browser is found.
std::string run_output(const std::string &command, int &status) {
    std::string output;
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

TEST_F(StatusPage, LoadsInHeadlessChromiumWithThePlayerAndAMapPicture) {
    int status = 0;
    run_output("command -v chromium", status);
    // With CI set in the environment, a missing browser fails the test; elsewhere the test is
    // skipped.
    if (status != 0) {
        if (getenv("CI") != nullptr)
            FAIL() << "chromium is not installed, and CI must run this test (scripts/install-deps.sh --test)";
        GTEST_SKIP() << "chromium is not installed here";
    }
    test_client player;
    ASSERT_TRUE(player_join(*server, player, "statusbot", 21)) << server->log_text();
    // The chat line holds markup, which the dumped DOM must show escaped.
    ASSERT_TRUE(player_say(player, "hi <b>there</b>"));
    // The snapshot is taken once a second.
    auto page = get("/");
    // Up to 50 retries 0.2 s apart, until a snapshot includes the player.
    for (int i = 0; i < 50 && (!page || page->body.find("statusbot") == std::string::npos); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        page = get("/");
    }
    ASSERT_TRUE(page);
    ASSERT_NE(page->body.find("statusbot"), std::string::npos) << page->body;
    auto picture = get("/map/default.map.png");
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->status, 200) << picture->body;
    // The first eight bytes must be the PNG file signature.
    EXPECT_EQ(picture->body.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);

    // The profile and screenshot go one level above the server home, outside the files the server
    // serves.
    std::string profile = server->home() + "/../chromium-profile";
    // timeout bounds each browser run at 120 s; --virtual-time-budget lets the page's scripts and
    // image load finish before the DOM is dumped or the screenshot is taken.
    std::string browser =
        "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--disable-dev-shm-usage --user-data-dir=" +
        profile + " --virtual-time-budget=5000 ";
    // --dump-dom prints the DOM after scripts have run, so attributes set by the page's handlers
    // are visible in it.
    std::string dom = run_output(browser + "--dump-dom " + status_url(status_port) + "/", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(dom.find("statusbot"), std::string::npos) << dom;
    EXPECT_NE(dom.find("hi &lt;b&gt;there&lt;/b&gt;"), std::string::npos) << dom;
    // The picture loaded: its onload handler wrote its natural width (64 cells, one pixel each).
    EXPECT_NE(dom.find("data-loaded=\"64\""), std::string::npos) << dom;

    std::string shot = server->home() + "/../status.png";
    run_output(browser + "--window-size=1000,1000 --screenshot=" + shot + " " + status_url(status_port) + "/",
               status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(access(shot.c_str(), R_OK), 0);
    // The screenshot is copied out only when ZAV_STATUS_SCREENSHOT names a destination.
    if (const char *keep = getenv("ZAV_STATUS_SCREENSHOT"))
        (void)!system(("cp " + shot + " " + keep).c_str());
    EXPECT_EQ(server->stop(), 1);
}

// An area map's picture: the walkways and its plots (fresh ground, nobody holds one), drawn
// from its files like a map's from its map file.
TEST(StatusPageAreaMap, AnAreaMapHasItsPicture) {
    // This test builds its own server, because the map has to be created and loaded through
    // config.txt before start.
    int status_port = free_loopback_port();
    server_process::options options;
    options.config_lines = {"/set server.status_address 127.0.0.1:" + std::to_string(status_port)};
    server_process server(options);
    // After the default map: one grid column of two 30 x 30 plots with walkways 2 wide, so the
    // map is 32 x 64 cells (sizes are rounded down to multiples of 32).
    ASSERT_TRUE(
        session_home_append(server, "config.txt",
                            "/map_create --area_map on --dimensions 1x1x32x8 --area_num_x 1 "
                            "--area_num_y 2 --area_x 30 --area_y 30 --area_border_size 2 --filename town"));
    ASSERT_TRUE(session_home_append(server, "config.txt", "/map_load_area town"));
    ASSERT_TRUE(server.start()) << server.stderr_text();
    ASSERT_TRUE(server.wait_for_log("server.online: Online.", 30)) << server.log_text();
    httplib::Client client("127.0.0.1", status_port);
    client.set_read_timeout(30);
    auto page = client.Get("/");
    // Up to 50 retries 0.2 s apart, until the page lists the area map under its name.
    for (int i = 0; i < 50 && (!page || page->body.find("town (area map)") == std::string::npos); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        page = client.Get("/");
    }
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("src=\"/map/town.png\""), std::string::npos) << page->body;
    auto picture = client.Get("/map/town.png");
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->status, 200) << picture->body;
    // libpng's simplified API needs a zeroed png_image with its version set before reading begins.
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, picture->body.data(), picture->body.size()));
    // Requesting RGBA gives 4 bytes per pixel, stored row by row.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    // 32 x 64 follows from the config: each plot plus its walkway is 32 cells, and the 1 x 2 plot
    // layout gives 32 by 64.
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 64u);
    auto at = [&](int x, int y) {
        // Pixel (x, y) starts at byte (y * 32 + x) * 4, and the four bytes are R, G, B and A.
        const uint8_t *p = &pixels[static_cast<size_t>(y * 32 + x) * 4];
        return std::vector<uint8_t>(p, p + 4);
    };
    // A walkway, the middle of plot 0 and of plot 1: drawn, the plots alike, the walkway not.
    EXPECT_EQ(at(0, 0)[3], 255);
    // Rows 17 and 49 are 32 apart, one plot plus one walkway, so they are the same spot in plot 0
    // and in plot 1.
    EXPECT_EQ(at(17, 17)[3], 255);
    EXPECT_EQ(at(17, 17), at(17, 49));
    EXPECT_NE(at(0, 0), at(17, 17));
    EXPECT_EQ(server.stop(), 1);
}

} // namespace
