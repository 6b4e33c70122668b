// Regions: region files, chunked sends and compressed uploads from clients.
#include <atomic>
#include <cstdlib>
#include <memory>

#include "map_edit_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Part of the address sanitizer's runtime; its header is not shipped with every compiler.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
// REGION_TEST_ALLOCATIONS gates the hook functions and the largest-allocation assertions; in other
// builds region_tracking_stop returns 0 and the tests only discard its result.
#define REGION_TEST_ALLOCATIONS 1
#endif

namespace {

using packet_test::frame;

// The largest single allocation made while tracking is on (sanitizer builds only).
std::atomic<bool> region_tracking{false};
// region_largest is cleared by region_tracking_start, raised by the malloc hook only while
// region_tracking is true, and read by region_tracking_stop.
std::atomic<size_t> region_largest{0};

#ifdef REGION_TEST_ALLOCATIONS
// Called by the sanitizer runtime for every allocation in the process; outside a tracking window
// it returns at once, so setup allocations such as building a deflate bomb are never counted.
void region_malloc_hook(const volatile void *, size_t size) {
    if (!region_tracking.load())
        return;
    // compare_exchange_weak reloads seen when it fails, so the loop ends either once this size is
    // stored or once a larger value is already there; e.g. seen 100 and size 300 stores 300, but
    // if 400 landed first, seen becomes 400 and 300 > 400 stops the loop.
    size_t seen = region_largest.load();
    while (size > seen && !region_largest.compare_exchange_weak(seen, size)) {
    }
}
// Allocation sizes are all that is measured; the free hook exists only because the install call
// takes both hooks.
void region_free_hook(const volatile void *) {}
#endif

// Begins a window for measuring the largest single allocation; pair each call with
// region_tracking_stop.
void region_tracking_start() {
#ifdef REGION_TEST_ALLOCATIONS
    // As a function-local static, the install runs only on the first call, however many tests
    // start tracking.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(region_malloc_hook, region_free_hook);
    (void)installed;
#endif
    // The maximum is cleared before tracking turns on, so the value read at stop covers only
    // allocations made after this call.
    region_largest = 0;
    region_tracking = true;
}

// Tracking is turned off before the read, so the allocations of whatever runs next cannot raise
// the returned maximum; the result is 0 if nothing was allocated while tracking was on.
size_t region_tracking_stop() {
    region_tracking = false;
    return region_largest.load();
}

// Each test gets the base fixture's setup plus a 128 x 128 x 32 map built by map_make; the helpers
// below build client payloads and compare map contents.
class MapRegionTest : public MapEditFixture {
  protected:
    // The map every test edits; the tests index its data as x + 128 * (y + 128 * z), with x
    // running fastest.
    map_struct *big = nullptr;

    void SetUp() override {
        MapEditFixture::SetUp();
        // 128 * 128 * 32 = 524288 cells, the count the large-upload test fills in full.
        big = map_make(0, "edit.map", 128, 128, 32);
        // If map_make returns null, the failing ASSERT in SetUp keeps the test body from running.
        ASSERT_NE(big, nullptr);
    }

    // Six corners and the stream, as a client's PACKET_MAP_DATA payload.
    static std::vector<uint8_t> upload_payload(int x1, int y1, int z1, int x2, int y2, int z2,
                                               const std::vector<uint8_t> &stream) {
        // Layout: twelve bytes of corners in the order x1 y1 z1 x2 y2 z2, each the value's low
        // byte and then its next byte, followed by the compressed stream; e.g. 300 becomes 44, 1
        // and 32767 becomes 255, 127.
        std::vector<uint8_t> payload;
        for (int value : {x1, y1, z1, x2, y2, z2}) {
            payload.push_back(static_cast<uint8_t>(value));
            payload.push_back(static_cast<uint8_t>(value >> 8));
        }
        payload.insert(payload.end(), stream.begin(), stream.end());
        return payload;
    }

    // The payload goes through map_update_compressed_data, the handler for a client's
    // PACKET_MAP_DATA, with its size narrowed to int.
    static void upload(user_struct *session, const std::vector<uint8_t> &payload) {
        map_update_compressed_data(session, payload.data(), static_cast<int>(payload.size()));
    }

    // A copy of the map's blocks, to show that nothing changed.
    std::vector<uint8_t> snapshot() const {
        // Copies all data_length bytes, so comparing two snapshots with == checks every cell of
        // the map.
        return std::vector<uint8_t>(big->data, big->data + big->data_length);
    }

