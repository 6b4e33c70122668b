// Block palettes: the palette table, lookups, textures, groups and loading a palette directory.
// The blocks.txt grammar itself lives in blocks_parse.cpp.
#include "palettes/texture.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/easy.h"
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture_internal.h"
#include "server/map_server.h"
#include "world/map.h"

std::array<palette_struct, PALETTE_MAX> block_palette;
texture_struct *current_new_texture = nullptr;

int palette_load_depth = 0;

// Logs the message first, so it reaches the log whichever way the call ends. While the server runs
// inside a palette load, the throw unwinds to block_initialize and no later line runs. Otherwise
// the maps are synced before easy_die ends the process with status 1.
void texture_palette_stop(const char *format, ...) {
    char message[LOG_LINE_MAX];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    log_printf(nullptr, LOG_ERROR, "%s", message);
    // An operator's command at run time must not take the server and the players with it.
    if (g_startup_complete && palette_load_depth > 0)
        throw palette_load_stopped{};
    // Nothing built since the last save is lost with the process.
    map_disk_sync();
    easy_die(message, 1);
}

// Names of 256 or more characters are refused, so any accepted name fits name[PALETTE_NAME_SIZE]
// with its terminator. Rejecting '/', '\\', "." and ".." keeps the name a single directory below
// the server's directory.
int texture_palette_name_valid(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    if (strlen(name) >= PALETTE_NAME_SIZE) return 0;
    if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr) return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    return 1;
}

