// The table of server.* settings: names, kinds, defaults and what a change does.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/command.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/map_server.h"
#include "server/session.h"

namespace {

// Shared hook of the four rows flagged SETTING_ANNOUNCE. It ignores the value because
// config_setting_set has already stored it, and only sets g_force_announcement.
void setting_announce_changed(const char *) {
    g_force_announcement = 1;
}

// The online row is SETTING_EFFECT_ONLY, so config.online still holds the old state when this
// runs. config_server_online compares old and new to pick a transition and then writes
// config.online itself.
void setting_online_changed(const char *value) {
    config_server_online(config_logic_symbol(value));
}

// Runs after the store, so config.ansi already holds the new value to copy into g_log_ansi.
void setting_ansi_changed(const char *) {
    g_log_ansi = config.ansi;
}

// Like the ansi hook, this copies the value config_setting_set has just stored.
void setting_debug_mode_changed(const char *) {
    g_debug_mode = config.debug_mode;
}

// Zero or a negative cap falls back to OUTPUT_CAP_DEFAULT. Text that is not a number also lands
// here, since strtoll reads it as 0; "0" therefore gives 67108864, not an unlimited cap.
void setting_output_limit_changed(const char *) {
    if (config.output_limit <= 0)
        config.output_limit = OUTPUT_CAP_DEFAULT;
}

// A limit below 0 means none, as 0 does.
void setting_limit_changed(const char *) {
    // One hook serves all twelve rows and clamps every field in the list, not only the one just
    // set. Example: "/set server.chat_limit -5" stores -5, then this makes it 0, which means no
    // limit.
    for (int *limit : {&config.login_timeout, &config.address_pending_limit, &config.address_connect_limit,
                       &config.login_output_limit, &config.chat_limit, &config.command_limit, &config.edit_limit,
                       &config.edit_burst, &config.fill_limit, &config.mail_limit, &config.mail_size_limit,
                       &config.mail_sender_limit})
        if (*limit < 0)
            *limit = 0;
}

// Shared by both backup rows. A negative interval becomes 0, and backup_keep below 1 becomes 1, so
// "/set server.backup_keep 0" ends up keeping 1.
void setting_backup_changed(const char *) {
    if (config.backup_interval < 0)
        config.backup_interval = 0;
    if (config.backup_keep < 1)
        config.backup_keep = 1;
}

// A script limit typed by the operator that does not start with a number, or is negative,
// gives the default: a typing error never lifts a limit.
bool setting_limit_invalid(const char *value) {
    // strtoll skips leading blanks; end == value means it found no digits at all.
    char *end = nullptr;
    long long number = strtoll(value, &end, 10);
    // "abc" leaves end at value and "-3" gives -3, so both are invalid; "250ms" parses as 250 and
    // passes.
    return end == value || number < 0;
}

// By this point setting_store has already written command_int(value), which is 0 for "abc" and
// would lift the limit. This hook overwrites that with the default, while an explicit "0" passes
// the check and stays 0.
void setting_lua_time_limit_changed(const char *value) {
    if (setting_limit_invalid(value))
        config.lua_time_limit = LUA_TIME_LIMIT_DEFAULT;
}

// Same rule as the time limit, but the field is a long long written by strtoll in setting_store.
void setting_lua_memory_limit_changed(const char *value) {
    if (setting_limit_invalid(value))
        config.lua_memory_limit = LUA_MEMORY_LIMIT_DEFAULT;
}

// Expands to two row fields, the member's byte offset and size, so one generic store/print path
// can reach every config_struct member. The size also bounds text copies and reads.
#define SETTING_FIELD(field) offsetof(config_struct, field), sizeof(config_struct::field)

} // namespace

// Ties the literal default strings in the rows below to the constants: if a constant changes, the
// build stops instead of the table disagreeing with it.
static_assert(OUTPUT_CAP_DEFAULT == 67108864, "the output_limit row spells out the default cap");
static_assert(LUA_TIME_LIMIT_DEFAULT == 5000 && LUA_MEMORY_LIMIT_DEFAULT == 134217728,
              "the script limit rows spell out their defaults");

