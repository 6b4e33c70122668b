// The change journal: record layout, repair at open, single and fill records, who lookup,
// take-back with the journal rewrite, the single-cell change, and damaged journals.
#include "world/map_journal_test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "users/user.h"

namespace {

// The payload of an encoded packet, as the frames read back from an output buffer carry it.
bytes frame_payload(const packet_payload &packet) {
    // The first four bytes of the full encoding are dropped, so the result compares equal to the
    // payload of a frame returned by frames_of_type, as the take-back tests need when they compare
    // sent cells.
    bytes whole = packet_test::packet_bytes(packet);
    return bytes(whole.begin() + 4, whole.end());
}

// Three names over the same fixture, adding no state or setup of their own, so the test report
// groups the general journal tests, the single-cell change tests and the take-back tests apart.
class MapJournal : public MapJournalFixture {};
class MapJournalBlockChange : public MapJournalFixture {};
class MapJournalTakeBack : public MapJournalFixture {};

// ---- Layout and appending -----------------------------------------------------------------

TEST_F(MapJournal, RecordLayoutIsSixteenLittleEndianBytes) {
    // The record's time comes from the wall clock, so the test can only bracket it between two
    // reads of std::time. Each field is given distinct bytes so their positions prove
    // little-endian order: uid 0x01020304 must appear as 04 03 02 01.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    map_journal_update(map, 0x01020304, 0x0605, 0x0807, 0x0a09, 0xbb, 0xcc);
    uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    bytes content = journal_bytes();
    ASSERT_EQ(content.size(), 16u);
    EXPECT_EQ(bytes(content.begin(), content.begin() + 4), (bytes{0x04, 0x03, 0x02, 0x01}));
    // Bytes 4 to 7 are put together low byte first; byte 7 is cast to uint32_t before the 24-bit
    // shift because a byte of 0x80 or more, promoted to int, would overflow the signed shift.
    uint32_t time =
        content[4] | (content[5] << 8) | (content[6] << 16) | (static_cast<uint32_t>(content[7]) << 24);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // The remaining eight bytes are x, y and z as 16-bit little-endian values, then the new block
    // and the old block: 4 + 4 + 2 + 2 + 2 + 1 + 1 = 16 bytes in all.
    EXPECT_EQ(bytes(content.begin() + 8, content.end()),
              (bytes{0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0xbb, 0xcc}));

    map_journal_record decoded = map_journal_record_decode(content.data());
    EXPECT_EQ(decoded.uid, 0x01020304);
    EXPECT_EQ(decoded.time, time);
    EXPECT_EQ(decoded.x, 0x0605);
    EXPECT_EQ(decoded.y, 0x0807);
    EXPECT_EQ(decoded.z, 0x0a09);
    EXPECT_EQ(decoded.new_block, 0xbb);
    EXPECT_EQ(decoded.old_block, 0xcc);
    // Encoding the decoded record gives back the exact file bytes, so encode and decode agree on
    // every field and on the layout.
    bytes encoded(16);
    map_journal_record_encode(decoded, encoded.data());
    EXPECT_EQ(encoded, content);
}

TEST_F(MapJournal, UpdateWritesNothingWithoutAJournalOrAUser) {
    // Each call is one refused case in turn: uid 0, a negative uid, journalling switched off, a
    // closed journal and a null map; none of them may write a byte.
    map_journal_update(map, 0, 1, 1, 1, 5, 255);
    map_journal_update(map, -3, 1, 1, 1, 5, 255);
    map->map_journal = 0;
    map_journal_update(map, 9, 1, 1, 1, 5, 255);
    // The flag is restored before closing so that the closed-handle case that follows is tested on
    // its own, with journalling still switched on.
    map->map_journal = 1;
    map_journal_close(map);
    EXPECT_EQ(map->journal_file, nullptr);
    map_journal_update(map, 9, 1, 1, 1, 5, 255);
    map_journal_update(nullptr, 9, 1, 1, 1, 5, 255);
    EXPECT_TRUE(map_test_read_file(journal_file_name()).empty());
}

TEST_F(MapJournal, RestartAppendsAfterTheExistingRecords) {
    map_journal_update(map, 5, 1, 2, 3, 10, 255);
    map_journal_update(map, 6, 4, 5, 2, 11, 255);
    // The two records are taken before the close; after reopening, the third record must land at
    // offset 32, giving 48 bytes with the first 32 unchanged.
    bytes first = journal_bytes();
    map_journal_close(map);
    map_journal_open(map);
    map_journal_update(map, 7, 0, 0, 0, 12, 2);
    bytes after = journal_bytes();
    ASSERT_EQ(after.size(), 48u);
    EXPECT_EQ(bytes(after.begin(), after.begin() + 32), first);
    EXPECT_EQ(map_journal_record_decode(after.data() + 32).uid, 7);
}

TEST_F(MapJournal, AppendOverwritesATornTail) {
    map_journal_update(map, 5, 1, 2, 3, 10, 255);
    // The record must reach the file before the three stray bytes are appended through a second
    // stream, or the buffered record could land after them.
    fflush(map->journal_file);
    {
        std::ofstream torn(journal_file_name(), std::ios::binary | std::ios::app);
        torn.write("xyz", 3);
    }
    // The next append lands at offset 16, over the three torn bytes, so the file grows to 32 bytes
    // rather than 35 and the new record decodes cleanly.
    map_journal_update(map, 6, 1, 2, 3, 11, 10);
    bytes content = journal_bytes();
    ASSERT_EQ(content.size(), 32u);
    EXPECT_EQ(map_journal_record_decode(content.data() + 16).uid, 6);
}

// ---- Opening ------------------------------------------------------------------------------

TEST_F(MapJournal, OpenCreatesAnEmptyJournalOnlyForNormalJournallingMaps) {
    // The fixture's open already created the journal of map j.map, and it starts empty.
    EXPECT_TRUE(std::filesystem::exists("maps/j.map.journal"));
    EXPECT_EQ(std::filesystem::file_size("maps/j.map.journal"), 0u);

    // A second slot of map_array serves as another map: opening is refused both when journalling
    // is off and when area_map is set even with journalling on, and in neither case is a file
    // created.
    map_struct *quiet = &map_array[3];
    _strncpy(quiet->file, "quiet.map", sizeof quiet->file);
    quiet->map_journal = 0;
    map_journal_open(quiet);
    EXPECT_EQ(quiet->journal_file, nullptr);
    quiet->map_journal = 1;
    quiet->area_map = 1;
    map_journal_open(quiet);
    EXPECT_EQ(quiet->journal_file, nullptr);
    EXPECT_FALSE(std::filesystem::exists("maps/quiet.map.journal"));
}

TEST_F(MapJournal, OpenRepairsADamagedLength) {
    struct repair_case {
        size_t size;
        size_t kept;
        int removed; // 0: no repair
    };
    // The table shows that a torn tail costs the last whole record as well: 35 bytes keep 16 and
    // lose 19 (3 torn plus 16), 49 keep 32 and lose 17, 17 keep 0. Sizes that are whole multiples
    // of 16, including 0, are left alone.
    static const repair_case cases[] = {
        {35, 16, 19}, {32, 32, 0}, {0, 0, 0}, {49, 32, 17}, {17, 0, 17}, {15, 0, 15}, {1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        log_reset();
        bytes content;
        for (size_t i = 0; i < c.size; i++)
            content.push_back(static_cast<uint8_t>(i * 7 + 1));
        journal_replace(content);
        // The repair takes place at open, so the file read back after journal_replace is already
        // the repaired one.
        bytes repaired = map_test_read_file(journal_file_name());
        ASSERT_EQ(repaired.size(), c.kept);
        EXPECT_EQ(repaired, bytes(content.begin(), content.begin() + static_cast<long>(c.kept)));
        if (c.removed != 0) {
            EXPECT_TRUE(log_has("NOTE")) << log_text();
            EXPECT_TRUE(log_has("map_journal_open: journal file maps/j.map.journal is damaged; removing " +
                                std::to_string(c.removed) + " bytes from journal"))
                << log_text();
        } else {
            EXPECT_FALSE(log_has("damaged"));
        }
        // Appending goes on after the repaired records.
        map_journal_update(map, 9, 1, 1, 1, 4, 255);
        // Appending continues right after the kept records: for the 35-byte case the file becomes
        // 16 + 16 = 32 bytes.
        EXPECT_EQ(journal_bytes().size(), c.kept + 16);
    }
}

TEST_F(MapJournal, OpenFailureLeavesTheMapWithoutAJournal) {
    map_journal_close(map);
    std::filesystem::remove(journal_file_name());
    // A directory at the journal's path makes the open fail, which must log an ERROR with the path
    // and leave the handle null.
    std::filesystem::create_directory(journal_file_name());
    log_reset();
    map_journal_open(map);
    EXPECT_EQ(map->journal_file, nullptr);
    EXPECT_TRUE(log_has("ERROR")) << log_text();
    EXPECT_TRUE(log_has("map_journal_open: Unable to open maps/j.map.journal: ")) << log_text();
    // Building goes on without a journal.
    EXPECT_EQ(map_block_change(map, 1, 1, 3, 20, 5), 1);
    EXPECT_EQ(map_get(map, 1, 1, 3), 20);
}

TEST_F(MapJournal, CloseClearsTheHandleEvenWhenJournallingWasSwitchedOff) {
    map->map_journal = 0;
    // The handle is cleared even though journalling was switched off; repeated closes and a null
    // map must be tolerated.
    map_journal_close(map);
    EXPECT_EQ(map->journal_file, nullptr);
    map_journal_close(map); // twice is harmless
    map_journal_close(nullptr);
}

// ---- Fill records -------------------------------------------------------------------------

TEST_F(MapJournal, FillJournalsOnlyCellsThatChangeInZYXOrder) {
    // 10 x 10 x 1 cells of which 30 already hold the fill block: 70 records.
    map_struct *big = &map_array[1];
    // Slot 1 is set up by hand as a 12 x 12 x 3 map, so the 10 x 10 fill on layer 1 sits inside a
    // one-cell border.
    _strncpy(big->file, "fill.map", sizeof big->file);
    big->dimension_x = 12;
    big->dimension_y = 12;
    big->dimension_z = 3;
    big->sealevel = 1;
    big->map_journal = 1;
    ASSERT_EQ(map_generate(big, AIR, DIRT, GRASS), 1);
    map_journal_open(big);
    ASSERT_NE(big->journal_file, nullptr);
    // Odd x from 1 to 9 gives five cells a row, six rows reach 30; the fill then has 100 - 30 = 70
    // cells that really change.
    int preset = 0;
    for (int y = 1; y <= 10 && preset < 30; y++)
        for (int x = 1; x <= 10 && preset < 30; x += 2, preset++)
            ASSERT_EQ(map_modify(big, x, y, 1, 40), 1);
    // The corners are given high first, (10, 10, 1) then (1, 1, 1), so the fill must order them
    // itself.
    map_journal_update_fill(big, 12, 10, 10, 1, 1, 1, 1, 40); // corners in any order
    // The journal is read back through the file system, so buffered records are flushed first.
    fflush(big->journal_file);
    bytes content = map_test_read_file("maps/fill.map.journal");
    ASSERT_EQ(content.size(), 70u * 16);
    int previous = -1;
    for (size_t at = 0; at < content.size(); at += 16) {
        map_journal_record r = map_journal_record_decode(content.data() + at);
        EXPECT_EQ(r.uid, 12);
        EXPECT_EQ(r.new_block, 40);
        EXPECT_EQ(r.old_block, AIR);
        EXPECT_EQ(r.z, 1);
        EXPECT_GE(r.x, 1);
        EXPECT_LE(r.x, 10);
        // With x and y below 100, z * 10000 + y * 100 + x grows strictly only if records come with
        // x fastest, then y, then z.
        int order = (r.z * 100 + r.y) * 100 + r.x;
        EXPECT_GT(order, previous) << "x fastest, then y, then z";
        previous = order;
    }
    // The fill is journalled before it happens: the map is untouched.
    EXPECT_EQ(map_get(big, 2, 1, 1), AIR);
    map_journal_close(big);
}

TEST_F(MapJournal, FillRefusesUserZeroAndClipsToTheMap) {
    log_reset();
    // Uid 0 is refused with a logged message and writes nothing at all.
    map_journal_update_fill(map, 0, 0, 0, 0, 3, 3, 3, 9);
    EXPECT_TRUE(log_has("map_journal_update_fill: zero is not a valid user uid")) << log_text();
    EXPECT_TRUE(journal_bytes().empty());

    // A box far beyond the map is clipped to it: x and y to the map's extent and z from 3 to the
    // top layer, giving exactly one layer of SIZE_X * SIZE_Y records.
    map_journal_update_fill(map, 4, -100, -100, 3, 100, 100, 9000, 9);
    std::vector<map_journal_record> records = journal_records();
    ASSERT_EQ(records.size(), static_cast<size_t>(SIZE_X * SIZE_Y)); // only layer 3 lies inside
    for (const auto &r : records) {
        EXPECT_EQ(r.z, 3);
        EXPECT_LT(r.x, SIZE_X);
        EXPECT_LT(r.y, SIZE_Y);
    }
}

TEST_F(MapJournal, LargeFillIsWrittenInBatches) {
    map_struct *big = &map_array[1];
    _strncpy(big->file, "large.map", sizeof big->file);
    big->dimension_x = 128;
    big->dimension_y = 128;
    big->dimension_z = 20;
    big->sealevel = 0;
    big->map_journal = 1;
    ASSERT_EQ(map_generate(big, AIR, DIRT, GRASS), 1); // layer 0 grass, the rest air
    map_journal_open(big);
    log_reset();
    // A fill of AIR on this map differs only on layer 0, 128 * 128 = 16384 cells, fewer than one
    // batch, so no batch message is logged.
    map_journal_update_fill(big, 3, 0, 0, 0, 127, 127, 19, AIR); // only layer 0 differs
    fflush(big->journal_file);
    EXPECT_FALSE(log_has("journal: wrote")) << log_text();
    EXPECT_EQ(std::filesystem::file_size("maps/large.map.journal"), 128u * 128 * 16);

    // Block 6 differs from every cell, 128 * 128 * 20 = 327680 records: one logged batch of 262144
    // and a remainder of 65536, written after the first fill's 16384.
    map_journal_update_fill(big, 3, 0, 0, 0, 127, 127, 19, 6); // 327680 cells, one batch + rest
    fflush(big->journal_file);
    EXPECT_TRUE(log_has("journal: wrote 262144 records")) << log_text();
    EXPECT_EQ(std::filesystem::file_size("maps/large.map.journal"), (128u * 128 + 327680u) * 16);
    uint8_t lookup[16] = {};
    // The lookup of the map's last cell finds the newest record at the very end of the file, uid 3
    // with block 6.
    EXPECT_EQ(map_journal_get(big, 127, 127, 19, lookup), 3);
    EXPECT_EQ(map_journal_record_decode(lookup).new_block, 6);
    map_journal_close(big);
}

// ---- Who lookup ---------------------------------------------------------------------------

TEST_F(MapJournal, LookupAnswersTheNewestChangeOfTheCell) {
    // Cell (2, 3, 2) is changed by 5 and later by 7; the other two records are on neighbouring
    // cells and must not match.
    map_journal_update(map, 5, 2, 3, 2, 10, AIR);
    map_journal_update(map, 9, 3, 3, 2, 12, AIR);
    map_journal_update(map, 7, 2, 3, 2, 11, 10);
    map_journal_update(map, 8, 2, 2, 3, 13, AIR);
    uint8_t record[16];
    // The record is pre-filled with 0xee so the check can see which bytes the lookup wrote.
    memset(record, 0xee, sizeof record);
    EXPECT_EQ(map_journal_get(map, 2, 3, 2, record), 7);
    map_journal_record r = map_journal_record_decode(record);
    EXPECT_EQ(r.uid, 7);
    EXPECT_EQ(r.x, 2);
    EXPECT_EQ(r.y, 3);
    EXPECT_EQ(r.z, 2);
    EXPECT_EQ(r.new_block, 11);
    EXPECT_EQ(r.old_block, 10);
    bytes content = journal_bytes();
    // The answer is the third record of the file, bytes 32 to 48, copied unchanged.
    EXPECT_EQ(bytes(record, record + 16), bytes(content.begin() + 32, content.begin() + 48));

    memset(record, 0xee, sizeof record);
    // For a cell without records the lookup returns 0 and zeroes the record except the
    // coordinates: x = 5 in bytes 8 and 9, y = 5 in bytes 10 and 11, z = 0.
    EXPECT_EQ(map_journal_get(map, 5, 5, 0, record), 0);
    EXPECT_EQ(bytes(record, record + 16), (bytes{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0, 0, 0, 0}));
}

TEST_F(MapJournal, LookupSkipsRecordsWithoutAUser) {
    bytes content = record_bytes(4, 100, 1, 1, 1, 20, AIR);
    map_test_append(content, record_bytes(0, 200, 1, 1, 1, 21, 20));
    // The newer record of uid 0 is skipped, so the older one of uid 4, with time 100, is the
    // answer.
    journal_replace(content);
    uint8_t record[16];
    EXPECT_EQ(map_journal_get(map, 1, 1, 1, record), 4);
    EXPECT_EQ(map_journal_record_decode(record).time, 100u);
}

TEST_F(MapJournal, LookupWithoutAJournalKeepsUidAndTime) {
    uint8_t record[16];
    memset(record, 0xab, sizeof record);
    map->map_journal = 0;
    // With journalling off the lookup returns 1 and writes only bytes 8 to 13, the coordinates;
    // uid, time and both blocks keep their 0xab.
    EXPECT_EQ(map_journal_get(map, 3, 4, 1, record), 1);
    EXPECT_EQ(bytes(record, record + 16),
              (bytes{0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 3, 0, 4, 0, 1, 0, 0xab, 0xab}));
}

TEST_F(MapJournal, LookupFindsRecordsAcrossReadBlocks) {
    // 300000 records: the match lies in the older of two read blocks, a newer record of the
    // same cell by user 0 does not count.
    bytes content(300000u * 16);
    // Filler records sit on cells (0..6, 0, 3), so none collides with the target cell (7, 5, 3),
    // which appears only at index 10 and, as a uid-0 record, at index 299990.
    for (int i = 0; i < 300000; i++) {
        map_journal_record record{1000 + i, 5, static_cast<int16_t>(i % 7), 0, 3, 9, AIR};
        map_journal_record_encode(record, content.data() + static_cast<size_t>(i) * 16);
    }
    bytes target = record_bytes(77, 6, 7, 5, 3, 30, AIR);
    std::copy(target.begin(), target.end(), content.begin() + 16 * 10);
    bytes unowned = record_bytes(0, 7, 7, 5, 3, 31, 30);
    std::copy(unowned.begin(), unowned.end(), content.begin() + 16 * 299990);
    journal_replace(content);
    uint8_t record[16];
    EXPECT_EQ(map_journal_get(map, 7, 5, 3, record), 77);
    EXPECT_EQ(bytes(record, record + 16), target);
}

// ---- Single-cell change -------------------------------------------------------------------

TEST_F(MapJournalBlockChange, ChangesJournalsAndBroadcastsToTheMap) {
    // Sessions cover a connected and a still-connecting player on the map and a connected player
    // on another map; only the first two may be sent the change.
    user_struct *here = session_make(1, MODE_CONNECTED, map, 5);
    user_struct *loading = session_make(2, MODE_CONNECTING, map, 6);
    map_struct *other_map = map_make(1, "other.map");
    user_struct *elsewhere = session_make(3, MODE_CONNECTED, other_map, 7);
    map->save_counter = 0;

    EXPECT_EQ(map_block_change(map, 3, 4, 2, 44, 5), 1);
    EXPECT_EQ(map_get(map, 3, 4, 2), 44);
    // A change bumps the map's save counter, here from 0 to 1.
    EXPECT_EQ(map->save_counter, 1);
    std::vector<map_journal_record> records = journal_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].uid, 5);
    EXPECT_EQ(records[0].new_block, 44);
    EXPECT_EQ(records[0].old_block, AIR);
    EXPECT_EQ(records[0].x, 3);
    EXPECT_EQ(records[0].y, 4);
    EXPECT_EQ(records[0].z, 2);

