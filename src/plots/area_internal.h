// Helpers shared by the area modules (plots/area*.cpp) and their tests; not for other callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plots/area.h"
#include "world/map.h"

// The dimensions an area file declared.
struct area_file_dimensions {
    int x, y, z;
};

// Offset of cell (x, y, z) in the map's block array (the caller knows it is inside).
inline size_t area_map_offset(const map_struct *map, int x, int y, int z) {
    return static_cast<size_t>(x) +
           static_cast<size_t>(map->dimension_x) *
               (static_cast<size_t>(y) + static_cast<size_t>(map->dimension_y) * static_cast<size_t>(z));
}
// Allocates a plot buffer of the map's plot size; 0 (logged) when memory is short.
int area_plot_allocate(const map_struct *map, area_plot &plot);
// Fills `layers` layers of a plot buffer with fresh ground: dirt below layer sealevel - 1,
// grass in it, air above.
void area_fresh_fill(const map_struct *map, uint8_t *cells, int layers);
// The fresh plot without the log lines of area_create_raw: 1 from the template, 2 generated (no
// usable template; a template of another size is described in `problem`, or logged when
// `problem` is nullptr), 0 when memory is short.
int area_fresh_make(map_struct *map, area_plot &plot, std::string *problem);
// area_load_file that also reports the file's own dimensions.
int area_load_file_checked(const char *path, area_plot &plot, map_struct *map, area_file_dimensions *out,
                           bool *missing);
// 1 when `path` is the file of a valid area name in the user's own directory of the map.
int area_path_is_own(const map_struct *map, int uid, const char *path);
// Reads areas/<map file>/area_list.txt into the cleared table: owners, load times and files of
// the lines that are sound (others are logged and left out).
void area_list_load(map_struct *map);
