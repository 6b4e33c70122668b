// Times the map file paths on a 1024 x 1024 x 192 map against plain file tools moving the same
// bytes in the same directory: loading against `cat` of the (cached) file, a save on the main
// thread against dd writing and syncing as much, and the main-loop cost of a periodic save
// (which writes on a worker) while a player builds ten blocks a second.
// Usage: map_io [directory] (default: a new directory under /tmp). The last lines are
// machine-readable figures, one "name=value" each, for the benchmark runner.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_timed(const std::string &command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
    }
    return seconds_since(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    std::string directory;
    if (argc > 1) {
        directory = argv[1];
    } else {
        char pattern[] = "/tmp/zav_map_io_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        directory = pattern;
    }
    if (chdir(directory.c_str()) != 0) {
        perror("chdir");
        return 1;
    }
    mkdir("maps", 0700);
    g_print_to_stdout = 0;
    _malloc_init();
    map_initialize();

    const int x = 1024, y = 1024, z = 192;
    const double mib = static_cast<double>(x) * y * z / (1024.0 * 1024.0);
    auto start = std::chrono::steady_clock::now();
    int slot = map_create_with_blocks("bench.map", x, y, z, 64, "textures", 2, 3, 4);
    double create = seconds_since(start);
    if (slot < 0) {
        fprintf(stderr, "map_create failed\n");
        return 1;
    }
    map_struct *map = &map_array[slot];

    // Loading: map_file_read (reads, checks every cell) against cat of the cached file.
    std::vector<double> loads, cats;
    for (int run = 0; run < 3; run++) {
        cats.push_back(run_timed("cat maps/bench.map > /dev/null"));
        start = std::chrono::steady_clock::now();
        if (map_file_read(map, "bench.map") != 1) {
            fprintf(stderr, "read failed\n");
            return 1;
        }
        loads.push_back(seconds_since(start));
    }
    map->active = 1;

    start = std::chrono::steady_clock::now();
    if (map_save(map) != 1) {
        fprintf(stderr, "save failed\n");
        return 1;
    }
    double save = seconds_since(start);

    // A periodic save while a player builds: the loop's passes (one edit every 100 ms, the
    // result poll every pass) from the start of the save until its result is collected.
    map->save_counter = 1;
    start = std::chrono::steady_clock::now();
    map_disk_sync_background();
    double start_pass = seconds_since(start);
    double longest_pass = start_pass;
    int passes = 0, edits = 0;
    auto next_edit = std::chrono::steady_clock::now();
    auto save_began = std::chrono::steady_clock::now();
    while (map_save_running(map)) {
        auto pass = std::chrono::steady_clock::now();
        if (pass >= next_edit) {
            (void)map_modify(map, rand() % x, rand() % y, 64 + rand() % 64, 1 + rand() % 200);
            edits++;
            next_edit = pass + std::chrono::milliseconds(100);
        }
        map_save_poll();
        longest_pass = std::max(longest_pass, seconds_since(pass));
        passes++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double background = seconds_since(save_began);
    map_save_poll();

    // dd with the same amount of data: written and synced, then read back.
    double dd_write =
        run_timed("dd if=/dev/zero of=dd.bin bs=1M count=" + std::to_string(x * y * z / (1 << 20)) +
                  " conv=fsync status=none");
    remove("dd.bin");

    double load = median(loads), cat = median(cats);
    printf("map of %.0f MiB in %s\n", mib, directory.c_str());
    printf("create (generate + save):          %.3f s\n", create);
    printf("map_file_read (read + checks):     %.3f s (%.0f MiB/s), median of 3\n", load, mib / load);
    printf("cat of the cached file:            %.3f s (%.0f MiB/s), median of 3; ratio %.2f\n", cat, mib / cat,
           load / cat);
    printf("map_save on this thread:           %.3f s (%.0f MiB/s)\n", save, mib / save);
    printf("dd write (conv=fsync):             %.3f s (%.0f MiB/s)\n", dd_write, mib / dd_write);
    printf("periodic save on a worker:         %.3f s; the loop's start pass %.2f ms, longest pass %.2f ms "
           "over %d passes with %d edits\n",
           background, start_pass * 1000, longest_pass * 1000, passes, edits);
    printf("map_io.load_s=%.4f\n", load);
    printf("map_io.cat_s=%.4f\n", cat);
    printf("map_io.load_ratio=%.3f\n", load / cat);
    printf("map_io.save_main_thread_s=%.4f\n", save);
    printf("map_io.dd_write_fsync_s=%.4f\n", dd_write);
    printf("map_io.background_save_s=%.4f\n", background);
    printf("map_io.save_start_pass_ms=%.3f\n", start_pass * 1000);
    printf("map_io.save_longest_pass_ms=%.3f\n", longest_pass * 1000);

    (void)map_save_wait(map);
    map_data_free(map);
    remove("maps/bench.map");
    rmdir("maps");
    if (argc <= 1) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    return 0;
}
