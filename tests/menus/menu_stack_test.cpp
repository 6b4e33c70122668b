// The menu stack: push, pop, the redraw rule, the dispatcher, clearing and response decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/easy.h"
#include "menu_test_support.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "server/process.h"

using namespace menu_test;

namespace {

// Which fake menu was called with which action, in order.
std::vector<std::string> trace;

// Each fake menu records its letter and the action number. The expectations show MENU_ANSWER as 2
// and MENU_REDRAW as 3.
int menu_a(user_struct *, int action) {
    trace.push_back("a" + std::to_string(action));
    return 1;
}
int menu_b(user_struct *, int action) {
    trace.push_back("b" + std::to_string(action));
    return 1;
}
// Pops itself on an answer.
int menu_pops(user_struct *session, int action) {
    trace.push_back("p" + std::to_string(action));
    if (action == MENU_ANSWER)
        (void)menu_stack_pop(session);
    return 1;
}
// A child that pops itself and answers its parent with (0, 7, 1) and a text.
int menu_child(user_struct *session, int action) {
    trace.push_back("c" + std::to_string(action));
    if (action != MENU_ANSWER)
        return 1;
    (void)menu_stack_pop(session);
    // Menu 0, name 7, value 1, flags 0, then the text "hi", in the order menu_command_parse reads
    // them.
    uint8_t answer[] = {0, 7, 1, 0, 'h', 'i'};
    session->menu_response = answer;
    session->menu_response_length = sizeof answer;
    (void)menu_proc(session, MENU_ANSWER);
    // answer is a local array, so the session's pointer to it is cleared before the array goes out
    // of scope.
    session->menu_response = nullptr;
    session->menu_response_length = 0;
    return 1;
}
// Clears the stack on an answer.
int menu_clears(user_struct *session, int action) {
    trace.push_back("x" + std::to_string(action));
    if (action == MENU_ANSWER)
        (void)menu_stack_clear(session);
    return 1;
}

class MenuStack : public MenuFixture {
  protected:
    void SetUp() override {
        MenuFixture::SetUp();
        trace.clear();
    }
    // The fixture player's stack, selected by its session index.
    menu_stack_struct &stack() { return menu_stack[static_cast<size_t>(s->index)]; }
};

// A reset frame with an empty payload. Clear, kill and the overflowing push all send this frame to
// close the client's menu.
const bytes empty_reset = {PACKET_MENU_RESET, 0, 0, 0};

TEST_F(MenuStack, PushOntoAnEmptyStackUsesLevelZero) {
    ASSERT_EQ(menu_stack_push(s, menu_a), 1);
    EXPECT_EQ(stack().depth, 0);
    EXPECT_EQ(stack().item[0].function, &menu_a);
    ASSERT_EQ(menu_stack_push(s, menu_b), 1);
    EXPECT_EQ(stack().depth, 1);
    EXPECT_EQ(stack().item[1].function, &menu_b);
    EXPECT_EQ(stack().redraw, 0);
    // Each push is logged with the level it takes.
    EXPECT_NE(log_text().find("menu_stack_push: 1 is "), std::string::npos);
    EXPECT_TRUE(trace.empty());
    // Pushing alone neither calls the menu nor sends anything.
    EXPECT_EQ(s->output_length, 0);
}

TEST_F(MenuStack, PopOfLevelZeroEmptiesWithoutRedrawOrPacket) {
    // A null block with size 16 gives an owned block. alloc_count returning to its baseline after
    // the pop shows the block was freed, and the pop returns the stack itself.
    ASSERT_NE(menu_stack_push_init(s, menu_a, nullptr, 16), nullptr);
    EXPECT_EQ(menu_stack_pop(s), &stack());
    EXPECT_EQ(stack().item[0].function, nullptr);
    EXPECT_EQ(stack().item[0].memory, nullptr);
    EXPECT_EQ(stack().item[0].memory_size, 0);
    EXPECT_EQ(stack().depth, 0);
    EXPECT_EQ(stack().redraw, 0);
    EXPECT_EQ(s->output_length, 0);
    EXPECT_EQ(alloc_count(), allocations);
    EXPECT_NE(log_text().find("menu_stack_pop: 0 is "), std::string::npos);
    // The empty stack takes a new menu at level 0 again.
    ASSERT_EQ(menu_stack_push(s, menu_b), 1);
    EXPECT_EQ(stack().depth, 0);
}

TEST_F(MenuStack, PopAboveZeroAsksForARedrawOfTheLevelBelow) {
    (void)menu_stack_push(s, menu_a);
    (void)menu_stack_push(s, menu_b);
    (void)menu_stack_pop(s);
    EXPECT_EQ(stack().depth, 0);
    // Popping from level 1 leaves level 0 on top with a redraw pending for it.
    EXPECT_EQ(stack().redraw, 1);
    EXPECT_EQ(stack().item[1].function, nullptr);
    // A push cancels the pending redraw.
    (void)menu_stack_push(s, menu_b);
    EXPECT_EQ(stack().redraw, 0);
}

TEST_F(MenuStack, TheThirtyThirdPushClearsTheStackAndStandsAlone) {
    // Fills every level, alternating two menus, each with its own 8-byte block.
    for (int i = 0; i < MENU_STACK_DEPTH; i++)
        ASSERT_NE(menu_stack_push_init(s, i % 2 ? menu_a : menu_b, nullptr, 8), nullptr);
    EXPECT_EQ(stack().depth, MENU_STACK_DEPTH - 1);
    EXPECT_EQ(s->output_length, 0);

    // One push past the last level clears the stack: its blocks are freed, the empty reset is
    // sent, an error is logged, and the new menu is placed alone at level 0.
    void *memory = menu_stack_push_init(s, menu_pops, nullptr, 4);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(stack().depth, 0);
    EXPECT_EQ(stack().redraw, 0);
    EXPECT_EQ(stack().item[0].function, &menu_pops);
    EXPECT_EQ(stack().item[0].memory, memory);
    for (int i = 1; i < MENU_STACK_DEPTH; i++) {
        EXPECT_EQ(stack().item[static_cast<size_t>(i)].function, nullptr) << i;
        EXPECT_EQ(stack().item[static_cast<size_t>(i)].memory, nullptr) << i;
    }
    // Only the new menu's block is left.
    EXPECT_EQ(alloc_count(), allocations + 1);
    EXPECT_EQ(frames_sent(s), std::vector<bytes>{empty_reset});
    std::string log = log_text();
    EXPECT_NE(log.find("ERROR   "), std::string::npos);
    EXPECT_NE(log.find("menu_stack_push: out of menu space"), std::string::npos);
    // The new menu reaches level 0 through menu_stack_set, which logs the level.
    EXPECT_NE(log.find("menu_stack_set: 0 is "), std::string::npos);
}

TEST_F(MenuStack, PushWithMemoryOwnsAFreshBlockOrBorrowsTheCallers) {
    // A null block with size 100 gives a fresh, zero-filled block that the stack owns; memory_size
    // records its size.
    auto *fresh = static_cast<uint8_t *>(menu_stack_push_init(s, menu_a, nullptr, 100));
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(fresh[i], 0) << i;
    EXPECT_EQ(stack().item[0].memory_size, 100);
    EXPECT_EQ(menu_get_current_stack_item_memory(s), fresh);
    EXPECT_EQ(alloc_count(), allocations + 1);

    uint8_t callers[8] = {1, 2, 3};
    EXPECT_EQ(menu_stack_push_init(s, menu_b, callers, 8), callers);
    // A caller's block is borrowed: memory_size stays 0, and pop does not free it.
    EXPECT_EQ(stack().item[1].memory_size, 0);
    EXPECT_EQ(menu_get_current_stack_item_memory(s), callers);
    (void)menu_stack_pop(s);
    EXPECT_EQ(callers[0], 1); // the caller's block is left alone
    EXPECT_EQ(alloc_count(), allocations + 1);
    // The pop hands the top memory back to the level below.
    EXPECT_EQ(menu_get_current_stack_item_memory(s), fresh);
    (void)menu_stack_pop(s);
    EXPECT_EQ(alloc_count(), allocations);
    EXPECT_EQ(menu_get_current_stack_item_memory(s), nullptr);
}

TEST_F(MenuStack, ASizeOfZeroStillGivesAnOwnedBlockThatIsReleased) {
    // Size 0 still allocates, and its nonzero memory_size lets pop free it.
    ASSERT_NE(menu_stack_push_init(s, menu_a, nullptr, 0), nullptr);
    EXPECT_NE(stack().item[0].memory_size, 0);
    (void)menu_stack_pop(s);
    EXPECT_EQ(alloc_count(), allocations);
}

TEST_F(MenuStack, AnswersGoToTheMenuOnTopOnly) {
    (void)menu_stack_push(s, menu_a);
    (void)menu_stack_push(s, menu_b);
    // Only the top menu, b, is called; a below it is not.
    EXPECT_EQ(menu_proc(s, MENU_ANSWER), 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"b2"}));
    EXPECT_NE(log_text().find("menu_proc: 1 is "), std::string::npos);
}