    // x, y, z, block and the acting uid as extra byte.
    bytes expected = {25, 0, 8, 0, 3, 0, 4, 0, 2, 0, 44, 5};
    EXPECT_EQ(bytes(here->output_buffer, here->output_buffer + here->output_length), expected);
    // The connecting session gets the same bytes as the connected one, so a player still loading
    // the map sees the change too.
    EXPECT_EQ(bytes(loading->output_buffer, loading->output_buffer + loading->output_length), expected);
    EXPECT_EQ(elsewhere->output_length, 0);
}

TEST_F(MapJournalBlockChange, ExtraByteOnlyWhenTheUidsLowByteIsSet) {
    user_struct *here = session_make(1, MODE_CONNECTED, map, 5);
    struct extra_case {
        int uid;
        bytes payload;
    };
    // Uid 256 has a zero low byte and sends no extra byte, uid 258 sends its low byte, 2; uid 0
    // sends none either.
    static const extra_case cases[] = {
        {0, {1, 0, 1, 0, 3, 0, 50}},
        {256, {1, 0, 1, 0, 3, 0, 51}},
        {258, {1, 0, 1, 0, 3, 0, 52, 2}},
    };
    // The block goes up with each case so that every call is a real change, since setting a cell
    // to the block it already holds is refused.
    int block = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid);
        output_clear(here);
        ASSERT_EQ(map_block_change(map, 1, 1, 3, block++, c.uid), 1);
        auto frames = frames_of_type(here, PACKET_MAP_MODIFY);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, c.payload);
    }
    // User 0 (the server itself) is never journalled.
    std::vector<map_journal_record> records = journal_records();
    // The change by uid 0 is the one missing here, while uid 256, despite sending no extra byte,
    // is still journalled.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].uid, 256);
    EXPECT_EQ(records[1].uid, 258);
}

