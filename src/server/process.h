// Connections: output buffering, mode changes, write events and the packet receive dispatch.
#pragma once

#include <cstdint>

#include "server/session.h"

// Appends bytes to the session's output buffer, growing it when needed. The caller holds the
// session's write guard. A session whose queued output would pass server.output_limit is put
// into Disconnecting with its output dropped (it stopped reading). Any thread holding the guard.
void process_send_raw_data(user_struct *session, const uint8_t *data, int length);

// Changes current_mode, remembering previous_mode; every change is logged.
void user_mode_set(user_struct *session, int mode);

// Handles one complete frame received from a session: admission against the session's
// receivable set, activity tracking, then the type's handler. Payloads of any length are
// safe: short ones are dropped or read with their missing fields as documented per type.
// Main thread only. Returns 1.
int process_packet(user_struct *session, int type, const uint8_t *payload, int length);
