// Uploads and refused fills on the real server: an upload obeys the fill limits of the rank, a
// box beyond them is refused with the dialog alone, the true contents of a refused upload go
// back to the uploader only, and a large upload is applied and sent out piece by piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"

using namespace zav_test;

namespace {

constexpr double WAIT = 30; // safety net only
constexpr int COBBLE = 20, STONE = 1;
constexpr int Z = EDIT_GROUND;
using bytes = std::vector<uint8_t>;

bytes deflated(const bytes &cells) {
    uLongf length = compressBound(static_cast<uLong>(cells.size()));
    bytes out(length);
    EXPECT_EQ(
        compress2(out.data(), &length, cells.data(), static_cast<uLong>(cells.size()), Z_DEFAULT_COMPRESSION),
        Z_OK);
    out.resize(length);
    return out;
}

bytes corners(int x1, int y1, int z1, int x2, int y2, int z2) {
    bytes out;
    for (int value : {x1, y1, z1, x2, y2, z2}) {
        out.push_back(static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(value >> 8));
    }
    return out;
}

// Sends an upload through the packet buffer, in pieces as a client does.
bool buffer_upload(test_client &client, const bytes &stream, const bytes &box) {
    if (!client.send_frame(PACKET_BUFFER_RESET))
        return false;
    for (size_t at = 0; at < stream.size(); at += 4096) {
        size_t piece = std::min<size_t>(4096, stream.size() - at);
        if (!client.send_frame(PACKET_BUFFER_APPEND, bytes(stream.begin() + static_cast<long>(at),
                                                           stream.begin() + static_cast<long>(at + piece))))
            return false;
    }
    return client.send_frame(PACKET_BUFFER_IS_MAP_DATA, box);
}

size_t frames_from(const test_client &client, size_t from, int type) {
    size_t count = 0;
    for (size_t i = from; i < client.received.size(); i++)
        count += client.received[i].type == type;
    return count;
}

class UploadE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;
    test_client boss, gina, tom;
    int sentinel_x = 0;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    void start() {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        edit_world world;
        world.owners = {"Boss"};
        ASSERT_TRUE(edit_world_stage(*server, world));
        ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
        ASSERT_TRUE(player_join(*server, boss, "Boss", 100, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, gina, "Gina", 200, WAIT)) << server->log_text();
        ASSERT_TRUE(player_join(*server, tom, "Tom", 300, WAIT)) << server->log_text();
    }

    // An edit by Gina whose echo at `watcher` shows that everything before it was handled.
    void sentinel(test_client &watcher) {
        int x = sentinel_x++;
        ASSERT_TRUE(gina.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(x, EDIT_Y - 1, Z, COBBLE)));
        ASSERT_GE(
            edit_wait_frame(watcher, PACKET_MAP_MODIFY, edit_modify_echo(x, EDIT_Y - 1, Z, COBBLE), 0, WAIT),
            0);
    }

    static int wait_text(test_client &client, const std::string &text, size_t from) {
        return edit_wait(
            client,
            [&](const frame &f) {
                return (f.type == PACKET_MENU_TEXT || f.type == PACKET_CHAT_MESSAGE) &&
                       std::string(f.payload.begin(), f.payload.end()).find(text) != std::string::npos;
            },
            from, WAIT);
    }
};