// Every lookup and loop stops at the row whose name is nullptr, so new rows go above it.
// config_settings_default parses default_value exactly as a typed value, by kind. A row's changed
// hook runs after its store, except on SETTING_EFFECT_ONLY rows, which are never stored.
// SETTING_WRITE_ONLY rows cannot be read back through config_setting_get.
const config_setting config_settings[] = {
    // The settings config.txt always holds, in its order.
    {"name", SETTING_TEXT, SETTING_FIELD(name), "ZAV Map Server", SETTING_SAVED | SETTING_ANNOUNCE,
     setting_announce_changed},
    {"external_address", SETTING_TEXT, SETTING_FIELD(external_address), ":44434",
     SETTING_SAVED | SETTING_ANNOUNCE, setting_announce_changed},
    {"connection_limit", SETTING_INT, SETTING_FIELD(connection_limit), "8", SETTING_SAVED | SETTING_ANNOUNCE,
     setting_announce_changed},
    {"connection_timeout", SETTING_INT, SETTING_FIELD(connection_timeout), "1200", SETTING_SAVED, nullptr},
    {"afk_timeout", SETTING_INT, SETTING_FIELD(afk_timeout), "300", SETTING_SAVED | SETTING_WRITE_ONLY,
     nullptr},
    {"minimum_client_version", SETTING_INT, SETTING_FIELD(minimum_client_version), "0", SETTING_SAVED,
     nullptr},
    {"local_connections", SETTING_LOGIC, SETTING_FIELD(local_connections), "0", SETTING_SAVED, nullptr},
    {"announce_disabled", SETTING_LOGIC, SETTING_FIELD(announce_disabled), "0", SETTING_SAVED, nullptr},
    {"ansi", SETTING_LOGIC, SETTING_FIELD(ansi), "0", SETTING_SAVED, setting_ansi_changed},
    {"pause_exit", SETTING_LOGIC, SETTING_FIELD(pause_exit), "1", SETTING_SAVED, nullptr},
    {"config_sync", SETTING_INT, SETTING_FIELD(config_sync), "1", SETTING_SAVED | SETTING_WRITE_ONLY,
     nullptr},
    {"announce_server", SETTING_TEXT, SETTING_FIELD(announce_server), ANNOUNCE_SERVER_DEFAULT,
     SETTING_SAVED | SETTING_ANNOUNCE, setting_announce_changed},
    // Settings config.txt does not keep.
    {"restart_deadtime", SETTING_BYTE, SETTING_FIELD(restart_deadtime), "1", 0, nullptr},
    {"default_rank_name", SETTING_TEXT, SETTING_FIELD(default_rank_name), "guest", 0, nullptr},
    {"online", SETTING_LOGIC, SETTING_FIELD(online), "0", SETTING_EFFECT_ONLY, setting_online_changed},
    {"debug_mode", SETTING_LOGIC, SETTING_FIELD(debug_mode), "0", 0, setting_debug_mode_changed},
    {"type", SETTING_INT, SETTING_FIELD(type), "0", 0, nullptr},
    // Settings config.txt keeps once they differ from their defaults.
    {"output_limit", SETTING_LONG, SETTING_FIELD(output_limit), "67108864", SETTING_SAVED_CHANGED,
     setting_output_limit_changed},
    {"backup_interval", SETTING_INT, SETTING_FIELD(backup_interval), "60", SETTING_SAVED_CHANGED,
     setting_backup_changed},
    {"backup_keep", SETTING_INT, SETTING_FIELD(backup_keep), "24", SETTING_SAVED_CHANGED,
     setting_backup_changed},
    {"status_address", SETTING_TEXT, SETTING_FIELD(status_address), "127.0.0.1:44480", SETTING_SAVED_CHANGED,
     nullptr},
    // Connection, flood and mail limits (0 = none); load tests from one address raise them.
    {"login_timeout", SETTING_INT, SETTING_FIELD(login_timeout), "15", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"address_pending_limit", SETTING_INT, SETTING_FIELD(address_pending_limit), "32", SETTING_SAVED_CHANGED,
     setting_limit_changed},
    {"address_connect_limit", SETTING_INT, SETTING_FIELD(address_connect_limit), "10", SETTING_SAVED_CHANGED,
     setting_limit_changed},
    {"login_output_limit", SETTING_INT, SETTING_FIELD(login_output_limit), "262144", SETTING_SAVED_CHANGED,
     setting_limit_changed},
    {"chat_limit", SETTING_INT, SETTING_FIELD(chat_limit), "10", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"command_limit", SETTING_INT, SETTING_FIELD(command_limit), "25", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"edit_limit", SETTING_INT, SETTING_FIELD(edit_limit), "100", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"edit_burst", SETTING_INT, SETTING_FIELD(edit_burst), "400", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"fill_limit", SETTING_INT, SETTING_FIELD(fill_limit), "10", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"mail_limit", SETTING_INT, SETTING_FIELD(mail_limit), "100", SETTING_SAVED_CHANGED, setting_limit_changed},
    {"mail_size_limit", SETTING_INT, SETTING_FIELD(mail_size_limit), "65536", SETTING_SAVED_CHANGED,
     setting_limit_changed},
    {"mail_sender_limit", SETTING_INT, SETTING_FIELD(mail_sender_limit), "20", SETTING_SAVED_CHANGED,
     setting_limit_changed},
    // Runaway scripts: milliseconds one script run may take and bytes one interpreter may hold
    // (0 lifts a limit).
    {"lua_time_limit", SETTING_INT, SETTING_FIELD(lua_time_limit), "5000", SETTING_SAVED_CHANGED,
     setting_lua_time_limit_changed},
    {"lua_memory_limit", SETTING_LONG, SETTING_FIELD(lua_memory_limit), "134217728", SETTING_SAVED_CHANGED,
     setting_lua_memory_limit_changed},
    {nullptr, SETTING_INT, 0, 0, nullptr, 0, nullptr},
};

