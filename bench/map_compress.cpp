// Times deflating a map's block array in one zlib stream at the default level, the reference
// the map delivery scenario is measured against. Usage: map_compress <server home> [map file]
// [runs] (the map file is looked up below <home>/maps; default default.map, 3 runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "world/map.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: map_compress <server home> [map file] [runs]\n");
        return 2;
    }
    const char *file = argc > 2 ? argv[2] : "default.map";
    int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    if (chdir(argv[1]) != 0) {
        perror("chdir");
        return 1;
    }
    g_print_to_stdout = 0;
    _malloc_init();
    map_initialize();
    map_struct *map = &map_array[0];
    if (map_file_read(map, file) != 1 || map->data == nullptr) {
        fprintf(stderr, "cannot read maps/%s\n", file);
        return 1;
    }
    std::vector<uint8_t> out(compressBound(map->data_length));
    std::vector<double> times;
    uLongf length = 0;
    for (int i = 0; i < runs; i++) {
        length = out.size();
        auto start = std::chrono::steady_clock::now();
        if (compress2(out.data(), &length, map->data, map->data_length, Z_DEFAULT_COMPRESSION) != Z_OK) {
            fprintf(stderr, "compress2 failed\n");
            return 1;
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    printf("%s: %dx%dx%d, %u bytes -> %lu bytes\n", file, map->dimension_x, map->dimension_y, map->dimension_z,
           map->data_length, static_cast<unsigned long>(length));
    printf("compress2 default level: median %.3f s, best %.3f s over %d runs\n", times[times.size() / 2],
           times.front(), runs);
    _free(map->data);
    map->data = nullptr;
    return 0;
}
