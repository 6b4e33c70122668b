// The configuration record: its defaults and config.txt, the script that recreates the live
// state (settings, ranks, maps, NPC types and NPCs) when the console runs it at start-up.
#include "commands/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/map_server.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

// The one live settings record; the /set lines of config.txt and the settings table write into it.
config_struct config;

void config_initialize() {
    // Palettes and the shutdown texts are reset along with the settings, each time the
    // configuration is initialized.
    texture_palette_table_clear();
    _strncpy(g_shutdown_message, "The server is shutting down.", sizeof g_shutdown_message);
    _strncpy(g_shutdown_type, "restart", sizeof g_shutdown_type);

    config = config_struct{};
    // Every server.* setting from its row of the settings table; the console shows log lines
    // of level NOTE and above.
    config_settings_default();
    // "--debug" on the command line is what server.debug_mode reads until it is set.
    config.debug_mode = g_debug_mode;

    // The login salt: read from salt.bin, or created and saved there.
    user_salt_initialize();
}

namespace {

// The new script goes to .config.txt, the current one is kept as config.old, and console start-up
// falls back to config.old when config.txt cannot be opened.
constexpr const char *CONFIG_FILE = "config.txt";
constexpr const char *CONFIG_OLD_FILE = "config.old";
constexpr const char *CONFIG_NEW_FILE = ".config.txt";

// Each named rank becomes a /rank_create line followed by its /set lines, so the script creates a
// rank before setting it; owner is skipped and an empty name marks a free slot.
void config_write_ranks(FILE *file) {
    for (rank_struct &r : rank) {
        if (r.name[0] == '\0' || strcasecmp(r.name, "owner") == 0)
            continue;
        const char *name = r.name;
        fprintf(file, "/rank_create %s\r\n", name);
        if (r.promote_to[0] != '\0')
            fprintf(file, "/set rank.%s.promote_to %s\r\n", name, r.promote_to);
        fprintf(file, "/set rank.%s.can_chat %i\r\n", name, r.can_chat);
        fprintf(file, "/set rank.%s.can_build %i\r\n", name, r.can_build);
        fprintf(file, "/set rank.%s.can_fly %i\r\n", name, r.can_fly);
        fprintf(file, "/set rank.%s.can_sonic_fly %i\r\n", name, r.can_sonic_fly);
        fprintf(file, "/set rank.%s.can_noclip %i\r\n", name, r.can_noclip);
        fprintf(file, "/set rank.%s.cuboid_volume_limit_meters %g\r\n", name, r.cuboid_volume_limit_meters);
        fprintf(file, "/set rank.%s.cuboid_size_limit_meters %g\r\n", name, r.cuboid_size_limit_meters);
        // A color below '0' is raised to '0' in the live rank itself, so the written line never
        // holds a NUL or control byte there.
        if (r.color < '0')
            r.color = '0';
        fprintf(file, "/set rank.%s.color %c\r\n", name, r.color);
        // Each entry is followed by ", ", e.g. "chat, build, " for two commands; empty entries are
        // left out.
        fprintf(file, "/set rank.%s.allowed_commands ", name);
        for (const std::string &command : r.allowed_commands)
            if (!command.empty())
                fprintf(file, "%s, ", command.c_str());
        fprintf(file, "\r\n");
        fprintf(file, "/set rank.%s.allowed_menus ", name);
        for (const std::string &menu : r.allowed_menus)
            if (!menu.empty())
                fprintf(file, "%s, ", menu.c_str());
        fprintf(file, "\r\n");
        fprintf(file, "\r\n");
    }
}

// Each type starts with /npc_create_type, so its /set lines and the later /npc_spawn_type lines
// find it when the script runs.
void config_write_npc_types(FILE *file) {
    for (const npc_type_struct &type : npc_type) {
        if (type.name[0] == '\0')
            continue;
        const char *name = type.name;
        fprintf(file, "/npc_create_type %s\r\n", name);
        fprintf(file, "/set npc_type.%s.skin %s\r\n", name, type.skin);
        fprintf(file, "/set npc_type.%s.thing_type %i\r\n", name, type.thing_type);
        fprintf(file, "/set npc_type.%s.hitpoints %i\r\n", name, type.hitpoints);
        fprintf(file, "/set npc_type.%s.defense %i\r\n", name, type.defense);
        fprintf(file, "/set npc_type.%s.strength %i\r\n", name, type.strength);
        fprintf(file, "/set npc_type.%s.attack_range %i\r\n", name, type.attack_range);
        fprintf(file, "/set npc_type.%s.attack_chance %i\r\n", name, type.attack_chance);
        fprintf(file, "/set npc_type.%s.randomness %i\r\n", name, type.randomness);
        fprintf(file, "/set npc_type.%s.sight %i\r\n", name, type.sight);
        // Two decimals: a speed of 1.234 is saved as 1.23, so finer values are lost on reload.
        fprintf(file, "/set npc_type.%s.speed %0.02f\r\n", name, static_cast<double>(type.speed));
        fprintf(file, "/set npc_type.%s.decay %0.02f\r\n", name, static_cast<double>(type.decay));
    }
}

// The order matters when the script runs: settings, ranks, maps, NPC types, then NPCs, since each
// spawn line names a map file and a type created by earlier lines.
void config_write(FILE *file) {
    fprintf(file, "# Warning: This file is overwritten by the server when it saves\r\n");
    fprintf(file, "# configuration information.\r\n");
    fprintf(file, "# Refer to readme.txt for documentation.\r\n");
    fprintf(file, "# If you modify this file, do so while the server is not running.\r\n");
    fprintf(file, "\r\n");

    // These fixed lines are always written; config_settings_write_changed then adds only the
    // settings that differ from their defaults.
    fprintf(file, "/set server.name %s\r\n", config.name);
    fprintf(file, "/set server.external_address %s\r\n", config.external_address);
    fprintf(file, "/set server.connection_limit %i\r\n", config.connection_limit);
    fprintf(file, "/set server.connection_timeout %i\r\n", config.connection_timeout);
    fprintf(file, "/set server.afk_timeout %i\r\n", config.afk_timeout);
    fprintf(file, "/set server.minimum_client_version %i\r\n", config.minimum_client_version);
    fprintf(file, "/set server.local_connections %i\r\n", config.local_connections);
    fprintf(file, "/set server.announce_disabled %i\r\n", config.announce_disabled);
    fprintf(file, "/set server.ansi %i\r\n", config.ansi);
    fprintf(file, "/set server.pause_exit %i\r\n", config.pause_exit);
    fprintf(file, "/set server.config_sync %i\r\n", config.config_sync);
    fprintf(file, "/set server.announce_server %s\r\n", config.announce_server);
    config_settings_write_changed(file);

    fprintf(file, "\r\n# Set up ranks\r\n\r\n");
    config_write_ranks(file);

    fprintf(file, "\r\n# Maps to load\r\n\r\n");
    // Only active maps are kept, each with the load command that matches its kind.
    for (const map_struct &map : map_array) {
        if (!map.active)
            continue;
        fprintf(file, map.area_map ? "/map_load_area %s\r\n" : "/map_load %s\r\n", map.file);
    }

    fprintf(file, "\r\n# Set up npc types\r\n\r\n");
    config_write_npc_types(file);

    fprintf(file, "\r\n# Set up npcs\r\n\r\n");
    for (const npc_struct &one : npc) {
        // An NPC without a map or a type cannot be named in a spawn line, so it is left out of the
        // script.
        if (!one.active || one.map == nullptr || one.type == nullptr)
            continue;
        fprintf(file, "/npc_spawn_type %s %s %g %g %g\r\n", one.map->file, one.type->name,
                static_cast<double>(one.position_x), static_cast<double>(one.position_y),
                static_cast<double>(one.position_z));
    }
}

} // namespace

