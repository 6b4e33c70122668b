// Operator commands on the real server that used to cost the players: a palette or map that
// cannot be loaded is refused instead of ending the process, a region save never replaces a
// map, and palette reloads never use up the table of files clients may ask for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/sha1.h"
#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

namespace fs = std::filesystem;

constexpr double WAIT = 30; // safety net only
constexpr int COBBLE = 20;
constexpr int Z = EDIT_GROUND;
using bytes = std::vector<uint8_t>;

bool write_text(const std::string &path, const std::string &text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
    return static_cast<bool>(out);
}

class OperatorFaultsE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;
    test_client boss, gina;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    void start(const std::string &config = "") {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        edit_world world;
        world.owners = {"Boss"};
        ASSERT_TRUE(edit_world_stage(*server, world));
        ASSERT_TRUE(write_text(server->home() + "/config.txt", config, true));
        ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
        ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, gina, "Gina", 200, WAIT)) << server->log_text();
    }

    void say_and_wait(const std::string &line, const std::string &answer) {
        boss.received.clear(); // the answer to this line, not to an earlier one
        ASSERT_TRUE(player_say(boss, line));
        ASSERT_TRUE(player_wait_for_chat(boss, answer, WAIT)) << line << "\n" << server->log_text();
    }

    // Gina builds one block and everyone sees it: the server and its palette are fine.
    void still_playing(int x) {
        ASSERT_TRUE(gina.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(x, 3, Z, COBBLE)));
        EXPECT_GE(edit_wait_frame(boss, PACKET_MAP_MODIFY, edit_modify_echo(x, 3, Z, COBBLE), 0, WAIT), 0)
            << server->log_text();
        EXPECT_TRUE(server->running());
    }
};

TEST_F(OperatorFaultsE2E, APaletteOrMapThatCannotBeLoadedIsRefusedAndTheServerPlaysOn) {
    start();
    // A directory without blocks.txt.
    fs::create_directories(fs::path(server->home()) / "users");
    say_and_wait("/palette_load users", "palette_load: [users] could not be loaded.");
    still_playing(1);

    // A map whose palette does not exist.
    std::error_code error;
    fs::copy_file(fs::path(server->home()) / "maps" / EDIT_MAP_FILE,
                  fs::path(server->home()) / "maps" / "nopal.map", error);
    ASSERT_FALSE(error);
    auto map = edit_map_read(*server, "nopal.map");
    ASSERT_TRUE(map.has_value());
    // Rewrite the palette name in the copy: "textures" -> "missing!" (same length).
    std::string file = server->read_home_file("maps/nopal.map");
    size_t at = file.find(std::string("textures\0", 9));
    ASSERT_NE(at, std::string::npos);
    file.replace(at, 8, "missing!");
    ASSERT_TRUE(write_text(server->home() + "/maps/nopal.map", file));
    say_and_wait("/map_load nopal.map", "Map [nopal.map] could not be loaded.");
    still_playing(2);

    // The palette in use, its blocks.txt damaged since: the reload is refused and the palette
    // stays as it was.
    std::string blocks = server->read_home_file("textures/blocks.txt");
    ASSERT_TRUE(write_text(server->home() + "/textures/blocks.txt", "[block:999.broken]\r\n" + blocks));
    say_and_wait("/palette_load textures", "palette_load: [textures] could not be loaded.");
    still_playing(3);
    EXPECT_NE(server->log_text().find("block ID 999 is not allowed"), std::string::npos);
}

TEST_F(OperatorFaultsE2E, ARegionSaveNeverReplacesAMapUnlessToldTo) {
    start();
    std::string before = server->read_home_file(std::string("maps/") + EDIT_MAP_FILE);
    ASSERT_FALSE(before.empty());
    // The loaded map's own file.
    say_and_wait("/map_region_save edit.map 0 0 0 2 2 2", "edit.map is the file of a loaded map");
    EXPECT_EQ(server->read_home_file(std::string("maps/") + EDIT_MAP_FILE), before);

    // A map file that is not loaded.
    std::error_code error;
    fs::copy_file(fs::path(server->home()) / "maps" / EDIT_MAP_FILE,
                  fs::path(server->home()) / "maps" / "other.map", error);
    ASSERT_FALSE(error);
    say_and_wait("/map_region_save other.map 0 0 0 2 2 2", "other.map is a map file, not a saved region");
    EXPECT_EQ(server->read_home_file("maps/other.map"), before);

    // A region may replace an earlier region of the same name.
    say_and_wait("/map_region_save piece.region 0 0 0 2 2 2", "map_region_save (piece.region) complete.");
    say_and_wait("/map_region_save piece.region 0 0 0 4 4 4", "map_region_save (piece.region) complete.");
    auto region = edit_map_read(*server, "piece.region");
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->size(), 64u);

    // Named explicitly, the operator may replace the map file.
    say_and_wait("/map_region_save other.map 0 0 0 2 2 2 overwrite", "map_region_save (other.map) complete.");
    auto replaced = edit_map_read(*server, "other.map");
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->size(), 8u);
}

TEST_F(OperatorFaultsE2E, PaletteReloadsNeverUseUpTheFilesClientsMayAskFor) {
    // Far more reloads than the table of deliverable files has room for, were each to take
    // entries of its own.
    std::string reloads;
    for (int i = 0; i < 160; i++)
        reloads += "/palette_load textures\r\n";
    start(reloads);

    // A texture added to the palette afterwards can still be delivered.
    const std::string content(3000, 'n');
    ASSERT_TRUE(write_text(server->home() + "/textures/fresh.png", content));
    // blocks.txt ends by chainloading blocks_extra.txt: the new block goes at the end of that.
    ASSERT_TRUE(write_text(server->home() + "/textures/blocks_extra.txt",
                           "\r\n[block:200.fresh]\r\ntexture = textures/fresh.png\r\n", true));
    ASSERT_TRUE(player_say(boss, "/palette_load textures"));
    uint8_t digest[SHA1_SIZE];
    sha1(digest, content.data(), content.size());
    // The reload's answer is silent; ask until the file is known.
    std::optional<std::vector<uint8_t>> reset;
    for (int tries = 0; tries < 50 && !reset; tries++) {
        ASSERT_TRUE(boss.send_frame(PACKET_FILE_REQUEST, bytes(digest, digest + SHA1_SIZE)));
        reset = boss.wait_for(PACKET_BUFFER_RESET, 0.5);
    }
    ASSERT_TRUE(reset.has_value()) << server->log_text();
    std::optional<std::vector<uint8_t>> data = boss.wait_for(PACKET_BUFFER_APPEND, WAIT);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), content);
    EXPECT_EQ(server->log_text().find("no space left"), std::string::npos);
}

} // namespace
