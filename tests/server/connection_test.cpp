// Connections in-process: accept into a slot, health step, read and framing, write, release.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "commands/config.h"
#include "core/easy.h"
#include "server/event.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "server/socket.h"
#include "world/map.h"
#include "world/map_journal.h"

namespace {

int now_seconds() { return static_cast<int>(time(nullptr)); }

// Builds one frame as the tests expect it on the wire: a 2-byte little-endian type, a 2-byte
// little-endian payload length, then the payload. For example, type 0x0102 with payload {1,2,3}
// gives 02 01 03 00 01 02 03. Only the low 16 bits of the size are written, so payloads here stay
// under 65536 bytes.
std::vector<uint8_t> frame_bytes(int type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                               static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Copies what is queued but not yet written: output_length bytes starting at output_start, not at
// the start of output_buffer.
std::vector<uint8_t> queued(const user_struct &session) {
    const uint8_t *start = session.output_buffer + session.output_start;
    return std::vector<uint8_t>(start, start + session.output_length);
}

// A listener on an ephemeral loopback port serving as g_bind_socket, the session table reset,
// and one accepted session in slot 1 whose peer is `peer`.
class ServerConnection : public ::testing::Test {
  protected:
    // Per-test setup: initialises sockets, creates the write semaphores, swaps in a known config,
    // clears every slot and opens the listener.
    void SetUp() override {
        socket_initialize();
        // The flag is static because SetUp runs again for every test while the semaphores persist
        // for the process; TearDown never destroys them.
        static bool guards_created = false;
        if (!guards_created) {
            for (semaphore_struct &guard : user_mutex_write)
                semaphore_create(&guard, 1);
            guards_created = true;
        }
        // The global config is saved here and restored in TearDown, so the timeouts set below do
        // not leak into other test files.
        saved_config = config;
        config = config_struct{};
        config.connection_timeout = 1200;
        config.afk_timeout = 300;
        config.restart_deadtime = 1;
        // Every slot, including slot 0, is reset, so slot 1 is the lowest free slot when
        // accept_one runs.
        for (user_struct &entry : user)
            entry = user_struct{};
        // Port 0 lets the kernel pick a free port; getsockname below reads which one it chose, and
        // accept_one connects to it.
        g_bind_socket = socket_bind("127.0.0.1", 0);
        ASSERT_GE(g_bind_socket, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(g_bind_socket, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }

    void TearDown() override {
        // Live sockets are closed only for occupied slots with a positive descriptor;
        // user_deallocate then frees the slot's buffers before the slot is zeroed.
        for (int slot = 1; slot < USER_MAX; slot++) {
            user_struct &entry = user[static_cast<size_t>(slot)];
            if (entry.current_mode != MODE_FREE && entry.socket > 0)
                socket_close(entry.socket);
            user_deallocate(&entry);
            entry = user_struct{};
        }
        socket_close(peer);
        socket_listener_unbind();
        config = saved_config;
    }

    // Connects a peer and accepts it into the lowest free slot.
    user_struct *accept_one() {
        // A negative result means the connect failed, and the caller sees nullptr.
        peer = socket_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr);
        if (peer < 0)
            return nullptr;
        // Accepting is not synchronous with the connect, so setup is retried up to 2000 times with
        // 1 ms sleeps (about 2 s) until slot 1 leaves MODE_FREE.
        for (int i = 0; i < 2000 && user[1].current_mode == MODE_FREE; i++) {
            user_connection_setup();
            if (user[1].current_mode == MODE_FREE)
                usleep(1000);
        }
        return user[1].current_mode == MODE_FREE ? nullptr : &user[1];
    }

    // Everything the peer can read right now (waits briefly for the first byte).
    std::vector<uint8_t> peer_read(size_t want) {
        std::vector<uint8_t> bytes;
        // Each round blocks for one byte through socket_recv_all, then takes whatever else is
        // already waiting without blocking. It stops when a wait fails, and it can return more
        // than `want`, because one non-blocking recv takes up to 64 KiB.
        while (bytes.size() < want) {
            uint8_t chunk[65536];
            if (socket_recv_all(peer, chunk, 1, 5) != 1)
                break;
            bytes.push_back(chunk[0]);
            ssize_t more = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (more > 0)
                bytes.insert(bytes.end(), chunk, chunk + more);
        }
        return bytes;
    }

    config_struct saved_config{};
    int port = 0;
    // -1 marks that no peer is open; tests that close the peer themselves set it back to -1.
    int peer = -1;
};

int counting_event_calls = 0;
int counting_event_first = -1;
// Counts calls and remembers the first-call flag of the latest call, so tests can see when the
// write event ran and how it was told.
int counting_event(user_struct *, int first_call) {
    counting_event_calls++;
    counting_event_first = first_call;
    return 1;
}
int successor_event(user_struct *, int) { return 1; }
// Replaces the current handler from inside its own call, to check what event_proc does with the
// first-call mark afterwards.
int installing_event(user_struct *session, int) {
    user_set_write_event(session, successor_event);
    return 1;
}

} // namespace

TEST_F(ServerConnection, AcceptPreparesTheSlotAndQueuesTheTypeSet) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->index, 1);
    EXPECT_EQ(session->current_mode, MODE_CONNECTING);
    EXPECT_EQ(session->previous_mode, MODE_FREE);
    EXPECT_STREQ(session->ip_address, "127.0.0.1");
    // Only small buffers at first; file transfers and the undo log get theirs when used.
    EXPECT_EQ(session->input_capacity, INPUT_BUFFER_INITIAL);
    EXPECT_EQ(session->output_capacity, OUTPUT_BUFFER_INITIAL);
    EXPECT_NE(session->input_buffer, nullptr);
    EXPECT_EQ(session->file_data, nullptr);
    EXPECT_EQ(session->undo_buffer, nullptr);
    EXPECT_EQ(session->request_queue, nullptr);
    EXPECT_EQ(session->hitpoints, 100);
    EXPECT_EQ(session->max_hitpoints, 100);
    EXPECT_EQ(session->menu_width, 80);
    EXPECT_EQ(session->menu_height, 25);
    for (int32_t entry : session->ignore_list)
        ASSERT_EQ(entry, -1);
    // The accept time is stamped as traffic; a difference of up to one second allows for a clock
    // tick between accept and this check.
    EXPECT_LE(now_seconds() - session->last_traffic_time, 1);

