// The main loop's own clockwork: waking it from other threads and signal handlers, the time
// of its next due task, and the measurement of its passes (a histogram of pass times, the
// longest recent passes with what they spent their time on, the last minute's percentiles).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- Waking -----------------------------------------------------------------------------

// Creates the wake descriptor and records the calling thread as the main loop's thread.
// Start-up, before any other thread exists. 1 on success.
int loop_initialize();
// The descriptor the main loop waits on besides the sockets; -1 before loop_initialize.
int loop_wake_fd();
// Ends the main loop's current (or next) wait at once. Any thread; async-signal-safe.
void loop_wake();
// Empties the wake descriptor after the wait. Main thread.
void loop_wake_drain();
// 1 on the main loop's thread, and always before loop_initialize (in-process tests).
int loop_is_main_thread();
// Asks for a pass no later than `when` (easy_time seconds). Main thread; the request holds for
// the next wait only, so a subsystem with a timer asks again on every pass.
void loop_wake_at(double when);
// The earliest time asked for since the last call (a large value when none), and forgets it.
double loop_wake_take();

// ---- Pass measurement -------------------------------------------------------------------

// What a pass spends its time on. A pass's cause is the phase that took longest.
enum loop_phase {
    LOOP_PHASE_CONSOLE,   // console input and the commands typed there
    LOOP_PHASE_NPCS,      // NPC simulation
    LOOP_PHASE_FLOWS,     // flows
    LOOP_PHASE_PERIODIC,  // shutdown countdown and the other periodic tasks
    LOOP_PHASE_IDLE_HOOK, // the script hook run on every pass
    LOOP_PHASE_ANNOUNCE,  // preparing the server-list announcement
    LOOP_PHASE_MAP_SAVE,  // the periodic map save
    LOOP_PHASE_POSITIONS, // relaying player positions
    LOOP_PHASE_SESSIONS,  // health steps and the transfers they pace
    LOOP_PHASE_ACCEPT,    // accepting a connection
    LOOP_PHASE_INPUT,     // receiving and handling packets
    LOOP_PHASE_OUTPUT,    // sending queued output
    LOOP_PHASE_TAKEBACK,  // journal take-back results applied and sent
    LOOP_PHASE_COUNT,
};
// Name of a phase as shown by /lag and the warning ("map save", ...).
const char *loop_phase_name(int phase);

// Starts timing a pass. Main thread.
void loop_pass_begin();
// The pass goes on with `phase` from now on (the previous phase's time is booked).
void loop_phase_set(int phase);
// The time from here to loop_wait_end is waiting, not work.
void loop_wait_begin();
void loop_wait_end();
// Adds time spent in script hooks during this pass (shown beside the phase in a cause).
void loop_hook_time_add(double seconds);
// Ends the pass: books it in the histograms and the list of longest passes, and logs a WARNING
// naming the cause of a pass longer than LOOP_SLOW_PASS_SECONDS. Returns the pass's work time.
double loop_pass_end();
// Books one pass of `seconds` work with its cause (what loop_pass_end does with a measured pass;
// tests use it with made-up passes).
void loop_pass_record(double seconds, const char *cause);

constexpr double LOOP_SLOW_PASS_SECONDS = 0.1;
constexpr int LOOP_RECENT_SECONDS = 60; // the window of /lag's percentiles
constexpr int LOOP_LONGEST_KEPT = 8;    // longest recent passes kept with their cause
constexpr int LOOP_CAUSE_SIZE = 96;

// Cumulative histogram of pass work times since start-up, for export (Prometheus-style: each
// count is of passes at or below its bound, the last bound is infinite).
constexpr std::array<double, 16> LOOP_HISTOGRAM_BOUNDS = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
struct loop_histogram_struct {
    std::array<uint64_t, LOOP_HISTOGRAM_BOUNDS.size() + 1> cumulative; // last entry: +Inf (= count)
    uint64_t count;                                                    // passes measured
    double sum;                                                        // their total work time, seconds
    double max;                                                        // the longest, seconds
};
// A consistent copy of the histogram. Any thread.
void loop_histogram_get(loop_histogram_struct *out);

// One of the longest recent passes.
struct loop_slow_pass_struct {
    int64_t when;                // wall-clock seconds since 1970 when it ended
    double seconds;              // its work time
    char cause[LOOP_CAUSE_SIZE]; // "map save 734.1 ms", "input 120.0 ms (hooks 110.2 ms)"
};
// The last minute: median, 99th percentile and maximum pass time (seconds; 0 without passes),
// and the number of passes. Main thread or any thread.
struct loop_recent_struct {
    double p50, p99, max;
    uint64_t passes;
};
void loop_recent_get(loop_recent_struct *out);
// Every pass since start-up: the same figures with the 99.9th percentile.
struct loop_summary_struct {
    double p50, p99, p999, max;
    uint64_t passes;
};
void loop_summary_get(loop_summary_struct *out);
// The longest passes of the last minute, longest first; returns how many were written.
int loop_slowest_get(loop_slow_pass_struct *out, int capacity);
// Forgets every measurement (tests).
void loop_stats_reset();
