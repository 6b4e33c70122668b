// Map streams made of pieces: consecutive parts of a block array deflated independently (on
// several workers at once) and joined into one zlib stream that any inflater reads as a whole.
//
// A piece is a raw deflate stream. Every piece but the last is made joinable: the final-block
// mark of its last block is cleared and an empty stored block ends it on a byte boundary (what
// a zlib sync flush writes), so the next piece's first block follows directly. The zlib stream
// is the two-byte zlib header, the pieces in order, then the Adler-32 of all the cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

// Bytes of the zlib header that starts a joined stream (deflate, 32 KiB window, default level).
constexpr uint8_t MAP_DEFLATE_HEADER[2] = {0x78, 0x9c};

// Walks the blocks of a raw deflate stream without inflating it (every symbol is decoded, no
// output is made): the bit position of the header of its final block and the bit just past
// that block's end. false when the data is not one complete deflate stream.
bool map_deflate_final_block(const uint8_t *data, size_t size, uint64_t *header_bit, uint64_t *end_bit);

// Deflates `length` cells as one piece of a joined stream into `out` (replacing its contents,
// exactly the piece's bytes): with libdeflate, made joinable unless `last`. `scratch` is working
// space kept by the caller from piece to piece. Falls back to zlib (a sync flush ends the piece)
// if the libdeflate output cannot be walked, which a sound library never gives. false only when
// zlib fails too.
bool map_deflate_piece(libdeflate_compressor *compressor, const uint8_t *cells, size_t length, bool last,
                       std::vector<uint8_t> &scratch, std::vector<uint8_t> &out);

// The Adler-32 of two consecutive byte runs from the Adler-32 of each and the second's length.
uint32_t map_deflate_adler_combine(uint32_t first, uint32_t second, uint64_t second_length);