    // The whole default type set, framed, waits in the output buffer.
    std::vector<uint8_t> expected{0x00, 0x00, 0x00, 0x20, 0xFF, 0xDF, 0xFF, 0x3B, 0xFF, 0xEC, 0x03};
    // The expected frame is the 4-byte header plus PACKET_SET_SIZE payload bytes. Payload bytes
    // after the listed ones are expected to be zero.
    expected.resize(4 + PACKET_SET_SIZE, 0);
    EXPECT_EQ(queued(*session), expected);

    // The queued type set is small enough that one write pass sends all of it. The pass returns
    // the mode unchanged and leaves output_length at 0.
    EXPECT_EQ(process_user_connection_write(session), MODE_CONNECTING);
    EXPECT_EQ(session->output_length, 0);
    EXPECT_EQ(peer_read(expected.size()), expected);
}

TEST_F(ServerConnection, FullTableTurnsTheConnectionAwayAtOnce) {
    // Marking every slot connected leaves no free slot for the next accept.
    for (int slot = 1; slot < USER_MAX; slot++)
        user[static_cast<size_t>(slot)].current_mode = MODE_CONNECTED;
    peer = socket_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr);
    ASSERT_GE(peer, 0);
    // Taken from the listener (so it does not stay readable), told and closed.
    for (int i = 0; i < 2000; i++) {
        user_connection_setup();
        // A zero-timeout poll on the listener returns 0 once no connection is pending, meaning
        // setup has taken it off the listener.
        pollfd entry{g_bind_socket, POLLIN, 0};
        if (poll(&entry, 1, 0) == 0)
            break;
        usleep(1000);
    }
    // The rejected connection was never stored: every slot still has socket 0.
    for (int slot = 1; slot < USER_MAX; slot++)
        ASSERT_EQ(user[static_cast<size_t>(slot)].socket, 0) << slot;
    const char text[] = "This server is full.  Come back later.";
    std::vector<uint8_t> payload{3, 0};
    // The payload is the two leading bytes followed by the message text without its terminating
    // NUL, hence sizeof minus 1.
    payload.insert(payload.end(), text, text + sizeof text - 1);
    std::vector<uint8_t> goodbye = frame_bytes(PACKET_DISCONNECT, payload);
    EXPECT_EQ(peer_read(goodbye.size()), goodbye);
    uint8_t more = 0;
    // -1 from socket_recv_all is taken as the server having closed the connection after the
    // goodbye frame.
    EXPECT_EQ(socket_recv_all(peer, &more, 1, 5), -1) << "closed after the goodbye";
    socket_close(peer);
    peer = -1;

    // Once a slot frees, the next connection is taken.
    user[7].current_mode = MODE_FREE;
    peer = socket_connect(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr);
    ASSERT_GE(peer, 0);
    for (int i = 0; i < 2000 && user[7].current_mode == MODE_FREE; i++) {
        user_connection_setup();
        if (user[7].current_mode == MODE_FREE)
            usleep(1000);
    }
    EXPECT_EQ(user[7].current_mode, MODE_CONNECTING);
    EXPECT_EQ(user[7].index, 7);
    // The other slots go back to MODE_FREE, so TearDown treats only slot 7 as a live connection.
    for (int slot = 1; slot < USER_MAX; slot++)
        if (slot != 7)
            user[static_cast<size_t>(slot)].current_mode = MODE_FREE;
}

