// The building commands: drawing spheres and circles, undoing one's own edits, replacing one
// block by another across a map, saving and loading regions, and starting and stopping flows.
// Main thread only.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/command.h"
#include "core/easy.h"
#include "palettes/texture.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_draw.h"
#include "world/map_flow.h"
#include "world/map_journal.h"

namespace {

constexpr int BUILDING_ARGUMENTS_MAX = 16;     // more values than any command here takes
constexpr int BUILDING_NUMBER_LIMIT = 1 << 24; // far beyond any map, small enough to add safely

// Splits the argument text at spaces into `fields` (a copy lives in `copy`); the value count.
int building_split(const char *arguments, char *copy, size_t copy_size, char **fields) {
    _strncpy(copy, arguments != nullptr ? arguments : "", copy_size);
    strim("lr", copy);
    return csv_parse(copy, ' ', fields, BUILDING_ARGUMENTS_MAX);
}

// A number read leniently: leading digits with an optional sign, anything else 0; held within
// +-2^24 so coordinates can be added to without overflow.
int building_number(const char *text) {
    int value = command_int(text);
    if (value > BUILDING_NUMBER_LIMIT)
        value = BUILDING_NUMBER_LIMIT;
    if (value < -BUILDING_NUMBER_LIMIT)
        value = -BUILDING_NUMBER_LIMIT;
    return value;
}

// The session's map when it holds blocks, else nullptr.
map_struct *building_map(user_struct *session) {
    map_struct *map = session->map;
    return map != nullptr && map->data != nullptr ? map : nullptr;
}

// A block given by number or, when its number is 0, by the name of a block the palette
// defines (any case). 0 when neither names a block.
int building_block(const map_struct *map, const char *text) {
    int block = building_number(text) & 0xFF;
    if (block != 0)
        return block;
    if (map == nullptr || map->palette == nullptr || text == nullptr || text[0] == '\0')
        return 0;
    for (int id = 1; id < BLOCK_MAX; id++) {
        const char *name = map->palette->blocks[static_cast<size_t>(id)].name;
        if (name[0] != '\0' && strcasecmp(name, text) == 0)
            return id;
    }
    return 0;
}

// The shared part of /sphere and /circle.
int building_draw(user_struct *session, const char *word, const char *arguments, const char *shape,
                  int (*draw)(user_struct *, int, int, int, int, int)) {
    if (!command_allowed(session, word))
        return 0;
    char copy[COMMAND_ECHO_MAX];
    char *fields[BUILDING_ARGUMENTS_MAX];
    if (building_split(arguments, copy, sizeof copy, fields) != 5) {
        command_message(session, MESSAGE_NOTICE, "usage: %s x y z radius block", shape);
        return 0;
    }
    int values[5];
    for (int i = 0; i < 5; i++)
        values[i] = static_cast<int16_t>(building_number(fields[i]));
    (void)draw(session, values[0], values[1], values[2], values[3], values[4]);
    command_message(session, MESSAGE_NOTICE, "Drawing %s", shape);
    return 1;
}

// The shared part of /map_region_save and /map_region_load. A save takes an eighth value,
// "overwrite", to replace a file that is not an earlier region.
int building_region(user_struct *session, const char *word, const char *arguments, const char *name,
                    bool save) {
    if (!command_allowed(session, word))
        return 0;
    char copy[COMMAND_ECHO_MAX];
    char *fields[BUILDING_ARGUMENTS_MAX];
    int count = building_split(arguments, copy, sizeof copy, fields);
    bool overwrite = save && count == 8 && strcasecmp(fields[7], "overwrite") == 0;
    if (count != 7 && !overwrite) {
        command_message(session, MESSAGE_NOTICE,
                        "%s: usage: <filename> <fromX> <fromY> <fromZ> <toX> <toY> <toZ>", name);
        return 0;
    }
    int values[6];
    for (int i = 0; i < 6; i++)
        values[i] = building_number(fields[i + 1]);
    map_struct *map = building_map(session);
    if (save && map != nullptr && !overwrite) {
        int protection = map_region_file_protected(fields[0]);
        if (protection != 0) {
            command_message(session, MESSAGE_NOTICE,
                            "%s: %s is %s; add \"overwrite\" after the coordinates to replace it.", name,
                            fields[0],
                            protection == 1 ? "the file of a loaded map" : "a map file, not a saved region");
            return 0;
        }
    }
    int result = 0;
    if (map != nullptr && save)
        result = map_region_save(map, fields[0], values[0], values[1], values[2], values[3], values[4],
                                 values[5], overwrite ? 1 : 0);
    else if (map != nullptr)
        result =
            map_region_load(map, fields[0], values[0], values[1], values[2], values[3], values[4], values[5]);
    command_message(session, MESSAGE_NOTICE, result ? "%s (%s) complete." : "%s (%s) failed.", name,
                    fields[0]);
    return result ? 1 : 0;
}

} // namespace

int command_sphere(user_struct *session, const char *word, const char *arguments) {
    return building_draw(session, word, arguments, "sphere", map_draw_sphere);
}

int command_circle(user_struct *session, const char *word, const char *arguments) {
    return building_draw(session, word, arguments, "circle", map_draw_circle);
}

int command_undo(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    int seconds = building_number(arguments);
    map_undo_undo(session, seconds > 0 ? seconds : 1);
    return 1;
}

int command_flow_block(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    command_message(session, MESSAGE_NOTICE,
                    "Place the block which you want to flow.  Destroy-click to cancel.");
    char copy[COMMAND_ECHO_MAX];
    _strncpy(copy, arguments != nullptr ? arguments : "", sizeof copy);
    strim("lr", copy);
    if (copy[0] != '\0')
        session->flow_pending = building_number(copy);
    return 1;
}

int command_flow_kill(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    map_flow_kill();
    return 1;
}

int command_replace_block(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char copy[COMMAND_ECHO_MAX];
    char *fields[BUILDING_ARGUMENTS_MAX];
    if (building_split(arguments, copy, sizeof copy, fields) != 2) {
        command_message(session, MESSAGE_NOTICE, "npc_replace_block: usage: <old> <new>");
        return 0;
    }
    map_struct *map = building_map(session);
    int old_block = building_block(map, fields[0]);
    if (old_block == 0) {
        command_message(session, MESSAGE_NOTICE,
                        "replace_block: old: %s is not a known block name, or number.", fields[0]);
        return 0;
    }
    int new_block = building_block(map, fields[1]);
    if (new_block == 0) {
        command_message(session, MESSAGE_NOTICE,
                        "replace_block: new: %s is not a known block name, or number.", fields[1]);
        return 0;
    }
    command_message(session, MESSAGE_NOTICE, "Replace: %i->%i", old_block, new_block);
    int replaced = 0;
    if (map != nullptr) {
        for (int z = 0; z < map->dimension_z; z++)
            for (int x = 0; x < map->dimension_x; x++)
                for (int y = 0; y < map->dimension_y; y++)
                    if (map_get(map, x, y, z) == old_block &&
                        map_block_change(map, x, y, z, new_block, session->uid) == 1)
                        replaced++;
    }
    command_message(session, MESSAGE_NOTICE, "replace_block: %i blocks replaced.", replaced);
    return 1;
}

int command_map_region_save(user_struct *session, const char *word, const char *arguments) {
    return building_region(session, word, arguments, "map_region_save", true);
}

int command_map_region_load(user_struct *session, const char *word, const char *arguments) {
    return building_region(session, word, arguments, "map_region_load", false);
}
