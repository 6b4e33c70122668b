// The command table, the dispatcher, help and the variable tags of /echo.
#include "commands/command.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map_backup.h"

// No observer by default; a test harness installs one to record every message of the command
// layer.
command_message_observer_function command_message_observer = nullptr;

// The table order is fixed: the rank menu lists commands by index.
const command_entry command_list[COMMAND_COUNT + 1] = {
    {"teleport", "tp", command_teleport},
    {"fly", "", command_fly},
    {"cuboid", "z, box, fill", command_cuboid},
    {"color", "colors", command_color},
    {"me", "he, she, it", command_me},
    {"who", "", command_who},
    {"all", "", command_all},
    {"ban", "", command_ban},
    {"kick", "", command_kick},
    {"unban", "", command_unban},
    {"ipban", "", command_ipban},
    {"shutdown", "", command_shutdown},
    {"rank", "", command_rank},
    {"server", "", command_server},
    {"lag", "", command_lag},
    {"sphere", "", command_sphere},
    {"circle", "", command_circle},
    {"join", "", command_join},
    {"list_maps", "", command_list_maps},
    {"reload", "", command_reload},
    {"set", "", command_set},
    {"map_create", "", command_map_create},
    {"map_load", "", command_map_load},
    {"map_unload", "", command_map_unload},
    {"say", "", command_say},
    {"palette_load", "", command_palette_load},
    {"map_load_area", "", command_map_load_area},
    {"map_sync", "", command_map_sync},
    {"afk", "", command_afk},
    {"rank_create", "", command_rank_create},
    {"npc_create_type", "", command_npc_create_type},
    {"npc_spawn_type", "", command_not_available},
    {"undo", "", command_undo},
    {"replace_block", "", command_replace_block},
    {"map_region_save", "", command_map_region_save},
    {"map_region_load", "", command_map_region_load},
    {"lua_exterminate", "", command_lua_exterminate},
    {"quit", "", command_quit},
    {"list_connections", "", command_list_connections},
    {"config_save", "", command_config_save},
    {"list_ranks", "", command_list_ranks},
    {"lua_load_hookfile", "", command_lua_load_hookfile},
    {"lua_unload_hookfile", "", command_lua_unload_hookfile},
    {"list_palettes", "", command_list_palettes},
    {"flow_kill", "", command_flow_kill},
    {"map_backup", "", command_map_backup},
    {"flow_block", "", command_flow_block},
    {"npc_exterminate", "", command_not_available},
    {"rank_show", "", command_rank_show},
    {"goto", "", command_goto},
    {"summon", "", command_summon},
    {"up", "", command_up},
    {"config_reload", "", command_config_reload},
    {"spam", "", command_spam},
    {"echo", "", command_echo},
    {"map_restore", "", command_map_restore},
    {"", "", nullptr},
};

// The text is formatted once into a 4096-byte buffer, so longer messages are cut. The observer
// sees exactly the text the session receives, and sees it first.
void command_message(user_struct *session, int flags, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (command_message_observer)
        command_message_observer(session, flags, text);
    user_message(session, flags, "%s", text);
}

// The console is slot 0 of the user array. A null session is never the console.
int command_is_console(const user_struct *session) {
    return session != nullptr && session == &user[0];
}

// A null session is refused silently. Otherwise the rank is tested with the word as the caller
// typed it, so "tp" is checked as "tp", not as "teleport".
int command_allowed(user_struct *session, const char *word) {
    if (session == nullptr)
        return 0;
    if (rank_command_allowed(session->rank_entry, word))
        return 1;
    command_message(session, MESSAGE_NOTICE, "%s", COMMAND_RANK_REFUSED);
    return 0;
}

// ---- The table ------------------------------------------------------------------------------

namespace {

// 1 when one of the comma-separated aliases (each trimmed) equals `word` in any case.
bool command_alias_matches(const char *aliases, const char *word) {
    // The aliases are split and trimmed in a writable copy, so the const table row is never
    // touched.
    char copy[COMMAND_ALIASES_SIZE];
    _strncpy(copy, aliases, sizeof copy);
    char *fields[COMMAND_ALIAS_MAX];
    int count = csv_parse(copy, ',', fields, COMMAND_ALIAS_MAX);
    for (int i = 0; i < count; i++) {
        strim("lr", fields[i]);
        // Empty fields never match. This covers rows whose alias text is "" and stray commas such
        // as "z,,box".
        if (fields[i][0] != '\0' && strcasecmp(fields[i], word) == 0)
            return true;
    }
    return false;
}

// 1 when the session's rank allows the command without telling the session anything.
bool command_rank_allows(const user_struct *session, const char *word) {
    // Unlike command_allowed, a refusal sends nothing, so the help listing can test every row
    // quietly.
    return session != nullptr && rank_command_allowed(session->rank_entry, word);
}

} // namespace