TEST_F(ServerConnection, FramingDispatchesWholeFramesAndKeepsTheRest) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    // Dropping the queued type set makes queued() show only the ping answers.
    session->output_length = 0;

    std::vector<uint8_t> input = frame_bytes(PACKET_PING_REQUEST, {1, 2, 3});
    std::vector<uint8_t> second = frame_bytes(PACKET_PING_REQUEST, {});
    std::vector<uint8_t> partial = frame_bytes(PACKET_PING_REQUEST, {9, 9, 9, 9, 9});
    input.insert(input.end(), second.begin(), second.end());
    // The input is a 7-byte frame, a 4-byte empty frame and the first 6 of a 9-byte frame: 17
    // bytes. The two whole frames are answered, and the 6-byte tail must stay buffered.
    input.insert(input.end(), partial.begin(), partial.begin() + 6);
    memcpy(session->input_buffer, input.data(), input.size());
    session->input_length = static_cast<int32_t>(input.size());
    session->last_traffic_time = 0;

    // A readable flag of 0 makes the step parse only what is already buffered, without reading the
    // socket.
    EXPECT_EQ(process_user_connection_read(session, 0), 0);

    std::vector<uint8_t> answers = frame_bytes(PACKET_PING_RESPONSE, {1, 2, 3});
    std::vector<uint8_t> empty_answer = frame_bytes(PACKET_PING_RESPONSE, {});
    answers.insert(answers.end(), empty_answer.begin(), empty_answer.end());
    EXPECT_EQ(queued(*session), answers);
    // The leftover 6 bytes are moved to the front of input_buffer, so the next read appends after
    // them.
    ASSERT_EQ(session->input_length, 6);
    EXPECT_EQ(std::vector<uint8_t>(session->input_buffer, session->input_buffer + 6),
              std::vector<uint8_t>(partial.begin(), partial.begin() + 6));
    // Nothing was received in this step: parsing what was buffered is no sign of life.
    EXPECT_EQ(session->last_traffic_time, 0);
    process_user_connection_read(session, 1); // readable, but nothing has arrived
    EXPECT_EQ(session->last_traffic_time, 0);

    // The rest of the frame arrives from the socket and completes it.
    ASSERT_EQ(socket_send_all(peer, partial.data() + 6, static_cast<int>(partial.size() - 6), 5), 1);
    for (int i = 0; i < 2000 && session->input_length != 0; i++) {
        process_user_connection_read(session, 1);
        if (session->input_length != 0)
            usleep(1000);
    }
    EXPECT_EQ(session->input_length, 0);
    EXPECT_LE(now_seconds() - session->last_traffic_time, 1); // bytes arrived
    std::vector<uint8_t> last = frame_bytes(PACKET_PING_RESPONSE, {9, 9, 9, 9, 9});
    answers.insert(answers.end(), last.begin(), last.end());
    EXPECT_EQ(queued(*session), answers);
}

TEST_F(ServerConnection, EndOfStreamEndsTheSession) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    // The name set here appears in the disconnect message checked below.
    _strncpy(session->name, "alice", sizeof session->name);
    socket_close(peer);
    peer = -1;
    // A readable step that receives end-of-stream puts the session in MODE_DISCONNECTING and
    // discards anything still queued.
    process_user_connection_read(session, 1);
    EXPECT_EQ(session->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(session->output_length, 0);
    EXPECT_STREQ(session->disconnect_message, "alice has disconnected (recv): eof");

    // With nothing queued, the next health step releases the slot.
    EXPECT_EQ(process_user_connection_health(session), 0);
    EXPECT_EQ(session->current_mode, MODE_FREE);
    EXPECT_EQ(session->socket, 0);
    EXPECT_EQ(session->output_buffer, nullptr);
    EXPECT_EQ(session->input_buffer, nullptr);
    EXPECT_EQ(session->request_queue, nullptr);
}

