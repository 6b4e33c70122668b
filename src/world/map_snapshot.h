// Snapshots of a map's block array for the threads that save and deliver maps.
//
// A snapshot is the block array exactly as it was at the moment it was taken. Nothing is
// copied when it is taken: its reader (a save or compression worker) reads the cells piece by
// piece straight from the live array while the main loop goes on editing the map. Before the
// main loop writes into a region the reader has not read yet, that region is saved aside
// (copy on write, at most 64 KiB per region, only for regions written during the read), and the
// reader gets the saved cells instead. So the reader sees the cells of one moment and never
// reads a cell while the main loop writes it. Every write into a block array therefore
// announces itself first: map_get_block_pointer does so for the cell it returns,
// map_cells_touch for a run of cells, map_cells_touch_box for a box.
#pragma once

#include <cstdint>
#include <memory>

struct map_struct;
struct map_snapshot;

// Bytes per copy-on-write region: the most the main loop copies before one write, and the
// most it waits for a reader holding the snapshot's lock.
constexpr uint64_t MAP_SNAPSHOT_REGION = 64 * 1024;

// A snapshot of the map's block array as it is now; nullptr when the map has no block array
// (or is no map of the map table). Main thread. Its readers give it back with
// map_snapshot_release once done.
std::shared_ptr<map_snapshot> map_snapshot_take(map_struct *map);
// The cell count and the map version (map_struct::data_version) the snapshot holds.
uint64_t map_snapshot_length(const map_snapshot *snapshot);
uint64_t map_snapshot_version(const map_snapshot *snapshot);
// Copies the snapshot's cells [offset, offset + length) to `out`. `offset` is a multiple of
// MAP_SNAPSHOT_REGION and the run ends on a region boundary or at the end of the array; each
// region is read at most once (once read, the main loop no longer keeps it). Several readers may
// read different regions at once. 1 done; 0 when the map's block array went away before the
// cells were read (nothing of a freed array is ever read). Any thread.
int map_snapshot_read(map_snapshot *snapshot, uint64_t offset, uint64_t length, uint8_t *out);
// The readers are done: the main loop stops keeping regions for the snapshot. Any thread.
void map_snapshot_release(const std::shared_ptr<map_snapshot> &snapshot);

// Before the main loop writes `length` cells from `offset` of the map's block array. Main thread.
void map_cells_touch(map_struct *map, uint64_t offset, uint64_t length);
// Before the main loop writes the cells of the inclusive box (clipped to the map). Main thread.
void map_cells_touch_box(map_struct *map, int x1, int y1, int z1, int x2, int y2, int z2);
// Before the map's block array is freed or replaced: snapshots still being read from it fail
// (their readers see 0) and never touch the array again. Main thread.
void map_snapshot_detach(map_struct *map);
// Number of snapshots of the map still being read (tests and diagnostics). Main thread.
int map_snapshot_copies(const map_struct *map);

// The check of announcements (tests): with map_snapshot_verify_set(1), every map remembers its
// cells as of the last check (or its first announcement) and which cells were announced since.
// map_snapshot_verify counts the cells changed since without an announcement (the first few
// logged at ERROR "map_snapshot: unannounced write of cell ...") and starts the next check from
// the cells as they are now; 0 when the map was not being checked yet. Main thread.
int map_snapshot_verify(map_struct *map);
void map_snapshot_verify_set(int on);

// Asks for large pages under a freshly allocated, not yet written block array (the tracked
// allocation of a map): a 192 MiB map then costs a hundred page faults instead of fifty
// thousand when it is first filled. Harmless when refused.
void map_blocks_advise(uint8_t *blocks, uint64_t length);
