// Joined map streams: pieces deflated independently and joined inflate to exactly the cells,
// whatever the data, the piece sizes and the compression level; the walk over deflate blocks
// finds the final block of any deflate stream and refuses damaged ones.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include "map_test_support.h"
#include "world/map_deflate.h"

namespace {

// Builds test cells of one kind from a linear congruential generator seeded at 99: "layers" gives
// 3 for the first third, 2 for the next 4096 cells and 255 after; "noise" takes bits 16 to 23 of
// the state; "buildings" gives 7 for the first 300 of every 1024 cells and 255 otherwise, with
// about one cell in 97 set to 1..50; any other kind, such as "air", stays all 255.
bytes cells_of(const std::string &kind, size_t length) {
    bytes cells(length, 255);
    uint32_t state = 99;
    for (size_t i = 0; i < length; i++) {
        // The state advances on every cell whatever the kind, so each kind reads the same
        // sequence.
        state = state * 1103515245u + 12345u;
        if (kind == "layers")
            cells[i] = i < length / 3 ? 3 : i < length / 3 + 4096 ? 2 : 255;
        else if (kind == "noise")
            cells[i] = static_cast<uint8_t>(state >> 16);
        else if (kind == "buildings")
            cells[i] = (state >> 16) % 97 == 0 ? static_cast<uint8_t>(1 + (state >> 24) % 50)
                                                : (i % 1024 < 300 ? 7 : 255);
    }
    return cells;
}

// The zlib stream the server sends: header, pieces of `piece` bytes, Adler-32 trailer.
bytes joined_stream(const bytes &cells, size_t piece, int level) {
    // Each piece is deflated on its own, with `last` set only for the final one. For 700001 cells
    // in 65536-byte pieces that makes 11 pieces, the last of 44641 bytes.
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
    EXPECT_NE(compressor, nullptr);
    bytes stream(MAP_DEFLATE_HEADER, MAP_DEFLATE_HEADER + sizeof MAP_DEFLATE_HEADER);
    bytes scratch, out;
    // 1 is the Adler-32 of no data. The first piece takes its own checksum, and each later one is
    // folded in with its length.
    uint32_t adler = 1;
    for (size_t offset = 0; offset < cells.size(); offset += piece) {
        size_t length = std::min(piece, cells.size() - offset);
        bool last = offset + length >= cells.size();
        EXPECT_TRUE(map_deflate_piece(compressor, cells.data() + offset, length, last, scratch, out));
        stream.insert(stream.end(), out.begin(), out.end());
        uint32_t own = libdeflate_adler32(1, cells.data() + offset, length);
        adler = offset == 0 ? own : map_deflate_adler_combine(adler, own, length);
    }
    // The trailer is written most significant byte first: shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 4; i++)
        stream.push_back(static_cast<uint8_t>(adler >> (24 - 8 * i)));
    libdeflate_free_compressor(compressor);
    return stream;
}

TEST(MapDeflate, JoinedPiecesInflateToExactlyTheCells) {
    struct join_case {
        const char *kind;
        size_t length;
        size_t piece;
        int level;
    };
    // The cases cover one piece for the whole length, a length that is not a multiple of the piece
    // (65539 leaves a 3-byte last piece), a single byte, and levels 1 to 12.
    const join_case cases[] = {
        {"layers", 1 << 20, 1 << 18, 6},  {"layers", 1 << 20, 1 << 20, 6}, {"noise", 300000, 65536, 6},
        {"noise", 300000, 65536, 1},      {"buildings", 700001, 65536, 6}, {"buildings", 700001, 131072, 12},
        {"layers", 4096, 4096, 6},        {"air", 65536 * 5, 65536, 6},    {"noise", 1, 1, 6},
        {"buildings", 65539, 65536, 3},
    };
    for (const join_case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.length) + " / " + std::to_string(c.piece) +
                     " level " + std::to_string(c.level));
        bytes cells = cells_of(c.kind, c.length);
        bool complete = false;
        // `complete` must come back true as well as the bytes matching.
        bytes inflated = map_test_inflate(joined_stream(cells, c.piece, c.level), &complete);
        EXPECT_TRUE(complete);
        EXPECT_EQ(inflated, cells);
    }
}

// Streams from another deflater (zlib: stored, fixed and dynamic blocks) are walked to their
// last bit; a stream cut short or damaged is refused, never read past its end.
TEST(MapDeflate, FinalBlockOfAnyDeflateStreamAndDamagedOnesRefused) {
    bytes cells = cells_of("buildings", 200000);
    struct zlib_case {
        int level;
        int strategy;
    };
    for (zlib_case c : {zlib_case{0, Z_DEFAULT_STRATEGY}, zlib_case{1, Z_DEFAULT_STRATEGY},
                        zlib_case{9, Z_DEFAULT_STRATEGY}, zlib_case{6, Z_FIXED}, zlib_case{6, Z_HUFFMAN_ONLY}}) {
        // Level and strategy as one number: level 6 with Z_FIXED (4) traces as 64.
        SCOPED_TRACE(c.level * 10 + c.strategy);
        z_stream stream{};
        // Negative window bits give a raw deflate stream with no zlib header or trailer, so the
        // walk starts at the first block.
        ASSERT_EQ(deflateInit2(&stream, c.level, Z_DEFLATED, -MAX_WBITS, 8, c.strategy), Z_OK);
        // deflateBound leaves room for the single deflate call with Z_FINISH to end the stream.
        bytes raw(deflateBound(&stream, cells.size()));
        stream.next_in = cells.data();
        stream.avail_in = static_cast<uInt>(cells.size());
        stream.next_out = raw.data();
        stream.avail_out = static_cast<uInt>(raw.size());
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        raw.resize(stream.total_out);
        deflateEnd(&stream);

        uint64_t header = 0, end = 0;
        ASSERT_TRUE(map_deflate_final_block(raw.data(), raw.size(), &header, &end));
        EXPECT_LT(header, end);
        // `end` is a bit offset; rounded up to bytes it must equal the stream's size, so the final
        // block ends in the last byte.
        EXPECT_EQ((end + 7) / 8, raw.size());
        // Without its last byte, the final block is cut short and must be refused.
        bytes cut(raw.begin(), raw.end() - 1);
        EXPECT_FALSE(map_deflate_final_block(cut.data(), cut.size(), &header, &end));
    }
    // Empty input and three short byte runs, each of which must be refused.
    const bytes garbage[] = {{}, {0x07}, {0xff, 0xff, 0xff, 0xff}, {0x01, 0x05, 0x00, 0x00, 0x00}};
    for (const bytes &g : garbage) {
        uint64_t header = 0, end = 0;
        EXPECT_FALSE(map_deflate_final_block(g.data(), g.size(), &header, &end));
    }
}

} // namespace