TEST_F(UploadE2E, AnUploadObeysTheRanksFillLimitsAndARefusalGoesBackToTheUploaderOnly) {
    start();
    const std::string too_large = "Your cuboid is dimensionally larger than the specified limit";
    const bytes whole = corners(0, 0, 0, EDIT_X - 1, EDIT_Y - 1, EDIT_Z - 1);
    bytes air(static_cast<size_t>(EDIT_X * EDIT_Y * EDIT_Z), 255);
    size_t gina_from = gina.received.size(), boss_from = boss.received.size();

    // The whole map through the packet buffer, from a guest whose fills are nine cells long.
    ASSERT_TRUE(buffer_upload(gina, deflated(air), whole));
    ASSERT_GE(wait_text(gina, too_large, gina_from), 0) << server->log_text();
    // The whole map in one PACKET_MAP_DATA whose stream does not even inflate (27 bytes).
    bytes junk = whole;
    junk.insert(junk.end(), 15, 0xA5);
    size_t second = gina.received.size();
    ASSERT_TRUE(gina.send_frame(PACKET_MAP_DATA, junk));
    ASSERT_GE(wait_text(gina, too_large, second), 0);
    // A fill of the whole map, refused for its size.
    second = gina.received.size();
    ASSERT_TRUE(gina.send_frame(PACKET_MAP_FILL,
                                edit_fill_payload(0, 0, 0, EDIT_X - 1, EDIT_Y - 1, EDIT_Z - 1, STONE)));
    ASSERT_GE(wait_text(gina, too_large, second), 0);
    sentinel(boss);
    // Nothing of the map was sent back to anyone: a real client never drew those boxes.
    EXPECT_EQ(frames_from(gina, gina_from, PACKET_MAP_DATA), 0u);
    EXPECT_EQ(frames_from(boss, boss_from, PACKET_MAP_DATA), 0u);
    EXPECT_EQ(frames_from(boss, boss_from, PACKET_MAP_FILL), 0u);

    // A box within the limits whose stream does not inflate: the true contents go back to
    // Gina, who drew it, and to nobody else.
    gina_from = gina.received.size();
    boss_from = boss.received.size();
    bytes bad = corners(0, 0, Z, 3, 3, Z);
    bad.insert(bad.end(), 15, 0xA5);
    ASSERT_TRUE(gina.send_frame(PACKET_MAP_DATA, bad));
    ASSERT_GE(wait_text(gina, "PACKET_MAP_DATA not processed: zlib could not decompress data.", gina_from),
              0);
    ASSERT_GE(edit_wait(
                  gina, [](const frame &f) { return f.type == PACKET_MAP_DATA; }, gina_from, WAIT),
              0);
    sentinel(boss);
    EXPECT_EQ(frames_from(boss, boss_from, PACKET_MAP_DATA), 0u);
}

TEST_F(UploadE2E, ALargeUploadIsAppliedAndSentOutPieceByPiece) {
    start();
    // A map of 128 x 128 x 32 cells (half a million), with Boss on it.
    size_t created = boss.received.size();
    ASSERT_TRUE(player_say(boss, "/map_create --dimensions 128x128x32x8 --filename large.map"));
    ASSERT_GE(wait_text(boss, "Map large.map has been created.", created), 0) << server->log_text();
    size_t switched = boss.received.size();
    ASSERT_TRUE(player_say(boss, "/map_load large.map"));
    ASSERT_TRUE(player_say(boss, "/join large.map"));
    auto loaded = [](const frame &f) { return f.type == PACKET_PING_REQUEST && f.payload == bytes{'U'}; };
    ASSERT_GE(edit_wait(boss, loaded, switched, WAIT), 0) << server->log_text();
    ASSERT_TRUE(boss.send_frame(PACKET_PING_RESPONSE, {'U'}));
    // The owner uploads the whole map: a pattern, no air, nothing the palette lacks.
    const int nx = 128, ny = 128, nz = 32;
    bytes cells(static_cast<size_t>(nx * ny * nz));
    for (size_t i = 0; i < cells.size(); i++)
        cells[i] = static_cast<uint8_t>(20 + i % 4);
    size_t from = boss.received.size();
    ASSERT_TRUE(buffer_upload(boss, deflated(cells), corners(0, 0, 0, nx - 1, ny - 1, nz - 1)));
    // The applied box comes back in chunks of at most 32 x 32 x 32 cells that cover it whole.
    long long covered = 0;
    while (covered < static_cast<long long>(cells.size())) {
        int at = edit_wait(
            boss, [](const frame &f) { return f.type == PACKET_MAP_DATA; }, from, WAIT);
        ASSERT_GE(at, 0) << "covered " << covered << server->log_text();
        const bytes &p = boss.received[static_cast<size_t>(at)].payload;
        auto s16 = [&](size_t i) { return static_cast<int16_t>(p[i] | (p[i + 1] << 8)); };
        long long chunk =
            static_cast<long long>(s16(6) - s16(0) + 1) * (s16(8) - s16(2) + 1) * (s16(10) - s16(4) + 1);
        EXPECT_LE(chunk, 32 * 32 * 32);
        covered += chunk;
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_EQ(covered, static_cast<long long>(cells.size()));
    // Saved, the map holds the upload.
    ASSERT_TRUE(player_say(boss, "/map_sync"));
    bool saved = false;
    for (int tries = 0; tries < 300 && !saved; tries++) {
        auto map = edit_map_read(*server, "large.map");
        saved = map.has_value() && *map == cells;
        if (!saved)
            player_drain(boss, 0.1);
    }
    EXPECT_TRUE(saved);
}

} // namespace
