// Serving texture files to clients: each session's request queue and the paced transfer of a
// file as PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND pieces and PACKET_BUFFER_IS_FILE_DATA.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha1.h"
#include "palette_fixture.h"
#include "server/event.h"
#include "server/packet_test_support.h"
#include "server/process.h"

namespace {

using packet_test::frame;
using packet_test::session_frames;

// Fixture for one connected session's file transfer; it checks at TearDown that every buffer the
// transfer grew was freed again.
class FileRequestQueue : public PaletteFixture {
  protected:
    void SetUp() override {
        PaletteFixture::SetUp();
        // Taken before session_open, so opening and closing the session plus any queue or file
        // buffer must balance back to this number.
        allocations_before_ = alloc_count();
        // A connection has no transfer buffers until it asks for a file.
        session_ = packet_test::session_open(1, MODE_CONNECTED);
    }
    void TearDown() override {
        // Frees the transfer state before the slot is closed; the disconnect test calls this
        // itself first, so a second call on a released slot must be harmless.
        user_deallocate(session_);
        packet_test::session_close(session_);
        EXPECT_EQ(alloc_count(), allocations_before_);
        PaletteFixture::TearDown();
    }

    // A file of `size` bytes with varied content, registered for delivery; its digest.
    static std::vector<uint8_t> add_file(const std::string &path, size_t size, unsigned seed = 1) {
        // Bytes come from a multiply-and-add sequence started at seed, so different seeds give
        // files with different digests while each run gives the same bytes.
        std::string content(size, '\0');
        unsigned state = seed;
        for (char &c : content) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 16);
        }
        write(path, content);
        // Registration must succeed; the digest is computed here independently so requests can
        // name the file the way a client would.
        EXPECT_EQ(request_file_add(path.c_str()), 1);
        std::vector<uint8_t> digest(SHA1_SIZE);
        sha1(digest.data(), content.data(), content.size());
        return digest;
    }
    // Everything queued since the last call; the output buffer is then empty, as after a flush.
    std::vector<frame> drain() {
        std::vector<frame> frames = session_frames(session_);
        // Setting the length to 0 acts as if the client had read everything, which is what the
        // pump's pacing rule looks at.
        session_->output_length = 0;
        return frames;
    }
    int waiting() const {
        int count = 0;
        if (session_->request_queue == nullptr)
            return 0;
        // Counting starts at index 1, leaving index 0 out; the entry under transfer is checked
        // separately through FILE_REQUEST_SENDING.
        for (int index = 1; index < session_->request_queue_capacity; index++)
            if (session_->request_queue[index].in_use)
                count++;
        return count;
    }
    // Runs pump steps until the transfer ends, collecting every frame; each step is checked
    // against the chunk limit and the pacing rule is honoured by draining between steps.
    std::vector<frame> run_to_end(int max_steps = 100) {
        std::vector<frame> all;
        // max_steps bounds the loop, so a transfer that never ends fails the check below instead
        // of hanging the test.
        for (int step = 0; step < max_steps && session_->request_active; step++) {
            event_proc(session_);
            // Draining after every step keeps the output buffer empty, so the pacing rule never
            // holds a piece back.
            for (frame &f : drain())
                all.push_back(std::move(f));
        }
        EXPECT_EQ(session_->request_active, 0);
        return all;
    }

    user_struct *session_ = nullptr;
    int allocations_before_ = 0;
};

std::vector<int> types_of(const std::vector<frame> &frames) {
    std::vector<int> types;
    for (const frame &f : frames)
        types.push_back(f.type);
    return types;
}

