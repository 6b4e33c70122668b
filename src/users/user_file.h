// Small file helpers shared by the user record, identity and list code (not used elsewhere).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Closes its file when it goes out of scope.
struct user_file_closer {
    void operator()(FILE *file) const {
        if (file != nullptr)
            fclose(file);
    }
};
using user_file = std::unique_ptr<FILE, user_file_closer>;

// Opens a file; the handle is empty when that fails (errno tells why).
user_file user_file_open(const char *path, const char *mode);

// Reads one physical line (up to LF, which is not kept). At most `limit` characters are kept;
// the rest of an over-long line is read and dropped so it never turns into a line of its own.
// false at end of file with nothing read.
bool user_file_read_line(FILE *file, std::string &line, size_t limit);

// Reads a whole file into `content`; false when it cannot be opened or read.
bool user_file_read_all(const char *path, std::string &content);

// Flushes and closes a file that was written, syncing it to disk first. false (errno set) when
// any write, the flush or the close failed; the handle is released either way.
bool user_file_finish(user_file &file);

// Integer parsing that never overflows: leading blanks, an optional sign and digits like atoi,
// the value clamped to the target type's range; text that is not a number gives 0.
int32_t user_parse_int(const char *text);
uint32_t user_parse_uint(const char *text);

// Trims blanks and tabs at both ends of a line in place.
void user_trim(std::string &text);
