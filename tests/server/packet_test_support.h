// Sessions set up in-process for the packet tests: buffers, write guard and default type sets,
// and a reader for the frames queued in a session's output buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/packet.h"
#include "server/session.h"

struct map_struct;

namespace packet_test {

struct frame {
    int type;
    std::vector<uint8_t> payload;
};

// Clears slot `slot` and prepares it like an accepted connection in `mode`.
user_struct *session_open(int slot, int mode);
// Frees the slot's buffers and clears it.
void session_close(user_struct *session);
// Splits the session's queued output into frames; a torn frame fails the calling test.
std::vector<frame> session_frames(const user_struct *session);
// The whole frame of an encoded packet (header, fixed part, variable part).
std::vector<uint8_t> packet_bytes(const packet_payload &packet);
// A stand-in map reference for sessions that have logged in; the code under test only
// compares map references.
map_struct *map_stand_in(int which);

} // namespace packet_test
