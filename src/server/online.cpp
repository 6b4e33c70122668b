// Going online and offline (server.online), and the first reader of config.txt.
//
// The reader handles only the settings needed to listen and to find the local interface;
// the command interpreter takes over config.txt as a whole script of slash commands.
#include "server/online.h"

#include <cstdio>
#include <cstring>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/map_server.h"
#include "server/socket.h"

namespace {

constexpr size_t CONFIG_LINE_MAX = 1024;

// Applies one "/set <variable> <value>" line when it names a setting this reader knows.
void config_startup_line(char *line) {
    static const char set_command[] = "/set ";
    if (strncmp(line, set_command, sizeof set_command - 1) != 0)
        return;
    char *variable = line + sizeof set_command - 1;
    strim("lr", variable);
    char *value = strchr(variable, ' ');
    if (!value)
        return;
    *value++ = '\0';
    strim("lr", value);
    if (strcmp(variable, "server.external_address") == 0)
        _strncpy(config.external_address, value, sizeof config.external_address);
    else if (strcmp(variable, "server.announce_server") == 0)
        _strncpy(config.announce_server, value, sizeof config.announce_server);
}

} // namespace

int config_startup_read(const char *path) {
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    char line[CONFIG_LINE_MAX];
    while (fgets(line, sizeof line, file)) {
        size_t length = strlen(line);
        bool complete = length > 0 && line[length - 1] == '\n';
        line[strcspn(line, "\r\n")] = '\0';
        if (!complete && !feof(file)) {
            // An overlong line is not a setting of ours: skip the rest of it.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
            continue;
        }
        if (line[0] == '#')
            continue;
        config_startup_line(line);
    }
    fclose(file);
    return 1;
}

int config_server_online(int online) {
    if (config.online && !online) {
        socket_listener_unbind();
        config.online = 0;
        log_printf(nullptr, LOG_WARNING, "server.online:  Offline.");
        g_force_announcement = 1;
        return 0;
    }
    if (!config.online && online) {
        socket_listener_unbind();
        int result;
        if (socket_listener_bind()) {
            config.online = 1;
            log_printf(nullptr, LOG_WARNING, "server.online: Online.");
            result = 1;
        } else {
            log_printf(nullptr, LOG_WARNING,
                       "server.online: The server could not go online.  Check the console or log file for details.");
            result = -1;
        }
        g_force_announcement = 1;
        return result;
    }
    log_printf(nullptr, LOG_WARNING, "server.online: no change");
    return config.online;
}
