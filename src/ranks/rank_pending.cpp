// Rank entry points that are not built yet.
#include "ranks/rank.h"

void rank_initialize() {}
int rank_count_active() { return 1; }
void rank_use_internal_defaults() {}
rank_struct *rank_find_struct_by_name(const char *) { return nullptr; }
int rank_id_by_name(const char *) { return -1; }
const char *rank_name(const rank_struct *) { return ""; }
