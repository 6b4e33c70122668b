// Ranks and permissions.
#pragma once

struct rank_struct;

constexpr int RANK_MAX = 16; // a rank's slot number is its level; slot 15 is "owner"

// Clears the table and creates the top rank.
void rank_initialize();
// Number of ranks in use.
int rank_count_active();
// Installs the default ranks.
void rank_use_internal_defaults();
