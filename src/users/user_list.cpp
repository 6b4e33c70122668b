// List files: one entry per line, "#" starts a comment, entries compare in any case.
// owner.txt and ip_banned.txt are lists; scripts may keep their own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/log.h"
#include "users/user_file.h"
#include "users/user_record.h"

namespace {

// A list line in its compared form: cut at its first CR and first LF, blanks trimmed.
void list_line_clean(std::string &line) {
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos)
        line.resize(cut);
    user_trim(line);
}

// Any-case equality of a whole line (a NUL byte inside the line never makes a shorter match).
bool list_line_equal(const std::string &line, const char *entry) {
    return line.size() == strlen(entry) && strcasecmp(line.c_str(), entry) == 0;
}

} // namespace

int in_list(const char *entry, const char *path) {
    if (path == nullptr)
        return 0;
    user_file file = user_file_open(path, "rb");
    if (!file) {
        log_printf(nullptr, LOG_NOTE, "There is no list file called [%s]", path);
        return 0;
    }
    // An empty entry never matches: a blank line must not put an unnamed player on a list.
    if (entry == nullptr || entry[0] == '\0')
        return 0;
    std::string line;
    // Lines are read whole; one longer than the compared length can never equal a short entry
    // through its cut tail, and a long entry is compared against the whole line.
    while (user_file_read_line(file.get(), line, std::string::npos)) {
        list_line_clean(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (list_line_equal(line, entry))
            return 1;
    }
    return 0;
}

int add_to_list(const char *entry, const char *path) {
    if (entry == nullptr || path == nullptr)
        return 0;
    // An entry with a line break would add more than one line.
    if (entry[0] == '\0' || strpbrk(entry, "\r\n") != nullptr) {
        std::string shown(entry);
        for (char &c : shown)
            if (c == '\r' || c == '\n')
                c = ' ';
        log_printf(nullptr, LOG_ERROR, "Can't add [%s] to [%s]: %s", shown.c_str(), path, "not a single line");
        return 0;
    }
    user_file file = user_file_open(path, "ab");
    if (!file) {
        log_printf(nullptr, LOG_ERROR, "Can't add [%s] to [%s]: %s", entry, path, strerror(errno));
        return 0;
    }
    fputs(entry, file.get());
    fputs("\r\n", file.get());
    if (!user_file_finish(file)) {
        log_printf(nullptr, LOG_ERROR, "Can't add [%s] to [%s]: %s", entry, path, strerror(errno));
        return 0;
    }
    return 1;
}

int remove_from_list(const char *entry, const char *path) {
    if (entry == nullptr || path == nullptr)
        return 0;
    user_file list = user_file_open(path, "rb");
    if (!list) {
        log_printf(nullptr, LOG_WARNING, "remove_from_list: unable to remove %s from the list; %s", entry,
                   strerror(errno));
        return 0;
    }
    user_file temp = user_file_open(LIST_TEMP_FILE, "wb");
    if (!temp) {
        log_printf(nullptr, LOG_WARNING, "remove_from_list: cannot create temp file; %s", strerror(errno));
        return 0;
    }
    int removed = 0;
    std::string line;
    // Lines are kept whole however long they are, so nothing is lost in the rewrite.
    while (user_file_read_line(list.get(), line, std::string::npos)) {
        list_line_clean(line);
        if (list_line_equal(line, entry)) {
            removed = 1;
            continue;
        }
        fwrite(line.data(), 1, line.size(), temp.get());
        fputs("\r\n", temp.get());
    }
    list.reset();
    if (!user_file_finish(temp)) {
        log_printf(nullptr, LOG_WARNING, "remove_from_list: cannot create temp file; %s", strerror(errno));
        remove(LIST_TEMP_FILE);
        return 0;
    }
    // rename replaces the list in one step, so a crash never leaves the list missing.
    if (rename(LIST_TEMP_FILE, path) != 0) {
        log_printf(nullptr, LOG_ERROR, "remove_from_list: %s cannot be renamed: %s", path, strerror(errno));
        remove(LIST_TEMP_FILE);
        return 0;
    }
    return removed;
}
