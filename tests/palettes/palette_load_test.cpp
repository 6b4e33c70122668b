// Loading palette directories into the palette table, the table lookups, registering texture
// files for delivery, and the bundled "textures" palette.
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/sha1.h"
#include "palette_fixture.h"

namespace {

class PaletteLoad : public PaletteFixture {
  protected:
    // A palette directory with one block using its own texture file.
    static void make_palette(const std::string &name) {
        texture(name + "/t.png");
        write(name + "/blocks.txt", "[block:1.b]\ntexture = " + name + "/t.png\n");
    }
};

// Entries are handed out in table order. With an empty table entry 0 is the first free one, and
// after two loads entry 2 is. Name lookups return null for unknown or null names, and index
// lookups return null outside 0 to PALETTE_MAX - 1 and also on an unused entry inside that range.
TEST_F(PaletteLoad, FirstLoadTakesTheFirstFreeEntry) {
    make_palette("alpha");
    make_palette("beta");
    EXPECT_EQ(texture_palette_count_active(), 0);
    EXPECT_EQ(texture_find_palette_empty(), &block_palette[0]);
    palette_struct *alpha = texture_palette_load("alpha");
    palette_struct *beta = texture_palette_load("beta");
    EXPECT_EQ(alpha, &block_palette[0]);
    EXPECT_EQ(beta, &block_palette[1]);
    EXPECT_EQ(texture_palette_count_active(), 2);
    EXPECT_EQ(texture_active_palette_count(), 2);
    EXPECT_EQ(texture_find_palette_empty(), &block_palette[2]);
    // The name lookup ignores case, so ALPHA finds the entry that was loaded as alpha.
    EXPECT_EQ(texture_find_palette_struct_by_name("ALPHA"), alpha);
    EXPECT_EQ(texture_find_palette_struct_by_name("gamma"), nullptr);
    EXPECT_EQ(texture_find_palette_struct_by_name(nullptr), nullptr);
    EXPECT_EQ(texture_palette_by_index(0), alpha);
    EXPECT_EQ(texture_palette_by_index(1), beta);
    // Index 2 is within range but its entry is unused, so it gives null just as the out-of-range
    // indexes below do.
    EXPECT_EQ(texture_palette_by_index(2), nullptr);
    EXPECT_EQ(texture_palette_by_index(-1), nullptr);
    EXPECT_EQ(texture_palette_by_index(PALETTE_MAX), nullptr);
    EXPECT_STREQ(texture_palette_name(beta), "beta");
    // A null palette yields an empty string rather than null.
    EXPECT_STREQ(texture_palette_name(nullptr), "");
}

// Loading a name that is already in the table returns the same entry instead of claiming a new
// one, so the active count stays at 2.
TEST_F(PaletteLoad, ReloadReusesTheEntryAndRegistersAgain) {
    make_palette("alpha");
    make_palette("beta");
    palette_struct *alpha = texture_palette_load("alpha");
    ASSERT_NE(texture_palette_load("beta"), nullptr);
    // A single load registers alpha's one texture exactly once.
    EXPECT_EQ(registered("alpha/t.png"), 1);
    palette_struct *again = texture_palette_load("alpha");
    EXPECT_EQ(again, alpha);
    EXPECT_EQ(texture_palette_count_active(), 2);
    // Every registration call adds an entry: a reload registers its files again.
    EXPECT_EQ(registered("alpha/t.png"), 2);
    EXPECT_EQ(registered("beta/t.png"), 1);
    // Names match in any case, but the directory itself is looked up as given: a missing one
    // leaves the loaded entry untouched.
    EXPECT_EQ(texture_find_palette_struct_by_name("ALPHA"), alpha);
    // The directory is checked as given before any name matching, so the upper-case name fails on
    // the filesystem. The existing alpha entry, with its block 1, is left as it was.
    EXPECT_EQ(texture_palette_load("ALPHA"), nullptr);
    EXPECT_TRUE(logged("texture_palette_load: 'ALPHA' does not exist."));
    EXPECT_EQ(alpha->in_use, 1);
    EXPECT_STREQ(alpha->blocks[1].name, "b");
}

// A path that exists but is a regular file gets the same missing-directory message. Neither
// failure claims an entry.
TEST_F(PaletteLoad, MissingDirectory) {
    EXPECT_EQ(texture_palette_load("nope"), nullptr);
    EXPECT_TRUE(logged("texture_palette_load: 'nope' does not exist."));
    write("plainfile", "not a directory");
    EXPECT_EQ(texture_palette_load("plainfile"), nullptr);
    EXPECT_TRUE(logged("texture_palette_load: 'plainfile' does not exist."));
    EXPECT_EQ(texture_palette_count_active(), 0);
}

// These names are refused even though inner/deep really exists: empty, "." and "..", any name
// holding a slash or backslash, a null pointer and a 300-character name. Spaces and periods inside
// a name stay valid.
TEST_F(PaletteLoad, NamesOutsideTheServerDirectoryAreRefused) {
    make_palette("inner/deep");
    static const char *const names[] = {"", "..", ".", "inner/deep", "../p", "/tmp", "a\\b"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(texture_palette_load(name), nullptr);
    }
    EXPECT_EQ(texture_palette_load(nullptr), nullptr);
    EXPECT_EQ(texture_palette_load(std::string(300, 'x').c_str()), nullptr);
    EXPECT_TRUE(logged("texture_palette_load: '../p' is not a valid palette directory name."));
    // block_initialize makes the same name check on its own, and it returns 0 for the nested name
    // and for a null palette.
    EXPECT_EQ(block_initialize(&block_palette[0], "inner/deep"), 0);
    EXPECT_EQ(block_initialize(nullptr, "inner"), 0);
    EXPECT_EQ(texture_palette_name_valid("textures"), 1);
    EXPECT_EQ(texture_palette_name_valid("my palette.v2"), 1);
    EXPECT_EQ(texture_palette_count_active(), 0);
    // No refused name claims an entry or registers a file.
    EXPECT_EQ(registered_total(), 0);
}

TEST_F(PaletteLoad, SeventeenthPaletteIsRefused) {
    // One more palette directory is created than the table holds. Loading the first PALETTE_MAX of
    // them fills the entries in order.
    for (int index = 0; index < PALETTE_MAX + 1; index++) make_palette("p" + std::to_string(index));
    for (int index = 0; index < PALETTE_MAX; index++)
        EXPECT_EQ(texture_palette_load(("p" + std::to_string(index)).c_str()), &block_palette[index]);
    EXPECT_EQ(texture_find_palette_empty(), nullptr);
    // The table is full and p16 is not in it, so the load is refused with the no-space message.
    EXPECT_EQ(texture_palette_load("p16"), nullptr);
    EXPECT_TRUE(logged("No space for more block palettes."));
    // The table is full of other names, yet a reload of a loaded palette still works.
    EXPECT_EQ(texture_palette_load("p3"), &block_palette[3]);
    EXPECT_EQ(texture_palette_count_active(), PALETTE_MAX);
    // A missing directory with a full table reports the table first.
    EXPECT_EQ(texture_palette_load("absent"), nullptr);
    // Only the no-space message may appear. No does-not-exist line is logged for this name.
    EXPECT_FALSE(logged("'absent' does not exist"));
}

// Within one load, textures named from block faces, blocks, skins and sky box faces are shared by
// file name. Four distinct files give four slots and four registrations, however often each file
// is named.
TEST_F(PaletteLoad, EachTextureRegisteredOncePerLoad) {
    texture("p/stone.png");
    texture("p/dirt.png");
    texture("p/skin.png");
    texture("p/sky.png");
    write("p/blocks.txt", "[block:1.stone]\ntexture = p/stone.png\n"
                          "[block:2.dirt]\ntexture = p/dirt.png\ntexture.top = p/stone.png\n"
                          "[block:3.more]\ntexture = p/dirt.png\n"
                          "[skin:bob]\ntexture = p/skin.png\n"
                          "[skybox:sky]\ntexture_top = p/sky.png\ntexture_bottom = p/sky.png\n"
                          "texture_left = p/stone.png\n");
    palette_struct *palette = texture_palette_load("p");
    ASSERT_NE(palette, nullptr);
    // stone.png is named three times, and dirt.png and sky.png twice each, yet each takes only one
    // slot.
    EXPECT_EQ(palette->texture_count, 4);
    EXPECT_EQ(registered_total(), 4);
    for (int slot = 0; slot < palette->texture_count; slot++) {
        const texture_struct &texture = palette->textures[slot];
        SCOPED_TRACE(texture.file_name);
        EXPECT_EQ(registered(texture.file_name), 1);
        // The registered digest is the digest of the file and the one the palette describes.
        const std::string bytes = read(texture.file_name);
        uint8_t digest[SHA1_SIZE];
        // The SHA-1 of the file on disk is computed again. It is compared with both the slot's
        // digest and every registration entry for the same path.
        sha1(digest, bytes.data(), bytes.size());
        EXPECT_EQ(memcmp(texture.sha1, digest, SHA1_SIZE), 0);
        for (const file_request_struct &entry : file_request) {
            if (entry.in_use && strcmp(entry.path, texture.file_name) == 0) {
                EXPECT_EQ(memcmp(entry.sha1, digest, SHA1_SIZE), 0);
            }
        }
    }
    // Registered in the order the textures were created.
    EXPECT_STREQ(file_request[0].path, "p/stone.png");
    EXPECT_STREQ(file_request[1].path, "p/dirt.png");
    EXPECT_STREQ(file_request[2].path, "p/skin.png");
    EXPECT_STREQ(file_request[3].path, "p/sky.png");
    // A second load of the same palette registers all four files again. The first set stays in the
    // table, so the total goes from 4 to 8.
    ASSERT_NE(texture_palette_load("p"), nullptr);
    EXPECT_EQ(registered_total(), 8);
    EXPECT_EQ(registered("p/sky.png"), 2);
}

// A texture added after loading takes the next free slot, slot 1. It gets an id one above its
// index, one use and default properties.
TEST_F(PaletteLoad, AddWithDefaults) {
    make_palette("p");
    palette_struct *palette = texture_palette_load("p");
    ASSERT_NE(palette, nullptr);
    texture("extra.png");
    texture_struct *extra = texture_add_with_defaults(palette, "extra.png");
    ASSERT_EQ(extra, &palette->textures[1]);
    // The id is the slot index plus one: slot 1 gives id 2.
    EXPECT_EQ(extra->id, 2);
    EXPECT_EQ(extra->use_count, 1);
    // Block textures keep alpha 0 when parsed, but a texture added here starts with alpha 1.
    EXPECT_FLOAT_EQ(extra->texture_property_alpha, 1.0f);
    EXPECT_FLOAT_EQ(extra->texture_property_x, -1.0f);
    EXPECT_EQ(extra->texture_property_flags, 3);
    EXPECT_EQ(palette->texture_count, 2);
    EXPECT_EQ(registered("extra.png"), 1);
    // The same file (any case) gives the same slot without a new registration.
    EXPECT_EQ(texture_add_with_defaults(palette, "EXTRA.png"), extra);
    // A file already in the palette, including one named in blocks.txt, is matched by name
    // ignoring case. It is returned without a new slot or a second registration.
    EXPECT_EQ(texture_add_with_defaults(palette, "p/t.png"), &palette->textures[0]);
    EXPECT_EQ(registered("extra.png"), 1);
    EXPECT_EQ(palette->texture_count, 2);
    // A file that cannot be read gives null and leaves slot 2 empty and the count at 2. No
    // half-filled slot remains.
    EXPECT_EQ(texture_add_with_defaults(palette, "gone.png"), nullptr);
    EXPECT_STREQ(palette->textures[2].file_name, "");
    EXPECT_EQ(palette->texture_count, 2);
    // A null palette and an empty file name are refused as well.
    EXPECT_EQ(texture_add_with_defaults(nullptr, "extra.png"), nullptr);
    EXPECT_EQ(texture_add_with_defaults(palette, ""), nullptr);
}

TEST_F(PaletteLoad, TableClear) {
    make_palette("p");
    ASSERT_NE(texture_palette_load("p"), nullptr);
    // Clearing frees every entry and blanks its name, so the old name no longer finds it.
    texture_palette_table_clear();
    EXPECT_EQ(texture_palette_count_active(), 0);
    EXPECT_EQ(texture_find_palette_struct_by_name("p"), nullptr);
    EXPECT_STREQ(block_palette[0].name, "");
}

// Loads the palette shipped in the source data directory. The working directory is switched back
// before any assertion, so a failed load still leaves the fixture inside its temporary directory
// for TearDown.
TEST_F(PaletteLoad, BundledTexturesPalette) {
    const std::string data = std::string(ZAV_SOURCE_DIR) + "/data";
    ASSERT_EQ(chdir(data.c_str()), 0);
    palette_struct *palette = texture_palette_load("textures");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette, &block_palette[0]);