TEST_F(MenuStack, AMenuThatPopsItselfHasItsParentRedrawnOnce) {
    (void)menu_stack_push(s, menu_a);
    (void)menu_stack_push(s, menu_pops);
    (void)menu_proc(s, MENU_ANSWER);
    // After the answer, menu_proc finds the redraw left pending by the pop and redraws a once,
    // then clears the flag. That redraw is logged with the text DrAW.
    EXPECT_EQ(trace, (std::vector<std::string>{"p2", "a3"}));
    EXPECT_EQ(stack().redraw, 0);
    EXPECT_NE(log_text().find("DrAW"), std::string::npos);
}

TEST_F(MenuStack, PopAndRedrawCascadeThroughSeveralLevels) {
    (void)menu_stack_push(s, menu_a);
    (void)menu_stack_push(s, menu_pops);
    (void)menu_stack_push(s, menu_pops);
    (void)menu_proc(s, MENU_ANSWER);
    // The middle menu is redrawn (action 3) and does not pop on a redraw.
    EXPECT_EQ(trace, (std::vector<std::string>{"p2", "p3"}));
    // Only a menu_pops that answers pops itself, so the cascade stops at the middle level and a is
    // never called.
    EXPECT_EQ(stack().depth, 1);
}

TEST_F(MenuStack, AChildAnswersItsParentThenTheParentIsRedrawnOnce) {
    (void)menu_stack_push(s, menu_recorder);
    (void)menu_stack_push(s, menu_child);
    // The child ignores these four bytes; the parent sees only the child's own answer.
    answer({9, 9, 9, 9});
    EXPECT_EQ(trace, (std::vector<std::string>{"c2"}));
    // One answer forwarded by the child, then one redraw caused by the child's pop.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].action, MENU_ANSWER);
    EXPECT_EQ(recorded[0].menu, 0);
    EXPECT_EQ(recorded[0].name, 7);
    EXPECT_EQ(recorded[0].value, 1);
    EXPECT_EQ(recorded[0].flags, 0);
    EXPECT_EQ(recorded[0].text, "hi");
    EXPECT_EQ(recorded[1].action, MENU_REDRAW);
    EXPECT_EQ(stack().redraw, 0);
    EXPECT_EQ(stack().depth, 0);
}

