// Identity files: iplist.dat (which names came from which address) and
// connection_history.bin (the twenty most recent arrivals).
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

connection_history_list user_connection_history{};
connection_history_list user_connection_history_new{};

namespace {

// One iplist.dat record, its fields terminated for safe comparison.
struct iplist_record {
    char address[IPLIST_ADDRESS_SIZE + 1];
    char name[IPLIST_NAME_SIZE + 1];
};

// Every whole record of iplist.dat (a trailing partial record is ignored).
std::vector<iplist_record> iplist_read() {
    std::vector<iplist_record> records;
    std::string content;
    if (!user_file_read_all(IPLIST_FILE, content))
        return records;
    size_t count = content.size() / IPLIST_RECORD_SIZE;
    records.resize(count);
    for (size_t i = 0; i < count; i++) {
        const char *raw = content.data() + i * IPLIST_RECORD_SIZE;
        memset(&records[i], 0, sizeof records[i]);
        memcpy(records[i].address, raw, IPLIST_ADDRESS_SIZE);
        memcpy(records[i].name, raw + IPLIST_ADDRESS_SIZE, IPLIST_NAME_SIZE);
    }
    return records;
}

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
    if (session == nullptr || session->uid == 0)
        return;
    std::vector<iplist_record> records = iplist_read();
    for (const iplist_record &r : records)
        if (strncmp(r.name, session->name, IPLIST_NAME_SIZE) == 0 &&
            strncmp(r.address, session->ip_address, IPLIST_ADDRESS_SIZE) == 0)
            return;

    std::vector<uint8_t> bytes((records.size() + 1) * IPLIST_RECORD_SIZE, 0);
    for (size_t i = 0; i < records.size(); i++) {
        memcpy(bytes.data() + i * IPLIST_RECORD_SIZE, records[i].address, IPLIST_ADDRESS_SIZE);
        memcpy(bytes.data() + i * IPLIST_RECORD_SIZE + IPLIST_ADDRESS_SIZE, records[i].name, IPLIST_NAME_SIZE);
    }
    uint8_t *added = bytes.data() + records.size() * IPLIST_RECORD_SIZE;
    _strncpy(reinterpret_cast<char *>(added), session->ip_address, IPLIST_ADDRESS_SIZE);
    _strncpy(reinterpret_cast<char *>(added + IPLIST_ADDRESS_SIZE), session->name, IPLIST_NAME_SIZE);

    user_file file = user_file_open(IPLIST_FILE, "r+b");
    if (!file)
        file = user_file_open(IPLIST_FILE, "w+b");
    if (!file) {
        log_printf(session, LOG_WARNING, "user_iptable_update: Unable to open iplist.dat for writing: %s",
                   strerror(errno));
        return;
    }
    if (fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || !user_file_finish(file))
        log_printf(session, LOG_WARNING, "user_iptable_update: Unable to open iplist.dat for writing: %s",
                   strerror(errno));
}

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
    for (const connection_history_struct &old : user_connection_history) {
        if (filled >= CONNECTION_HISTORY_MAX)
            break;
        if (old.name[0] == '\0' || strcasecmp(old.name, fresh[0].name) == 0)
            continue;
        fresh[filled++] = old;
    }
    user_connection_history = fresh;

    uint8_t bytes[CONNECTION_HISTORY_FILE_SIZE] = {};
    for (int i = 0; i < CONNECTION_HISTORY_MAX; i++) {
        uint8_t *raw = bytes + i * CONNECTION_HISTORY_ENTRY_SIZE;
        memcpy(raw, user_connection_history[i].name, strnlen(user_connection_history[i].name, CONNECTION_HISTORY_NAME_SIZE));
        history_put_u32(raw + 28, static_cast<uint32_t>(user_connection_history[i].time));
    }
    user_file file = user_file_open(CONNECTION_HISTORY_FILE, "wb");
    if (!file) {
        log_printf(nullptr, LOG_ERROR, "Cannot open connection_history.bin for writing: %s", strerror(errno));
        return;
    }
    if (fwrite(bytes, 1, sizeof bytes, file.get()) != sizeof bytes || !user_file_finish(file))
        log_printf(nullptr, LOG_ERROR, "Cannot open connection_history.bin for writing: %s", strerror(errno));
}

void user_connection_history_update(const char *name) {
    user_connection_history_update_at(name, static_cast<int32_t>(time(nullptr)));
}
