// Map files: round trips, the exact layout, the older format, repairs and damaged files.
#include "world/map_test_support.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include "commands/config.h"

namespace {

// Tests the map file reader and writer (map_file_read, map_save, map_load_file) against files
// built byte by byte. A current-format file starts with these four magic bytes, the last being
// zero, and then a run of records. Each record is a ten-byte header (one type byte, one
// name-length byte, an eight-byte little-endian data length), then the terminated name, then the
// data. map_file_with and the map_test_* helpers build such files and write them under maps/ or
// areas/. Each test loads into map_array slots 0 and 1 and checks the fields, the log through
// log_has, allocation counts and the files left on disk.
const bytes MAGIC = {'B', 'T', 'R', 0};

// A current-format file with dimensions x*y*z and the given blocks, plus extra records.
bytes map_file_with(int x, int y, int z, const bytes &blocks, const bytes &extra = {}) {
    // Only the three dimension records and data are written, so every other field takes the
    // reader's default or repair; extra is appended after data, so its records are read after the
    // blocks.
    bytes file = MAGIC;
    map_test_append(file, map_test_record(2, "dimension_x", map_test_u16(x)));
    map_test_append(file, map_test_record(2, "dimension_y", map_test_u16(y)));
    map_test_append(file, map_test_record(2, "dimension_z", map_test_u16(z)));
    // Type 1 is the byte-array record; its length is the block count, which must equal x*y*z or
    // the current-format reader refuses the file, as the damaged cases show.
    map_test_append(file, map_test_record(1, "data", blocks));
    map_test_append(file, extra);
    return file;
}

// In these tests 255 is air and 0 is the invalid block value that the reader repairs.
bytes blocks_of(size_t count, uint8_t value) {
    return bytes(count, value);
}

// Adds nothing to MapTestDirectory; the separate name groups these tests and is the base of
// MapFileDeathTest.
class MapFile : public MapTestDirectory {};

TEST_F(MapFile, SaveAndReadRoundTripEveryRecord) {
    // map_test_fill puts an 8x6x4 map in slot 0 with the field values checked after the reload,
    // such as rank builder, palette stone_age and scale 0.5.
    map_struct *saved = map_test_fill(0, "round.map", 8, 6, 4);
    saved->area_num_x = 3; // area records are not part of a normal map file
    ASSERT_EQ(map_save(saved), 1);
    // A successful save resets save_counter to 0 and leaves neither the hidden .round.map sibling
    // nor a backup.
    EXPECT_EQ(saved->save_counter, 0);
    EXPECT_TRUE(std::filesystem::exists("maps/round.map"));
    EXPECT_FALSE(std::filesystem::exists("maps/.round.map"));
    EXPECT_FALSE(std::filesystem::exists("maps/round.map.old"));

    // Marking the map as changed again forces a second save over the existing file, covering the
    // replace path as well as the first write.
    saved->save_counter = 1;
    ASSERT_EQ(map_save(saved), 1); // replacing an existing file leaves no ".old" copy behind
    EXPECT_FALSE(std::filesystem::exists("maps/round.map.old"));
    EXPECT_FALSE(std::filesystem::exists("maps/.round.map"));

    // Reading into slot 1 keeps the saved map in slot 0 intact for the memcmp of the blocks.
    map_struct *loaded = &map_array[1];
    ASSERT_EQ(map_file_read(loaded, "round.map"), 1);
    EXPECT_STREQ(loaded->file, "round.map");
    EXPECT_EQ(loaded->dimension_x, 8);
    EXPECT_EQ(loaded->dimension_y, 6);
    EXPECT_EQ(loaded->dimension_z, 4);
    ASSERT_EQ(loaded->data_length, 8u * 6 * 4);
    EXPECT_EQ(memcmp(loaded->data, saved->data, loaded->data_length), 0);
    EXPECT_STREQ(loaded->minimum_build_rank_name, "builder");
    EXPECT_STREQ(loaded->block_palette_name, "stone_age");
    EXPECT_FLOAT_EQ(loaded->scale, 0.5f);
    EXPECT_FLOAT_EQ(loaded->spawn_x, 1.5f);
    EXPECT_FLOAT_EQ(loaded->spawn_y, 2.25f);
    EXPECT_FLOAT_EQ(loaded->spawn_z, 3.0f);
    EXPECT_FLOAT_EQ(loaded->spawn_u, 90.0f);
    EXPECT_FLOAT_EQ(loaded->spawn_v, -12.5f);
    EXPECT_EQ(loaded->sealevel, 2);
    EXPECT_EQ(loaded->map_journal, 1);
    EXPECT_EQ(loaded->grass_block, 7);
    EXPECT_EQ(loaded->dirt_block, 8);
    EXPECT_EQ(loaded->border_block, 9);
    EXPECT_EQ(loaded->violence, 1);
    // Set to 3 before saving but read back as 0, because area records are written only for area
    // maps.
    EXPECT_EQ(loaded->area_num_x, 0);
    EXPECT_EQ(loaded->active, 0); // reading alone never makes a map active
}

TEST_F(MapFile, GroundBlocksAreThreeConsecutiveBytes) {
    // The two-byte grass_block and dirt_block records write over adjacent fields, so the build
    // fails here if the struct is reordered.
    static_assert(offsetof(map_struct, dirt_block) == offsetof(map_struct, grass_block) + 1);
    static_assert(offsetof(map_struct, border_block) == offsetof(map_struct, dirt_block) + 1);
    map_struct *saved = map_test_fill(0, "ground.map", 2, 2, 2);
    // 200 and 254 lie near both ends of a byte and are not repair values, so they must come back
    // unchanged rather than as 1.
    saved->grass_block = 200;
    saved->dirt_block = 3;
    saved->border_block = 254;
    ASSERT_EQ(map_save(saved), 1);
    ASSERT_EQ(map_file_read(&map_array[1], "ground.map"), 1);
    EXPECT_EQ(map_array[1].grass_block, 200);
    EXPECT_EQ(map_array[1].dirt_block, 3);
    EXPECT_EQ(map_array[1].border_block, 254);
}

TEST_F(MapFile, SavedFileMatchesTheRecordTableByteForByte) {
    // A 2x1x2 map has four cells, few enough to spell out the whole data record.
    map_struct *map = map_test_fill(0, "tiny.map", 2, 1, 2);
    map->data[0] = 1;
    map->data[1] = 2;
    map->data[2] = 3;
    map->data[3] = 255;
    ASSERT_EQ(map_save(map), 1);

    // The writer emits records in exactly this order, each with its type: 10 for text, 5 for
    // floats, 2 for two-byte integers and 1 for bytes.
    bytes expected = MAGIC;
    map_test_append(expected, map_test_record(10, "minimum_build_rank_name", map_test_text("builder")));
    map_test_append(expected, map_test_record(10, "block_palette_name", map_test_text("stone_age")));
    map_test_append(expected, map_test_record(5, "scale", map_test_float(0.5f)));
    bytes spawn;
    for (float f : {1.5f, 2.25f, 3.0f, 90.0f, -12.5f}) {
        map_test_append(spawn, map_test_float(f));
    }
    map_test_append(expected, map_test_record(5, "spawn", spawn));
    // Two-byte integers are little-endian, so dimension_x 2 is {2, 0}.
    map_test_append(expected, map_test_record(2, "dimension_x", {2, 0}));
    map_test_append(expected, map_test_record(2, "dimension_y", {1, 0}));
    map_test_append(expected, map_test_record(2, "dimension_z", {2, 0}));
    map_test_append(expected, map_test_record(2, "sealevel", {2, 0}));
    map_test_append(expected, map_test_record(1, "map_journal", {1}));
    map_test_append(expected, map_test_record(1, "data", {1, 2, 3, 255}));
    map_test_append(expected, map_test_record(2, "dirt_block", {8, 9}));  // dirt, then border
    map_test_append(expected, map_test_record(2, "grass_block", {7, 8})); // grass, then dirt
    map_test_append(expected, map_test_record(1, "violence", {1}));
    EXPECT_EQ(map_test_read_file("maps/tiny.map"), expected);

    // Spot-check the framing itself: the first record's header.
    bytes file = map_test_read_file("maps/tiny.map");
    // Four magic bytes plus the ten-byte header of the first record.
    ASSERT_GE(file.size(), 14u);
    // The minimum_build_rank_name header is type 10, name length 24 (23 letters plus terminator),
    // then an eight-byte little-endian data length of 8 for builder and its terminator.
    const bytes header = {10, 24, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin() + 4));
}

