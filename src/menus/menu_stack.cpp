// The per-session menu stack and the dispatcher of menu answers.
#include "menus/menu_stack.h"

#include <cstring>

#include "core/easy.h"
#include "core/log.h"
#include "server/packet.h"

// Each session slot owns one stack here, found by the session's index. Nothing in this file resets
// `depth` to a valid level when a slot is reused; each function that reads a level first forces an
// out-of-range depth back to 0.
std::array<menu_stack_struct, USER_MAX> menu_stack;

namespace {

// The session's stack, or nullptr when its index is outside the table.
menu_stack_struct *menu_stack_of(const user_struct *session) {
    // A null session and an index outside 0 .. USER_MAX - 1 both give nullptr. Every public
    // function checks for this before it touches `menu_stack`.
    if (!session || session->index < 0 || session->index >= USER_MAX)
        return nullptr;
    return &menu_stack[static_cast<size_t>(session->index)];
}

// Function addresses are logged as plain hexadecimal.
unsigned long menu_address(menu_function function) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(function));
}

// Empties one level, releasing the memory the stack owns.
void menu_item_empty(menu_stack_item &item) {
    // Only memory the stack allocated has a non-zero `memory_size`. A caller's block, stored with
    // size 0, is never released here.
    if (item.memory_size != 0 && item.memory)
        _free(item.memory);
    // Resetting the whole item also clears `function`, which marks the level as empty for
    // menu_stack_push and menu_proc.
    item = menu_stack_item{};
}

// Empties every level of a stack without telling the client.
void menu_stack_empty(menu_stack_struct &stack) {
    for (menu_stack_item &item : stack.item)
        menu_item_empty(item);
    stack.depth = 0;
    stack.redraw = 0;
}

} // namespace

// The stack is emptied even when no reset packet can be sent, so a new session never inherits a
// previous occupant's levels.
int menu_stack_clear(user_struct *session) {
    menu_stack_struct *stack = menu_stack_of(session);
    if (!stack) {
        log_printf(nullptr, LOG_ERROR, "menu_stack_clear: invalid user id: %i",
                   session ? session->index : -1);
        return 0;
    }
    menu_stack_empty(*stack);
    log_printf(session, LOG_DEBUG, "menu_stack_clear");
    // A slot that has only just been accepted has not agreed on its packet types yet and shows
    // no menu: there is nothing to close.
    if (!packet_is_sendable(PACKET_MENU_RESET, session->sendable))
        return 0;
    return packet_send(session, packet_menu_reset(0, 0, 0, 0));
}

int menu_stack_push(user_struct *session, menu_function function) {
    menu_stack_struct *stack = menu_stack_of(session);
    if (!stack) {
        log_printf(nullptr, LOG_ERROR, "menu_stack_push: invalid user id: %i", session ? session->index : -1);
        return 0;
    }
    // A depth of MENU_STACK_DEPTH - 1 already occupies the last level, so a push there cannot grow
    // the stack. Instead the stack restarts with the new handler alone at level 0.
    if (stack->depth < 0 || stack->depth >= MENU_STACK_DEPTH - 1) {
        log_printf(session, LOG_ERROR, "menu_stack_push: out of menu space");
        (void)menu_stack_clear(session);
        stack->item[0].function = function;
        stack->depth = 0;
        stack->redraw = 0;
        log_printf(session, LOG_DEBUG, "menu_stack_set: %i is %lx", 0, menu_address(function));
        return 1;
    }
    // An empty top level is reused rather than skipped. On a fresh stack (depth 0, no function)
    // the first push lands on level 0. The second push finds a function there and moves to level
    // 1.
    if (stack->item[static_cast<size_t>(stack->depth)].function)
        stack->depth++;
    stack->item[static_cast<size_t>(stack->depth)].function = function;
    // A push cancels any redraw a pop had requested, because the new handler draws itself when it
    // opens.
    stack->redraw = 0;
    log_printf(session, LOG_DEBUG, "menu_stack_push: %i is %lx", stack->depth, menu_address(function));
    return 1;
}