    // Counts the "Note" menu texts sent to the session; the tests use it to tell refusals that
    // show the note dialog from those that don't.
    static int note_boxes(const user_struct *session) { return menu_texts(session, "Note"); }
};

// ---- Region files -------------------------------------------------------------------------

TEST_F(MapRegionTest, FileSaveAndLoadRoundTripChangesExactlyTheDifferingCells) {
    // The watcher exists before the map_modify calls below, yet its PACKET_MAP_MODIFY count later
    // equals only the load's changes, so those calls send it no modify frames.
    user_struct *watcher = session_make(1, EDIT_RANK_GUEST);
    // A pattern in the source box, some of it equal to what the destination holds.
    for (int z = 0; z < 16; z++)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                if ((x + y + z) % 3 == 0) {
                    // Only cells whose coordinates sum to a multiple of 3 are set, to blocks 20 to
                    // 27; e.g. (1,1,1) gets 20 + (1 + 2 + 3) % 8 = 26, while the rest keep the
                    // map's initial content.
                    ASSERT_EQ(map_modify(big, x, y, z, 20 + (x + 2 * y + 3 * z) % 8), 1);
                }
    // Each diagonal cell (i,i,i) is copied to where it will land after a load at (100,100,10), so
    // at least 16 destination cells already match the region.
    for (int i = 0; i < 16; i++) // destination cells that already hold the region's block
        ASSERT_EQ(map_modify(big, 100 + i, 100 + i, 10 + i, map_get(big, i, i, i)), 1);

    // On each axis the corners 16 and 0 give a box of 16 cells, 0 to 15, so the larger corner is
    // not saved.
    ASSERT_EQ(map_region_save(big, "piece.region", 16, 0, 16, 0, 16, 0), 1); // corners in any order
    auto region = std::unique_ptr<map_struct>(new map_struct{});
    ASSERT_EQ(map_file_read(region.get(), "piece.region"), 1);
    EXPECT_EQ(region->dimension_x, 16);
    EXPECT_EQ(region->dimension_y, 16);
    EXPECT_EQ(region->dimension_z, 16);
    // Header fields beyond the blocks travel in the region file; these are the values read back.
    EXPECT_EQ(region->sealevel, 2);
    EXPECT_FLOAT_EQ(region->scale, 0.5f);
    EXPECT_STREQ(region->block_palette_name, "textures");
    // The file names no build rank (reading may fill in the server's default rank).
    bytes file = map_test_read_file("maps/piece.region");
    // The explicit length 24 keeps the terminating NUL of the 23-character name, so the search
    // matches the whole record name and not a longer one.
    const std::string rank_record("minimum_build_rank_name\0", 24);
    auto at = std::search(file.begin(), file.end(), rank_record.begin(), rank_record.end());
    ASSERT_NE(at, file.end());
    size_t name_at = static_cast<size_t>(at - file.begin());
    // The checks read the byte 8 before the name, so there must be at least 8 bytes ahead of it.
    ASSERT_GE(name_at, 8u);
    EXPECT_EQ(file[name_at - 8], 1); // the data length: just the terminating NUL
    // The byte right after the name is the value's first byte; a length of 1 and a 0 byte mean an
    // empty name.
    EXPECT_EQ(file[name_at + 24], 0);
    EXPECT_EQ(region->map_journal, 0);
    EXPECT_EQ(region->grass_block, EDIT_GRASS);
    EXPECT_EQ(region->dirt_block, EDIT_DIRT);
    // 16 * 16 * 16 = 4096 cells, one byte each.
    ASSERT_EQ(region->data_length, 4096u);
    // Region data uses the same x-fastest layout as the map, with a width of 16.
    for (int z = 0; z < 16; z++)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(region->data[x + 16 * (y + 16 * z)], map_get(big, x, y, z));

    // The snapshot is taken before the load so that both the cells inside the box and those
    // outside it can be compared against it.
    std::vector<uint8_t> before = snapshot();
    // Counts the region cells that differ from what lies at the destination offset (100,100,10);
    // the load must change exactly these cells and send one modify frame for each.
    int expected_changes = 0;
    for (int z = 0; z < 16; z++)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                if (region->data[x + 16 * (y + 16 * z)] != map_get(big, 100 + x, 100 + y, 10 + z))
                    expected_changes++;
    // Called once counting is done and before the unique_ptr deletes the struct itself.
    map_data_free(region.get());
    // Both bounds must hold so the test sees cells that change as well as cells that stay the
    // same.
    ASSERT_GT(expected_changes, 0);
    ASSERT_LT(expected_changes, 4096);

    // The box 100 to 116 spans 16 cells per axis like the region, with the larger corner left out
    // as in the save.
    EXPECT_EQ(map_region_load(big, "piece.region", 100, 100, 10, 116, 116, 26), 1);
    int changed = 0;
    for (int z = 0; z < 32; z++)
        for (int y = 0; y < 128; y++)
            for (int x = 0; x < 128; x++) {
                size_t index = static_cast<size_t>(x + 128 * (y + 128 * z));
                bool inside = x >= 100 && x < 116 && y >= 100 && y < 116 && z >= 10 && z < 26;
                if (inside) {
                    // Source box 0 to 15 and destination 100 to 115 do not overlap, so map_get on
                    // the source cells still reads the pre-load values.
                    ASSERT_EQ(big->data[index], map_get(big, x - 100, y - 100, z - 10));
                } else {
                    // Every cell outside the box must keep its value from before the load.
                    ASSERT_EQ(big->data[index], before[index]);
                }
                if (big->data[index] != before[index])
                    changed++;
            }
    // Equal counts show the load touched no cell that already held the region's block.
    EXPECT_EQ(changed, expected_changes);
    auto modifies = frames_of(watcher, PACKET_MAP_MODIFY);
    EXPECT_EQ(static_cast<int>(modifies.size()), expected_changes);
    for (auto &modify : modifies)
        EXPECT_EQ(modify.payload.size(), 7u); // user 0: no extra byte
    // After this test's map_modify calls and the load, save_counter reads exactly 1.
    EXPECT_EQ(big->save_counter, 1);
}

TEST_F(MapRegionTest, FileLoadPastTheEdgeChangesOnlyCellsInsideTheMap) {
    // Sixteen stone cells along x 0 to 15 at y 0 and z 5.
    for (int x = 0; x < 16; x++)
        ASSERT_EQ(map_modify(big, x, 0, 5, EDIT_STONE), 1);
    // Box x 0 to 16, y 0 to 1, z 5 to 6, which saves a 16 x 1 x 1 row.
    ASSERT_EQ(map_region_save(big, "row.region", 0, 0, 5, 16, 1, 6), 1);
    std::vector<uint8_t> before = snapshot();
    // The row lands at x 120 to 135 on y 127 and z 31, the last valid row and layer, so only x 120
    // to 127 fall inside the map.
    EXPECT_EQ(map_region_load(big, "row.region", 120, 127, 31, 136, 128, 32), 1);
    int changed = 0;
    for (size_t i = 0; i < big->data_length; i++)
        if (big->data[i] != before[i])
            changed++;
    EXPECT_EQ(changed, 8); // x 120..127 of the 16
    // The last cell of the map, at the top corner, is inside the clipped part.
    EXPECT_EQ(map_get(big, 127, 127, 31), EDIT_STONE);
    // A box entirely outside changes nothing.
    EXPECT_EQ(map_region_load(big, "row.region", -50, -50, -50, -34, -49, -49), 1);
    EXPECT_EQ(map_region_load(big, "row.region", 500, 500, 500, 516, 501, 501), 1);
}

TEST_F(MapRegionTest, FileSaveClipsTheBoxToTheMap) {
    // Clipping gives x and y 120 to 127 (8 cells) and z 30 to 31 (2 cells).
    ASSERT_EQ(map_region_save(big, "edge.region", 120, 120, 30, 140, 140, 40), 1);
    auto region = std::unique_ptr<map_struct>(new map_struct{});
    ASSERT_EQ(map_file_read(region.get(), "edge.region"), 1);
    EXPECT_EQ(region->dimension_x, 8);
    EXPECT_EQ(region->dimension_y, 8);
    EXPECT_EQ(region->dimension_z, 2);
    map_data_free(region.get());
}

TEST_F(MapRegionTest, FileNamesStayInTheMapsDirectory) {
    std::filesystem::create_directory("elsewhere");
    // Parent references, absolute paths, subdirectories, dot names, an empty name, a hidden name,
    // a name ending in ".journal" and a backslash are each refused.
    for (const char *name : {"../escape.region", "/tmp/absolute.region", "sub/dir.region", "..", ".", "",
                             ".hidden", "edit.map.journal", "a\\b"}) {
        SCOPED_TRACE(name);
        // Refusal returns 0 from both save and load, for every name in the list.
        EXPECT_EQ(map_region_save(big, name, 0, 0, 0, 4, 4, 4), 0);
        EXPECT_EQ(map_region_load(big, name, 0, 0, 0, 4, 4, 4), 0);
    }
    // These checks show that no file was written where the relative or absolute name points.
    EXPECT_FALSE(std::filesystem::exists("escape.region"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute.region"));
    EXPECT_TRUE(log_has("map_region_load: Unable to load map."));
}

TEST_F(MapRegionTest, FileMissingIsReported) {
    // A missing file returns 0 and logs the same message as a refused name.
    EXPECT_EQ(map_region_load(big, "nothing.region", 0, 0, 0, 4, 4, 4), 0);
    EXPECT_TRUE(log_has("map_region_load: Unable to load map."));
}

// ---- Sending boxes ------------------------------------------------------------------------

TEST_F(MapRegionTest, SendSplitsBoxesIntoChunksOf32) {
    user_struct *one = session_make(1, EDIT_RANK_GUEST);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    // 33 cells along x, one more than a chunk holds, with blocks 20 to 27 cycling.
    for (int x = 0; x < 33; x++)
        ASSERT_EQ(map_modify(big, x, 3, 4, 20 + x % 8), 1);
    // Send corners are inclusive: x 0 to 32 is 33 cells.
    map_compressed_region_send(one, 0, 3, 4, 32, 3, 4);
    auto chunks = frames_of(one, PACKET_MAP_DATA);
    ASSERT_EQ(chunks.size(), 2u);
    // The first chunk covers x 0 to 31; the header holds inclusive corners, low byte first.
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].payload.begin(), chunks[0].payload.begin() + 12),
              std::vector<uint8_t>({0, 0, 3, 0, 4, 0, 31, 0, 3, 0, 4, 0}));
    // The second chunk holds the single leftover cell, x 32.
    EXPECT_EQ(std::vector<uint8_t>(chunks[1].payload.begin(), chunks[1].payload.begin() + 12),
              std::vector<uint8_t>({32, 0, 3, 0, 4, 0, 32, 0, 3, 0, 4, 0}));
    // data_frame_check returns the number of cells in a frame that it checked against the map.
    EXPECT_EQ(data_frame_check(big, chunks[0]), 32);
    EXPECT_EQ(data_frame_check(big, chunks[1]), 1);
    // A send reaches only the session it is given.
    EXPECT_EQ(other->output_length, 0);
    EXPECT_TRUE(log_has("region send 33x1x1"));
}

