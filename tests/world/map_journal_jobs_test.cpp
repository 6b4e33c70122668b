// Take-backs and who lookups run off the main loop: the loop keeps going while the journal is
// read and rewritten on a thread, changes made meanwhile stand, work on one map runs in order,
// and a map with work running is not unloaded.
#include "world/map_journal_test_support.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "menus/menu_stack.h"
#include "server/process.h"
#include "users/user.h"

namespace {

class MapJournalJobs : public MapJournalFixture {
  protected:
    void SetUp() override {
        MapJournalFixture::SetUp();
        map_journal_jobs_start();
    }
    void TearDown() override {
        map_journal_jobs_stop();
        MapJournalFixture::TearDown();
    }

    // Runs the main loop's part until no work is left (each call is one pass).
    static void run_until_idle() {
        for (int pass = 0; pass < 100000 && (map_journal_jobs_proc() || jobs_waiting()); pass++)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    static bool jobs_waiting() {
        for (const map_struct &m : map_array)
            if (m.active && map_journal_busy(&m))
                return true;
        return false;
    }
    // A journal of `count` records of user 5 on the cells of layer 2, then one of user 7.
    void journal_of_user_five(int count) {
        bytes content;
        for (int i = 0; i < count; i++)
            map_test_append(
                content, record_bytes(5, 1000 + i, i % SIZE_X, (i / SIZE_X) % SIZE_Y, 2, 10 + i % 50, AIR));
        journal_replace(content);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(map_modify(map, i % SIZE_X, (i / SIZE_X) % SIZE_Y, 2, 10 + i % 50), 1);
    }
};

} // namespace

TEST_F(MapJournalJobs, TheTakeBackRunsOffTheCallAndChangesMadeMeanwhileStand) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 9);
    user_struct *viewer = session_make(2, MODE_CONNECTED, map, 8);
    journal_of_user_five(2000);
    bytes before = journal_bytes();
    const int built = map_get(map, 0, 0, 2);

    // Queued: nothing has changed when the call returns.
    EXPECT_EQ(map_journal_undo(actor, 5, 0), 0);
    EXPECT_EQ(map_get(map, 0, 0, 2), built);
    EXPECT_TRUE(map_journal_busy(map));
    EXPECT_EQ(map_unload(map), 0) << "a map with journal work running stays loaded";
    EXPECT_TRUE(map->active);

    // The first pass starts the work; a player changes a cell the take-back would revert.
    (void)map_journal_jobs_proc();
    const int replaced = map_get(map, 1, 0, 2);
    ASSERT_EQ(map_block_change(map, 1, 0, 2, 99, 8), 1);
    for (user_struct *s : sessions)
        output_clear(s);
    run_until_idle();
    EXPECT_FALSE(map_journal_busy(map));

    // Every cell of user 5 is air again, except the one changed meanwhile.
    EXPECT_EQ(map_get(map, 0, 0, 2), AIR);
    EXPECT_EQ(map_get(map, 1, 0, 2), 99);
    EXPECT_EQ(map_get(map, 2, 0, 2), AIR);
    EXPECT_TRUE(message_seen(actor, "2000 blocks reverted"));
    // The journal keeps only the change made meanwhile; the old one is kept aside.
    ASSERT_EQ(journal_records().size(), 1u);
    EXPECT_EQ(journal_bytes(), record_bytes(8, journal_records().at(0).time, 1, 0, 2, 99, replaced));
    EXPECT_EQ(map_test_read_file("maps/j.map.journal.old").size(), before.size() + 16);
    EXPECT_FALSE(std::filesystem::exists("maps/j.map.journal.new"));
    // The players on the map were sent the reverted cells.
    EXPECT_EQ(frames_of_type(viewer, PACKET_MAP_MODIFY).size(), static_cast<size_t>(SIZE_X * SIZE_Y - 1));
    // Appends go on after the rewritten journal.
    map_journal_update(map, 4, 3, 3, 3, 1, 2);
    EXPECT_EQ(journal_bytes().size(), 2u * 16);
}

TEST_F(MapJournalJobs, ALookupWaitsForTheTakeBackBeforeIt) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 9);
    actor->who_enabled = 1;
    ASSERT_EQ(map_block_change(map, 2, 2, 2, 30, 6), 1);
    ASSERT_EQ(map_block_change(map, 2, 2, 2, 31, 5), 1);

    EXPECT_EQ(map_journal_undo(actor, 5, 0), 0);
    EXPECT_EQ(map_journal_lookup_start(actor, 2, 2, 2), 1);
    run_until_idle();
    // The lookup ran on the journal without user 5: user 6's change is the newest.
    map_journal_record found = map_journal_record_decode(actor->journal_lookup);
    EXPECT_EQ(found.uid, 6);
    EXPECT_EQ(found.new_block, 30);
    EXPECT_EQ(map_get(map, 2, 2, 2), 30);
    EXPECT_FALSE(frames_of_type(actor, PACKET_MENU_RESET).empty()) << "the journal dialog opened";
    (void)menu_stack_clear(actor);
}

TEST_F(MapJournalJobs, ALookupOfAPlayerWhoLeftIsDropped) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 9);
    actor->who_enabled = 1;
    ASSERT_EQ(map_block_change(map, 2, 2, 2, 30, 6), 1);
    EXPECT_EQ(map_journal_lookup_start(actor, 2, 2, 2), 1);
    user_mode_set(actor, MODE_DISCONNECTING);
    output_clear(actor);
    run_until_idle();
    EXPECT_EQ(map_journal_record_decode(actor->journal_lookup).uid, 0);
    EXPECT_TRUE(frames_of_type(actor, PACKET_MENU_RESET).empty());
}

TEST_F(MapJournalJobs, StoppingCancelsWorkThatHasNotTakenEffect) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 9);
    journal_of_user_five(2000);
    bytes before = journal_bytes();
    const int built = map_get(map, 0, 0, 2);
    EXPECT_EQ(map_journal_undo(actor, 5, 0), 0);
    (void)map_journal_jobs_proc(); // started
    map_journal_jobs_stop();
    EXPECT_FALSE(map_journal_busy(map));
    EXPECT_EQ(journal_bytes(), before);
    EXPECT_EQ(map_get(map, 0, 0, 2), built);
    EXPECT_FALSE(std::filesystem::exists("maps/j.map.journal.new"));
    map_journal_jobs_start(); // for TearDown
}
