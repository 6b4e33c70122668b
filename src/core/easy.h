// Runtime support: the tracked allocator, fatal exit, time, text, colour and file helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Tracked allocator ------------------------------------------------------------------
// Every block carries a 32-byte tag "module:line", its length and a canary behind the caller's
// bytes. The index is guarded by a mutex so the map compression thread may allocate too.

constexpr int MALLOC_INDEX_STEP = 128;      // the index grows by this many entries
constexpr uint32_t MALLOC_CANARY = 0x00AA55AA;
constexpr size_t MALLOC_OVERHEAD = 52;       // tag 32 + length 4 + unused 4 + slack 8 + canary 4
constexpr size_t MALLOC_HEADER = 40;         // offset of the caller's bytes in a block

// Creates the index (128 usable entries). Safe to call once at start-up.
void _malloc_init();
// Returns `length` uninitialised bytes tagged with module:line, or nullptr (logged).
[[nodiscard]] void *easy_malloc(const char *module, int line, size_t length);
// Resizes a tracked block; nullptr when it is not tracked or cannot grow (old block stays valid).
[[nodiscard]] void *easy_realloc(const char *module, int line, void *pointer, size_t length);
// Frees a tracked block; a dead canary stops the server. Untracked pointers are logged and kept.
void _free(void *pointer);
// Logs every block still allocated.
void alloc_exit();
// Number of blocks currently tracked (for tests and the leak report).
int alloc_count();
// Number of usable index entries (128, growing by 128; for tests).
int alloc_index_size();

#define EASY_MALLOC(len) easy_malloc(__FILE__, __LINE__, (len))
#define EASY_REALLOC(ptr, len) easy_realloc(__FILE__, __LINE__, (ptr), (len))

// Clears a large table of static storage that starts out zeroed (or memory from an anonymous
// private mapping): the pages wholly inside it are handed back to the system, so they read
// as zeros again and cost nothing until touched; the partial pages at its ends are cleared in
// place. At start-up the tables are still untouched, and clearing them byte by byte would
// fault in every page of them (megabytes the server may never use).
void easy_zero_table(void *start, size_t length);

// ---- Process and time -------------------------------------------------------------------

// Prints "Oh no!  <message>" when given, the termination notice, waits for a key when
// server.pause_exit is set and stdin is a terminal, then exits with `status`. Never returns.
[[noreturn]] void easy_die(const char *message, int status);
// Seconds from a monotonic millisecond clock.
double easy_time();
// "1 hour 1 minute ago" style text for the span to - from; "Just now" below one second.
void time_ago(long long from, long long to, char *out, size_t out_size);
// "%04i-%02i-%02i %02i:%02i:%02i (EST)" of the local time.
void iso_time_str(long long time, char *out, size_t out_size);
// The process-wide pseudo-random generator: integers 0..32767.
void easy_srand(unsigned int seed);
int easy_rand();
constexpr int EASY_RAND_MAX = 32767;

// ---- Text -------------------------------------------------------------------------------

// Copies at most size-1 characters, fills the rest with NUL, always terminates.
char *_strncpy(char *destination, const char *source, size_t size);
// Turns tabs into blanks, then trims: 'l' leading, 'r' trailing (first two mode characters).
char *strim(const char *mode, char *string);
// Splits in place at `separator`; returns the number of fields (0 for null or empty text).
int csv_parse(char *string, char separator, char **fields, int max_fields);
// Position of the first character of `set` (tried in order) found in `string`, or nullptr.
const char *str_invalid(const char *string, const char *set);
// Removes source-form colour codes ("|x") in place; "||" becomes "|".
void str_color_strip(char *string);
// Turns source-form colour codes into wire form (ESC + colour byte) in place.
void str_colorize(char *string);
// Removes ESC pairs and other control bytes so wire text prints cleanly on the console.
void zav_to_ascii(char *string);

// ---- Colours ----------------------------------------------------------------------------

constexpr int COLOR_COUNT = 17;
constexpr int COLOR_NAME_SIZE = 18;
constexpr char COLOR_ESCAPE = 0x1B;
// The names of colour bytes 0..16, "invalid" first.
extern const char color_list[COLOR_COUNT][COLOR_NAME_SIZE];
// Colour byte for a source character of "1234567890abcdef", or 0.
int color_from_char(char c);
// Source character for a colour byte 1..16, or 0.
char color_to_char(int color);
// Colour byte for a colour name (any case), or -1.
int color_by_name(const char *name);

// ---- Files ------------------------------------------------------------------------------

// Creates a directory (existing is fine) and gives the owner read, write and search rights.
int easy_mkdir(const char *path);
// 1 copied, 0 when either file cannot be opened.
int copy_file(const char *source, const char *destination);
// Puts `rewritten` in place of `target` through a ".old" sibling; 1 on success, 0 on failure
// (the target is left untouched on failure).
int file_replace(const char *target, const char *rewritten);
// Flushes an open file to disk (used before a rename so a crash never leaves a torn file).
int file_sync(void *file_handle);
// 1 when the path exists.
int file_exists(const char *path);
