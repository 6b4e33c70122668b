// The per-session menu stack: the levels of nested menus, the dispatcher that hands client
// answers to the menu on top, and the redraw after a level is removed.
//
// A menu handler takes the session and an action and returns 1 or 0 (the dispatcher ignores
// the value). A handler may take further arguments after the action; only the code that opens
// the menu passes them (with MENU_OPEN), and the handler copies what it needs into its level
// memory, because the dispatcher later calls it with the session and the action alone. Any
// action other than the three below makes a handler return 1 without effect.
//
// Only the main thread touches the menu stacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "server/session.h"

enum menu_action {
    MENU_OPEN = 1,   // called by whoever opens the menu: push, fill the memory, draw
    MENU_ANSWER = 2, // a client response (or a child dialog's answer) for the menu on top
    MENU_REDRAW = 3, // draw again from the level memory
};

constexpr int MENU_STACK_DEPTH = 32;  // levels per session
constexpr int MENU_TEXT_SIZE = 65536; // text buffer handlers pass to menu_command_parse
constexpr int MENU_STYLE = 3;         // PACKET_MENU_RESET style of every menu but the question

using menu_function = int (*)(user_struct *session, int action);

// One level of a session's stack.
struct menu_stack_item {
    menu_function function; // the menu at this level; nullptr = empty level
    void *memory;           // the level's state
    int32_t memory_size;    // non-zero when the stack allocated `memory` and must release it
};

// One session's stack.
struct menu_stack_struct {
    std::array<menu_stack_item, MENU_STACK_DEPTH> item; // level 0 is the bottom
    int32_t depth;                                      // index of the level on top
    int32_t redraw;                                     // a pop asked for the new top to be redrawn
};

// One stack per session slot, indexed by the session's `index`.
extern std::array<menu_stack_struct, USER_MAX> menu_stack;

// A decoded PACKET_MENU_RESPONSE: each byte 0..255, or -1 when the payload was too short.
struct menu_response_struct {
    int menu;
    int name;
    int value;
    int flags;
};

// Empties the whole stack (releasing the memory it owns) and closes the menu on the client
// with the empty PACKET_MENU_RESET. Returns the send result; 0 when the session's index is
// outside 0..254 ("menu_stack_clear: invalid user id: %i"), and then nothing is cleared.
int menu_stack_clear(user_struct *session);
// Adds a level for `function` without memory. On a full stack the stack is cleared first and
// the handler becomes the only level. 1 = pushed, 0 = invalid session.
int menu_stack_push(user_struct *session, menu_function function);
// Pushes like menu_stack_push and attaches memory to the new level: the caller's block when
// given (the caller keeps it), else a fresh zero-filled block of `size` bytes owned by the
// stack. On a full stack, a caller's block that one of the stack's own levels owns is copied
// into a block owned by the new level, since clearing the stack releases the original.
// Returns the level's memory; nullptr for an invalid session or a failed allocation.
void *menu_stack_push_init(user_struct *session, menu_function function, void *memory, int size);
// Removes the level on top (releasing memory the stack owns) and, when a level remains below,
// asks the dispatcher to redraw it. Popping level 0 leaves the stack empty and sends nothing.
// Returns the session's stack entry, nullptr for an invalid session.
menu_stack_struct *menu_stack_pop(user_struct *session);
// The memory of the level on top, or nullptr.
void *menu_get_current_stack_item_memory(user_struct *session);
// The dispatcher: calls the handler on top with `action`, then redraws (action MENU_REDRAW)
// whatever is on top for as long as a pop has asked for it. 1 = a handler ran, 0 = no menu.
int menu_proc(user_struct *session, int action);
// Decodes the response being dispatched (`menu_response`, `menu_response_length`): the four
// bytes as 0..255 or -1 when missing, the text from offset 4 copied into `text` (at most
// text_size - 1 bytes, always terminated). Returns the number of text bytes copied.
int menu_command_parse(user_struct *session, int *menu, int *name, int *value, int *flags, char *text,
                       size_t text_size);
// The same without the text.
menu_response_struct menu_response_get(const user_struct *session);
// Closes the menu on the client (empty PACKET_MENU_RESET) and leaves the stack as it is.
// Returns the send result.
int menu_kill(user_struct *session);
// 5 (the "ticked" byte of PACKET_MENU_CHECK) for 1, else 0.
int menu_set_check(int value);
// Starts a drawing: PACKET_MENU_RESET (0, width, height, style), then the title as
// PACKET_MENU_TEXT (1, 255, 0, title). Returns the send result.
int menu_draw_frame(user_struct *session, int width, int height, int style, const char *title);

// Hands an answer of its own to the menu now on top (a child dialog that has popped itself
// answers its opener this way): dispatches `payload` as MENU_ANSWER, then restores the response
// that was being dispatched. The payload must live for the duration of the call.
void menu_answer_opener(user_struct *session, const uint8_t *payload, int length);
