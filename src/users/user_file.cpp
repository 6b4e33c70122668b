// File helpers of the user subsystem: line reading with a length limit, whole-file reads,
// durable closes and overflow-free number parsing.
#include "users/user_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

user_file user_file_open(const char *path, const char *mode) {
    // An empty or null path fails without calling fopen, with errno set to ENOENT, so callers read
    // errno the same way for every failure.
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return user_file{};
    }
    return user_file{fopen(path, mode)};
}

bool user_file_read_line(FILE *file, std::string &line, size_t limit) {
    line.clear();
    if (file == nullptr)
        return false;
    bool any = false;
    int c;
    // Only LF ends a line; a CR before it is kept. With limit 3, "abcdef\n" yields "abc" and true,
    // and the next read starts after the LF.
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (line.size() < limit)
            line.push_back(static_cast<char>(c));
    }
    // A last line without LF still returns true; false comes only when end of file is hit before
    // any character.
    return any;
}

bool user_file_read_all(const char *path, std::string &content) {
    content.clear();
    user_file file = user_file_open(path, "rb");
    if (!file)
        return false;
    char buffer[8192];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0)
        content.append(buffer, got);
    // The loop ends at end of file or on an error, and ferror tells these apart, so a failed read
    // returns false even though `content` holds the part that was read.
    return ferror(file.get()) == 0;
}

bool user_file_finish(user_file &file) {
    if (!file)
        return false;
    bool ok = ferror(file.get()) == 0;
    if (fflush(file.get()) != 0)
        ok = false;
    // fsync is skipped once a write or the flush has failed, so errno keeps that earlier reason.
    if (ok && fsync(fileno(file.get())) != 0)
        ok = false;
    // errno is saved so that a successful fclose cannot replace the reason of an earlier failure;
    // a failing fclose keeps its own errno.
    int saved = errno;
    if (fclose(file.release()) != 0)
        ok = false;
    else if (!ok)
        errno = saved;
    // ferror sets no errno, so a failed earlier write could otherwise leave errno 0; EIO makes a
    // false result always carry a reason.
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

namespace {

// Parses like strtoll (which saturates); text without digits gives 0.
long long user_parse_long(const char *text) {
    if (text == nullptr)
        return 0;
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    // No digits were consumed: "abc" gives 0, while "  -12x" gives -12.
    if (end == text)
        return 0;
    return value;
}

} // namespace

int32_t user_parse_int(const char *text) {
    long long value = user_parse_long(text);
    // Values out of range are clamped rather than truncated: "99999999999" gives INT32_MAX.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t user_parse_uint(const char *text) {
    long long value = user_parse_long(text);
    if (value > static_cast<long long>(UINT32_MAX))
        return UINT32_MAX;
    // A negative number gives 0: "-5" gives 0.
    if (value < 0)
        return 0;
    return static_cast<uint32_t>(value);
}

void user_trim(std::string &text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        text.clear();
        return;
    }
    size_t end = text.find_last_not_of(" \t");
    // For example, " \ta b \t" becomes "a b".
    text = text.substr(start, end - start + 1);
}
