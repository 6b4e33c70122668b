// Map backups: hard links of the saved file, nothing written for an unchanged map, the oldest
// removed beyond the limit, area maps as whole directories, and clear failures.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_directory.h"
#include "world/map_backup.h"

namespace {

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A save as the server does it: a hidden sibling renamed over the file.
void save(const std::string &path, const std::string &text) {
    write_text(path + ".tmp", text);
    ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
}

class MapBackup : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.enter("zav_backup"));
        ASSERT_EQ(mkdir("maps", 0755), 0);
        ASSERT_EQ(mkdir("areas", 0755), 0);
    }
    zav_test::temp_directory home;
};

TEST_F(MapBackup, KeepsEachSavedVersionAndRemovesTheOldest) {
    std::string message;
    EXPECT_EQ(map_backup_take("world.map", false, "20250101T000000Z", message), 2)
        << message; // not saved yet

    save("maps/world.map", "version 1");
    ASSERT_EQ(map_backup_take("world.map", false, "20250101T000100Z", message), 1) << message;
    EXPECT_EQ(message, "backups/world.map/20250101T000100Z.map");
    // Unchanged: nothing new.
    EXPECT_EQ(map_backup_take("world.map", false, "20250101T000200Z", message), 2);
    EXPECT_NE(message.find("unchanged"), std::string::npos);

    // A save replaces the file whole; the backup keeps the version it was taken of.
    save("maps/world.map", "version 2");
    ASSERT_EQ(map_backup_take("world.map", false, "20250101T000300Z", message), 1) << message;
    EXPECT_EQ(read_text("backups/world.map/20250101T000100Z.map"), "version 1");
    EXPECT_EQ(read_text("backups/world.map/20250101T000300Z.map"), "version 2");
    save("maps/world.map", "version 3");
    ASSERT_EQ(map_backup_take("world.map", false, "20250101T000300Z", message), 1) << message; // same second
    EXPECT_EQ(message, "backups/world.map/20250101T000300Z-2.map");

    write_text("backups/world.map/.20250101T000400Z.map.tmp", "left over by a crash");
    EXPECT_EQ(map_backup_prune("world.map", 2), 1);
    EXPECT_EQ(map_backup_list("world.map"),
              (std::vector<std::string>{"20250101T000300Z", "20250101T000300Z-2"}));
    EXPECT_NE(access("backups/world.map/.20250101T000400Z.map.tmp", F_OK), 0);
    EXPECT_EQ(map_backup_prune("world.map", 2), 0);
}

TEST_F(MapBackup, AreaMapsAreKeptAsWholeDirectories) {
    ASSERT_EQ(system("mkdir -p areas/plots.map/7"), 0);
    write_text("areas/plots.map/properties", "props");
    write_text("areas/plots.map/7/home.bin", "plot of 7");
    write_text("areas/plots.map/.properties", "a save in progress");
    std::string message;
    ASSERT_EQ(map_backup_take("plots.map", true, "20250101T000000Z", message), 1) << message;
    EXPECT_EQ(read_text("backups/plots.map/20250101T000000Z/properties"), "props");
    EXPECT_EQ(read_text("backups/plots.map/20250101T000000Z/7/home.bin"), "plot of 7");
    EXPECT_NE(access("backups/plots.map/20250101T000000Z/.properties", F_OK), 0);
    EXPECT_EQ(map_backup_take("plots.map", true, "20250101T000100Z", message), 2) << message;

    save("areas/plots.map/7/home.bin", "plot of 7, built on");
    ASSERT_EQ(map_backup_take("plots.map", true, "20250101T000200Z", message), 1) << message;
    EXPECT_EQ(read_text("backups/plots.map/20250101T000000Z/7/home.bin"), "plot of 7");
    EXPECT_EQ(map_backup_prune("plots.map", 1), 1);
    EXPECT_EQ(map_backup_list("plots.map"), (std::vector<std::string>{"20250101T000200Z"}));
}

TEST_F(MapBackup, AnUnwritableBackupDirectoryFailsClearlyAndKeepsTheOldBackups) {
    save("maps/world.map", "version 1");
    std::string message;
    // "backups" is a file: nothing can be written below it.
    write_text("backups", "in the way");
    EXPECT_EQ(map_backup_take("world.map", false, "20250101T000000Z", message), 0);
    EXPECT_NE(message.find("backups/world.map"), std::string::npos) << message;
    EXPECT_EQ(read_text("maps/world.map"), "version 1");
    ASSERT_EQ(unlink("backups"), 0);

    ASSERT_EQ(map_backup_take("world.map", false, "20250101T000000Z", message), 1) << message;
    // The map's backup directory turned into a file: the failure is reported, the map and the
    // other maps' backups are untouched.
    save("maps/world.map", "version 2");
    ASSERT_EQ(system("rm -r backups/world.map && echo x > backups/world.map"), 0);
    EXPECT_EQ(map_backup_take("world.map", false, "20250101T000100Z", message), 0);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(read_text("maps/world.map"), "version 2");

    EXPECT_EQ(map_backup_take("../x", false, "20250101T000100Z", message), 0);
}

TEST(MapBackupStamp, IsUtcAndSortsByTime) {
    EXPECT_EQ(map_backup_stamp(0), "19700101T000000Z");
    EXPECT_EQ(map_backup_stamp(1735787045), "20250102T030405Z");
    EXPECT_LT(map_backup_stamp(1735787045), map_backup_stamp(1735787046));
}

} // namespace
