// Runtime support: the tracked allocator, fatal exit, time, text, colour and file helpers.
#include "core/easy.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "commands/config.h"
#include "core/log.h"

// ---- Tracked allocator ------------------------------------------------------------------
//
// Block layout: [0..31] tag "module:line", [32..35] length (int32), [36..39] unused,
// [40..40+length) caller's bytes, 8 bytes slack, then the 4-byte canary.

namespace {

// Every tag is written with snprintf into 32 bytes, so a long "module:line" is cut to 31
// characters plus a terminator, and the readers that copy these 32 bytes back get a string.
constexpr size_t MALLOC_TAG_SIZE = 32;
constexpr size_t MALLOC_LENGTH_OFFSET = 32;
// Worked number: a 100-byte request puts its canary at bytes 148 to 151 of the block, past the
// caller's bytes and the slack.
constexpr size_t MALLOC_CANARY_OFFSET = 48; // from the block start, plus the length

// The allocator functions hold this lock only around index work and log after releasing it, except
// alloc_exit, which logs while holding it.
std::mutex malloc_mutex;            // guards malloc_index and num_mallocs
// The loops here read slots only below num_mallocs, so the extra entry is cleared but not
// examined; easy_malloc finds room by searching for a null slot.
uint8_t **malloc_index = nullptr;   // num_mallocs + 1 entries, nullptr = empty
// Counts slots, not live blocks (alloc_count gives those); 0 until the index is created, then
// MALLOC_INDEX_STEP, growing by that step.
int num_mallocs = 0;

// The module name without its directories, so the tag keeps the useful part.
const char *malloc_module_base(const char *module) {
    // A null module becomes "?"; "src/core/btr.cpp" becomes "btr.cpp".
    if (!module)
        return "?";
    const char *slash = strrchr(module, '/');
    return slash ? slash + 1 : module;
}

// Called after both malloc and realloc, so the tag names the latest caller and the canary moves to
// follow the new length. The header is zeroed first so its unused bytes hold no old data.
void malloc_block_mark(uint8_t *block, const char *module, int line, size_t length) {
    char tag[MALLOC_TAG_SIZE];
    snprintf(tag, sizeof tag, "%s:%i", module, line);
    memset(block, 0, MALLOC_HEADER);
    memcpy(block, tag, sizeof tag);
    // The callers reject lengths above INT32_MAX minus the overhead, so this cast keeps the value;
    // memcpy avoids alignment and aliasing rules for the store.
    int32_t stored = static_cast<int32_t>(length);
    memcpy(block + MALLOC_LENGTH_OFFSET, &stored, sizeof stored);
    uint32_t canary = MALLOC_CANARY;
    memcpy(block + MALLOC_CANARY_OFFSET + length, &canary, sizeof canary);
}

// A negative stored length reads as 0, so the canary is then looked for at offset 48.
size_t malloc_block_length(const uint8_t *block) {
    int32_t stored;
    memcpy(&stored, block + MALLOC_LENGTH_OFFSET, sizeof stored);
    return stored < 0 ? 0 : static_cast<size_t>(stored);
}

// Creates the index when it does not exist yet. Caller holds malloc_mutex.
int malloc_index_create_locked() {
    if (malloc_index)
        return 1;
    malloc_index = static_cast<uint8_t **>(calloc(MALLOC_INDEX_STEP + 1, sizeof(uint8_t *)));
    if (!malloc_index)
        return 0;
    num_mallocs = MALLOC_INDEX_STEP;
    return 1;
}

// Position of `block` in the index, or -1. Caller holds malloc_mutex.
int malloc_index_find_locked(uintptr_t block) {
    // A linear scan that returns the first match; searching for 0 finds a free slot, searching for
    // a block address finds that block.
    if (!malloc_index)
        return -1;
    for (int i = 0; i < num_mallocs; i++)
        if (reinterpret_cast<uintptr_t>(malloc_index[i]) == block)
            return i;
    return -1;
}

} // namespace

// Errors are ignored here because easy_malloc retries creating the index.
void _malloc_init() {
    std::lock_guard<std::mutex> lock(malloc_mutex);
    malloc_index_create_locked();
}

