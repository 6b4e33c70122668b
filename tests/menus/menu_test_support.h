// Shared fixture of the menu tests: an in-process session in the game, a captured debug log,
// the frames the session was sent, and a recording stand-in for an outer menu.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../server/packet_test_support.h"
#include "menus/menu_stack.h"
#include "server/packet.h"
#include "server/session.h"

namespace menu_test {

using bytes = std::vector<uint8_t>;

// One call of the recording menu: the action and the response it saw.
struct call {
    int action;
    int menu, name, value, flags;
    std::string text;
    int length; // menu_response_length during the call
    bytes raw;  // the response payload as the menu saw it
};

// Calls of `menu_recorder` since the last reset.
extern std::vector<call> recorded;
// A menu that records every call; on MENU_OPEN it pushes itself.
int menu_recorder(user_struct *session, int action);

// The whole frame of a packet (header included), for comparison with sent frames.
bytes frame_of(const packet_payload &packet);
// Every frame queued for the session, each with its header, in order.
std::vector<bytes> frames_sent(const user_struct *session);

class MenuFixture : public ::testing::Test {
  protected:
    user_struct *s = nullptr;
    FILE *log_file = nullptr;
    FILE *saved_log = nullptr;
    int saved_debug = 0;
    int saved_stdout = 0;
    int allocations = 0;

    void SetUp() override;
    void TearDown() override;

    // The log written since SetUp.
    std::string log_text();
    // Forgets what was sent so far.
    void output_reset();
    // Dispatches a response from the client through menu_proc, held in an exact-size heap copy
    // so that a read past its end is caught by the sanitizer.
    void answer(const bytes &payload);
};

} // namespace menu_test
