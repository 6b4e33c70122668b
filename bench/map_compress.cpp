// Times compressing a map's block array the way the server delivers it (a snapshot, then one
// libdeflate call) against the reference: one zlib deflate at the default level (6).
// Usage: map_compress <server home> [map file] [runs] (the map file is looked up below
// <home>/maps; default default.map, 3 runs). The last lines are machine-readable figures,
// one "name=value" each, for the benchmark runner.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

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
    std::vector<double> zlib_times, snapshot_times, deflate_times, stream_times;
    uLongf zlib_length = 0;
    size_t deflate_length = 0;
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(6);
    for (int i = 0; i < runs; i++) {
        zlib_length = out.size();
        auto start = std::chrono::steady_clock::now();
        if (compress2(out.data(), &zlib_length, map->data, map->data_length, Z_DEFAULT_COMPRESSION) != Z_OK) {
            fprintf(stderr, "compress2 failed\n");
            return 1;
        }
        zlib_times.push_back(seconds_since(start));

        // The server's path: a snapshot of the cells (copied by its worker), then libdeflate.
        start = std::chrono::steady_clock::now();
        map_data_changed(map); // a new version each run: no sharing with the previous one
        std::shared_ptr<map_snapshot> snapshot = map_snapshot_take(map);
        uint64_t length = 0;
        const uint8_t *cells = map_snapshot_wait(snapshot.get(), &length);
        double copied = seconds_since(start);
        auto deflate_start = std::chrono::steady_clock::now();
        deflate_length = libdeflate_zlib_compress(compressor, cells, length, out.data(), out.size());
        deflate_times.push_back(seconds_since(deflate_start));
        map_snapshot_release(snapshot);
        snapshot_times.push_back(copied);
        stream_times.push_back(seconds_since(start));
    }
    libdeflate_free_compressor(compressor);
    double zlib = median(zlib_times), stream = median(stream_times);
    printf("%s: %dx%dx%d, %u bytes; zlib level 6 -> %lu bytes, libdeflate level 6 -> %zu bytes\n", file,
           map->dimension_x, map->dimension_y, map->dimension_z, map->data_length,
           static_cast<unsigned long>(zlib_length), deflate_length);
    printf("zlib compress2 level 6:         median %.3f s over %d runs\n", zlib, runs);
    printf("snapshot copy:                  median %.3f s\n", median(snapshot_times));
    printf("libdeflate level 6:             median %.3f s\n", median(deflate_times));
    printf("snapshot + libdeflate (server): median %.3f s, ratio %.2f\n", stream, stream / zlib);
    printf("map_compress.zlib6_s=%.4f\n", zlib);
    printf("map_compress.snapshot_s=%.4f\n", median(snapshot_times));
    printf("map_compress.libdeflate6_s=%.4f\n", median(deflate_times));
    printf("map_compress.server_stream_s=%.4f\n", stream);
    printf("map_compress.server_stream_ratio=%.3f\n", stream / zlib);
    printf("map_compress.zlib6_bytes=%lu\n", static_cast<unsigned long>(zlib_length));
    printf("map_compress.libdeflate6_bytes=%zu\n", deflate_length);
    map_data_free(map);
    return 0;
}
