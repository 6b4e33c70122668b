// Helpers shared by the map table and the map file code; not for other modules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct map_struct;

// 1 when every dimension is 1..limit and the cell count is at most MAP_CELLS_MAX; the count
// goes to *cells when given.
int map_dimensions_cells(int dimension_x, int dimension_y, int dimension_z, int limit, uint64_t *cells);
// Records that `data` (a block array) lies in a private mapping of `length` bytes from `start` of
// the file (device, inode); map_data_free then unmaps it instead of freeing it. Main thread.
void map_data_mapped(uint8_t *data, uint8_t *start, uint64_t length, dev_t device, ino_t inode);
// 1 when the open file is the file a loaded block array is mapped from: such a file must never
// be written in place (its unwritten cells are read from it). Main thread.
int map_data_file_mapped(int descriptor);
// Block arrays that are mappings of their files right now (tests and diagnostics). Main thread.
int map_data_mapped_count();
// Unmaps `data` when it is a recorded mapping: 1 unmapped, 0 not a mapping. Main thread.
int map_data_unmap(uint8_t *data);
// Gives the map's cells a new version (they changed or were replaced).
void map_data_changed(map_struct *map);
// Frees the block array (if any) and clears the pointer; snapshot copies of it stop first and
// its cached map stream is dropped.
void map_data_free(map_struct *map);
// Counts the sessions on `map` that are alive (mode neither free nor disconnecting) and those
// whose map send is still running (and so still reads the block array).
void map_sessions_count(const map_struct *map, int *players, int *sending);

struct user_struct;

// An inclusive box of cells.
struct map_box {
    int x1, y1, z1;
    int x2, y2, z2;
};

// Orders each axis of the box so that x1 <= x2, y1 <= y2, z1 <= z2.
void map_box_sort(map_box &box);
// Sorts the box and clips it to the map; 1 when cells remain, 0 when the box misses the map.
[[nodiscard]] int map_box_clip(const map_struct *map, map_box &box);

// Who receives a region sent in chunks.
enum map_region_audience {
    MAP_REGION_TO_SESSION = 0, // the one session
    MAP_REGION_TO_MAP = 1,     // every session on the map
};

// Sends the inclusive box (already inside the map) as PACKET_MAP_DATA chunks of at most
// chunk_x x chunk_y x chunk_z cells, z outermost, then x, then y. `refused_fill` selects the
// log line of a refused fill's resend instead of that of a region send. A chunk that does not
// compress into one packet goes again as 32-cube chunks; one whose compressor fails goes as
// single-cell PACKET_MAP_MODIFY packets.
void map_region_chunks_send(map_struct *map, user_struct *session, map_region_audience audience,
                            const map_box &box, int chunk_x, int chunk_y, int chunk_z, bool refused_fill);
// Sends every cell of the inclusive box (inside the map) as PACKET_MAP_MODIFY, x outermost,
// then y, then z.
void map_region_cells_send(map_struct *map, user_struct *session, map_region_audience audience,
                           const map_box &box);
// Sends one chunk (inside the map) of the box as PACKET_MAP_DATA: compressed in one call, as
// 32-cubes when it does not fit one packet, as single cells when the compressor fails.
void map_region_chunk_send(map_struct *map, user_struct *session, map_region_audience audience,
                           const map_box &box, const map_box &chunk, bool refused_fill);

// ---- Paced region work (map_region_jobs.cpp) ---------------------------------------------------

// Sends the box (clipped to the map) in chunks like map_region_chunks_send, paced: as much as
// a few milliseconds allow goes at once, the rest in the next main-loop passes; a box for one
// player goes on only while that player's output has drained. Dropped (logged) when too many
// boxes are being sent already.
void map_region_send_paced(map_struct *map, user_struct *session, map_region_audience audience,
                           const map_box &box, int chunk_x, int chunk_y, int chunk_z, bool refused_fill);
// The true contents of the box (clipped to the session's map) back to the session alone, in
// 32-cube chunks, paced.
void map_region_send_back(user_struct *session, const map_box &box);
// Starts applying a checked upload of the sorted box (inside the session's map): inflated,
// tested cell by cell and applied in slices, then broadcast; a refusal sends the true contents
// back to the uploader. The stream is copied. 1 started (and perhaps already done), -1 refused
// because the session's previous upload is still being applied, 0 out of memory.
int map_upload_start(user_struct *session, const char *form, bool buffer_form, const uint8_t *stream,
                     size_t stream_length, const map_box &box);

// ---- Fill limits (map_edit.cpp) -----------------------------------------------------------------

// 1 when the sorted box exceeds the fill limits of the session's rank on a normal map (the
// reason goes to `reason`), else 0. Area maps have no such limits.
[[nodiscard]] int map_box_over_limits(const user_struct *session, const map_struct *map, const map_box &box,
                                      char *reason, size_t reason_size);