static int texture_directory_exists(const char *path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The memset zeroes in_use and name together, so a cleared entry counts as free for
// texture_find_palette_empty and matches no name lookup.
void texture_palette_table_clear() {
    // An entry never loaded is still all zeros; leaving it alone keeps its pages untouched.
    for (palette_struct &palette : block_palette)
        if (palette.in_use || palette.name[0] != '\0') memset(&palette, 0, sizeof palette);
    // current_new_texture may point into an entry that was just zeroed, so it is reset as well.
    current_new_texture = nullptr;
}

int texture_palette_count_active() {
    int count = 0;
    for (const palette_struct &palette : block_palette)
        if (palette.in_use) count++;
    return count;
}

// Same count as texture_palette_count_active.
int texture_active_palette_count() { return texture_palette_count_active(); }

// Only in-use entries are compared, so a half-loaded or cleared entry with a leftover name is
// never returned; "Default" and "default" find the same palette.
palette_struct *texture_find_palette_struct_by_name(const char *name) {
    if (name == nullptr) return nullptr;
    for (palette_struct &palette : block_palette)
        if (palette.in_use && strcasecmp(palette.name, name) == 0) return &palette;
    return nullptr;
}

palette_struct *texture_find_palette_empty() {
    for (palette_struct &palette : block_palette)
        if (!palette.in_use) return &palette;
    return nullptr;
}

palette_struct *texture_palette_by_index(int index) {
    if (index < 0 || index >= PALETTE_MAX) return nullptr;
    palette_struct &palette = block_palette[static_cast<size_t>(index)];
    return palette.in_use ? &palette : nullptr;
}

const char *texture_palette_name(const palette_struct *palette) { return palette ? palette->name : ""; }

// The checks run in this order: name shape, then the entry already holding that name (a reload
// reuses it), then the first free entry. A full table is reported before the directory is checked
// for existence.
palette_struct *texture_palette_load(const char *name) {
    if (!texture_palette_name_valid(name)) {
        log_printf(nullptr, LOG_WARNING, "texture_palette_load: '%s' is not a valid palette directory name.",
                   name ? name : "");
        return nullptr;
    }
    palette_struct *palette = texture_find_palette_struct_by_name(name);
    if (palette == nullptr) palette = texture_find_palette_empty();
    if (palette == nullptr) {
        log_printf(nullptr, LOG_ERROR, "No space for more block palettes.");
        return nullptr;
    }
    if (!texture_directory_exists(name)) {
        log_printf(nullptr, LOG_WARNING, "texture_palette_load: '%s' does not exist.", name);
        return nullptr;
    }
    // block_initialize may fail without leaving the entry in use. Looking the name up again
    // confirms that an in-use entry under that name exists before it is returned.
    int loaded = block_initialize(palette, name);
    palette = texture_find_palette_struct_by_name(name);
    if (!loaded || palette == nullptr) {
        log_printf(nullptr, LOG_ERROR, "texture_palette_load: '%s' cannot be loaded.", name);
        return nullptr;
    }
    return palette;
}

// Ids 0..255 are searched in order, so the first block with a matching name wins. An empty name
// matches the first block whose name is also empty. A null palette or name, or no match, falls
// back to block id 1 after the WARNING.
int texture_block_by_description(palette_struct *palette, const char *name) {
    if (palette != nullptr && name != nullptr) {
        for (int id = 0; id < BLOCK_MAX; id++)
            if (strcasecmp(palette->blocks[id].name, name) == 0) return id;
    }
    log_printf(nullptr, LOG_WARNING, "block_by_description: unable to match %s to any block name",
               name ? name : "");
    return 1;
}

// A matching skin that has no texture gives -1, the same result as no match at all.
int skin_texture_find_id_by_name(palette_struct *palette, const char *name) {
    if (palette == nullptr || name == nullptr || name[0] == '\0') return -1;
    for (const skin_struct &skin : palette->skins) {
        if (skin.name[0] == '\0' || strcasecmp(skin.name, name) != 0) continue;
        return skin.texture ? skin.texture->id : -1;
    }
    return -1;
}

// The used slot whose file name matches (any case), or nullptr.
static texture_struct *texture_find_by_file_name(palette_struct *palette, const char *file_name) {
    // Free slots (empty file_name) are skipped, so an empty name never matches.
    for (texture_struct &texture : palette->textures)
        if (texture.file_name[0] != '\0' && strcasecmp(texture.file_name, file_name) == 0) return &texture;
    return nullptr;
}

// The name is cut to 255 characters into `stored` before the search. A longer name therefore finds
// the slot created from its own truncated form. An existing slot is returned unchanged: use_count
// is not raised and the file is not registered again.
texture_struct *texture_add_with_defaults(palette_struct *palette, const char *file_name) {
    if (palette == nullptr || file_name == nullptr || file_name[0] == '\0') return nullptr;
    char stored[TEXTURE_FILE_NAME_SIZE];
    _strncpy(stored, file_name, sizeof stored);
    texture_struct *texture = texture_find_by_file_name(palette, stored);
    if (texture != nullptr) return texture;
    for (texture_struct &slot : palette->textures) {
        if (slot.file_name[0] != '\0') continue;
        // sha1_file reads the file to fill the digest. On failure the slot's file_name is still
        // empty, so the slot stays free for the next texture.
        if (!sha1_file(stored, slot.sha1)) {
            // The slot stays free: a texture without a digest is never described to clients.
            memset(slot.sha1, 0, sizeof slot.sha1);
            return nullptr;
        }
        _strncpy(slot.file_name, stored, sizeof slot.file_name);
        slot.use_count = 1;
        slot.texture_property_alpha = 1.0f;
        slot.texture_property_x = TEXTURE_PROPERTY_XY_DEFAULT;
        slot.texture_property_y = TEXTURE_PROPERTY_XY_DEFAULT;
        // Registers the stored path, so the registration table holds the same truncated name as
        // the slot.
        request_file_add(slot.file_name);
        palette->texture_count++;
        return &slot;
    }
    // This point is reached only when every one of the TEXTURE_MAX slots has a file name;
    // texture_palette_stop does not return.
    texture_palette_stop("Block configuration contains too many textures.");
}

// The group name is cut to 63 characters before comparison, so it matches the stored name of a
// group created from the same long name.
int add_block_group(palette_struct *palette, const char *group_name, int block_id) {
    if (palette == nullptr || group_name == nullptr || block_id < 0 || block_id >= BLOCK_MAX) return 0;
    char name[BLOCK_NAME_SIZE];
    _strncpy(name, group_name, sizeof name);
    // Clamping guards against a group_count outside 0..255 before it is used as an index bound.
    const int count = palette->group_count < BLOCK_GROUP_MAX ? palette->group_count : BLOCK_GROUP_MAX;
    for (int index = 0; index < count; index++) {
        block_group_struct &group = palette->groups[index];
        if (strcasecmp(group.name, name) != 0) continue;
        // At 255 members the group is full. A negative count is treated the same way, so it never
        // becomes an index.
        if (group.block_count >= BLOCK_GROUP_BLOCKS_MAX || group.block_count < 0)
            texture_palette_stop("Block group %s has too many blocks in it.", group.name);
        group.block_ids[group.block_count++] = static_cast<uint8_t>(block_id);
        // After the 255th member the terminator lands at index 255, well inside the 260-byte
        // array.
        group.block_ids[group.block_count] = 0;
        return 1;
    }
    if (count >= BLOCK_GROUP_MAX) {
        log_printf(nullptr, LOG_ERROR, "You have too many block groups.  The limit is 255.");
        return 0;
    }
    block_group_struct &group = palette->groups[count];
    // The slot may hold data from an earlier load, so it is zeroed before the name and first
    // member are written.
    memset(&group, 0, sizeof group);
    _strncpy(group.name, name, sizeof group.name);
    group.block_ids[0] = static_cast<uint8_t>(block_id);
    group.block_count = 1;
    palette->group_count = count + 1;
    return 1;
}

// Trace for "stone 0.5 0.5 1 7.png": the suffix is dropped, giving "stone 0.5 0.5 1 7". Splitting
// at blanks gives five fields; the first is ignored. The result is x 0.5, y 0.5, alpha 1, flags 7.
// For plain "stone.png" only one field results, so x and y stay -1, alpha 0 and flags 3.
void texture_property_from_file_name(texture_struct *texture) {
    if (texture == nullptr) return;
    char text[TEXTURE_FILE_NAME_SIZE];
    _strncpy(text, texture->file_name, sizeof text);
    const size_t length = strlen(text);
    if (length >= 4 && (strcasecmp(text + length - 4, ".png") == 0 || strcasecmp(text + length - 4, ".jpg") == 0))
        text[length - 4] = '\0';
    // csv_parse fills at most 8 fields, so blanks beyond the eighth field do not overflow
    // `fields`.
    char *fields[8];
    const int count = csv_parse(text, ' ', fields, 8);
    texture->texture_property_flags = TEXTURE_PROPERTY_FLAGS_DEFAULT;
    texture->texture_property_x = TEXTURE_PROPERTY_XY_DEFAULT;
    texture->texture_property_y = TEXTURE_PROPERTY_XY_DEFAULT;
    texture->texture_property_alpha = 0.0f;
    // A block texture starts with no recorded faces, unlike texture_add_with_defaults, which
    // starts at 1.
    texture->use_count = 0;
    if (count >= 2) texture->texture_property_x = strtof(fields[1], nullptr);
    if (count >= 3) texture->texture_property_y = strtof(fields[2], nullptr);
    if (count >= 4) texture->texture_property_alpha = strtof(fields[3], nullptr);
    if (count >= 5) {
        const long flags = strtol(fields[4], nullptr, 10);
        // strtol saturates on overflow, and the clamp keeps a 64-bit long inside int32_t.
        // "99999999999" therefore gives INT32_MAX.
        texture->texture_property_flags = static_cast<int32_t>(flags > INT32_MAX ? INT32_MAX : flags < INT32_MIN ? INT32_MIN : flags);
    }
    log_printf(nullptr, LOG_DEBUG, "  Parameters: x%0.2f y%0.2f a%0.2f %i", texture->texture_property_x,
               texture->texture_property_y, texture->texture_property_alpha, texture->texture_property_flags);
}

int true_false(const char *text) {
    // A null text is compared as "", which matches no word and so logs the ERROR and gives 0.
    const char *value = text ? text : "";
    static const char *const truths[] = {"true", "on", "1", "yes"};
    static const char *const falsities[] = {"false", "off", "0", "no"};
    for (const char *word : truths)
        if (strcasecmp(value, word) == 0) return 1;
    for (const char *word : falsities)
        if (strcasecmp(value, word) == 0) return 0;
    log_printf(nullptr, LOG_ERROR, "[%s] is not recognized as a logic state; defaulting to false", value);
    return 0;
}
