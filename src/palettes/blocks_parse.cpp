// The blocks.txt grammar: sections [block:ID.name], [skin:name] and [skybox:...], key = value
// lines, chainloading of further files, and resetting a palette entry before a load.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/easy.h"
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "palettes/texture_internal.h"

namespace {

// Deleter for file_handle: whichever file is open is closed when the handle is reset, reassigned
// by a chainload, or dropped when the parse is left early.
struct file_closer {
    void operator()(FILE *file) const {
        if (file) fclose(file);
    }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

// Where the parser stands while it reads one palette.
struct blocks_state {
    // The palette entry being filled; every section and key handler writes into it through this
    // pointer.
    palette_struct *palette;
    std::string path;          // file being read (blocks.txt or a chainloaded file)
    int line;                  // line number within that file, from 1
    // Chooses the key handler in blocks_statement; it is sized like a line so any title's type
    // fits whole.
    char section_type[BLOCKS_LINE_MAX + 1]; // type of the current section; "" before the first
    // Only a block section sets this, and only block sections route keys to blocks_block_key, so
    // it always names the block being described.
    int block_id;              // current block of a block section
    int skin_index;            // current skin of a skin section, -1 when none
    // Starts at 1 because skins slot 0 is the "Client Default" skin filled in blocks_parse.
    int skin_next;             // next skin slot to hand out
    // Counted across the whole load and never reset per file, so files that chainload each other
    // in a loop stop at BLOCKS_CHAINLOAD_MAX.
    int chainloads;            // chainloads so far
};

// Lenient integer like atoi, but clamped instead of overflowing.
int blocks_parse_int(const char *text) {
    // No end pointer is kept: text with no digits gives 0 and trailing text is ignored, e.g.
    // "12abc" gives 12. A value beyond int (or beyond long, where strtol saturates) clamps to
    // INT_MAX or INT_MIN.
    const long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Lenient like blocks_parse_int: "abc" gives 0.0 and trailing text is ignored.
float blocks_parse_float(const char *text) { return strtof(text, nullptr); }

// Reads one line: CR and LF removed, at most BLOCKS_LINE_MAX characters kept (the rest of a
// longer line is dropped with a WARNING), trimmed on both sides. 0 at the end of the file.
int blocks_read_line(FILE *file, blocks_state &state, char *line) {
    // Reading one character first tells end of file apart from an empty line, so a final line
    // without a newline is still returned and the next call returns 0.
    int c = getc(file);
    if (c == EOF) return 0;
    size_t length = 0;
    int dropped = 0;
    while (c != EOF && c != '\n') {
        // A CR is dropped wherever it appears, so CRLF files read the same as LF files.
        if (c != '\r') {
            // line must hold BLOCKS_LINE_MAX + 1 bytes; length stops at BLOCKS_LINE_MAX, so the
            // terminator always fits.
            if (length < BLOCKS_LINE_MAX)
                line[length++] = static_cast<char>(c);
            else
                dropped = 1;
        }
        c = getc(file);
    }
    line[length] = '\0';
    // Counted before the warning so the message names this line; state.line starts at 0, so the
    // first line is 1.
    state.line++;
    if (dropped)
        log_printf(nullptr, LOG_WARNING, "%s %i: line is longer than %i characters; the rest is ignored",
                   state.path.c_str(), state.line, BLOCKS_LINE_MAX);
    // The length limit was applied before trimming, so leading spaces count against it.
    strim("lr", line);
    return 1;
}

// The first slot with an empty file name is free; blocks_reset clears every name, so slots fill in
// order from slot 0.
texture_struct *blocks_texture_free_slot(palette_struct *palette) {
    for (texture_struct &texture : palette->textures)
        if (texture.file_name[0] == '\0') return &texture;
    // A full table stops the whole load rather than sharing a slot.
    texture_palette_stop("Block configuration contains too many textures.");
}

void blocks_reset(palette_struct *palette, const char *name) {
    // Clears everything, including in_use, texture_count and all names, so in_use stays 0 until
    // blocks_parse finishes.
    memset(palette, 0, sizeof *palette);
    _strncpy(palette->name, name, sizeof palette->name);
    palette->skybox_flags = SKYBOX_FLAGS_DEFAULT;
    for (int slot = 0; slot < TEXTURE_MAX; slot++) {
        texture_struct &texture = palette->textures[slot];
        // Texture ids are one more than the slot index: slot 0 has id 1.
        texture.id = slot + 1;
        texture.texture_property_x = TEXTURE_PROPERTY_XY_DEFAULT;
        texture.texture_property_y = TEXTURE_PROPERTY_XY_DEFAULT;
        texture.texture_property_alpha = 0.0f;
        texture.texture_property_flags = TEXTURE_PROPERTY_FLAGS_DEFAULT;
    }
    // current_new_texture is global and the texture_property_* keys write through it, so property
    // keys before any new texture affect slot 0.
    current_new_texture = &palette->textures[0];
    for (block_struct &block : palette->blocks) {
        block.texture_top = block.texture_bottom = block.texture_front = &palette->textures[0];
        block.texture_back = block.texture_left = block.texture_right = &palette->textures[0];
        // cuboidable starts at 1 for every block; only its key turns it off.
        block.cuboidable = 1;
    }
    // The air block gets its name here, with no section in the file.
    _strncpy(palette->blocks[BLOCK_AIR].name, "air", sizeof palette->blocks[BLOCK_AIR].name);
}

// A "[...]" line: starts a block, skin or sky box section (or one of another type).
void blocks_section(blocks_state &state, char *title) {
    // The title is split at its first colon, e.g. "skin: Red" gives type "skin" and name "Red"; a
    // title with no colon, like "5.stone", is read whole as a block title.
    char *colon = strchr(title, ':');
    const char *type = "block";
    char *name = title;
    if (colon == nullptr) {
        log_printf(nullptr, LOG_DEBUG, "%s %i: no colon in title.  Assuming it's a block", state.path.c_str(),
                   state.line);
    } else {
        *colon = '\0';
        type = strim("lr", title);
        name = strim("lr", colon + 1);
    }
    _strncpy(state.section_type, type, sizeof state.section_type);
    // Reset for every section, so a skin rejected below keeps -1 and its keys are ignored.
    state.skin_index = -1;

    // Types compare without case. Types other than block and skin only record section_type: skybox
    // keys are handled per statement, and an unknown type stops the load at its first key.
    if (strcasecmp(type, "block") == 0) {
        char *period = strchr(name, '.');
        if (period == nullptr)
            texture_palette_stop("%s %i: no period in block title.  Should be [block#.block_name]", state.path.c_str(),
                                 state.line);
        *period = '\0';
        // "12.stone" splits into "12" and "stone"; the lenient parse turns "x.stone" into 0, which
        // the range check rejects.
        const int id = blocks_parse_int(name);
        if (id < BLOCK_ID_FIRST || id > BLOCK_ID_LAST)
            texture_palette_stop("%s #%i: block ID %i is not allowed.  Valid range is from 1 to 254.",
                                 state.path.c_str(), state.line, id);
        block_struct &block = state.palette->blocks[id];
        _strncpy(block.name, strim("lr", period + 1), sizeof block.name);
        state.block_id = id;
        log_printf(nullptr, LOG_DEBUG, "Setting up block #%i: %s", id, block.name);
    } else if (strcasecmp(type, "skin") == 0) {
        // Past the table the skin is only logged; skin_index stays -1 so its keys are skipped.
        if (state.skin_next >= SKIN_MAX) {
            log_printf(nullptr, LOG_ERROR, "%s %i: too many skins; the limit is %i.  Skin %s is ignored.",
                       state.path.c_str(), state.line, SKIN_MAX - 1, name);
            return;
        }
        state.skin_index = state.skin_next++;
        skin_struct &skin = state.palette->skins[state.skin_index];
        _strncpy(skin.name, name, sizeof skin.name);
        // A new skin shows textures slot 0 until its texture key names a file.
        skin.texture = &state.palette->textures[0];
        skin.selectable = 1;
    }
}

void blocks_skin_key(blocks_state &state, const char *key, const char *value) {
    if (state.skin_index < 0) return; // a skin beyond the table: its keys are ignored
    skin_struct &skin = state.palette->skins[state.skin_index];
    if (strcasecmp(key, "texture") == 0) {
        // Each skin texture takes a new slot even when the file is already loaded, unlike block
        // textures, which are shared by name.
        texture_struct *texture = blocks_texture_free_slot(state.palette);
        _strncpy(texture->file_name, value, sizeof texture->file_name);
        texture->texture_property_alpha = 1.0f;
        texture->texture_property_x = TEXTURE_PROPERTY_XY_DEFAULT;
        texture->texture_property_y = TEXTURE_PROPERTY_XY_DEFAULT;
        skin.texture = texture;
        skin.selectable = 1;
        // A skin texture that cannot be digested stops the load; request_file_add then registers
        // the same path for delivery.
        if (!sha1_file(texture->file_name, texture->sha1))
            texture_palette_stop("%s %i: skin texture file %s cannot be opened to read sha1", state.path.c_str(),
                                 state.line, texture->file_name);
        request_file_add(texture->file_name);
        log_printf(nullptr, LOG_DEBUG, "Setting up skin #%i: %s", state.skin_index, skin.name);
        // texture_count therefore counts skin textures as well as block textures.
        state.palette->texture_count++;
    } else if (strcasecmp(key, "selectable") == 0) {
        skin.selectable = static_cast<uint8_t>(true_false(value));
    }
}

void blocks_skybox_key(blocks_state &state, const char *key, const char *value) {
    // Maps each key to the palette member it sets; face is used only in the error message.
    static const struct {
        const char *key;
        const char *face;
        texture_struct *palette_struct::*field;
    } faces[] = {
        {"texture_top", "top", &palette_struct::skybox_top},
        {"texture_bottom", "bottom", &palette_struct::skybox_bottom},
        {"texture_left", "left", &palette_struct::skybox_left},
        {"texture_right", "right", &palette_struct::skybox_right},
        {"texture_front", "front", &palette_struct::skybox_front},
        {"texture_back", "back", &palette_struct::skybox_back},
    };
    for (const auto &face : faces) {
        if (strcasecmp(key, face.key) != 0) continue;
        texture_struct *texture = texture_add_with_defaults(state.palette, value);
        // The result is stored even when null, so a failed file clears that face and is only
        // logged; the load goes on, unlike a failed block texture.
        state.palette->*face.field = texture;
        if (texture == nullptr)
            log_printf(nullptr, LOG_ERROR, "%s %i: [skybox %s] texture file %s cannot be opened to read sha1",
                       state.path.c_str(), state.line, face.face, value);
        return;
    }
    if (strcasecmp(key, "flags") == 0) {
        // Parsed leniently: "abc" sets the flags to 0.
        state.palette->skybox_flags = blocks_parse_int(value);
        return;
    }
    // An unknown skybox key is only logged, whereas an unknown block keyword stops the load.
    log_printf(nullptr, LOG_ERROR, "%s %i: [skybox] \"%s\" is not valid", state.path.c_str(), state.line, key);
}

// The "texture" key of a block section, with an optional face.
void blocks_block_texture(blocks_state &state, const char *face, const char *value) {
    palette_struct *palette = state.palette;
    log_printf(nullptr, LOG_DEBUG, "    texture file [%s]", value);
    char stored[TEXTURE_FILE_NAME_SIZE - 1]; // at most 254 characters
    // The lookup and the new slot both use this cut copy, so a long name matches the slot created
    // from it on later lines.
    _strncpy(stored, value, sizeof stored);
    texture_struct *texture = nullptr;
    for (texture_struct &slot : palette->textures) {
        // Names compare without case, so "Stone.png" and "stone.png" share one slot.
        if (slot.file_name[0] != '\0' && strcasecmp(slot.file_name, stored) == 0) {
            texture = &slot;
            break;
        }
    }
    if (texture == nullptr) {
        texture = blocks_texture_free_slot(palette);
        _strncpy(texture->file_name, stored, sizeof texture->file_name);
        // Only a newly added texture becomes current_new_texture; property keys after a reused
        // texture change the last new one.
        current_new_texture = texture;
        palette->texture_count++;
        if (!sha1_file(texture->file_name, texture->sha1))
            texture_palette_stop("%s %i: texture file %s cannot be opened to read sha1", state.path.c_str(), state.line,
                                 texture->file_name);
        // Properties derived from the file name come first; texture_property_* keys on later lines
        // override them.
        texture_property_from_file_name(texture);
        request_file_add(texture->file_name);
    }
    block_struct &block = palette->blocks[state.block_id];
    texture_struct **faces[] = {&block.texture_top,  &block.texture_bottom, &block.texture_left,
                                &block.texture_right, &block.texture_front,  &block.texture_back};
    static const char *const face_names[] = {"top", "bottom", "left", "right", "front", "back"};
    // With no face, all six faces take the texture and use_count rises by 6.
    if (face == nullptr) {
        for (texture_struct **assigned : faces) {
            *assigned = texture;
            texture->use_count++;
        }
        return;
    }
    // faces and face_names must list the sides in the same order; the index pairs them.
    for (int index = 0; index < 6; index++) {
        if (strcasecmp(face, face_names[index]) != 0) continue;
        *faces[index] = texture;
        texture->use_count++;
        return;
    }
    // A face name outside the six stops the load.
    texture_palette_stop("Texture \"%s\" on line %i has unknown side \"%s\"", value, state.line, face);
}

// Continues reading from another file; the section and block stay in force.
void blocks_chainload(blocks_state &state, file_handle &file, const char *value) {
    // Counted before opening: with a limit of 3, the fourth chainload stops the load.
    if (++state.chainloads > BLOCKS_CHAINLOAD_MAX)
        texture_palette_stop("Chainloaded file \"%s\" on line %i exceeds the limit of %i chainloaded files.", value,
                             state.line, BLOCKS_CHAINLOAD_MAX);
    file_handle next(fopen(value, "rb"));
    if (!next) texture_palette_stop("Chainloaded file \"%s\" on line %i cannot be opened.", value, state.line);
    // Assigning closes the previous file, and blocks_parse keeps reading through the same handle,
    // so any lines after the chainload key in the old file are never read.
    file = std::move(next);
    state.path = value;
    // Set to 0 so the first line of the new file is reported as 1.
    state.line = 0;
}

void blocks_block_key(blocks_state &state, file_handle &file, char *key, const char *value) {
    char *face = nullptr;
    // "texture.top" splits into key "texture" and face "top"; only the texture key uses the face,
    // so "visible.top" acts like "visible".
    char *period = strchr(key, '.');
    if (period != nullptr) {
        *period = '\0';
        strim("lr", key);
        face = strim("lr", period + 1);
    }
    palette_struct *palette = state.palette;
    block_struct &block = palette->blocks[state.block_id];

    if (strcasecmp(key, "group") == 0) {
        _strncpy(block.group, value, sizeof block.group);
        (void)add_block_group(palette, value, state.block_id);
    } else if (strcasecmp(key, "texture") == 0) {
        blocks_block_texture(state, face, value);
    } else if (strcasecmp(key, "texture_property_x") == 0) {
        // These four keys change current_new_texture, the texture most recently added anywhere in
        // the load, not necessarily this block's texture.
        current_new_texture->texture_property_x = blocks_parse_float(value);
    } else if (strcasecmp(key, "texture_property_y") == 0) {
        current_new_texture->texture_property_y = blocks_parse_float(value);
    } else if (strcasecmp(key, "texture_property_alpha") == 0) {
        current_new_texture->texture_property_alpha = blocks_parse_float(value);
    } else if (strcasecmp(key, "texture_property_flags") == 0) {
        current_new_texture->texture_property_flags = blocks_parse_int(value);
    } else if (strcasecmp(key, "visible") == 0) {
        // Flag keys only ever set bits: "visible = false" leaves the bit as it was, which is 0
        // after blocks_reset.
        if (true_false(value)) block.flags |= BLOCK_FLAG_VISIBLE;
    } else if (strcasecmp(key, "impassible") == 0) {
        if (true_false(value)) block.flags |= BLOCK_FLAG_IMPASSIBLE;
    } else if (strcasecmp(key, "reverse") == 0) {
        if (true_false(value)) block.flags |= BLOCK_FLAG_REVERSE;
    } else if (strcasecmp(key, "hidden") == 0) {
        if (true_false(value)) block.hidden = 1;
    } else if (strcasecmp(key, "cuboidable") == 0) {
        block.cuboidable = static_cast<uint8_t>(true_false(value));
    } else if (strcasecmp(key, "damage") == 0) {
        block.damage = static_cast<uint8_t>(true_false(value));
    } else if (strcasecmp(key, "flow_depth") == 0) {
        block.flow_depth = blocks_parse_int(value);
    } else if (strcasecmp(key, "explosiveness") == 0) {
        block.explosiveness = blocks_parse_float(value);
    } else if (strcasecmp(key, "min_rank") == 0) {
        _strncpy(block.min_rank, value, sizeof block.min_rank);
    } else if (strcasecmp(key, "light") == 0) {
        char *end = nullptr;
        // Unlike the other numbers, light is strict: the whole value must be digits within
        // 0..BLOCK_LIGHT_MAX. "2" sets flags |= 2 << BLOCK_LIGHT_SHIFT; a second light key ORs
        // into the first.
        const long level = strtol(value, &end, 10);
        if (end == value || *end != '\0' || level < 0 || level > BLOCK_LIGHT_MAX)
            texture_palette_stop("Light value on line %i must be 0, 1, 2, or 3.", state.line);
        block.flags |= static_cast<uint32_t>(level) << BLOCK_LIGHT_SHIFT;
    } else if (strcasecmp(key, "chainload") == 0) {
        // chainload is a block key, so it is accepted only inside a block section.
        blocks_chainload(state, file, value);
    } else {
        texture_palette_stop("%s %i: Unknown block keyword \"%s\".", state.path.c_str(), state.line, key);
    }
}

// A "key = value" line in the current section.
void blocks_statement(blocks_state &state, file_handle &file, char *line) {
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    char *equals = strchr(line, '=');
    if (equals == nullptr) {
        log_printf(nullptr, LOG_WARNING, "No = in statement [%s] on line %i", line, state.line);
        return;
    }
    *equals = '\0';
    char *key = strim("lr", line);
    const char *value = strim("lr", equals + 1);
    // Before any section, section_type is empty and the load stops with "Unknown group keyword".
    if (strcasecmp(state.section_type, "skin") == 0)
        blocks_skin_key(state, key, value);
    else if (strcasecmp(state.section_type, "skybox") == 0)
        blocks_skybox_key(state, key, value);
    else if (strcasecmp(state.section_type, "block") == 0)
        blocks_block_key(state, file, key, value);
    else
        texture_palette_stop("%s %i: Unknown group keyword \"%s\".", state.path.c_str(), state.line,
                             state.section_type);
}

} // namespace

namespace {

// The parse proper; texture_palette_stop leaves it early.
void blocks_parse(palette_struct *palette, const char *name) {
    // Resetting first means every write below starts from a cleared entry.
    blocks_reset(palette, name);

    blocks_state state{};
    state.palette = palette;
    state.path = std::string(name) + "/blocks.txt";
    state.skin_index = -1;
    // state{} zeroes the rest; these two are the non-zero starting values.
    state.skin_next = 1;

    file_handle file(fopen(state.path.c_str(), "rb"));
    if (!file) {
        // errno is read straight after fopen, before another call can change it.
        const char *reason = strerror(errno);
        texture_palette_stop("block_initialize: unable to open %s: %s", state.path.c_str(), reason);
    }
    // Skin slot 0 is filled after the reset and is never handed out by skin_next.
    skin_struct &client_default = palette->skins[0];
    _strncpy(client_default.name, "Client Default", sizeof client_default.name);
    client_default.texture = &palette->textures[0];
    client_default.selectable = 1;
    palette->texture_count = 0;

    char line[BLOCKS_LINE_MAX + 1];
    while (blocks_read_line(file.get(), state, line)) {
        // Lines are already trimmed, so indented comments and blank lines of spaces are skipped
        // too.
        if (line[0] == '\0' || line[0] == '#') continue;
        const size_t length = strlen(line);
        // A non-empty line has length at least 1, so line[length - 1] is in range; "[skin:Red]"
        // becomes "skin:Red".
        if (line[0] == '[' && line[length - 1] == ']' && length >= 2) {
            line[length - 1] = '\0';
            blocks_section(state, strim("lr", line + 1));
            continue;
        }
        // Anything else, including a lone "[" line, is handled as a statement.
        blocks_statement(state, file, line);
    }
    file.reset();
    // in_use is set only after the whole file is read, so an early stop leaves it as blocks_reset
    // set it.
    palette->in_use = 1;
}

} // namespace

// Returns 1 when the palette loaded and 0 otherwise; the name is checked before it is used as a
// directory.
int block_initialize(palette_struct *palette, const char *name) {
    if (palette == nullptr || !texture_palette_name_valid(name)) {
        log_printf(nullptr, LOG_WARNING, "block_initialize: '%s' is not a valid palette directory name.",
                   name ? name : "");
        return 0;
    }
    // What the entry held, so a load abandoned at run time leaves it exactly as it was: maps
    // and players keep using a palette that was in use. The references inside the copy point
    // into the entry itself, so copying it back makes them good again. An entry not in use is
    // read by nobody: an abandoned load leaves it cleared (no megabyte copy to take first).
    std::unique_ptr<palette_struct> before;
    if (palette->in_use)
        before = std::make_unique<palette_struct>(*palette);
    // The parse points the global current_new_texture into this entry, so it is saved here and put
    // back on failure.
    texture_struct *before_current = current_new_texture;
    // Raised around the parse and lowered on both the success and failure paths.
    palette_load_depth++;
    try {
        blocks_parse(palette, name);
    } catch (const palette_load_stopped &) {
        palette_load_depth--;
        if (before)
            *palette = *before;
        else
            memset(palette, 0, sizeof *palette);
        current_new_texture = before_current;
        log_printf(nullptr, LOG_WARNING, "block_initialize: the palette %s was not loaded.", name);
        return 0;
    }
    palette_load_depth--;
    return 1;
}
