// A first start on the bundled sample data creates the default map and goes online; the next
// start finds that map on disk.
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

TEST(E2EFirstStart, CreatesTheDefaultMapThenFindsItOnTheNextStart) {
    server_process server;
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

    // The second start loads what the first one wrote.
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    EXPECT_TRUE(server.wait_for_log("Existing map found", 30)) << server.log_text();
    EXPECT_EQ(server.stop(), 1);
    std::string second = server.log_text();
    EXPECT_EQ(second.find("could not be saved"), std::string::npos) << second;
}

} // namespace
