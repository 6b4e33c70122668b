// The handlers the configuration script is made of: creating ranks and NPC types, loading maps
// and palettes, and saving the configuration.
#include <cstring>
#include <string>
#include <strings.h>

#include "commands/command.h"
#include "commands/command_map_helpers.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "users/user.h"
#include "world/map.h"

namespace {

// The argument text trimmed into `out`; false when there is none.
bool command_argument(const char *arguments, char *out, size_t out_size) {
    // A null argument counts as empty text; the copy is bounded by out_size and trimmed on both
    // sides, so an all-blank argument counts as missing.
    _strncpy(out, arguments ? arguments : "", out_size);
    strim("lr", out);
    return out[0] != '\0';
}

} // namespace

// Loads the map file into the slot already holding it or a free slot, as an area map or not.
int command_map_load_into_slot(user_struct *session, const char *file, int area_map) {
    // Reloading a map file already present reuses its slot; only a new name takes a free slot, and
    // with neither the load fails with a notice.
    map_struct *map = map_struct_find_by_name(file);
    if (map == nullptr)
        map = map_struct_find_empty();
    if (map == nullptr) {
        command_message(session, MESSAGE_NOTICE, "Map [%s] could not be loaded.", file);
        return 0;
    }
    // The kind is set on the slot before map_load_file runs, and the old kind is kept so that a
    // failed reload can put it back.
    int previous = map->area_map;
    map->area_map = area_map;
    if (!map_load_file(map->id, file)) {
        // Only an active slot gets its old kind back; an inactive slot keeps the kind just set.
        if (map->active)
            map->area_map = previous; // the map that stays loaded keeps its kind
        command_message(session, MESSAGE_NOTICE, "Map [%s] could not be loaded.", file);
        return 0;
    }
    return 1;
}

// A map file name names a file directly in its directory: no path, no ".." step.
bool command_map_file_checked(user_struct *session, const char *command, const char *file) {
    // The name rule itself is map_file_name_valid's; this adds only the notice naming the calling
    // command and the rejected name.
    if (map_file_name_valid(file))
        return true;
    command_message(session, MESSAGE_NOTICE,
                    "%s: [%s] is not a valid map file name; give the name of a file in the map directory, "
                    "without a path.",
                    command, file);
    return false;
}

int command_config_save(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    // Each handler starts with the permission check and returns 0 before looking at its argument
    // when the check fails.
    if (!command_allowed(session, word))
        return 0;
    // Success sends no message; only a failed save tells the session, pointing at the log where
    // config_save wrote the reason.
    if (!config_save()) {
        command_message(session, MESSAGE_NOTICE,
                        "config_save: config.txt could not be written; see the log.");
        return 0;
    }
    return 1;
}

int command_rank_create(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char name[RANK_NAME_SIZE];
    if (!command_argument(arguments, name, sizeof name)) {
        command_message(session, MESSAGE_NOTICE, "rank_create: You must provide a name for the rank");
        return 0;
    }
    // The name is refused whatever its case, so "Console" is rejected too; console is the name the
    // console session itself carries.
    if (strcasecmp(name, "console") == 0) {
        command_message(session, MESSAGE_NOTICE, "rank_create: console can't be the name of a rank.");
        return 0;
    }
    // Any negative answer from rank_create is reported as a full table.
    if (rank_create(name) < 0) {
        command_message(session, MESSAGE_NOTICE, "rank_create: rank table is full.");
        return 0;
    }
    return 1;
}

int command_npc_create_type(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char name[NPC_TYPE_NAME_SIZE];
    if (!command_argument(arguments, name, sizeof name)) {
        command_message(session, MESSAGE_NOTICE, "npc_create_type: You must provide a name for the type");
        return 0;
    }
    // npc_type_create answers an index, -1 for a name in use or -3 for a name with blanks; any
    // other negative value is reported as a full table.
    int index = npc_type_create(name);
    if (index == -1) {
        command_message(session, MESSAGE_NOTICE, "npc_create_type: npc type %s is already in use.", name);
        return 0;
    }
    if (index == -3) {
        command_message(session, MESSAGE_NOTICE,
                        "npc_create_type: npc type %s: a type name cannot hold blanks.", name);
        return 0;
    }
    if (index < 0) {
        command_message(session, MESSAGE_NOTICE, "npc_create_type: npc type table is full.");
        return 0;
    }
    return 1;
}

int command_map_load(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char file[MAP_FILE_SIZE];
    if (!command_argument(arguments, file, sizeof file)) {
        command_message(session, MESSAGE_NOTICE, "usage: map_load filename");
        return 0;
    }
    if (!command_map_file_checked(session, "map_load", file))
        return 0;
    // 0 asks for a plain map; on a failed reload the loader restores the slot's previous kind.
    return command_map_load_into_slot(session, file, 0);
}

int command_map_load_area(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char file[MAP_FILE_SIZE];
    if (!command_argument(arguments, file, sizeof file)) {
        command_message(session, MESSAGE_NOTICE, "usage: map_load_area name");
        return 0;
    }
    if (!command_map_file_checked(session, "map_load_area", file))
        return 0;
    // An area map is a directory: for file "town" this looks for AREA_DIRECTORY/town/properties,
    // and the name check above keeps the name from holding a path.
    std::string properties = std::string(AREA_DIRECTORY) + "/" + file + "/properties";
    if (!file_exists(properties.c_str())) {
        command_message(session, MESSAGE_NOTICE, "Load map: Can't load %s; it doesn't exist.",
                        properties.c_str());
        return 0;
    }
    return command_map_load_into_slot(session, file, 1);
}

int command_palette_load(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char name[PALETTE_NAME_SIZE];
    if (!command_argument(arguments, name, sizeof name)) {
        command_message(session, MESSAGE_NOTICE, "usage: palette_load path");
        return 0;
    }
    // The name must pass texture_palette_name_valid before any load; a null result from
    // texture_palette_load counts as a failed load.
    if (!texture_palette_name_valid(name)) {
        command_message(session, MESSAGE_NOTICE,
                        "palette_load: [%s] is not a valid palette name; give the name of a directory in the "
                        "server's directory, without a path.",
                        name);
        return 0;
    }
    if (texture_palette_load(name) == nullptr) {
        command_message(session, MESSAGE_NOTICE, "palette_load: [%s] could not be loaded.", name);
        return 0;
    }
    return 1;
}
