// Map saves on the real server: a save runs on a worker, so the loop keeps answering while the
// disk holds the save up; a save that fails leaves the map unsaved and the next sync writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/packet.h"
#include "support/test_client.h"

using zav_test::full_type_selection;
using zav_test::server_process;
using zav_test::test_client;

namespace {

constexpr double WAIT = 30; // safety net only

server_process::options piped() {
    server_process::options settings;
    settings.stdin_pipe = true;
    return settings;
}

// Reads everything a writer puts into the FIFO until it closes its end.
std::vector<uint8_t> fifo_drain(const std::string &path) {
    std::vector<uint8_t> bytes;
    int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0)
        return bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(descriptor);
    return bytes;
}

} // namespace

TEST(E2EMapSave, TheLoopAnswersWhileASaveIsHeldUpAndAFailedSaveIsRetried) {
    server_process server(piped());
    ASSERT_TRUE(server.start({"--debug"})) << server.stdout_text() << server.stderr_text();
    test_client client;
    ASSERT_TRUE(client.connect(server.port(), WAIT));
    ASSERT_TRUE(client.negotiate(full_type_selection(), WAIT));

    // The save's hidden sibling is a FIFO: the worker writing it waits until somebody reads,
    // as long as a slow disk could make it wait.
    std::string fifo = server.home() + "/maps/.default.map";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(server.write_stdin("/set map.default.map.spawn_z 12\n/map_sync\n"));
    ASSERT_TRUE(server.wait_for_log("save map default.map", WAIT)) << server.log_text();

    // Meanwhile the loop answers every ping at once.
    double slowest = 0;
    for (uint8_t i = 1; i <= 5; i++) {
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send_frame(PACKET_PING_REQUEST, {i, 'p'}));
        std::optional<std::vector<uint8_t>> echo = client.wait_for(PACKET_PING_RESPONSE, WAIT);
        ASSERT_TRUE(echo.has_value()) << server.log_text();
        EXPECT_EQ(*echo, (std::vector<uint8_t>{i, 'p'}));
        slowest = std::max(slowest,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    }
    // Reported, not asserted: the machine running the tests may be loaded.
    ::testing::Test::RecordProperty("slowest_ping_ms_during_save", std::to_string(slowest * 1000));
    EXPECT_EQ(server.log_text().find("was not saved"), std::string::npos) << "the save was still held up";

    // Let the save go on: it writes the whole map, but a FIFO cannot be synced, so the save
    // fails and the map stays unsaved.
    std::vector<uint8_t> written = fifo_drain(fifo);
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 4), std::string("BTR\0", 4));
    ASSERT_TRUE(server.wait_for_log("Map default.map was not saved; the next map sync tries again.", WAIT))
        << server.log_text();
    struct stat status {};
    EXPECT_NE(stat(fifo.c_str(), &status), 0) << "the failed save removes its hidden file";

    // The next sync writes it.
    ASSERT_TRUE(server.write_stdin("/map_sync\n"));
    ASSERT_TRUE(server.wait_for_log("Map default.map saved", WAIT)) << server.log_text();
    std::string saved = server.read_home_file("maps/default.map");
    EXPECT_EQ(saved.compare(0, 4, std::string("BTR\0", 4)), 0);
    EXPECT_EQ(server.stop(), 1);
}
