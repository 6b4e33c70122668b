// The periodic tasks of the main loop.
#include <gtest/gtest.h>

#include <ctime>

#include "server/map_server.h"
#include "server/process.h"

namespace {

int now_seconds() { return static_cast<int>(time(nullptr)); }

// Saves and restores the process-wide state the periodic tasks change.
class ServerPeriodic : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_timeout = g_server_shutdown_timeout;
        saved_stamp = stamp;
        saved_sync = map_last_sync;
        saved_force = g_force_announcement;
    }
    void TearDown() override {
        g_server_shutdown_timeout = saved_timeout;
        stamp = saved_stamp;
        map_last_sync = saved_sync;
        g_force_announcement = saved_force;
    }
    int saved_timeout = -1, saved_stamp = 0, saved_sync = 0, saved_force = 0;
};

} // namespace

TEST_F(ServerPeriodic, CountdownWarnsAtHalvingIntervals) {
    int now = now_seconds();
    g_server_shutdown_timeout = now + 300;
    stamp = 0;
    process_server_periodic();
    // The next warning is due halfway to the deadline (the clock may tick once meanwhile).
    EXPECT_GE(stamp, now + 150);
    EXPECT_LE(stamp, now + 151);
    EXPECT_EQ(g_server_shutdown_timeout, now + 300);

    int next = stamp;
    process_server_periodic(); // not due again yet
    EXPECT_EQ(stamp, next);
}

TEST_F(ServerPeriodic, ExpiredCountdownStartsTheShutdown) {
    g_server_shutdown_timeout = now_seconds() - 1;
    process_server_periodic();
    EXPECT_EQ(g_server_shutdown_timeout, 0);
    process_server_periodic(); // in progress: stays so
    EXPECT_EQ(g_server_shutdown_timeout, 0);
}

TEST_F(ServerPeriodic, NoCountdownLeavesTheDeadlineAlone) {
    g_server_shutdown_timeout = -1;
    stamp = 0;
    process_server_periodic();
    EXPECT_EQ(g_server_shutdown_timeout, -1);
    EXPECT_EQ(stamp, 0);
}

TEST_F(ServerPeriodic, MapsAreSavedAtOnceThenEveryMinuteAndTheAnnouncementFlagIsCleared) {
    map_last_sync = 0;
    g_force_announcement = 1;
    int now = now_seconds();
    process_server_periodic();
    EXPECT_GE(map_last_sync, now + 60);
    EXPECT_LE(map_last_sync, now + 61);
    EXPECT_EQ(g_force_announcement, 0);
    int next = map_last_sync;
    process_server_periodic();
    EXPECT_EQ(map_last_sync, next);
}