void *easy_malloc(const char *module, int line, size_t length) {
    module = malloc_module_base(module);
    log_printf(nullptr, LOG_DEBUG, "_malloc %s:%i: %zu", module, line, length);
    // The limit keeps length plus overhead inside the int32 length field and keeps the addition
    // below from overflowing.
    if (length > static_cast<size_t>(INT32_MAX) - MALLOC_OVERHEAD) {
        log_printf(nullptr, LOG_ERROR, "_malloc: [%s:%i] failed.", module, line);
        return nullptr;
    }

    // These flags carry the outcome out of the locked section so the logging below runs after the
    // mutex is released.
    int grew = 0, grow_failed = 0, alloc_failed = 0;
    uint8_t *result = nullptr;
    {
        std::lock_guard<std::mutex> lock(malloc_mutex);
        if (!malloc_index_create_locked()) {
            grow_failed = 1;
        } else {
            int slot = malloc_index_find_locked(0);
            if (slot < 0) {
                // If realloc fails, the old index remains valid and easy_malloc returns nullptr.
                int grown = num_mallocs + MALLOC_INDEX_STEP;
                auto **index = static_cast<uint8_t **>(
                    realloc(malloc_index, (static_cast<size_t>(grown) + 1) * sizeof(uint8_t *)));
                if (!index) {
                    grow_failed = 1;
                } else {
                    // Clears from the old slot count through the new extra entry; the first new
                    // slot, the old num_mallocs, is handed out.
                    for (int i = num_mallocs; i <= grown; i++)
                        index[i] = nullptr;
                    slot = num_mallocs;
                    malloc_index = index;
                    num_mallocs = grown;
                    grew = 1;
                }
            }
            if (slot >= 0) {
                // Allocating while still holding the lock stops another thread from taking the
                // slot between the search and the store.
                auto *block = static_cast<uint8_t *>(malloc(length + MALLOC_OVERHEAD));
                if (!block) {
                    alloc_failed = 1;
                } else {
                    malloc_block_mark(block, module, line, length);
                    malloc_index[slot] = block;
                    // Callers get the address past the header; easy_realloc and _free subtract
                    // MALLOC_HEADER to find the block again.
                    result = block + MALLOC_HEADER;
                }
            }
        }
    }

    if (grew || grow_failed)
        log_printf(nullptr, LOG_DEBUG, "_malloc_memory_increase");
    if (grow_failed) {
        log_printf(nullptr, LOG_ERROR, "_malloc_memory_increase cannot increase memory - we're screwed");
        log_printf(nullptr, LOG_ERROR, "_malloc: [%s:%i] no empty slots", module, line);
        return nullptr;
    }
    if (grew)
        log_printf(nullptr, LOG_DEBUG, "\x1b[1;33m_malloc memory increased");
    // The slot stays empty, so a failed malloc costs nothing in the index.
    if (alloc_failed)
        log_printf(nullptr, LOG_ERROR, "_malloc: [%s:%i] failed.", module, line);
    return result;
}

void *easy_realloc(const char *module, int line, void *pointer, size_t length) {
    module = malloc_module_base(module);
    log_printf(nullptr, LOG_DEBUG, "realloc %s:%i: %zu", module, line, length);
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    // A null pointer is not searched for, so it is reported as not in the index and yields
    // nullptr; this realloc does not allocate fresh blocks, which is why the record reader uses
    // EASY_MALLOC when it has no buffer.
    uintptr_t block_address = address - MALLOC_HEADER;
    if (length > static_cast<size_t>(INT32_MAX) - MALLOC_OVERHEAD) {
        log_printf(nullptr, LOG_ERROR, "_realloc: [%s:%i] failed.", module, line);
        return nullptr;
    }

    int found = 0;
    uint8_t *result = nullptr;
    {
        std::lock_guard<std::mutex> lock(malloc_mutex);
        int slot = pointer ? malloc_index_find_locked(block_address) : -1;
        if (slot >= 0) {
            found = 1;
            // realloc may move the block, so the slot takes the new address; on failure the old
            // block stays tracked and the caller's pointer remains usable.
            auto *block = static_cast<uint8_t *>(realloc(malloc_index[slot], length + MALLOC_OVERHEAD));
            if (block) {
                malloc_block_mark(block, module, line, length);
                malloc_index[slot] = block;
                result = block + MALLOC_HEADER;
            }
        }
    }

    if (!found) {
        log_printf(nullptr, LOG_ERROR, "_realloc: [%s:%i] %" PRIxPTR " (%" PRIxPTR ") not in index.", module,
                   line, address, block_address);
        return nullptr;
    }
    if (!result)
        log_printf(nullptr, LOG_ERROR, "_realloc: [%s:%i] failed.", module, line);
    return result;
}

