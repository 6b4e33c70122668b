// users/user.txt: loading and saving user records, name and id lookups, the IP-ban test.
#include "users/user_record.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_file.h"
#include "users/user_writer.h"

namespace {

using record_fields = std::array<char *, USER_RECORD_FIELDS_MAX>;

std::string user_record_path() { return std::string(USER_RECORD_DIRECTORY) + "/" + USER_RECORD_FILE; }
std::string user_record_temp_path() { return std::string(USER_RECORD_DIRECTORY) + "/." + USER_RECORD_FILE; }

// Integer before the first comma of a raw user.txt line (like atoi of the line).
int32_t user_record_line_uid(const std::string &line) {
    return user_parse_int(line.c_str());
}

// users/user.txt as it reads once the saves still queued for the writer are on disk: a line
// whose uid has a queued save reads as that save, and queued saves of uids the file does not
// hold follow at its end. The queue is taken before the file is opened (see user_writer.h).
class user_record_source {
  public:
    user_record_source() : pending_(user_writer_records_pending()), used_(pending_.size(), false) {
        std::string path = user_record_path();
        file_ = user_file_open(path.c_str(), "rb");
    }
    // false when there is neither a file nor a queued save.
    bool usable() const { return file_ || !pending_.empty(); }

    // The next line, cut at 1023 characters, its final CR removed; false at the end.
    bool next(std::string &line) {
        if (file_) {
            if (user_file_read_line(file_.get(), line, USER_RECORD_LINE_MAX)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!pending_.empty() && line.find(',') != std::string::npos) {
                    int32_t uid = user_record_line_uid(line);
                    for (size_t i = 0; i < pending_.size(); i++) {
                        if (pending_[i].uid == uid && !used_[i]) {
                            used_[i] = true;
                            line = queued_line(i);
                            break;
                        }
                    }
                }
                return true;
            }
            file_.reset();
        }
        while (tail_ < pending_.size()) {
            size_t i = tail_++;
            if (!used_[i]) {
                line = queued_line(i);
                return true;
            }
        }
        return false;
    }

  private:
    std::string queued_line(size_t i) const {
        std::string line = pending_[i].line;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.size() > static_cast<size_t>(USER_RECORD_LINE_MAX))
            line.resize(static_cast<size_t>(USER_RECORD_LINE_MAX));
        return line;
    }

    user_file file_;
    std::vector<user_writer_record> pending_;
    std::vector<bool> used_;
    size_t tail_ = 0;
};

// Reads the next line (see user_record_source) and splits it. false at the end; otherwise
// `count` is the number of fields.
bool user_record_next(user_record_source &source, std::string &line, record_fields &fields, int &count) {
    if (!source.next(line))
        return false;
    fields.fill(nullptr);
    count = csv_parse(line.data(), ',', fields.data(), USER_RECORD_FIELDS_MAX);
    return true;
}

// Copies a text field into a line, replacing what would break the line layout on reading.
void user_record_field(const char *text, size_t width, char *out, size_t out_size) {
    size_t length = text != nullptr ? strnlen(text, width) : 0;
    if (length >= out_size)
        length = out_size - 1;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        out[i] = (c == ',' || c == '"' || c == '\r' || c == '\n') ? '_' : c;
    }
    out[length] = '\0';
}

// Resolves the session's rank_name, falling back to the default rank and then slot 0; the
// stored name stays as it was so the next save writes it back.
void user_record_resolve_rank(user_struct *session) {
    rank_struct *found = rank_find_struct_by_name(session->rank_name);
    if (found == nullptr) {
        log_printf(session, LOG_NOTE, "User's rank %s not found; going with default.", session->rank_name);
        found = rank_find_struct_by_name(config.default_rank_name);
        if (found == nullptr) {
            log_printf(session, LOG_NOTE, "Default rank not found.  Going with the lowest possible.");
            found = rank_by_id(0);
        }
    }
    session->rank_entry = found;
}

} // namespace

