// Journal helpers shared by the journal code on the main loop (appends, lookups) and the work
// done off the loop (take-backs and lookups on a thread). Not used outside world/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "world/map.h"
#include "world/map_journal.h"

// Field offsets of a journal record.
constexpr int JOURNAL_OFFSET_UID = 0;
constexpr int JOURNAL_OFFSET_TIME = 4;
constexpr int JOURNAL_OFFSET_X = 8;
constexpr int JOURNAL_OFFSET_CELL = 8; // x, y, z: six bytes
constexpr int JOURNAL_OFFSET_NEW = 14;
constexpr int JOURNAL_OFFSET_OLD = 15;

inline uint16_t journal_get_u16(const uint8_t *in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}
inline uint32_t journal_get_u32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// "maps/<file>.journal<suffix>".
std::string journal_path(const map_struct *map, const char *suffix);
// 1 when the map keeps a journal and it is open.
bool journal_ready(const map_struct *map);
// Length of the journal in whole records' bytes, after writing out buffered appends; -1 on
// failure.
long long journal_length(FILE *file);

// The first `length` bytes of a journal file, mapped read-only for a scan. Empty (data null)
// when the length is 0 or the mapping failed (`failed` then tells).
class journal_view {
  public:
    journal_view(int descriptor, long long length);
    ~journal_view();
    journal_view(const journal_view &) = delete;
    journal_view &operator=(const journal_view &) = delete;
    const uint8_t *data() const { return data_; }
    size_t length() const { return length_; }
    bool failed() const { return failed_; }

  private:
    const uint8_t *data_ = nullptr;
    size_t length_ = 0;
    bool failed_ = false;
};

// The newest record of the cell with a non-zero uid among `length` bytes of records: copied to
// `out` (16 bytes), its uid returned; 0 when there is none.
int journal_find_newest(const uint8_t *records, size_t length, int x, int y, int z, uint8_t *out);

// The newest record of the cell with a non-zero uid among the first `length` bytes of the
// journal behind `descriptor`, read backwards in large blocks (a scan at the speed of copying
// from the page cache: no mapping to set up page by page). Its uid, 0 when there is none, -1
// when the file cannot be read.
int journal_read_newest(int descriptor, long long length, int x, int y, int z, uint8_t *out);

// Offset of a record's cell in a block array of the given size, or -1 outside it.
long long journal_cell(int dimension_x, int dimension_y, int dimension_z, const uint8_t *record);

// Called for every record appended to a map's journal on the main loop, so work running off the
// loop on that map learns of changes made meanwhile.
void map_journal_jobs_appended(const map_struct *map, const uint8_t *records, size_t count);
