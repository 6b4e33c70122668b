// Area entry points that are not built yet.
#include "core/log.h"
#include "plots/area.h"

int area_in(map_struct *, int, int) {
    return -1;
}
void area_initialize(map_struct *) {
    log_printf(nullptr, LOG_DEBUG, "Area plots are not available yet");
}
void area_sync(map_struct *) {}
