// Rank entry points that are not built yet.
#include "ranks/rank.h"

void rank_initialize() {}
int rank_count_active() { return 1; }
void rank_use_internal_defaults() {}
