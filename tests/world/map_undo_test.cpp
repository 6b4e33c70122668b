// The per-session undo log: record layout, growth and bound, and reverting recent edits.
#include "world/map_journal_test_support.h"

namespace {

class MapUndo : public MapJournalFixture {
  protected:
    // Records sit back to back in undo_buffer, so record i starts at byte i * UNDO_RECORD_SIZE.
    static map_undo_record undo_at(const user_struct *session, int index) {
        return map_undo_record_decode(session->undo_buffer + static_cast<size_t>(index) * UNDO_RECORD_SIZE);
    }

    // Writes a record directly, without going through map_undo_log, so a test can choose its
    // timestamp. The coordinates are cast to int16 and the old block to a byte.
    static void undo_put(user_struct *session, int index, int x, int y, int z, int64_t time, int old_block) {
        map_undo_record record{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(z),
                               time, static_cast<uint8_t>(old_block)};
        map_undo_record_encode(record, session->undo_buffer + static_cast<size_t>(index) * UNDO_RECORD_SIZE);
    }

    // A player's edit as the edit path makes it: change, then the undo record.
    static void edit(user_struct *session, int x, int y, int z, int block) {
        // The old block is read before the change so that the record holds what the edit replaced.
        // An ASSERT failing here returns from this helper only, not from the test.
        int old = map_get(session->map, x, y, z);
        ASSERT_EQ(map_block_change(session->map, x, y, z, block, session->uid), 1);
        map_undo_log(session, x, y, z, old);
    }
};

// Layout: x, y and z as little-endian int16 at bytes 0, 2 and 4, where -2 becomes fe ff. Bytes 6
// and 7 are zero. The time is a little-endian int64 at bytes 8 to 15. The old block is at byte 16,
// followed by three zero bytes, for 20 bytes in all. The time must fall between the two clock
// reads taken around the call.
TEST_F(MapUndo, RecordLayoutIsTwentyBytes) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    memset(session->undo_buffer, 0xee, 2 * UNDO_RECORD_SIZE);
    int64_t before = std::time(nullptr);
    map_undo_log(session, 0x0102, -2, 0x0506, 0x7f);
    int64_t after = std::time(nullptr);
    ASSERT_EQ(session->undo_count, 1);
    const uint8_t *r = session->undo_buffer;
    EXPECT_EQ(bytes(r, r + 8), (bytes{0x02, 0x01, 0xfe, 0xff, 0x06, 0x05, 0, 0}));
    int64_t time = 0;
    for (int i = 7; i >= 0; i--)
        time = (time << 8) | r[8 + i];
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ(bytes(r + 16, r + 20), (bytes{0x7f, 0, 0, 0}));
    EXPECT_EQ(session->undo_buffer[UNDO_RECORD_SIZE], 0xee); // nothing written past the record

    map_undo_record decoded = undo_at(session, 0);
    EXPECT_EQ(decoded.x, 0x0102);
    EXPECT_EQ(decoded.y, -2);
    EXPECT_EQ(decoded.z, 0x0506);
    EXPECT_EQ(decoded.time, time);
    EXPECT_EQ(decoded.old_block, 0x7f);
}

// Neither 0 nor 256 is a block to restore, so neither is recorded, and 0 also logs a warning. A
// null session is accepted without effect.
TEST_F(MapUndo, ZeroBlockIsLoggedAndNotRecorded) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    log_reset();
    map_undo_log(session, 1, 2, 3, 0);
    EXPECT_EQ(session->undo_count, 0);
    EXPECT_TRUE(log_has("WARNING")) << log_text();
    EXPECT_TRUE(log_has("map_undo_log: Zero block at 1x2x3")) << log_text();
    map_undo_log(session, 1, 2, 3, 256); // map_get's value outside the map is no block either
    EXPECT_EQ(session->undo_count, 0);
    map_undo_log(nullptr, 1, 2, 3, 5);
}

// Capacity starts at 0 and becomes 64 on the first record. It grows again only when the count
// reaches the capacity: the 64th record takes it from 64 to 127.
TEST_F(MapUndo, GrowsBySixtyFourRecordsAtATime) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    session->undo_capacity = 0; // as a fresh session starts
    map_undo_log(session, 1, 1, 1, 9);
    EXPECT_EQ(session->undo_count, 1);
    EXPECT_EQ(session->undo_capacity, 64);
    for (int i = 1; i < 63; i++)
        map_undo_log(session, i, 1, 1, 9);
    EXPECT_EQ(session->undo_capacity, 64);
    map_undo_log(session, 63, 1, 1, 9); // count 63 + 1 reaches 64
    EXPECT_EQ(session->undo_capacity, 127);
    EXPECT_EQ(session->undo_count, 64);
}

