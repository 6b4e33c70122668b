// Snapshots of block arrays: read by workers straight from the live array, region by region,
// with copy on write by the main loop for the regions it edits before they are read.
//
// Threads: the main loop takes snapshots, writes cells (after map_cells_touch) and detaches
// arrays it frees; readers (save and compression workers) read regions. Everything the readers
// and the main loop share in a snapshot is guarded by the snapshot's lock, except the per-region
// `read` marks and `open`, which are set under the lock and may be read without it (a region
// mark once set never clears; `open` once cleared never sets again).
#include "world/map_snapshot.h"

#include "world/map_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <vector>

#include "core/log.h"
#include "world/map.h"

struct map_snapshot {
    std::mutex lock;
    const map_struct *owner = nullptr;
    uint64_t version = 0;
    uint64_t length = 0;
    const uint8_t *source = nullptr; // the live array; nullptr once detached or released (lock)
    std::atomic<bool> open{true};    // false once released or detached: the main loop forgets it
    // Per region: 1 once the reader has it or the main loop saved it aside, so the main loop
    // may write the region's live cells.
    std::vector<std::atomic<uint8_t>> kept;
    // Regions the main loop saved aside before writing them, until they are read (lock).
    std::vector<std::unique_ptr<uint8_t[]>> saved;
};

namespace {

using snapshot_pointer = std::shared_ptr<map_snapshot>;

// The snapshots of each map slot still being read. Main thread only.
std::array<std::vector<snapshot_pointer>, MAP_MAX> snapshot_open;

// The check of announcements (tests): per map slot, the cells as they were at the last check
// and which cells were announced since. Main thread only.
struct announce_check {
    std::vector<uint8_t> cells;
    std::vector<bool> announced;
};
bool announce_check_on = false;
std::array<announce_check, MAP_MAX> announce_checks;

// Starts a check of the map's block array from its cells as they are now.
void announce_check_begin(const map_struct *map, announce_check &check) {
    check.cells.assign(map->data, map->data + map->data_length);
    check.announced.assign(map->data_length, false);
}

void announce_check_mark(const map_struct *map, int slot, uint64_t offset, uint64_t length) {
    announce_check &check = announce_checks[static_cast<size_t>(slot)];
    if (map->data == nullptr)
        return;
    // The first announcement comes before the first write: the cells are still the old ones.
    if (check.cells.size() != map->data_length)
        announce_check_begin(map, check);
    uint64_t end = std::min<uint64_t>(offset + length, check.announced.size());
    for (uint64_t cell = offset; cell < end; cell++)
        check.announced[cell] = true;
}

// The slot of a map of the map table; -1 for a map record outside it (a region being saved).
int snapshot_slot(const map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX || &map_array[map->id] != map)
        return -1;
    return map->id;
}

uint64_t region_length(const map_snapshot &snapshot, uint64_t region) {
    return std::min(MAP_SNAPSHOT_REGION, snapshot.length - region * MAP_SNAPSHOT_REGION);
}

// The main loop is about to write the region: unless it was read already, its cells are saved
// aside for the reader (64 KiB at most, under the lock).
void region_keep(map_snapshot &snapshot, uint64_t region) {
    if (snapshot.kept[region].load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(snapshot.lock);
    if (snapshot.source == nullptr || snapshot.kept[region].load(std::memory_order_relaxed))
        return;
    uint64_t start = region * MAP_SNAPSHOT_REGION, length = region_length(snapshot, region);
    snapshot.saved[region] = std::make_unique<uint8_t[]>(length);
    memcpy(snapshot.saved[region].get(), snapshot.source + start, length);
    snapshot.kept[region].store(1, std::memory_order_release);
}

// Drops the snapshots nobody reads any more from a slot's list.
void snapshot_open_prune(std::vector<snapshot_pointer> &list) {
    std::erase_if(list, [](const snapshot_pointer &snapshot) {
        return !snapshot->open.load(std::memory_order_acquire);
    });
}

// Closes a snapshot: no more reads from the live array, nothing more kept. Any thread.
void snapshot_close(map_snapshot &snapshot) {
    std::vector<std::unique_ptr<uint8_t[]>> saved;
    {
        std::lock_guard<std::mutex> guard(snapshot.lock);
        snapshot.source = nullptr;
        snapshot.open.store(false, std::memory_order_release);
        saved.swap(snapshot.saved);
    }
}

} // namespace

void map_blocks_advise(uint8_t *blocks, uint64_t length) {
    constexpr uint64_t LARGE_PAGE = 2 * 1024 * 1024;
    if (blocks == nullptr || length < 2 * LARGE_PAGE)
        return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(blocks) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(blocks) + length) & ~(LARGE_PAGE - 1);
    if (end > start)
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

std::shared_ptr<map_snapshot> map_snapshot_take(map_struct *map) {
    int slot = snapshot_slot(map);
    if (slot < 0 || map->data == nullptr || map->data_length == 0)
        return nullptr;
    auto snapshot = std::make_shared<map_snapshot>();
    snapshot->owner = map;
    snapshot->version = map->data_version;
    snapshot->length = map->data_length;
    snapshot->source = map->data;
    size_t regions = static_cast<size_t>((snapshot->length + MAP_SNAPSHOT_REGION - 1) / MAP_SNAPSHOT_REGION);
    snapshot->kept = std::vector<std::atomic<uint8_t>>(regions);
    snapshot->saved.resize(regions);
    std::vector<snapshot_pointer> &list = snapshot_open[static_cast<size_t>(slot)];
    snapshot_open_prune(list);
    list.push_back(snapshot);
    return snapshot;
}

