// Joinable deflate pieces: a walk over the blocks of a deflate stream that finds its final
// block, and the compression of one piece of a map stream.
#include "world/map_deflate.h"

#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <zlib.h>

namespace {

constexpr unsigned HUFFMAN_BITS_MAX = 15;
constexpr unsigned LITERAL_CODES_MAX = 286;  // literal/length codes a dynamic block may define
constexpr unsigned DISTANCE_CODES_MAX = 30;
constexpr unsigned END_OF_BLOCK = 256;
constexpr unsigned LENGTH_SYMBOL_LAST = 285;
constexpr unsigned DISTANCE_SYMBOL_LAST = 29;

// Extra bits after each length symbol (257..285) and each distance symbol (0..29).
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of its code length code.
constexpr uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Reads a deflate stream bit by bit, least significant bit of each byte first; never past the end.
struct bit_reader {
    const uint8_t *data;
    size_t size;
    uint64_t position = 0; // in bits

    uint64_t end() const { return static_cast<uint64_t>(size) * 8; }

    // The next `count` bits (at most 32), zeros past the end; nothing is consumed.
    uint32_t peek(unsigned count) const {
        size_t byte = static_cast<size_t>(position >> 3);
        uint64_t window = 0;
        if (byte + 8 <= size && std::endian::native == std::endian::little) {
            memcpy(&window, data + byte, 8);
        } else {
            for (size_t i = 0; i < 8 && byte + i < size; i++)
                window |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
        }
        window >>= position & 7;
        return static_cast<uint32_t>(window & ((uint64_t{1} << count) - 1));
    }

    bool skip(uint64_t count) {
        if (count > end() - position)
            return false;
        position += count;
        return true;
    }

    bool take(unsigned count, uint32_t *value) {
        if (count > end() - position)
            return false;
        *value = peek(count);
        position += count;
        return true;
    }
};

// A canonical Huffman code as a table indexed by the next `bits` bits of the stream; each entry
// is (symbol << 4) | code length, 0 where no code starts with those bits.
struct huffman_code {
    std::array<uint16_t, size_t{1} << HUFFMAN_BITS_MAX> table;
    unsigned bits = 0;
};

unsigned bits_reversed(unsigned code, unsigned length) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; i++, code >>= 1)
        reversed = (reversed << 1) | (code & 1);
    return reversed;
}

// false for a code with more codes of some length than the lengths allow.
bool huffman_build(huffman_code &code, const uint8_t *lengths, unsigned count) {
    unsigned per_length[HUFFMAN_BITS_MAX + 1] = {};
    unsigned longest = 0;
    for (unsigned symbol = 0; symbol < count; symbol++) {
        per_length[lengths[symbol]]++;
        longest = std::max<unsigned>(longest, lengths[symbol]);
    }
    per_length[0] = 0;
    int left = 1;
    for (unsigned length = 1; length <= HUFFMAN_BITS_MAX; length++) {
        left = left * 2 - static_cast<int>(per_length[length]);
        if (left < 0)
            return false;
    }
    unsigned next[HUFFMAN_BITS_MAX + 1] = {};
    for (unsigned length = 1, first = 0; length <= HUFFMAN_BITS_MAX; length++) {
        first = (first + per_length[length - 1]) << 1;
        next[length] = first;
    }
    code.bits = longest;
    size_t size = size_t{1} << longest;
    std::fill(code.table.begin(), code.table.begin() + static_cast<long>(size), uint16_t{0});
    for (unsigned symbol = 0; symbol < count; symbol++) {
        unsigned length = lengths[symbol];
        if (length == 0)
            continue;
        unsigned reversed = bits_reversed(next[length]++, length);
        for (size_t index = reversed; index < size; index += size_t{1} << length)
            code.table[index] = static_cast<uint16_t>((symbol << 4) | length);
    }
    return true;
}

bool huffman_decode(bit_reader &in, const huffman_code &code, unsigned *symbol) {
    uint16_t entry = code.table[in.peek(code.bits)];
    unsigned length = entry & 15u;
    if (length == 0 || !in.skip(length))
        return false;
    *symbol = entry >> 4;
    return true;
}

struct block_codes {
    huffman_code literal;
    huffman_code distance;
    huffman_code lengths;
};

void fixed_codes(block_codes &codes) {
    uint8_t lengths[288];
    std::fill(lengths, lengths + 144, uint8_t{8});
    std::fill(lengths + 144, lengths + 256, uint8_t{9});
    std::fill(lengths + 256, lengths + 280, uint8_t{7});
    std::fill(lengths + 280, lengths + 288, uint8_t{8});
    (void)huffman_build(codes.literal, lengths, 288);
    std::fill(lengths, lengths + 32, uint8_t{5});
    (void)huffman_build(codes.distance, lengths, 32);
}

