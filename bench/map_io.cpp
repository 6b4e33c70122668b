// Times saving and loading a 1024 x 1024 x 192 map against dd moving the same number of bytes
// in the same directory. Usage: map_io [directory] (default: a new directory under /tmp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/easy.h"
#include "core/log.h"
#include "world/map.h"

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

    start = std::chrono::steady_clock::now();
    if (map_file_read(map, "bench.map") != 1) {
        fprintf(stderr, "read failed\n");
        return 1;
    }
    double load = seconds_since(start);

    start = std::chrono::steady_clock::now();
    if (map_save(map) != 1) {
        fprintf(stderr, "save failed\n");
        return 1;
    }
    double save = seconds_since(start);

    // dd with the same amount of data: written and synced, then read back.
    double dd_write =
        run_timed("dd if=/dev/zero of=dd.bin bs=1M count=" + std::to_string(x * y * z / (1 << 20)) +
                  " conv=fsync status=none");
    double dd_read = run_timed("dd if=dd.bin of=/dev/null bs=1M status=none");
    // One buffer of the whole size, as the map load has: includes faulting in fresh memory.
    double dd_read_whole =
        run_timed("dd if=dd.bin of=/dev/null bs=" + std::to_string(x * y * z) + " count=1 status=none");

    printf("map of %.0f MiB in %s\n", mib, directory.c_str());
    printf("create (generate + save): %.3f s\n", create);
    printf("map_save (write + fsync + replace): %.3f s (%.0f MiB/s)\n", save, mib / save);
    printf("dd write (conv=fsync):             %.3f s (%.0f MiB/s)\n", dd_write, mib / dd_write);
    printf("map_file_read (read + checks):     %.3f s (%.0f MiB/s)\n", load, mib / load);
    printf("dd read (bs=1M):                   %.3f s (%.0f MiB/s)\n", dd_read, mib / dd_read);
    printf("dd read (one whole-size block):    %.3f s (%.0f MiB/s)\n", dd_read_whole, mib / dd_read_whole);

    _free(map->data);
    map->data = nullptr;
    remove("dd.bin");
    remove("maps/bench.map");
    rmdir("maps");
    if (argc <= 1) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    return 0;
}
