// Snapshots of block arrays: copied region by region by a worker, with copy on write by the
// main loop for the regions it edits before the worker gets there.
//
// Threads: the main loop takes snapshots, writes cells (after map_cells_touch) and detaches
// arrays it frees; the snapshot's copy worker and its users (the save and compression
// workers) read the copy. Everything a worker and the main loop share in a snapshot is guarded
// by the snapshot's lock, except the per-region `taken` marks, which are set under the lock and
// may be read without it (a mark once set never clears).
#include "world/map_snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/thread.h"
#include "world/map.h"

namespace {

constexpr uint64_t LARGE_PAGE = 2 * 1024 * 1024;

enum snapshot_state { SNAPSHOT_COPYING, SNAPSHOT_COMPLETE, SNAPSHOT_FAILED };

} // namespace

struct map_snapshot {
    std::mutex lock;
    std::condition_variable changed; // the copy completed or failed
    const map_struct *owner = nullptr;
    uint64_t version = 0;
    uint64_t length = 0;
    const uint8_t *source = nullptr;  // the live array while copying; nullptr once detached (lock)
    uint8_t *copy = nullptr;          // `length` bytes; freed by the last user (lock)
    int state = SNAPSHOT_COPYING;     // lock
    int users = 0;                    // map_snapshot_take calls not yet released (lock)
    std::vector<std::atomic<uint8_t>> taken; // per region: 1 once the snapshot holds it
    // Regions the main loop saved before writing them, until the worker moves them into `copy`
    // (lock). The main loop never writes into `copy` itself, so it never waits for the fresh
    // pages of the copy to be faulted in.
    std::vector<std::unique_ptr<uint8_t[]>> saved;
};

