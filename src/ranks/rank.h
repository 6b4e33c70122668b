// Ranks and permissions.
#pragma once

struct rank_struct;
struct user_struct;

constexpr int RANK_MAX = 16; // a rank's slot number is its level; slot 15 is "owner"

// Clears the table and creates the top rank.
void rank_initialize();
// Number of ranks in use among slots 0..14.
int rank_count_active();
// Installs the default ranks.
void rank_use_internal_defaults();
// In-use rank with that name, or nullptr; its slot, or -1.
rank_struct *rank_find_struct_by_name(const char *name);
int rank_id_by_name(const char *name);
// The rank's name.
const char *rank_name(const rank_struct *rank);
