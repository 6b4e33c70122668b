// Periodic backups on the real server: with a 1-minute interval an edited map is backed up,
// the count stays at the limit, and /map_restore brings an older version back to the players.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_player.h"
#include "world/map_backup.h"
#include "world/map_picture.h"

namespace {

using namespace zav_test;

std::string get_current_dir_name_string() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The backups of a map below the server's home, oldest first.
std::vector<std::string> map_backup_list_in(const std::string &home, const std::string &file) {
    std::string here = get_current_dir_name_string();
    std::vector<std::string> names;
    if (chdir(home.c_str()) == 0) {
        names = map_backup_list(file);
        (void)!chdir(here.c_str());
    }
    return names;
}

// The block at a cell of a map file (-1 when it cannot be read).
int cell_of(const std::string &path, int x, int y, int z) {
    map_picture_source source;
    std::string error;
    if (!map_picture_file_read(path, source, error))
        return -1;
    return source.data[edit_cell(x, y, z)];
}

TEST(E2EBackup, OneMinuteIntervalBacksUpKeepsTheLimitAndRestores) {
    server_process::options options;
    options.install_world = false;
    options.stdin_pipe = true;
    options.config_lines = {"/set server.backup_interval 1", "/set server.backup_keep 2"};
    server_process server(options);
    ASSERT_TRUE(edit_world_stage(server, edit_world{}));
    // Two backups from long ago, both of the map as staged.
    std::string backups = server.home() + "/backups/" + EDIT_MAP_FILE;
    ASSERT_EQ(system(("mkdir -p " + backups).c_str()), 0);
    std::string staged = read_text(server.home() + "/maps/" + EDIT_MAP_FILE);
    std::ofstream(backups + "/20000101T000000Z.map", std::ios::binary) << staged;
    std::ofstream(backups + "/20000102T000000Z.map", std::ios::binary) << staged;
    std::ofstream(backups + "/20000103T000000Z.map", std::ios::binary) << staged.substr(0, staged.size() / 2);

    ASSERT_TRUE(server.start()) << server.stderr_text();
    test_client player;
    ASSERT_TRUE(player_join(server, player, "builder", 5)) << server.log_text();
    ASSERT_EQ(cell_of(server.home() + "/maps/" + EDIT_MAP_FILE, 3, 4, EDIT_GROUND), 255);
    ASSERT_TRUE(player.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(3, 4, EDIT_GROUND, 1)));
    ASSERT_GE(edit_wait_frame(player, PACKET_MAP_MODIFY, edit_modify_echo(3, 4, EDIT_GROUND, 1)), 0)
        << server.log_text();
    ASSERT_TRUE(server.write_stdin("/map_sync\n"));

    // The first round comes a minute after the start.
    ASSERT_TRUE(server.wait_for_log("Backup of edit.map: backups/edit.map/", 150)) << server.log_text();
    std::vector<std::string> names = map_backup_list_in(server.home(), EDIT_MAP_FILE);
    ASSERT_EQ(names.size(), 2u) << server.log_text();
    EXPECT_EQ(names[0], "20000103T000000Z"); // the two oldest are gone
    EXPECT_EQ(cell_of(backups + "/" + names[1] + ".map", 3, 4, EDIT_GROUND), 1);

    // A damaged and a missing backup change nothing.
    ASSERT_TRUE(server.write_stdin("/map_restore edit.map 20000103T000000Z\n"));
    ASSERT_TRUE(server.wait_for_stdout("is damaged", 30)) << server.stdout_text();
    ASSERT_TRUE(server.write_stdin("/map_restore edit.map 19990101T000000Z\n"));
    ASSERT_TRUE(server.wait_for_stdout("There is no backup 19990101T000000Z of edit.map", 30))
        << server.stdout_text();
    EXPECT_EQ(cell_of(server.home() + "/maps/" + EDIT_MAP_FILE, 3, 4, EDIT_GROUND), 1);

    // Restoring the map as it was before the edit moves the player to it.
    std::ofstream(backups + "/20000104T000000Z.map", std::ios::binary) << staged;
    size_t before = player.received.size();
    ASSERT_TRUE(server.write_stdin("/map_restore edit.map 20000104T000000Z\n"));
    ASSERT_TRUE(server.wait_for_stdout(
        "Map edit.map restored from backup 20000104T000000Z; 1 players moved to it.", 30))
        << server.stdout_text() << server.log_text();
    EXPECT_EQ(cell_of(server.home() + "/maps/" + EDIT_MAP_FILE, 3, 4, EDIT_GROUND), 255);
    EXPECT_GE(edit_wait(
                  player, [](const frame &f) { return f.type == PACKET_MAP_LOADING; }, before),
              0);
    // The edited state replaced by the restore is still there as a backup.
    names = map_backup_list_in(server.home(), EDIT_MAP_FILE);
    EXPECT_EQ(cell_of(backups + "/" + names.back() + ".map", 3, 4, EDIT_GROUND), 1);
    EXPECT_EQ(server.stop(), 1);
}

} // namespace
