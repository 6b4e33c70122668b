// Snapshots of block arrays: a snapshot holds the cells of its moment whatever the main loop
// writes afterwards, while its readers read straight from the live array; a freed array is
// never read; and a write that forgets to announce itself is caught.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "map_test_support.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

namespace {

class MapSnapshot : public MapTestDirectory {};

TEST_F(MapSnapshot, HoldsTheCellsOfItsMomentWhateverIsWrittenAfter) {
    map_struct *map = map_test_fill(0, "moment.map", 256, 256, 64); // 64 regions
    bytes before(map->data, map->data + map->data_length);
    std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(map_snapshot_length(snapshot.get()), map->data_length);
    // The reader takes the first quarter, then every writing path writes, spread over the whole
    // array (read regions and unread ones).
    bytes got(map->data_length);
    uint64_t quarter = map->data_length / 4;
    ASSERT_EQ(map_snapshot_read(snapshot.get(), 0, quarter, got.data()), 1);
    for (int z = 0; z < 64; z += 3)
        EXPECT_EQ(map_modify(map, (z * 37) % 256, (z * 11) % 256, z, 200), 1);
    *map_get_block_pointer(map, 255, 255, 63) = 201;
    map_cells_touch_box(map, 0, 0, 10, 255, 255, 12);
    memset(map->data + 10ULL * 256 * 256, 202, 3ULL * 256 * 256);
    map_cells_touch(map, 0, 4096);
    memset(map->data, 203, 4096);
    ASSERT_EQ(map_snapshot_read(snapshot.get(), quarter, map->data_length - quarter, got.data() + quarter), 1);

    EXPECT_EQ(got, before);
    EXPECT_NE(bytes(map->data, map->data + map->data_length), before);
    map_snapshot_release(snapshot);
    EXPECT_EQ(map_snapshot_copies(map), 0);
}

// Two readers take alternate pieces while the main loop keeps writing everywhere: each piece is
// the snapshot's moment.
TEST_F(MapSnapshot, ReadersRacingTheMainLoopSeeOneMoment) {
    map_struct *map = map_test_fill(0, "race.map", 256, 256, 64);
    bytes before(map->data, map->data + map->data_length);
    std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
    ASSERT_NE(snapshot, nullptr);
    bytes got(map->data_length);
    const uint64_t piece = 2 * MAP_SNAPSHOT_REGION;
    std::atomic<int> failures{0};
    auto reader = [&](uint64_t first) {
        for (uint64_t offset = first * piece; offset < got.size(); offset += 2 * piece)
            if (!map_snapshot_read(snapshot.get(), offset, std::min<uint64_t>(piece, got.size() - offset),
                                   got.data() + offset))
                failures++;
    };
    std::thread even(reader, 0), odd(reader, 1);
    for (int round = 0; round < 2000; round++) {
        int x = (round * 131) % 256, y = (round * 71) % 256, z = (round * 7) % 64;
        EXPECT_EQ(map_modify(map, x, y, z, 1 + round % 200), 1);
    }
    even.join();
    odd.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(got, before);
    map_snapshot_release(snapshot);
}

TEST_F(MapSnapshot, ReadsMustFollowRegions) {
    map_struct *map = map_test_fill(0, "edges.map", 100, 100, 10); // 100,000 cells: a short last region
    std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
    bytes out(map->data_length);
    EXPECT_EQ(map_snapshot_read(snapshot.get(), 1, 10, out.data()), 0);                       // unaligned start
    EXPECT_EQ(map_snapshot_read(snapshot.get(), 0, 10, out.data()), 0);                       // unaligned end
    EXPECT_EQ(map_snapshot_read(snapshot.get(), 0, map->data_length + 1, out.data()), 0);     // past the end
    EXPECT_EQ(map_snapshot_read(snapshot.get(), 0, map->data_length, out.data()), 1);
    EXPECT_EQ(out, bytes(map->data, map->data + map->data_length));
    map_snapshot_release(snapshot);
}

TEST_F(MapSnapshot, AFreedArrayIsNeverReadAndItsUnreadSnapshotFails) {
    map_struct *map = map_test_fill(0, "freed.map", 256, 256, 64);
    bytes before(map->data, map->data + map->data_length);
    std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
    ASSERT_NE(snapshot, nullptr);
    bytes first(MAP_SNAPSHOT_REGION);
    ASSERT_EQ(map_snapshot_read(snapshot.get(), 0, MAP_SNAPSHOT_REGION, first.data()), 1);
    map_data_free(map); // the address sanitizer reports any read after this
    bytes rest(MAP_SNAPSHOT_REGION);
    EXPECT_EQ(map_snapshot_read(snapshot.get(), MAP_SNAPSHOT_REGION, MAP_SNAPSHOT_REGION, rest.data()), 0);
    EXPECT_EQ(first, bytes(before.begin(), before.begin() + static_cast<long>(MAP_SNAPSHOT_REGION)));
    map_snapshot_release(snapshot);
    EXPECT_EQ(map_snapshot_copies(map), 0);
}

TEST_F(MapSnapshot, NoSnapshotOfAMapWithoutCells) {
    map_struct *map = &map_array[3];
    EXPECT_EQ(map_snapshot_take(map), nullptr);
    map_struct outside{};
    outside.data = static_cast<uint8_t *>(EASY_MALLOC(16));
    outside.data_length = 16;
    EXPECT_EQ(map_snapshot_take(&outside), nullptr); // not in the map table
    _free(outside.data);
}

// The check every map test ends with (the fixture's tear-down): a write that did not announce
// itself is found, to the cell, even next to announced ones.
TEST_F(MapSnapshot, AnUnannouncedWriteIsFound) {
    map_struct *map = map_test_fill(0, "silent.map", 256, 256, 64);
    EXPECT_EQ(map_snapshot_verify(map), 0); // the check starts from these cells
    EXPECT_EQ(map_modify(map, 1, 1, 1, 77), 1);
    EXPECT_EQ(map_snapshot_verify(map), 0);
    map->data[map->data_length - 1] ^= 1;
    EXPECT_EQ(map_snapshot_verify(map), 1);
    EXPECT_TRUE(log_has("map_snapshot: unannounced write of cell 4194303 of silent.map"));
    *map_get_block_pointer(map, 0, 0, 0) ^= 1;
    map->data[1] ^= 1; // same region as the announced cell, but not announced itself
    EXPECT_EQ(map_snapshot_verify(map), 1);
    EXPECT_EQ(map_snapshot_verify(map), 0);
}

} // namespace
