// Areas: per-player building plots of an area map.
#pragma once

#include <cstddef>
#include <cstdint>

struct map_struct;
struct user_struct;

constexpr int AREA_MAX = 64;             // plots per area map (the map's `areas` table)
constexpr int AREA_OWNER_NAME_SIZE = 25; // owner name: up to 24 characters
constexpr int AREA_INVITED_MAX = 255;    // one entry per session slot
constexpr int AREA_FILE_SIZE = 256;      // path of the loaded area file

// One plot of an area map.
struct area_struct {
    int32_t owner_uid;                      // uid of the owning player; 0 = free
    char owner_name[AREA_OWNER_NAME_SIZE];  // the owner's name when the plot was loaded
    user_struct *invited[AREA_INVITED_MAX]; // sessions the owner invited; nullptr = empty entry
    char area_file[AREA_FILE_SIZE];         // area file loaded into the plot; empty = none
    int32_t loaded_time;                    // last load (seconds since 1970); 0 = never
    int32_t modified;                       // non-zero when the plot's cells changed since its last save
};

// Plot index of column (x, y) of an area map, or -1 when the column is in no plot.
int area_in(map_struct *map, int x, int y);
// Puts the session into the first free entry of the plot's invitation list; 1 done, 0 full.
int area_invite_player(user_struct *session, int index);
// Empties plot `index`: no owner, fresh ground, sent to every session on the map.
void area_blank(user_struct *session, int index);
// Copies plot `index` into the session's saved areas; 1 copied, 2 a file of that name exists,
// 0 failed.
int area_save_to(map_struct *map, int index, user_struct *session);
// Builds the area table of an area map at load: plot owners, files and their cells.
void area_initialize(map_struct *map);
// Saves every owned plot of an area map and writes its area list.
void area_sync(map_struct *map);
// Gives an arriving player a plot of the session's area map and loads it (before the map send).
void area_load_player(user_struct *session);
// Index of the plot the session's user owns on its map, or -1.
int area_for_player(user_struct *session);
// Moves the player above the middle of plot `index` (nothing for -1).
void area_player_locate(user_struct *session, int index);
// Saves the session's plot and empties its invitation list (the player leaves).
void area_release(user_struct *session);
// Removes the session from the invitation list of every plot of its map.
void area_uninvite_player_all(user_struct *session);
// 1 when the session may build at (x, y, z) of its map: always on a normal map; on an area map
// only in a plot the session owns or was invited into. 0 otherwise, with the reason written to
// `reason` (at most `reason_size` bytes) when the cell lies in a plot.
int area_modify_test(user_struct *session, int x, int y, int z, char *reason, size_t reason_size);
