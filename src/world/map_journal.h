// The change journal of a map (who changed which cell, from what to what and when), the
// per-session undo log, and the server-side single-cell change used by undo, flows, region
// loading and scripts. Main thread only, except that take-backs and lookups read the journal on
// threads of their own (see "Work off the main loop").
//
// Journal file maps/<file>.journal: 16-byte records, oldest first, nothing else, each
//   offset 0  int32  uid of the user who made the change (always > 0)
//   offset 4  uint32 time of the change, seconds since 1970
//   offset 8  int16  x
//   offset 10 int16  y
//   offset 12 int16  z
//   offset 14 uint8  new block
//   offset 15 uint8  old block
// all little-endian. The same 16 bytes are kept in a session's `journal_lookup`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/session.h"

struct map_struct;

constexpr const char *MAP_JOURNAL_SUFFIX = ".journal";
constexpr int MAP_JOURNAL_BUFFER_RECORDS = 262144; // records per read or fill write (4 MiB)

// Undo log record, 20 bytes in `undo_buffer`:
//   offset 0 int16 x, 2 int16 y, 4 int16 z, 6 two unused bytes,
//   offset 8 int64 time of the edit (seconds since 1970), 16 uint8 old block, 17 three unused bytes.
// An old block of 0 marks a record consumed.
constexpr int UNDO_RECORD_SIZE = 20;
constexpr int UNDO_GROWTH_RECORDS = 64; // the log grows by this many records at a time
constexpr int UNDO_RECORDS_MAX = UNDO_BUFFER_SIZE / UNDO_RECORD_SIZE;
constexpr int UNDO_FORGET_RECORDS = 4096; // dropped from the old end when the log is full
constexpr int UNDO_WINDOW_MIN = 2;        // seconds an undo reaches back at least
constexpr int UNDO_MINIMUM_RECORDS = 16;  // an undo reverts at least this many records

// One journal record, decoded.
struct map_journal_record {
    int32_t uid;
    uint32_t time;
    int16_t x, y, z;
    uint8_t new_block;
    uint8_t old_block;
};

// One undo record, decoded.
struct map_undo_record {
    int16_t x, y, z;
    int64_t time;
    uint8_t old_block;
};

// ---- Record layouts ---------------------------------------------------------------------

// Writes the 16-byte journal form of `record` into `out`.
void map_journal_record_encode(const map_journal_record &record, uint8_t *out);
// Reads a 16-byte journal record.
map_journal_record map_journal_record_decode(const uint8_t *in);
// Writes the 20-byte undo form of `record` into `out` (unused bytes zero).
void map_undo_record_encode(const map_undo_record &record, uint8_t *out);
// Reads a 20-byte undo record.
map_undo_record map_undo_record_decode(const uint8_t *in);

// ---- Journal ----------------------------------------------------------------------------

// map_journal_open and map_journal_close are declared with the map record (world/map.h).

// Appends one record at the end of the journal (the length rounded down to whole records).
// Nothing when the map does not journal, has no open journal or uid <= 0. Not flushed: the
// periodic map sync flushes the journal.
void map_journal_update(map_struct *map, int uid, int x, int y, int z, int new_block, int old_block);
// Appends one record for every cell of the inclusive box (clipped to the map) whose current
// block differs from `block`, z outermost, then y, then x. Call before the cells change.
void map_journal_update_fill(map_struct *map, int uid, int x1, int y1, int z1, int x2, int y2, int z2,
                             int block);
// Who lookup. Writes x, y, z into the 16-byte `record`. Without a journal: 1, and the record's
// uid and time are left as they were. Otherwise the record is cleared and the newest record of
// the cell with a non-zero uid is copied into it; its uid is returned, 0 when there is none.
int map_journal_get(map_struct *map, int x, int y, int z, uint8_t *record);
// Takes back the changes of `uid` on the session's map: all of them when `since` is 0, else
// those made at or after `since` (seconds since 1970). The journal is rewritten without them
// (through "maps/<file>.journal.new", synced, then put in place; the previous journal stays as
// "maps/<file>.journal.old"), each changed cell is sent to the map's players (a take-back of
// more than MAP_JOURNAL_TAKEBACK_SEND_CELLS cells sends them the whole map again instead), the
// player is told "%i blocks reverted" and the map is saved. Nothing changes
// when nothing is taken back. A take-back or lookup still running on the map goes first.
// With the journal threads running (map_journal_jobs_start) the work is done off the main loop
// and the cells are reverted a slice per pass: the result is 0 at once. Otherwise it all
// happens before the call returns, and the result is the number of records taken back.
int map_journal_undo(user_struct *session, int uid, long long since);
// The who lookup of the journal dialog: the newest record of the cell goes into the session's
// journal_lookup and the dialog opens. With the journal threads running, the journal is read
// off the main loop and the dialog opens once the answer is there (unless the player has left,
// moved or ended who mode meanwhile). 1 when answered or queued; 0 when refused (too much work
// queued, the player is told).
int map_journal_lookup_start(user_struct *session, int x, int y, int z);

// ---- Work off the main loop -------------------------------------------------------------

constexpr int MAP_JOURNAL_TAKEBACK_SEND_CELLS = 65536; // larger take-backs resend the whole map

// From now on take-backs and lookups run on threads of their own. Start-up, main thread.
void map_journal_jobs_start();
// Cancels what is running (nothing of it takes effect), waits for the threads and drops every
// piece of work. At exit, main thread.
void map_journal_jobs_stop();
// Advances the work: starts what may start, answers finished lookups, puts rewritten journals
// in place and reverts the next slice of cells. 1 when there is more to do at once (the loop
// should not wait). Main loop, once per pass.
int map_journal_jobs_proc();
// 1 while work runs or waits on the map: it must not be unloaded or replaced meanwhile.
int map_journal_busy(const map_struct *map);

// ---- Undo log ---------------------------------------------------------------------------

// Appends an undo record for the cell with the block it held before the edit. An old block of
// 0 is logged and ignored. A full log forgets its oldest UNDO_FORGET_RECORDS records first.
void map_undo_log(user_struct *session, int x, int y, int z, int old_block);
// Reverts the session's recent edits: those of the last max(seconds, 2) seconds before its
// newest edit, and at least the 16 newest. Each is tested like a player's edit first.
void map_undo_undo(user_struct *session, int seconds);

// ---- Single-cell change -----------------------------------------------------------------

// Sets one cell to `block` on behalf of `uid` (0 for the server: not journalled): stores it,
// marks the map (and plot) changed, journals it and broadcasts PACKET_MAP_MODIFY with the uid
// as extra byte to every session on the map. 1 changed; 0 outside the map (WARNING), for block
// 0 or a value that is no block, or when the cell already holds the block.
int map_block_change(map_struct *map, int x, int y, int z, int block, int uid);
