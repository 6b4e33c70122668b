// Identity files: iplist.dat (which names came from which address) and
// connection_history.bin (the twenty most recent arrivals).
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_file.h"
#include "users/user_record.h"
#include "users/user_writer.h"

// The live arrival list, newest first. user_connection_history_new is the buffer that
// user_connection_history_update_at builds the next list in before copying it over this one.
connection_history_list user_connection_history{};
connection_history_list user_connection_history_new{};

namespace {

// One iplist.dat record, its fields terminated for safe comparison.
struct iplist_record {
    // Each field is one byte wider than its on-disk width, so a name or address that fills its
    // whole field still ends in NUL.
    char address[IPLIST_ADDRESS_SIZE + 1];
    char name[IPLIST_NAME_SIZE + 1];
};

// `raw` holds the address field followed by the name field. The zeroed record supplies the
// terminators that memcpy does not copy.
iplist_record iplist_decode(const char *raw) {
    iplist_record record;
    memset(&record, 0, sizeof record);
    memcpy(record.address, raw, IPLIST_ADDRESS_SIZE);
    memcpy(record.name, raw + IPLIST_ADDRESS_SIZE, IPLIST_NAME_SIZE);
    return record;
}

// Every whole record of iplist.dat (a trailing partial record is ignored), followed by the
// records still queued for the writer (taken before the file is read, see user_writer.h).
std::vector<iplist_record> iplist_read() {
    std::vector<iplist_bytes> queued = user_writer_iplist_pending();
    std::vector<iplist_record> records;
    std::string content;
    if (user_file_read_all(IPLIST_FILE, content)) {
        size_t count = content.size() / IPLIST_RECORD_SIZE;
        records.reserve(count + queued.size());
        for (size_t i = 0; i < count; i++)
            records.push_back(iplist_decode(content.data() + i * IPLIST_RECORD_SIZE));
    }
    for (const iplist_bytes &raw : queued)
        records.push_back(iplist_decode(reinterpret_cast<const char *>(raw.data())));
    return records;
}

// Little-endian: the bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t history_get_u32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void history_put_u32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

} // namespace

void user_iptable_update(user_struct *session) {
    // Sessions whose uid is 0 are never recorded.
    if (session == nullptr || session->uid == 0)
        return;
    std::vector<iplist_record> records = iplist_read();
    // Only an exact name and address pair counts as already known, compared case-sensitively
    // within the field widths. The same name from a new address gets a record of its own.
    for (const iplist_record &r : records)
        if (strncmp(r.name, session->name, IPLIST_NAME_SIZE) == 0 &&
            strncmp(r.address, session->ip_address, IPLIST_ADDRESS_SIZE) == 0)
            return;

    // The record starts all zero, so a short address or name is padded with NUL bytes on disk.
    iplist_bytes added{};
    _strncpy(reinterpret_cast<char *>(added.data()), session->ip_address, IPLIST_ADDRESS_SIZE);
    _strncpy(reinterpret_cast<char *>(added.data() + IPLIST_ADDRESS_SIZE), session->name, IPLIST_NAME_SIZE);
    // While the writer runs, the record only joins its queue; iplist_read still sees it through
    // the pending list. Otherwise the file is rewritten here, on the caller's thread.
    if (user_writer_running())
        user_writer_iplist_queue(added);
    else
        (void)user_iptable_write({added});
}

int user_iptable_write(const std::vector<iplist_bytes> &appended) {
    // The records on disk are taken as they are (the writer is the only one writing).
    std::string content;
    (void)user_file_read_all(IPLIST_FILE, content);
    // A missing file counts as an empty list, so the first write creates it with only the appended
    // records. A trailing partial record is not carried over.
    size_t count = content.size() / IPLIST_RECORD_SIZE;
    std::vector<uint8_t> bytes((count + appended.size()) * IPLIST_RECORD_SIZE, 0);
    memcpy(bytes.data(), content.data(), count * IPLIST_RECORD_SIZE);
    for (size_t i = 0; i < appended.size(); i++)
        memcpy(bytes.data() + (count + i) * IPLIST_RECORD_SIZE, appended[i].data(), IPLIST_RECORD_SIZE);

    // Written whole under a hidden name and renamed into place: a crash leaves the old list or
    // the new one, never a torn one.
    std::string temp = std::string(".") + IPLIST_FILE;
    user_file file = user_file_open(temp.c_str(), "wb");
    if (!file) {
        log_printf(nullptr, LOG_WARNING, "user_iptable_update: Unable to open iplist.dat for writing: %s",
                   strerror(errno));
        return 0;
    }
    // A short write, a failed flush, sync or close, or a failed rename all end here. The temporary
    // file is removed, and the existing iplist.dat is left as it was.
    if (fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || !user_file_finish(file) ||
        rename(temp.c_str(), IPLIST_FILE) != 0) {
        log_printf(nullptr, LOG_WARNING, "user_iptable_update: Unable to open iplist.dat for writing: %s",
                   strerror(errno));
        remove(temp.c_str());
        return 0;
    }
    return 1;
}

