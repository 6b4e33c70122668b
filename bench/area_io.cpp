// Area maps: how long a player's 400 x 400 x 96 plot takes to load at arrival and to save, set
// against dd moving the same 15,360,000 bytes in the same directory in the same run; and staging
// a 5 x 5 area map whose 25 plots are all held (for bench/area_memory.sh).
//
//   area_io time [directory] [runs]   (default: a new directory under /tmp, 7 runs)
//   area_io stage <home>              writes areas/town (properties, area list, 25 area files
//                                     hard-linked to one) below an existing server home
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/easy.h"
#include "core/log.h"
#include "plots/area.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

namespace {

constexpr int AX = 400, AY = 400, AZ = 96, BORDER = 8, SEA = 40;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_timed(const std::string &command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An area map in slot 0 with num x num plots of 400 x 400 x 96, its block array allocated.
map_struct *area_map_make(int num) {
    map_struct *map = &map_array[0];
    _strncpy(map->file, "town", sizeof map->file);
    _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
    _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
    map->area_map = 1;
    map->area_num_x = map->area_num_y = static_cast<int16_t>(num);
    map->area_border_size = BORDER;
    map->area_x = AX;
    map->area_y = AY;
    map->dimension_x = map->dimension_y = BORDER * (num + 1) + num * AX;
    map->dimension_z = AZ;
    map->sealevel = SEA;
    map->scale = 0.1f;
    map->dirt_block = 3;
    map->grass_block = 2;
    map->border_block = 24;
    map->area_volume = AX * AY * AZ;
    map->area_count = static_cast<int16_t>(num * num);
    return map;
}

// Random-looking cells: the worst case for compression and the largest writes.
void plot_fill(area_plot &plot) {
    uint32_t state = 12345;
    for (size_t i = 0; i < plot.size; i++) {
        state = state * 1103515245u + 12345u;
        plot.cells[i] = static_cast<uint8_t>(1 + (state >> 16) % 254);
    }
}

// A plot as players leave it: ground up to the sea level, and above it a town of walls every
// eighth row and column up to 20 cells high, air elsewhere.
void plot_fill_town(area_plot &plot) {
    const size_t layer = static_cast<size_t>(AX) * AY;
    for (int z = 0; z < AZ; z++)
        for (int y = 0; y < AY; y++)
            for (int x = 0; x < AX; x++) {
                uint8_t block = 255;
                if (z < SEA - 1)
                    block = 3;
                else if (z == SEA - 1)
                    block = 2;
                else if (z < SEA + 20 && (x % 8 == 0 || y % 8 == 0))
                    block = static_cast<uint8_t>(20 + (x / 8 + y / 8) % 4);
                plot.cells[static_cast<size_t>(z) * layer + static_cast<size_t>(y) * AX +
                           static_cast<size_t>(x)] = block;
            }
}

int time_plots(const std::string &directory, int runs, bool town) {
    if (chdir(directory.c_str()) != 0) {
        perror("chdir");
        return 1;
    }
    map_struct *map = area_map_make(1);
    map->data_length = static_cast<uint32_t>(map->dimension_x * map->dimension_y * map->dimension_z);
    map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
    memset(map->data, 255, map->data_length);
    map->active = 1;
    area_initialize(map);

    // The player's saved plot on disk.
    area_plot plot;
    if (!plot.allocate(static_cast<size_t>(map->area_volume)))
        return 1;
    if (town)
        plot_fill_town(plot);
    else
        plot_fill(plot);
    std::filesystem::create_directories("areas/town/7");
    if (!area_save_file("areas/town/7/home.bin", plot, map)) {
        fprintf(stderr, "writing the area file failed\n");
        return 1;
    }
    plot.release();

    user_struct *player = &user[1];
    player->index = 1;
    _strncpy(player->name, "Bench", sizeof player->name);
    player->uid = 7;
    player->map = map;
    player->current_mode = MODE_CONNECTING;

    // A second player in the game, who gets the plot as chunks when it changes under them.
    user_struct *watcher = &user[2];
    watcher->index = 2;
    watcher->socket = 2;
    _strncpy(watcher->name, "Watcher", sizeof watcher->name);
    watcher->uid = 8;
    watcher->map = map;
    watcher->output_buffer = static_cast<uint8_t *>(EASY_MALLOC(IO_BUFFER_SIZE));
    watcher->output_capacity = IO_BUFFER_SIZE;
    set_default_sendable_packets(watcher->sendable);
    if (!user_mutex_write[1].created)
        semaphore_create(&user_mutex_write[1], 1);

    const double mb = static_cast<double>(map->area_volume) / 1e6;
    std::vector<double> loads, sends, saves, dd_writes, dd_syncs, dd_reads;
    for (int run = 0; run < runs; run++) {
        // Arrival: the plot is free, the player's newest file is read and merged into the map.
        area_struct &area = map->areas[0];
        area.owner_uid = 0;
        area.loaded_time = 0;
        auto start = std::chrono::steady_clock::now();
        area_load_player(player);
        loads.push_back(seconds_since(start));
        if (area_for_player(player) != 0) {
            fprintf(stderr, "the plot was not loaded\n");
            return 1;
        }
        // The same arrival with the watcher in the game: the plot is compressed and queued for them.
        area.owner_uid = 0;
        area.loaded_time = 0;
        watcher->current_mode = MODE_CONNECTED;
        watcher->output_length = 0;
        start = std::chrono::steady_clock::now();
        area_load_player(player);
        sends.push_back(seconds_since(start));
        watcher->current_mode = MODE_FREE;
        // A change, then the save (written to a temporary file, synced and renamed over).
        int x0 = 0, y0 = 0;
        area_start(map, 0, &x0, &y0);
        map_modify(map, x0 + run, y0, 50, 1 + run);
        start = std::chrono::steady_clock::now();
        area_save(map, 0);
        saves.push_back(seconds_since(start));
        if (area.modified) {
            fprintf(stderr, "the save failed\n");
            return 1;
        }
        // dd with the same bytes: written without and with a sync, and read back.
        dd_writes.push_back(run_timed("dd if=/dev/zero of=dd.bin bs=15360000 count=1 status=none"));
        dd_syncs.push_back(run_timed("dd if=/dev/zero of=dd.bin bs=15360000 count=1 conv=fsync status=none"));
        dd_reads.push_back(run_timed("dd if=areas/town/7/home.bin of=/dev/null bs=1M status=none"));
    }
    double load = median(loads), send = median(sends), save = median(saves);
    double dd_write = median(dd_writes), dd_sync = median(dd_syncs), dd_read = median(dd_reads);
    printf("plot of %.2f MB (%s), %d runs, medians\n", mb, town ? "ground and walls" : "random cells", runs);
    printf(
        "load at arrival   %.4f s   (dd read of the file %.4f s, ratio %.2f; dd write %.4f s, ratio %.2f)\n",
        load, dd_read, load / dd_read, dd_write, load / dd_write);
    printf("load with a player in the game (chunks compressed and queued) %.4f s, ratio to dd write %.2f\n",
           send, send / dd_write);
    printf("save              %.4f s   (dd write + fsync %.4f s, ratio %.2f; dd write %.4f s, ratio %.2f)\n",
           save, dd_sync, save / dd_sync, dd_write, save / dd_write);
    remove("dd.bin");
    _free(watcher->output_buffer);
    _free(map->data);
    map->data = nullptr;
    return 0;
}

int stage(const std::string &home) {
    if (chdir(home.c_str()) != 0) {
        perror("chdir");
        return 1;
    }
    map_struct *map = area_map_make(5);
    std::filesystem::create_directories("areas/town");
    if (!map_area_save(map)) {
        fprintf(stderr, "writing the properties failed\n");
        return 1;
    }
    area_plot plot;
    if (!plot.allocate(static_cast<size_t>(map->area_volume)))
        return 1;
    plot_fill(plot);
    std::filesystem::create_directories("areas/town/1000");
    if (!area_save_file("areas/town/1000/home.bin", plot, map))
        return 1;
    FILE *list = fopen("areas/town/area_list.txt", "wb");
    if (list == nullptr)
        return 1;
    for (int i = 0; i < 25; i++) {
        int uid = 1000 + i;
        std::string directory = "areas/town/" + std::to_string(uid);
        std::filesystem::create_directories(directory);
        if (uid != 1000)
            std::filesystem::create_hard_link("areas/town/1000/home.bin", directory + "/home.bin");
        fprintf(list, "%i, Player%i, %i, %s/home.bin, %i\r\n", i, i, 1000000 + i, directory.c_str(), uid);
    }
    fclose(list);
    printf("staged areas/town: 5 x 5 plots of %ix%ix%i, map %ix%ix%i (%u bytes of blocks)\n", AX, AY, AZ,
           map->dimension_x, map->dimension_y, map->dimension_z,
           static_cast<unsigned>(map->dimension_x * map->dimension_y * map->dimension_z));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    g_print_to_stdout = 0;
    _malloc_init();
    map_initialize();
    std::string mode = argc > 1 ? argv[1] : "time";
    if (mode == "stage" && argc > 2)
        return stage(argv[2]);
    if (mode != "time") {
        fprintf(stderr, "usage: area_io time [directory] [runs] | area_io stage <home>\n");
        return 2;
    }
    std::string directory;
    if (argc > 2) {
        directory = argv[2];
    } else {
        char pattern[] = "/tmp/zav_area_io_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        directory = pattern;
    }
    int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 7;
    // Each kind of plot in a fresh copy of the table.
    int failed = time_plots(directory, runs, false);
    map_initialize();
    return failed != 0 ? failed : time_plots(directory, runs, true);
}