TEST_F(MapJournalBlockChange, NothingHappensOutsideTheMapOrWithoutAChange) {
    user_struct *here = session_make(1, MODE_CONNECTED, map, 5);
    map->save_counter = 0;
    log_reset();
    // SIZE_X is just past the last column, so the cell is outside the map, refused with 0 and a
    // logged WARNING naming the cell.
    EXPECT_EQ(map_block_change(map, SIZE_X, 0, 0, 9, 5), 0);
    EXPECT_TRUE(log_has("WARNING")) << log_text();
    EXPECT_TRUE(log_has("map_block_change: 8x0x0 is outside of map")) << log_text();
    EXPECT_EQ(map_block_change(map, -1, 2, 2, 9, 5), 0);
    EXPECT_TRUE(log_has("map_block_change: -1x2x2 is outside of map"));
    // Setting the block a cell already holds, block 0 or a value above 255 are all refused,
    // leaving map, save counter, output and journal untouched.
    EXPECT_EQ(map_block_change(map, 1, 1, 1, GRASS, 5), 0); // already grass
    EXPECT_EQ(map_block_change(map, 1, 1, 1, 0, 5), 0);
    EXPECT_EQ(map_block_change(map, 1, 1, 1, 256, 5), 0);
    EXPECT_EQ(map_get(map, 1, 1, 1), GRASS);
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_EQ(here->output_length, 0);
    EXPECT_TRUE(journal_bytes().empty());
}

