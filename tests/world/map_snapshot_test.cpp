// Snapshots of block arrays: a snapshot holds the cells of its moment whatever the main loop
// writes afterwards, users of one version share it, and a freed array is never read.
#include <gtest/gtest.h>

#include "map_test_support.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

namespace {

class MapSnapshot : public MapTestDirectory {};

bytes snapshot_cells(map_snapshot *snapshot) {
    uint64_t length = 0;
    const uint8_t *cells = map_snapshot_wait(snapshot, &length);
    return cells != nullptr ? bytes(cells, cells + length) : bytes();
}

TEST_F(MapSnapshot, HoldsTheCellsOfItsMomentWhateverIsWrittenAfter) {
    map_struct *map = map_test_fill(0, "moment.map", 256, 256, 64); // 64 copy regions
    bytes before(map->data, map->data + map->data_length);
    std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
    ASSERT_NE(snapshot, nullptr);
    // Writes right away, through every path a writer uses, spread over the whole array and
    // racing the copy worker.
    for (int z = 0; z < 64; z += 3)
        EXPECT_EQ(map_modify(map, (z * 37) % 256, (z * 11) % 256, z, 200), 1);
    *map_get_block_pointer(map, 255, 255, 63) = 201;
    map_cells_touch_box(map, 0, 0, 10, 255, 255, 12);
    memset(map->data + 10ULL * 256 * 256, 202, 3ULL * 256 * 256);
    map_cells_touch(map, 0, 4096);
    memset(map->data, 203, 4096);

    EXPECT_EQ(snapshot_cells(snapshot.get()), before);
    EXPECT_NE(bytes(map->data, map->data + map->data_length), before);
    map_snapshot_release(snapshot);
    EXPECT_EQ(map_snapshot_copies(map), 0);
}

TEST_F(MapSnapshot, UsersOfOneVersionShareASnapshotAndAChangeMakesANewOne) {
    map_struct *map = map_test_fill(0, "share.map", 64, 64, 32);
    std::shared_ptr<map_snapshot> first = map_snapshot_take(map);
    std::shared_ptr<map_snapshot> second = map_snapshot_take(map);
    EXPECT_EQ(first, second);
    EXPECT_EQ(map_modify(map, 1, 2, 3, 99), 1);
    std::shared_ptr<map_snapshot> third = map_snapshot_take(map);
    EXPECT_NE(third, first);
    EXPECT_GT(map_snapshot_version(third.get()), map_snapshot_version(first.get()));
    EXPECT_NE(snapshot_cells(first.get()), snapshot_cells(third.get()));
    for (const auto &snapshot : {first, second, third})
        map_snapshot_release(snapshot);

    // Once every user has given it back, the next user gets a new copy.
    std::shared_ptr<map_snapshot> later = map_snapshot_take(map);
    EXPECT_NE(later, third);
    EXPECT_EQ(snapshot_cells(later.get()), bytes(map->data, map->data + map->data_length));
    map_snapshot_release(later);
}

TEST_F(MapSnapshot, AFreedArrayIsNeverReadAndItsUnfinishedSnapshotFails) {
    for (int round = 0; round < 8; round++) {
        map_struct *map = map_test_fill(0, "freed.map", 256, 256, 64);
        bytes before(map->data, map->data + map->data_length);
        std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
        ASSERT_NE(snapshot, nullptr);
        map_data_free(map); // the address sanitizer reports any read after this
        bytes got = snapshot_cells(snapshot.get());
        EXPECT_TRUE(got.empty() || got == before);
        map_snapshot_release(snapshot);
        EXPECT_EQ(map_snapshot_copies(map), 0);
    }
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

} // namespace