TEST_F(MenuStack, AMenuThatClearsTheStackCausesNothingFurther) {
    (void)menu_stack_push(s, menu_a);
    (void)menu_stack_push(s, menu_clears);
    (void)menu_proc(s, MENU_ANSWER);
    // Clearing inside an answer leaves no redraw pending and nothing on top, so a is not called.
    EXPECT_EQ(trace, (std::vector<std::string>{"x2"}));
    EXPECT_EQ(stack().item[0].function, nullptr);
    EXPECT_EQ(frames_sent(s), std::vector<bytes>{empty_reset});
}

TEST_F(MenuStack, AnAnswerWithNoMenuOpenIsDropped) {
    // With nothing on the stack there is no menu to call, so menu_proc returns 0 and logs it.
    EXPECT_EQ(menu_proc(s, MENU_ANSWER), 0);
    EXPECT_NE(log_text().find("Menu pointer is null"), std::string::npos);
    EXPECT_EQ(s->output_length, 0);
}

TEST_F(MenuStack, ClearReleasesEveryLevelAndClosesTheClientMenu) {
    (void)menu_stack_push_init(s, menu_a, nullptr, 10);
    (void)menu_stack_push_init(s, menu_b, nullptr, 20);
    (void)menu_stack_pop(s);
    (void)menu_stack_push_init(s, menu_b, nullptr, 30);
    // The levels were pushed, popped and pushed again, so blocks from all three pushes are
    // involved. Clear frees every owned block, zeroes every item, resets depth and redraw, and
    // sends the empty reset.
    EXPECT_EQ(menu_stack_clear(s), 1);
    for (const menu_stack_item &item : stack().item) {
        EXPECT_EQ(item.function, nullptr);
        EXPECT_EQ(item.memory, nullptr);
        EXPECT_EQ(item.memory_size, 0);
    }
    EXPECT_EQ(stack().depth, 0);
    EXPECT_EQ(stack().redraw, 0);
    EXPECT_EQ(alloc_count(), allocations);
    EXPECT_EQ(frames_sent(s), std::vector<bytes>{empty_reset});
    EXPECT_NE(log_text().find("menu_stack_clear"), std::string::npos);
}