// ---- Take-back ----------------------------------------------------------------------------

TEST_F(MapJournalTakeBack, SinceZeroRestoresEveryCellUnlessAnotherUserChangedItLater) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 5);
    user_struct *viewer = session_make(2, MODE_CONNECTED, map, 7);
    map_struct *other_map = map_make(1, "other.map");
    user_struct *elsewhere = session_make(3, MODE_CONNECTED, other_map, 8);
    // A disconnecting player and one still logging in without a map are included to show that a
    // take-back leaves their state alone.
    user_struct *leaving = session_make(4, MODE_DISCONNECTING, map, 9);
    user_struct *login = session_make(5, MODE_AUTHENTICATING, nullptr, 0);

    // A: 5 twice; B: 5 then 7; C: 7 then 5; D: 7 only; E: 5 on ground.
    ASSERT_EQ(map_block_change(map, 0, 0, 2, 10, 5), 1);
    ASSERT_EQ(map_block_change(map, 0, 0, 2, 11, 5), 1);
    ASSERT_EQ(map_block_change(map, 1, 0, 2, 12, 5), 1);
    ASSERT_EQ(map_block_change(map, 1, 0, 2, 13, 7), 1);
    ASSERT_EQ(map_block_change(map, 2, 0, 2, 14, 7), 1);
    ASSERT_EQ(map_block_change(map, 2, 0, 2, 15, 5), 1);
    ASSERT_EQ(map_block_change(map, 3, 0, 2, 16, 7), 1);
    ASSERT_EQ(map_block_change(map, 4, 0, 1, 17, 5), 1);
    // F: 7, then an unjournalled change (as a region load makes) that the take-back must keep.
    ASSERT_EQ(map_block_change(map, 5, 0, 2, 18, 7), 1);
    ASSERT_EQ(map_modify(map, 5, 0, 2, 19), 1);
    bytes before = journal_bytes();
    ASSERT_EQ(before.size(), 9u * 16);
    for (user_struct *s : sessions)
        output_clear(s);
    log_reset();

    // The return and the message count dropped records, 5 here, though only A, C and E change
    // content: A falls back to AIR, C to 14 which 7 set before 5, and E to GRASS; B keeps 7's
    // later 13, and F keeps the unjournalled 19.
    EXPECT_EQ(map_journal_undo(actor, 5, 0), 5);
    EXPECT_EQ(map_get(map, 0, 0, 2), AIR);
    EXPECT_EQ(map_get(map, 1, 0, 2), 13);
    EXPECT_EQ(map_get(map, 2, 0, 2), 14);
    EXPECT_EQ(map_get(map, 3, 0, 2), 16);
    EXPECT_EQ(map_get(map, 4, 0, 1), GRASS);
    EXPECT_EQ(map_get(map, 5, 0, 2), 19);

    // The journal keeps user 7's records, byte for byte and in order; the old one is kept aside.
    bytes expected;
    // Indices 3, 4, 6 and 8 are user 7's records, kept in their original order.
    for (int index : {3, 4, 6, 8})
        map_test_append(expected, bytes(before.begin() + index * 16, before.begin() + index * 16 + 16));
    EXPECT_EQ(journal_bytes(), expected);
    // The rewrite goes through a .new file that no longer exists afterwards, and the previous
    // journal is kept whole as .old.
    EXPECT_EQ(map_test_read_file("maps/j.map.journal.old"), before);
    EXPECT_FALSE(std::filesystem::exists("maps/j.map.journal.new"));
    EXPECT_TRUE(log_has("Cleaning up journal")) << log_text();
    EXPECT_TRUE(log_has("5 change records dropped")) << log_text();
    EXPECT_TRUE(message_seen(actor, "5 blocks reverted"));

    // The map is saved, and the players on the map are sent the cells that changed; nobody
    // reloads a map.
    EXPECT_EQ(map->save_counter, 0);
    // In the order of the block array (z, then y, then x).
    const std::vector<bytes> changed = {
        frame_payload(packet_map_modify(4, 0, 1, GRASS, 0)),
        frame_payload(packet_map_modify(0, 0, 2, AIR, 0)),
        frame_payload(packet_map_modify(2, 0, 2, 14, 0)),
    };
    // Both players on the map get the three cells whose content changed, ordered by z, then y,
    // then x, so E on layer 1 comes first; their unchanged mode and empty write handler show no
    // map is resent.
    for (user_struct *s : {actor, viewer}) {
        std::vector<bytes> sent;
        for (const auto &frame : frames_of_type(s, PACKET_MAP_MODIFY))
            sent.push_back(frame.payload);
        EXPECT_EQ(sent, changed);
        EXPECT_EQ(s->current_mode, MODE_CONNECTED);
        EXPECT_EQ(s->write_handler, nullptr);
    }
    EXPECT_TRUE(frames_of_type(elsewhere, PACKET_MAP_MODIFY).empty());
    EXPECT_EQ(elsewhere->current_mode, MODE_CONNECTED);
    // Sessions that are disconnecting, logging in or on another map get nothing and keep their
    // state.
    EXPECT_EQ(leaving->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(leaving->write_handler, nullptr);
    EXPECT_EQ(login->current_mode, MODE_AUTHENTICATING);
    EXPECT_EQ(login->write_handler, nullptr);

    // The journal is open again and appends after the kept records.
    ASSERT_NE(map->journal_file, nullptr);
    map_journal_update(map, 9, 0, 0, 0, 3, 3);
    // The journal is open again: four kept records plus this one make five.
    EXPECT_EQ(journal_bytes().size(), 5u * 16);
}