    // Map creation looks these up.
    static const char *const required[] = {"dirt", "grass", "sidewalk", "stone", "water", "glass", "tnt"};
    // Each name must resolve to an id from BLOCK_ID_FIRST to BLOCK_ID_LAST. An unmatched name
    // falls back to 1 and logs a block_by_description message, and that message is checked for
    // right after.
    for (const char *name : required) {
        const int id = texture_block_by_description(palette, name);
        EXPECT_GE(id, BLOCK_ID_FIRST) << name;
        EXPECT_LE(id, BLOCK_ID_LAST) << name;
        EXPECT_STRCASEEQ(palette->blocks[id].name, name);
    }
    EXPECT_FALSE(logged("block_by_description"));
    const block_struct &tnt = palette->blocks[texture_block_by_description(palette, "tnt")];
    // tnt must be explosive, and grass must have top and bottom faces that differ from its sides.
    EXPECT_GT(tnt.explosiveness, 0.0f);
    const block_struct &grass = palette->blocks[texture_block_by_description(palette, "grass")];
    EXPECT_NE(grass.texture_top, grass.texture_left);
    EXPECT_NE(grass.texture_bottom, grass.texture_left);

    EXPECT_GE(palette->group_count, 3);
    int skins = 0;
    // Index 0 is the built-in client default skin, so counting starts at 1 to count only skins
    // from the file.
    for (int index = 1; index < SKIN_MAX; index++)
        if (palette->skins[index].name[0] != '\0') skins++;
    EXPECT_GE(skins, 2);
    // The skin lookup returns the skin index plus one, so a value above 1 means a skin from the
    // file rather than the default.
    EXPECT_GT(skin_texture_find_id_by_name(palette, "robot"), 1);
    EXPECT_GT(skin_texture_find_id_by_name(palette, "explorer"), 1);
    texture_struct *faces[] = {palette->skybox_top,   palette->skybox_bottom, palette->skybox_left,
                               palette->skybox_right, palette->skybox_front,  palette->skybox_back};
    for (texture_struct *face : faces) EXPECT_NE(face, nullptr);

