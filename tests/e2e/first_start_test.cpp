// A first start on the bundled sample data creates the default map, saves a configuration that
// loads it and goes online; the next start loads that map through config.txt.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_client.h"

namespace {

namespace fs = std::filesystem;
using zav_test::server_process;
using zav_test::test_client;

constexpr int PACKET_AVAILABLE_PACKET_TYPES = 0;
// 1024 x 1024 x 192 cells plus the file's magic and records.
constexpr uintmax_t DEFAULT_MAP_CELLS = 1024ull * 1024ull * 192ull;

void stage_sample_data(const server_process &server) {
    fs::copy(fs::path(ZAV_SOURCE_DIR) / "data", server.home(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        count++;
    return count;
}

TEST(E2EFirstStart, CreatesTheDefaultMapThenLoadsItThroughTheSavedConfiguration) {
    server_process::options settings;
    settings.install_world = false; // the sample data alone, as an operator unpacks it
    server_process server(settings);
    stage_sample_data(server);
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    std::string log = server.log_text();
    EXPECT_NE(log.find("No maps are loaded; assuming new configuration."), std::string::npos) << log;
    EXPECT_EQ(log.find("Existing map found"), std::string::npos) << log;
    EXPECT_NE(log.find("server.online: Online."), std::string::npos) << log;

    fs::path map_file = fs::path(server.home()) / "maps" / "default.map";
    ASSERT_TRUE(fs::exists(map_file));
    EXPECT_GT(fs::file_size(map_file), DEFAULT_MAP_CELLS);
    EXPECT_LT(fs::file_size(map_file), DEFAULT_MAP_CELLS + 4096);
    // No hidden sibling or half-written file is left behind.
    for (const auto &entry : fs::directory_iterator(fs::path(server.home()) / "maps"))
        EXPECT_EQ(entry.path().filename(), "default.map");

    {
        test_client client;
        ASSERT_TRUE(client.connect(server.port()));
        auto offer = client.wait_for(PACKET_AVAILABLE_PACKET_TYPES, 20);
        ASSERT_TRUE(offer.has_value());
        EXPECT_EQ(offer->size(), 8192u);
    }
    EXPECT_EQ(server.stop(), 1);

    // The configuration saved at the first start loads the map.
    std::string config = server.read_home_file("config.txt");
    EXPECT_NE(config.find("\r\n/map_load default.map\r\n"), std::string::npos) << config;

    // The second start loads what the first one wrote, through config.txt.
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    EXPECT_EQ(server.stop(), 1);
    std::string second = server.log_text();
    EXPECT_EQ(count_of(second, "No maps are loaded; assuming new configuration."), 1u) << second;
    EXPECT_EQ(count_of(second, "server.online: Online."), 2u) << second;
    EXPECT_EQ(second.find("could not be saved"), std::string::npos) << second;
}

} // namespace
