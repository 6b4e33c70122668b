// Connections: accepting into a slot, the per-pass health step, reading and framing the byte
// stream, flushing output, releasing a slot, and the periodic tasks of the main loop.
#pragma once

#include <cstdint>

#include "server/session.h"

constexpr int OUTPUT_STEP_MAX = 65536;          // bytes flushed per session per pass
constexpr double PARSE_SLICE_SECONDS = 0.003;   // parsing time per session per pass
constexpr int UNRESPONSIVE_SECONDS = 180;       // no traffic for this long ends a session
constexpr int IDLE_PING_SECONDS = 10;           // idle ping period for sessions in the game
constexpr int OUTPUT_GROWTH_SLACK = 131081;     // added beyond the need when the output grows

// Accepts one pending connection into the lowest free slot (mode 2) and sends it the
// available packet types. With no free slot the connection stays pending. Main thread.
void user_connection_setup();
// Per-pass housekeeping of one slot: time-outs, idle ping, the write-event pump, and the
// release of a finished session. Returns the mode afterwards (0 = slot free). Main thread.
int process_user_connection_health(user_struct *session);
// Receives what is available (when `readable`) and dispatches every complete frame, for at
// most 3 ms. Always 0. Main thread.
int process_user_connection_read(user_struct *session, int readable);
// Flushes at most 64 KiB of queued output under the session's write guard. Returns the mode,
// or 0 when the session has no output buffer. Main thread.
int process_user_connection_write(user_struct *session);
// Bytes queued in the session's output buffer, read under its write guard (the map
// compression thread may be appending). 0 without a buffer.
int user_output_pending(user_struct *session);
// Drops everything queued for the session, under its write guard.
void user_output_clear(user_struct *session);
// 0 when the last send found the socket full (the rest waits until poll reports it writable),
// else 1. Main thread.
int user_output_writable(const user_struct *session);
// 1 when at least one complete frame waits in the input buffer (parsing was cut short).
int user_input_frame_ready(const user_struct *session);
// Bytes of heap the session's buffers hold now (output, input, file, undo log, file request
// queue, upload). Main thread.
long long user_memory_held(const user_struct *session);
// Releases a session's buffers, waiting first until the map compression thread lets go.
void user_deallocate(user_struct *session);
// The periodic tasks: shutdown countdown, idle hook, announcement, map saving. Always 1.
int process_server_periodic();

// ---- Defined with the packet code -------------------------------------------------------

// Appends bytes to the session's output buffer, growing it when needed. The caller holds the
// session's write guard. A session whose queued output would pass server.output_limit is put
// into Disconnecting with its output dropped (it stopped reading). Any thread holding the guard.
void process_send_raw_data(user_struct *session, const uint8_t *data, int length);
// The queue has drained: the read offset goes back to the front and a buffer grown by a burst
// is replaced by a small one. Caller holds the write guard.
void process_output_drained(user_struct *session);
// Bytes moved inside output buffers so far (compaction and growth), for tests: draining a
// queue must cost time linear in its length.
uint64_t process_output_bytes_moved();
// Changes current_mode, remembering previous_mode, and logs the change.
void user_mode_set(user_struct *session, int mode);
// Handles one complete frame from the client. Always 1. Main thread.
int process_packet(user_struct *session, int type, const uint8_t *payload, int length);
