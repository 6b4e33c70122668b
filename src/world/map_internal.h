// Helpers shared by the map table and the map file code; not for other modules.
#pragma once

#include <cstdint>

struct map_struct;

// 1 when every dimension is 1..limit and the cell count is at most MAP_CELLS_MAX; the count
// goes to *cells when given.
int map_dimensions_cells(int dimension_x, int dimension_y, int dimension_z, int limit, uint64_t *cells);
// Frees the block array (if any) and clears the pointer.
void map_data_free(map_struct *map);
// Counts the sessions on `map` that are alive (mode neither free nor disconnecting) and those
// whose map send is still running (and so still reads the block array).
void map_sessions_count(const map_struct *map, int *players, int *sending);