TEST_F(MapJournalTakeBack, SinceKeepsOlderChangesAndTheirEffects) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 1);
    const uint32_t t = 1700000000;
    // Cell (1,1,2): 5 at t-100 (air -> 20), 5 at t (20 -> 21). Cell (2,1,2): 5 at t-50.
    // Cell (3,1,2): 5 at t+10 (air -> 22), then 6 at t+20 (22 -> 23).
    bytes content = record_bytes(5, t - 100, 1, 1, 2, 20, AIR);
    map_test_append(content, record_bytes(5, t - 50, 2, 1, 2, 24, AIR));
    map_test_append(content, record_bytes(5, t, 1, 1, 2, 21, 20));
    map_test_append(content, record_bytes(5, t + 10, 3, 1, 2, 22, AIR));
    map_test_append(content, record_bytes(6, t + 20, 3, 1, 2, 23, 22));
    journal_replace(content);
    ASSERT_EQ(map_modify(map, 1, 1, 2, 21), 1);
    ASSERT_EQ(map_modify(map, 2, 1, 2, 24), 1);
    ASSERT_EQ(map_modify(map, 3, 1, 2, 23), 1);

    // Two records go: (1, 1, 2) returns to 20, the block before 5's change at t, and (3, 1, 2)
    // keeps 23 because user 6 changed it later; (2, 1, 2), changed before t, keeps 24.
    EXPECT_EQ(map_journal_undo(actor, 5, t), 2);
    EXPECT_EQ(map_get(map, 1, 1, 2), 20);
    EXPECT_EQ(map_get(map, 2, 1, 2), 24);
    EXPECT_EQ(map_get(map, 3, 1, 2), 23);
    bytes expected = record_bytes(5, t - 100, 1, 1, 2, 20, AIR);
    map_test_append(expected, record_bytes(5, t - 50, 2, 1, 2, 24, AIR));
    map_test_append(expected, record_bytes(6, t + 20, 3, 1, 2, 23, 22));
    EXPECT_EQ(journal_bytes(), expected);
    EXPECT_TRUE(message_seen(actor, "2 blocks reverted"));
}