// The first matching row wins, and a row's name is compared before its aliases. A word used twice
// in the table therefore always resolves to the earlier row.
int command_find(const char *word) {
    if (word == nullptr || word[0] == '\0')
        return -1;
    for (int i = 0; command_list[i].handler != nullptr; i++) {
        if (strcasecmp(command_list[i].name, word) == 0 ||
            command_alias_matches(command_list[i].aliases, word))
            return i;
    }
    return -1;
}

int command_list_name_get(int index, char *name, size_t name_size) {
    // The end marker at index COMMAND_COUNT, and anything past it, answers 1, so a caller can loop
    // until it gets 1.
    if (index < 0 || index >= COMMAND_COUNT || command_list[index].handler == nullptr)
        return 1;
    char copy[COMMAND_NAME_SIZE];
    _strncpy(copy, command_list[index].name, sizeof copy);
    // Only the part before the first comma is kept, then trimmed. For example, " fly, x" gives
    // "fly".
    char *comma = strchr(copy, ',');
    if (comma)
        *comma = '\0';
    strim("lr", copy);
    // A null or zero-sized `name` still answers 0 or 1, so the call can also just test an index.
    if (name != nullptr && name_size > 0)
        _strncpy(name, copy, name_size);
    return 0;
}

// ---- Help ---------------------------------------------------------------------------------

int command_help_show(user_struct *session, const char *command) {
    // The file is opened again for every request, so edits to it take effect without a restart.
    FILE *file = fopen(COMMAND_HELP_FILE, "rb");
    if (file == nullptr) {
        log_printf(nullptr, LOG_ERROR, "Help is unavailable: %s", strerror(errno));
        return 0;
    }
    bool found = false;
    bool in_section = false;
    char line[COMMAND_HELP_LINE_MAX + 1];
    while (fgets(line, sizeof line, file)) {
        size_t length = strlen(line);
        // fgets stopped without a newline, so the line was longer than the buffer. The rest is
        // read and dropped so that it is not taken as the next line.
        if (length > 0 && line[length - 1] != '\n' && !feof(file)) {
            // Longer than a help line may be: the rest of it is dropped.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
        }
        line[strcspn(line, "\r\n")] = '\0';
        strim("lr", line);
        length = strlen(line);
        // A "[name]" line starts a section. Once inside the wanted section, the next header ends
        // the output. With "[fly]", two text lines and then "[cuboid]", only those two lines are
        // sent.
        if (length >= 2 && line[0] == '[' && line[length - 1] == ']') {
            if (in_section)
                break;
            line[length - 1] = '\0';
            char *section = line + 1;
            strim("lr", section);
            // A null `command` matches no section, so the whole file is read and 0 is answered.
            if (command != nullptr && strcasecmp(section, command) == 0) {
                in_section = true;
                found = true;
            }
            continue;
        }
        // Lines before the wanted section and blank lines inside it are never sent.
        if (in_section && line[0] != '\0')
            command_message(session, MESSAGE_NOTICE, "%s", line);
    }
    fclose(file);
    return found ? 1 : 0;
}

// ---- Variable tags ------------------------------------------------------------------------

namespace {

// Characters that make up a tag name: anything but blanks and punctuation, and "." and "_".
bool tag_name_char(char c) {
    // The value is widened to unsigned char before the ctype calls, so negative chars stay in
    // their valid range.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '.' || c == '_')
        return true;
    // NUL is excluded, so a name scan always stops at the end of the text.
    return u != 0 && !isspace(u) && !ispunct(u);
}

} // namespace

