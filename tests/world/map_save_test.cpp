// Map saves on a worker: the file holds the cells of the save's moment, a failed save leaves
// the map unsaved for the next sync, and a process killed at any moment of a save leaves a
// whole map file behind, the old version or the new one.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "map_test_support.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

namespace {

class MapSave : public MapTestDirectory {
  protected:
    // Reads maps/<file> into slot 9 and returns its cells (empty when it does not load).
    static bytes saved_cells(const char *file) {
        map_struct *check = &map_array[9];
        bytes cells;
        if (map_file_read(check, file) == 1 && check->data != nullptr)
            cells.assign(check->data, check->data + check->data_length);
        map_data_free(check);
        check->file[0] = '\0';
        return cells;
    }
};

TEST_F(MapSave, TheFileHoldsTheCellsOfTheMomentTheSaveStarted) {
    map_struct *map = map_test_fill(0, "moment.map", 256, 128, 64);
    bytes before(map->data, map->data + map->data_length);
    map->save_counter = 1;
    ASSERT_EQ(map_save_start(map), 1);
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_EQ(map_save_start(map), 0); // one save of a map at a time
    // Building goes on while the worker writes.
    EXPECT_EQ(map_modify(map, 3, 4, 5, 77), 1);
    EXPECT_EQ(map_save_wait(map), 1);
    EXPECT_EQ(map_save_running(map), 0);
    EXPECT_EQ(saved_cells("moment.map"), before);
    EXPECT_EQ(map->save_counter, 1); // the edit after the start is not in the file yet

    // The next sync writes it.
    map_disk_sync_background();
    EXPECT_EQ(map_save_wait(map), 1);
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_EQ(saved_cells("moment.map"), bytes(map->data, map->data + map->data_length));
    EXPECT_FALSE(std::filesystem::exists("maps/.moment.map"));
}

TEST_F(MapSave, AFailedSaveKeepsTheMapUnsavedAndTheNextSyncRetriesIt) {
    map_struct *map = map_test_fill(0, "retry.map", 64, 64, 32);
    bytes first(map->data, map->data + map->data_length);
    ASSERT_EQ(map_save(map), 1);
    EXPECT_EQ(map_modify(map, 1, 1, 1, 33), 1);
    // Something stands where the save writes its hidden sibling: the write fails.
    std::filesystem::create_directory("maps/.retry.map");
    map_disk_sync_background();
    EXPECT_EQ(map_save_wait(map), 0);
    EXPECT_EQ(map->save_counter, 1);
    EXPECT_TRUE(log_has("Can't save map file [retry.map]"));
    EXPECT_TRUE(log_has("Map retry.map was not saved; the next map sync tries again."));
    EXPECT_EQ(saved_cells("retry.map"), first); // the old file is untouched

    std::filesystem::remove("maps/.retry.map");
    map_disk_sync_background();
    EXPECT_EQ(map_save_wait(map), 1);
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_EQ(saved_cells("retry.map"), bytes(map->data, map->data + map->data_length));
}

TEST_F(MapSave, AnAreaMapSavesItsPropertiesOnAWorker) {
    map_struct *map = map_test_fill(0, "plots", 64, 64, 32);
    map->area_map = 1;
    map->area_num_x = 2;
    map->area_num_y = 3;
    map->save_counter = 1;
    ASSERT_EQ(map_save_start(map), 1);
    EXPECT_EQ(map_save_wait(map), 1);
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_TRUE(std::filesystem::exists("areas/plots/properties"));
    EXPECT_FALSE(std::filesystem::exists("areas/plots/.properties"));
}

TEST_F(MapSave, ASynchronousSaveWaitsForTheWorkerWritingTheSameFile) {
    map_struct *map = map_test_fill(0, "both.map", 256, 128, 64);
    map->save_counter = 1;
    ASSERT_EQ(map_save_start(map), 1);
    EXPECT_EQ(map_modify(map, 9, 9, 9, 44), 1);
    EXPECT_EQ(map_save(map), 1); // after the worker, with the edit
    EXPECT_EQ(map_save_running(map), 0);
    EXPECT_EQ(map->save_counter, 0);
    EXPECT_EQ(saved_cells("both.map"), bytes(map->data, map->data + map->data_length));
}

// The save runs in a child process that writes new versions back to back; the parent kills it
// with SIGKILL at moments spread over a save (after the child reported a first finished save)
// and checks what is left on disk each time.
TEST_F(MapSave, KillingTheProcessAtAnyMomentOfASaveLeavesAWholeVersion) {
    map_struct *map = map_test_fill(0, "kill.map", 256, 256, 64);
    memset(map->data, 1, map->data_length);
    ASSERT_EQ(map_save(map), 1);
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            for (int version = 2;; version++) {
                uint8_t value = static_cast<uint8_t>(2 + version % 200);
                map_cells_touch(map, 0, map->data_length);
                memset(map->data, value, map->data_length);
                map_data_changed(map);
                map->save_counter = 1;
                if (map_save_start(map) && map_save_wait(map) == 1)
                    (void)!write(report[1], &value, 1);
            }
        }
        close(report[1]);
        uint8_t first = 0;
        ASSERT_EQ(read(report[0], &first, 1), 1); // one save is through; the next is under way
        usleep(static_cast<useconds_t>((round * 7919) % 40000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(report[0]);
        bytes cells = saved_cells("kill.map");
        ASSERT_EQ(cells.size(), map->data_length) << "the map file does not load";
        // One version throughout: never a mix of two, and never older than a finished save.
        EXPECT_EQ(std::count(cells.begin(), cells.end(), cells[0]), static_cast<long>(cells.size()));
        EXPECT_GE(cells[0], first);
    }
}

} // namespace