TEST_F(ServerConnection, WriteMovesAtMostOneStepPerPass) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    // The user_mutex_write[0] lock is held around every process_send_raw_data call in these tests.
    std::vector<uint8_t> big(200000, 0x33);
    semaphore_wait(&user_mutex_write[0]);
    session->output_length = 0;
    process_send_raw_data(session, big.data(), static_cast<int>(big.size()));
    semaphore_release(&user_mutex_write[0]);
    // The buffer starts empty, so growth makes room for exactly 200000 bytes plus
    // OUTPUT_GROWTH_SLACK on top of the initial capacity.
    EXPECT_EQ(session->output_capacity, OUTPUT_BUFFER_INITIAL + 200000 + OUTPUT_GROWTH_SLACK);
    process_user_connection_write(session);
    // One pass sends at least one byte but no more than OUTPUT_STEP_MAX, so 200000 minus the step
    // is the lowest allowed remainder.
    EXPECT_GE(session->output_length, 200000 - OUTPUT_STEP_MAX);
    EXPECT_LT(session->output_length, 200000);
}

TEST_F(ServerConnection, SendErrorEndsTheSessionAndDropsTheOutput) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    _strncpy(session->name, "bob", sizeof session->name);
    // A reset connection: the peer closes with unread data, then the server writes.
    linger hard{1, 0};
    // SO_LINGER on with a zero timeout makes close reset the connection instead of ending it in
    // order; the 20 ms sleep lets the reset arrive.
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket_close(peer);
    peer = -1;
    usleep(20000);
    // The first sends after a reset may still succeed locally, so a byte is queued and written up
    // to 100 times until a send reports the error.
    for (int i = 0; i < 100 && session->current_mode != MODE_DISCONNECTING; i++) {
        uint8_t byte = 1;
        semaphore_wait(&user_mutex_write[0]);
        process_send_raw_data(session, &byte, 1);
        semaphore_release(&user_mutex_write[0]);
        process_user_connection_write(session);
    }
    EXPECT_EQ(session->current_mode, MODE_DISCONNECTING);
    EXPECT_EQ(session->output_length, 0);
    // rfind with position 0 checks only for the prefix; the text after it is the system's error
    // message.
    EXPECT_EQ(std::string(session->disconnect_message).rfind("bob has disconnected (send): ", 0), 0u)
        << session->disconnect_message;
}

TEST_F(ServerConnection, SilentSessionIsDroppedAfterThreeMinutes) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    _strncpy(session->name, "carol", sizeof session->name);
    // Going two seconds past UNRESPONSIVE_SECONDS keeps the check clear of the boundary at
    // one-second clock resolution.
    session->last_traffic_time = now_seconds() - UNRESPONSIVE_SECONDS - 2;
    EXPECT_EQ(process_user_connection_health(session), MODE_DISCONNECTING);
    EXPECT_EQ(session->output_length, 0);
    EXPECT_STREQ(session->disconnect_message, "Player carol is not responding, and has been disconnected.");
    // The goodbye discarded its output, so the following health step releases the slot and returns
    // 0, as after end-of-stream.
    EXPECT_EQ(process_user_connection_health(session), 0);
}

TEST_F(ServerConnection, InactivityDisconnectsAndForgetsTheActivity) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    _strncpy(session->name, "dave", sizeof session->name);
    // connection_timeout is 1200 from SetUp; being two seconds beyond it triggers the AFK
    // disconnect, not afk_timeout.
    session->last_activity_time = now_seconds() - config.connection_timeout - 2;
    process_user_connection_health(session);
    EXPECT_STREQ(session->disconnect_message, "Player dave was AFK for too long.");
    // The activity time is zeroed, so the same inactivity is not reported again on later steps.
    EXPECT_EQ(session->last_activity_time, 0);
}

