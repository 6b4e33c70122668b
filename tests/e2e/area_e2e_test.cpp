// Area maps on the real server: plots handed to arriving players from the template, building in
// one's own plot and refusals elsewhere, invitations, plots saved at departure and back after a
// restart, the last free plot, the privileged player's area operations of the area notice
// (unloading a plot, loading another player's saved area, copying a plot), and the area entries
// of the server menu and the player menu (the area manager, the area index, inviting and
// uninviting, ignoring an invited player).
//
// The map "plots" has 3 plots of 16 x 16 x 16 cells in one grid column (plot i starts at
// x 4, y 20 i + 4) with walkways 4 cells wide; sea level 4.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
#include "server/packet_test_support.h"
#include "support/edit_support.h"
#include "support/session_support.h"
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

    // A menu request or answer and the menu frames it brought (see session_menu_round).
    static std::vector<bytes> menu_key(test_client &client) {
        return session_menu_round(client, PACKET_MENU_REQUEST, {}, WAIT);
    }
    static std::vector<bytes> menu_answer(test_client &client, int name, int value,
                                          const std::string &text = "") {
        bytes payload = {0, static_cast<uint8_t>(name), static_cast<uint8_t>(value), 0};
        payload.insert(payload.end(), text.begin(), text.end());
        return session_menu_round(client, PACKET_MENU_RESPONSE, payload, WAIT);
    }
    // A dismissal: an answer without name and value.
    static std::vector<bytes> menu_dismiss(test_client &client) {
        return session_menu_round(client, PACKET_MENU_RESPONSE, {}, WAIT);
    }
    static bytes whole(const packet_payload &packet) { return packet_test::packet_bytes(packet); }
    static bool has(const std::vector<bytes> &frames, const packet_payload &packet) {
        return std::find(frames.begin(), frames.end(), whole(packet)) != frames.end();
    }

    // The head of the server menu on an area map.
    static std::vector<bytes> server_menu_head() {
        return {whole(packet_menu_reset(0, 80, 24, 3)), whole(packet_menu_text(1, 255, 0, "Server Menu")),
                whole(packet_menu_link(2, 0, 0, 0, 1, 0, "Go to my area"))};
    }
    // The tab row of a guest on the area map: My Areas and Area Index after My Settings, or
    // after Maps when a second map is loaded.
    static void server_menu_tabs(std::vector<bytes> &frames, bool maps) {
        frames.push_back(whole(packet_menu_button(3, 0, 2, 0, 2, 0, 1, "On Now")));
        frames.push_back(whole(packet_menu_button(4, 8, 2, 0, 3, 0, 0, "Was On..")));
        frames.push_back(whole(packet_menu_button(5, 18, 2, 0, 4, 0, 0, "My Settings")));
        int id = 6, x = 31;
        if (maps) {
            frames.push_back(whole(packet_menu_button(id++, x, 2, 0, 5, 0, 0, "Maps")));
            x += 6;
        }
        frames.push_back(whole(packet_menu_button(id, x, 2, 0, 7, 0, 0, "My Areas")));
        frames.push_back(whole(packet_menu_button(id + 1, x + 10, 2, 0, 8, 0, 0, "Area Index")));
    }
    // The player menu a guest on the area map sees on another guest.
    static std::vector<bytes> player_menu(const std::string &target, bool ignored, bool same_map,
                                          bool invited) {
        return {
            whole(packet_menu_reset(0, 40, 8, 3)),
            whole(packet_menu_text(1, 255, 0, ("<< " + target + " >>").c_str())),
            whole(packet_menu_link(2, 255, 2, 4, ignored ? 1 : 0, 0, ignored ? "Stop Ignoring" : "Ignore")),
            whole(packet_menu_link(3, 255, 3, 5, 0, 0, same_map ? "Teleport to" : "Switch to same map as")),
            whole(packet_menu_link(4, 255, 4, 8, 0, 0, "Teleport to area")),
            whole(packet_menu_link(5, 255, 5, invited ? 7 : 6, 0, 0,
                                   invited ? "Uninvite" : "Invite to build"))};
    }
    // Opens the player menu on the first player On Now lists.
    static std::vector<bytes> player_menu_open(test_client &client) {
        (void)menu_key(client);
        return menu_answer(client, 1, 0);
    }

    // Moves the player to map slot `slot` through the Maps tab of the server menu and waits until
    // the new map is drawn.
    static void map_switch(test_client &client, int slot) {
        (void)menu_key(client);
        (void)menu_answer(client, 0, 5);
        EXPECT_EQ(menu_answer(client, 5, slot), std::vector<bytes>{whole(packet_menu_reset(0, 0, 0, 0))});
        ASSERT_TRUE(session_finish_map_load(client, WAIT));
    }

    // The player's edit in plot `index` is taken (true) or refused with the true cell sent back.
    bool builds(test_client &client, int index, int block) {
        static int column = 0;
        column = (column + 1) % (AX - 2);
        int x = BORDER + 1 + column, y = plot_y0(index) + 1 + column;
        dialog_pause(); // a refusal's notice comes at most once a second
        bytes cell = edit_modify_echo(x, y, SEA, block);
        cell.pop_back(); // the answer carries the cell's true block
        size_t from = client.received.size();
        build(client, x, y, SEA, block);
        int at = edit_wait(
            client,
            [&](const frame &f) {
                return f.type == PACKET_MAP_MODIFY && f.payload.size() == cell.size() + 1 &&
                       std::equal(cell.begin(), cell.end(), f.payload.begin());
            },
            from, WAIT);
        if (at < 0) {
            ADD_FAILURE() << "the edit was not answered";
            return false;
        }
        bool taken = client.received[static_cast<size_t>(at)].payload[6] == block;
        if (!taken)
            click(client, 1, 0); // closes the area notice that came with the refusal
        return taken;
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

TEST_F(AreaE2E, TheServerMenuOpensTheAreaManagerAndTheAreaIndex) {
    stage();
    start();
    test_client gus, hal;
    join(gus, "Gus", GUS); // plot 0
    join(hal, "Hal", HAL); // plot 1

    // On an area map the server menu offers "Go to my area", "My Areas" and "Area Index".
    std::vector<bytes> expected = server_menu_head();
    expected.push_back(whole(packet_menu_link(20, 0, 4, 1, 0, 0, "Hal")));
    server_menu_tabs(expected, false);
    EXPECT_EQ(menu_key(gus), expected);

    // "My Areas": the area manager with Gus's one saved area, in use.
    const std::string rule(79, '-');
    std::vector<bytes> manager = {whole(packet_menu_reset(0, 0, 0, 0)),
                                  whole(packet_menu_reset(0, 78, 20, 3)),
                                  whole(packet_menu_text(1, 255, 0, "Area Manager")),
                                  whole(packet_menu_text(2, 255, 2, "Available Areas")),
                                  whole(packet_menu_link(3, 1, 19, 3, 0, 0, "[ Add a new area ]")),
                                  whole(packet_menu_text(4, 0, 18, rule.c_str())),
                                  whole(packet_menu_text(5, 3, 4, "default")),
                                  whole(packet_menu_text(6, 36, 4, "(this area is in use)")),
                                  whole(packet_menu_link(7, 66, 4, 7, 0, 0, "[ copy ]"))};
    EXPECT_EQ(menu_answer(gus, 0, 7), manager);

    // It works over the wire: a new area "Barn" is created and loaded into Gus's plot, which Hal
    // sees change as chunks.
    ASSERT_TRUE(has(menu_answer(gus, 3, 0), packet_menu_text(1, 255, 0, "Create Area")));
    (void)menu_answer(gus, 9, 0, "Barn");
    size_t hal_from = hal.received.size();
    std::vector<bytes> created = menu_answer(gus, 11, 0);
    EXPECT_TRUE(has(created, packet_menu_text(1, 255, 0, "Create Area")));
    EXPECT_TRUE(
        has(created, packet_menu_text(4, 1, 2, "Your new area has been created and is now loading..")));
    EXPECT_EQ(area_file_cells(home("areas/plots/502/barn.bin")), template_cells());
    EXPECT_EQ(plot_chunk(hal, 0, hal_from), template_cells());
    (void)menu_answer(gus, 0, 0); // OK
    (void)menu_key(gus);
    std::vector<bytes> listed = menu_answer(gus, 0, 7);
    EXPECT_TRUE(has(listed, packet_menu_text(5, 3, 4, "barn")));
    EXPECT_TRUE(has(listed, packet_menu_text(6, 36, 4, "(this area is in use)")));
    EXPECT_TRUE(has(listed, packet_menu_text(8, 3, 5, "default")));
    EXPECT_TRUE(has(listed, packet_menu_link(9, 36, 5, 4, 1, 0, "[ load ]")));
    EXPECT_TRUE(menu_dismiss(gus).empty()); // the last level pops without a word to the client

    // "Area Index": the plots that have an owner, two to a row; a click puts Gus above the middle
    // of Hal's plot.
    (void)menu_key(gus);
    std::vector<bytes> index = {whole(packet_menu_reset(0, 0, 0, 0)), whole(packet_menu_reset(0, 78, 20, 3)),
                                whole(packet_menu_text(1, 255, 0, "Area Index")),
                                whole(packet_menu_link(2, 1, 2, 1, 0, 0, "Gus")),
                                whole(packet_menu_link(3, 40, 2, 1, 1, 0, "Hal"))};
    EXPECT_EQ(menu_answer(gus, 0, 8), index);
    size_t from = gus.received.size();
    EXPECT_TRUE(menu_answer(gus, 1, 1).empty());
    const bytes above_hal = map_test_append_pair(
        map_test_append_pair(map_test_float(BORDER + AX / 2), map_test_float(plot_y0(1) + AY / 2)),
        map_test_append_pair(map_test_float(DZ), bytes(8, 0)));
    EXPECT_GE(edit_wait(
                  gus, [&](const frame &f) { return f.type == PACKET_MOVE_PLAYER && f.payload == above_hal; },
                  from, WAIT),
              0);
}

TEST_F(AreaE2E, ThePlayerMenuInvitesUninvitesAndIgnoringWithdrawsTheInvitation) {
    stage();
    // A second map, for a trip away from the area map.
    ASSERT_TRUE(server->install_small_world());
    std::ofstream(home("config.txt"), std::ios::binary | std::ios::app) << "/map_load default.map\r\n";
    start();
    test_client gus, hal;
    join(gus, "Gus", GUS); // plot 0
    join(hal, "Hal", HAL); // plot 1
    EXPECT_FALSE(builds(hal, 0, COBBLE));

    // Gus invites Hal from the player menu; Hal may build in Gus's plot now.
    EXPECT_EQ(player_menu_open(gus), player_menu("Hal", false, true, false));
    std::vector<bytes> invited = menu_answer(gus, 6, 0);
    ASSERT_FALSE(invited.empty());
    EXPECT_EQ(invited.front(), whole(packet_menu_reset(0, 0, 0, 0)));
    EXPECT_TRUE(has(invited, packet_menu_text(1, 255, 0, "Invitation")));
    EXPECT_TRUE(has(invited, packet_menu_text(4, 1, 2, "Hal has been invited to your area.")));
    EXPECT_TRUE(player_wait_for_chat(hal, "Player Gus has invited you to build in their area.", WAIT));
    (void)menu_answer(gus, 0, 0); // OK
    size_t gus_from = gus.received.size();
    EXPECT_TRUE(builds(hal, 0, COBBLE));
    EXPECT_GE(edit_wait(
                  gus,
                  [](const frame &f) { return f.type == PACKET_MAP_MODIFY && f.payload.back() == COBBLE; },
                  gus_from, WAIT),
              0);

    // The player menu now offers "Uninvite"; it withdraws the invitation with a box for each.
    EXPECT_EQ(player_menu_open(gus), player_menu("Hal", false, true, true));
    size_t hal_from = hal.received.size();
    std::vector<bytes> uninvited = menu_answer(gus, 7, 0);
    EXPECT_TRUE(has(uninvited, packet_menu_text(1, 255, 0, "Invitation Removal")));
    EXPECT_TRUE(has(uninvited, packet_menu_text(4, 1, 2, "Hal has been uninvited.")));
    EXPECT_TRUE(box(hal, hal_from, "Invitation Revoked", 0, "You may no longer build in Gus's area."));
    (void)menu_answer(gus, 0, 0);
    (void)menu_answer(hal, 0, 0);
    EXPECT_FALSE(builds(hal, 0, BRICK));
    EXPECT_EQ(player_menu_open(gus), player_menu("Hal", false, true, false));

    // Invited again, Hal goes to the other map and keeps the invitation: the player menu on
    // "(Hal)" shows it, and ignoring Hal from there withdraws it.
    (void)menu_answer(gus, 6, 0);
    (void)menu_answer(gus, 0, 0);
    map_switch(hal, 1);
    EXPECT_EQ(player_menu_open(gus), player_menu("Hal", false, false, true));
    std::vector<bytes> ignored = menu_answer(gus, 4, 0);
    EXPECT_TRUE(has(ignored, packet_menu_text(4, 1, 2, "All messages from Hal will be ignored.")));
    EXPECT_TRUE(player_wait_for_chat(hal, "Player Gus has chosen to ignore you.", WAIT));
    (void)menu_answer(gus, 0, 0);
    EXPECT_EQ(player_menu_open(gus), player_menu("Hal", true, false, false));
    (void)menu_dismiss(gus);

    // Back on the area map Hal may no longer build in Gus's plot; his own plot is still his.
    map_switch(hal, 0);
    EXPECT_FALSE(builds(hal, 0, BRICK));
    EXPECT_TRUE(builds(hal, 1, BRICK));
}

} // namespace
