// Flows: a block that spreads downhill and sideways like a liquid, a little on every pass of
// the main loop. map_flow_start, map_flow_initialize and map_flow_proc are declared with the
// map record (world/map.h). Main thread only.
#pragma once

#include <array>
#include <cstdint>

struct map_struct;

constexpr int FLOW_MAX = 32;               // flows running at once
constexpr int FLOW_QUEUE_MAX = 4096;       // cells waiting to spread, per flow
constexpr int FLOW_STEPS_PER_PASS = 128;   // spreads that made progress, per flow and pass
constexpr double FLOW_STEP_INTERVAL = 0.02; // seconds a flow rests after a pass that made progress

// One cell waiting in a flow's queue.
struct flow_cell {
    int16_t x, y, z;
};

// One flow. The queue is a ring: `count` cells from `first` on, oldest first.
struct flow_struct {
    int32_t active;    // 1 while the flow runs
    int32_t block;     // the block that flows
    map_struct *map;   // the map it runs on
    double next_time;  // earliest easy_time of its next advance
    int32_t count;     // cells waiting in `queue`
    int32_t uid;       // who started it; its changes are journalled for this uid
    int32_t first;     // ring position of the oldest waiting cell
    std::array<flow_cell, FLOW_QUEUE_MAX> queue;
};

// The flow table, zeroed at start-up. Owned by the main thread.
extern std::array<flow_struct, FLOW_MAX> flow_array;

// Empties every flow's queue; each active flow ends at its next advance.
void map_flow_kill();