TEST_F(MapRegionTest, SendBroadcastReachesEverySessionOnTheMap) {
    user_struct *one = session_make(1, EDIT_RANK_GUEST);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    map_struct *far = map_make(1, "far.map", 8, 8, 8);
    ASSERT_NE(far, nullptr);
    user_struct *away = session_make(3, EDIT_RANK_GUEST, far);
    // The corners are reversed, giving x and y 0 to 70 (71 cells, split as 32 + 32 + 7, so 3
    // chunks each) and z 0 to 20 (21 cells, 1 chunk): 9 chunks of 71 * 71 * 21 = 105861 cells in
    // total.
    map_compressed_region_broadcast(one, 70, 70, 20, 0, 0, 0); // corners in any order
    for (user_struct *session : {one, other}) {
        auto chunks = frames_of(session, PACKET_MAP_DATA);
        EXPECT_EQ(chunks.size(), 3u * 3u * 1u);
        int cells = 0;
        for (auto &chunk : chunks)
            cells += data_frame_check(big, chunk);
        EXPECT_EQ(cells, 71 * 71 * 21);
    }
    // The broadcast reaches only sessions on the same map.
    EXPECT_EQ(away->output_length, 0);
}

TEST_F(MapRegionTest, SendClipsCornersToTheMap) {
    user_struct *one = session_make(1, EDIT_RANK_GUEST);
    // Clipping gives x 0 to 5 (6 cells), y 120 to 127 (8) and z 30 to 31 (2), 96 cells in all.
    map_compressed_region_send(one, -1000, 120, 30, 5, 30000, 31);
    std::vector<int> covered;
    data_frames_cover(big, frames_of(one, PACKET_MAP_DATA), covered);
    int total = 0;
    for (int count : covered)
        total += count;
    // The sum of per-cell counts must equal the clipped volume, so no cell is missing.
    EXPECT_EQ(total, 6 * 8 * 2);
    output_clear(one);
    // With no cell of the map in the box, not even an empty frame is written.
    map_compressed_region_send(one, -10, -10, -10, -1, -1, -1); // nothing of the map
    EXPECT_EQ(one->output_length, 0);
}

