// Times compressing a map's block array the way the server delivers it (the map stream: pieces
// read from a snapshot of the live array, deflated by libdeflate on every processor and joined)
// against the reference: one zlib deflate at the default level (6). Also one libdeflate call
// over the whole array at several levels, for the choice of level.
// Usage: map_compress <server home> [map file] [runs] (the map file is looked up below
// <home>/maps; default default.map, 3 runs). The runs interleave the variants, so each run's
// ratios share the machine's load of the moment. The last lines are machine-readable figures,
// one "name=value" each, for the benchmark runner.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "world/map.h"
#include "world/map_compress.h"
#include "world/map_internal.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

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
    map->active = 1;
    std::vector<uint8_t> out(compressBound(map->data_length));
    const int levels[] = {1, 4, 6, 9};
    std::vector<double> zlib_times, stream_times, level_times[4];
    size_t level_bytes[4] = {};
    uLongf zlib_length = 0;
    uint64_t stream_length = 0;
    for (int i = 0; i < runs; i++) {
        zlib_length = out.size();
        auto start = std::chrono::steady_clock::now();
        if (compress2(out.data(), &zlib_length, map->data, map->data_length, Z_DEFAULT_COMPRESSION) != Z_OK) {
            fprintf(stderr, "compress2 failed\n");
            return 1;
        }
        zlib_times.push_back(seconds_since(start));

        // The server's path, as the first player arriving on a new version starts it.
        start = std::chrono::steady_clock::now();
        map_data_changed(map); // a new version each run: no cached stream
        if (!map_stream_start(map)) {
            fprintf(stderr, "no map stream\n");
            return 1;
        }
        while (!map_stream_ready(map))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        stream_times.push_back(seconds_since(start));
        stream_length = map_stream_size(map);

        for (int l = 0; l < 4; l++) {
            libdeflate_compressor *compressor = libdeflate_alloc_compressor(levels[l]);
            start = std::chrono::steady_clock::now();
            level_bytes[l] = libdeflate_zlib_compress(compressor, map->data, map->data_length, out.data(), out.size());
            level_times[l].push_back(seconds_since(start));
            libdeflate_free_compressor(compressor);
        }
    }
    double zlib = median(zlib_times), stream = median(stream_times);
    printf("%s: %dx%dx%d, %u bytes, %ld processors\n", file, map->dimension_x, map->dimension_y,
           map->dimension_z, map->data_length, sysconf(_SC_NPROCESSORS_ONLN));
    printf("zlib compress2 level 6 (reference): median %.3f s, %lu bytes\n", zlib,
           static_cast<unsigned long>(zlib_length));
    printf("server map stream:                  median %.3f s, %llu bytes, ratio %.3f\n", stream,
           static_cast<unsigned long long>(stream_length), stream / zlib);
    for (int l = 0; l < 4; l++)
        printf("libdeflate level %d, one call:       median %.3f s, %zu bytes, ratio %.3f\n", levels[l],
               median(level_times[l]), level_bytes[l], median(level_times[l]) / zlib);
    printf("map_compress.zlib6_s=%.4f\n", zlib);
    printf("map_compress.zlib6_bytes=%lu\n", static_cast<unsigned long>(zlib_length));
    printf("map_compress.server_stream_s=%.4f\n", stream);
    printf("map_compress.server_stream_bytes=%llu\n", static_cast<unsigned long long>(stream_length));
    printf("map_compress.server_stream_ratio=%.3f\n", stream / zlib);
    for (int l = 0; l < 4; l++) {
        printf("map_compress.libdeflate%d_s=%.4f\n", levels[l], median(level_times[l]));
        printf("map_compress.libdeflate%d_bytes=%zu\n", levels[l], level_bytes[l]);
    }
    map_data_free(map);
    return 0;
}
