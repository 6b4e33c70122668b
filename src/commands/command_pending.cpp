// Command, console and configuration entry points that are not built yet.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "commands/command.h"
#include "commands/config.h"
#include "commands/console.h"
#include "core/easy.h"
#include "core/log.h"
#include "users/user.h"

// The one settings record; config_initialize below resets it before filling in its defaults.
config_struct config;

// Logs the line at NOTE level with its slash put back and answers 0 without running anything.
int command_proc(user_struct *session, const char *line) {
    log_printf(session, LOG_NOTE, "Commands are not available yet: /%s", line);
    return 0;
}

void console_initialize() {}
void console_proc() {}

// Every field is zeroed first, so settings not named below read as 0 or empty; the external
// address holds only a port, e.g. ":44434" from GAME_PORT_DEFAULT.
void config_initialize() {
    config = config_struct{};
    _strncpy(config.name, "ZAV Map Server", sizeof config.name);
    snprintf(config.external_address, sizeof config.external_address, ":%i", GAME_PORT_DEFAULT);
    config.connection_limit = 8;
    config.connection_timeout = 1200;
    config.restart_deadtime = 1;
    _strncpy(config.default_rank_name, "guest", sizeof config.default_rank_name);
    config.pause_exit = 1;
    config.afk_timeout = 300;
    config.config_sync = 1;
    _strncpy(config.announce_server, ANNOUNCE_SERVER_DEFAULT, sizeof config.announce_server);
    // 64 * 1024 * 1024 = 67108864 bytes; the LL suffix keeps the product in long long.
    config.output_limit = 64LL * 1024 * 1024;
    user_salt_initialize();
}

// Writes nothing and reports success.
int config_save() { return 1; }

// Matching ignores case, so "TRUE" and "On" count; an unknown word logs a warning and reads as 0,
// the same as an explicit no.
int config_logic_symbol(const char *text) {
    static const char *const yes[] = {"1", "true", "on", "yes"};
    static const char *const no[] = {"0", "false", "off", "no"};
    for (const char *word : yes)
        if (strcasecmp(text, word) == 0)
            return 1;
    for (const char *word : no)
        if (strcasecmp(text, word) == 0)
            return 0;
    log_printf(nullptr, LOG_WARNING, "Unknown logic symbol [%s].", text);
    return 0;
}