TEST_F(MapJournalTakeBack, NothingToTakeBackLeavesEverythingAlone) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 1);
    user_struct *viewer = session_make(2, MODE_CONNECTED, map, 2);
    log_reset();
    EXPECT_EQ(map_journal_undo(actor, 5, 0), 0); // empty journal
    ASSERT_EQ(map_block_change(map, 1, 1, 2, 30, 7), 1);
    fflush(map->journal_file);
    bytes before = journal_bytes();
    struct stat status_before {};
    // The file's inode is recorded so that later checks can show a take-back with nothing to drop
    // leaves the journal file in place rather than rewriting it.
    ASSERT_EQ(stat(journal_file_name().c_str(), &status_before), 0);
    output_clear(actor);
    EXPECT_EQ(map_journal_undo(actor, 5, 0), 0);          // a uid without records
    // User 7's only record has a time far earlier than 2000000000, so nothing lies at or after the
    // cut.
    EXPECT_EQ(map_journal_undo(actor, 7, 2000000000), 0); // all of user 7's changes are older
    struct stat status_after {};
    ASSERT_EQ(stat(journal_file_name().c_str(), &status_after), 0);
    EXPECT_EQ(status_before.st_ino, status_after.st_ino);
    EXPECT_EQ(journal_bytes(), before);
    EXPECT_FALSE(std::filesystem::exists("maps/j.map.journal.new"));
    EXPECT_FALSE(std::filesystem::exists("maps/j.map.journal.old"));
    EXPECT_FALSE(message_seen(actor, "blocks reverted"));
    EXPECT_EQ(actor->output_length, 0);
    EXPECT_EQ(viewer->current_mode, MODE_CONNECTED);
    EXPECT_EQ(map_get(map, 1, 1, 2), 30);

    // Without a journal (or without a map) nothing happens either.
    map->map_journal = 0;
    EXPECT_EQ(map_journal_undo(actor, 7, 0), 0);
    map->map_journal = 1;
    // Both a session without a map and a null user return 0 without touching the map.
    user_struct *nowhere = session_make(3, MODE_CONNECTED, nullptr, 3);
    EXPECT_EQ(map_journal_undo(nowhere, 7, 0), 0);
    EXPECT_EQ(map_journal_undo(nullptr, 7, 0), 0);
    EXPECT_EQ(map_get(map, 1, 1, 2), 30);
}

