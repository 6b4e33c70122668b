// The session table and its per-slot write guards.
#include "server/session.h"

std::array<user_struct, USER_MAX> user;
std::array<semaphore_struct, USER_MAX> user_mutex_write;

// Bounds-checked lookup: slot 0 is the console and 254 the last session, while -1 or 255 give
// nullptr.
user_struct *user_by_slot(int slot) {
    if (slot < 0 || slot >= USER_MAX)
        return nullptr;
    return &user[static_cast<size_t>(slot)];
}

const char *user_mode_name(int mode) {
    // MODE_FREE has no case, so a free slot (mode 0) is listed as "Undefined state!" like any
    // unknown value.
    switch (mode) {
    case MODE_AUTHENTICATING: return "Authenticating";
    case MODE_CONNECTING: return "Connecting";
    case MODE_CONNECTED: return "Connected";
    case MODE_DISCONNECTING: return "Disconnecting";
    case MODE_SWITCHING_MAP: return "Switching Map";
    default: return "Undefined state!";
    }
}

int user_mode_get(const user_struct *session) {
    // The acquire load pairs with the main thread's release store, so a reader that sees the new
    // mode also sees the writes made before it.
    return __atomic_load_n(&session->current_mode, __ATOMIC_ACQUIRE);
}

map_struct *user_map_get(const user_struct *session) {
    return __atomic_load_n(&session->map, __ATOMIC_ACQUIRE);
}

void user_map_set(user_struct *session, map_struct *map) {
    // Release store: what the main thread wrote before this call is visible to a thread that loads
    // the pointer with user_map_get.
    __atomic_store_n(&session->map, map, __ATOMIC_RELEASE);
}

int user_compress_busy(const user_struct *session) {
    return __atomic_load_n(&session->compress_busy, __ATOMIC_ACQUIRE);
}