// Once the log holds UNDO_RECORDS_MAX records, one more record drops the UNDO_FORGET_RECORDS
// oldest ones, moves the rest to the front in order, and appends the new record. The count becomes
// MAX - FORGET + 1, and the records still fit in UNDO_BUFFER_SIZE.
TEST_F(MapUndo, FullLogForgetsItsOldestRecords) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    for (int i = 0; i < UNDO_RECORDS_MAX; i++)
        map_undo_log(session, i, 0, 0, 1 + i % 255);
    ASSERT_EQ(session->undo_count, UNDO_RECORDS_MAX);
    EXPECT_EQ(undo_at(session, UNDO_RECORDS_MAX - 1).x, UNDO_RECORDS_MAX - 1);
    map_undo_log(session, -5, 0, 0, 7);
    ASSERT_EQ(session->undo_count, UNDO_RECORDS_MAX - UNDO_FORGET_RECORDS + 1);
    EXPECT_EQ(undo_at(session, 0).x, UNDO_FORGET_RECORDS);
    EXPECT_EQ(undo_at(session, session->undo_count - 2).x, UNDO_RECORDS_MAX - 1);
    EXPECT_EQ(undo_at(session, session->undo_count - 1).x, -5);
    EXPECT_LE(static_cast<size_t>(session->undo_count) * UNDO_RECORD_SIZE,
              static_cast<size_t>(UNDO_BUFFER_SIZE));
}

TEST_F(MapUndo, NothingToUndo) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    map_undo_undo(session, 10);
    EXPECT_TRUE(message_seen(session, "Undo: nothing to undo!"));
    EXPECT_TRUE(frames_of_type(session, PACKET_MAP_MODIFY).empty());
}

// The cells start as AIR, as the reads after the undo show. Records are reverted newest first: (2,
// 2, 2) goes back to AIR, then (1, 1, 2) goes from 11 to 10 and then to AIR. Each frame is x, y
// and z as little-endian int16, then the block, then the uid 5.
TEST_F(MapUndo, ThreeEditsAreRevertedNewestFirst) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    user_struct *viewer = session_make(2, MODE_CONNECTED, map, 6);
    edit(session, 1, 1, 2, 10);
    edit(session, 1, 1, 2, 11);
    edit(session, 2, 2, 2, 12);
    ASSERT_EQ(session->undo_count, 3);
    output_clear(session);
    output_clear(viewer);

    map_undo_undo(session, 0);
    EXPECT_EQ(map_get(map, 1, 1, 2), AIR);
    EXPECT_EQ(map_get(map, 2, 2, 2), AIR);
    EXPECT_EQ(session->undo_count, 0);
    EXPECT_TRUE(message_seen(session, "Undo: Reverted 3/3 blocks."));

    // Each revert is broadcast with the player's uid and journalled in its name.
    std::vector<bytes> expected = {
        {2, 0, 2, 0, 2, 0, AIR, 5},
        {1, 0, 1, 0, 2, 0, 10, 5},
        {1, 0, 1, 0, 2, 0, AIR, 5},
    };
    for (user_struct *s : {session, viewer}) {
        auto frames = frames_of_type(s, PACKET_MAP_MODIFY);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_EQ(frames[i].payload, expected[i]) << i;
    }
    // The three edits are journalled first, then the three reverts. Record 3 is the first revert,
    // 12 to AIR, and record 5 is the last, 10 to AIR.
    std::vector<map_journal_record> records = journal_records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[3].uid, 5);
    EXPECT_EQ(records[3].new_block, AIR);
    EXPECT_EQ(records[3].old_block, 12);
    EXPECT_EQ(records[5].new_block, AIR);
    EXPECT_EQ(records[5].old_block, 10);
}