// Pointers not in the index are logged and not passed to free. A block whose canary is intact is
// freed and its slot emptied; one with a broken canary stays in the index and the process ends
// through easy_die with status 1.
void _free(void *pointer) {
    if (!pointer)
        return;
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    uintptr_t block_address = address - MALLOC_HEADER;
    log_printf(nullptr, LOG_DEBUG, "_free %" PRIxPTR, address);

    int found = 0, canary_dead = 0;
    char tag[MALLOC_TAG_SIZE] = "";
    {
        std::lock_guard<std::mutex> lock(malloc_mutex);
        int slot = malloc_index_find_locked(block_address);
        if (slot >= 0) {
            found = 1;
            uint8_t *block = malloc_index[slot];
            uint32_t canary;
            memcpy(&canary, block + MALLOC_CANARY_OFFSET + malloc_block_length(block), sizeof canary);
            if (canary != MALLOC_CANARY) {
                canary_dead = 1;
                // The tag is copied while the lock is held because the slot may change once it is
                // released.
                memcpy(tag, block, sizeof tag);
                tag[sizeof tag - 1] = '\0';
            } else {
                free(block);
                malloc_index[slot] = nullptr;
            }
        }
    }

    if (!found) {
        log_printf(nullptr, LOG_ERROR, "_free: %" PRIxPTR " not in index", block_address);
        return;
    }
    if (canary_dead) {
        log_printf(nullptr, LOG_ERROR, "Canary died for [%s] (%" PRIxPTR ")", tag, address);
        easy_die(nullptr, 1);
    }
}

// Reports each block still in the index with its size and tag; it frees nothing.
void alloc_exit() {
    log_printf(nullptr, LOG_DEBUG, ">_malloc_alloc_exit");
    std::lock_guard<std::mutex> lock(malloc_mutex);
    if (!malloc_index)
        return;
    for (int i = 0; i < num_mallocs; i++) {
        const uint8_t *block = malloc_index[i];
        if (!block)
            continue;
        char tag[MALLOC_TAG_SIZE];
        memcpy(tag, block, sizeof tag);
        tag[sizeof tag - 1] = '\0';
        // The logger never allocates, so logging under the index lock is safe.
        log_printf(nullptr, LOG_NOTE, "Unallocated malloc of %i bytes by [%s]",
                   static_cast<int>(malloc_block_length(block)), tag);
    }
}

// Live blocks, unlike alloc_index_size, which returns the slot count including empty slots.
int alloc_count() {
    std::lock_guard<std::mutex> lock(malloc_mutex);
    int count = 0;
    for (int i = 0; malloc_index && i < num_mallocs; i++)
        if (malloc_index[i])
            count++;
    return count;
}

int alloc_index_size() {
    std::lock_guard<std::mutex> lock(malloc_mutex);
    return num_mallocs;
}

void easy_zero_table(void *start, size_t length) {
    if (length == 0)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(start), end = begin + length;
    // The masks need a power-of-two page size. With 4096-byte pages, start 0x1010 and length
    // 0x3000: end 0x4010, first 0x2000, last 0x4000; 0xFF0 head bytes and 0x10 tail bytes are set
    // to zero, and the two whole pages in between are given back.
    const uintptr_t first = (begin + page - 1) & ~(page - 1), last = end & ~(page - 1);
    // No whole page lies inside the range, so plain memset covers it.
    if (first >= last) {
        memset(start, 0, length);
        return;
    }
    memset(start, 0, first - begin);
    memset(reinterpret_cast<void *>(last), 0, end - last);
    // Pages of private anonymous memory read as zeros again once they are given back.
    if (madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED) != 0)
        memset(reinterpret_cast<void *>(first), 0, last - first);
}

// ---- Process and time -------------------------------------------------------------------

