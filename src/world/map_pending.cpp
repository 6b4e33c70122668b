// Map entry points that are not built yet.
#include "core/log.h"
#include "server/session.h"
#include "world/map.h"

double map_scale_get(const map_struct *) {
    return 1.0;
}
int map_is_area_map(const map_struct *map) {
    return map != nullptr && map->area_map ? 1 : 0;
}
