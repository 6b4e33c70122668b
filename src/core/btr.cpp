// Serial record files: a 10-byte header (type, name length, 64-bit little-endian data length),
// the name, then the data.
#include "core/btr.h"

#include <cstring>

#include <sys/stat.h>

#include "core/easy.h"

namespace {

constexpr size_t BTR_NAME_MAX = 254; // a name this long is written without its terminator

size_t btr_default_length(int type, const void *data) {
    switch (type) {
    case BTR_BYTE: return 1;
    case BTR_SHORT: return 2;
    case BTR_INT:
    case BTR_FLOAT: return 4;
    case BTR_LONG:
    case BTR_DOUBLE: return 8;
    case BTR_TEXT: return data ? strlen(static_cast<const char *>(data)) + 1 : 0;
    default: return 1;
    }
}

// 1 when `length` more bytes may lie in the file after the current position (always 1 for
// streams whose size is unknown), so a damaged length never asks for a huge buffer.
int btr_file_holds(FILE *file, uint64_t length) {
    struct stat status;
    long position = ftell(file);
    if (position < 0 || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return 1;
    return status.st_size >= position && length <= static_cast<uint64_t>(status.st_size - position);
}

} // namespace

int btr_file_write_serial(FILE *file, int type, const char *name, const void *data, size_t data_length) {
    if (!file || !name)
        return 0;
    if (data_length == 0)
        data_length = btr_default_length(type, data);
    if (data_length > 0xFFFFFFFFu || (data_length > 0 && !data))
        return 0;

    size_t name_length = strlen(name);
    size_t name_written = name_length >= BTR_NAME_MAX ? BTR_NAME_MAX : name_length + 1;

    uint8_t header[BTR_HEADER] = {};
    header[0] = static_cast<uint8_t>(type);
    header[1] = static_cast<uint8_t>(name_written);
    for (int i = 0; i < 4; i++)
        header[2 + i] = static_cast<uint8_t>(data_length >> (8 * i));

    char name_bytes[BTR_NAME_MAX];
    memcpy(name_bytes, name, name_written < name_length ? name_written : name_length);
    if (name_written > name_length)
        name_bytes[name_length] = '\0';

    if (fwrite(header, 1, sizeof header, file) != sizeof header)
        return 0;
    if (fwrite(name_bytes, 1, name_written, file) != name_written)
        return 0;
    if (data_length && fwrite(data, 1, data_length, file) != data_length)
        return 0;
    return 1;
}

int btr_file_read_serial(FILE *file, int *type, char *name, uint8_t **data, size_t *data_capacity,
                         size_t *data_length) {
    if (!file || !type || !name || !data || !data_capacity || !data_length)
        return 0;
    uint8_t header[BTR_HEADER];
    if (fread(header, 1, sizeof header, file) != sizeof header)
        return 0;
    *type = header[0];

    size_t name_length = header[1]; // at most 255, the name buffer holds 256
    if (name_length && fread(name, 1, name_length, file) != name_length)
        return 0;
    name[name_length] = '\0';

    uint64_t length = 0;
    for (int i = 0; i < 8; i++)
        length |= static_cast<uint64_t>(header[2 + i]) << (8 * i);
    if (length > 0xFFFFFFFFu || !btr_file_holds(file, length))
        return 0;
    size_t size = static_cast<size_t>(length);

    if (!*data || size + 2 > *data_capacity) {
        size_t grown = size + 1;
        void *block = *data ? EASY_REALLOC(*data, grown) : EASY_MALLOC(grown);
        if (!block)
            return 0;
        *data = static_cast<uint8_t *>(block);
        *data_capacity = grown;
    }
    if (size && fread(*data, 1, size, file) != size)
        return 0;
    (*data)[size] = 0; // one spare byte always terminates the data
    if (*type == BTR_TEXT && size)
        (*data)[size - 1] = 0;
    *data_length = size;
    return 1;
}
