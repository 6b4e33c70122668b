// /who: the block inspection switch.
#include <cstdio>

#include "commands/command.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

int command_who(user_struct *session, const char *word, const char *) {
    if (!command_allowed(session, word))
        return 0;
    if (command_is_console(session)) {
        command_message(session, 0, "%s", COMMAND_CONSOLE_USELESS);
        return 0;
    }
    map_struct *map = session->map;
    if (map == nullptr || !map->map_journal) {
        // A player who switched it on elsewhere can always switch it off again: who mode
        // refuses every fill and upload silently.
        if (session->who_enabled) {
            session->who_enabled = 0;
            command_message(session, MESSAGE_NOTICE, "Who disabled.");
            return 1;
        }
        command_message(session, MESSAGE_SERVER, "Map journaling is disabled; who not available.");
        return 0;
    }
    session->who_enabled = !session->who_enabled;
    if (session->who_enabled) {
        // The lookups read the journal file: what was written so far must be in it.
        if (map->journal_file != nullptr)
            fflush(map->journal_file);
        command_message(session, MESSAGE_NOTICE, "Who enabled.");
    } else {
        command_message(session, MESSAGE_NOTICE, "Who disabled.");
    }
    return 1;
}
