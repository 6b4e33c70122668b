// What a player is told while joining and switching maps on the real server: the fill limits in
// PACKET_PLAYER_ABILITIES are the rank's metres in cells of that map's scale, exactly the limits
// the edit path enforces; and a map switch describes the palette without the post-login
// "Sending Textures" step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/packet.h"
#include "server/packet_test_support.h"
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

// Appends lines to config.txt in the server's home. Binary mode keeps the \r\n endings. A failed
// open or write shows up as false. Every call in this file comes before start().
bool append_config(const server_process &server, const std::string &lines) {
    std::ofstream out(server.home() + "/config.txt", std::ios::binary | std::ios::app);
    out << lines;
    return static_cast<bool>(out);
}

// The payload of the first frame of `type`, or nullptr.
const bytes *first_of(const std::vector<frame> &frames, int type) {
    // Returns a pointer into frames, so it is valid only while that vector is unchanged.
    for (const frame &f : frames)
        if (f.type == type)
            return &f.payload;
    return nullptr;
}

// Frames hold only the payload, so the PACKET_HEADER_SIZE header bytes are cut off the built
// packet before any comparison.
bytes payload_of(const packet_payload &packet) {
    bytes all = packet_test::packet_bytes(packet);
    return bytes(all.begin() + PACKET_HEADER_SIZE, all.end());
}

// Reads a little-endian 32-bit value; for example, bytes 10 27 00 00 (hex) give 0x2710 = 10000.
// The top byte is widened before the 24-bit shift so it cannot overflow a signed int.
uint32_t u32_at(const bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
           (static_cast<uint32_t>(b[at + 3]) << 24);
}

struct scale_case {
    const char *scale;
    // Worked values: 1.5 / 0.1 = 15, 1.5 / 0.5 = 3, and 1.5 / 1.0 = 1.5, which rounds to 2.
    int size_cells; // 1.5 m at this scale, nearest cell
};

// Lets googletest print a case as its scale in failure messages instead of as raw bytes.
void PrintTo(const scale_case &c, std::ostream *out) {
    *out << "scale " << c.scale;
}

class AbilitiesE2E : public ::testing::TestWithParam<scale_case> {
  protected:
    std::unique_ptr<server_process> server;
    // Stops a server still running after an early ASSERT; the test body itself never stops it.
    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }
};

TEST_P(AbilitiesE2E, FillLimitsToldAtJoinAreTheLimitsTheEditPathEnforces) {
    const scale_case &c = GetParam();
    server_process::options settings;
    settings.install_world = false;
    server = std::make_unique<server_process>(settings);
    ASSERT_TRUE(edit_world_stage(*server, edit_world{}));
    // Gives the guest rank a size limit of 1.5 metres and a large volume limit, and sets the edit
    // map's scale, so only the size limit can refuse a fill.
    ASSERT_TRUE(append_config(*server, std::string("/rank_create guest\r\n"
                                                   "/set rank.guest.cuboid_size_limit_meters 1.5\r\n"
                                                   "/set rank.guest.cuboid_volume_limit_meters 100000\r\n"
                                                   "/set map.edit.map.scale ") +
                                           c.scale + "\r\n"));
    ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();

    test_client gina;
    std::vector<frame> transfer;
    ASSERT_TRUE(player_join(*server, gina, "Gina", 200, WAIT, &transfer)) << server->log_text();
    const bytes *abilities = first_of(transfer, PACKET_PLAYER_ABILITIES);
    ASSERT_NE(abilities, nullptr);
    // The abilities payload is 10 bytes: the size limit is a little-endian 16-bit value at bytes 8
    // and 9, and the volume limit a 32-bit value at byte 4.
    ASSERT_EQ(abilities->size(), 10u);
    uint32_t size = static_cast<uint32_t>((*abilities)[8] | ((*abilities)[9] << 8));
    EXPECT_EQ(size, static_cast<uint32_t>(c.size_cells)) << "scale " << c.scale;
    // The expected volume is 100000 divided by the scale and rounded; at scale 0.5 that is 200000.
    EXPECT_EQ(u32_at(*abilities, 4), static_cast<uint32_t>(100000 / atof(c.scale) + 0.5));

    // A fill exactly as long as the limit the client was told is built ...
    const int n = c.size_cells;
    ASSERT_TRUE(gina.send_frame(PACKET_MAP_FILL, edit_fill_payload(0, 1, Z, n, 1, Z, COBBLE)));
    // The server sends an accepted fill back with the same payload the client sent.
    bytes built = edit_fill_payload(0, 1, Z, n, 1, Z, COBBLE);
    EXPECT_GE(edit_wait_frame(gina, PACKET_MAP_FILL, built, 0, WAIT), 0) << server->log_text();
    // ... and one cell longer is refused with the size reason.
    size_t from = gina.received.size();
    ASSERT_TRUE(gina.send_frame(PACKET_MAP_FILL, edit_fill_payload(0, 3, Z, n + 1, 3, Z, COBBLE)));
    EXPECT_GE(edit_wait_frame(
                  gina, PACKET_MENU_TEXT,
                  edit_menu_text(4, 1, 2, "Your cuboid is dimensionally larger than the specified limit"),
                  from, WAIT),
              0);
}

