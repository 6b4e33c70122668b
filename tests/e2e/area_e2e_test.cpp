// Area maps on the real server: plots handed to arriving players from the template, building in
// one's own plot and refusals elsewhere, invitations, plots saved at departure and back after a
// restart, the last free plot, and the privileged player's area operations of the area notice
// (unloading a plot, loading another player's saved area, copying a plot).
//
// The map "plots" has 3 plots of 16 x 16 x 16 cells in one grid column (plot i starts at
// x 4, y 20 i + 4) with walkways 4 cells wide; sea level 4.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../world/map_test_support.h"
#include "core/easy.h"
#include "server/packet.h"
#include "support/edit_support.h"
#include "support/test_client.h"
#include "support/test_player.h"
#include "world/map.h"

using namespace zav_test;
namespace fs = std::filesystem;

namespace {

constexpr double WAIT = 60; // safety net only; every step normally takes milliseconds
constexpr int AX = 16, AY = 16, BORDER = 4, DZ = 16, SEA = 4, PLOTS = 3;
constexpr int DIM_X = 2 * BORDER + AX, DIM_Y = (PLOTS + 1) * BORDER + PLOTS * AY;
constexpr int DIRT = 3, SAND = 4, COBBLE = 20, BRICK = 22, SIDEWALK = 24, AIR = 255;
constexpr const char *MAP = "plots";
constexpr int OLGA = 501, GUS = 502, HAL = 503, IVY = 504;

int plot_y0(int index) {
    return index * AY + (index + 1) * BORDER;
}

// The template: dirt, a layer of sand on top, air above.
bytes template_cells() {
    bytes cells(static_cast<size_t>(AX * AY * DZ), AIR);
    for (int z = 0; z < SEA; z++)
        std::fill(cells.begin() + z * AX * AY, cells.begin() + (z + 1) * AX * AY, z == SEA - 1 ? SAND : DIRT);
    return cells;
}

bytes area_file(const bytes &cells) {
    bytes out = map_test_record(5, "scale", map_test_float(1.0f));
    map_test_append(out, map_test_record(2, "dimension_x", map_test_u16(AX)));
    map_test_append(out, map_test_record(2, "dimension_y", map_test_u16(AY)));
    map_test_append(out, map_test_record(2, "dimension_z", map_test_u16(DZ)));
    map_test_append(out, map_test_record(1, "data", cells));
    return out;
}

// The cells of an area file as the server writes it (its records take 107 bytes).
bytes area_file_cells(const std::string &path) {
    bytes content = map_test_read_file(path);
    return content.size() > 107 ? bytes(content.begin() + 107, content.end()) : bytes{};
}

size_t plot_cell(int x, int y, int z) {
    return static_cast<size_t>(x + AX * (y + AY * z));
}

class AreaE2E : public ::testing::Test {
  protected:
    std::unique_ptr<server_process> server;

    void TearDown() override {
        if (server && server->running())
            (void)server->stop();
    }

    std::string home(const std::string &relative) const { return server->home() + "/" + relative; }

    // The palette, the area map's properties and template, the owner list and the config line.
    void stage() {
        server_process::options settings;
        settings.install_world = false;
        server = std::make_unique<server_process>(settings);
        std::error_code error;
        fs::copy(fs::path(ZAV_SOURCE_DIR) / "data" / "textures", fs::path(server->home()) / "textures",
                 fs::copy_options::recursive, error);
        ASSERT_FALSE(error);
        fs::create_directories(home("areas/plots"));
        auto map = std::make_unique<map_struct>();
        _strncpy(map->file, MAP, sizeof map->file);
        _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
        _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
        map->dimension_x = DIM_X;
        map->dimension_y = DIM_Y;
        map->dimension_z = DZ;
        map->sealevel = SEA;
        map->scale = 1.0f;
        map->area_map = 1;
        map->dirt_block = DIRT;
        map->grass_block = 2;
        map->border_block = SIDEWALK;
        map->area_num_x = 1;
        map->area_num_y = PLOTS;
        map->area_border_size = BORDER;
        map->area_x = AX;
        map->area_y = AY;
        std::string previous = fs::current_path().string();
        ASSERT_EQ(chdir(server->home().c_str()), 0);
        int saved = map_area_save(map.get());
        ASSERT_EQ(chdir(previous.c_str()), 0);
        ASSERT_EQ(saved, 1);
        map_test_write_file(home("areas/plots/template.bin"), area_file(template_cells()));
        std::ofstream(home("owner.txt"), std::ios::binary) << "Olga\r\n";
        std::ofstream(home("config.txt"), std::ios::binary | std::ios::app) << "/map_load_area plots\r\n";
    }

    void start() { ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text(); }

