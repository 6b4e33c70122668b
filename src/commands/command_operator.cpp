// The operator's commands: stopping and restarting the server, reloading the configuration,
// ranks and palettes, and managing the script host.
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "commands/command.h"
#include "commands/config.h"
#include "commands/console.h"
#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/map_server.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

namespace {

constexpr int COMMAND_TEXT_SIZE = 1024;
constexpr const char *SHUTDOWN_USAGE = "usage: shutdown <shutdown||restart> message ...";
constexpr const char *SERVER_SHUTDOWN_USAGE = "/shutdown <shudown||restart> <seconds> [message]";

// The argument text trimmed into `out`; false when there is none.
bool command_operator_argument(const char *arguments, char *out, size_t out_size) {
    _strncpy(out, arguments ? arguments : "", out_size);
    strim("lr", out);
    return out[0] != '\0';
}

// 1 when a hook file name stays inside the script directory: not absolute, no drive letter and
// no ".." step between slashes or backslashes.
bool command_hookfile_name_valid(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '/' || name[0] == '\\')
        return false;
    if (name[1] == ':')
        return false;
    const char *part = name;
    for (;;) {
        size_t length = strcspn(part, "/\\");
        if (length == 2 && part[0] == '.' && part[1] == '.')
            return false;
        if (part[length] == '\0')
            return true;
        part += length + 1;
    }
}

// The rank a session holds after the rank table was read again: the rank of its stored name,
// else the server's default rank, else the lowest rank there is.
rank_struct *command_rank_resolve(const char *name) {
    rank_struct *entry = rank_find_struct_by_name(name);
    if (entry == nullptr)
        entry = rank_find_struct_by_name(config.default_rank_name);
    if (entry == nullptr)
        entry = rank_struct_by_lowest();
    return entry;
}

} // namespace

// ---- Stopping the server --------------------------------------------------------------------

int command_server_shutdown(user_struct *session, const char *type, const char *rest) {
    if (!command_allowed(session, "shutdown"))
        return 0;
    char text[COMMAND_TEXT_SIZE];
    _strncpy(text, rest ? rest : "", sizeof text);
    strim("lr", text);
    if (text[0] == '\0' || type == nullptr) {
        command_message(session, MESSAGE_NOTICE, "%s", SERVER_SHUTDOWN_USAGE);
        return 0;
    }
    if (strcmp(type, "shutdown") == 0 || strcmp(type, "restart") == 0) {
        _strncpy(g_shutdown_type, type, sizeof g_shutdown_type);
        if (char *space = strchr(text, ' ')) {
            char *message = space + 1;
            strim("l", message);
            _strncpy(g_shutdown_message, message, sizeof g_shutdown_message);
        }
        // A negative count is no count at all, and the deadline must stay a time to come.
        long long seconds = atoll(text);
        long long now = static_cast<long long>(time(nullptr));
        if (seconds < 0)
            seconds = 0;
        if (seconds > INT_MAX - now)
            seconds = INT_MAX - now;
        g_server_shutdown_timeout = static_cast<int>(now + seconds);
        // The first warning goes out at once, whatever an earlier countdown left behind.
        stamp = 0;
        return 1;
    }
    if (strcmp(type, "cancel") == 0) {
        g_server_shutdown_timeout = -1;
        user_message_broadcast(nullptr, MESSAGE_NOTICE, "%s has been canceled.", g_shutdown_type);
        return 1;
    }
    command_message(session, MESSAGE_NOTICE, "%s", SERVER_SHUTDOWN_USAGE);
    return 0;
}

int command_shutdown(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    const char *space = arguments ? strchr(arguments, ' ') : nullptr;
    if (space == nullptr) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "%s", SHUTDOWN_USAGE);
        return 0;
    }
    std::string type(arguments, static_cast<size_t>(space - arguments));
    return command_server_shutdown(session, type.c_str(), space + 1);
}

int command_quit(user_struct *session, const char *word, const char *arguments) {
    (void)word;
    (void)arguments;
    if (!command_is_console(session))
        return 0;
    kill_server = 1;
    return 1;
}

// ---- Configuration --------------------------------------------------------------------------

int command_config_reload(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    // The script loads its maps again from their files: what was built since the last save
    // is written first, so it is not lost.
    map_disk_sync();
    // The script lists the NPCs to spawn: the ones it replaces go first, so there is one set.
    if (file_exists("config.txt") || file_exists("config.old"))
        npc_exterminate();
    if (!console_exec_file("config.txt")) {
        console_exec_file("config.old");
        command_message(session, MESSAGE_SERVER | MESSAGE_BRIGHT,
                        "console_exec_file: config.txt could not be opened.");
        return 0;
    }
    return 1;
}