bool dynamic_codes(bit_reader &in, block_codes &codes) {
    uint32_t literals = 0, distances = 0, code_lengths = 0;
    if (!in.take(5, &literals) || !in.take(5, &distances) || !in.take(4, &code_lengths))
        return false;
    literals += 257;
    distances += 1;
    code_lengths += 4;
    if (literals > LITERAL_CODES_MAX || distances > DISTANCE_CODES_MAX)
        return false;
    uint8_t code_length_lengths[19] = {};
    for (unsigned i = 0; i < code_lengths; i++) {
        uint32_t length = 0;
        if (!in.take(3, &length))
            return false;
        code_length_lengths[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(length);
    }
    if (!huffman_build(codes.lengths, code_length_lengths, 19))
        return false;
    uint8_t lengths[LITERAL_CODES_MAX + DISTANCE_CODES_MAX] = {};
    unsigned total = literals + distances;
    for (unsigned filled = 0; filled < total;) {
        unsigned symbol = 0;
        if (!huffman_decode(in, codes.lengths, &symbol))
            return false;
        if (symbol < 16) {
            lengths[filled++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint32_t repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (filled == 0 || !in.take(2, &repeat))
                return false;
            value = lengths[filled - 1];
            repeat += 3;
        } else if (symbol == 17) {
            if (!in.take(3, &repeat))
                return false;
            repeat += 3;
        } else if (symbol == 18) {
            if (!in.take(7, &repeat))
                return false;
            repeat += 11;
        } else {
            return false;
        }
        if (repeat > total - filled)
            return false;
        std::fill(lengths + filled, lengths + filled + repeat, value);
        filled += repeat;
    }
    if (lengths[END_OF_BLOCK] == 0)
        return false;
    return huffman_build(codes.literal, lengths, literals) &&
           huffman_build(codes.distance, lengths + literals, distances);
}

// Decodes the symbols of a compressed block up to its end-of-block code.
bool block_symbols_walk(bit_reader &in, const block_codes &codes) {
    for (;;) {
        unsigned symbol = 0;
        if (!huffman_decode(in, codes.literal, &symbol))
            return false;
        if (symbol < END_OF_BLOCK)
            continue;
        if (symbol == END_OF_BLOCK)
            return true;
        if (symbol > LENGTH_SYMBOL_LAST || !in.skip(LENGTH_EXTRA[symbol - 257]))
            return false;
        if (!huffman_decode(in, codes.distance, &symbol) || symbol > DISTANCE_SYMBOL_LAST ||
            !in.skip(DISTANCE_EXTRA[symbol]))
            return false;
    }
}

// The piece with zlib: a sync flush ends a joinable piece, a finish the last one.
bool piece_zlib(const uint8_t *cells, size_t length, bool last, std::vector<uint8_t> &out) {
    z_stream stream{};
    if (length > UINT_MAX || deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                                          Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.assign(deflateBound(&stream, static_cast<uLong>(length)) + 64, 0);
    stream.next_in = const_cast<Bytef *>(cells);
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    bool ok = last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0);
    out.resize(ok ? stream.total_out : 0);
    deflateEnd(&stream);
    return ok;
}

} // namespace

bool map_deflate_final_block(const uint8_t *data, size_t size, uint64_t *header_bit, uint64_t *end_bit) {
    if (data == nullptr)
        return false;
    bit_reader in{data, size};
    auto codes = std::make_unique<block_codes>();
    for (;;) {
        uint64_t header = in.position;
        uint32_t final_mark = 0, type = 0;
        if (!in.take(1, &final_mark) || !in.take(2, &type))
            return false;
        if (type == 0) {
            // Stored: from the next byte boundary, the length, its complement and the bytes.
            if (!in.skip((8 - (in.position & 7)) & 7))
                return false;
            uint32_t length = 0, complement = 0;
            if (!in.take(16, &length) || !in.take(16, &complement) || (length ^ 0xffffu) != complement ||
                !in.skip(uint64_t{length} * 8))
                return false;
        } else if (type == 1 || type == 2) {
            if (type == 1)
                fixed_codes(*codes);
            else if (!dynamic_codes(in, *codes))
                return false;
            if (!block_symbols_walk(in, *codes))
                return false;
        } else {
            return false;
        }
        if (final_mark) {
            *header_bit = header;
            *end_bit = in.position;
            return true;
        }
    }
}

bool map_deflate_piece(libdeflate_compressor *compressor, const uint8_t *cells, size_t length, bool last,
                       std::vector<uint8_t> &scratch, std::vector<uint8_t> &out) {
    // Room for the stream, the stored block that ends a joinable piece and a spare byte.
    size_t bound = compressor != nullptr ? libdeflate_deflate_compress_bound(compressor, length) + 6 : 0;
    if (scratch.size() < bound)
        scratch.resize(bound);
    size_t produced = compressor != nullptr && length > 0
                          ? libdeflate_deflate_compress(compressor, cells, length, scratch.data(), bound - 6)
                          : 0;
    uint64_t header = 0, end = 0;
    if (produced == 0 || !map_deflate_final_block(scratch.data(), produced, &header, &end)) {
        if (!piece_zlib(cells, length, last, scratch))
            return false;
        out.assign(scratch.begin(), scratch.end());
        return true;
    }
    uint8_t *bytes = scratch.data();
    size_t used = static_cast<size_t>((end + 7) / 8);
    if (!last) {
        // The final block becomes an ordinary one; an empty stored block (header bits 000, then
        // zeros to the byte boundary, length 0 and its complement) follows it.
        bytes[header >> 3] &= static_cast<uint8_t>(~(1u << (header & 7)));
        size_t free_byte = static_cast<size_t>(end >> 3);
        if (end & 7)
            bytes[free_byte++] &= static_cast<uint8_t>((1u << (end & 7)) - 1);
        size_t aligned = static_cast<size_t>((end + 3 + 7) / 8);
        for (size_t i = free_byte; i < aligned; i++)
            bytes[i] = 0;
        const uint8_t empty_stored[4] = {0x00, 0x00, 0xff, 0xff};
        memcpy(bytes + aligned, empty_stored, sizeof empty_stored);
        used = aligned + sizeof empty_stored;
    }
    out.assign(bytes, bytes + used);
    return true;
}

uint32_t map_deflate_adler_combine(uint32_t first, uint32_t second, uint64_t second_length) {
    return static_cast<uint32_t>(adler32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}