uint64_t map_snapshot_length(const map_snapshot *snapshot) {
    return snapshot != nullptr ? snapshot->length : 0;
}

uint64_t map_snapshot_version(const map_snapshot *snapshot) {
    return snapshot != nullptr ? snapshot->version : 0;
}

int map_snapshot_read(map_snapshot *snapshot, uint64_t offset, uint64_t length, uint8_t *out) {
    if (snapshot == nullptr || offset % MAP_SNAPSHOT_REGION != 0 || offset > snapshot->length ||
        length > snapshot->length - offset)
        return 0;
    uint64_t end = offset + length;
    if (end % MAP_SNAPSHOT_REGION != 0 && end != snapshot->length)
        return 0;
    for (uint64_t region = offset / MAP_SNAPSHOT_REGION; region * MAP_SNAPSHOT_REGION < end; region++) {
        uint64_t start = region * MAP_SNAPSHOT_REGION, size = region_length(*snapshot, region);
        uint8_t *target = out + (start - offset);
        {
            // One region per hold of the lock: the main loop waits at most one 64 KiB copy.
            std::lock_guard<std::mutex> guard(snapshot->lock);
            if (region < snapshot->saved.size() && snapshot->saved[region] != nullptr) {
                memcpy(target, snapshot->saved[region].get(), size);
                snapshot->saved[region].reset();
            } else if (snapshot->source == nullptr) {
                return 0; // detached: the array may be gone
            } else {
                memcpy(target, snapshot->source + start, size);
                snapshot->kept[region].store(1, std::memory_order_release);
            }
        }
    }
    return 1;
}

void map_snapshot_release(const std::shared_ptr<map_snapshot> &snapshot) {
    if (snapshot != nullptr)
        snapshot_close(*snapshot);
}

void map_cells_touch(map_struct *map, uint64_t offset, uint64_t length) {
    int slot = snapshot_slot(map);
    if (slot < 0 || length == 0)
        return;
    // The cells are about to change: a stream made of this version no longer shows the map.
    map_data_changed(map);
    if (announce_check_on)
        announce_check_mark(map, slot, offset, length);
    std::vector<snapshot_pointer> &list = snapshot_open[static_cast<size_t>(slot)];
    if (list.empty())
        return;
    bool closed = false;
    for (const snapshot_pointer &snapshot : list) {
        if (!snapshot->open.load(std::memory_order_acquire)) {
            closed = true;
            continue;
        }
        if (offset >= snapshot->length)
            continue;
        uint64_t last = std::min(offset + length, snapshot->length) - 1;
        for (uint64_t region = offset / MAP_SNAPSHOT_REGION; region <= last / MAP_SNAPSHOT_REGION; region++)
            region_keep(*snapshot, region);
    }
    if (closed)
        snapshot_open_prune(list);
}

void map_cells_touch_box(map_struct *map, int x1, int y1, int z1, int x2, int y2, int z2) {
    int slot = snapshot_slot(map);
    if (slot < 0)
        return;
    map_data_changed(map);
    if (snapshot_open[static_cast<size_t>(slot)].empty() && !announce_check_on)
        return;
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    if (z1 > z2)
        std::swap(z1, z2);
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    z1 = std::max(z1, 0);
    x2 = std::min(x2, map->dimension_x - 1);
    y2 = std::min(y2, map->dimension_y - 1);
    z2 = std::min(z2, map->dimension_z - 1);
    if (x1 > x2 || y1 > y2 || z1 > z2)
        return;
    uint64_t row = static_cast<uint64_t>(x2 - x1 + 1);
    for (int z = z1; z <= z2; z++)
        for (int y = y1; y <= y2; y++) {
            uint64_t offset = static_cast<uint64_t>(x1) +
                              static_cast<uint64_t>(map->dimension_x) *
                                  (static_cast<uint64_t>(y) +
                                   static_cast<uint64_t>(map->dimension_y) * static_cast<uint64_t>(z));
            map_cells_touch(map, offset, row);
        }
}

void map_snapshot_detach(map_struct *map) {
    int slot = snapshot_slot(map);
    if (slot < 0)
        return;
    std::vector<snapshot_pointer> &list = snapshot_open[static_cast<size_t>(slot)];
    for (const snapshot_pointer &snapshot : list)
        snapshot_close(*snapshot);
    list.clear();
    announce_checks[static_cast<size_t>(slot)] = announce_check{}; // a new array gets a new check
}

int map_snapshot_copies(const map_struct *map) {
    int slot = snapshot_slot(map);
    if (slot < 0)
        return 0;
    std::vector<snapshot_pointer> &list = snapshot_open[static_cast<size_t>(slot)];
    snapshot_open_prune(list);
    return static_cast<int>(list.size());
}

int map_snapshot_verify(map_struct *map) {
    int slot = snapshot_slot(map);
    if (slot < 0 || !announce_check_on || map->data == nullptr)
        return 0;
    announce_check &check = announce_checks[static_cast<size_t>(slot)];
    if (check.cells.size() != map->data_length) {
        announce_check_begin(map, check);
        return 0;
    }
    int found = 0;
    for (uint64_t cell = 0; cell < map->data_length; cell++) {
        if (map->data[cell] == check.cells[cell] || check.announced[cell])
            continue;
        if (found++ < 8)
            log_printf(nullptr, LOG_ERROR, "map_snapshot: unannounced write of cell %llu of %s",
                       static_cast<unsigned long long>(cell), map->file);
    }
    announce_check_begin(map, check);
    return found;
}

void map_snapshot_verify_set(int on) {
    announce_check_on = on != 0;
    for (announce_check &check : announce_checks)
        check = announce_check{};
}
