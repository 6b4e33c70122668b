// Plot files of an area map. The first byte picks what the rest is: a player's saved area (the
// file the area list names for plot 0), the area list itself (with two sound area files beside
// it) or the template. The map's areas are then loaded as the server loads them, a player's
// newest area is loaded into a plot (broken files set aside, a new default made), and every
// owned plot is saved back with the list and loaded again.
//
// Whatever the files hold, nothing outside the plots may change: every cell of a walkway (and
// of a plot that does not fit into the map) keeps the ground the map was generated with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/easy.h"
#include "fuzz_support.h"
#include "plots/area.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace {

namespace fs = std::filesystem;

// Four plots of 6 x 6 x 8 in one grid column with walkways 2 wide; the map is 10 x 30, so
// plot 3 (y 26..31) does not fit.
constexpr int BORDER = 2, AX = 6, AY = 6, DZ = 8, SEA = 3, DIM_X = 10, DIM_Y = 30;
constexpr uint8_t DIRT = 3, GRASS = 2, WALKWAY = 1;

std::unique_ptr<map_struct> fuzz_area_map() {
    auto map = std::make_unique<map_struct>();
    map->id = -1;
    _strncpy(map->file, "fz", sizeof map->file);
    map->area_map = 1;
    map->dimension_x = DIM_X;
    map->dimension_y = DIM_Y;
    map->dimension_z = DZ;
    map->sealevel = SEA;
    map->scale = 0.5f;
    map->dirt_block = DIRT;
    map->grass_block = GRASS;
    map->border_block = WALKWAY;
    map->area_num_x = 2;
    map->area_num_y = 2;
    map->area_border_size = BORDER;
    map->area_x = AX;
    map->area_y = AY;
    map->area_volume = AX * AY * DZ;
    map->area_count = 4;
    map->data_length = DIM_X * DIM_Y * DZ;
    map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
    if (map->data == nullptr)
        abort();
    map_ground_fill(map->data, DIM_X, DIM_Y, DZ, SEA, MAP_BLOCK_AIR, DIRT, WALKWAY);
    return map;
}

// A sound area file of the map's plot size, every cell `block`.
void fuzz_sound_area(const map_struct *map, const char *path, uint8_t block) {
    area_plot plot;
    if (!plot.allocate(static_cast<size_t>(map->area_volume)))
        abort();
    memset(plot.cells, block, plot.size);
    fs::create_directories(fs::path(path).parent_path());
    if (!area_save_file(path, plot, map))
        abort();
}

// Every cell outside the usable plots still holds the generated ground.
void fuzz_ground_check(const map_struct *map, const std::vector<uint8_t> &ground) {
    for (int z = 0; z < DZ; z++)
        for (int y = 0; y < DIM_Y; y++)
            for (int x = 0; x < DIM_X; x++) {
                size_t cell = static_cast<size_t>(x + DIM_X * (y + DIM_Y * z));
                if (area_in(map, x, y) < 0 && map->data[cell] != ground[cell])
                    abort();
            }
}

const char *const LIST = "areas/fz/area_list.txt";
const char *const ANN_FILE = "areas/fz/501/default.bin";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    fuzz_home_enter();
    std::error_code error;
    fs::remove_all("areas/fz", error);
    fs::create_directories("areas/fz", error);
    std::unique_ptr<map_struct> map = fuzz_area_map();
    std::vector<uint8_t> ground(map->data, map->data + map->data_length);
    const char *owners = "0, Ann, 1700000000, areas/fz/501/default.bin, 501\r\n";
    switch (data[0] % 3) {
    case 0: // Ann's saved area
        fuzz_write_file(ANN_FILE, data + 1, size - 1);
        fuzz_write_file(LIST, reinterpret_cast<const uint8_t *>(owners), strlen(owners));
        break;
    case 1: // the area list, naming files that are there or not
        fuzz_sound_area(map.get(), ANN_FILE, 20);
        fuzz_sound_area(map.get(), "areas/fz/502/barn.bin", 21);
        fuzz_write_file(LIST, data + 1, size - 1);
        break;
    default: // the template
        fuzz_write_file("areas/fz/template.bin", data + 1, size - 1);
        fuzz_write_file(LIST, reinterpret_cast<const uint8_t *>(owners), strlen(owners));
        break;
    }

    area_initialize(map.get());
    fuzz_ground_check(map.get(), ground);
    // Ann's newest area into plot 1 (the file may be broken: set aside, then a new default).
    area_load_for(map.get(), 1, 501, "Ann", nullptr, nullptr);
    fuzz_ground_check(map.get(), ground);
    // Everything owned saved back with the list, and loaded again from what was written.
    for (area_struct &area : map->areas)
        if (area.owner_uid != 0)
            area.modified = 1;
    area_sync(map.get());
    area_initialize(map.get());
    fuzz_ground_check(map.get(), ground);

    map_data_free(map.get());
    return 0;
}