// 70000 bytes go out as 32767 + 32767 + 4466, one piece per pump step, with RESET before the first
// piece and IS_FILE_DATA after the last.
TEST_F(FileRequestQueue, SeventyThousandBytesGoOutInThreePacedSteps) {
    const std::vector<uint8_t> digest = add_file("tex/big.png", 70000);
    const std::string content = read("tex/big.png");
    request_queue_by_sha1(session_, digest.data());
    EXPECT_EQ(session_->request_active, 1);
    EXPECT_EQ(waiting(), 1);
    EXPECT_STREQ(session_->request_queue[1].path, "tex/big.png");

    // Zeroed so the check below proves each pump step refreshes the session's activity time.
    session_->last_activity_time = 0;
    const time_t before = time(nullptr);
    event_proc(session_);
    EXPECT_GE(session_->last_activity_time, before);
    std::vector<frame> step = drain();
    ASSERT_EQ(types_of(step), (std::vector<int>{PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND}));
    EXPECT_TRUE(step[0].payload.empty());
    std::string received(step[1].payload.begin(), step[1].payload.end());
    // A piece holds at most 32767 bytes, so a 70000-byte file needs three.
    EXPECT_EQ(received.size(), 32767u);
    EXPECT_EQ(session_->file_size, 70000);
    EXPECT_EQ(session_->file_sent, 32767);
    // Starting the transfer moves the request out of the waiting entries into the sending entry.
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(session_->request_queue[FILE_REQUEST_SENDING].in_use, 1);

    session_->last_activity_time = 0;
    event_proc(session_);
    EXPECT_GE(session_->last_activity_time, before);
    step = drain();
    ASSERT_EQ(types_of(step), (std::vector<int>{PACKET_BUFFER_APPEND}));
    EXPECT_EQ(step[0].payload.size(), 32767u);
    received.append(step[0].payload.begin(), step[0].payload.end());

    event_proc(session_);
    step = drain();
    ASSERT_EQ(types_of(step), (std::vector<int>{PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
    // 70000 - 2 × 32767 = 4466 bytes remain for the last piece, followed in the same step by the
    // empty IS_FILE_DATA frame.
    EXPECT_EQ(step[0].payload.size(), 4466u);
    EXPECT_TRUE(step[1].payload.empty());
    received.append(step[0].payload.begin(), step[0].payload.end());
    EXPECT_EQ(received, content);
    // The sending entry is freed once the last piece is out, but request_active stays 1 until the
    // next step finds nothing waiting.
    EXPECT_EQ(session_->request_queue[FILE_REQUEST_SENDING].in_use, 0);
    EXPECT_EQ(session_->request_active, 1);

    // The next step finds nothing left and ends the transfer.
    event_proc(session_);
    EXPECT_EQ(session_->output_length, 0);
    EXPECT_EQ(session_->request_active, 0);
    EXPECT_EQ(session_->file_size, 0);
    EXPECT_EQ(session_->file_sent, 0);
    // A finished transfer gives back its queue and its file buffer.
    EXPECT_EQ(session_->request_queue, nullptr);
    EXPECT_EQ(session_->request_queue_capacity, 0);
    EXPECT_EQ(session_->file_data, nullptr);
    EXPECT_TRUE(logged("No request left to send."));
    EXPECT_TRUE(logged("File tex/big.png has been queued"));
    EXPECT_TRUE(logged("Texture tex/big.png: transmission complete"));
    EXPECT_FALSE(logged("ERROR"));
}

// The pump only sends while at most 60 bytes sit in the output buffer; the first step fills it
// with a full piece, far over that.
TEST_F(FileRequestQueue, NothingIsSentWhileMoreThanSixtyBytesAreQueued) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 50000);
    request_queue_by_sha1(session_, digest.data());
    event_proc(session_);
    const int queued = session_->output_length;
    ASSERT_GT(queued, 60);
    // The client has not read the first piece yet: the pump waits.
    for (int pass = 0; pass < 3; pass++) {
        event_proc(session_);
        EXPECT_EQ(session_->output_length, queued);
    }
    // file_sent stays at one piece through all three held-back passes.
    EXPECT_EQ(session_->file_sent, 32767);

    // 61 bytes still queued: still waiting; 60: the next piece goes out.
    session_->output_length = 61;
    event_proc(session_);
    EXPECT_EQ(session_->output_length, 61);
    EXPECT_EQ(session_->file_sent, 32767);
    session_->output_length = 60;
    event_proc(session_);
    EXPECT_EQ(session_->file_sent, 50000);
    // 60 already queued, then a 4-byte APPEND header with the 50000 - 32767 = 17233 remaining
    // bytes, then the 4-byte empty IS_FILE_DATA frame: 17301 in all.
    EXPECT_EQ(session_->output_length, 60 + 4 + (50000 - 32767) + 4);
}

// With little room left the piece shrinks to fit instead of waiting for room for a full 32767
// bytes.
TEST_F(FileRequestQueue, PieceIsLimitedByTheRoomLeftInTheOutputBuffer) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 40000);
    const std::string content = read("tex/a.png");
    request_queue_by_sha1(session_, digest.data());
    event_proc(session_);
    drain();
    ASSERT_EQ(session_->file_sent, 32767);

    // Called directly with the buffer nearly full: only what fits is appended.
    const int filled = session_->output_capacity - 1000;
    session_->output_length = filled;
    // request_send_proc is called directly, skipping the pacing check that event_proc applies, so
    // the nearly full buffer still receives a piece.
    request_send_proc(session_);
    ASSERT_EQ(session_->output_length, filled + 4 + 1000);
    const uint8_t *frame_start = session_->output_buffer + filled;
    // A frame starts with a 2-byte little-endian type and a 2-byte little-endian payload length,
    // followed by the payload.
    EXPECT_EQ(frame_start[0] | (frame_start[1] << 8), PACKET_BUFFER_APPEND);
    EXPECT_EQ(frame_start[2] | (frame_start[3] << 8), 1000);
    // The piece continues exactly where the first 32767 bytes ended.
    EXPECT_EQ(memcmp(frame_start + 4, content.data() + 32767, 1000), 0);
    EXPECT_EQ(session_->file_sent, 32767 + 1000);

    // No room at all: nothing this step.
    session_->output_length = session_->output_capacity;
    request_send_proc(session_);
    // With output_length at capacity nothing is appended and file_sent does not move; the step is
    // only logged.
    EXPECT_EQ(session_->output_length, session_->output_capacity);
    EXPECT_EQ(session_->file_sent, 32767 + 1000);
    EXPECT_TRUE(logged("file_request send pending buffer depleation"));

    // An empty buffer lets the rest, 40000 - 33767 = 6233 bytes, go out as one piece followed by
    // the end marker.
    session_->output_length = 0;
    const std::vector<frame> rest = run_to_end();
    ASSERT_EQ(types_of(rest), (std::vector<int>{PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
    EXPECT_EQ(std::string(rest[0].payload.begin(), rest[0].payload.end()), content.substr(32767 + 1000));
}

// A file smaller than one piece goes out whole in a single step, RESET, APPEND and IS_FILE_DATA
// together.
TEST_F(FileRequestQueue, TwoRequestsFollowEachOther) {
    const std::vector<uint8_t> first = add_file("tex/first.png", 100, 1);
    const std::vector<uint8_t> second = add_file("tex/second.png", 200, 2);
    request_queue_by_sha1(session_, first.data());
    request_queue_by_sha1(session_, second.data());
    EXPECT_EQ(waiting(), 2);

    event_proc(session_);
    std::vector<frame> step = drain();
    ASSERT_EQ(types_of(step),
              (std::vector<int>{PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
    EXPECT_EQ(std::string(step[1].payload.begin(), step[1].payload.end()), read("tex/first.png"));

    // The second starts on the pass after the first ended.
    event_proc(session_);
    step = drain();
    ASSERT_EQ(types_of(step),
              (std::vector<int>{PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
    EXPECT_EQ(std::string(step[1].payload.begin(), step[1].payload.end()), read("tex/second.png"));

    // The third pass finds both requests done and ends the transfer without writing anything.
    event_proc(session_);
    EXPECT_EQ(session_->output_length, 0);
    EXPECT_EQ(session_->request_active, 0);
}

// Requests are not merged by digest: each queued copy becomes a full transfer of its own.
TEST_F(FileRequestQueue, SameFileAskedTwiceIsSentTwice) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 10);
    request_queue_by_sha1(session_, digest.data());
    request_queue_by_sha1(session_, digest.data());
    const std::vector<frame> frames = run_to_end();
    EXPECT_EQ(types_of(frames),
              (std::vector<int>{PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA,
                                PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
}

// A digest with no registered file is logged and nothing is queued, so the pump has nothing to
// send.
TEST_F(FileRequestQueue, UnknownDigestIsDropped) {
    add_file("tex/a.png", 10);
    uint8_t unknown[SHA1_SIZE];
    memset(unknown, 0xAB, sizeof unknown);
    request_queue_by_sha1(session_, unknown);
    EXPECT_TRUE(logged("request_queue_by_sha1: sha1 not loaded"));
    EXPECT_EQ(session_->request_active, 0);
    EXPECT_EQ(waiting(), 0);
    event_proc(session_);
    EXPECT_EQ(session_->output_length, 0);
    // A free registration entry with an all-zero digest never matches a zero request.
    uint8_t zero[SHA1_SIZE] = {};
    request_queue_by_sha1(session_, zero);
    EXPECT_EQ(waiting(), 0);
    // The zero request is refused with the same message, bringing the count to two.
    EXPECT_EQ(log_count("request_queue_by_sha1: sha1 not loaded"), 2);
}

// A PACKET_FILE_REQUEST payload is the raw digest; the session is given a map first, which marks
// it as logged in.
TEST_F(FileRequestQueue, RequestsArriveThroughThePacket) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 10);
    session_->map = packet_test::map_stand_in(0); // logged in
    process_packet(session_, PACKET_FILE_REQUEST, digest.data(), SHA1_SIZE);
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(session_->request_active, 1);
    // Too short to hold a digest: nothing queued.
    process_packet(session_, PACKET_FILE_REQUEST, digest.data(), SHA1_SIZE - 1);
    EXPECT_EQ(waiting(), 1);
    const std::vector<frame> frames = run_to_end();
    // RESET, APPEND with the whole 10-byte file, IS_FILE_DATA: the short packet added no second
    // transfer.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), read("tex/a.png"));
}

// The queue is allocated on the first request and doubles when full: with a starting capacity c, c
// - 1 requests fit in entries 1 to c - 1, and the c-th doubles it to 2c.
TEST_F(FileRequestQueue, QueueGrowsOnlyAsRequestsArrive) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 10);
    EXPECT_EQ(session_->request_queue, nullptr);
    request_queue_by_sha1(session_, digest.data());
    ASSERT_NE(session_->request_queue, nullptr);
    const int first = session_->request_queue_capacity;
    EXPECT_LT(first, 64);
    // Together with the first call this makes first - 1 requests, filling the waiting entries
    // without growing the queue.
    for (int count = 1; count < first - 1; count++)
        request_queue_by_sha1(session_, digest.data());
    EXPECT_EQ(session_->request_queue_capacity, first);
    request_queue_by_sha1(session_, digest.data());
    EXPECT_EQ(session_->request_queue_capacity, 2 * first);
    EXPECT_EQ(waiting(), first);
}

// FILE_REQUEST_MAX - 1 requests fill the queue at its largest capacity; one more is logged and
// dropped. Nothing has been sent yet, so the sending entry is still free.
TEST_F(FileRequestQueue, FullQueueDropsFurtherRequests) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 10);
    for (int count = 0; count < FILE_REQUEST_MAX - 1; count++)
        request_queue_by_sha1(session_, digest.data());
    EXPECT_EQ(session_->request_queue_capacity, FILE_REQUEST_MAX);
    EXPECT_EQ(waiting(), FILE_REQUEST_MAX - 1);
    EXPECT_EQ(session_->request_queue[FILE_REQUEST_SENDING].in_use, 0);
    EXPECT_FALSE(logged("request table is full"));
    request_queue_by_sha1(session_, digest.data());
    EXPECT_TRUE(logged("request_queue_by_sha1: request table is full, not adding file to queue"));
    EXPECT_EQ(waiting(), FILE_REQUEST_MAX - 1);

    // Taking the first request into sending frees a waiting entry for one more.
    event_proc(session_);
    drain();
    EXPECT_EQ(waiting(), FILE_REQUEST_MAX - 2);
    request_queue_by_sha1(session_, digest.data());
    EXPECT_EQ(waiting(), FILE_REQUEST_MAX - 1);
    // The full-queue message was logged once, for the single dropped request.
    EXPECT_EQ(log_count("request table is full"), 1);
}

// A registered file missing from disk is logged and its request dropped within that step, with no
// frames; the transfer stays active for the next request.
TEST_F(FileRequestQueue, VanishedFileIsSkipped) {
    const std::vector<uint8_t> gone = add_file("tex/gone.png", 10, 1);
    const std::vector<uint8_t> kept = add_file("tex/kept.png", 20, 2);
    std::filesystem::remove("tex/gone.png");
    request_queue_by_sha1(session_, gone.data());
    request_queue_by_sha1(session_, kept.data());

    event_proc(session_);
    EXPECT_EQ(session_->output_length, 0);
    EXPECT_TRUE(logged("file_send_proc: file [tex/gone.png] can't be found."));
    EXPECT_EQ(session_->request_queue[FILE_REQUEST_SENDING].in_use, 0);
    EXPECT_EQ(session_->request_active, 1);

    const std::vector<frame> frames = run_to_end();
    ASSERT_EQ(types_of(frames),
              (std::vector<int>{PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), read("tex/kept.png"));
}

// A file whose bytes no longer match the registered digest is still sent as it is now; the
// mismatch is only logged.
TEST_F(FileRequestQueue, ChangedFileIsSentWithAnError) {
    const std::vector<uint8_t> digest = add_file("tex/a.png", 10);
    write("tex/a.png", "changed since the palette was loaded");
    request_queue_by_sha1(session_, digest.data());
    const std::vector<frame> frames = run_to_end();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()),
              "changed since the palette was loaded");
    // Two characters per digest byte plus the terminating null, the form sha1_to_str writes.
    char recorded[2 * SHA1_SIZE + 1];
    sha1_to_str(recorded, digest.data());
    EXPECT_TRUE(logged(std::string("file tex/a.png's sha1 does not match the one read at load time ") +
                       recorded + " : "));
}

// resize_file extends the file to FILE_SEND_SIZE_MAX + 1 bytes, which the log reports as 16777217;
// that request is skipped with no output and the next one is sent.
TEST_F(FileRequestQueue, OversizedFileIsRefused) {
    const std::vector<uint8_t> big = add_file("tex/huge.png", 5, 1);
    const std::vector<uint8_t> small = add_file("tex/small.png", 5, 2);
    // The file grew past the limit after it was registered (a sparse file: quick to make).
    std::filesystem::resize_file("tex/huge.png", static_cast<uintmax_t>(FILE_SEND_SIZE_MAX) + 1);
    request_queue_by_sha1(session_, big.data());
    request_queue_by_sha1(session_, small.data());
    event_proc(session_);
    EXPECT_EQ(session_->output_length, 0);
    EXPECT_TRUE(logged("file_send_proc: file [tex/huge.png] has 16777217 bytes"));
    const std::vector<frame> frames = run_to_end();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].payload.size(), 5u);
}