// Runs the start-up initialisation again over a running server. The maps stay loaded (players
// stand on them and sends may read them) and the palettes are read again into the slots they
// had, so every reference to a map or a palette stays good; everything else starts afresh.
void command_reload_initialize() {
    // Maps that config.txt loads are read again from their files: save what changed first.
    map_disk_sync();

    std::array<std::string, PALETTE_MAX> palettes;
    for (int index = 0; index < PALETTE_MAX; index++)
        if (const palette_struct *palette = texture_palette_by_index(index))
            palettes[static_cast<size_t>(index)] = palette->name;

    rank_initialize();
    // The NPC types and NPCs come back from config.txt and the start-up script.
    npc_exterminate();
    npc_initialize();
    config_initialize(); // empties the palette table ...
    for (size_t index = 0; index < palettes.size(); index++)
        if (!palettes[index].empty() && !block_initialize(&block_palette[index], palettes[index].c_str()))
            log_printf(nullptr, LOG_ERROR, "reload: the block palette %s could not be read again.",
                       palettes[index].c_str());
    console_initialize();
    user_connection_history_initialize();

    map_server_defaults_ensure();
    // A map that config.txt did not load again still points at a rank of the old table.
    for (map_struct &map : map_array) {
        if (!map.active)
            continue;
        map.minimum_build_rank = rank_find_struct_by_name(map.minimum_build_rank_name);
        if (map.minimum_build_rank == nullptr)
            map.minimum_build_rank = rank_find_struct_by_name(config.default_rank_name);
    }

    lua_initialize();
    lua_hook_call("zav_global_event_startup", nullptr);

    config.online = 0;
    config_server_online(1);
}

int command_reload(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    command_reload_initialize();

    for (int slot = 0; slot < USER_MAX; slot++) {
        user_struct *entry = &user[static_cast<size_t>(slot)];
        if (entry->current_mode == MODE_FREE || entry->current_mode == MODE_DISCONNECTING)
            continue;
        if (slot == 0)
            continue; // the console was set up afresh with the top rank
        entry->rank_entry = command_rank_resolve(entry->rank_name);
    }
    command_message(session, MESSAGE_SERVER, "Ranks have been reloaded and applied.");

    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *entry = &user[static_cast<size_t>(slot)];
        if (entry->current_mode == MODE_FREE || entry->current_mode == MODE_DISCONNECTING)
            continue;
        texture_send_texture_info(entry);
        texture_send_block_groups(entry);
        texture_send_blocks(entry);
        palette_struct *palette = entry->map ? entry->map->palette : nullptr;
        int skin_id = skin_texture_find_id_by_name(palette, entry->skin_name);
        if (skin_id < 0) {
            entry->skin_name[0] = '\0';
            entry->skin_id = -1;
            continue;
        }
        entry->skin_id = skin_id;
        packet_broadcast(nullptr, MODE_CONNECTED, entry, packet_player_properties(entry->index, skin_id));
    }
    user_message_broadcast(nullptr, MESSAGE_SERVER, "Textures, blocks, and skins have been reloaded.");
    return 1;
}

// ---- Scripts --------------------------------------------------------------------------------

int command_lua_exterminate(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    lua_exterminate();
    return 1;
}

int command_lua_load_hookfile(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char file[LUA_HOOKFILE_NAME_SIZE];
    if (!command_operator_argument(arguments, file, sizeof file)) {
        command_message(session, MESSAGE_NOTICE, "lua_load_hookfile: You must provide a filename to load");
        return 0;
    }
    if (!command_hookfile_name_valid(file)) {
        command_message(
            session, MESSAGE_NOTICE,
            "lua_load_hookfile: [%s] is not a valid hook file name; give the name of a file in the "
            "lua directory, without \"..\" steps or an absolute path.",
            file);
        return 0;
    }
    return lua_hookfile_load(file);
}

int command_lua_unload_hookfile(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char file[LUA_HOOKFILE_NAME_SIZE];
    if (!command_operator_argument(arguments, file, sizeof file)) {
        command_message(session, MESSAGE_NOTICE,
                        "lua_unload_hookfile: You must provide a filename to unload");
        return 0;
    }
    // The hook file is stored as "lua/<file>"; either form names it.
    std::string stored = std::string(LUA_DIRECTORY) + "/" + file;
    if (lua_hookfile_remove(file) || lua_hookfile_remove(stored.c_str()))
        return 1;
    command_message(session, MESSAGE_NOTICE, "lua_unload_hookfile: hookfile may not be loaded.");
    return 0;
}