void *menu_stack_push_init(user_struct *session, menu_function function, void *memory, int size) {
    // A push onto a full stack clears it first. A caller's block that a level of this stack owns
    // (a parent menu's memory handed to its child) would be released with it: the new level
    // keeps a copy of its own instead.
    void *kept = nullptr;
    int32_t kept_size = 0;
    menu_stack_struct *full = menu_stack_of(session);
    // The scan runs only when this push will clear the stack, and only for a block the stack
    // itself owns (size > 0). A caller's own block survives the clear untouched.
    if (memory && full && (full->depth < 0 || full->depth >= MENU_STACK_DEPTH - 1)) {
        for (const menu_stack_item &level : full->item) {
            if (level.memory != memory || level.memory_size <= 0)
                continue;
            kept = EASY_MALLOC(static_cast<size_t>(level.memory_size));
            if (!kept) {
                log_printf(session, LOG_ERROR, "menu_stack_push_init: out of memory for %i bytes",
                           level.memory_size);
                return nullptr;
            }
            memcpy(kept, memory, static_cast<size_t>(level.memory_size));
            kept_size = level.memory_size;
            break;
        }
    }
    // The copy is released if the push fails. That can only happen for an invalid session, which
    // the first lookup already rules out.
    if (!menu_stack_push(session, function)) {
        if (kept)
            _free(kept);
        return nullptr;
    }
    menu_stack_struct *stack = menu_stack_of(session);
    menu_stack_item &item = stack->item[static_cast<size_t>(stack->depth)];
    // Stack-owned memory still attached to the reused level is released before the new block
    // replaces it.
    if (item.memory_size != 0 && item.memory)
        _free(item.memory);
    item.memory = nullptr;
    item.memory_size = 0;
    if (kept) {
        item.memory = kept;
        item.memory_size = kept_size;
        return kept;
    }
    if (memory) {
        // `memory_size` stays 0, so the caller keeps ownership and the stack never frees this
        // block.
        item.memory = memory;
        return memory;
    }
    // A block of 0 bytes still gets one byte, so that the level owns (and later releases) it.
    size_t length = size > 0 ? static_cast<size_t>(size) : 1;
    void *block = EASY_MALLOC(length);
    if (!block) {
        log_printf(session, LOG_ERROR, "menu_stack_push_init: out of memory for %zu bytes", length);
        return nullptr;
    }
    memset(block, 0, length);
    item.memory = block;
    // Recording the size is what makes menu_item_empty release this block when the level is popped
    // or cleared.
    item.memory_size = static_cast<int32_t>(length);
    return block;
}

menu_stack_struct *menu_stack_pop(user_struct *session) {
    menu_stack_struct *stack = menu_stack_of(session);
    if (!stack) {
        log_printf(nullptr, LOG_ERROR, "menu_stack_pop: invalid user id: %i", session ? session->index : -1);
        return nullptr;
    }
    if (stack->depth < 0 || stack->depth >= MENU_STACK_DEPTH)
        stack->depth = 0;
    // The top level is emptied even at depth 0, so popping the last menu leaves an empty level 0.
    menu_stack_item &item = stack->item[static_cast<size_t>(stack->depth)];
    log_printf(session, LOG_DEBUG, "menu_stack_pop: %i is %lx", stack->depth, menu_address(item.function));
    menu_item_empty(item);
    // The redraw is requested only when a level remains below. Popping level 0 therefore leaves
    // `redraw` at 0, and menu_proc stops after the current handler.
    if (stack->depth > 0) {
        stack->redraw = 1;
        stack->depth--;
    }
    return stack;
}

void *menu_get_current_stack_item_memory(user_struct *session) {
    menu_stack_struct *stack = menu_stack_of(session);
    if (!stack || stack->depth < 0 || stack->depth >= MENU_STACK_DEPTH)
        return nullptr;
    return stack->item[static_cast<size_t>(stack->depth)].memory;
}

