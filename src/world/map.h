// Maps: the map table, map files, transmission, edits, regions, tools and flows.
#pragma once

#include <cstdint>

struct map_struct;
struct user_struct;

constexpr int MAP_MAX = 64;

// Zeroes the map table.
void map_initialize();
// Loads maps/<file> into `slot`; 1 on success.
int map_load_file(int slot, const char *file);
// Generates and saves a new flat map; the slot used, or -1 when the table is full.
int map_create(const char *file, int dimension_x, int dimension_y, int dimension_z, int sealevel);
// Number of maps in use.
int map_count_active();
// Saves every active, modified map.
void map_disk_sync();
// Saves every active map and closes its journal (shutdown).
void map_close_all();
// Ends a session's map compression state when it is torn down.
void map_compress_deallocate(user_struct *session);
// A client's block edit (PACKET_MAP_MODIFY-shaped request); 0 when outside the map.
int modify_client_map(user_struct *session, const uint8_t *request, int quiet);
// A client's cuboid fill; 0 when the payload is shorter than 13 bytes.
int map_client_fill(user_struct *session, const uint8_t *request, int length);
// A client's compressed region upload.
void map_update_compressed_data(user_struct *session, const uint8_t *payload, int length);
void map_update_compressed_data_with_coordinates(user_struct *session, const uint8_t *buffer, int length, int x1,
                                                 int y1, int z1, int x2, int y2, int z2);
// Explodes the block at a cell.
void map_explosion(user_struct *session, int x, int y, int z);
// Advances all flows; every main-loop pass.
void map_flow_proc();
// 1 when the map allows projectiles (its `violence` flag).
int map_violence_allowed(map_struct *map);
// A projectile of block `projectile_block` hit the cell (x, y, z) of the session's map: ignored
// outside the map; an explosive block there explodes, otherwise a damaging projectile turns the
// cell into air through the client edit path with the server flag.
void map_projectile_block_hit(user_struct *session, int x, int y, int z, int projectile_block);