// Returns how many records share the session's address under another name. *names gets a malloc'd
// "ann, cid" list that the caller owns. It stays null when nothing matched or the allocation
// failed, though the count is still returned. A name stored twice for the address is listed twice.
int user_ip_lookup(user_struct *session, char **names) {
    if (names != nullptr)
        *names = nullptr;
    if (session == nullptr || session->uid == 0)
        return 0;
    std::vector<iplist_record> records = iplist_read();
    std::string joined;
    int count = 0;
    for (const iplist_record &r : records) {
        if (strncmp(r.address, session->ip_address, IPLIST_ADDRESS_SIZE) != 0)
            continue;
        if (strncmp(r.name, session->name, IPLIST_NAME_SIZE) == 0)
            continue;
        if (count > 0)
            joined += ", ";
        joined += r.name;
        count++;
    }
    if (count > 0 && names != nullptr) {
        char *text = static_cast<char *>(EASY_MALLOC(joined.size() + 1));
        if (text != nullptr)
            memcpy(text, joined.c_str(), joined.size() + 1);
        *names = text;
    }
    return count;
}

// Both lists are cleared first, so a missing or unreadable file leaves every entry empty.
void user_connection_history_initialize() {
    for (connection_history_struct &entry : user_connection_history)
        entry = connection_history_struct{};
    user_connection_history_new = user_connection_history;
    std::string content;
    if (!user_file_read_all(CONNECTION_HISTORY_FILE, content))
        return;
    // A short file fills only the entries it holds whole; anything past 640 bytes is ignored.
    size_t count = content.size() / CONNECTION_HISTORY_ENTRY_SIZE;
    if (count > CONNECTION_HISTORY_MAX)
        count = CONNECTION_HISTORY_MAX;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(content.data()) + i * CONNECTION_HISTORY_ENTRY_SIZE;
        connection_history_struct &entry = user_connection_history[i];
        // Each 32-byte entry (640 bytes / 20) holds the name bytes first, with the time as
        // little-endian 32 bits at offset 28.
        memcpy(entry.name, raw, CONNECTION_HISTORY_NAME_SIZE);
        entry.name[CONNECTION_HISTORY_NAME_SIZE] = '\0';
        entry.time = static_cast<int32_t>(history_get_u32(raw + 28));
    }
}

void user_connection_history_update_at(const char *name, int32_t now) {
    if (name == nullptr)
        return;
    connection_history_list &fresh = user_connection_history_new;
    for (connection_history_struct &entry : fresh)
        entry = connection_history_struct{};
    _strncpy(fresh[0].name, name, sizeof fresh[0].name);
    fresh[0].time = now;
    int filled = 1;
    // The arrival goes first, followed by the old entries in order, skipping empty ones and any
    // with the same name in any case. With [ann, bob, cid], bob arriving gives [bob, ann, cid],
    // and a twenty-first distinct name falls off the end.
    for (const connection_history_struct &old : user_connection_history) {
        if (filled >= CONNECTION_HISTORY_MAX)
            break;
        if (old.name[0] == '\0' || strcasecmp(old.name, fresh[0].name) == 0)
            continue;
        fresh[filled++] = old;
    }
    // `fresh` refers to the _new global, so after this copy both lists hold the same entries.
    user_connection_history = fresh;

    std::array<uint8_t, CONNECTION_HISTORY_FILE_SIZE> bytes{};
    for (int i = 0; i < CONNECTION_HISTORY_MAX; i++) {
        uint8_t *raw = bytes.data() + i * CONNECTION_HISTORY_ENTRY_SIZE;
        // Names are written without a terminator; the zeroed array pads the rest of the field. The
        // time is stored as its unsigned bit pattern, and the int32 cast on load restores it.
        memcpy(raw, user_connection_history[i].name, strnlen(user_connection_history[i].name, CONNECTION_HISTORY_NAME_SIZE));
        history_put_u32(raw + 28, static_cast<uint32_t>(user_connection_history[i].time));
    }
    // While the writer runs, the full 640-byte image is queued; otherwise it is written
    // synchronously here.
    if (user_writer_running())
        user_writer_history_queue(bytes);
    else
        (void)user_connection_history_write(bytes);
}

// Returns 1 when the file is in place and 0 when any step failed. Failures are logged at ERROR,
// and the old file is kept.
int user_connection_history_write(const std::array<uint8_t, 640> &bytes) {
    // Written whole under a hidden name and renamed into place, so a crash never loses the list.
    std::string temp = std::string(".") + CONNECTION_HISTORY_FILE;
    user_file file = user_file_open(temp.c_str(), "wb");
    if (!file) {
        log_printf(nullptr, LOG_ERROR, "Cannot open connection_history.bin for writing: %s", strerror(errno));
        return 0;
    }
    if (fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || !user_file_finish(file) ||
        rename(temp.c_str(), CONNECTION_HISTORY_FILE) != 0) {
        log_printf(nullptr, LOG_ERROR, "Cannot open connection_history.bin for writing: %s", strerror(errno));
        remove(temp.c_str());
        return 0;
    }
    return 1;
}

void user_connection_history_update(const char *name) {
    // The current time is narrowed to 32 bits, matching the 32-bit field on disk.
    user_connection_history_update_at(name, static_cast<int32_t>(time(nullptr)));
}
