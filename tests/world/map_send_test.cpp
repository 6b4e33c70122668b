// Map transmission: the send thread runs for real against in-process sessions; the queued
// frames are checked packet by packet and the stream is inflated and compared with the map.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../server/packet_test_support.h"
#include "core/thread.h"
#include "map_test_support.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"
#include "world/map_compress.h"
#include "world/map_internal.h"

namespace {

using packet_test::frame;

// Waits (without a time assertion) until the session's send has let go; false after a minute,
// which only a hung thread can take.
bool map_send_wait(user_struct *session) {
    for (int i = 0; i < 60000; i++) {
        if (map_compress_send(session, 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bytes frame_bytes(const packet_payload &packet) {
    bytes all = packet_test::packet_bytes(packet);
    return bytes(all.begin() + PACKET_HEADER_SIZE, all.end());
}

// Fills the block array with bytes that do not compress, so a send takes many steps.
void map_send_scramble(map_struct *map) {
    uint32_t state = 12345;
    for (uint32_t i = 0; i < map->data_length; i++) {
        state = state * 1103515245u + 12345u;
        map->data[i] = static_cast<uint8_t>(1 + (state >> 16) % 255);
    }
}

// The frames after the set-up: the stream and the progress values between its pieces.
struct map_send_stream {
    bytes data;
    std::vector<int> progress;
    size_t largest_piece = 0;
    int pieces = 0;
    bool other_frames = false;
};

map_send_stream map_send_collect(const std::vector<frame> &frames, size_t first) {
    map_send_stream result;
    for (size_t i = first; i < frames.size(); i++) {
        const frame &f = frames[i];
        if (f.type == PACKET_MAP_TOTAL_DATA) {
            result.data.insert(result.data.end(), f.payload.begin(), f.payload.end());
            result.largest_piece = std::max(result.largest_piece, f.payload.size());
            result.pieces++;
        } else if (f.type == PACKET_MAP_LOADING && !f.payload.empty()) {
            result.progress.push_back(f.payload[0]);
            EXPECT_EQ(f.payload, frame_bytes(packet_map_loading(f.payload[0], "Loading the map..")));
        } else {
            result.other_frames = true;
        }
    }
    return result;
}

class MapSend : public MapTestDirectory {
  protected:
    void TearDown() override {
        for (int slot : {5, 6, 7})
            if (user[static_cast<size_t>(slot)].output_buffer != nullptr)
                packet_test::session_close(&user[static_cast<size_t>(slot)]);
        MapTestDirectory::TearDown();
    }

    static user_struct *open_on(int slot, map_struct *map) {
        user_struct *session = packet_test::session_open(slot, MODE_CONNECTING);
        session->map = map;
        return session;
    }
};

TEST_F(MapSend, SmallMapPacketSequenceAndStream) {
    map_struct *map = map_test_fill(0, "small.map", 16, 16, 16);
    user_struct *session = open_on(5, map);

    EXPECT_EQ(map_compress_send(session, 1), 0);
    ASSERT_TRUE(map_send_wait(session));
    EXPECT_EQ(session->compress_busy, 0);

    std::vector<frame> frames = packet_test::session_frames(session);
    ASSERT_GE(frames.size(), 7u);
    const bytes expected_head[] = {
        frame_bytes(packet_map_loading(0, "Loading the map..")),
        frame_bytes(packet_map_total_reset()),
        frame_bytes(packet_map_setup(16, 16, 16, 2)),
        frame_bytes(packet_move_player(1.5, 2.25, 3.0, 90.0, -12.5, 0)),
        frame_bytes(packet_map_properties(0, 0.5)),
    };
    const int expected_types[] = {PACKET_MAP_LOADING, PACKET_MAP_TOTAL_RESET, PACKET_MAP_SETUP,
                                  PACKET_MOVE_PLAYER, PACKET_MAP_PROPERTIES};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].type, expected_types[i]);
        EXPECT_EQ(frames[i].payload, expected_head[i]);
    }

    map_send_stream stream = map_send_collect(frames, 5);
    EXPECT_FALSE(stream.other_frames);
    EXPECT_EQ(stream.progress, std::vector<int>{255});
    EXPECT_LE(stream.largest_piece, 16384u);
    EXPECT_EQ(frames.back().type, PACKET_MAP_TOTAL_DATA); // 255 comes before the final output
    bool complete = false;
    bytes inflated = map_test_inflate(stream.data, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(inflated.size(), 4096u);
    EXPECT_EQ(inflated, bytes(map->data, map->data + map->data_length));

    EXPECT_EQ(d_map_compress_send[5].live, 0);
    EXPECT_EQ(d_map_compress_send[5].buffer, nullptr);
    EXPECT_TRUE(log_has("compress: Begin initialization; map [small.map] is 16x16x16 "));
    EXPECT_TRUE(log_has("compressed block size = 16384, total data size = 4096"));
    EXPECT_TRUE(log_has("* finish"));
    EXPECT_TRUE(log_has("Stream end"));
}

TEST_F(MapSend, ProgressRisesStrictlyOnALargeMap) {
    map_struct *map = map_test_fill(0, "large.map", 64, 64, 64);
    map_send_scramble(map);
    user_struct *session = open_on(5, map);

    (void)map_compress_send(session, 1);
    ASSERT_TRUE(map_send_wait(session));

    std::vector<frame> frames = packet_test::session_frames(session);
    ASSERT_GT(frames.size(), 5u);
    map_send_stream stream = map_send_collect(frames, 5);
    EXPECT_FALSE(stream.other_frames);
    ASSERT_FALSE(stream.progress.empty());
    for (size_t i = 1; i < stream.progress.size(); i++)
        EXPECT_GT(stream.progress[i], stream.progress[i - 1]);
    EXPECT_EQ(stream.progress.back(), 255);
    EXPECT_GT(stream.progress.size(), 10u);
    EXPECT_GT(stream.pieces, 10);
    EXPECT_LE(stream.largest_piece, 16384u);
    bool complete = false;
    bytes inflated = map_test_inflate(stream.data, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(inflated, bytes(map->data, map->data + map->data_length));
}

TEST_F(MapSend, SessionLeavingMidSendEndsTheThreadAndTheSlotCanSendAgain) {
    map_struct *big = map_test_fill(0, "big.map", 256, 256, 64);
    map_send_scramble(big);
    map_struct *small = map_test_fill(1, "small.map", 16, 16, 16);
    user_struct *session = open_on(5, big);

    (void)map_compress_send(session, 1);
    // Let some of the stream go out, then the player leaves.
    semaphore_struct *guard = &user_mutex_write[4];
    for (;;) {
        semaphore_wait(guard);
        int queued = session->output_length;
        semaphore_release(guard);
        if (queued > 100000 || map_compress_send(session, 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    __atomic_store_n(&session->current_mode, static_cast<int32_t>(MODE_DISCONNECTING), __ATOMIC_RELEASE);
    ASSERT_TRUE(map_send_wait(session));
    EXPECT_TRUE(log_has("user died!"));
    EXPECT_EQ(d_map_compress_send[5].live, 0);
    EXPECT_EQ(d_map_compress_send[5].buffer, nullptr);
    // Nothing is queued for a leaving session: the stream stopped short of the map.
    map_send_stream partial = map_send_collect(packet_test::session_frames(session), 5);
    bool complete = true;
    (void)map_test_inflate(partial.data, &complete);
    EXPECT_FALSE(complete);

    // A new login into the same slot gets a whole new stream.
    session->output_length = 0;
    session->current_mode = MODE_CONNECTING;
    session->map = small;
    (void)map_compress_send(session, 1);
    ASSERT_TRUE(map_send_wait(session));
    map_send_stream stream = map_send_collect(packet_test::session_frames(session), 5);
    bytes inflated = map_test_inflate(stream.data, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(inflated, bytes(small->data, small->data + small->data_length));
}

TEST_F(MapSend, TwoSessionsGetIndependentStreams) {
    map_struct *first = map_test_fill(0, "first.map", 64, 64, 32);
    map_send_scramble(first);
    map_struct *second = map_test_fill(1, "second.map", 32, 16, 48);
    user_struct *a = open_on(6, first);
    user_struct *b = open_on(7, second);

    (void)map_compress_send(a, 1);
    (void)map_compress_send(b, 1);
    ASSERT_TRUE(map_send_wait(a));
    ASSERT_TRUE(map_send_wait(b));

    struct check {
        user_struct *session;
        map_struct *map;
    };
    for (const check &c : {check{a, first}, check{b, second}}) {
        SCOPED_TRACE(c.map->file);
        std::vector<frame> frames = packet_test::session_frames(c.session);
        ASSERT_GT(frames.size(), 5u);
        EXPECT_EQ(frames[2].payload, frame_bytes(packet_map_setup(c.map->dimension_x, c.map->dimension_y,
                                                                  c.map->dimension_z, c.map->sealevel)));
        map_send_stream stream = map_send_collect(frames, 5);
        EXPECT_FALSE(stream.other_frames);
        bool complete = false;
        bytes inflated = map_test_inflate(stream.data, &complete);
        EXPECT_TRUE(complete);
        EXPECT_EQ(inflated, bytes(c.map->data, c.map->data + c.map->data_length));
    }
}

TEST_F(MapSend, SwitchingMapsAbandonsTheOldSend) {
    map_struct *big = map_test_fill(0, "big.map", 256, 256, 64);
    map_send_scramble(big);
    map_struct *other = map_test_fill(1, "other.map", 16, 16, 16);
    user_struct *session = open_on(5, big);

    (void)map_compress_send(session, 1);
    int players = 0, sending = 0;
    __atomic_store_n(&session->map, other, __ATOMIC_RELEASE);
    ASSERT_TRUE(map_send_wait(session));
    EXPECT_TRUE(log_has("user died!"));
    map_sessions_count(big, &players, &sending);
    EXPECT_EQ(sending, 0);
}

TEST_F(MapSend, SendingCountsForTheMapItReads) {
    map_struct *map = map_test_fill(0, "read.map", 16, 16, 16);
    map_struct *other = map_test_fill(1, "other.map", 16, 16, 16);
    user_struct *session = open_on(5, other);
    d_map_compress_send[5].map = map;
    session->compress_busy = 1; // as while a thread runs
    int players = 0, sending = 0;
    map_sessions_count(map, &players, &sending);
    EXPECT_EQ(players, 0);
    EXPECT_EQ(sending, 1);
    EXPECT_EQ(map_load_file(0, "read.map"), 0); // a reload would free what the send reads
    EXPECT_EQ(map->data != nullptr, true);
    session->compress_busy = 0;
    d_map_compress_send[5].map = nullptr;
}

TEST_F(MapSend, DeallocateEndsALeftOverStream) {
    map_struct *map = map_test_fill(0, "left.map", 16, 16, 16);
    user_struct *session = open_on(5, map);
    d_map_compress_send[5].map = map;
    EXPECT_EQ(map_compress_send_internal(session, 1), 0); // initialised, never streamed
    EXPECT_EQ(d_map_compress_send[5].live, 1);
    map_compress_deallocate(session);
    EXPECT_EQ(d_map_compress_send[5].live, 0);
    EXPECT_EQ(d_map_compress_send[5].buffer, nullptr);
    EXPECT_TRUE(log_has("Deallocated!"));
    log_reset();
    map_compress_deallocate(session); // nothing left: silent
    EXPECT_FALSE(log_has("Deallocated!"));
}

} // namespace
