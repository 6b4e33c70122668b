// Map files: the first byte picks a normal map (maps/fz.map, also the form of region files) or
// an area map's properties file (areas/fz/properties); the rest is the file. Each is read by
// the server and by the map picture's reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/easy.h"
#include "fuzz_support.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    fuzz_home_enter();
    bool area = (data[0] & 1) != 0;
    fuzz_write_file(area ? "areas/fz/properties" : "maps/fz.map", data + 1, size - 1);
    auto map = std::make_unique<map_struct>();
    map->area_map = area ? 1 : 0;
    (void)map_file_read(map.get(), "fz.map");
    if (area)
        (void)map_file_read(map.get(), "fz");
    map_data_free(map.get());
    map_journal_close(map.get());
    // The map picture's own reader of the same file (it runs on the status page's threads); the
    // load above may have rewritten an area map's properties.
    fuzz_write_file(area ? "areas/fz/properties" : "maps/fz.map", data + 1, size - 1);
    map_picture_source source;
    std::vector<std::string> warnings;
    std::string error;
    if (area)
        (void)map_picture_area_read("fz", source, warnings, error);
    else
        (void)map_picture_file_read("maps/fz.map", source, error);
    return 0;
}