TEST_F(MapFile, OlderFormatIsReadAndWrittenInTheCurrentFormat) {
    // The older format has a 20-byte header: x, y and z are 32-bit little-endian values at offsets
    // 4, 8 and 12, and the blocks follow from offset 20. The 0xEE filler shows the other header
    // bytes are ignored.
    bytes file(20, 0xEE); // bytes 0..3 and 16..19 are not used
    const uint32_t dims[3] = {4, 3, 2};
    for (int i = 0; i < 3; i++) {
        for (int b = 0; b < 4; b++) {
            file[4 + 4 * i + b] = static_cast<uint8_t>(dims[i] >> (8 * b));
        }
    }
    // 24 blocks for the 4*3*2 cells, with values 10 to 33, so each position can be checked.
    for (int i = 0; i < 24; i++) {
        file.push_back(static_cast<uint8_t>(10 + i));
    }
    map_test_write_file("maps/old.map", file);
    map_struct *map = &map_array[0];
    ASSERT_EQ(map_file_read(map, "old.map"), 1);
    EXPECT_TRUE(log_has("Old map format: Will be converted when saved."));
    EXPECT_TRUE(log_has("Map dimensions: [4x3x2]"));
    EXPECT_EQ(map->dimension_x, 4);
    EXPECT_EQ(map->dimension_y, 3);
    EXPECT_EQ(map->dimension_z, 2);
    ASSERT_EQ(map->data_length, 24u);
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(map->data[i], 10 + i);
    }
    // Saving rewrites the same file in the current format with the magic, and reading it back into
    // slot 1 yields the same blocks.
    ASSERT_EQ(map_save(map), 1);
    bytes saved = map_test_read_file("maps/old.map");
    ASSERT_GE(saved.size(), 4u);
    EXPECT_TRUE(std::equal(MAGIC.begin(), MAGIC.end(), saved.begin()));
    ASSERT_EQ(map_file_read(&map_array[1], "old.map"), 1);
    EXPECT_EQ(memcmp(map_array[1].data, map->data, 24), 0);
}