// An empty file is still registered and sent with the same three frames, its APPEND carrying no
// bytes.
TEST_F(FileRequestQueue, EmptyFile) {
    write("tex/empty.png", "");
    ASSERT_EQ(request_file_add("tex/empty.png"), 1);
    // The first registration takes entry 0, so its stored digest is what a client would ask for.
    request_queue_by_sha1(session_, file_request[0].sha1);
    const std::vector<frame> frames = run_to_end();
    ASSERT_EQ(types_of(frames),
              (std::vector<int>{PACKET_BUFFER_RESET, PACKET_BUFFER_APPEND, PACKET_BUFFER_IS_FILE_DATA}));
    EXPECT_TRUE(frames[1].payload.empty());
}

// 200000 bytes need several pieces, so after one step the transfer is mid-file, with a file buffer
// allocated and many requests waiting.
TEST_F(FileRequestQueue, DisconnectMidTransferLeavesNothingBehind) {
    const std::vector<uint8_t> digest = add_file("tex/big.png", 200000);
    for (int count = 0; count < 50; count++)
        request_queue_by_sha1(session_, digest.data());
    event_proc(session_);
    ASSERT_EQ(session_->file_size, 200000);
    ASSERT_GT(session_->file_sent, 0);
    // Releasing the slot frees the grown file buffer and the queue with everything in it; the
    // fixture checks that no tracked block is left.
    user_deallocate(session_);
    EXPECT_EQ(session_->file_data, nullptr);
    EXPECT_EQ(session_->request_queue, nullptr);
    EXPECT_EQ(session_->request_active, 0);
    EXPECT_EQ(alloc_count(), allocations_before_);
    // A pump step on the released slot does nothing.
    request_send_proc(session_);
    request_queue_by_sha1(session_, digest.data());
    EXPECT_EQ(session_->request_active, 0);
}

} // namespace