// The names are built from size_cells (scale_15, scale_3, scale_2) because googletest accepts only
// letters, digits and underscores, and "0.1" contains a dot.
INSTANTIATE_TEST_SUITE_P(Scales, AbilitiesE2E,
                         ::testing::Values(scale_case{"0.1", 15}, scale_case{"0.5", 3}, scale_case{"1.0", 2}),
                         [](const ::testing::TestParamInfo<scale_case> &info) {
                             return std::string("scale_") + std::to_string(info.param.size_cells);
                         });

TEST(MapSwitchE2E, SwitchDescribesThePaletteWithoutTheLoginTexturesStep) {
    server_process::options settings;
    settings.install_world = false;
    server_process server(settings);
    edit_world world;
    world.owners = {"Boss"};
    ASSERT_TRUE(edit_world_stage(server, world));
    std::error_code error;
    // A copy of the staged map, loaded under a second name, gives the player a map to switch to.
    fs::copy_file(fs::path(server.home()) / "maps" / EDIT_MAP_FILE,
                  fs::path(server.home()) / "maps" / "second.map", error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(append_config(server, "/map_load second.map\r\n"));
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();

    test_client boss;
    std::vector<frame> transfer;
    ASSERT_TRUE(player_join(server, boss, "Boss", 100, WAIT, &transfer)) << server.log_text();
    // The post-login transfer announces the textures.
    const bytes textures = payload_of(packet_map_loading(255, "Sending Textures"));
    size_t announced = 0;
    for (const frame &f : transfer)
        if (f.type == PACKET_MAP_LOADING && f.payload == textures)
            announced++;
    // The login transfer must announce the textures exactly once.
    EXPECT_EQ(announced, 1u);

    // The switch: "Decompressing map", then straight into the palette.
    boss.received.clear();
    ASSERT_TRUE(player_say(boss, "/join second.map"));
    // The test takes this ping frame as the end of the switch's frames and bounds its scan there.
    auto closing = [](const frame &f) { return f.type == PACKET_PING_REQUEST && f.payload == bytes{'U'}; };
    int end = edit_wait(boss, closing, 0, WAIT);
    ASSERT_GE(end, 0) << server.log_text();
    const bytes decompressing = payload_of(packet_map_loading(255, "Decompressing map"));
    int at = -1;
    // No textures announcement may appear before the end, and the last "Decompressing map" frame
    // is remembered.
    for (int i = 0; i < end; i++) {
        const frame &f = boss.received[static_cast<size_t>(i)];
        EXPECT_FALSE(f.type == PACKET_MAP_LOADING && f.payload == textures) << "frame " << i;
        if (f.type == PACKET_MAP_LOADING && f.payload == decompressing)
            at = i;
    }
    ASSERT_GE(at, 0);
    // The palette description must directly follow "Decompressing map", inside the scanned range.
    ASSERT_LT(at + 1, end);
    EXPECT_EQ(boss.received[static_cast<size_t>(at + 1)].type, PACKET_TEXTURE_SETUP);
}

} // namespace