TEST_F(MapRegionTest, SendIncompressibleChunksStillFitOnePacket) {
    user_struct *one = session_make(1, EDIT_RANK_GUEST);
    // A fixed seed makes the random blocks the same on each run.
    srand(7);
    for (int z = 0; z < 32; z++)
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(map_modify(big, x, y, z, 1 + rand() % 254), 1);
    map_compressed_region_send(one, 0, 0, 0, 31, 31, 31);
    auto chunks = frames_of(one, PACKET_MAP_DATA);
    // A full 32 x 32 x 32 chunk of 32768 cells still goes out as one frame.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(data_frame_check(big, chunks[0]), 32768);
}

// ---- Uploads by PACKET_MAP_DATA -----------------------------------------------------------

TEST_F(MapRegionTest, UploadAppliesCellsSkipsZerosAndBroadcasts) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    // The box 10 to 13, 20 to 22, 5 to 6 holds 4 * 3 * 2 = 24 cells.
    std::vector<uint8_t> cells(4 * 3 * 2);
    for (size_t i = 0; i < cells.size(); i++)
        cells[i] = i % 3 == 0 ? 0 : static_cast<uint8_t>(20 + i % 6); // blocks a guest may place
    std::vector<uint8_t> before = snapshot();
    // Reset so that the value afterward counts only this upload.
    big->save_counter = 0;
    upload(uploader, upload_payload(10, 20, 5, 13, 22, 6, deflate_bytes(cells)));
    // The stream runs x fastest, then y, then z, matching the loops below.
    size_t i = 0;
    for (int z = 5; z <= 6; z++)
        for (int y = 20; y <= 22; y++)
            for (int x = 10; x <= 13; x++, i++) {
                int expected =
                    cells[i] != 0 ? cells[i] : before[static_cast<size_t>(x + 128 * (y + 128 * z))];
                EXPECT_EQ(map_get(big, x, y, z), expected);
            }
    EXPECT_EQ(big->save_counter, 1);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA result: 1"));
    for (user_struct *session : {uploader, other}) {
        auto chunks = frames_of(session, PACKET_MAP_DATA);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(chunks[0].payload.begin(), chunks[0].payload.begin() + 12),
                  std::vector<uint8_t>({10, 0, 20, 0, 5, 0, 14, 0, 23, 0, 7, 0})); // grown by one
        EXPECT_EQ(data_frame_check(big, chunks[0]), 5 * 4 * 3);
    }
    // A successful upload shows no note dialog.
    EXPECT_EQ(note_boxes(uploader), 0);
}