// With a 5 s window and records 10 s apart, only the newest record lies in the window, yet the 16
// newest are reverted. The 24 older records stay at the front, in order, with their times
// unchanged.
TEST_F(MapUndo, OldRecordsRevertOnlyTheSixteenNewest) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    const int64_t t = 1700000000;
    // 40 records on layer 2, each 10 s older than the next: only the newest lies in the window.
    for (int i = 0; i < 40; i++) {
        int x = i % SIZE_X, y = i / SIZE_X;
        ASSERT_EQ(map_modify(map, x, y, 2, 100 + i), 1);
        undo_put(session, i, x, y, 2, t - 10 * (39 - i), 50 + i);
    }
    session->undo_count = 40;
    map_undo_undo(session, 5);
    EXPECT_TRUE(message_seen(session, "Undo: Reverted 16/40 blocks."));
    ASSERT_EQ(session->undo_count, 24);
    for (int i = 0; i < 40; i++) {
        int x = i % SIZE_X, y = i / SIZE_X;
        EXPECT_EQ(map_get(map, x, y, 2), i >= 24 ? 50 + i : 100 + i) << i;
    }
    for (int i = 0; i < 24; i++) {
        map_undo_record r = undo_at(session, i);
        EXPECT_EQ(r.old_block, 50 + i) << "kept in order";
        EXPECT_EQ(r.time, t - 10 * (39 - i));
    }
}

// The window is measured back from the newest record's time t. With 60 s, the 20 records at t and
// the 5 at t - 30 go, 25 in all. The 5 at t - 100 stay, the last of them holding 60 + 4.
TEST_F(MapUndo, WindowReachesBackFromTheNewestEdit) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    const int64_t t = 1700000000;
    // 20 records at t, 5 at t - 30, 5 at t - 100.
    for (int i = 0; i < 30; i++) {
        int64_t time = i < 5 ? t - 100 : i < 10 ? t - 30 : t;
        undo_put(session, i, i % SIZE_X, i / SIZE_X, 3, time, 60 + i);
    }
    session->undo_count = 30;
    map_undo_undo(session, 60);
    EXPECT_TRUE(message_seen(session, "Undo: Reverted 25/30 blocks."));
    ASSERT_EQ(session->undo_count, 5);
    EXPECT_EQ(undo_at(session, 4).old_block, 64);
    // A window below 2 s counts as 2 s: records 2 s older than the newest still go.
    log_reset();
    session->undo_count = 0;
    undo_put(session, 0, 0, 0, 3, t - 3, 70);
    for (int i = 1; i <= 17; i++)
        undo_put(session, i, i % SIZE_X, i / SIZE_X, 3, i == 1 ? t - 2 : t, 70 + i);
    session->undo_count = 18;
    map_undo_undo(session, 0);
    EXPECT_TRUE(message_seen(session, "Undo: Reverted 17/18 blocks.")) << log_text();
    EXPECT_EQ(session->undo_count, 1);
    EXPECT_EQ(undo_at(session, 0).old_block, 70);
}

// The record outside the map is still consumed and still counted as reverted, but it changes no
// cell, so only the record at (3, 3, 2) produces a modify frame.
TEST_F(MapUndo, RefusedRecordsAreConsumedWithoutChangingTheMap) {
    user_struct *session = session_make(1, MODE_CONNECTED, map, 5);
    const int64_t t = 1700000000;
    undo_put(session, 0, 3, 3, 2, t, 40);
    undo_put(session, 1, 100, 3, 2, t, 41); // outside the map
    session->undo_count = 2;
    map_undo_undo(session, 10);
    EXPECT_TRUE(message_seen(session, "Undo: Reverted 2/2 blocks."));
    EXPECT_EQ(session->undo_count, 0);
    EXPECT_EQ(map_get(map, 3, 3, 2), 40);
    EXPECT_EQ(frames_of_type(session, PACKET_MAP_MODIFY).size(), 1u);
}

// A session without a map still records its edits. Undo then just empties the log and reports the
// record as reverted. A null session is accepted without effect.
TEST_F(MapUndo, SessionWithoutAMapOnlyEmptiesItsLog) {
    user_struct *session = session_make(1, MODE_CONNECTED, nullptr, 5);
    map_undo_log(session, 1, 1, 1, 9);
    map_undo_undo(session, 10);
    EXPECT_EQ(session->undo_count, 0);
    EXPECT_TRUE(message_seen(session, "Undo: Reverted 1/1 blocks."));
    map_undo_undo(nullptr, 10);
}

} // namespace