// Waits for one key on a terminal, without needing Enter.
static void easy_die_wait_key() {
    // When stdin is not a terminal, tcgetattr fails and the byte is read with the settings left
    // unchanged.
    struct termios saved;
    int raw = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        struct termios single = saved;
        single.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // Non-canonical mode with VMIN 1 and VTIME 0 makes read return as soon as one byte
        // arrives; the saved settings are restored afterwards.
        single.c_cc[VMIN] = 1;
        single.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &single);
    }
    char key;
    ssize_t got;
    do {
        got = read(STDIN_FILENO, &key, 1);
    } while (got < 0 && errno == EINTR);
    if (raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void easy_die(const char *message, int status) {
    if (message)
        printf("Oh no!  %s\n", message);
    // The pause happens only when pause_exit is set and stdin is a terminal, so runs without a
    // terminal exit at once.
    if (config.pause_exit && isatty(STDIN_FILENO)) {
        printf("The server has terminated.  Close the window or press CTRL+C to exit.\n");
        fflush(stdout);
        easy_die_wait_key();
    } else {
        printf("The server has terminated.\n");
    }
    fflush(stdout);
    exit(status);
}

// Monotonic clock truncated to milliseconds and returned in seconds: tv_sec 12 and tv_nsec
// 345678901 give 12345 ms, then 12.345. Only differences between calls are meaningful.
double easy_time() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long milliseconds = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return static_cast<double>(milliseconds) * 0.001;
}

// Splits the span into weeks down to seconds and prints the two largest non-zero units. Example:
// 90061 seconds gives 1 day, remainder 3661 gives 1 hour, then 1 minute and 1 second are dropped:
// "1 day 1 hour ago". A span below 1, including to before from, gives "Just now".
void time_ago(long long from, long long to, char *out, size_t out_size) {
    if (!out || out_size == 0)
        return;
    struct unit {
        long long seconds;
        const char *one;
        const char *many;
    };
    static const unit units[] = {
        {604800, "week", "weeks"}, {86400, "day", "days"},       {3600, "hour", "hours"},
        {60, "minute", "minutes"}, {1, "second", "seconds"},
    };
    long long span = to - from;
    out[0] = '\0';
    if (span < 1) {
        _strncpy(out, "Just now", out_size);
        return;
    }
    long long counts[5];
    for (int i = 0; i < 5; i++) {
        counts[i] = span / units[i].seconds;
        span -= counts[i] * units[i].seconds;
    }
    size_t used = 0;
    int written = 0;
    for (int i = 0; i < 5 && written < 2; i++) {
        if (counts[i] == 0)
            continue;
        const char *name = counts[i] == 1 ? units[i].one : units[i].many;
        // snprintf returns the untruncated length, so used can pass out_size once the buffer
        // fills, and this check then skips every later write.
        if (used < out_size)
            used += static_cast<size_t>(snprintf(out + used, out_size - used, "%i %s ",
                                                 static_cast<int>(counts[i]), name));
        written++;
    }
    if (used < out_size)
        snprintf(out + used, out_size - used, "ago");
}