TEST_F(ServerConnection, IdlePingGoesOnlyToPlayersInTheGame) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    session->output_length = 0;
    process_user_connection_health(session); // mode 2: no ping
    EXPECT_EQ(session->output_length, 0);

    session->current_mode = MODE_CONNECTED;
    int before = now_seconds();
    process_user_connection_health(session);
    // The idle ping is an empty frame, only the 4 header bytes.
    EXPECT_EQ(queued(*session), frame_bytes(PACKET_IDLE_PING, {}));
    // The next ping is scheduled at least IDLE_PING_SECONDS after this one, measured from a time
    // taken before the call.
    EXPECT_GE(session->next_ping_time, before + IDLE_PING_SECONDS);
    process_user_connection_health(session); // not due again yet
    // The length stays at 4 because no second ping was queued before next_ping_time.
    EXPECT_EQ(session->output_length, 4);
}

TEST_F(ServerConnection, WriteEventRunsOnlyOnceTheOutputHasDrained) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    counting_event_calls = 0;
    user_set_write_event(session, counting_event);

    // One byte over WRITE_EVENT_IDLE_BYTES is still too much queued output, so the handler must
    // not run.
    session->output_length = WRITE_EVENT_IDLE_BYTES + 1;
    event_proc(session);
    EXPECT_EQ(counting_event_calls, 0);

    session->output_length = WRITE_EVENT_IDLE_BYTES;
    event_proc(session);
    EXPECT_EQ(counting_event_calls, 1);
    // The first call after installing gets first_call 1, and event_proc then clears
    // write_handler_first, so the next call gets 0.
    EXPECT_EQ(counting_event_first, 1);
    EXPECT_EQ(session->write_handler_first, 0);
    event_proc(session);
    EXPECT_EQ(counting_event_calls, 2);
    EXPECT_EQ(counting_event_first, 0);

    // A successor installed by the event keeps the first-call mark.
    user_set_write_event(session, installing_event);
    event_proc(session);
    EXPECT_EQ(session->write_handler, &successor_event);
    // The successor is installed with its first-call mark set, so its own first run is flagged as
    // such.
    EXPECT_EQ(session->write_handler_first, 1);
}

TEST_F(ServerConnection, SendCompleteEndsTheLoadingAndAsksForTheEcho) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    session->output_length = 0;
    user_set_write_event(session, counting_event);
    // Clearing the mark makes the handler look as if it had already run, so the reset to 1 below
    // is observable.
    session->write_handler_first = 0;
    // With 1 as the second argument, a map-loading frame comes before the ping request carrying
    // 'U'; the write handler is removed and its mark reset.
    EXPECT_EQ(user_send_complete(session, 1), 1);
    std::vector<uint8_t> expected = frame_bytes(PACKET_MAP_LOADING, {});
    std::vector<uint8_t> ping = frame_bytes(PACKET_PING_REQUEST, {'U'});
    expected.insert(expected.end(), ping.begin(), ping.end());
    EXPECT_EQ(queued(*session), expected);
    EXPECT_EQ(session->write_handler, nullptr);
    EXPECT_EQ(session->write_handler_first, 1);

    session->output_length = 0;
    // With 0, only the ping request is queued.
    user_send_complete(session, 0);
    EXPECT_EQ(queued(*session), ping);
}

