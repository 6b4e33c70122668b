// The NPC commands: /npc_spawn_type puts an NPC of a type on a map (config.txt lists every NPC
// this way), /npc_exterminate removes them all. Main thread only.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands/command.h"
#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

namespace {

constexpr int NPC_SPAWN_VALUES_MAX = 5; // map, type, x, y, z

// The whole text as a finite number; false for anything else ("12abc", "nan", "1e999").
bool npc_command_number(const char *text, double *value) {
    // strtod leaves end at text when nothing was read, so "" and "abc" fail; a trailing "abc" in
    // "12abc" leaves end short of the terminator; "1e999" overflows to an infinite value, which
    // isfinite rejects like "nan".
    char *end = nullptr;
    *value = strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*value);
}

} // namespace

int command_npc_spawn_type(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char copy[COMMAND_ECHO_MAX];
    char *fields[NPC_SPAWN_VALUES_MAX];
    // A copy is trimmed and split in place, so the caller's string stays untouched.
    _strncpy(copy, arguments != nullptr ? arguments : "", sizeof copy);
    strim("lr", copy);
    int count = csv_parse(copy, ' ', fields, NPC_SPAWN_VALUES_MAX);
    if (count < 2) {
        command_message(session, MESSAGE_NOTICE, "npc_spawn_type: usage: <map> <name> [x y z]");
        return 0;
    }
    // "." names the actor's own map.
    map_struct *map = strcmp(fields[0], ".") == 0 ? session->map : map_struct_find_by_filename(fields[0]);
    if (map == nullptr || !map->active) {
        log_printf(session, LOG_WARNING | LOG_ECHO,
                   "npc_spawn_type: Map %s does not appear to be loaded.  Not spawning NPC", fields[0]);
        return 0;
    }
    // The actor's own position is the default, and x, y and z replace it only when all three are
    // given: "main guard 10 20" parses to 4 fields and spawns where the actor stands.
    double position[3] = {session->position_x, session->position_y, session->position_z};
    if (count == NPC_SPAWN_VALUES_MAX) {
        for (int axis = 0; axis < 3; axis++) {
            // The first value that is not a finite number stops the spawn.
            if (!npc_command_number(fields[2 + axis], &position[axis])) {
                command_message(session, MESSAGE_NOTICE, "npc_spawn_type: x, y and z must be numbers.");
                return 0;
            }
        }
    }
    int clamped = 0;
    // A result of 0 or more is the NPC's slot in npc; clamped reports that the position was moved
    // onto the map.
    int index = npc_spawn_type(map, fields[1], position[0], position[1], position[2], &clamped);
    switch (index) {
    case NPC_SPAWN_NO_TYPE:
        command_message(session, MESSAGE_NOTICE, "npc_spawn_type: There is no npc type called '%s'.",
                        fields[1]);
        return 0;
    case NPC_SPAWN_FULL:
        command_message(
            session, MESSAGE_NOTICE,
            "npc_spawn_type: No room for another NPC: every NPC slot or player number is in use.");
        return 0;
    default:
        // Other negative results get no notice of their own.
        if (index < 0) // the map and the numbers were checked above
            return 0;
        break;
    }
    if (clamped) {
        // The position is read back from the slot, so the notice shows where the NPC ended up, not
        // the position typed.
        const npc_struct &one = npc[static_cast<size_t>(index)];
        command_message(
            session, MESSAGE_NOTICE,
            "npc_spawn_type: That position is outside the map; the NPC stands at %0.0fx%0.0fx%0.0f.",
            static_cast<double>(one.position_x), static_cast<double>(one.position_y),
            static_cast<double>(one.position_z));
    }
    return 1;
}

int command_npc_exterminate(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    command_message(session, MESSAGE_NOTICE, "Eterminating all NPCs.");
    npc_exterminate();
    return 1;
}
