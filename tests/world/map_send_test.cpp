// Map transfers: the compression worker runs for real and in-process sessions are stepped as
// the write event steps them; the queued frames are checked packet by packet and the stream
// is inflated and compared with the map.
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
#include "world/map_snapshot.h"

namespace {

using packet_test::frame;

// Steps the session's transfer (as its write event does) until it has ended; false after a
// minute, which only a hung worker can take.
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
    EXPECT_EQ(d_map_compress_send[5].stream, nullptr);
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

TEST_F(MapSend, SessionLeavingMidSendEndsTheTransferAndTheSlotCanSendAgain) {
    map_struct *big = map_test_fill(0, "big.map", 256, 256, 64);
    map_send_scramble(big);
    map_struct *small = map_test_fill(1, "small.map", 16, 16, 16);
    user_struct *session = open_on(5, big);

    (void)map_compress_send(session, 1);
    // Let some of the stream go out, then the player leaves.
    while (session->output_length < 100000 && !map_compress_send(session, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session->current_mode = MODE_DISCONNECTING;
    ASSERT_TRUE(map_send_wait(session));
    EXPECT_TRUE(log_has("user died!"));
    EXPECT_EQ(d_map_compress_send[5].live, 0);
    EXPECT_EQ(d_map_compress_send[5].stream, nullptr);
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
    map_sessions_count(big, &players, &sending);
    EXPECT_EQ(sending, 1);
    session->map = other;
    ASSERT_TRUE(map_send_wait(session));
    EXPECT_TRUE(log_has("user died!"));
    map_sessions_count(big, &players, &sending);
    EXPECT_EQ(sending, 0);
}

TEST_F(MapSend, AReloadIsRefusedWhileTheMapIsBeingSent) {
    map_struct *map = map_test_fill(0, "read.map", 16, 16, 16);
    map_struct *other = map_test_fill(1, "other.map", 16, 16, 16);
    user_struct *session = open_on(5, map);
    (void)map_compress_send(session, 1);
    session->map = other; // moved on, but the transfer has not noticed yet
    int players = 0, sending = 0;
    map_sessions_count(map, &players, &sending);
    EXPECT_EQ(players, 0);
    EXPECT_EQ(sending, 1);
    EXPECT_EQ(map_load_file(0, "read.map"), 0);
    EXPECT_NE(map->data, nullptr);
    ASSERT_TRUE(map_send_wait(session));
}

TEST_F(MapSend, DeallocateEndsALeftOverTransfer) {
    map_struct *map = map_test_fill(0, "left.map", 16, 16, 16);
    user_struct *session = open_on(5, map);
    (void)map_compress_send(session, 1); // started, never stepped
    EXPECT_EQ(d_map_compress_send[5].live, 1);
    map_compress_deallocate(session);
    EXPECT_EQ(d_map_compress_send[5].live, 0);
    EXPECT_EQ(d_map_compress_send[5].stream, nullptr);
    EXPECT_TRUE(log_has("Deallocated!"));
    log_reset();
    map_compress_deallocate(session); // nothing left: silent
    EXPECT_FALSE(log_has("Deallocated!"));
    EXPECT_EQ(map_compress_send(session, 0), 1);
}

// Every session's stream inflated, with the edits that came after it applied in order.
struct map_send_received {
    bytes stream_cells;  // what the stream alone inflates to
    bytes final_cells;   // after the edits that followed the stream
    bool complete = false;
    bool edit_inside_stream = false; // an edit arrived between two pieces of the stream
    int edits_after = 0;
};

map_send_received map_send_receive(const user_struct *session, const map_struct *map) {
    map_send_received out;
    std::vector<frame> frames = packet_test::session_frames(session);
    bytes stream;
    size_t last_data = 0, start = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        if (frames[i].type == PACKET_MAP_TOTAL_DATA)
            last_data = i;
        if (frames[i].type == PACKET_MAP_TOTAL_RESET)
            start = i; // a transfer that started over: the client drops what came before
    }
    for (size_t i = start; i < frames.size(); i++) {
        if (frames[i].type == PACKET_MAP_TOTAL_DATA)
            stream.insert(stream.end(), frames[i].payload.begin(), frames[i].payload.end());
        else if (frames[i].type == PACKET_MAP_MODIFY && i < last_data)
            out.edit_inside_stream = true;
    }
    out.stream_cells = map_test_inflate(stream, &out.complete);
    out.final_cells = out.stream_cells;
    for (size_t i = last_data; i < frames.size(); i++) {
        if (frames[i].type != PACKET_MAP_MODIFY)
            continue;
        const bytes &p = frames[i].payload;
        int x = p[0] | (p[1] << 8), y = p[2] | (p[3] << 8), z = p[4] | (p[5] << 8);
        size_t index = static_cast<size_t>(x + map->dimension_x * (y + map->dimension_y * z));
        if (index < out.final_cells.size())
            out.final_cells[index] = p[6];
        out.edits_after++;
    }
    return out;
}

TEST_F(MapSend, JoinersOfOneVersionShareOneStreamAndAReJoinUsesTheCache) {
    map_struct *map = map_test_fill(0, "shared.map", 128, 64, 32);
    map_send_scramble(map);
    map_data_changed(map);
    bytes cells(map->data, map->data + map->data_length);
    user_struct *a = open_on(5, map);
    user_struct *b = open_on(6, map);

    uint64_t compressed = map_stream_compressions();
    (void)map_compress_send(a, 1);
    (void)map_compress_send(b, 1);
    ASSERT_TRUE(map_send_wait(a));
    ASSERT_TRUE(map_send_wait(b));
    EXPECT_EQ(map_stream_compressions(), compressed + 1);
    EXPECT_EQ(map_stream_ready(map), 1);
    for (user_struct *session : {a, b}) {
        map_send_received got = map_send_receive(session, map);
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.stream_cells, cells);
    }

    // A later arrival on the unchanged map gets the same stream without a new compression.
    user_struct *c = open_on(7, map);
    (void)map_compress_send(c, 1);
    ASSERT_TRUE(map_send_wait(c));
    EXPECT_EQ(map_stream_compressions(), compressed + 1);
    map_send_received again = map_send_receive(c, map);
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.stream_cells, cells);
}