int menu_proc(user_struct *session, int action) {
    menu_stack_struct *stack = menu_stack_of(session);
    if (!stack) {
        log_printf(nullptr, LOG_ERROR, "menu_proc: invalid user id: %i", session ? session->index : -1);
        return 0;
    }
    // A handler that pops itself sets `redraw`. The loop then calls whatever is now on top with
    // MENU_REDRAW, and keeps going while each redraw pops again. The loop ends at the first
    // handler that leaves `redraw` clear, or at an empty level.
    for (;;) {
        if (stack->depth < 0 || stack->depth >= MENU_STACK_DEPTH)
            stack->depth = 0;
        menu_function function = stack->item[static_cast<size_t>(stack->depth)].function;
        log_printf(session, LOG_DEBUG, "menu_proc: %i is %lx", stack->depth, menu_address(function));
        if (!function) {
            log_printf(session, LOG_DEBUG, "Menu pointer is null");
            return 0;
        }
        (void)function(session, action);
        if (stack->redraw == 0)
            return 1;
        stack->redraw = 0;
        log_printf(session, LOG_DEBUG, "DrAW");
        action = MENU_REDRAW;
    }
}

menu_response_struct menu_response_get(const user_struct *session) {
    // Each field starts at -1, so a missing byte stays distinguishable from a byte whose value is
    // 0.
    menu_response_struct response{-1, -1, -1, -1};
    if (!session || !session->menu_response || session->menu_response_length <= 0)
        return response;
    const uint8_t *payload = session->menu_response;
    int length = session->menu_response_length;
    if (length >= 1)
        response.menu = payload[0];
    if (length >= 2)
        response.name = payload[1];
    if (length >= 3)
        response.value = payload[2];
    if (length >= 4)
        response.flags = payload[3];
    return response;
}

int menu_command_parse(user_struct *session, int *menu, int *name, int *value, int *flags, char *text,
                       size_t text_size) {
    menu_response_struct response = menu_response_get(session);
    if (menu)
        *menu = response.menu;
    if (name)
        *name = response.name;
    if (value)
        *value = response.value;
    if (flags)
        *flags = response.flags;
    if (text && text_size > 0)
        text[0] = '\0';
    // Text exists only past the four header bytes. A response of four bytes or fewer yields the
    // header with an empty string.
    if (!session || !session->menu_response || session->menu_response_length <= 4 || !text || text_size == 0)
        return 0;
    size_t length = static_cast<size_t>(session->menu_response_length) - 4;
    // Example: a 10-byte response carries 6 text bytes. With text_size 4, only 3 are copied,
    // followed by the terminator at text[3].
    if (length > text_size - 1)
        length = text_size - 1;
    memcpy(text, session->menu_response + 4, length);
    text[length] = '\0';
    return static_cast<int>(length);
}

void menu_answer_opener(user_struct *session, const uint8_t *payload, int length) {
    if (!session)
        return;
    // The response currently being dispatched is saved and restored around the nested call. When
    // this runs from inside a handler, the outer menu_proc still sees its own answer afterwards.
    uint8_t *outer = session->menu_response;
    int32_t outer_length = session->menu_response_length;
    session->menu_response = const_cast<uint8_t *>(payload);
    session->menu_response_length = payload ? length : 0;
    (void)menu_proc(session, MENU_ANSWER);
    session->menu_response = outer;
    session->menu_response_length = outer_length;
}

int menu_kill(user_struct *session) {
    int result = packet_send(session, packet_menu_reset(0, 0, 0, 0));
    log_printf(session, LOG_DEBUG, "menu killed");
    return result;
}

int menu_set_check(int value) {
    return value == 1 ? 5 : 0;
}

int menu_draw_frame(user_struct *session, int width, int height, int style, const char *title) {
    // Only the reset packet's send result is returned. The title is sent regardless of how the
    // reset fared.
    int result = packet_send(session, packet_menu_reset(0, width, height, style));
    (void)packet_send(session, packet_menu_text(1, 255, 0, title));
    return result;
}