namespace {

// Byte address of the row's member inside whichever record is passed, which is the live config or
// the scratch record used when writing config.txt.
char *setting_field(config_struct &record, const config_setting &row) {
    return reinterpret_cast<char *>(&record) + row.offset;
}

// Parses value according to the row's kind and writes it through memcpy, so the char pointer is
// never cast to the member's type.
void setting_store(config_struct &record, const config_setting &row, const char *value) {
    char *field = setting_field(record, row);
    switch (row.kind) {
    case SETTING_TEXT:
        // Text is cut to the field's size by _strncpy.
        _strncpy(field, value, row.size);
        break;
    case SETTING_INT: {
        // command_int reads non-numbers as 0 and clamps to the int range.
        int number = command_int(value);
        memcpy(field, &number, sizeof number);
        break;
    }
    case SETTING_LOGIC: {
        // Unknown words become 0 and log a warning.
        int logic = config_logic_symbol(value);
        memcpy(field, &logic, sizeof logic);
        break;
    }
    case SETTING_BYTE: {
        // The clamped int is narrowed with wraparound: "300" stores 44 and "-1" stores 255.
        uint8_t byte = static_cast<uint8_t>(command_int(value));
        memcpy(field, &byte, sizeof byte);
        break;
    }
    case SETTING_LONG: {
        // No end pointer is kept, so trailing text is ignored: "4096kb" stores 4096, and "abc"
        // stores 0.
        long long number = strtoll(value, nullptr, 10);
        memcpy(field, &number, sizeof number);
        break;
    }
    }
}

// The value in the form /set prints it.
std::string setting_text(config_struct &record, const config_setting &row) {
    // Formats the member back to text by kind. The result is also what
    // config_settings_write_changed compares against the default.
    const char *field = setting_field(record, row);
    // 32 bytes holds any int or long long in decimal with its sign.
    char number[32];
    switch (row.kind) {
    case SETTING_TEXT:
        // strnlen stops at row.size, so at most the field's own bytes are read.
        return std::string(field, strnlen(field, row.size));
    case SETTING_INT:
    case SETTING_LOGIC: {
        int value;
        memcpy(&value, field, sizeof value);
        snprintf(number, sizeof number, "%i", value);
        return number;
    }
    case SETTING_BYTE:
        // Read as uint8_t so stored values 128 to 255 print as positive numbers.
        snprintf(number, sizeof number, "%i", static_cast<int>(static_cast<uint8_t>(*field)));
        return number;
    case SETTING_LONG: {
        long long value;
        memcpy(&value, field, sizeof value);
        snprintf(number, sizeof number, "%lli", value);
        return number;
    }
    }
    // Reached only when kind is none of the five handled values.
    return "";
}

} // namespace

// Exact, case-sensitive linear scan; a null or unknown name gives nullptr.
const config_setting *config_setting_find(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (const config_setting *row = config_settings; row->name != nullptr; row++)
        if (strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

// Returns 0 for an unknown name, so set_server can go on to try "?" or print its error. A null
// value is treated as "".
int config_setting_set(const char *name, const char *value) {
    const config_setting *row = config_setting_find(name);
    if (row == nullptr)
        return 0;
    if (value == nullptr)
        value = "";
    // EFFECT_ONLY rows skip the store so their hook still sees the previous state in config.
    if (!(row->flags & SETTING_EFFECT_ONLY))
        setting_store(config, *row, value);
    if (row->changed != nullptr)
        row->changed(value);
    return 1;
}

// Write-only rows (afk_timeout, config_sync) answer nullptr as unknown names do, so a /set query
// of them reports an unknown variable. Text longer than out_size is cut.
char *config_setting_get(const char *name, char *out, size_t out_size) {
    const config_setting *row = config_setting_find(name);
    if (row == nullptr || (row->flags & SETTING_WRITE_ONLY) || out == nullptr || out_size == 0)
        return nullptr;
    _strncpy(out, setting_text(config, *row).c_str(), out_size);
    return out;
}

// Stores every row's default straight into config, including online = 0. No changed hook runs
// here, so values the hooks copy (g_log_ansi, g_debug_mode) and their clamps are not applied by
// this call.
void config_settings_default() {
    for (const config_setting *row = config_settings; row->name != nullptr; row++)
        setting_store(config, *row, row->default_value);
}

// Considers only SETTING_SAVED_CHANGED rows. Each line is a "/set server.<name> <value>" command,
// the form console_exec_file runs as a console command.
void config_settings_write_changed(FILE *file) {
    for (const config_setting *row = config_settings; row->name != nullptr; row++) {
        if (!(row->flags & SETTING_SAVED_CHANGED))
            continue;
        std::string now = setting_text(config, *row);
        // The default as the table stores it, so "60" and "060" compare equal.
        static config_struct scratch;
        setting_store(scratch, *row, row->default_value);
        std::string fallback = setting_text(scratch, *row);
        // Example: backup_interval holding 60 matches the default "60" and writes nothing; holding
        // 90 writes "/set server.backup_interval 90".
        if (now != fallback)
            fprintf(file, "/set server.%s %s\r\n", row->name, now.c_str());
    }
}