TEST_F(ServerConnection, AcceptedConnectionsSendSmallPacketsAtOnce) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ASSERT_EQ(getsockopt(session->socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
    // getsockopt reports a nonzero value when TCP_NODELAY is on for the accepted socket.
    EXPECT_NE(no_delay, 0);
}

TEST_F(ServerConnection, SessionMemoryGrowsOnlyWithWhatItUses) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    // A fresh connection holds a few kilobytes, not the limits of every buffer.
    const long long fresh = user_memory_held(session);
    EXPECT_LE(fresh, OUTPUT_BUFFER_INITIAL + INPUT_BUFFER_INITIAL);

    // Building grows the undo log record by record, 64 at a time.
    for (int i = 0; i < 10; i++)
        map_undo_log(session, i, 0, 0, 7);
    // Ten records fit in the first growth step, so capacity is exactly one UNDO_GROWTH_RECORDS
    // block.
    EXPECT_EQ(session->undo_capacity, UNDO_GROWTH_RECORDS);
    EXPECT_EQ(user_memory_held(session), fresh + UNDO_GROWTH_RECORDS * UNDO_RECORD_SIZE);

    // A large frame makes the input buffer large enough for it, no more.
    std::vector<uint8_t> big = frame_bytes(PACKET_PING_REQUEST, std::vector<uint8_t>(20000, 5));
    ASSERT_EQ(socket_send_all(peer, big.data(), static_cast<int>(big.size()), 5), 1);
    for (int i = 0; i < 2000 && session->input_capacity < static_cast<int>(big.size()); i++) {
        process_user_connection_read(session, 1);
        usleep(1000);
    }
    EXPECT_GE(session->input_capacity, static_cast<int>(big.size()));
    // The input buffer grows to fit the frame but to no more than twice its size.
    EXPECT_LE(session->input_capacity, 2 * static_cast<int>(big.size()));

    // A burst of output grows the output buffer; once it has drained, the buffer is small again.
    for (int i = 0; i < 2000 && session->input_length > 0; i++) {
        process_user_connection_read(session, 1);
        usleep(1000);
    }
    semaphore_wait(&user_mutex_write[0]);
    std::vector<uint8_t> burst(300000, 1);
    process_send_raw_data(session, burst.data(), static_cast<int>(burst.size()));
    semaphore_release(&user_mutex_write[0]);
    EXPECT_GT(session->output_capacity, 300000);
    // The peer discards what arrives each pass, so its receive buffer never fills and stalls the
    // server's sends.
    for (int i = 0; i < 5000 && session->output_length > 0; i++) {
        process_user_connection_write(session);
        uint8_t sink[65536];
        while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    EXPECT_EQ(session->output_length, 0);
    // Once drained, the output buffer shrinks back to its initial capacity.
    EXPECT_EQ(session->output_capacity, OUTPUT_BUFFER_INITIAL);
    EXPECT_EQ(session->request_queue, nullptr);
    EXPECT_EQ(session->file_data, nullptr);
}

TEST_F(ServerConnection, DrainingALongQueueMovesEachByteAtMostOnce) {
    user_struct *session = accept_one();
    ASSERT_NE(session, nullptr);
    // A client that let 8 MiB pile up reads again while small packets keep being queued (its
    // own ping answers): the drain must not move the rest of the queue on every send.
    constexpr int total = 8 << 20;
    // Pieces of 60000 bytes up to 8 MiB (8388608) give 140 pieces, 8400000 bytes, since the loop
    // stops only once the running total reaches 8 MiB.
    constexpr int piece = 60000;
    std::vector<uint8_t> expected;
    expected.reserve(static_cast<size_t>(total) * 2);
    auto queue_bytes = [&](int length, uint8_t seed) {
        // Each byte is seed plus seven times its position, truncated to 8 bits, so lost, repeated
        // or reordered bytes show up in the final comparison.
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        for (int i = 0; i < length; i++)
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);
        semaphore_wait(&user_mutex_write[0]);
        process_send_raw_data(session, bytes.data(), length);
        semaphore_release(&user_mutex_write[0]);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    };
    // The expected stream starts with what accept already queued, the type set, before the pieces
    // are appended.
    expected = queued(*session);
    for (int queued_bytes = 0; queued_bytes < total; queued_bytes += piece)
        queue_bytes(piece, static_cast<uint8_t>(queued_bytes));
    // The counter is read after queueing, so only bytes moved during the drain are counted.
    const uint64_t moved_before = process_output_bytes_moved();

    std::vector<uint8_t> received;
    received.reserve(expected.capacity());
    // Each step writes once, then queues another 100 bytes while more than a piece remains, so
    // small packets keep landing on a long queue that is only partly sent.
    for (int step = 0; step < 100000 && session->output_length > 0; step++) {
        process_user_connection_write(session);
        if (session->output_length > piece)
            queue_bytes(100, static_cast<uint8_t>(step));
        uint8_t sink[65536];
        ssize_t got;
        while ((got = recv(peer, sink, sizeof sink, MSG_DONTWAIT)) > 0)
            received.insert(received.end(), sink, sink + got);
    }
    // After the server side is empty, bytes can still be in flight, so the peer keeps reading for
    // about 2 s until it has the full expected length.
    for (int wait = 0; wait < 2000 && received.size() < expected.size(); wait++) {
        uint8_t sink[65536];
        ssize_t got = recv(peer, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0)
            received.insert(received.end(), sink, sink + got);
        else
            usleep(1000);
    }
    EXPECT_EQ(session->output_length, 0);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    // Moving the rest down after every 64 KiB sent would have moved hundreds of megabytes.
    EXPECT_LE(process_output_bytes_moved() - moved_before, static_cast<uint64_t>(total));
}