TEST_F(MapSend, AnEditDuringASharedTransferReachesEveryJoinerAfterTheStream) {
    map_struct *map = map_test_fill(0, "edit.map", 128, 64, 32);
    map_send_scramble(map);
    map_data_changed(map);
    bytes before(map->data, map->data + map->data_length);
    user_struct *a = open_on(5, map);
    user_struct *b = open_on(6, map);
    uint64_t compressed = map_stream_compressions();
    (void)map_compress_send(a, 1);
    (void)map_compress_send(b, 1);
    // Part of the stream is queued for one of them before the edit.
    while (a->output_length < 40000 && !map_compress_send(a, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    uint8_t *cell = map_get_block_pointer(map, 10, 20, 30);
    ASSERT_NE(cell, nullptr);
    int block = *cell == 7 ? 8 : 7;
    EXPECT_EQ(map_block_change(map, 10, 20, 30, block, 0), 1);
    bytes after(map->data, map->data + map->data_length);
    ASSERT_NE(after, before);

    ASSERT_TRUE(map_send_wait(a));
    ASSERT_TRUE(map_send_wait(b));
    for (user_struct *session : {a, b}) {
        SCOPED_TRACE(session->index);
        map_send_received got = map_send_receive(session, map);
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.stream_cells, before); // the version the transfer began with
        EXPECT_FALSE(got.edit_inside_stream);
        EXPECT_EQ(got.edits_after, 1);
        EXPECT_EQ(got.final_cells, after);
    }
    EXPECT_EQ(map_stream_compressions(), compressed + 1);

    // The edit made a new version: the next arrival gets it in its stream.
    user_struct *c = open_on(7, map);
    (void)map_compress_send(c, 1);
    ASSERT_TRUE(map_send_wait(c));
    EXPECT_EQ(map_stream_compressions(), compressed + 2);
    map_send_received got = map_send_receive(c, map);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.stream_cells, after);
}

// A transfer whose session or map is already gone when its turn comes starts nothing: no
// compression of an unloaded map, no "no block array" and no compression failure.
TEST_F(MapSend, ATransferOfAMapThatWentAwayStartsNothing) {
    map_struct *gone = map_test_fill(0, "gone.map", 16, 16, 16);
    user_struct *session = open_on(5, gone);
    // The map is unloaded before the session's write event starts the stream.
    map_data_free(gone);
    gone->file[0] = '\0';
    gone->active = 0;
    log_reset();
    EXPECT_EQ(map_compress_send(session, 1), 0);
    EXPECT_EQ(map_compress_send(session, 0), 1);
    EXPECT_TRUE(packet_test::session_frames(session).empty());

    // A session already leaving gets nothing either.
    map_struct *here = map_test_fill(1, "here.map", 16, 16, 16);
    session->map = here;
    session->current_mode = MODE_DISCONNECTING;
    EXPECT_EQ(map_compress_send(session, 1), 0);
    EXPECT_EQ(map_compress_send(session, 0), 1);
    EXPECT_TRUE(packet_test::session_frames(session).empty());
    EXPECT_FALSE(log_has("Zlib compression failure"));
    EXPECT_FALSE(log_has("has no block array"));
}

// The map's cells are replaced (a reload) while its stream may still be being made: the old
// cells are never read once freed (the address sanitizer watches), and the transfer ends with
// a whole stream.
TEST_F(MapSend, CellsReplacedDuringCompressionAreNeverReadAndTheTransferRestarts) {
    map_struct *map = map_test_fill(0, "churn.map", 256, 256, 64);
    map_send_scramble(map);
    map_data_changed(map);
    bytes old_cells(map->data, map->data + map->data_length);
    user_struct *session = open_on(5, map);
    (void)map_compress_send(session, 1);
    // A reload: the array goes away (snapshot copies stop) and new cells take its place.
    map_data_free(map);
    map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
    ASSERT_NE(map->data, nullptr);
    memset(map->data, 42, map->data_length);
    map_data_changed(map);
    ASSERT_TRUE(map_send_wait(session));
    // Either the stream was finished from the old cells before they went, or it is made anew.
    map_send_received got = map_send_receive(session, map);
    EXPECT_TRUE(got.complete);
    bytes new_cells(map->data, map->data + map->data_length);
    EXPECT_TRUE(got.stream_cells == old_cells || got.stream_cells == new_cells);
    EXPECT_FALSE(log_has("has no block array"));
    EXPECT_FALSE(log_has("Zlib compression failure"));
}

} // namespace
