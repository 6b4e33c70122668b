// The session record: one entry of the session table per connected player, plus the console.
#pragma once

#include <array>
#include <cstdint>

#include "core/thread.h"

struct map_struct;
struct rank_struct;
struct file_request_struct;

constexpr int USER_MAX = 255;              // slots 0..254; slot 0 is the console session
constexpr int USER_NAME_SIZE = 48;
constexpr int USER_NAME_MAX = 24;          // longest login name ever stored
constexpr int PACKET_SET_SIZE = 8192;      // one bit per 16-bit packet type
constexpr int IO_BUFFER_SIZE = 131080;     // nominal output buffer size; largest input buffer
constexpr int FILE_DATA_SIZE = 131080;     // file transfer buffer (allocated one byte larger)
constexpr int UNDO_BUFFER_SIZE = 655340;   // largest per-session undo log
// A session's buffers start small and grow only as the session uses them, so an idle player
// costs a few kilobytes; the sizes above stay the limits.
constexpr int OUTPUT_BUFFER_INITIAL = 16384; // output buffer at accept, and after a large drain
constexpr int INPUT_BUFFER_INITIAL = 4096;   // input buffer at accept; grows up to IO_BUFFER_SIZE
constexpr int IGNORE_LIST_SIZE = 255;
constexpr int JOURNAL_RECORD_SIZE = 16;

// Per-session caps that keep one misbehaving client from exhausting the server's memory.
constexpr long long OUTPUT_CAP_DEFAULT = 64LL * 1024 * 1024; // queued output (server.output_limit)
constexpr long long UPLOAD_CAP = 64LL * 1024 * 1024;          // PACKET_BUFFER_APPEND upload

enum user_mode {
    MODE_FREE = 0,
    MODE_AUTHENTICATING = 1,
    MODE_CONNECTING = 2,
    MODE_CONNECTED = 3,
    MODE_DISCONNECTING = 4,
    MODE_SWITCHING_MAP = 5,
};

struct user_struct;
// A write event runs one step of a long transfer each time the output buffer has drained.
using write_event_function = int (*)(user_struct *session, int first_call);

struct user_struct {
    int32_t index;                        // own slot number 0..254
    char name[USER_NAME_SIZE];            // login name
    float position_x, position_y, position_z; // position in blocks
    float position_u, position_v;         // view angles as sent by the client
    int32_t uid;                          // user id, 0 = unregistered
    uint8_t color;                        // chat colour byte 1..16
    char rank_name[32];
    int32_t socket;                       // 1 for the console, 0 once closed
    int32_t current_mode;                 // written by the main thread with release ordering
                                          // (user_mode_set); the map send thread reads it
    int32_t previous_mode;
    char skin_name[32];
    int32_t skin_id;                      // texture id of the skin, -1 none
    int32_t banned;
    char chat_name[32];                   // nickname, empty = none
    uint8_t nicknames_hidden;
    int32_t last_traffic_time;            // last read step or successful send
    int32_t last_activity_time;           // last non-ping packet; 0 = not yet active
    int32_t next_ping_time;
    char ip_address[256];
    char error_message[256];              // why the last block edit was refused
    write_event_function write_handler;   // pending write event, nullptr when idle
    float last_sent_position[5];          // position and angles last relayed to others
    uint8_t journal_lookup[JOURNAL_RECORD_SIZE]; // last block inspection result
    rank_struct *rank_entry;
    int32_t write_handler_first;          // 1 until the current write event has run once
    uint8_t new_user;                     // 1 = registered by this login ("new")
    int32_t who_enabled;                  // block inspection mode

    // Output buffer: guarded by user_mutex_write[index - 1]; the compression thread appends.
    // The queued bytes are output_buffer[output_start .. output_start + output_length): a send
    // only advances output_start, and the bytes move down only when the dead space in front is
    // at least as large as what is left, so draining a large queue costs linear time.
    uint8_t *output_buffer;
    int32_t output_length; // bytes queued
    int32_t output_capacity;
    int32_t output_start; // offset of the first queued byte
    // Input buffer: main thread only; starts at INPUT_BUFFER_INITIAL, grows to IO_BUFFER_SIZE.
    uint8_t *input_buffer;
    int32_t input_length;
    int32_t input_capacity;

    uint8_t *file_data; // the file being sent; allocated while a file is sent
    int32_t file_data_size;
    int32_t file_size;
    int32_t file_sent;

    uint8_t receivable[PACKET_SET_SIZE];  // types accepted from the client
    uint8_t sendable[PACKET_SET_SIZE];    // types that may be sent to the client
    char disconnect_message[128];         // why the session ended, for the departure notice
    uint8_t request_active;               // file requests queued or being sent
    file_request_struct *request_queue;   // request_queue_capacity entries (at most FILE_REQUEST_MAX),
                                          // allocated when the first file is asked for
    int32_t compress_busy;                // set and cleared by the map compression thread: always
                                          // accessed with atomic loads and stores (acquire/release)
    int32_t output_overflow;              // queued output passed the cap; written under the write
                                          // guard, read atomically by the health step
    int32_t ignore_list[IGNORE_LIST_SIZE]; // ignored uids, -1 = empty
    int8_t rainbow_disabled;
    int32_t client_version;
    map_struct *map;
    uint8_t *menu_response;               // the menu answer being dispatched
    int32_t menu_response_length;
    int32_t afk;
    int32_t hitpoints;
    int32_t max_hitpoints;
    uint8_t *undo_buffer; // undo_capacity records, grown as edits are logged
    int32_t undo_capacity;
    int32_t undo_count;
    double last_block_dialog;             // easy_time of the last refused-edit dialog
    int32_t dead;
    int32_t last_connect_time;
    uint32_t blocks_placed;
    uint32_t blocks_removed;
    int32_t flow_pending;
    int32_t area_welcome_disabled;
    int32_t login_step;                   // step of the post-login transfer 0..4
    int32_t menu_width;
    int32_t menu_height;
    uint8_t *packet_buffer;               // client upload being assembled
    int32_t packet_buffer_length;
    int32_t packet_buffer_capacity;
    int32_t request_queue_capacity; // entries allocated in request_queue
    int32_t output_blocked;         // the last send found the socket full: wait for writability
    int32_t write_idle;             // the last write event step made no progress (it waits for
                                    // other work; the loop looks at it again now and then)
};

// The session table; cleared at start-up. Owned by the main thread.
extern std::array<user_struct, USER_MAX> user;
// One write guard per network slot: entry s - 1 guards the output buffer of slot s.
extern std::array<semaphore_struct, USER_MAX> user_mutex_write;

// Slot number -> session, or nullptr when out of range.
user_struct *user_by_slot(int slot);
// Name of a mode for listings ("Connected", "Undefined state!" ...).
const char *user_mode_name(int mode);

// Fields that the map send thread reads while the main thread may change them. The main thread
// writes them through these (release ordering); other threads read them with user_*_get.
// Reads on the main thread itself need no ordering.
int user_mode_get(const user_struct *session);
map_struct *user_map_get(const user_struct *session);
void user_map_set(user_struct *session, map_struct *map);
// compress_busy: set by the main thread before a send thread starts, cleared by that thread
// as the last thing it does with the session.
int user_compress_busy(const user_struct *session);