TEST_F(MapJournalTakeBack, AnUnwritableNewFileLeavesTheJournalAsItWas) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 1);
    ASSERT_EQ(map_block_change(map, 1, 1, 2, 30, 7), 1);
    bytes before = journal_bytes();
    // A directory at the .new path makes the rewrite fail, which must be logged and leave the
    // journal bytes and its open handle as they were.
    std::filesystem::create_directory("maps/j.map.journal.new");
    log_reset();
    // The cell is still reverted and counted, so the map and the journal disagree about this
    // change from here on.
    EXPECT_EQ(map_journal_undo(actor, 7, 0), 1);
    EXPECT_TRUE(log_has("Unable to open maps/j.map.journal.new")) << log_text();
    EXPECT_EQ(journal_bytes(), before);
    EXPECT_NE(map->journal_file, nullptr);
    // The reverted cell stays reverted, and the players are shown it.
    EXPECT_EQ(map_get(map, 1, 1, 2), AIR);
    ASSERT_EQ(frames_of_type(actor, PACKET_MAP_MODIFY).size(), 2u); // the change, then its take-back
    EXPECT_EQ(frames_of_type(actor, PACKET_MAP_MODIFY)[1].payload,
              frame_payload(packet_map_modify(1, 1, 2, AIR, 0)));
}

TEST_F(MapJournalTakeBack, AVeryLargeTakeBackSendsTheMapAgainToItsPlayersOnly) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 5);
    map_struct *other_map = map_make(1, "other.map");
    user_struct *elsewhere = session_make(3, MODE_CONNECTED, other_map, 8);
    // More cells than are worth sending one by one: a map of its own, large enough.
    map_struct *big = map_make(2, "big.map");
    big->dimension_x = 512;
    big->dimension_y = 512;
    big->dimension_z = 4;
    big->data_length = 512 * 512 * 4;
    _free(big->data);
    big->data = static_cast<uint8_t *>(EASY_MALLOC(big->data_length));
    memset(big->data, AIR, big->data_length);
    actor->map = big;
    bytes content;
    content.reserve(static_cast<size_t>(MAP_JOURNAL_TAKEBACK_SEND_CELLS + 1) * 16);
    for (int i = 0; i <= MAP_JOURNAL_TAKEBACK_SEND_CELLS; i++)
        map_test_append(content, record_bytes(5, 1000, i % 512, i / 512, 2, 9, AIR));
    // The journal is closed before the file is written and reopened after, so the open handle sees
    // the new records.
    map_journal_close(big);
    map_test_write_file("maps/big.map.journal", content);
    map_journal_open(big);
    for (int i = 0; i <= MAP_JOURNAL_TAKEBACK_SEND_CELLS; i++)
        ASSERT_EQ(map_modify(big, i % 512, i / 512, 2, 9), 1);
    output_clear(actor);

    // Above the limit no single cells are sent: the actor on the big map is put back into
    // MODE_CONNECTING with user_send_map as its write handler, while the player on the other map
    // is left alone.
    EXPECT_EQ(map_journal_undo(actor, 5, 0), MAP_JOURNAL_TAKEBACK_SEND_CELLS + 1);
    EXPECT_EQ(map_get(big, 0, 0, 2), AIR);
    EXPECT_EQ(map_get(big, MAP_JOURNAL_TAKEBACK_SEND_CELLS % 512, MAP_JOURNAL_TAKEBACK_SEND_CELLS / 512, 2),
              AIR);
    EXPECT_TRUE(frames_of_type(actor, PACKET_MAP_MODIFY).empty());
    EXPECT_EQ(actor->current_mode, MODE_CONNECTING);
    EXPECT_EQ(actor->write_handler, &user_send_map);
    EXPECT_EQ(elsewhere->current_mode, MODE_CONNECTED);
    EXPECT_EQ(elsewhere->write_handler, nullptr);
    map_journal_close(big);
}