    // Every texture slot in use has a distinct, registered file.
    std::set<std::string> names;
    for (int slot = 0; slot < palette->texture_count; slot++) {
        const texture_struct &texture = palette->textures[slot];
        EXPECT_NE(texture.file_name[0], '\0');
        EXPECT_TRUE(names.insert(texture.file_name).second) << texture.file_name;
        EXPECT_EQ(registered(texture.file_name), 1) << texture.file_name;
    }
    // The number of registrations equals the number of used slots, so each slot was registered
    // exactly once. The slot just past the count must be unused.
    EXPECT_EQ(registered_total(), palette->texture_count);
    EXPECT_STREQ(palette->textures[palette->texture_count].file_name, "");
    // The bundled files parse cleanly.
    EXPECT_FALSE(logged("WARNING")) << log_text();
    EXPECT_FALSE(logged("ERROR")) << log_text();
}

} // namespace

namespace {

// The bundled help file has one section for each command of the command table, in its order.
TEST(PaletteLoadBundledData, CommandHelpHasEveryCommand) {
    // The expected commands, in table order. The static_assert stops compilation if the list's
    // length is changed without updating the count.
    static const char *const commands[] = {
        "teleport", "fly", "cuboid", "color", "me", "who", "all", "ban", "kick", "unban", "ipban",
        "shutdown", "rank", "server", "lag", "sphere", "circle", "join", "list_maps", "reload", "set",
        "map_create", "map_load", "map_unload", "say", "palette_load", "map_load_area", "map_sync", "afk",
        "rank_create", "npc_create_type", "npc_spawn_type", "undo", "replace_block", "map_region_save",
        "map_region_load", "lua_exterminate", "quit", "list_connections", "config_save", "list_ranks",
        "lua_load_hookfile", "lua_unload_hookfile", "list_palettes", "flow_kill", "map_backup", "flow_block",
        "npc_exterminate", "rank_show", "goto", "summon", "up", "config_reload", "spam", "echo", "map_restore",
    };
    static_assert(std::size(commands) == 56);
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/data/command_help.txt", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<std::string> sections;
    std::vector<int> lines_per_section;
    std::string line;
    // A bracketed line starts a section named by its inside. Every other nonblank line counts
    // toward the latest section, and lines before the first section are ignored.
    while (std::getline(in, line)) {
        // A trailing carriage return is removed so that files with CR LF line ends compare the
        // same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each help line must fit in 1023 characters.
        EXPECT_LE(line.size(), 1023u);
        EXPECT_EQ(line.find('|'), std::string::npos) << line; // no colour codes in help text
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.push_back(line.substr(1, line.size() - 2));
            lines_per_section.push_back(0);
        } else if (!sections.empty() && !line.empty()) {
            lines_per_section.back()++;
        }
    }
    // This stops on a count mismatch, so the loop below never reads past either vector.
    ASSERT_EQ(sections.size(), std::size(commands));
    for (size_t index = 0; index < sections.size(); index++) {
        EXPECT_EQ(sections[index], commands[index]);
        // Every section needs at least two nonblank text lines.
        EXPECT_GE(lines_per_section[index], 2) << sections[index];
    }
}

} // namespace