TEST_F(MenuStack, ClearRefusesAnIndexOutsideTheTable) {
    (void)menu_stack_push(s, menu_a);
    // Each of these indices is refused without touching the fixture's stack.
    for (int index : {-1, 255, 1000}) {
        user_struct stranger{};
        stranger.index = index;
        EXPECT_EQ(menu_stack_clear(&stranger), 0);
        EXPECT_NE(log_text().find("menu_stack_clear: invalid user id: " + std::to_string(index)),
                  std::string::npos);
    }
    EXPECT_EQ(stack().item[0].function, &menu_a);
    EXPECT_EQ(s->output_length, 0);
    // The other stack functions refuse such a session as well.
    user_struct stranger{};
    // USER_MAX, one past the last index, is refused by every stack function, and clear also
    // refuses a null session.
    stranger.index = USER_MAX;
    EXPECT_EQ(menu_stack_push(&stranger, menu_a), 0);
    EXPECT_EQ(menu_stack_push_init(&stranger, menu_a, nullptr, 4), nullptr);
    EXPECT_EQ(menu_stack_pop(&stranger), nullptr);
    EXPECT_EQ(menu_get_current_stack_item_memory(&stranger), nullptr);
    EXPECT_EQ(menu_proc(&stranger, MENU_ANSWER), 0);
    EXPECT_EQ(menu_stack_clear(nullptr), 0);
}

TEST_F(MenuStack, ClearOfAFreshlyAcceptedSlotSendsNothing) {
    // Before negotiation nothing may be sent; the stack is emptied all the same.
    (void)menu_stack_push_init(s, menu_a, nullptr, 10);
    // With an empty sendable set, clear still empties the stack but returns 0 and sends nothing.
    memset(s->sendable, 0, sizeof s->sendable);
    EXPECT_EQ(menu_stack_clear(s), 0);
    EXPECT_EQ(stack().item[0].function, nullptr);
    EXPECT_EQ(s->output_length, 0);
    // The unsent reset is not logged as a packet that was not to be sent.
    EXPECT_EQ(log_text().find("not to be sent"), std::string::npos);
    // Restores the default set for the rest of the fixture.
    set_default_sendable_packets(s->sendable);
}

TEST_F(MenuStack, KillClosesTheClientMenuButKeepsTheStack) {
    (void)menu_stack_push(s, menu_a);
    // Kill sends the empty reset and returns 1 but leaves the stack as it was, so a later redraw
    // still calls a.
    EXPECT_EQ(menu_kill(s), 1);
    EXPECT_EQ(frames_sent(s), std::vector<bytes>{empty_reset});
    EXPECT_EQ(stack().item[0].function, &menu_a);
    EXPECT_NE(log_text().find("menu killed"), std::string::npos);
    (void)menu_proc(s, MENU_REDRAW);
    EXPECT_EQ(trace, (std::vector<std::string>{"a3"}));
}

TEST(MenuStackCheck, SetCheckTicksOnlyForOne) {
    // Only 1 yields 5; every other value tried, including 257, yields 0.
    EXPECT_EQ(menu_set_check(1), 5);
    EXPECT_EQ(menu_set_check(0), 0);
    EXPECT_EQ(menu_set_check(5), 0);
    EXPECT_EQ(menu_set_check(-1), 0);
    EXPECT_EQ(menu_set_check(257), 0);
}