    void join(test_client &client, const char *name, int uid, std::vector<frame> *transfer = nullptr) {
        ASSERT_TRUE(player_join_keeping(*server, client, name, uid, transfer, WAIT)) << server->log_text();
    }

    // Waits until the server has seen the player leave (the departure is logged after the plot
    // was saved).
    void leave(test_client &client, const char *name) {
        // A client that closes with data still unread resets the connection instead of ending it.
        std::string departed = std::string(name) + " has disconnected (recv): ";
        size_t before = player_log_count(*server, departed);
        client.close();
        for (int i = 0; i < 6000 && player_log_count(*server, departed) <= before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(player_log_count(*server, departed), before) << server->log_text();
    }

    static void build(test_client &client, int x, int y, int z, int block) {
        ASSERT_TRUE(client.send_frame(PACKET_MAP_MODIFY, edit_modify_payload(x, y, z, block)));
    }

    // An edit the client sent came back to it: (x, y, z, block) as the server sends it.
    static bool echoed(test_client &client, int x, int y, int z, int block, size_t from) {
        return edit_wait_frame(client, PACKET_MAP_MODIFY, edit_modify_echo(x, y, z, block), from, WAIT) >= 0;
    }

    // The area notice with the texts of its explanation.
    static bool notice(test_client &client, size_t from, const std::string &line2,
                       const std::string &line3 = "") {
        if (edit_wait_frame(client, PACKET_MENU_TEXT, edit_menu_text(1, 255, 0, "Area"), from, WAIT) < 0)
            return false;
        if (edit_wait_frame(client, PACKET_MENU_TEXT, edit_menu_text(2, 255, 2, line2), from, WAIT) < 0)
            return false;
        return line3.empty() ||
               edit_wait_frame(client, PACKET_MENU_TEXT, edit_menu_text(3, 255, 3, line3), from, WAIT) >= 0;
    }

    // A message box: its title and the given line (row i + 2, id i + 4).
    static bool box(test_client &client, size_t from, const std::string &title, int line,
                    const std::string &text) {
        return edit_wait_frame(client, PACKET_MENU_TEXT, edit_menu_text(1, 255, 0, title), from, WAIT) >= 0 &&
               edit_wait_frame(client, PACKET_MENU_TEXT, edit_menu_text(line + 4, 1, line + 2, text), from,
                               WAIT) >= 0;
    }

    static void click(test_client &client, int name, int value, const std::string &text = "") {
        bytes payload = {0, static_cast<uint8_t>(name), static_cast<uint8_t>(value), 0};
        payload.insert(payload.end(), text.begin(), text.end());
        ASSERT_TRUE(client.send_frame(PACKET_MENU_RESPONSE, payload));
    }

    // Refusal dialogs come at most once a second.
    static void dialog_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

    // The cells of plot `index` inflated from the PACKET_MAP_DATA chunks received from `from` on
    // (one 32-cube chunk covers a whole plot here).
    static bytes plot_chunk(test_client &client, int index, size_t from) {
        bytes corners = {BORDER,          0, static_cast<uint8_t>(plot_y0(index)),          0, 0,      0,
                         BORDER + AX - 1, 0, static_cast<uint8_t>(plot_y0(index) + AY - 1), 0, DZ - 1, 0};
        int at = edit_wait(
            client,
            [&](const frame &f) {
                return f.type == PACKET_MAP_DATA && f.payload.size() > 12 &&
                       bytes(f.payload.begin(), f.payload.begin() + 12) == corners;
            },
            from, WAIT);
        if (at < 0)
            return {};
        const bytes &payload = client.received[static_cast<size_t>(at)].payload;
        bool complete = false;
        bytes cells = map_test_inflate(bytes(payload.begin() + 12, payload.end()), &complete);
        return complete ? cells : bytes{};
    }

    // The whole map as the transfer of a join streamed it.
    static bytes streamed_map(const std::vector<frame> &transfer) {
        bytes stream;
        for (const frame &f : transfer)
            if (f.type == PACKET_MAP_TOTAL_DATA)
                map_test_append(stream, f.payload);
        bool complete = false;
        bytes blocks = map_test_inflate(stream, &complete);
        return complete ? blocks : bytes{};
    }

    static int map_cell(const bytes &blocks, int x, int y, int z) {
        return blocks[static_cast<size_t>(x + DIM_X * (y + DIM_Y * z))];
    }
};

TEST_F(AreaE2E, PlotsFromTheTemplateBuildingInThemAndBackAfterARestart) {
    stage();
    start();
    test_client gus, hal;
    std::vector<frame> transfer;
    join(gus, "Gus", GUS, &transfer);
    // The first visit makes default.bin from the template; the plot shows it.
    EXPECT_EQ(area_file_cells(home("areas/plots/502/default.bin")), template_cells());
    bytes blocks = streamed_map(transfer);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(DIM_X * DIM_Y * DZ));
    EXPECT_EQ(map_cell(blocks, BORDER, plot_y0(0), SEA - 1), SAND);
    EXPECT_EQ(map_cell(blocks, 0, 0, SEA - 1), SIDEWALK);
    // Placed above the middle of plot 0, at the top of the map.
    const bytes above_middle = map_test_append_pair(
        map_test_append_pair(map_test_float(BORDER + AX / 2), map_test_float(plot_y0(0) + AY / 2)),
        map_test_append_pair(map_test_float(DZ), bytes(8, 0)));
    EXPECT_GE(edit_wait(
                  gus,
                  [&](const frame &f) { return f.type == PACKET_MOVE_PLAYER && f.payload == above_middle; },
                  0, WAIT),
              0);
    join(hal, "Hal", HAL);