TEST_F(MapFile, OlderFormatShortBlockArrayIsPaddedWithAir) {
    bytes file(20, 0);
    // Dimensions 2x2x2 need eight cells, but only two block bytes follow the header.
    file[4] = 2;
    file[8] = 2;
    file[12] = 2;
    file.push_back(5);
    file.push_back(6);
    map_test_write_file("maps/short.map", file);
    map_struct *map = &map_array[0];
    ASSERT_EQ(map_file_read(map, "short.map"), 1);
    // Unlike the current format, where a size mismatch refuses the file, the older format logs it
    // and fills the six missing cells with air (255).
    EXPECT_TRUE(log_has("map_load_file: short.map's size does not match the map dimensions."));
    ASSERT_EQ(map->data_length, 8u);
    EXPECT_EQ(map->data[0], 5);
    EXPECT_EQ(map->data[1], 6);
    for (int i = 2; i < 8; i++) {
        EXPECT_EQ(map->data[i], 255);
    }
}

TEST_F(MapFile, OlderFormatWithFunkyDimensionsIsRefused) {
    struct funky_case {
        const char *name;
        uint32_t x, y, z;
    };
    // Each case trips the dimension check on its own: 32768 is above 32767, 0xFFFFFFFF counts as
    // negative, zero is empty, and 32767 cubed is a cell count no map may have although each axis
    // fits.
    static const funky_case cases[] = {
        {"above 32767", 32768, 2, 2},
        {"negative", 0xFFFFFFFFu, 2, 2},
        {"zero", 0, 2, 2},
        {"absurd product", 32767, 32767, 32767},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log per case makes each log_has see only this case's lines.
        log_reset();
        bytes file(20, 0);
        const uint32_t dims[3] = {c.x, c.y, c.z};
        for (int i = 0; i < 3; i++) {
            for (int b = 0; b < 4; b++) {
                file[4 + 4 * i + b] = static_cast<uint8_t>(dims[i] >> (8 * b));
            }
        }
        // Padding with block bytes makes the refusal come from the dimensions, not from a short
        // file.
        file.resize(64, 1);
        map_test_write_file("maps/funky.map", file);
        map_struct *map = &map_array[0];
        EXPECT_EQ(map_file_read(map, "funky.map"), 0);
        EXPECT_TRUE(log_has("Map funky.map dimensions are funky. ["));
        // A refused read leaves the slot empty, with no block array and no file name.
        EXPECT_EQ(map->data, nullptr);
        EXPECT_STREQ(map->file, "");
    }
}

TEST_F(MapFile, MagicWithNonZeroFourthByteIsTheOlderFormat) {
    // Only a zero fourth byte marks the current format, so 'BTR!' falls back to the older 20-byte
    // header, here 1x1x3 with blocks 4, 5 and 6.
    bytes file = {'B', 'T', 'R', '!'};
    file.resize(20, 0);
    file[4] = 1;
    file[8] = 1;
    file[12] = 3;
    file.insert(file.end(), {4, 5, 6});
    map_test_write_file("maps/btr.map", file);
    ASSERT_EQ(map_file_read(&map_array[0], "btr.map"), 1);
    EXPECT_TRUE(log_has("Old map format"));
    EXPECT_EQ(map_array[0].dimension_z, 3);
    EXPECT_EQ(map_array[0].data[2], 6);
}