TEST(MenuStackDraw, EmptyResetFormsAndTheFrame) {
    // (0, 0, 0, 3) closes like (0, 0, 0, 0); a size with a zero low byte also closes.
    EXPECT_EQ(frame_of(packet_menu_reset(0, 0, 0, 3)), (bytes{PACKET_MENU_RESET, 0, 0, 0}));
    EXPECT_EQ(frame_of(packet_menu_reset(0, 256, 0, 3)), (bytes{PACKET_MENU_RESET, 0, 0, 0}));
    // Width 40 is kept, giving all four payload bytes 0, 40, 10, 3.
    EXPECT_EQ(frame_of(packet_menu_reset(0, 40, 10, 3)), (bytes{PACKET_MENU_RESET, 0, 4, 0, 0, 40, 10, 3}));
}

// One decoding case: the payload, the four fields expected back with -1 for a missing one, the
// text, and the expected return, which is the count of text bytes.
struct parse_case {
    const char *label;
    bytes payload;
    int menu, name, value, flags;
    std::string text;
    int result;
};

class MenuStackParse : public MenuFixture {};

TEST_F(MenuStackParse, DecodesEveryLength) {
    static const parse_case cases[] = {
        {"empty", {}, -1, -1, -1, -1, "", 0},
        {"menu only", {200}, 200, -1, -1, -1, "", 0},
        {"menu and name", {1, 2}, 1, 2, -1, -1, "", 0},
        {"no flags", {1, 2, 3}, 1, 2, 3, -1, "", 0},
        {"exactly four", {255, 254, 253, 252}, 255, 254, 253, 252, "", 0},
        {"one text byte", {0, 0, 0, 0, 'x'}, 0, 0, 0, 0, "x", 1},
        {"text", {1, 9, 0, 0, 'a', 'b', 'c'}, 1, 9, 0, 0, "abc", 3},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.label);
        // The payload is copied to a heap block of exactly its size; an empty payload is passed as
        // a null pointer with length 0.
        uint8_t *copy = c.payload.empty() ? nullptr : new uint8_t[c.payload.size()];
        if (copy)
            memcpy(copy, c.payload.data(), c.payload.size());
        s->menu_response = copy;
        s->menu_response_length = static_cast<int32_t>(c.payload.size());
        // The fields start at 0, so the -1 results show that the parser writes them.
        int menu = 0, name = 0, value = 0, flags = 0;
        char text[MENU_TEXT_SIZE];
        // The text buffer starts with 16 'z' bytes, so an empty result shows that the parser wrote
        // the terminator.
        memset(text, 'z', 16);
        EXPECT_EQ(menu_command_parse(s, &menu, &name, &value, &flags, text, sizeof text), c.result);
        EXPECT_EQ(menu, c.menu);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(std::string(text), c.text);
        s->menu_response = nullptr;
        s->menu_response_length = 0;
        delete[] copy;
    }
}

TEST_F(MenuStackParse, NeverReadsOrWritesPastEitherBuffer) {
    // The largest payload a frame can carry into a small text buffer.
    std::vector<uint8_t> *payload = new std::vector<uint8_t>(PACKET_PAYLOAD_MAX, 'q');
    s->menu_response = payload->data();
    s->menu_response_length = PACKET_PAYLOAD_MAX;
    char small[8];
    int menu = 0;
    // Null out-pointers are skipped, and the first payload byte still lands in menu. The text is
    // cut to 7 characters plus the terminator, and the return counts those 7.
    EXPECT_EQ(menu_command_parse(s, &menu, nullptr, nullptr, nullptr, small, sizeof small), 7);
    EXPECT_EQ(std::string(small), "qqqqqqq");
    EXPECT_EQ(menu, 'q');
    // The whole text fits the handlers' 64 KiB buffer.
    std::vector<char> big(MENU_TEXT_SIZE);
    // With room for all of it, the return is the payload length minus the four field bytes.
    EXPECT_EQ(menu_command_parse(s, nullptr, nullptr, nullptr, nullptr, big.data(), big.size()),
              PACKET_PAYLOAD_MAX - 4);
    // A length without a payload, or a negative length, reads nothing.
    s->menu_response = nullptr;
    // A null payload with length 40 is read as empty: the fields are -1 and the return is 0.
    s->menu_response_length = 40;
    int name = 0;
    EXPECT_EQ(menu_command_parse(s, &menu, &name, nullptr, nullptr, small, sizeof small), 0);
    EXPECT_EQ(menu, -1);
    EXPECT_EQ(name, -1);
    s->menu_response = payload->data();
    // A negative length is treated the same way.
    s->menu_response_length = -3;
    EXPECT_EQ(menu_command_parse(s, &menu, nullptr, nullptr, nullptr, small, sizeof small), 0);
    EXPECT_EQ(menu, -1);
    s->menu_response = nullptr;
    s->menu_response_length = 0;
    delete payload;
}