// On a localtime_r failure the output is left empty.
void iso_time_str(long long time, char *out, size_t out_size) {
    if (!out || out_size == 0)
        return;
    time_t when = static_cast<time_t>(time);
    struct tm local;
    if (!localtime_r(&when, &local)) {
        out[0] = '\0';
        return;
    }
    snprintf(out, out_size, "%04i-%02i-%02i %02i:%02i:%02i (EST)", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The mutex makes each update of the shared state whole across threads; the state starts at 1, and
// easy_srand with the same seed repeats the same sequence.
static std::mutex rand_mutex;           // guards rand_state
static uint32_t rand_state = 1;

void easy_srand(unsigned int seed) {
    std::lock_guard<std::mutex> lock(rand_mutex);
    rand_state = seed;
}

int easy_rand() {
    std::lock_guard<std::mutex> lock(rand_mutex);
    // A linear congruential step modulo 2^32 through uint32 wraparound. From state 1: 214013 +
    // 2531011 = 2745024, shifted right by 16 gives 41 before the mask.
    rand_state = rand_state * 214013u + 2531011u;
    return static_cast<int>((rand_state >> 16) & EASY_RAND_MAX);
}

// ---- Text -------------------------------------------------------------------------------

char *_strncpy(char *destination, const char *source, size_t size) {
    if (!destination || size == 0)
        return destination;
    size_t i = 0;
    if (source)
        for (; i + 1 < size && source[i]; i++)
            destination[i] = source[i];
    memset(destination + i, 0, size - i);
    return destination;
}

// Tabs become spaces across the whole string, not only at the ends. The first two mode characters
// pick the sides: "lr", "rl", "l" or "r".
char *strim(const char *mode, char *string) {
    if (!string)
        return string;
    for (char *p = string; *p; p++)
        if (*p == '\t')
            *p = ' ';
    int right = 0, left = 0;
    if (mode && mode[0]) {
        right = mode[0] == 'r' || mode[1] == 'r';
        left = mode[0] == 'l' || mode[1] == 'l';
    }
    size_t length = strlen(string);
    if (right)
        while (length > 0 && string[length - 1] == ' ')
            string[--length] = '\0';
    if (left) {
        size_t skip = 0;
        while (string[skip] == ' ')
            skip++;
        if (skip)
            memmove(string, string + skip, length - skip + 1);
    }
    return string;
}

// Splits in place. Unused fields point at the terminator, giving empty strings. Double quotes
// toggle quoting so separators inside are kept, and the quote characters stay in the field. Once
// max_fields is reached the rest of the line stays in the last field. Example: a, "b,c" ,d with
// ',' and 4 fields gives a, "b,c", d and a count of 3.
int csv_parse(char *string, char separator, char **fields, int max_fields) {
    if (!string || !string[0] || !fields || max_fields <= 0)
        return 0;
    char *end = string + strlen(string);
    for (int i = 0; i < max_fields; i++)
        fields[i] = end;
    int count = 1;
    fields[0] = string;
    int quoted = 0;
    for (char *p = string; *p && count < max_fields;) {
        if (*p == '"') {
            quoted = !quoted;
            p++;
            continue;
        }
        if (quoted || *p != separator) {
            p++;
            continue;
        }
        *p++ = '\0';
        while (*p == ' ')
            p++;
        fields[count++] = p;
    }
    for (int i = 0; i < count; i++)
        strim("lr", fields[i]);
    return count;
}

// Returns the first match for the earliest character of set that appears, not the leftmost bad
// character: "a-b_c" with set "_-" points at "_c".
const char *str_invalid(const char *string, const char *set) {
    if (!string || !set)
        return nullptr;
    for (const char *c = set; *c; c++) {
        const char *found = strchr(string, *c);
        if (found)
            return found;
    }
    return nullptr;
}

// Rewrites source-form colour codes in place; `convert` 1 gives wire form, 0 drops them.
static void str_color_rewrite(char *string, int convert) {
    if (!string)
        return;
    char *write = string;
    const char *read = string;
    while (*read) {
        if (*read != '|') {
            *write++ = *read++;
            continue;
        }
        char next = read[1];
        if (next == '\0') {
            read++;
            break;
        }
        int color = color_from_char(next);
        if (next == '|') {
            *write++ = '|';
        } else if (color) {
            if (convert) {
                *write++ = COLOR_ESCAPE;
                *write++ = static_cast<char>(color);
            }
        } else {
            *write++ = next;
        }
        read += 2;
    }
    *write = '\0';
}

void str_color_strip(char *string) { str_color_rewrite(string, 0); }

void str_colorize(char *string) { str_color_rewrite(string, 1); }

// Drops COLOR_ESCAPE with the byte after it and any byte below 32; bytes of 128 and above are kept
// because the comparison is unsigned.
void zav_to_ascii(char *string) {
    if (!string)
        return;
    char *write = string;
    const char *read = string;
    while (*read) {
        unsigned char c = static_cast<unsigned char>(*read);
        if (c == static_cast<unsigned char>(COLOR_ESCAPE)) {
            read++;
            if (*read)
                read++;
            continue;
        }
        read++;
        if (c >= 32)
            *write++ = static_cast<char>(c);
    }
    *write = '\0';
}

// ---- Colours ----------------------------------------------------------------------------

const char color_list[COLOR_COUNT][COLOR_NAME_SIZE] = {
    "invalid", "brown",   "red",  "orange", "yellow", "green", "blue", "purple", "gray",
    "white",   "black",   "rainbow", "pink", "silver", "gold", "ruby", "emerald",
};

static const char color_chars[] = "1234567890abcdef";

int color_from_char(char c) {
    // Needed because strchr finds the terminator when asked for '\0', which would otherwise yield
    // colour 17.
    if (c == '\0')
        return 0;
    const char *found = strchr(color_chars, c);
    return found ? static_cast<int>(found - color_chars) + 1 : 0;
}

char color_to_char(int color) {
    if (color < 1 || color >= COLOR_COUNT)
        return 0;
    return color_chars[color - 1];
}

// Case-insensitive; index 0 is skipped, so "invalid" gives -1.
int color_by_name(const char *name) {
    if (!name)
        return -1;
    for (int i = 1; i < COLOR_COUNT; i++)
        if (strcasecmp(name, color_list[i]) == 0)
            return i;
    return -1;
}

// ---- Files ------------------------------------------------------------------------------

int easy_mkdir(const char *path) {
    // Creates one level only. An existing directory is accepted, a non-directory at the path
    // fails, and missing owner rwx bits are added while the other mode bits are kept.
    if (!path || !path[0])
        return 0;
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return 0;
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISDIR(status.st_mode))
        return 0;
    if ((status.st_mode & S_IRWXU) != S_IRWXU && chmod(path, (status.st_mode & 07777) | S_IRWXU) != 0)
        return 0;
    return 1;
}

// On failure errno holds the failing step's code, ENOMEM when the buffer cannot be allocated, or
// EIO when none was set; a partial destination is left in place.
int copy_file(const char *source, const char *destination) {
    FILE *in = fopen(source, "rb");
    if (!in)
        return 0;
    FILE *out = fopen(destination, "wb");
    if (!out) {
        int error = errno;
        fclose(in);
        errno = error;
        return 0;
    }
    constexpr size_t piece = 4096;
    auto *buffer = static_cast<uint8_t *>(EASY_MALLOC(piece));
    int ok = buffer != nullptr;
    // errno of the step that failed, kept across the closes below for the caller's message.
    int error = ok ? 0 : ENOMEM;
    while (ok) {
        size_t got = fread(buffer, 1, piece, in);
        if (got > 0 && fwrite(buffer, 1, got, out) != got) {
            ok = 0;
            error = errno;
        }
        // A short read means end of file or an error; ferror tells them apart.
        if (got < piece) {
            if (ok && ferror(in)) {
                ok = 0;
                error = errno;
            }
            break;
        }
    }
    if (buffer)
        _free(buffer);
    fclose(in);
    // Closing the output can report write errors delayed by buffering, so its result counts.
    if (fclose(out) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    if (!ok)
        errno = error != 0 ? error : EIO;
    return ok;
}

int file_replace(const char *target, const char *rewritten) {
    if (!target || !rewritten)
        return 0;
    char old_path[4096];
    if (snprintf(old_path, sizeof old_path, "%s.old", target) >= static_cast<int>(sizeof old_path)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    // Fails when the rewritten file is missing, so the target is not touched.
    if (!file_exists(rewritten))
        return 0;
    if (file_exists(target)) {
        // Keep the previous version as target.old while the target itself stays in place,
        // so the swap below is one atomic rename and a crash never leaves no target at all.
        if (unlink(old_path) != 0 && errno != ENOENT)
            return 0;
        // A copy stands in where a hard link cannot be made.
        if (link(target, old_path) != 0 && !copy_file(target, old_path))
            return 0;
    }
    if (rename(rewritten, target) != 0)
        return 0;
    return 1;
}

// fflush moves the stdio buffer to the kernel; fsync then asks the kernel to write it to storage.
int file_sync(void *file_handle) {
    FILE *file = static_cast<FILE *>(file_handle);
    if (!file)
        return 0;
    if (fflush(file) != 0)
        return 0;
    return fsync(fileno(file)) == 0 ? 1 : 0;
}

// Any successful stat counts, so directories also exist here; a null path gives 0.
int file_exists(const char *path) {
    struct stat status;
    return path && stat(path, &status) == 0 ? 1 : 0;
}