TEST_F(MapRegionTest, UploadShortPayloadIsDropped) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    // Five bytes cannot hold the 12-byte corner header, so the packet is dropped with a log line
    // and no reply.
    std::vector<uint8_t> payload = {1, 0, 1, 0, 1};
    map_update_compressed_data(uploader, payload.data(), 5);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA: invalid packet size of 5 bytes"));
    EXPECT_EQ(uploader->output_length, 0);
    // An empty payload likewise sends nothing.
    map_update_compressed_data(uploader, nullptr, 0);
    EXPECT_EQ(uploader->output_length, 0);
}

TEST_F(MapRegionTest, UploadCornersOutsideTheMapAreRefused) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    // The stream holds 10 * 2 * 2 = 40 cells, matching the box, so only the coordinates decide the
    // refusal.
    std::vector<uint8_t> cells(static_cast<size_t>(10 * 2 * 2), EDIT_STONE);
    // x 129 is past the map's last column 127, so the whole upload is refused even though most of
    // it lies inside.
    upload(uploader, upload_payload(120, 5, 5, 129, 6, 6, deflate_bytes(cells)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA: coordinates  [120x5x5]-[129x6x6]"));
    EXPECT_TRUE(log_has("PACKET_MAP_DATA result: 0"));
    // One note dialog, and nothing is broadcast to the other session.
    EXPECT_EQ(note_boxes(uploader), 1);
    EXPECT_EQ(other->output_length, 0);
    // The true contents of the part inside the map go back to the uploader.
    std::vector<int> covered;
    auto chunks = frames_of(uploader, PACKET_MAP_DATA);
    for (auto &chunk : chunks)
        data_frame_check(big, chunk);
    data_frames_cover(big, chunks, covered);
    int total = 0;
    for (int count : covered)
        total += count;
    // The box grown by one per axis and clipped gives x 120 to 127 (8), y 5 to 7 (3) and z 5 to 7
    // (3), 72 cells.
    EXPECT_EQ(total, 8 * 3 * 3);

    // Corners far outside on every side: refused, and nothing outside the map is read.
    output_clear(uploader);
    // The full 16-bit range, a box wholly below the map and one wholly beyond it; each is refused
    // on its corners whatever the stream holds.
    for (auto payload : {upload_payload(-32768, -32768, -32768, 32767, 32767, 32767, deflate_bytes(cells)),
                         upload_payload(-5, -5, -5, -1, -1, -1, deflate_bytes(cells)),
                         upload_payload(200, 200, 40, 300, 300, 50, deflate_bytes(cells))}) {
        upload(uploader, payload);
    }
    EXPECT_EQ(snapshot(), before);
    // Counted since output_clear: one note dialog for each of the three uploads.
    EXPECT_EQ(note_boxes(uploader), 3);
}

TEST_F(MapRegionTest, UploadUnsortedCornersAreRefused) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> cells(8, EDIT_STONE);
    // Only x is unsorted (11 then 10); this path refuses rather than sorting, unlike the buffer
    // path.
    upload(uploader, upload_payload(11, 10, 10, 10, 11, 11, deflate_bytes(cells)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA: unsorted coordinates: 11x10x10 - 10x11x11"));
    EXPECT_TRUE(told(uploader, "PACKET_MAP_DATA not processed: your coordinates aren't sorted."));
    EXPECT_EQ(note_boxes(uploader), 1);
    // Even the refusal sends map data back to the uploader.
    EXPECT_FALSE(frames_of(uploader, PACKET_MAP_DATA).empty());
}

TEST_F(MapRegionTest, UploadZlibBombIsRefusedWithoutBigAllocations) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    // 60 MiB of stone in less than one packet, claimed to be a 2 x 2 x 2 box.
    std::vector<uint8_t> huge(60u << 20, EDIT_STONE);
    std::vector<uint8_t> bomb = deflate_bytes(huge);
    // The source is released before the upload; only the compressed stream is needed from here on.
    huge.clear();
    huge.shrink_to_fit();
    // Twelve header bytes plus the stream must stay below 65536.
    ASSERT_LT(bomb.size() + 12, 65536u);
    std::vector<uint8_t> payload = upload_payload(3, 3, 3, 4, 4, 4, bomb);
    // An equal block count afterward shows that no allocation made by the upload outlives it.
    int blocks_before = alloc_count();
    region_tracking_start();
    upload(uploader, payload);
    size_t largest = region_tracking_stop();
    EXPECT_EQ(alloc_count(), blocks_before);
#ifdef REGION_TEST_ALLOCATIONS
    // Decompression must never hold anything near the claimed 60 MiB at once; the largest single
    // allocation stays under 1 MiB.
    EXPECT_LT(largest, 1u << 20);
#else
    (void)largest;
#endif
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA: zlib could not decompress data"));
    EXPECT_TRUE(told(uploader, "PACKET_MAP_DATA not processed: zlib could not decompress data."));
    EXPECT_TRUE(log_has("PACKET_MAP_DATA result: -1"));
    // The true contents go back to the uploader alone, who drew the upload; no "Note" box.
    auto chunks = frames_of(uploader, PACKET_MAP_DATA);
    ASSERT_EQ(chunks.size(), 1u);
    // 27 cells: the box 3 to 4 grown by one on each axis to 3 to 5, 3 * 3 * 3.
    EXPECT_EQ(data_frame_check(big, chunks[0]), 27);
    EXPECT_EQ(other->output_length, 0);
    // Unlike the refusals by coordinates, a failed decompression shows no note dialog.
    EXPECT_EQ(note_boxes(uploader), 0);
}

TEST_F(MapRegionTest, UploadShortOrDamagedStreamChangesNothing) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    // A stream that ends before filling the box is refused like one that zlib cannot decompress.
    std::vector<uint8_t> short_cells(7, EDIT_STONE); // the box holds 8
    upload(uploader, upload_payload(3, 3, 3, 4, 4, 4, deflate_bytes(short_cells)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(told(uploader, "PACKET_MAP_DATA not processed: zlib could not decompress data."));

    std::vector<uint8_t> cells(8, EDIT_STONE);
    std::vector<uint8_t> stream = deflate_bytes(cells);
    // Half a valid stream, then bytes that are not deflate data, then an empty stream: none of
    // them changes the map.
    stream.resize(stream.size() / 2); // cut off
    upload(uploader, upload_payload(3, 3, 3, 4, 4, 4, stream));
    std::vector<uint8_t> garbage(40, 0xA5);
    upload(uploader, upload_payload(3, 3, 3, 4, 4, 4, garbage));
    upload(uploader, upload_payload(3, 3, 3, 4, 4, 4, {}));
    EXPECT_EQ(snapshot(), before);
    // None of these failures shows a note dialog.
    EXPECT_EQ(note_boxes(uploader), 0);
}

TEST_F(MapRegionTest, UploadWithoutPermissionIsRefused) {
    user_struct *twit = session_make(1, EDIT_RANK_TWIT);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    // One cell: within a twit's fill limits, so the cell's own test refuses it.
    std::vector<uint8_t> cells(1, EDIT_STONE);
    // The single cell passes the rank's fill limits, so the build-rank check is what refuses it.
    upload(twit, upload_payload(3, 3, 3, 3, 3, 3, deflate_bytes(cells)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA: You do not have sufficient rank to build here."));
    EXPECT_TRUE(told(twit, "PACKET_MAP_DATA not processed: You do not have sufficient rank to build here."));
    EXPECT_EQ(note_boxes(twit), 1);
    EXPECT_EQ(menu_texts(twit, "You do not have sufficient rank to build here."), 1);
    // One frame of the box's current contents goes back to the uploader, and none to the other
    // session.
    EXPECT_EQ(frames_of(twit, PACKET_MAP_DATA).size(), 1u);
    EXPECT_EQ(other->output_length, 0);
}

TEST_F(MapRegionTest, UploadedBlocksNeedTheirRank) {
    user_struct *guest = session_make(1, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> cells(8, EDIT_STONE);
    // A single forbidden cell refuses the whole upload, so even the seven stone cells are not
    // placed.
    cells[5] = EDIT_LAVA; // member and above
    upload(guest, upload_payload(3, 3, 3, 4, 4, 4, deflate_bytes(cells)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(told(guest, "PACKET_MAP_DATA not processed: You are not permitted to place that block."));
    // A block value outside the known set is refused the same way.
    cells[5] = EDIT_UNDEFINED;
    upload(guest, upload_payload(3, 3, 3, 4, 4, 4, deflate_bytes(cells)));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MapRegionTest, UploadInWhoModeIsIgnored) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    // With who enabled, both upload paths return without changing the map or sending anything, and
    // each logs its own line.
    uploader->who_enabled = 1;
    std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> cells(8, EDIT_STONE);
    upload(uploader, upload_payload(3, 3, 3, 4, 4, 4, deflate_bytes(cells)));
    std::vector<uint8_t> stream = deflate_bytes(cells);
    map_update_compressed_data_with_coordinates(uploader, stream.data(), static_cast<int>(stream.size()), 3,
                                                3, 3, 4, 4, 4);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(uploader->output_length, 0);
    EXPECT_TRUE(log_has("PACKET_MAP_DATA ignored; who enabled"));
    EXPECT_TRUE(log_has("PACKET_BUFFER_IS_MAP_DATA ignored; who enabled"));
}

TEST_F(MapRegionTest, UploadBeyondTheRanksFillLimitsIsRefusedWithTheDialogAlone) {
    // 9.144 m at a scale of 0.5 is 18.288, which gives the 18-cell limit.
    user_struct *guest = session_make(1, EDIT_RANK_GUEST); // 9.144 m at scale 0.5: 18 cells
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    std::vector<uint8_t> before = snapshot();
    struct case_row {
        const char *label;
        int x2, y2, z2;
        const char *reason;
    };
    const case_row cases[] = {
        {"a side of 20 cells", 19, 0, 0, "Your cuboid is dimensionally larger than the specified limit"},
        {"extents 4 x 4 x 2, a volume above 18", 4, 4, 2,
         "Your cuboid volume is larger than the specified limit"},
        {"the whole map", 127, 127, 31, "Your cuboid is dimensionally larger than the specified limit"},
    };
    // Each case is tried through both upload paths, with a stream sized to match its box so that
    // only the limits decide.
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.label);
        output_clear(guest);
        // Each extent is inclusive, so the cell count is (x2 + 1) * (y2 + 1) * (z2 + 1).
        size_t cells =
            static_cast<size_t>(c.x2 + 1) * static_cast<size_t>(c.y2 + 1) * static_cast<size_t>(c.z2 + 1);
        std::vector<uint8_t> stream = deflate_bytes(std::vector<uint8_t>(cells, EDIT_STONE));
        upload(guest, upload_payload(0, 0, 0, c.x2, c.y2, c.z2, stream));
        map_update_compressed_data_with_coordinates(guest, stream.data(), static_cast<int>(stream.size()), 0,
                                                    0, 0, c.x2, c.y2, c.z2);
        EXPECT_EQ(snapshot(), before);
        EXPECT_GE(menu_texts(guest, c.reason), 1);
        EXPECT_GE(note_boxes(guest), 1);
        // This refusal sends neither data frames nor modify frames: the dialog alone.
        EXPECT_TRUE(frames_of(guest, PACKET_MAP_DATA).empty());
        EXPECT_TRUE(frames_of(guest, PACKET_MAP_MODIFY).empty());
    }
    EXPECT_EQ(other->output_length, 0);
    // The same box within the limits is applied.
    std::vector<uint8_t> cells(static_cast<size_t>(3 * 3 * 2), 20);
    upload(guest, upload_payload(0, 0, 0, 2, 2, 1, deflate_bytes(cells)));
    EXPECT_EQ(map_get(big, 2, 2, 1), 20);
}

TEST_F(MapRegionTest, ALargeUploadIsAppliedAndSentOutOverSeveralPasses) {
    // At RANK_TOP the whole map is accepted as one upload.
    user_struct *owner = session_make(1, RANK_TOP);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    // Same size and x-fastest order as the map, so snapshot() compares directly with cells.
    std::vector<uint8_t> cells(static_cast<size_t>(128 * 128 * 32));
    for (size_t i = 0; i < cells.size(); i++)
        cells[i] = static_cast<uint8_t>(20 + i % 4);
    std::vector<uint8_t> stream = deflate_bytes(cells);
    map_update_compressed_data_with_coordinates(owner, stream.data(), static_cast<int>(stream.size()), 0, 0,
                                                0, 127, 127, 31);
    // Half a million cells are far more than one pass may take: the upload goes on later.
    EXPECT_NE(snapshot(), cells);
    int passes = 0;
    // The pass count is capped so that a job which never finishes fails the test instead of
    // hanging.
    while (snapshot() != cells && passes < 100000) {
        map_region_jobs_proc();
        passes++;
    }
    EXPECT_EQ(snapshot(), cells);
    // More than one pass shows the apply was split across passes.
    EXPECT_GT(passes, 1);
    EXPECT_TRUE(log_has("PACKET_BUFFER_IS_MAP_DATA result: 1"));
    // Everyone on the map gets the whole box, in chunks, over the following passes.
    auto covered_cells = [&]() { // by the chunks' corners
        long long total = 0;
        for (auto &chunk : frames_of(other, PACKET_MAP_DATA))
            total += static_cast<long long>(s16(chunk.payload, 6) - s16(chunk.payload, 0) + 1) *
                     (s16(chunk.payload, 8) - s16(chunk.payload, 2) + 1) *
                     (s16(chunk.payload, 10) - s16(chunk.payload, 4) + 1);
        return total;
    };
    // Sending goes on over further passes until the chunks cover every cell, with the same cap.
    for (int pass = 0; pass < 100000 && covered_cells() < static_cast<long long>(cells.size()); pass++)
        map_region_jobs_proc();
    EXPECT_EQ(covered_cells(), static_cast<long long>(cells.size()));
    long long checked = 0;
    for (auto &chunk : frames_of(other, PACKET_MAP_DATA))
        checked += data_frame_check(big, chunk);
    EXPECT_EQ(checked, static_cast<long long>(cells.size()));
    // The uploader receives the same chunks as everyone else on the map.
    EXPECT_EQ(frames_of(owner, PACKET_MAP_DATA).size(), frames_of(other, PACKET_MAP_DATA).size());
}

// ---- Uploads through the packet buffer ----------------------------------------------------

TEST_F(MapRegionTest, BufferUploadSortsCornersAndApplies) {
    user_struct *uploader = session_make(1, EDIT_RANK_GUEST);
    user_struct *other = session_make(2, EDIT_RANK_GUEST);
    std::vector<uint8_t> cells(3 * 2 * 2, EDIT_STONE);
    cells[0] = 0;
    std::vector<uint8_t> stream = deflate_bytes(cells);
    // The corners are given reversed; this path sorts them to 10 to 12, 20 to 21, 5 to 6, which is
    // 12 cells.
    map_update_compressed_data_with_coordinates(uploader, stream.data(), static_cast<int>(stream.size()), 12,
                                                21, 6, 10, 20, 5);
    // The first stream byte lands on the lowest corner once the corners are sorted.
    EXPECT_EQ(map_get(big, 10, 20, 5), EDIT_AIR); // the zero byte
    EXPECT_EQ(map_get(big, 11, 20, 5), EDIT_STONE);
    EXPECT_EQ(map_get(big, 12, 21, 6), EDIT_STONE);
    EXPECT_TRUE(log_has("PACKET_BUFFER_IS_MAP_DATA result: 1"));
    // One broadcast chunk reaches both sessions.
    EXPECT_EQ(frames_of(other, PACKET_MAP_DATA).size(), 1u);
    EXPECT_EQ(frames_of(uploader, PACKET_MAP_DATA).size(), 1u);
}

TEST_F(MapRegionTest, BufferUploadRefusalsAnswerLikeTheirForm) {
    user_struct *twit = session_make(1, EDIT_RANK_TWIT);
    std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> cells(1, EDIT_STONE); // one cell: within a twit's fill limits
    std::vector<uint8_t> stream = deflate_bytes(cells);
    // The buffer path's refusal logs the reason and shows a note dialog but sends no "not
    // processed" chat line.
    map_update_compressed_data_with_coordinates(twit, stream.data(), static_cast<int>(stream.size()), 3, 3, 3,
                                                3, 3, 3);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log_has("PACKET_BUFFER_IS_MAP_DATA: You do not have sufficient rank to build here."));
    EXPECT_FALSE(told(twit, "PACKET_BUFFER_IS_MAP_DATA not processed: You do not"));
    EXPECT_EQ(note_boxes(twit), 1);

    // A bomb through the buffer: 64 MiB of zeros, claimed to be one cell.
    user_struct *guest = session_make(2, EDIT_RANK_GUEST);
    // 64 MiB of zeros deflate to a small stream claimed to fill a single cell.
    std::vector<uint8_t> huge(64u << 20, 0);
    std::vector<uint8_t> bomb = deflate_bytes(huge);
    huge.clear();
    huge.shrink_to_fit();
    region_tracking_start();
    map_update_compressed_data_with_coordinates(guest, bomb.data(), static_cast<int>(bomb.size()), 9, 9, 9, 9,
                                                9, 9);
    size_t largest = region_tracking_stop();
#ifdef REGION_TEST_ALLOCATIONS
    // Here too the largest single allocation stays under 1 MiB.
    EXPECT_LT(largest, 1u << 20);
#else
    (void)largest;
#endif
    EXPECT_EQ(snapshot(), before);
    // A decompression failure on this path is reported to the uploader in chat.
    EXPECT_TRUE(told(guest, "PACKET_BUFFER_IS_MAP_DATA not processed: zlib could not decompress data."));
    EXPECT_TRUE(log_has("PACKET_BUFFER_IS_MAP_DATA result: -1"));

    // Corners outside the map.
    output_clear(guest);
    // x 128 is past the last column, so the upload is refused and the map stays unchanged.
    map_update_compressed_data_with_coordinates(guest, stream.data(), static_cast<int>(stream.size()), 127, 3,
                                                3, 128, 4, 4);
    EXPECT_TRUE(log_has("PACKET_BUFFER_IS_MAP_DATA: coordinates  [127x3x3]-[128x4x4]"));
    EXPECT_EQ(snapshot(), before);
    // One note dialog since output_clear.
    EXPECT_EQ(note_boxes(guest), 1);
}

} // namespace
