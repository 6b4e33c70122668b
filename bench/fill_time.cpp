// Times a 100 x 100 x 50 cuboid fill from the received PACKET_MAP_FILL (handed to the packet
// dispatcher) to the queued PACKET_MAP_FILL broadcast, on a 128 x 128 x 64 map with the bundled
// palette, once without script hooks and once with a hook file that answers
// "zav_user_map_modify_allow" (which every cell's permission test calls).
// Usage: fill_time [runs] [hook runs] (default 5 and 1; 0 hook runs skips that case); prints the
// best and the median per case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "world/map.h"

namespace {

constexpr int SESSIONS = 4; // players on the map, the filler included

// Resets the slot, then makes it a connected player on the map with its own output buffer and the
// default packet sets; the write semaphore at index slot - 1 is created only when it does not
// exist yet, so calling this again reuses it.
user_struct *session_start(int slot, map_struct *map) {
    user_struct *session = &user[static_cast<size_t>(slot)];
    *session = user_struct{};
    session->index = slot;
    session->socket = 100 + slot;
    session->current_mode = MODE_CONNECTED;
    session->output_buffer = static_cast<uint8_t *>(EASY_MALLOC(IO_BUFFER_SIZE));
    session->output_capacity = IO_BUFFER_SIZE;
    set_default_sendable_packets(session->sendable);
    set_default_receivable_packets(session->receivable);
    semaphore_struct &guard = user_mutex_write[static_cast<size_t>(slot - 1)];
    if (!guard.created)
        semaphore_create(&guard, 1);
    session->map = map;
    session->rank_entry = &rank[RANK_TOP];
    session->uid = 1000 + slot;
    snprintf(session->name, sizeof session->name, "bench%i", slot);
    return session;
}

// Encodes the fill packet body as six 16-bit coordinates, low byte first, then the block byte: 13
// bytes, with 109 becoming 0x6D, 0x00.
std::vector<uint8_t> fill_payload(int x1, int y1, int z1, int x2, int y2, int z2, int block) {
    std::vector<uint8_t> bytes;
    for (int value : {x1, y1, z1, x2, y2, z2}) {
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    bytes.push_back(static_cast<uint8_t>(block));
    return bytes;
}

// Looks only at the first queued packet, so it holds only when output_length was zeroed before the
// fill and the fill's broadcast is the first thing queued.
bool fill_broadcast_queued(const user_struct *session) {
    return session->output_length >= 4 && session->output_buffer[0] == PACKET_MAP_FILL;
}

void run_case(const char *name, map_struct *map, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; run++) {
        // Empties every queue so the check after the fill sees this run's broadcast and nothing
        // left from the last run.
        for (int slot = 1; slot <= SESSIONS; slot++)
            user[static_cast<size_t>(slot)].output_length = 0;
        int block = run % 2 == 0 ? 1 : 20; // stone, cobblestone: every cell changes
        // Inclusive corners give 100 x 100 x 50 cells (x and y from 10 to 109, z from 5 to 54),
        // all inside the 128 x 128 x 64 map.
        std::vector<uint8_t> payload = fill_payload(10, 10, 5, 109, 109, 54, block);
        auto start = std::chrono::steady_clock::now();
        (void)process_packet(&user[1], PACKET_MAP_FILL, payload.data(), static_cast<int>(payload.size()));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int slot = 1; slot <= SESSIONS; slot++) {
            if (!fill_broadcast_queued(&user[static_cast<size_t>(slot)])) {
                fprintf(stderr, "%s: no PACKET_MAP_FILL queued for slot %i\n", name, slot);
                exit(1);
            }
        }
        // The far corner is the last cell of the box.
        if (map_get(map, 109, 109, 54) != block) {
            fprintf(stderr, "%s: the fill did not reach the far corner\n", name);
            exit(1);
        }
        times.push_back(seconds);
    }
    // Sorted, so front() is the best run and the element at size / 2 is the median; with an even
    // count it is the upper of the two middle values.
    std::sort(times.begin(), times.end());
    printf("%-32s best %8.1f ms   median %8.1f ms   (%d runs, %d cells, %d sessions)\n", name,
           times.front() * 1000.0, times[times.size() / 2] * 1000.0, runs, 100 * 100 * 50, SESSIONS);
}

} // namespace

int main(int argc, char **argv) {
    // A non-numeric argument reads as 0 and is raised to one run; hook runs are not raised, so 0
    // or less skips the hook case.
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    if (runs < 1)
        runs = 1;
    int hook_runs = argc > 2 ? atoi(argv[2]) : 1;
    char pattern[] = "/tmp/zav_fill_time_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string directory = pattern;
    // Everything after this point uses relative paths (maps, logs, lua, textures), so they all
    // land in the temporary directory.
    if (chdir(directory.c_str()) != 0) {
        perror("chdir");
        return 1;
    }
    std::filesystem::create_directory("maps");
    std::filesystem::create_directory("logs");
    std::filesystem::create_directory("lua");
    std::filesystem::copy(std::string(ZAV_SOURCE_DIR) + "/data/textures", "textures",
                          std::filesystem::copy_options::recursive);
    _malloc_init();
    g_print_to_stdout = 0;
    g_debug_mode = 0;
    log_open();
    request_initialize();
    // Ranks are set up before the map because the minimum build rank is looked up by name further
    // down.
    rank_initialize();
    rank_use_internal_defaults();
    map_initialize();

    map_struct *map = &map_array[0];
    _strncpy(map->file, "bench.map", sizeof map->file);
    map->dimension_x = 128;
    map->dimension_y = 128;
    map->dimension_z = 64;
    map->sealevel = 4;
    map->scale = 1.0f;
    _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
    _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
    if (!map_generate(map, 255, 3, 2)) {
        fprintf(stderr, "map_generate failed\n");
        return 1;
    }
    map->palette = texture_palette_load("textures");
    map->minimum_build_rank = rank_find_struct_by_name("guest");
    map->active = 1;
    if (map->palette == nullptr) {
        fprintf(stderr, "palette not loaded\n");
        return 1;
    }
    for (int slot = 1; slot <= SESSIONS; slot++)
        session_start(slot, map);

    run_case("fill, no script hooks", map, runs);
    // Leaves the directory before removing it, and removes it only if that succeeded.
    if (hook_runs < 1) {
        if (chdir("/") == 0)
            std::filesystem::remove_all(directory);
        return 0;
    }

    // The hook answers 0 for every cell, so the case measures the cost of calling it once per
    // cell.
    std::ofstream("lua/allow.lua") << "function zav_user_map_modify_allow(name, x, y, z, block, extra)\n"
                                      "  return 0\n"
                                      "end\n";
    // A return of 1 means the file in lua/ was loaded.
    if (lua_hookfile_load("allow.lua") != 1) {
        fprintf(stderr, "hook file not loaded\n");
        return 1;
    }
    run_case("fill, modify_allow hook loaded", map, hook_runs);
    // Unloads the hook file before the directory holding it is removed.
    lua_exterminate();

    if (chdir("/") == 0)
        std::filesystem::remove_all(directory);
    return 0;
}