int config_save() {
    // The new script is written and forced to disk before anything is renamed, so a failed
    // write never costs the configuration that is in place.
    FILE *file = fopen(CONFIG_NEW_FILE, "wb");
    if (file == nullptr) {
        log_printf(nullptr, LOG_ERROR, "Unable to save config.txt: %s", strerror(errno));
        return 0;
    }
    config_write(file);
    // ferror reports any failed fprintf and file_sync the push to disk; errno is saved at once
    // because fclose may change it.
    bool written = !ferror(file) && file_sync(file);
    int error = errno;
    // A close failure counts only when everything before it succeeded, so the first error is the
    // one logged.
    if (fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        log_printf(nullptr, LOG_ERROR, "Unable to save config.txt: %s", strerror(error));
        // The partial .config.txt is removed; config.txt has not been touched at this point.
        remove(CONFIG_NEW_FILE);
        return 0;
    }
    // The previous config.old is removed and replaced by the current config.txt; on a first save
    // with no config.txt this step is skipped.
    if (file_exists(CONFIG_FILE)) {
        remove(CONFIG_OLD_FILE);
        if (rename(CONFIG_FILE, CONFIG_OLD_FILE) != 0) {
            log_printf(nullptr, LOG_ERROR, "Unable to save config.txt: %s", strerror(errno));
            remove(CONFIG_NEW_FILE);
            return 0;
        }
    }
    // When this last step fails, config.txt may already have become config.old, which console
    // start-up falls back to.
    if (!file_replace(CONFIG_FILE, CONFIG_NEW_FILE)) {
        log_printf(nullptr, LOG_ERROR, "Unable to save config.txt: %s", strerror(errno));
        return 0;
    }
    return 1;
}
