// Snapshots of a map's block array for the threads that save and deliver maps.
//
// A snapshot is the block array exactly as it was at the moment it was taken, copied by a
// worker while the main loop goes on editing the map. The copy goes region by region; before
// the main loop writes into a region the worker has not reached yet, it copies that region
// into the snapshot itself (copy on write), so later edits never reach the snapshot and the
// worker never reads a cell while the main loop writes it. Every write into a block array
// therefore announces itself first: map_get_block_pointer does so for the cell it returns,
// map_cells_touch for a run of cells, map_cells_touch_box for a box.
#pragma once

#include <cstdint>
#include <memory>

struct map_struct;
struct map_snapshot;

// Bytes per copy-on-write region: the most the main loop copies before one write, and the
// most it waits for the worker's lock.
constexpr uint64_t MAP_SNAPSHOT_REGION = 64 * 1024;

// A snapshot of the map's block array as it is now, shared with every other user of the same
// version of the map (map_struct::data_version). A new one is copied by a worker of its own.
// nullptr when the map has no block array. Main thread. Each snapshot taken is given back with
// map_snapshot_release once its user is done with the cells.
std::shared_ptr<map_snapshot> map_snapshot_take(map_struct *map);
// Waits until the copy is complete; the cells (length in *length), or nullptr when the copy
// was abandoned because the map's block array went away first. Any thread.
const uint8_t *map_snapshot_wait(map_snapshot *snapshot, uint64_t *length);
// The map version the snapshot holds.
uint64_t map_snapshot_version(const map_snapshot *snapshot);
// Gives back one map_snapshot_take; the last one frees the copy on the calling thread (workers
// release, so the main loop never pays for returning a large copy). Any thread.
void map_snapshot_release(const std::shared_ptr<map_snapshot> &snapshot);

// Before the main loop writes `length` cells from `offset` of the map's block array. Main thread.
void map_cells_touch(map_struct *map, uint64_t offset, uint64_t length);
// Before the main loop writes the cells of the inclusive box (clipped to the map). Main thread.
void map_cells_touch_box(map_struct *map, int x1, int y1, int z1, int x2, int y2, int z2);
// Before the map's block array is freed or replaced: copies still running from it are
// abandoned (their users see a failed snapshot) and never touch the array again. Main thread.
void map_snapshot_detach(map_struct *map);
// Number of snapshot copies of the map still running (tests and diagnostics). Main thread.
int map_snapshot_copies(const map_struct *map);

// Allocates `length` bytes for a block array or a copy of one, backed by large pages where the
// system offers them (a 192 MiB map then costs a hundred page faults instead of fifty
// thousand). Freed with map_blocks_free. nullptr when memory is short.
uint8_t *map_blocks_alloc(uint64_t length);
void map_blocks_free(uint8_t *blocks, uint64_t length);
// Asks for large pages under a freshly allocated, not yet written block array (the tracked
// allocation of a map): the same saving when the array is first filled. Harmless when refused.
void map_blocks_advise(uint8_t *blocks, uint64_t length);