namespace {

using snapshot_pointer = std::shared_ptr<map_snapshot>;

// Snapshots of each map slot whose copy may still run, and the newest one (for sharing).
// Main thread only.
std::array<std::vector<snapshot_pointer>, MAP_MAX> snapshot_copying;
std::array<snapshot_pointer, MAP_MAX> snapshot_latest;

// The slot of a map of the map table; -1 for a map record outside it (a region being saved).
int snapshot_slot(const map_struct *map) {
    if (map == nullptr || map->id < 0 || map->id >= MAP_MAX || &map_array[map->id] != map)
        return -1;
    return map->id;
}

uint64_t snapshot_region_length(const map_snapshot &snapshot, uint64_t region) {
    return std::min(MAP_SNAPSHOT_REGION, snapshot.length - region * MAP_SNAPSHOT_REGION);
}

// The main loop is about to write the region: unless the snapshot holds it already, a copy of
// it is saved aside for the worker (64 KiB at most, under the lock).
void snapshot_region_take(map_snapshot &snapshot, uint64_t region) {
    if (snapshot.taken[region].load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(snapshot.lock);
    if (snapshot.state != SNAPSHOT_COPYING || snapshot.source == nullptr ||
        snapshot.taken[region].load(std::memory_order_relaxed))
        return;
    uint64_t start = region * MAP_SNAPSHOT_REGION, length = snapshot_region_length(snapshot, region);
    snapshot.saved[region] = std::make_unique<uint8_t[]>(length);
    memcpy(snapshot.saved[region].get(), snapshot.source + start, length);
    snapshot.taken[region].store(1, std::memory_order_release);
}

// The copy worker: every region in turn. The region's pages of the copy are faulted in first,
// outside the lock (only this thread writes the copy); under the lock it takes either the copy
// the main loop saved or the live cells, so the main loop waits at most one 64 KiB memcpy.
void *snapshot_copy_thread(void *argument) {
    auto *held = static_cast<snapshot_pointer *>(argument);
    map_snapshot &snapshot = **held;
    uint64_t regions = snapshot.taken.size();
    const long page = std::max(4096L, sysconf(_SC_PAGESIZE));
    bool abandoned = false;
    for (uint64_t region = 0; region < regions && !abandoned; region++) {
        uint64_t start = region * MAP_SNAPSHOT_REGION, length = snapshot_region_length(snapshot, region);
        uint8_t *target = snapshot.copy + start;
        for (uint64_t offset = 0; offset < length; offset += static_cast<uint64_t>(page))
            target[offset] = 0;
        std::lock_guard<std::mutex> guard(snapshot.lock);
        if (snapshot.saved[region] != nullptr) {
            memcpy(target, snapshot.saved[region].get(), length);
            snapshot.saved[region].reset();
        } else if (snapshot.source == nullptr) {
            abandoned = true;
        } else {
            memcpy(target, snapshot.source + start, length);
            snapshot.taken[region].store(1, std::memory_order_release);
        }
    }
    uint8_t *unused = nullptr;
    {
        std::lock_guard<std::mutex> guard(snapshot.lock);
        snapshot.state = abandoned ? SNAPSHOT_FAILED : SNAPSHOT_COMPLETE;
        snapshot.source = nullptr;
        for (auto &saved : snapshot.saved)
            saved.reset();
        // Every user gave up before the copy ended: nobody else will free it.
        if (snapshot.users == 0) {
            unused = snapshot.copy;
            snapshot.copy = nullptr;
        }
    }
    snapshot.changed.notify_all();
    map_blocks_free(unused, snapshot.length);
    delete held;
    return nullptr;
}

// Drops the finished copies from a slot's list (their workers no longer read the array).
void snapshot_copying_prune(std::vector<snapshot_pointer> &list) {
    std::erase_if(list, [](const snapshot_pointer &snapshot) {
        std::lock_guard<std::mutex> guard(snapshot->lock);
        return snapshot->state != SNAPSHOT_COPYING;
    });
}

} // namespace

uint8_t *map_blocks_alloc(uint64_t length) {
    if (length == 0)
        return nullptr;
    void *blocks = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (blocks == MAP_FAILED)
        return nullptr;
    if (length >= LARGE_PAGE)
        (void)madvise(blocks, length, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(blocks);
}

void map_blocks_free(uint8_t *blocks, uint64_t length) {
    if (blocks != nullptr && length > 0)
        munmap(blocks, length);
}

void map_blocks_advise(uint8_t *blocks, uint64_t length) {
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
    snapshot_pointer &latest = snapshot_latest[static_cast<size_t>(slot)];
    if (latest != nullptr && latest->owner == map && latest->version == map->data_version) {
        std::lock_guard<std::mutex> guard(latest->lock);
        if (latest->state != SNAPSHOT_FAILED && latest->users > 0 && latest->length == map->data_length) {
            latest->users++;
            return latest;
        }
    }
    auto snapshot = std::make_shared<map_snapshot>();
    snapshot->owner = map;
    snapshot->version = map->data_version;
    snapshot->length = map->data_length;
    snapshot->copy = map_blocks_alloc(snapshot->length);
    if (snapshot->copy == nullptr) {
        log_printf(nullptr, LOG_ERROR, "map_snapshot: no memory to copy the %u blocks of %s", map->data_length,
                   map->file);
        return nullptr;
    }
    snapshot->source = map->data;
    snapshot->users = 1;
    size_t regions = static_cast<size_t>((snapshot->length + MAP_SNAPSHOT_REGION - 1) / MAP_SNAPSHOT_REGION);
    snapshot->taken = std::vector<std::atomic<uint8_t>>(regions);
    snapshot->saved.resize(regions);
    std::vector<snapshot_pointer> &copying = snapshot_copying[static_cast<size_t>(slot)];
    snapshot_copying_prune(copying);
    copying.push_back(snapshot);
    latest = snapshot;
    (void)thread_create(snapshot_copy_thread, new snapshot_pointer(snapshot));
    return snapshot;
}

const uint8_t *map_snapshot_wait(map_snapshot *snapshot, uint64_t *length) {
    if (snapshot == nullptr)
        return nullptr;
    std::unique_lock<std::mutex> guard(snapshot->lock);
    snapshot->changed.wait(guard, [snapshot] { return snapshot->state != SNAPSHOT_COPYING; });
    if (snapshot->state != SNAPSHOT_COMPLETE || snapshot->copy == nullptr)
        return nullptr;
    if (length != nullptr)
        *length = snapshot->length;
    return snapshot->copy;
}

uint64_t map_snapshot_version(const map_snapshot *snapshot) {
    return snapshot != nullptr ? snapshot->version : 0;
}

void map_snapshot_release(const std::shared_ptr<map_snapshot> &snapshot) {
    if (snapshot == nullptr)
        return;
    uint8_t *copy = nullptr;
    uint64_t length = 0;
    {
        std::lock_guard<std::mutex> guard(snapshot->lock);
        if (snapshot->users > 0)
            snapshot->users--;
        // A copy still running keeps its buffer until it ends; its worker cannot free it, so the
        // last user who finds the copy ended does. Only the last user of a finished copy frees.
        if (snapshot->users == 0 && snapshot->state != SNAPSHOT_COPYING) {
            copy = snapshot->copy;
            length = snapshot->length;
            snapshot->copy = nullptr;
        }
    }
    map_blocks_free(copy, length);
}

void map_cells_touch(map_struct *map, uint64_t offset, uint64_t length) {
    int slot = snapshot_slot(map);
    if (slot < 0 || length == 0)
        return;
    std::vector<snapshot_pointer> &copying = snapshot_copying[static_cast<size_t>(slot)];
    if (copying.empty())
        return;
    for (const snapshot_pointer &snapshot : copying) {
        if (offset >= snapshot->length)
            continue;
        uint64_t last = std::min(offset + length, snapshot->length) - 1;
        for (uint64_t region = offset / MAP_SNAPSHOT_REGION; region <= last / MAP_SNAPSHOT_REGION; region++)
            snapshot_region_take(*snapshot, region);
    }
}

void map_cells_touch_box(map_struct *map, int x1, int y1, int z1, int x2, int y2, int z2) {
    int slot = snapshot_slot(map);
    if (slot < 0 || snapshot_copying[static_cast<size_t>(slot)].empty())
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
    std::vector<snapshot_pointer> &copying = snapshot_copying[static_cast<size_t>(slot)];
    for (const snapshot_pointer &snapshot : copying) {
        std::lock_guard<std::mutex> guard(snapshot->lock);
        if (snapshot->state == SNAPSHOT_COPYING)
            snapshot->source = nullptr; // the worker stops at its next region
    }
    copying.clear();
    snapshot_latest[static_cast<size_t>(slot)].reset();
}

int map_snapshot_copies(const map_struct *map) {
    int slot = snapshot_slot(map);
    if (slot < 0)
        return 0;
    std::vector<snapshot_pointer> &copying = snapshot_copying[static_cast<size_t>(slot)];
    snapshot_copying_prune(copying);
    return static_cast<int>(copying.size());
}