TEST_F(MapJournalTakeBack, LargeJournalIsRewrittenThroughSeveralBlocks) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 1);
    // 600000 records on the cells of layer 2, users 3 and 4 taking turns round by round.
    const int count = 600000;
    const int cells = SIZE_X * SIZE_Y;
    bytes content(static_cast<size_t>(count) * 16);
    std::vector<int> latest_of_4(static_cast<size_t>(cells), -1);
    // Users take whole rounds over all cells in turn, round 0 for user 3, round 1 for user 4 and
    // so on; latest_of_4 remembers user 4's last block per cell.
    for (int i = 0; i < count; i++) {
        int cell = i % cells;
        int uid = 3 + (i / cells) % 2;
        int block = 1 + i % 200;
        map_journal_record record{uid,
                                  static_cast<uint32_t>(i),
                                  static_cast<int16_t>(cell % SIZE_X),
                                  static_cast<int16_t>(cell / SIZE_X),
                                  2,
                                  static_cast<uint8_t>(block),
                                  AIR};
        map_journal_record_encode(record, content.data() + static_cast<size_t>(i) * 16);
        if (uid == 4)
            latest_of_4[static_cast<size_t>(cell)] = block;
    }
    journal_replace(content);
    int dropped = 0;
    for (int i = 0; i < count; i++)
        dropped += (i / cells) % 2 == 0;
    // Every record has AIR as its old block, so a cell ending at user 4's latest block shows that
    // a cell with kept records ends at the newest kept record's new block.
    EXPECT_EQ(map_journal_undo(actor, 3, 0), dropped);
    EXPECT_EQ(journal_bytes().size(), static_cast<size_t>(count - dropped) * 16);
    // Every cell now holds user 4's latest block.
    for (int cell = 0; cell < cells; cell++)
        EXPECT_EQ(map_get(map, cell % SIZE_X, cell / SIZE_X, 2), latest_of_4[static_cast<size_t>(cell)])
            << cell;
    for (const auto &r : journal_records())
        ASSERT_EQ(r.uid, 4);
}

// ---- Damaged journals ---------------------------------------------------------------------

TEST_F(MapJournal, DamagedJournalsNeverChangeCellsOutsideTheMap) {
    user_struct *actor = session_make(1, MODE_CONNECTED, map, 1);
    // A fixed seed makes the twenty rounds the same on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        // Records full of noise, many with a small uid and coordinates just outside the map,
        // blocks 0 and values that are no block, and a torn tail.
        bytes content;
        int records = 1 + static_cast<int>(random() % 3000);
        for (int i = 0; i < records; i++) {
            int uid = static_cast<int>(random() % 4);
            // The ranges reach a few cells past each side of the map, and one record in five gets
            // an arbitrary 16-bit x.
            int x = static_cast<int>(random() % 24) - 8;
            int y = static_cast<int>(random() % 20) - 7;
            int z = static_cast<int>(random() % 12) - 4;
            if (random() % 5 == 0)
                x = static_cast<int16_t>(random());
            map_test_append(content,
                            record_bytes(uid, static_cast<uint32_t>(random()), x, y, z,
                                         static_cast<int>(random() % 256), static_cast<int>(random() % 256)));
        }
        for (int i = 0; i < static_cast<int>(random() % 16); i++)
            content.push_back(static_cast<uint8_t>(random()));
        journal_replace(content);
        // The open's repair must leave a length that is a whole number of records.
        EXPECT_EQ(journal_bytes().size() % 16, 0u);
        uint8_t record[16];
        for (int i = 0; i < 5; i++)
            (void)map_journal_get(map, static_cast<int>(random() % 10) - 1,
                                  static_cast<int>(random() % 8) - 1, static_cast<int>(random() % 6) - 1,
                                  record);
        (void)map_journal_undo(actor, static_cast<int>(random() % 4), 0);
        (void)map_journal_undo(actor, static_cast<int>(random() % 4), static_cast<long long>(random()));
        // The fill block is drawn from 1 to 255, so block 0 can only show up in the map if a
        // damaged record is applied.
        map_journal_update_fill(map, 2, -3, -3, -3, 50, 50, 50, 1 + static_cast<int>(random() % 255));
        ASSERT_NE(map->journal_file, nullptr);
        EXPECT_EQ(journal_bytes().size() % 16, 0u);
        // Every byte of map data is checked: no lookup, take-back or fill may have written block 0
        // into any cell.
        for (uint32_t i = 0; i < map->data_length; i++)
            ASSERT_NE(map->data[i], 0) << "cell " << i;
    }
}

} // namespace
