/*
 * Exercises the binary record format by writing records with btr_file_write_serial into a fresh
 * temporary directory and reading them back byte by byte or through btr_file_read_serial. The
 * byte-level tests pin the layout: a ten-byte header of type, name length and a little-endian data
 * length from byte 2, then the NUL-terminated name, then the data. Read tests pass a
 * CoreBtrReader's pointer and capacity by address, because the reader may grow that tracked block.
 * They then check how it handles text, long names, large records, truncated files and oversized
 * lengths.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/btr.h"
#include "core/easy.h"
#include "core_tempdir.h"

namespace {

// Reads a whole file one byte at a time; a file that cannot be opened yields an empty vector,
// which then fails the caller's size or content check.
std::vector<uint8_t> file_bytes(const char *path) {
    std::vector<uint8_t> bytes;
    FILE *file = fopen(path, "rb");
    if (!file)
        return bytes;
    int c;
    while ((c = fgetc(file)) != EOF)
        bytes.push_back(static_cast<uint8_t>(c));
    fclose(file);
    return bytes;
}

// The caller's side of reading: a tracked 4,096-byte buffer.
struct CoreBtrReader {
    // Allocated through EASY_MALLOC so the block is tracked and can be grown by the reader through
    // the address of this pointer; capacity must always describe the block that data currently
    // points to.
    uint8_t *data = static_cast<uint8_t *>(EASY_MALLOC(BTR_DATA_BUFFER));
    size_t capacity = BTR_DATA_BUFFER;
    ~CoreBtrReader() { _free(data); }
};

TEST(CoreBtr, TextRecordLayout) {
    CoreTempDir dir;
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    // A length of 0 asks the writer for the default size; for text that is the string plus its
    // terminator.
    ASSERT_EQ(btr_file_write_serial(file, BTR_TEXT, "name", "x", 0), 1);
    fclose(file);
    // Type 0x0A, name length 5 for "name" and its NUL, data length 2 for "x" and its NUL, the
    // remaining length bytes zero, then name and data.
    const std::vector<uint8_t> expected = {0x0A, 0x05, 0x02, 0, 0, 0, 0, 0, 0, 0,
                                           'n',  'a',  'm',  'e', 0, 'x', 0};
    EXPECT_EQ(file_bytes("r.bin"), expected);
}

TEST(CoreBtr, DefaultLengthsAndLittleEndian) {
    struct Case {
        int type;
        size_t length;
    };
    // Each pair is a type and the data length the writer picks for it when given 0; types 3 and 77
    // fall back to one byte.
    const Case cases[] = {{1, 1}, {2, 2}, {4, 4}, {5, 4}, {8, 8}, {9, 8}, {3, 1}, {77, 1}};
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto &c : cases) {
        CoreTempDir dir;
        FILE *file = fopen("r.bin", "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(btr_file_write_serial(file, c.type, "k", payload, 0), 1);
        fclose(file);
        std::vector<uint8_t> bytes = file_bytes("r.bin");
        // The size is the header, plus "k" with its NUL (2 bytes), plus the default payload
        // length.
        ASSERT_EQ(bytes.size(), BTR_HEADER + 2 + c.length) << c.type;
        EXPECT_EQ(bytes[0], c.type);
        EXPECT_EQ(bytes[1], 2);
        EXPECT_EQ(bytes[2], c.length);
        for (int i = 3; i < 10; i++)
            EXPECT_EQ(bytes[i], 0);
        // Data starts at offset 12: ten header bytes and the two-byte name.
        EXPECT_EQ(memcmp(bytes.data() + 12, payload, c.length), 0);
    }

    CoreTempDir dir;
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    // 0x012345 bytes needs three length bytes, which exposes their byte order.
    std::vector<uint8_t> big(0x012345, 7);
    ASSERT_EQ(btr_file_write_serial(file, BTR_BYTE, "big", big.data(), big.size()), 1);
    fclose(file);
    std::vector<uint8_t> bytes = file_bytes("r.bin");
    ASSERT_GE(bytes.size(), 10u);
    // Length 0x012345 is stored low byte first as 45 23 01 from offset 2, after name length 4 for
    // "big" plus NUL.
    const uint8_t header[10] = {1, 4, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(bytes.data(), header, 10), 0);
}

TEST(CoreBtr, RoundTripEveryType) {
    CoreTempDir dir;
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    uint8_t byte = 0xAB;
    uint16_t shortv = 0x1234;
    int32_t intv = -123456;
    float floats[3] = {1.5f, -2.25f, 1000.0f};
    int64_t longv = 0x0102030405060708LL;
    double doublev = 3.25;
    ASSERT_EQ(btr_file_write_serial(file, BTR_BYTE, "byte", &byte, 0), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_SHORT, "short", &shortv, 0), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_INT, "int", &intv, 0), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_FLOAT, "floats", floats, sizeof floats), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_LONG, "long", &longv, 0), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_DOUBLE, "double", &doublev, 0), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_TEXT, "text", "hello world", 0), 1);
    fclose(file);

    file = fopen("r.bin", "rb");
    ASSERT_NE(file, nullptr);
    CoreBtrReader reader;
    char name[BTR_NAME_BUFFER];
    int type = 0;
    size_t length = 0;
    struct Expect {
        int type;
        const char *name;
        const void *data;
        size_t length;
    };
    // Text reads back as 12 bytes: "hello world" and the NUL the writer adds by default.
    const Expect expected[] = {
        {BTR_BYTE, "byte", &byte, 1},       {BTR_SHORT, "short", &shortv, 2},
        {BTR_INT, "int", &intv, 4},         {BTR_FLOAT, "floats", floats, sizeof floats},
        {BTR_LONG, "long", &longv, 8},      {BTR_DOUBLE, "double", &doublev, 8},
        {BTR_TEXT, "text", "hello world", 12},
    };
    for (const auto &e : expected) {
        // Each call fills type, name and length for the next record and leaves the data in
        // reader.data, growing the block only when a record does not fit.
        ASSERT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 1) << e.name;
        EXPECT_EQ(type, e.type);
        EXPECT_STREQ(name, e.name);
        ASSERT_EQ(length, e.length);
        EXPECT_EQ(memcmp(reader.data, e.data, e.length), 0) << e.name;
    }
    // At end of file the call returns 0, and none of these small records has changed the
    // 4,096-byte capacity.
    EXPECT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 0);
    EXPECT_EQ(reader.capacity, BTR_DATA_BUFFER);
    fclose(file);
}

TEST(CoreBtr, TextRecordIsAlwaysTerminated) {
    CoreTempDir dir;
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(btr_file_write_serial(file, BTR_TEXT, "t", "abcd", 4), 1); // no terminator written
    fclose(file);
    file = fopen("r.bin", "rb");
    ASSERT_NE(file, nullptr);
    CoreBtrReader reader;
    // Filling with 'Z' shows that the terminator seen below comes from the reader, not from a
    // zeroed buffer.
    memset(reader.data, 'Z', reader.capacity);
    char name[BTR_NAME_BUFFER];
    int type;
    size_t length;
    ASSERT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 1);
    EXPECT_EQ(length, 4u);
    // The reported length stays 4, but the reader overwrites the last data byte with NUL, so only
    // "abc" remains as a string.
    EXPECT_STREQ(reinterpret_cast<char *>(reader.data), "abc");
    fclose(file);
}

TEST(CoreBtr, LongNamesUse254WithoutTerminator) {
    CoreTempDir dir;
    std::string name254(254, 'n');
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    uint8_t value = 9;
    ASSERT_EQ(btr_file_write_serial(file, BTR_BYTE, name254.c_str(), &value, 0), 1);
    fclose(file);
    std::vector<uint8_t> bytes = file_bytes("r.bin");
    // The 254 name bytes are written with no NUL after them, so the file is header, name and one
    // data byte, with 254 in the name-length byte.
    ASSERT_EQ(bytes.size(), 10u + 254 + 1);
    EXPECT_EQ(bytes[1], 254);
    EXPECT_EQ(bytes[10 + 253], 'n');
    EXPECT_EQ(bytes[10 + 254], 9);

    file = fopen("r.bin", "rb");
    ASSERT_NE(file, nullptr);
    CoreBtrReader reader;
    char name[BTR_NAME_BUFFER];
    int type;
    size_t length;
    ASSERT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 1);
    // The reader still hands back a terminated 254-character name.
    EXPECT_EQ(std::string(name), name254);
    EXPECT_EQ(reader.data[0], 9);
    fclose(file);
}

TEST(CoreBtr, ReadNeverOverrunsNameBuffer) {
    CoreTempDir dir;
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    // A hand-made header claims a 255-byte name, which the writer never produces; one data byte
    // follows the name.
    const uint8_t header[10] = {1, 255, 1, 0, 0, 0, 0, 0, 0, 0};
    fwrite(header, 1, 10, file);
    std::vector<uint8_t> name(255, 'q');
    fwrite(name.data(), 1, name.size(), file);
    fputc(42, file);
    fclose(file);
    file = fopen("r.bin", "rb");
    ASSERT_NE(file, nullptr);
    CoreBtrReader reader;
    char buffer[BTR_NAME_BUFFER];
    int type;
    size_t length;
    ASSERT_EQ(btr_file_read_serial(file, &type, buffer, &reader.data, &reader.capacity, &length), 1);
    // All 255 bytes arrive and are terminated, so BTR_NAME_BUFFER must hold at least 256 bytes.
    EXPECT_EQ(strlen(buffer), 255u);
    EXPECT_EQ(reader.data[0], 42);
    fclose(file);
}

TEST(CoreBtr, LargeRecordGrowsBuffer) {
    CoreTempDir dir;
    // 10,000 bytes is more than the 4,096-byte starting buffer, so the reader has to grow it.
    std::vector<uint8_t> big(10000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 7);
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(btr_file_write_serial(file, BTR_BYTE, "blocks", big.data(), big.size()), 1);
    fclose(file);
    file = fopen("r.bin", "rb");
    ASSERT_NE(file, nullptr);
    CoreBtrReader reader;
    // Counting tracked blocks before the read shows whether growing reuses the reader's block or
    // adds another.
    int before = alloc_count();
    char name[BTR_NAME_BUFFER];
    int type;
    size_t length;
    ASSERT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 1);
    // Capacity becomes the length plus one byte for the terminator the reader may add.
    EXPECT_EQ(reader.capacity, 10001u);
    EXPECT_EQ(length, 10000u);
    EXPECT_EQ(memcmp(reader.data, big.data(), big.size()), 0);
    EXPECT_EQ(alloc_count(), before); // grown in place of the old block, still tracked
    fclose(file);
}

TEST(CoreBtr, TruncatedFilesStopAtIncompleteRecord) {
    CoreTempDir dir;
    FILE *file = fopen("full.bin", "wb");
    ASSERT_NE(file, nullptr);
    uint32_t value = 0xDEADBEEF;
    ASSERT_EQ(btr_file_write_serial(file, BTR_INT, "first", &value, 0), 1);
    ASSERT_EQ(btr_file_write_serial(file, BTR_TEXT, "second", "some text", 0), 1);
    fclose(file);
    std::vector<uint8_t> bytes = file_bytes("full.bin");
    // First record: header, "first" with NUL (6) and four int bytes; second: header, "second" with
    // NUL (7) and "some text" with NUL (10).
    const size_t first_size = 10 + 6 + 4;
    ASSERT_EQ(bytes.size(), first_size + 10 + 7 + 10);

    // Cut inside the second header, inside its name and inside its data.
    for (size_t cut : {first_size + 5, first_size + 12, bytes.size() - 1}) {
        // Cuts fall at first_size+5 (header), first_size+12 (two bytes into the name) and one byte
        // short of the end (data); only the first cut bytes are copied.
        file = fopen("cut.bin", "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, cut, file);
        fclose(file);
        file = fopen("cut.bin", "rb");
        ASSERT_NE(file, nullptr);
        CoreBtrReader reader;
        char name[BTR_NAME_BUFFER];
        int type;
        size_t length;
        ASSERT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 1);
        EXPECT_STREQ(name, "first");
        uint32_t read_value;
        memcpy(&read_value, reader.data, 4);
        EXPECT_EQ(read_value, value);
        // The incomplete second record reads as end of data, returning 0 without growing the
        // buffer.
        EXPECT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 0) << cut;
        EXPECT_EQ(reader.capacity, BTR_DATA_BUFFER);
        fclose(file);
    }
}

TEST(CoreBtr, HugeLengthIsRefusedWithoutAllocating) {
    CoreTempDir dir;
    FILE *file = fopen("r.bin", "wb");
    ASSERT_NE(file, nullptr);
    // Byte 5 is the fourth byte of the little-endian length, so the record claims 0x40000000
    // (1,073,741,824) bytes of data.
    const uint8_t header[10] = {1, 2, 0, 0, 0, 0x40, 0, 0, 0, 0};
    fwrite(header, 1, 10, file);
    // Writes "k" and its NUL as the name; no data follows.
    fwrite("k", 1, 2, file);
    fclose(file);
    file = fopen("r.bin", "rb");
    ASSERT_NE(file, nullptr);
    CoreBtrReader reader;
    char name[BTR_NAME_BUFFER];
    int type;
    size_t length;
    // The read fails and the capacity is unchanged, so the claimed length never reached an
    // allocation.
    EXPECT_EQ(btr_file_read_serial(file, &type, name, &reader.data, &reader.capacity, &length), 0);
    EXPECT_EQ(reader.capacity, BTR_DATA_BUFFER);
    fclose(file);
}

} // namespace