int user_record_load(user_struct *session, int uid) {
    if (uid <= 0)
        return 1;
    if (session == nullptr)
        return 0;
    user_record_source source;
    if (!source.usable())
        return 0;
    std::string line;
    record_fields f{};
    int count = 0;
    while (user_record_next(source, line, f, count)) {
        if (count < 2) {
            log_printf(session, LOG_DEBUG, "invalid number of arguments");
            continue;
        }
        if (user_parse_int(f[0]) != uid)
            continue;
        _strncpy(session->name, f[1], USER_NAME_MAX + 1);
        if (count >= 3)
            _strncpy(session->rank_name, f[2], sizeof session->rank_name);
        if (count >= 4) {
            int32_t color = user_parse_int(f[3]);
            session->color = (color >= 0 && color <= 255) ? static_cast<uint8_t>(color) : 0;
        }
        if (count >= 6)
            session->rainbow_disabled = static_cast<int8_t>(user_parse_int(f[5]));
        if (count >= 7)
            _strncpy(session->skin_name, f[6], sizeof session->skin_name);
        if (count >= 8)
            session->banned = user_parse_int(f[7]);
        if (count >= 10)
            session->last_connect_time = user_parse_int(f[9]);
        if (count >= 11)
            session->blocks_placed = user_parse_uint(f[10]);
        if (count >= 12)
            session->blocks_removed = user_parse_uint(f[11]);
        if (count >= 13)
            session->area_welcome_disabled = user_parse_int(f[12]);
        if (count >= 14)
            _strncpy(session->chat_name, f[13], NICKNAME_MAX + 1);
        session->uid = uid;
        user_record_resolve_rank(session);
        if (session->color == 0 || session->color > 16)
            session->color = USER_RECORD_DEFAULT_COLOR;
        return 1;
    }
    return 0;
}

void user_record_format(const user_struct *session, int uid, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0)
        return;
    char name[USER_NAME_SIZE];
    char rank_name[sizeof session->rank_name];
    char skin_name[sizeof session->skin_name];
    char ip_address[sizeof session->ip_address];
    user_record_field(session->name, sizeof session->name, name, sizeof name);
    user_record_field(session->rank_name, sizeof session->rank_name, rank_name, sizeof rank_name);
    user_record_field(session->skin_name, sizeof session->skin_name, skin_name, sizeof skin_name);
    user_record_field(session->ip_address, sizeof session->ip_address, ip_address, sizeof ip_address);
    int length = snprintf(out, out_size, "%i, %s, %s, %i, %ix%ix%ix%ix%i, %i, %s, %i, %s, %i, %u, %u, %i",
                          uid, name, rank_name, static_cast<int>(session->color), 0, 0, 0, 0, 0,
                          static_cast<int>(session->rainbow_disabled), skin_name, session->banned, ip_address,
                          session->last_connect_time, session->blocks_placed, session->blocks_removed,
                          session->area_welcome_disabled);
    size_t used = length > 0 ? std::min(static_cast<size_t>(length), out_size - 1) : 0;
    // The chat nickname follows as a fourteenth field only when there is one, so a line without
    // it keeps the thirteen fields every reader knows.
    char nickname[sizeof session->chat_name];
    user_record_field(session->chat_name, NICKNAME_MAX, nickname, sizeof nickname);
    if (nickname[0] != '\0')
        snprintf(out + used, out_size - used, ", %s\r\n", nickname);
    else
        snprintf(out + used, out_size - used, "\r\n");
}

int user_record_save(user_struct *session, int uid) {
    if (session == nullptr || uid <= 0 || session->name[0] == '\0' || session->uid <= 0)
        return 1;
    char record[1024];
    user_record_format(session, uid, record, sizeof record);
    // With the writer running the line is queued (readers see it at once) and written with the
    // next batch; otherwise it is written now.
    if (user_writer_running()) {
        user_writer_record_queue(uid, record);
        return 1;
    }
    return user_record_write_lines({user_writer_record{uid, record}});
}

int user_record_save_now(user_struct *session, int uid) {
    if (!user_writer_running())
        return user_record_save(session, uid);
    if (user_record_save(session, uid) != 1)
        return 0;
    user_writer_flush();
    return uid <= 0 || !user_writer_record_queued(uid) ? 1 : 0;
}