// The client's packets reach the stack through the receive dispatch.
class MenuStackDispatch : public MenuFixture {
  protected:
    // Copies the payload to an exactly sized heap block, or passes null when it is empty, then
    // feeds it through process_packet, which must return 1.
    void receive(int type, const bytes &payload) {
        uint8_t *copy = payload.empty() ? nullptr : new uint8_t[payload.size()];
        if (copy)
            memcpy(copy, payload.data(), payload.size());
        EXPECT_EQ(process_packet(s, type, copy, static_cast<int>(payload.size())), 1);
        delete[] copy;
    }
};

TEST_F(MenuStackDispatch, ResizeStoresTheRaisedSizeAndRedrawsTheTop) {
    s->map = packet_test::map_stand_in(0);
    packet_set_available(s->receivable, PACKET_MENU_RESIZE);
    (void)menu_stack_push(s, menu_recorder);
    // A request of 40 by 10 is stored as 80 by 24, and the top menu is redrawn.
    receive(PACKET_MENU_RESIZE, {40, 10});
    EXPECT_EQ(s->menu_width, 80);
    EXPECT_EQ(s->menu_height, 24);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].action, MENU_REDRAW);
}

TEST_F(MenuStackDispatch, ResponsesReachTheTopMenuWithTheirBytes) {
    s->map = packet_test::map_stand_in(0);
    (void)menu_stack_push(s, menu_recorder);
    // Empty, two-byte and full responses each reach the recorder as one answer, with missing
    // fields decoded as -1.
    receive(PACKET_MENU_RESPONSE, {});
    receive(PACKET_MENU_RESPONSE, {3, 4});
    receive(PACKET_MENU_RESPONSE, {3, 4, 5, 6, 'o', 'k'});
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].name, -1);
    EXPECT_EQ(recorded[0].value, -1);
    EXPECT_EQ(recorded[1].menu, 3);
    EXPECT_EQ(recorded[1].name, 4);
    EXPECT_EQ(recorded[1].value, -1);
    EXPECT_EQ(recorded[2].flags, 6);
    EXPECT_EQ(recorded[2].text, "ok");
    for (const call &c : recorded)
        EXPECT_EQ(c.action, MENU_ANSWER);
    // The response pointer is cleared once dispatch is done.
    EXPECT_EQ(s->menu_response, nullptr);
}

} // namespace

namespace {

// The recorder is opened as level 0, then the yes/no dialog above it with 14 as the value it
// reports back.
TEST_F(MenuStackDispatch, AQuestionAnsweredByTheClientReachesItsOpener) {
    s->map = packet_test::map_stand_in(0);
    (void)menu_recorder(s, MENU_OPEN);
    recorded.clear();
    (void)menu_dialog_yesno(s, MENU_OPEN, "Load Area", "Load \"x\" instead of the currently loaded area?", 14);
    // The client answers the dialog with name 1 and value 1.
    receive(PACKET_MENU_RESPONSE, {0, 1, 1, 0});
    ASSERT_EQ(recorded.size(), 2u);
    // The recorder gets (0, 14, 1) as its raw answer, then a redraw once the dialog is gone.
    EXPECT_EQ(recorded[0].raw, (bytes{0, 14, 1}));
    EXPECT_EQ(recorded[1].action, MENU_REDRAW);
    EXPECT_EQ(s->menu_response, nullptr);
    EXPECT_EQ(s->menu_response_length, 0);
}

} // namespace