TEST_F(MapFile, MissingOrZeroSpawnIsTheCentreSixteenBelowTheTop) {
    bytes zero_spawn;
    // Five floats (x, y, z, u, v) that are all zero count as no spawn at all.
    for (int i = 0; i < 5; i++) {
        map_test_append(zero_spawn, map_test_float(0));
    }
    struct spawn_case {
        const char *name;
        bytes extra;
    };
    const spawn_case cases[] = {{"no spawn record", {}},
                                {"spawn at 0,0,0", map_test_record(5, "spawn", zero_spawn)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_reset();
        map_test_write_file("maps/spawn.map", map_file_with(9, 7, 20, blocks_of(9 * 7 * 20, 255), c.extra));
        map_struct *map = &map_array[0];
        ASSERT_EQ(map_file_read(map, "spawn.map"), 1);
        // The repaired spawn is the centre of x and y, halved and rounded down (9/2 to 4, 7/2 to
        // 3), with z at dimension_z minus 16 (20-16 = 4).
        EXPECT_EQ(map->spawn_x, 4.0f);
        EXPECT_EQ(map->spawn_y, 3.0f);
        EXPECT_EQ(map->spawn_z, 4.0f);
        EXPECT_TRUE(log_has("Map spawn.map did not have valid spawn coordinates.  Fixed."));
    }
}

TEST_F(MapFile, ScaleOutsideItsRangeBecomesTheMinimum) {
    struct scale_case {
        const char *name;
        bytes extra;
        float expected;
        bool warned;
    };
    // 0.05, 2.0 and NaN are rejected, while 0.25, 0.5, 0.75 and 1.0 are kept; a rejected or
    // missing scale becomes 0.1 with the same message.
    const scale_case cases[] = {
        {"missing", {}, 0.1f, true},
        {"0.05", map_test_record(5, "scale", map_test_float(0.05f)), 0.1f, true},
        {"2.0", map_test_record(5, "scale", map_test_float(2.0f)), 0.1f, true},
        {"not a number", map_test_record(5, "scale", map_test_float(std::nanf(""))), 0.1f, true},
        {"0.75 is kept", map_test_record(5, "scale", map_test_float(0.75f)), 0.75f, false},
        {"1.0 is kept", map_test_record(5, "scale", map_test_float(1.0f)), 1.0f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_reset();
        map_test_write_file("maps/scale.map", map_file_with(2, 2, 2, blocks_of(8, 255), c.extra));
        ASSERT_EQ(map_file_read(&map_array[0], "scale.map"), 1);
        EXPECT_FLOAT_EQ(map_array[0].scale, c.expected);
        // When warned is false, this checks that the message is absent for a kept scale, not only
        // present for a replaced one.
        EXPECT_EQ(log_has("Map [scale.map] did not specify a scale; defaulting to 0.1"), c.warned);
    }
}

TEST_F(MapFile, InvalidBlocksBecomeAirWithOneErrorLine) {
    // Four zero cells lie among valid ones; each becomes 255, and one summary line gives the count
    // instead of a line per cell.
    bytes blocks = {0, 5, 0, 0, 7, 255, 0, 9};
    map_test_write_file("maps/zero.map", map_file_with(2, 2, 2, blocks));
    map_struct *map = &map_array[0];
    ASSERT_EQ(map_file_read(map, "zero.map"), 1);
    const bytes expected = {255, 5, 255, 255, 7, 255, 255, 9};
    EXPECT_EQ(bytes(map->data, map->data + 8), expected);
    EXPECT_TRUE(log_has("Map zero.map file had 4 invalid blocks; they were converted to air."));
}

TEST_F(MapFile, InvalidBlocksOfALargeMapAreAllFoundWhereverTheyLie) {
    // 48 MiB of cells is searched in parts: invalid cells at both ends and on each side of
    // every possible part boundary (halves, thirds, quarters) are all repaired and counted.
    const int x = 1024, y = 1024, z = 48;
    // 1024*1024*48 is 50,331,648 cells.
    const size_t cells = static_cast<size_t>(x) * y * z;
    bytes blocks = blocks_of(cells, 255);
    std::vector<size_t> spots = {0, cells - 1};
    // For each split into 2 to 8 equal parts, mark the last cell before and the first cell at each
    // inner boundary; halves, for example, give cells/2-1 and cells/2.
    for (size_t parts = 2; parts <= 8; parts++)
        for (size_t i = 1; i < parts; i++)
            for (size_t at : {cells / parts * i - 1, cells / parts * i})
                spots.push_back(at);
    // Boundaries shared by several splits, such as the half and the second quarter, are kept once,
    // so the expected count equals the distinct invalid cells.
    std::sort(spots.begin(), spots.end());
    spots.erase(std::unique(spots.begin(), spots.end()), spots.end());
    for (size_t at : spots)
        blocks[at] = 0;
    map_test_write_file("maps/large.map", map_file_with(x, y, z, blocks));
    map_struct *map = &map_array[0];
    ASSERT_EQ(map_file_read(map, "large.map"), 1);
    ASSERT_EQ(map->data_length, cells);
    EXPECT_EQ(std::count(map->data, map->data + cells, 0), 0);
    EXPECT_TRUE(log_has("Map large.map file had " + std::to_string(spots.size()) +
                        " invalid blocks; they were converted to air."));
    // The repair is the loaded map's; the file keeps its bytes until the map is saved.
    EXPECT_EQ(map_test_read_file("maps/large.map"), map_file_with(x, y, z, blocks));
}

TEST_F(MapFile, GroundBlockRepairs) {
    struct ground_case {
        const char *name;
        bytes extra;
        int grass, dirt, border;
    };
    // Two-byte records spill into the next field: dirt_block {4,5} sets dirt 4 and border 5, then
    // grass_block {3,4} sets grass 3 and dirt 4. Any ground block left at 0, 255 or unset becomes
    // 1.
    const ground_case cases[] = {
        {"no block records", {}, 1, 1, 1},
        {"only grass_block", map_test_record(2, "grass_block", {6, 0}), 6, 1, 1},
        {"air and zero",
         map_test_append_pair(map_test_record(2, "dirt_block", {255, 0}),
                              map_test_record(2, "grass_block", {0, 255})),
         1, 1, 1},
        {"dirt then grass",
         map_test_append_pair(map_test_record(2, "dirt_block", {4, 5}),
                              map_test_record(2, "grass_block", {3, 4})),
         3, 4, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        map_test_write_file("maps/ground.map", map_file_with(2, 2, 2, blocks_of(8, 255), c.extra));
        ASSERT_EQ(map_file_read(&map_array[0], "ground.map"), 1);
        EXPECT_EQ(map_array[0].grass_block, c.grass);
        EXPECT_EQ(map_array[0].dirt_block, c.dirt);
        EXPECT_EQ(map_array[0].border_block, c.border);
    }
}

TEST_F(MapFile, MissingNamesGetTheServerDefaults) {
    // The default rank is server-wide, so it is copied here and put back at the end for the tests
    // that follow.
    char saved_rank[sizeof config.default_rank_name];
    memcpy(saved_rank, config.default_rank_name, sizeof saved_rank);
    _strncpy(config.default_rank_name, "visitor", sizeof config.default_rank_name);
    map_test_write_file("maps/names.map", map_file_with(2, 2, 2, blocks_of(8, 255)));
    ASSERT_EQ(map_file_read(&map_array[0], "names.map"), 1);
    EXPECT_STREQ(map_array[0].minimum_build_rank_name, "visitor");
    // The palette default is textures, whatever the configured rank.
    EXPECT_STREQ(map_array[0].block_palette_name, "textures");
    EXPECT_TRUE(log_has("Map names.map does not have a minimum build rank"));
    EXPECT_TRUE(log_has("Map [names.map] did not specify a block palette.  Assigning 'textures'"));
    memcpy(config.default_rank_name, saved_rank, sizeof saved_rank);
}

TEST_F(MapFile, UnknownRecordsAndWrongTypesAreSkipped) {
    bytes extra;
    // Each odd record must be skipped by its declared length so the reader stays in step for
    // map_journal at the end: an unknown name, a known name with the wrong type, the wrong length,
    // a 5000-byte palette and names of 254 and 255 bytes.
    map_test_append(extra, map_test_record(9, "weather", bytes(8, 0xAB)));
    map_test_append(extra, map_test_record(4, "scale", map_test_float(0.5f))); // right name, wrong type
    map_test_append(extra, map_test_record(1, "violence", {1, 1}));            // right type, wrong length
    map_test_append(extra, map_test_record(10, "block_palette_name", bytes(5000, 'a')));
    map_test_append(extra, map_test_record(1, std::string(254, 'n'), {1})); // longest name with terminator
    // Built by hand because built records end their name with a terminator: type 1, name length
    // 255, data length 1 in eight bytes, then 255 'q' bytes and the one data byte 9.
    bytes long_name = {1, 255, 1, 0, 0, 0, 0, 0, 0, 0};                     // name length 255, no terminator
    long_name.insert(long_name.end(), 255, 'q');
    long_name.push_back(9);
    map_test_append(extra, long_name);
    map_test_append(extra, map_test_record(1, "map_journal", {1}));
    map_test_write_file("maps/unknown.map", map_file_with(2, 2, 2, blocks_of(8, 255), extra));
    map_struct *map = &map_array[0];
    ASSERT_EQ(map_file_read(map, "unknown.map"), 1);
    EXPECT_TRUE(log_has("map_load_file: unknown variable weather has been skipped."));
    EXPECT_TRUE(log_has("map_load_file: unknown variable scale has been skipped."));
    // The type-4 scale is ignored, so the missing-scale repair gives 0.1. Violence stays 0 because
    // its two-byte record was ignored, and the oversized palette name falls back to textures.
    EXPECT_FLOAT_EQ(map->scale, 0.1f);
    EXPECT_EQ(map->violence, 0);
    EXPECT_STREQ(map->block_palette_name, "textures");
    EXPECT_EQ(map->map_journal, 1); // the record after the odd ones was still read
}

TEST_F(MapFile, TextRecordsAreTruncatedToTheirField) {
    // 100 'r' characters overflow the rank field, and only the first 31 survive.
    bytes extra = map_test_record(10, "minimum_build_rank_name", map_test_text(std::string(100, 'r')));
    // A text record whose last byte is not a terminator: the reader ends it itself.
    map_test_append(extra, map_test_record(10, "block_palette_name", {'a', 'b', 'c'}));
    map_test_write_file("maps/text.map", map_file_with(2, 2, 2, blocks_of(8, 255), extra));
    ASSERT_EQ(map_file_read(&map_array[0], "text.map"), 1);
    EXPECT_EQ(std::string(map_array[0].minimum_build_rank_name), std::string(31, 'r'));
    // The reader overwrites the last byte with a terminator, so abc becomes ab.
    EXPECT_STREQ(map_array[0].block_palette_name, "ab");
}

TEST_F(MapFile, DamagedFilesAreRefusedAndLeaveTheSlotFree) {
    // 3*2*2 = 12 cells. Each dimension record is 24 bytes (10 header, 12 for the name and
    // terminator, 2 data), which the cut offsets below use.
    const bytes good = map_file_with(3, 2, 2, blocks_of(12, 4));
    bytes huge_record = MAGIC;
    map_test_append(huge_record, map_test_record(2, "dimension_x", map_test_u16(3)));
    // The fourth argument declares a data length of 2^40 while only 12 bytes follow, so the reader
    // must check the length against the file.
    map_test_append(huge_record, map_test_record(1, "data", blocks_of(12, 4), 1ULL << 40));
    struct damaged_case {
        const char *name;
        bytes file;
        const char *logged;
    };
    // Cut points in good: 4 + 3*24 ends right after the three dimension records, before data; 4 +
    // 24 + 5 stops five bytes into the second record's header; dropping the last three bytes cuts
    // the data record short.
    const damaged_case cases[] = {
        {"data record larger than the dimensions", map_file_with(3, 2, 2, blocks_of(13, 4)),
         "damaged.map's size does not match the map dimensions."},
        {"data record smaller than the dimensions", map_file_with(3, 2, 2, blocks_of(11, 4)),
         "damaged.map's size does not match the map dimensions."},
        {"empty data record", map_file_with(3, 2, 2, {}), "does not match the map dimensions."},
        {"zero dimension", map_file_with(3, 0, 2, {}), "Map damaged.map dimensions are funky. [3x0x2]"},
        {"no dimensions",
         [] {
             // A file with blocks but no dimension records has dimensions 0x0x0.
             bytes f = MAGIC;
             map_test_append(f, map_test_record(1, "data", blocks_of(12, 4)));
             return f;
         }(),
         "Map damaged.map dimensions are funky. [0x0x0]"},
        {"no data record", bytes(good.begin(), good.begin() + 4 + 3 * 24), "Map has no data!"},
        {"truncated inside the data", bytes(good.begin(), good.end() - 3), "ends inside a record"},
        {"truncated inside a header", bytes(good.begin(), good.begin() + 4 + 24 + 5), "ends inside a record"},
        {"declared length beyond the file", huge_record, "ends inside a record"},
        {"shorter than the magic", {'B', 'T'}, "damaged.map is too short to be a map."},
        {"empty file", {}, "too short to be a map."},
        {"older format header cut short", {1, 2, 3, 4, 5, 6, 7, 8}, "too short to be a map."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_reset();
        map_test_write_file("maps/damaged.map", c.file);
        map_struct *map = &map_array[0];
        EXPECT_EQ(map_file_read(map, "damaged.map"), 0);
        EXPECT_TRUE(log_has(c.logged));
        // Every refusal leaves the slot as if nothing had been loaded: no blocks, no file name and
        // not active.
        EXPECT_EQ(map->data, nullptr);
        EXPECT_STREQ(map->file, "");
        EXPECT_EQ(map->active, 0);
    }
}

TEST_F(MapFile, LaterDataRecordReplacesAnEarlierOne) {
    // Both counters are taken because a block array may be a heap allocation or a file mapping.
    int before = alloc_count();
    int mapped = map_data_mapped_count();
    map_test_write_file("maps/twice.map",
                        map_file_with(2, 2, 1, {1, 2, 3, 4}, map_test_record(1, "data", {9, 8, 7, 6})));
    ASSERT_EQ(map_file_read(&map_array[0], "twice.map"), 1);
    EXPECT_EQ(bytes(map_array[0].data, map_array[0].data + 4), bytes({9, 8, 7, 6}));
    // The block arrays are mappings of the file (or, where the system refuses, allocations):
    // the first one was given back either way.
    EXPECT_EQ(alloc_count() - before + map_data_mapped_count() - mapped, 1);
}

TEST_F(MapFile, TruncatedTrailingRecordKeepsWhatCameBefore) {
    bytes file = map_file_with(2, 2, 2, blocks_of(8, 3), map_test_record(1, "violence", {1}));
    // The violence record's header stays whole while its one data byte is lost.
    file.pop_back(); // the violence record loses its data byte
    map_test_write_file("maps/tail.map", file);
    // The cut trailing record is dropped while earlier records stand, whereas a file whose data
    // record is cut is refused outright.
    ASSERT_EQ(map_file_read(&map_array[0], "tail.map"), 1);
    EXPECT_EQ(map_array[0].violence, 0);
    EXPECT_EQ(map_array[0].data[7], 3);
}

TEST_F(MapFile, DataRecordAboveTheCellLimitIsRefusedWithoutAllocating) {
    // A sparse file really holding the declared bytes, so only the size limit can refuse it.
    bytes head = MAGIC;
    // Declares MAP_CELLS_MAX + 1 bytes but gives none; truncate then extends the file with zeros
    // so the declared bytes exist.
    map_test_append(head, map_test_record(1, "data", {}, MAP_CELLS_MAX + 1));
    map_test_write_file("maps/giant.map", head);
    ASSERT_EQ(truncate("maps/giant.map", static_cast<off_t>(head.size() + MAP_CELLS_MAX + 1)), 0);
    int before = alloc_count();
    EXPECT_EQ(map_file_read(&map_array[0], "giant.map"), 0);
    EXPECT_TRUE(log_has("more than any map may have"));
    // The size limit is checked before any allocation, so alloc_count does not move.
    EXPECT_EQ(alloc_count(), before);
}

TEST_F(MapFile, MissingFileLeavesTheSlotUntouched) {
    map_struct *map = map_test_fill(0, "kept.map", 2, 2, 2);
    uint8_t *data = map->data;
    // A file that cannot be found returns 0 without touching the map loaded in the slot, unlike a
    // damaged file, which clears the slot.
    EXPECT_EQ(map_file_read(map, "absent.map"), 0);
    EXPECT_EQ(map->data, data);
    EXPECT_STREQ(map->file, "kept.map");
    EXPECT_EQ(map->active, 1);
    EXPECT_FALSE(log_has("absent.map")); // no message for a file that is not there
}

TEST_F(MapFile, ReloadingASlotDropsTheFieldsOfTheOldMap) {
    // The slot holds an active map with non-default violence and sealevel, which reading plain.map
    // must reset rather than keep.
    map_struct *map = map_test_fill(0, "old_one.map", 2, 2, 2);
    map->violence = 1;
    map->sealevel = 9;
    map_test_write_file("maps/plain.map", map_file_with(2, 2, 2, blocks_of(8, 255)));
    ASSERT_EQ(map_file_read(map, "plain.map"), 1);
    EXPECT_EQ(map->violence, 0);
    EXPECT_EQ(map->sealevel, 0);
    EXPECT_EQ(map->active, 0);
    EXPECT_EQ(map->spawn_z, -14.0f); // centre rule, 16 below the top of a 2-high map
}

TEST_F(MapFile, UnsafeFileNamesAreRefused) {
    std::filesystem::create_directory("outside");
    map_test_write_file("outside/x.map", map_file_with(2, 2, 2, blocks_of(8, 255)));
    // Parent paths, the current and parent directory, an empty name and either path separator are
    // refused by both map_file_read and map_load_file, so outside/x.map is never reached.
    for (const char *name : {"../outside/x.map", "..", ".", "", "a/b", "a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(map_file_read(&map_array[0], name), 0);
        EXPECT_EQ(map_load_file(0, name), 0);
    }
    // A 256-character name is refused as well.
    EXPECT_EQ(map_file_read(&map_array[0], std::string(256, 'n').c_str()), 0);
    // The same name rule holds for saving, so no file appears outside maps.
    map_struct *map = map_test_fill(1, "../outside/y.map", 2, 2, 2);
    EXPECT_EQ(map_save(map), 0);
    EXPECT_FALSE(std::filesystem::exists("outside/y.map"));
}

TEST_F(MapFile, FailedSaveLeavesTheTargetUntouched) {
    map_struct *map = map_test_fill(0, "keep.map", 2, 2, 2);
    ASSERT_EQ(map_save(map), 1);
    bytes before = map_test_read_file("maps/keep.map");
    // A directory in place of the hidden .keep.map sibling makes the write fail before the real
    // file is replaced.
    std::filesystem::create_directory("maps/.keep.map"); // the hidden sibling cannot be written
    map->data[0] = 99;
    map->save_counter = 1;
    EXPECT_EQ(map_save(map), 0);
    EXPECT_TRUE(log_has("Can't save map file [keep.map]: "));
    // save_counter stays at 1, so the change is still pending for a later save, and the old file's
    // bytes are intact.
    EXPECT_EQ(map->save_counter, 1);
    EXPECT_EQ(map_test_read_file("maps/keep.map"), before);
}

TEST_F(MapFile, SaveWithoutNameOrBlocks) {
    map_struct *map = &map_array[0];
    // A map with no file name counts as nothing to save: the call returns 1 and only logs.
    EXPECT_EQ(map_save(map), 1);
    EXPECT_TRUE(log_has("map_save: map filename missing"));
    _strncpy(map->file, "nodata.map", sizeof map->file);
    map->dimension_x = map->dimension_y = map->dimension_z = 2;
    // With a name and dimensions but no block array, the save fails and no file is created.
    EXPECT_EQ(map_save(map), 0);
    EXPECT_TRUE(log_has("Map has no data!"));
    EXPECT_FALSE(std::filesystem::exists("maps/nodata.map"));
}

TEST_F(MapFile, BlockArrayNotMatchingTheDimensionsIsNeverWritten) {
    map_struct *map = map_test_fill(0, "grown.map", 2, 2, 2);
    map->dimension_z = 3; // 12 cells claimed, 8 allocated
    // The block array's length is checked against the dimensions before anything is written.
    EXPECT_EQ(map_save(map), 0);
    EXPECT_FALSE(std::filesystem::exists("maps/grown.map"));
}

TEST_F(MapFile, EmptyRegionIsSavedWithoutCells) {
    map_struct *map = &map_array[0];
    _strncpy(map->file, "empty_region.map", sizeof map->file);
    // A zero dimension with no block array is an empty region, not missing data: the save succeeds
    // with a data record of length zero.
    map->dimension_x = 0;
    map->dimension_y = 4;
    map->dimension_z = 4;
    ASSERT_EQ(map_save(map), 1);
    bytes file = map_test_read_file("maps/empty_region.map");
    const bytes empty_data = map_test_record(1, "data", {});
    EXPECT_NE(std::search(file.begin(), file.end(), empty_data.begin(), empty_data.end()), file.end());
}

TEST_F(MapFile, AreaMapPropertiesRoundTripAndTerrain) {
    map_struct *map = &map_array[0];
    // For an area map the file name names a directory, and the properties go to
    // areas/plots/properties by way of a hidden .properties sibling.
    _strncpy(map->file, "plots", sizeof map->file);
    map->area_map = 1;
    map->dimension_x = 16;
    map->dimension_y = 12;
    map->dimension_z = 6;
    map->sealevel = 3;
    map->scale = 0.25f;
    map->grass_block = 11;
    map->dirt_block = 12;
    map->border_block = 13;
    map->area_num_x = 2;
    map->area_num_y = 3;
    map->area_border_size = 1;
    map->area_x = 4;
    map->area_y = 3;
    map->violence = 1;
    _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
    _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
    ASSERT_EQ(map_save(map), 1);
    ASSERT_TRUE(std::filesystem::exists("areas/plots/properties"));
    EXPECT_FALSE(std::filesystem::exists("areas/plots/.properties"));

    bytes file = map_test_read_file("areas/plots/properties");
    // Block and journal records are left out of an area map's properties; each search includes the
    // name's terminator, so it matches only a whole record name.
    for (const char *absent : {"map_journal", "data"}) {
        bytes name(absent, absent + strlen(absent) + 1);
        EXPECT_EQ(std::search(file.begin(), file.end(), name.begin(), name.end()), file.end()) << absent;
    }

    map_struct *loaded = &map_array[1];
    // area_map is set before the read because it selects the areas/ path and the area rules.
    loaded->area_map = 1;
    ASSERT_EQ(map_file_read(loaded, "plots"), 1);
    EXPECT_EQ(loaded->area_num_x, 2);
    EXPECT_EQ(loaded->area_num_y, 3);
    EXPECT_EQ(loaded->area_border_size, 1);
    EXPECT_EQ(loaded->area_x, 4);
    EXPECT_EQ(loaded->area_y, 3);
    // Derived on load: area_count = 2*3 = 6, and area_volume = area_x*area_y*dimension_z = 4*3*6 =
    // 72.
    EXPECT_EQ(loaded->area_count, 6);
    EXPECT_EQ(loaded->area_volume, 4 * 3 * 6);
    EXPECT_EQ(loaded->violence, 1);
    EXPECT_FLOAT_EQ(loaded->scale, 0.25f);
    EXPECT_TRUE(log_has("Allocating area map 'plots' [16x12x6]"));
    // Generated ground: dirt below, the walkway block on top, air above.
    EXPECT_EQ(map_get(loaded, 5, 5, 0), 12);
    EXPECT_EQ(map_get(loaded, 5, 5, 1), 12);
    EXPECT_EQ(map_get(loaded, 5, 5, 2), 13);
    EXPECT_EQ(map_get(loaded, 5, 5, 3), 255);
    // Spawn is not taken from an area map's file.
    EXPECT_EQ(loaded->spawn_x, 8.0f);
}

TEST_F(MapFile, AreaMapIgnoresBlocksSpawnAndJournalRecords) {
    bytes spawn;
    for (int i = 0; i < 5; i++) {
        map_test_append(spawn, map_test_float(5.0f));
    }
    bytes extra = map_test_record(5, "spawn", spawn);
    map_test_append(extra, map_test_record(1, "map_journal", {1}));
    map_test_append(extra, map_test_record(2, "area_num_x", map_test_u16(1)));
    map_test_append(extra, map_test_record(2, "area_num_y", map_test_u16(1)));
    std::filesystem::create_directories("areas/a");
    // The file carries blocks of value 9, a spawn of 5s and the journal flag, none of which may
    // reach the area map.
    map_test_write_file("areas/a/properties", map_file_with(4, 4, 4, blocks_of(64, 9), extra));
    map_struct *map = &map_array[0];
    map->area_map = 1;
    ASSERT_EQ(map_file_read(map, "a"), 1);
    EXPECT_TRUE(log_has("map_load_file: unknown variable data has been skipped."));
    EXPECT_TRUE(log_has("map_load_file: unknown variable spawn has been skipped."));
    EXPECT_EQ(map->map_journal, 0);
    EXPECT_EQ(map_get(map, 0, 0, 3), 255); // generated, not the file's blocks
    // One area across and one down gives area_count 1.
    EXPECT_EQ(map->area_count, 1);
}

TEST_F(MapFile, AreaMapWithMoreThanSixtyFourAreasIsRefused) {
    // 9*8 = 72 areas is above 64, so the read fails and no blocks are made.
    bytes extra = map_test_record(2, "area_num_x", map_test_u16(9));
    map_test_append(extra, map_test_record(2, "area_num_y", map_test_u16(8)));
    std::filesystem::create_directories("areas/big");
    map_test_write_file("areas/big/properties", map_file_with(4, 4, 4, {}, extra));
    map_array[0].area_map = 1;
    EXPECT_EQ(map_file_read(&map_array[0], "big"), 0);
    EXPECT_EQ(map_array[0].data, nullptr);
}

using MapFileDeathTest = MapFile;

TEST_F(MapFileDeathTest, PaletteThatCannotBeLoadedEndsTheServerAfterSavingOtherMaps) {
    map_test_write_file("maps/first.map", map_file_with(2, 2, 2, blocks_of(8, 255)));
    // Slot 1 holds a map with a pending save, which must be written before the process ends.
    map_struct *other = map_test_fill(1, "other.map", 2, 2, 2);
    other->save_counter = 1;
    // This branch has no palettes at all, so any palette fails to load.
    EXPECT_EXIT((void)map_load_file(0, "first.map"), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(log_has("No textures."));
    // other.map existing afterwards shows the pending save was written before the exit.
    EXPECT_TRUE(std::filesystem::exists("maps/other.map"));
}

} // namespace