    // In the own plot: stored and sent to everybody on the map.
    size_t gus_from = gus.received.size(), hal_from = hal.received.size();
    build(gus, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE);
    EXPECT_TRUE(echoed(gus, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE, gus_from));
    EXPECT_TRUE(echoed(hal, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE, hal_from));

    // On a walkway: the true cell comes back with the notice.
    gus_from = gus.received.size();
    build(gus, 1, 1, SEA, COBBLE);
    EXPECT_TRUE(echoed(gus, 1, 1, SEA, AIR, gus_from));
    EXPECT_TRUE(notice(gus, gus_from, "You may not build here."));
    click(gus, 1, 0);

    // In Hal's plot.
    dialog_pause();
    gus_from = gus.received.size();
    build(gus, BORDER + 2, plot_y0(1) + 2, SEA, COBBLE);
    EXPECT_TRUE(echoed(gus, BORDER + 2, plot_y0(1) + 2, SEA, AIR, gus_from));
    EXPECT_TRUE(notice(gus, gus_from, "This area belongs to Hal.", "Hal must invite you to build here."));
    click(gus, 1, 0);

    // Gus leaves: his plot is saved.
    leave(gus, "Gus");
    bytes saved = area_file_cells(home("areas/plots/502/default.bin"));
    ASSERT_EQ(saved.size(), template_cells().size());
    EXPECT_EQ(saved[plot_cell(1, 1, SEA)], COBBLE);

    // After a restart the plot is Gus's again, as he left it.
    hal.close();
    ASSERT_EQ(server->stop(), 1); // the exit status of a stop by signal
    EXPECT_NE(server->read_home_file("areas/plots/area_list.txt").find("0, Gus, "), std::string::npos);
    start();
    test_client gus_again;
    join(gus_again, "Gus", GUS, &transfer);
    blocks = streamed_map(transfer);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(DIM_X * DIM_Y * DZ));
    EXPECT_EQ(map_cell(blocks, BORDER + 1, plot_y0(0) + 1, SEA), COBBLE);
    gus_from = gus_again.received.size();
    build(gus_again, BORDER + 3, plot_y0(0) + 3, SEA, BRICK);
    EXPECT_TRUE(echoed(gus_again, BORDER + 3, plot_y0(0) + 3, SEA, BRICK, gus_from));
}

TEST_F(AreaE2E, WithEveryPlotHeldByAnOnlinePlayerTheNextOneIsTold) {
    stage();
    start();
    test_client gus, hal, olga, ivy;
    join(gus, "Gus", GUS);
    join(hal, "Hal", HAL);
    join(olga, "Olga", OLGA);
    std::vector<frame> transfer;
    join(ivy, "Ivy", IVY, &transfer);
    ivy.received = transfer;
    EXPECT_TRUE(box(ivy, 0, "Area", 0, "Your area cannot be loaded right now - all available slots are"));
    EXPECT_TRUE(box(ivy, 0, "Area", 1, "in use."));
    EXPECT_EQ(player_log_count(*server, "Unable to find an empty area."), 1u);
    // Ivy has no plot: she may build nowhere.
    size_t from = ivy.received.size();
    build(ivy, BORDER + 1, plot_y0(2) + 1, SEA, COBBLE);
    EXPECT_TRUE(echoed(ivy, BORDER + 1, plot_y0(2) + 1, SEA, AIR, from));
}