int user_record_write_lines(const std::vector<user_writer_record> &lines) {
    std::string path = user_record_path();
    std::string temp = user_record_temp_path();

    // A file that exists but cannot be read is left alone: rewriting it from nothing would lose
    // every other user's record.
    std::string content;
    if (file_exists(path.c_str()) && !user_file_read_all(path.c_str(), content)) {
        log_printf(nullptr, LOG_ERROR, "unable to read %s: %s", path.c_str(), strerror(errno));
        return 0;
    }

    user_file out = user_file_open(temp.c_str(), "wb");
    if (!out) {
        log_printf(nullptr, LOG_ERROR, "unable to open %s for writing: %s", temp.c_str(), strerror(errno));
        return 0;
    }
    // Every other line is copied byte for byte (however long); lines without a comma are dropped.
    std::vector<bool> matched(lines.size(), false);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        size_t next = end == std::string::npos ? content.size() : end + 1;
        if (end == std::string::npos)
            end = content.size();
        size_t stop = end;
        if (stop > start && content[stop - 1] == '\r')
            stop--;
        std::string line = content.substr(start, stop - start);
        start = next;
        if (line.find(',') == std::string::npos)
            continue;
        int32_t uid = user_record_line_uid(line);
        bool replaced = false;
        for (size_t i = 0; i < lines.size(); i++) {
            if (lines[i].uid == uid) {
                fputs(lines[i].line.c_str(), out.get());
                matched[i] = true;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            fwrite(line.data(), 1, line.size(), out.get());
            fputs("\r\n", out.get());
        }
    }
    for (size_t i = 0; i < lines.size(); i++)
        if (!matched[i])
            fputs(lines[i].line.c_str(), out.get());
    if (!user_file_finish(out)) {
        log_printf(nullptr, LOG_ERROR, "unable to open %s for writing: %s", temp.c_str(), strerror(errno));
        remove(temp.c_str());
        return 0;
    }
    if (!file_replace(path.c_str(), temp.c_str())) {
        log_printf(nullptr, LOG_ERROR, "user_record_save: %s could not be replaced", path.c_str());
        return 0;
    }
    return 1;
}

// The uid of a user by name: an in-game session with exactly that name first, then the first
// line of users/user.txt whose name `matches` (which may lower-case the field in place).
static int user_id_lookup(const char *text, int *uid, bool (*matches)(char *stored, const char *text)) {
    if (uid != nullptr)
        *uid = 0;
    if (text == nullptr || uid == nullptr)
        return 0;
    for (const user_struct &session : user) {
        if (session.current_mode == MODE_CONNECTED && strcasecmp(session.name, text) == 0) {
            *uid = session.uid;
            return *uid != 0 ? 1 : 0;
        }
    }
    user_record_source source;
    if (!source.usable())
        return 0;
    std::string line;
    record_fields f{};
    int count = 0;
    while (user_record_next(source, line, f, count)) {
        if (count < 2) {
            log_printf(nullptr, LOG_DEBUG, "user_id_by_name: invalid number of arguments");
            continue;
        }
        if (matches(f[1], text)) {
            *uid = user_parse_int(f[0]);
            break;
        }
    }
    return *uid != 0 ? 1 : 0;
}

int user_id_by_name(const map_struct *, const char *name, int *uid) {
    return user_id_lookup(name, uid, [](char *stored, const char *text) { return strcasecmp(stored, text) == 0; });
}

int user_id_by_name_partial(const map_struct *, const char *text, int *uid) {
    return user_id_lookup(text, uid, [](char *stored, const char *wanted) {
        for (char *c = stored; *c != '\0'; c++)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        return strstr(stored, wanted) != nullptr;
    });
}

int user_name_by_id(const map_struct *, char *name, int uid) {
    if (uid <= 0 || name == nullptr)
        return 0;
    // The scratch session is large; keep it off the stack.
    auto scratch = std::make_unique<user_struct>();
    if (user_record_load(scratch.get(), uid) == 1) {
        log_printf(nullptr, LOG_DEBUG, "user_name_by_id: id %i is %s", uid, scratch->name);
        _strncpy(name, scratch->name, USER_NAME_MAX + 1);
    } else {
        log_printf(nullptr, LOG_WARNING, "User record for id %i not available", uid);
        snprintf(name, USER_NAME_MAX + 1, "ID %i", uid);
    }
    return 1;
}

int user_ip_is_banned(const map_struct *, const char *address) {
    if (address == nullptr || address[0] == '\0')
        return 0;
    user_record_source source;
    if (!source.usable())
        return 0;
    std::string line;
    record_fields f{};
    int count = 0;
    while (user_record_next(source, line, f, count)) {
        if (count < 8) {
            log_printf(nullptr, LOG_DEBUG, "user_id_by_name: invalid number of arguments");
            continue;
        }
        if (count >= 9 && strcasecmp(f[8], address) == 0 && user_parse_int(f[7]) == 1)
            return 1;
    }
    return 0;
}