void expand_data_tags(user_struct *session, char *text, size_t size) {
    if (text == nullptr || size == 0)
        return;
    std::string out;
    const char *p = text;
    // Copying stops once the output holds size - 1 characters, leaving room for the terminator.
    while (*p != '\0' && out.size() < size - 1) {
        if (*p != '~') {
            out += *p++;
            continue;
        }
        p++;
        std::string name;
        while (tag_name_char(*p))
            name += *p++;
        // The character that ends the name is swallowed. In "hi ~server.name~!", the closing '~'
        // goes with the tag and "!" is kept. In "~abc def", the space is swallowed instead.
        if (*p != '\0')
            p++; // the character that ends the name goes with the tag
        char value[COMMAND_ECHO_MAX];
        // The value may take only the space still left. For example, with size 8 and "abc" already
        // out, room is 5, so at most 4 characters are added and the total stays at 7.
        size_t room = size - out.size();
        if (room > sizeof value)
            room = sizeof value;
        if (variable_get_value(session, name.c_str(), value, room) != nullptr)
            out += value;
        else
            out += '?';
    }
    // This keeps the size - 1 cap in every case before the copy back.
    if (out.size() > size - 1)
        out.resize(size - 1);
    // The terminator is copied along with the text, so `text` ends up a proper string of at most
    // size - 1 characters.
    memcpy(text, out.c_str(), out.size() + 1);
}

// ---- Dispatch -----------------------------------------------------------------------------

int command_proc(user_struct *session, const char *line) {
    // Nothing is run for a null session or line, and 0 is answered.
    if (session == nullptr || line == nullptr)
        return 0;
    char word[COMMAND_WORD_MAX + 1];
    const char *space = strchr(line, ' ');
    const char *arguments = space ? space + 1 : nullptr;
    // The word runs up to the first space. In "tp bob", the word is "tp" and the arguments are
    // "bob". In "tp " the arguments are "" rather than nullptr. Words longer than 62 characters
    // are cut.
    size_t word_length = space ? static_cast<size_t>(space - line) : strlen(line);
    if (word_length > COMMAND_WORD_MAX)
        word_length = COMMAND_WORD_MAX;
    memcpy(word, line, word_length);
    word[word_length] = '\0';

    // A script returning nonzero claims the line, and nothing further runs, including help.
    if (lua_hook_call("zav_user_command", session, {hook_arg(word), hook_arg(arguments)}) != 0)
        return 1;

    // A bare "help" lists the table names the rank allows, in table order. This branch answers 1.
    if (arguments == nullptr && strcasecmp(word, "help") == 0) {
        std::string names;
        for (int i = 0; command_list[i].handler != nullptr; i++) {
            if (command_rank_allows(session, command_list[i].name)) {
                names += command_list[i].name;
                names += ", ";
            }
        }
        command_message(session, MESSAGE_NOTICE, "Available commands: %s", names.c_str());
        return 1;
    }

    int index = command_find(word);

    // Here "help" always has argument text, since the bare form returned above. "help " with
    // nothing after it reaches this branch with an empty topic. A topic the rank forbids is
    // refused, then also reported as having no help.
    if (strcasecmp(word, "help") == 0) {
        char topic_text[COMMAND_HELP_LINE_MAX + 1];
        _strncpy(topic_text, arguments, sizeof topic_text);
        strim("lr", topic_text);
        if (!command_rank_allows(session, topic_text))
            command_message(session, MESSAGE_NOTICE, "%s", COMMAND_RANK_REFUSED);
        else if (command_help_show(session, topic_text))
            return 0;
        command_message(session, MESSAGE_NOTICE, "No help is available for that command (%s).", topic_text);
        return 0;
    }

    if (index < 0) {
        command_message(session, MESSAGE_NOTICE,
                        "Unknown command (%s).  Use /help to list available commands.", word);
        return 0;
    }
    // Players see their own command line echoed back; the console does not.
    if (!command_is_console(session))
        command_message(session, MESSAGE_NOTICE, "|1Command:|2 %s", line);
    // The handler gets the word as typed, which may be an alias, together with the raw argument
    // text.
    return command_list[index].handler(session, word, arguments);
}

// ---- Handlers of this file ----------------------------------------------------------------

int command_not_available(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    // The permission test comes first, so an unbuilt command still refuses ranks that may not use
    // it.
    if (!command_allowed(session, word))
        return 0;
    command_message(session, MESSAGE_NOTICE, "The /%s command is not available yet.", word);
    return 0;
}

int command_echo(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char text[COMMAND_ECHO_MAX];
    // Missing arguments echo an empty line. Longer text is cut to 1023 characters before the tags
    // are expanded.
    _strncpy(text, arguments ? arguments : "", sizeof text);
    // Expansion is limited to the same buffer, so values are cut to fit within 1023 characters.
    expand_data_tags(session, text, sizeof text);
    command_message(session, MESSAGE_NOTICE, "%s", text);
    return 1;
}