TEST_F(AreaE2E, AnInvitedPlayerBuildsUntilTheOwnerLeaves) {
    stage();
    start();
    test_client hal, olga;
    join(hal, "Hal", HAL);    // plot 0
    join(olga, "Olga", OLGA); // plot 1; the owner of the server may reload areas
    size_t from = olga.received.size();
    build(olga, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE);
    ASSERT_TRUE(notice(olga, from, "This area belongs to Hal.", "Hal must invite you to build here."));
    EXPECT_GE(edit_wait_frame(olga, PACKET_MENU_LINK, edit_menu_link(4, 255, 5, 2, 0, "[ Invite Yourself ]"),
                              from, WAIT),
              0);
    from = olga.received.size();
    click(olga, 2, 0);
    ASSERT_TRUE(box(olga, from, "Invited", 0, "You have invited yourself."));
    click(olga, 0, 0);
    from = olga.received.size();
    size_t hal_from = hal.received.size();
    build(olga, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE);
    EXPECT_TRUE(echoed(olga, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE, from));
    EXPECT_TRUE(echoed(hal, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE, hal_from));

    leave(hal, "Hal");
    dialog_pause();
    from = olga.received.size();
    build(olga, BORDER + 2, plot_y0(0) + 2, SEA, COBBLE);
    EXPECT_TRUE(echoed(olga, BORDER + 2, plot_y0(0) + 2, SEA, AIR, from));
    EXPECT_TRUE(notice(olga, from, "This area belongs to Hal."));
}

TEST_F(AreaE2E, TheNoticeUnloadsAPlotLoadsAnotherPlayersAreaAndCopiesAPlot) {
    stage();
    // Gus has a saved area "barn": his first visit loads it (his newest) instead of making a default.
    bytes barn = template_cells();
    barn[plot_cell(7, 7, SEA)] = BRICK;
    fs::create_directories(home("areas/plots/502"));
    map_test_write_file(home("areas/plots/502/barn.bin"), area_file(barn));
    start();
    test_client gus, hal, olga;
    join(gus, "Gus", GUS); // plot 0
    EXPECT_FALSE(fs::exists(home("areas/plots/502/default.bin")));
    leave(gus, "Gus");
    join(hal, "Hal", HAL);    // plot 1
    join(olga, "Olga", OLGA); // plot 2

    // Gus is away: Olga unloads his plot; Hal sees the barn go and the template come back.
    size_t from = olga.received.size();
    build(olga, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE);
    ASSERT_TRUE(notice(olga, from, "This area belongs to Gus.", "Gus must invite you to build here."));
    size_t hal_from = hal.received.size();
    click(olga, 2, 1);
    EXPECT_EQ(plot_chunk(hal, 0, hal_from), template_cells());

    // The plot is free now; Olga loads Gus's "barn" into it.
    dialog_pause();
    from = olga.received.size();
    build(olga, BORDER + 1, plot_y0(0) + 1, SEA, COBBLE);
    ASSERT_TRUE(notice(olga, from, "This area is reserved."));
    from = olga.received.size();
    click(olga, 2, 2);
    ASSERT_GE(edit_wait_frame(olga, PACKET_MENU_TEXT, edit_menu_text(2, 1, 2, "Load player"), from, WAIT), 0);
    click(olga, 9, 0, "Gus");
    from = olga.received.size();
    click(olga, 11, 0);
    ASSERT_GE(
        edit_wait_frame(olga, PACKET_MENU_TEXT, edit_menu_text(1, 255, 0, "Select an area"), from, WAIT), 0);
    EXPECT_GE(edit_wait_frame(olga, PACKET_MENU_LINK, edit_menu_link(2, 1, 2, 1, 10, "barn"), from, WAIT), 0);
    hal_from = hal.received.size();
    size_t olga_from = olga.received.size();
    click(olga, 1, 10);
    EXPECT_EQ(plot_chunk(hal, 0, hal_from), barn);
    EXPECT_EQ(plot_chunk(olga, 0, olga_from), barn);
    // Gus holds the plot again, with his barn.
    test_client gus_again;
    std::vector<frame> transfer;
    join(gus_again, "Gus", GUS, &transfer);
    bytes blocks = streamed_map(transfer);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(map_cell(blocks, BORDER + 7, plot_y0(0) + 7, SEA), BRICK);
    EXPECT_NE(server->read_home_file("areas/plots/area_list.txt").find("0, Gus, "), std::string::npos);
    EXPECT_NE(server->read_home_file("areas/plots/area_list.txt").find(", areas/plots/502/barn.bin, 502\r\n"),
              std::string::npos);

    // A copy of Hal's plot goes into Olga's saved areas (an answer no element sends).
    dialog_pause();
    from = olga.received.size();
    build(olga, BORDER + 1, plot_y0(1) + 1, SEA, COBBLE);
    ASSERT_TRUE(notice(olga, from, "This area belongs to Hal."));
    from = olga.received.size();
    click(olga, 2, 4);
    EXPECT_TRUE(box(olga, from, "Areas", 0, "This area has been copied to \"My Areas\""));
    EXPECT_EQ(area_file_cells(home("areas/plots/501/Hal_default.bin")), template_cells());
}

} // namespace
