// The main loop's clockwork: waking it from another thread, the pass statistics (percentiles of
// the last minute, the export histogram, the longest passes) and the slow-pass warning.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <thread>

#include "core/log.h"
#include "server/loop.h"
#include "support/temp_directory.h"

namespace {

// Each test runs in a temporary directory whose logs folder receives log.txt, with stdout printing
// turned off; the loop statistics are reset at both ends so passes from other tests never count.
class MainLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.enter("zav_loop_test"));
        // The logs folder is created before log_open because log_text reads logs/log.txt.
        std::filesystem::create_directory("logs");
        saved_stdout_ = g_print_to_stdout;
        g_print_to_stdout = 0;
        log_open();
        loop_stats_reset();
    }
    void TearDown() override {
        log_close();
        g_print_to_stdout = saved_stdout_;
        loop_stats_reset();
        EXPECT_TRUE(temp_.leave());
    }
    static std::string log_text() {
        std::ifstream in("logs/log.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    zav_test::temp_directory temp_;
    int saved_stdout_ = 1;
};

// With a zero timeout, poll returns at once; a result of 1 means data is waiting on fd, and
// nothing is consumed.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

} // namespace

TEST_F(MainLoop, AnotherThreadEndsTheWait) {
    ASSERT_EQ(loop_initialize(), 1);
    ASSERT_GE(loop_wake_fd(), 0);
    // The wake descriptor is drained first so that an earlier wake-up cannot make the check below
    // pass.
    loop_wake_drain();
    EXPECT_FALSE(readable(loop_wake_fd()));
    EXPECT_EQ(loop_is_main_thread(), 1);
    int on_main = -1;
    std::thread other([&] {
        on_main = loop_is_main_thread();
        loop_wake();
        loop_wake(); // twice is one wake-up
    });
    other.join();
    EXPECT_EQ(on_main, 0);
    pollfd entry{loop_wake_fd(), POLLIN, 0};
    // The thread has already been joined, so the 10 s timeout only limits how long a failing test
    // waits.
    EXPECT_EQ(poll(&entry, 1, 10000), 1);
    // A single drain empties the descriptor even after two wakes.
    loop_wake_drain();
    EXPECT_FALSE(readable(loop_wake_fd()));
}

TEST_F(MainLoop, AskedWakeUpTimesHoldForOneWait) {
    // With no time asked for, take returns a value above 1e100, which stands for no deadline.
    EXPECT_GT(loop_wake_take(), 1e100);
    loop_wake_at(50.0);
    loop_wake_at(20.0);
    loop_wake_at(30.0);
    // The earliest asked time wins, and take clears it, so the next take reports no deadline
    // again.
    EXPECT_EQ(loop_wake_take(), 20.0);
    EXPECT_GT(loop_wake_take(), 1e100);
}

// There are 1000 passes: 980 at 1 ms, 19 at 4 ms and one at 60 ms. The 500th lands in the 1 ms
// bucket, and the 990th lands in the 4 ms bucket, since 980 < 990 ≤ 999.
TEST_F(MainLoop, PercentilesOfTheLastMinuteAndTheExportHistogram) {
    for (int i = 0; i < 980; i++)
        loop_pass_record(0.001, "input 1.0 ms");
    for (int i = 0; i < 19; i++)
        loop_pass_record(0.004, "sessions 4.0 ms");
    loop_pass_record(0.060, "map save 60.0 ms");

    loop_recent_struct recent{};
    loop_recent_get(&recent);
    EXPECT_EQ(recent.passes, 1000u);
    // Buckets are 2^(1/8) apart: a percentile is the bucket's upper edge, at most 9 % above.
    EXPECT_GE(recent.p50, 0.001);
    EXPECT_LE(recent.p50, 0.00109);
    EXPECT_GE(recent.p99, 0.004);
    EXPECT_LE(recent.p99, 0.00436);
    // The maximum is kept exactly, not rounded to a bucket edge.
    EXPECT_DOUBLE_EQ(recent.max, 0.060);

    loop_summary_struct summary{};
    loop_summary_get(&summary);
    EXPECT_EQ(summary.passes, 1000u);
    // The 999th of 1000 passes is one of the 4 ms ones.
    EXPECT_GE(summary.p999, 0.004);
    EXPECT_LE(summary.p999, 0.00436);
    EXPECT_DOUBLE_EQ(summary.max, 0.060);

    loop_histogram_struct histogram{};
    loop_histogram_get(&histogram);
    EXPECT_EQ(histogram.count, 1000u);
    EXPECT_NEAR(histogram.sum, 980 * 0.001 + 19 * 0.004 + 0.060, 1e-9);
    // Cumulative counts per bound: 1 ms, 2.5 ms, 5 ms, ..., 50 ms, 100 ms, +Inf.
    auto at = [&](double bound) {
        for (size_t i = 0; i < LOOP_HISTOGRAM_BOUNDS.size(); i++)
            if (LOOP_HISTOGRAM_BOUNDS[i] == bound)
                return histogram.cumulative[i];
        return uint64_t{0};
    };
    EXPECT_EQ(at(0.0005), 0u);
    EXPECT_EQ(at(0.001), 980u);
    EXPECT_EQ(at(0.0025), 980u);
    // At the 5 ms bound the count is 980 + 19 = 999; the single 60 ms pass only shows up at the
    // 100 ms bound.
    EXPECT_EQ(at(0.005), 999u);
    EXPECT_EQ(at(0.05), 999u);
    EXPECT_EQ(at(0.1), 1000u);
    EXPECT_EQ(histogram.cumulative.back(), 1000u);

    // The longest passes come first, with what they were spent on.
    loop_slow_pass_struct slowest[LOOP_LONGEST_KEPT];
    ASSERT_EQ(loop_slowest_get(slowest, LOOP_LONGEST_KEPT), LOOP_LONGEST_KEPT);
    EXPECT_DOUBLE_EQ(slowest[0].seconds, 0.060);
    EXPECT_STREQ(slowest[0].cause, "map save 60.0 ms");
    // The second slowest is a 4 ms pass, because only one pass was longer.
    EXPECT_DOUBLE_EQ(slowest[1].seconds, 0.004);
    // Nothing above 100 ms: no warning.
    EXPECT_EQ(log_text().find("Slow main loop pass"), std::string::npos);
}

TEST_F(MainLoop, ASlowPassIsLoggedWithWhatItWasSpentOn) {
    loop_pass_begin();
    loop_phase_set(LOOP_PHASE_INPUT);
    // The map save phase holds the 130 ms sleep, so it is named as the main cost, while the 2 ms
    // of hook time is reported separately.
    loop_phase_set(LOOP_PHASE_MAP_SAVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    loop_hook_time_add(0.002);
    loop_phase_set(LOOP_PHASE_OUTPUT);
    double work = loop_pass_end();
    EXPECT_GE(work, 0.13);
    std::string log = log_text();
    size_t line = log.find("WARNING Slow main loop pass: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("ms, mostly map save ", line), std::string::npos) << log;
    EXPECT_NE(log.find("(hooks 2.0 ms)", line), std::string::npos) << log;
}

TEST_F(MainLoop, WaitingIsNotWork) {
    loop_pass_begin();
    loop_phase_set(LOOP_PHASE_SESSIONS);
    loop_wait_begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    loop_wait_end();
    double work = loop_pass_end();
    // The 150 ms spent waiting are not counted: the pass did next to nothing.
    EXPECT_LT(work, 0.15);
    EXPECT_EQ(log_text().find("Slow main loop pass"), std::string::npos);
}
