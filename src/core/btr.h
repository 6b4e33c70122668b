// Serial record files: a stream of named, typed records (map files, area files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum btr_type {
    BTR_BYTE = 1,
    BTR_SHORT = 2,
    BTR_INT = 4,
    BTR_FLOAT = 5,
    BTR_LONG = 8,
    BTR_DOUBLE = 9,
    BTR_TEXT = 10,
};
constexpr size_t BTR_HEADER = 10;
constexpr size_t BTR_NAME_BUFFER = 256;     // the reader's name buffer holds at least this
constexpr size_t BTR_DATA_BUFFER = 4096;    // the caller's data buffer starts with this size

// Appends one record; data_length 0 takes the type's default length. 1 on success, 0 on a
// write error.
int btr_file_write_serial(FILE *file, int type, const char *name, const void *data, size_t data_length);
// Reads one record. `data` is a tracked block of *data_capacity bytes (or nullptr), grown
// through the tracked allocator when the record is larger. Returns 1, or 0 at end of file,
// on a short read, a record longer than the rest of the file, or when the buffer cannot grow.
// The data is always followed by one zero byte inside the buffer.
int btr_file_read_serial(FILE *file, int *type, char *name, uint8_t **data, size_t *data_capacity,
                         size_t *data_length);
