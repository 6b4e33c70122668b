// blocks.txt grammar: sections, keys, chainloading, texture properties, groups, skins, sky box
// and every error that stops the server.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "commands/config.h"
#include "core/sha1.h"
#include "palette_fixture.h"

namespace {

// This fixture works on the single palette p. Texture paths inside its blocks.txt are resolved
// from the temporary directory, not from p.
class PaletteParse : public PaletteFixture {
  protected:
    // Writes p/blocks.txt and loads the palette "p"; the palette must load.
    palette_struct *load(const std::string &blocks) {
        write("p/blocks.txt", blocks);
        palette_struct *palette = texture_palette_load("p");
        EXPECT_NE(palette, nullptr);
        return palette;
    }
    // Gives a pointer into the texture table so face pointers can be compared with slots directly.
    static texture_struct *slot(palette_struct *palette, int index) { return &palette->textures[index]; }
};

// A single texture key points all six faces at slot 0. That slot counts one use per face, 6 in
// all, and has id 1.
TEST_F(PaletteParse, MinimalStoneBlockUsesSlotZeroOnEveryFace) {
    texture("stone.png");
    palette_struct *palette = load("[block:1.stone]\ntexture = stone.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->in_use, 1);
    EXPECT_STREQ(palette->name, "p");
    EXPECT_EQ(palette->texture_count, 1);
    const block_struct &stone = palette->blocks[1];
    EXPECT_STREQ(stone.name, "stone");
    texture_struct *faces[] = {stone.texture_top,  stone.texture_bottom, stone.texture_front,
                               stone.texture_back, stone.texture_left,   stone.texture_right};
    for (texture_struct *face : faces) EXPECT_EQ(face, slot(palette, 0));
    // Ids are the index plus one even past texture_count: slot 4095 has id 4096 but an empty file
    // name.
    EXPECT_EQ(slot(palette, 0)->id, 1);
    EXPECT_STREQ(slot(palette, 0)->file_name, "stone.png");
    EXPECT_EQ(slot(palette, 0)->use_count, 6);
    EXPECT_EQ(slot(palette, 0)->texture_property_flags, 3);
    EXPECT_FLOAT_EQ(slot(palette, 0)->texture_property_x, -1.0f);
    EXPECT_FLOAT_EQ(slot(palette, 0)->texture_property_y, -1.0f);
    // A block texture with no numbers in its file name keeps alpha 0 and x and y of -1. Skin and
    // sky box textures start with alpha 1 instead.
    EXPECT_FLOAT_EQ(slot(palette, 0)->texture_property_alpha, 0.0f);
    uint8_t digest[SHA1_SIZE];
    const std::string bytes = read("stone.png");
    sha1(digest, bytes.data(), bytes.size());
    EXPECT_EQ(memcmp(slot(palette, 0)->sha1, digest, SHA1_SIZE), 0);
    // Defaults of the reset entry.
    EXPECT_STREQ(palette->blocks[BLOCK_AIR].name, "air");
    EXPECT_STREQ(palette->blocks[0].name, "");
    EXPECT_EQ(palette->blocks[0].texture_top, slot(palette, 0));
    EXPECT_EQ(palette->blocks[2].cuboidable, 1);
    EXPECT_EQ(stone.flags, 0u);
    // Skin 0 is the built-in client default: it points at slot 0 and is selectable.
    EXPECT_STREQ(palette->skins[0].name, "Client Default");
    EXPECT_EQ(palette->skins[0].texture, slot(palette, 0));
    EXPECT_EQ(palette->skins[0].selectable, 1);
    EXPECT_EQ(palette->skybox_top, nullptr);
    // Sky box faces start null with skybox_flags 1, and the group table starts empty.
    EXPECT_EQ(palette->skybox_flags, 1);
    EXPECT_EQ(palette->group_count, 0);
    EXPECT_EQ(slot(palette, 4095)->id, 4096);
    EXPECT_STREQ(slot(palette, 1)->file_name, "");
    EXPECT_TRUE(logged("Setting up block #1: stone"));
    EXPECT_TRUE(logged("    texture file [stone.png]"));
}

// A title without a colon is read as a block after a warning, so [7.glass] defines block 7.
TEST_F(PaletteParse, TitleWithoutColonIsABlock) {
    texture("glass.png");
    palette_struct *palette = load("[7.glass]\ntexture = glass.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_STREQ(palette->blocks[7].name, "glass");
    EXPECT_TRUE(logged("p/blocks.txt 1: no colon in title.  Assuming it's a block"));
}

// Ids 1 and 254 are the accepted limits. Spaces around the id, the period and the name are
// trimmed, and air stays at BLOCK_AIR.
TEST_F(PaletteParse, BlockIdBoundsAccepted) {
    texture("a.png");
    palette_struct *palette = load("[block:1.first]\ntexture = a.png\n[block: 254 . last ]\ntexture = a.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_STREQ(palette->blocks[1].name, "first");
    EXPECT_STREQ(palette->blocks[254].name, "last");
    EXPECT_STREQ(palette->blocks[BLOCK_AIR].name, "air");
}

// File names match ignoring case, so A.PNG reuses slot 0. Two blocks of six faces each give that
// slot a use count of 12, and it is registered once.
TEST_F(PaletteParse, SharedTextureFileUsesOneSlot) {
    texture("a.png");
    texture("b.png");
    palette_struct *palette = load("[block:1.one]\ntexture = a.png\n[block:2.two]\ntexture = A.PNG\n"
                                   "[block:3.three]\ntexture = b.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->texture_count, 2);
    EXPECT_EQ(palette->blocks[2].texture_left, slot(palette, 0));
    EXPECT_EQ(palette->blocks[3].texture_left, slot(palette, 1));
    EXPECT_EQ(slot(palette, 0)->use_count, 12);
    EXPECT_EQ(registered("a.png"), 1);
    EXPECT_EQ(registered("b.png"), 1);
    EXPECT_EQ(registered_total(), 2);
}

// texture sets all six faces and the later texture.left replaces one of them. b.png's use count
// still stays at 6.
TEST_F(PaletteParse, FaceKeysOverrideOneFace) {
    texture("a.png");
    texture("b.png");
    palette_struct *palette = load("[block:1.x]\ntexture = b.png\ntexture.left = a.png\n");
    ASSERT_NE(palette, nullptr);
    const block_struct &block = palette->blocks[1];
    texture_struct *b = slot(palette, 0);
    texture_struct *a = slot(palette, 1);
    EXPECT_EQ(block.texture_top, b);
    EXPECT_EQ(block.texture_bottom, b);
    EXPECT_EQ(block.texture_front, b);
    EXPECT_EQ(block.texture_back, b);
    EXPECT_EQ(block.texture_right, b);
    EXPECT_EQ(block.texture_left, a);
    EXPECT_EQ(b->use_count, 6);
    EXPECT_EQ(a->use_count, 1);
}

// Each face key is the file name without its four-character extension, prefixed by "Texture." with
// a capital T, so the key is also matched ignoring case.
TEST_F(PaletteParse, EveryFaceName) {
    static const char *const files[] = {"top.png", "bottom.png", "front.png", "back.png", "left.png", "right.png"};
    std::string blocks = "[block:9.dice]\n";
    for (const char *file : files) {
        texture(file);
        std::string face(file, strlen(file) - 4);
        blocks += "Texture." + face + " = " + file + "\n";
    }
    palette_struct *palette = load(blocks);
    ASSERT_NE(palette, nullptr);
    const block_struct &block = palette->blocks[9];
    EXPECT_STREQ(block.texture_top->file_name, "top.png");
    EXPECT_STREQ(block.texture_bottom->file_name, "bottom.png");
    EXPECT_STREQ(block.texture_front->file_name, "front.png");
    EXPECT_STREQ(block.texture_back->file_name, "back.png");
    EXPECT_STREQ(block.texture_left->file_name, "left.png");
    EXPECT_STREQ(block.texture_right->file_name, "right.png");
    EXPECT_EQ(palette->texture_count, 6);
}

// Every recognized block key. The words yes, TRUE, on and 1 all count as true.
TEST_F(PaletteParse, EveryBlockKey) {
    texture("a.png");
    palette_struct *palette = load("[block:5.thing]\n"
                                   "texture = a.png\n"
                                   "group = Things\n"
                                   "visible = yes\n"
                                   "impassible = TRUE\n"
                                   "reverse = on\n"
                                   "hidden = 1\n"
                                   "cuboidable = no\n"
                                   "damage = yes\n"
                                   "flow_depth = 7\n"
                                   "explosiveness = 2.5\n"
                                   "min_rank = operator\n"
                                   "light = 1\n"
                                   "[block:6.plain]\n"
                                   "texture = a.png\n"
                                   "visible = no\n"
                                   "hidden = no\n"
                                   "damage = no\n");
    ASSERT_NE(palette, nullptr);
    const block_struct &thing = palette->blocks[5];
    // visible, impassible, reverse and light = 1 together make flags 15.
    EXPECT_EQ(thing.flags, 1u + 2u + 4u + 8u);
    EXPECT_EQ(thing.hidden, 1);
    EXPECT_EQ(thing.cuboidable, 0);
    EXPECT_EQ(thing.damage, 1);
    EXPECT_EQ(thing.flow_depth, 7);
    EXPECT_FLOAT_EQ(thing.explosiveness, 2.5f);
    EXPECT_STREQ(thing.min_rank, "operator");
    EXPECT_STREQ(thing.group, "Things");
    // Explicit "no" values leave visible off and hidden and damage at 0, while cuboidable keeps
    // its default of 1.
    const block_struct &plain = palette->blocks[6];
    EXPECT_EQ(plain.flags, 0u);
    EXPECT_EQ(plain.hidden, 0);
    EXPECT_EQ(plain.cuboidable, 1);
    EXPECT_EQ(plain.damage, 0);
    EXPECT_FALSE(logged("WARNING"));
    EXPECT_FALSE(logged("ERROR"));
}

// light is stored above the visible bit. Light 2 with visible gives 17 and light 3 alone gives 24,
// which fits light times 8 plus 1 for visible. Light 0 adds nothing.
TEST_F(PaletteParse, LightAndVisibleCombine) {
    texture("a.png");
    palette_struct *palette = load("[block:1.lamp]\ntexture = a.png\nlight = 2\nvisible = yes\n"
                                   "[block:2.bright]\ntexture = a.png\nlight = 3\n"
                                   "[block:3.dark]\ntexture = a.png\nlight = 0\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->blocks[1].flags, 17u);
    EXPECT_EQ(palette->blocks[2].flags, 24u);
    EXPECT_EQ(palette->blocks[3].flags, 0u);
}

// A false value never clears a bit set earlier: visible = no after visible = yes still leaves flag
// 1. The unrecognized word maybe is logged and read as false.
TEST_F(PaletteParse, FalseValueLeavesFlagBitSet) {
    texture("a.png");
    palette_struct *palette = load("[block:1.x]\ntexture = a.png\nvisible = yes\nvisible = no\nreverse = maybe\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->blocks[1].flags, 1u);
    EXPECT_TRUE(logged("[maybe] is not recognized as a logic state; defaulting to false"));
}

// Numbers separated by spaces after the base name set x, y, alpha and flags, in that order.
// Missing numbers keep the defaults -1, -1, 0 and 3, and numbers after the fourth are ignored. An
// upper-case extension is parsed the same way.
TEST_F(PaletteParse, TexturePropertiesFromFileName) {
    struct property_case {
        const char *file;
        float x, y, alpha;
        int flags;
    };
    static const property_case cases[] = {
        {"stone 0.5 0.5 1 7.png", 0.5f, 0.5f, 1.0f, 7},
        {"wood 0.25 0.75.PNG", 0.25f, 0.75f, 0.0f, 3},
        {"leaf 2.jpg", 2.0f, -1.0f, 0.0f, 3},
        {"plain.png", -1.0f, -1.0f, 0.0f, 3},
        {"odd 1 2 0.5 9 extra fields here.png", 1.0f, 2.0f, 0.5f, 9},
        {"kept.gif", -1.0f, -1.0f, 0.0f, 3},
    };
    std::string blocks;
    int id = 1;
    // Block ids 1 to 6 each name a new file, so the case at index i lands in slot i.
    for (const property_case &c : cases) {
        texture(c.file);
        blocks += "[block:" + std::to_string(id++) + ".b]\ntexture = " + c.file + "\n";
    }
    palette_struct *palette = load(blocks);
    ASSERT_NE(palette, nullptr);
    for (size_t index = 0; index < std::size(cases); index++) {
        SCOPED_TRACE(cases[index].file);
        const texture_struct *t = slot(palette, static_cast<int>(index));
        EXPECT_STREQ(t->file_name, cases[index].file);
        EXPECT_FLOAT_EQ(t->texture_property_x, cases[index].x);
        EXPECT_FLOAT_EQ(t->texture_property_y, cases[index].y);
        EXPECT_FLOAT_EQ(t->texture_property_alpha, cases[index].alpha);
        EXPECT_EQ(t->texture_property_flags, cases[index].flags);
        EXPECT_EQ(t->use_count, 6);
    }
    // The parsed parameters are logged with two decimals.
    EXPECT_TRUE(logged("  Parameters: x0.50 y0.50 a1.00 7"));
}

// texture_property_ keys change the texture created most recently, not the current block's
// texture. Block 3 only reuses stone's slot, so its alpha and y keys go to b.png.
TEST_F(PaletteParse, PropertyKeysChangeTheNewestTexture) {
    texture("stone 0.5 0.5 1 7.png");
    texture("b.png");
    palette_struct *palette = load("[block:1.a]\ntexture = stone 0.5 0.5 1 7.png\n"
                                   "texture_property_x = 0.125\ntexture_property_flags = 12\n"
                                   "[block:2.b]\ntexture = b.png\n"
                                   "[block:3.c]\ntexture = stone 0.5 0.5 1 7.png\n"
                                   "texture_property_alpha = 0.75\ntexture_property_y = 4\n");
    ASSERT_NE(palette, nullptr);
    const texture_struct *stone = slot(palette, 0);
    EXPECT_FLOAT_EQ(stone->texture_property_x, 0.125f);
    // The y and alpha that no key set keep the values parsed from the file name.
    EXPECT_FLOAT_EQ(stone->texture_property_y, 0.5f);
    EXPECT_FLOAT_EQ(stone->texture_property_alpha, 1.0f);
    EXPECT_EQ(stone->texture_property_flags, 12);
    // Reusing a texture does not make it the newest: block 3's keys change b.png.
    const texture_struct *b = slot(palette, 1);
    EXPECT_FLOAT_EQ(b->texture_property_alpha, 0.75f);
    EXPECT_FLOAT_EQ(b->texture_property_y, 4.0f);
    EXPECT_EQ(current_new_texture, b);
}

// Groups are matched ignoring case and listed in the order they are first seen. A group keeps the
// spelling of its first use, each block keeps its own spelling, and each member list ends with a
// zero id.
TEST_F(PaletteParse, GroupsInCreationOrder) {
    texture("a.png");
    palette_struct *palette = load("[block:4.a]\ntexture = a.png\ngroup = Natural\n"
                                   "[block:2.b]\ntexture = a.png\ngroup = Building\n"
                                   "[block:9.c]\ntexture = a.png\ngroup = natural\n"
                                   "[block:3.d]\ntexture = a.png\n");
    ASSERT_NE(palette, nullptr);
    ASSERT_EQ(palette->group_count, 2);
    EXPECT_STREQ(palette->groups[0].name, "Natural");
    EXPECT_EQ(palette->groups[0].block_count, 2);
    EXPECT_EQ(palette->groups[0].block_ids[0], 4);
    EXPECT_EQ(palette->groups[0].block_ids[1], 9);
    EXPECT_EQ(palette->groups[0].block_ids[2], 0);
    EXPECT_STREQ(palette->groups[1].name, "Building");
    EXPECT_EQ(palette->groups[1].block_count, 1);
    EXPECT_EQ(palette->groups[1].block_ids[0], 2);
    EXPECT_STREQ(palette->blocks[9].group, "natural");
    EXPECT_STREQ(palette->blocks[3].group, "");
}

// One block names BLOCK_GROUP_MAX + 1 groups. The first 255 fill the table and the last is refused
// with a single log line, yet the block's own group text still reads g255.
TEST_F(PaletteParse, GroupTableFullLeavesBlockWithoutGroup) {
    texture("a.png");
    std::string blocks = "[block:1.a]\ntexture = a.png\n";
    for (int index = 0; index < BLOCK_GROUP_MAX + 1; index++) blocks += "group = g" + std::to_string(index) + "\n";
    palette_struct *palette = load(blocks);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->group_count, BLOCK_GROUP_MAX);
    EXPECT_STREQ(palette->groups[254].name, "g254");
    EXPECT_STREQ(palette->blocks[1].group, "g255");
    EXPECT_EQ(log_count("You have too many block groups.  The limit is 255."), 1);
}

// Blocks 1 to BLOCK_ID_LAST make 254 members, and the extra group line adds block 254 again as the
// 255th. Repeats are not filtered, and the member list still ends with zero at index 255.
TEST_F(PaletteParse, GroupHoldsUpTo255Blocks) {
    texture("a.png");
    std::string blocks;
    for (int id = 1; id <= BLOCK_ID_LAST; id++)
        blocks += "[block:" + std::to_string(id) + ".b" + std::to_string(id) + "]\ntexture = a.png\ngroup = all\n";
    blocks += "group = ALL\n"; // block 254 joins twice: the 255th member
    palette_struct *palette = load(blocks);
    ASSERT_NE(palette, nullptr);
    ASSERT_EQ(palette->group_count, 1);
    EXPECT_EQ(palette->groups[0].block_count, 255);
    EXPECT_EQ(palette->groups[0].block_ids[253], 254);
    EXPECT_EQ(palette->groups[0].block_ids[254], 254);
    EXPECT_EQ(palette->groups[0].block_ids[255], 0);
}

// Skins take texture slots after the block textures and start with alpha 1. An unknown skin key
// such as colour is ignored without an ERROR, and selectable = no clears the default of 1.
TEST_F(PaletteParse, SkinsTakeTheirOwnSlots) {
    texture("a.png");
    texture("robot.png");
    texture("explorer.png");
    palette_struct *palette = load("[block:1.a]\ntexture = a.png\n"
                                   "[skin:Robot]\ntexture = robot.png\ncolour = ignored\n"
                                   "[skin: Explorer ]\ntexture = explorer.png\nselectable = no\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->texture_count, 3);
    EXPECT_STREQ(palette->skins[1].name, "Robot");
    EXPECT_EQ(palette->skins[1].texture, slot(palette, 1));
    EXPECT_EQ(palette->skins[1].selectable, 1);
    EXPECT_STREQ(palette->skins[2].name, "Explorer");
    EXPECT_EQ(palette->skins[2].texture, slot(palette, 2));
    EXPECT_EQ(palette->skins[2].selectable, 0);
    EXPECT_FLOAT_EQ(slot(palette, 1)->texture_property_alpha, 1.0f);
    EXPECT_FLOAT_EQ(slot(palette, 1)->texture_property_x, -1.0f);
    EXPECT_EQ(slot(palette, 1)->texture_property_flags, 3);
    // The skin lookup ignores case and returns the index plus one, so Robot at index 1 gives 2.
    // Unknown names, empty names and a null palette give -1.
    EXPECT_EQ(skin_texture_find_id_by_name(palette, "robot"), 2);
    EXPECT_EQ(skin_texture_find_id_by_name(palette, "EXPLORER"), 3);
    EXPECT_EQ(skin_texture_find_id_by_name(palette, "client default"), 1);
    EXPECT_EQ(skin_texture_find_id_by_name(palette, "nobody"), -1);
    EXPECT_EQ(skin_texture_find_id_by_name(palette, ""), -1);
    EXPECT_EQ(skin_texture_find_id_by_name(nullptr, "robot"), -1);
    EXPECT_EQ(registered("robot.png"), 1);
    EXPECT_TRUE(logged("Setting up skin #1: Robot"));
    EXPECT_FALSE(logged("ERROR"));
}

// Skins fill indexes 1 to SKIN_MAX - 1. Of SKIN_MAX + 2 sections the last three are each logged as
// too many, and a texture key after a refused section adds no slot.
TEST_F(PaletteParse, TooManySkinsAreIgnored) {
    texture("a.png");
    texture("s.png");
    std::string blocks = "[block:1.a]\ntexture = a.png\n";
    for (int index = 1; index <= SKIN_MAX + 2; index++)
        blocks += "[skin:s" + std::to_string(index) + "]\nselectable = no\n";
    blocks += "texture = s.png\n";
    palette_struct *palette = load(blocks);
    ASSERT_NE(palette, nullptr);
    EXPECT_STREQ(palette->skins[SKIN_MAX - 1].name, "s254");
    EXPECT_EQ(palette->texture_count, 1);
    EXPECT_EQ(log_count("too many skins"), 3);
    EXPECT_EQ(skin_texture_find_id_by_name(palette, "s256"), -1);
}

// Sky box face keys use texture_ with an underscore, match ignoring case and reuse slots by file
// name. The top texture gets alpha 1 and a single use, and flags takes an integer.
TEST_F(PaletteParse, SkyBoxFaces) {
    texture("a.png");
    texture("top.png");
    texture("side.png");
    palette_struct *palette = load("[block:1.a]\ntexture = a.png\n"
                                   "[skybox:sky]\n"
                                   "texture_top = top.png\n"
                                   "texture_bottom = a.png\n"
                                   "texture_left = side.png\n"
                                   "texture_right = side.png\n"
                                   "TEXTURE_FRONT = side.png\n"
                                   "texture_back = side.png\n"
                                   "flags = 5\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->texture_count, 3);
    EXPECT_EQ(palette->skybox_top, slot(palette, 1));
    EXPECT_EQ(palette->skybox_bottom, slot(palette, 0)); // the block's texture is reused
    EXPECT_EQ(palette->skybox_left, slot(palette, 2));
    EXPECT_EQ(palette->skybox_right, slot(palette, 2));
    EXPECT_EQ(palette->skybox_front, slot(palette, 2));
    EXPECT_EQ(palette->skybox_back, slot(palette, 2));
    EXPECT_EQ(palette->skybox_flags, 5);
    EXPECT_FLOAT_EQ(slot(palette, 1)->texture_property_alpha, 1.0f);
    EXPECT_EQ(slot(palette, 1)->use_count, 1);
    EXPECT_EQ(registered("side.png"), 1);
    EXPECT_FALSE(logged("ERROR"));
}

// Sky box mistakes are only logged: a missing file leaves its face null, an unknown key is
// reported, and parsing continues into the next block.
TEST_F(PaletteParse, SkyBoxErrorsAreLoggedAndLoadingGoesOn) {
    texture("a.png");
    texture("b.png");
    palette_struct *palette = load("[block:1.a]\ntexture = a.png\n"
                                   "[skybox:sky]\n"
                                   "texture_top = missing.png\n"
                                   "colour = blue\n"
                                   "texture_back = b.png\n"
                                   "[block:2.b]\ntexture = b.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_TRUE(logged("p/blocks.txt 4: [skybox top] texture file missing.png cannot be opened to read sha1"));
    EXPECT_TRUE(logged("p/blocks.txt 5: [skybox] \"colour\" is not valid"));
    EXPECT_EQ(palette->skybox_top, nullptr);
    // The failed file leaves no hole: b.png takes slot 1 and the count covers the used slots.
    EXPECT_EQ(palette->skybox_back, slot(palette, 1));
    EXPECT_STREQ(slot(palette, 1)->file_name, "b.png");
    EXPECT_EQ(palette->texture_count, 2);
    EXPECT_EQ(palette->blocks[2].texture_top, slot(palette, 1));
    EXPECT_STREQ(palette->blocks[2].name, "b");
    EXPECT_EQ(registered("missing.png"), 0);
}

// chainload switches reading to another file while staying in the current section. Keys in the
// chained file apply to block 1 until a new title appears.
TEST_F(PaletteParse, ChainloadContinuesTheSection) {
    texture("a.png");
    texture("b.png");
    write("more/extra.txt", "visible = yes\nno equals here\n[block:3.c]\ntexture = b.png\n");
    palette_struct *palette = load("[block:1.a]\ntexture = a.png\nchainload = more/extra.txt\n"
                                   "[block:2.skipped]\ntexture = a.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->blocks[1].flags, 1u); // the chained file's first key still belongs to block 1
    EXPECT_STREQ(palette->blocks[3].name, "c");
    EXPECT_STREQ(palette->blocks[2].name, ""); // the rest of the first file is not read
    EXPECT_TRUE(logged("No = in statement [no equals here] on line 2"));
}

// Indented comments, blank lines and whitespace-only lines are skipped, CR LF endings and tabs are
// trimmed, and the last line needs no line end. The line of plain words is the only warning.
TEST_F(PaletteParse, CommentsBlankLinesAndLineEnds) {
    texture("a.png");
    palette_struct *palette = load("# a comment\r\n"
                                   "\r\n"
                                   "   \t  \r\n"
                                   "  # indented comment = with equals\r\n"
                                   "\t[ block : 12 . spaced name ]\t\r\n"
                                   "\tTEXTURE\t=\ta.png  \r\n"
                                   "Visible = YES\r\n"
                                   "just words\r\n"
                                   "[block:13.last]\r\n"
                                   "texture = a.png"); // no final line end
    ASSERT_NE(palette, nullptr);
    EXPECT_STREQ(palette->blocks[12].name, "spaced name");
    EXPECT_EQ(palette->blocks[12].flags, 1u);
    EXPECT_EQ(palette->blocks[12].texture_top, slot(palette, 0));
    EXPECT_STREQ(palette->blocks[13].name, "last");
    EXPECT_STREQ(slot(palette, 0)->file_name, "a.png");
    EXPECT_TRUE(logged("No = in statement [just words] on line 8"));
    EXPECT_EQ(log_count("WARNING"), 1);
}

// Names and groups keep 63 characters and ranks 31. The flow_depth line is cut at 255 characters,
// and the digits that remain still exceed int, so the value is clamped.
TEST_F(PaletteParse, OverlongTextsAreCut) {
    texture("a.png");
    const std::string long_name(100, 'n');
    const std::string long_group(100, 'g');
    const std::string long_rank(100, 'r');
    std::string blocks = "[block:1." + long_name + "]\ntexture = a.png\ngroup = " + long_group +
                         "\nmin_rank = " + long_rank + "\n[block:2.b]\ntexture = a.png\ngroup = " + long_group +
                         "x\n[skin:" + long_name + "]\n";
    blocks += "[block:3.c]\ntexture = a.png\nflow_depth = 1" + std::string(400, '0') + "\n";
    palette_struct *palette = load(blocks);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(std::string(palette->blocks[1].name), long_name.substr(0, 63));
    EXPECT_EQ(std::string(palette->blocks[1].group), long_group.substr(0, 63));
    EXPECT_EQ(std::string(palette->blocks[1].min_rank), long_rank.substr(0, 31));
    EXPECT_EQ(std::string(palette->skins[1].name), long_name.substr(0, 63));
    // Both group names agree in their first 63 characters: one group.
    ASSERT_EQ(palette->group_count, 1);
    EXPECT_EQ(palette->groups[0].block_count, 2);
    // A line over 255 characters is cut (and the number clamped), never overflowing.
    EXPECT_TRUE(logged("p/blocks.txt 11: line is longer than 255 characters; the rest is ignored"));
    EXPECT_EQ(palette->blocks[3].flow_depth, INT_MAX);
}

// An unknown section title on its own is harmless. Only a key inside it stops the server, as the
// KeyInUnknownSection case shows.
TEST_F(PaletteParse, UnknownSectionWithoutKeysIsHarmless) {
    texture("a.png");
    palette_struct *palette = load("[notes:whatever]\n[block:1.a]\ntexture = a.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_STREQ(palette->blocks[1].name, "a");
}

// A reload clears blocks, groups, skins and texture slots first. Nothing from the first file
// survives, and b.png moves to slot 0.
TEST_F(PaletteParse, ReloadStartsFromAClearEntry) {
    texture("a.png");
    texture("b.png");
    palette_struct *first = load("[block:1.a]\ntexture = a.png\ngroup = g\n[skin:s]\ntexture = b.png\n");
    ASSERT_NE(first, nullptr);
    palette_struct *second = load("[block:2.b]\ntexture = b.png\n");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second->blocks[1].name, "");
    EXPECT_STREQ(second->blocks[2].name, "b");
    EXPECT_EQ(second->group_count, 0);
    EXPECT_STREQ(second->skins[1].name, "");
    EXPECT_EQ(second->texture_count, 1);
    EXPECT_STREQ(slot(second, 0)->file_name, "b.png");
    EXPECT_STREQ(slot(second, 1)->file_name, "");
}

// Only true, on, 1 and yes count as true, in any case. Anything else is 0, including a trailing
// space, 2, an empty string and null.
TEST(PaletteParseLogic, TrueFalseWords) {
    struct logic_case {
        const char *text;
        int value;
    };
    static const logic_case cases[] = {
        {"true", 1}, {"ON", 1},   {"1", 1},     {"Yes", 1},  {"false", 0}, {"off", 0},
        {"0", 0},    {"NO", 0},   {"maybe", 0}, {"", 0},     {"yes ", 0},  {"2", 0},
    };
    for (const logic_case &c : cases) EXPECT_EQ(true_false(c.text), c.value) << c.text;
    EXPECT_EQ(true_false(nullptr), 0);
}

// The description lookup ignores case and finds air at 255. A failed match logs and falls back to
// 1, and a null palette also gives 1.
TEST_F(PaletteParse, BlockByDescription) {
    texture("a.png");
    palette_struct *palette = load("[block:3.Dirt]\ntexture = a.png\n[block:5.grass]\ntexture = a.png\n");
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(texture_block_by_description(palette, "dirt"), 3);
    EXPECT_EQ(texture_block_by_description(palette, "GRASS"), 5);
    EXPECT_EQ(texture_block_by_description(palette, "air"), 255);
    EXPECT_FALSE(logged("block_by_description"));
    EXPECT_EQ(texture_block_by_description(palette, "sidewalk"), 1);
    EXPECT_TRUE(logged("block_by_description: unable to match sidewalk to any block name"));
    EXPECT_EQ(texture_block_by_description(nullptr, "dirt"), 1);
}

// ---- Errors that stop the server ---------------------------------------------------------

struct stop_case {
    // The name is used both by PrintTo and by the instantiation's naming lambda.
    const char *name;
    const char *blocks;   // content of p/blocks.txt; nullptr: no file
    const char *message;  // the ERROR text
};

// Each blocks.txt here must end the process with exit code 1 and the given text in its output. A
// non-numeric id reads as 0 and an oversized one is clamped to INT_MAX. A key before any section
// reports an empty keyword, and a file that chainloads itself hits the limit of 64.
const stop_case stop_cases[] = {
    {"NoBlocksFile", nullptr, "block_initialize: unable to open p/blocks.txt: No such file or directory"},
    {"NoPeriod", "[block:5]\n", "p/blocks.txt 1: no period in block title.  Should be [block#.block_name]"},
    {"NoColonNoPeriod", "[skybox]\n", "p/blocks.txt 1: no period in block title.  Should be [block#.block_name]"},
    {"Block255", "# air\n[block:255.x]\n", "p/blocks.txt #2: block ID 255 is not allowed.  Valid range is from 1 to 254."},
    {"Block0", "[block:0.x]\n", "p/blocks.txt #1: block ID 0 is not allowed.  Valid range is from 1 to 254."},
    {"BlockNegative", "[block:-3.x]\n", "block ID -3 is not allowed.  Valid range is from 1 to 254."},
    {"BlockNotANumber", "[block:x.y]\n", "block ID 0 is not allowed.  Valid range is from 1 to 254."},
    {"BlockHuge", "[block:99999999999999999999.x]\n", "block ID 2147483647 is not allowed."},
    {"MissingTexture", "[block:1.a]\n\ntexture = none.png\n", "p/blocks.txt 3: texture file none.png cannot be opened to read sha1"},
    {"MissingSkinTexture", "[skin:bob]\ntexture = none.png\n", "p/blocks.txt 2: skin texture file none.png cannot be opened to read sha1"},
    {"UnknownSide", "[block:1.a]\ntexture.up = a.png\n", "Texture \"a.png\" on line 2 has unknown side \"up\""},
    {"LightTooHigh", "[block:1.a]\nlight = 4\n", "Light value on line 2 must be 0, 1, 2, or 3."},
    {"LightNegative", "[block:1.a]\nlight = -1\n", "Light value on line 2 must be 0, 1, 2, or 3."},
    {"LightWord", "[block:1.a]\nlight = bright\n", "Light value on line 2 must be 0, 1, 2, or 3."},
    {"ChainloadMissing", "[block:1.a]\nchainload = nothere.txt\n", "Chainloaded file \"nothere.txt\" on line 2 cannot be opened."},
    {"ChainloadLoop", "[block:1.a]\nchainload = p/blocks.txt\n", "exceeds the limit of 64 chainloaded files."},
    {"UnknownBlockKey", "[block:1.a]\ncolour = red\n", "p/blocks.txt 2: Unknown block keyword \"colour\"."},
    {"KeyBeforeSection", "texture = a.png\n", "p/blocks.txt 1: Unknown group keyword \"\"."},
    {"KeyInUnknownSection", "[sound:boom]\nfile = boom.wav\n", "p/blocks.txt 2: Unknown group keyword \"sound\"."},
};

// gtest prints a failing parameter through this overload, so the output shows the case name.
void PrintTo(const stop_case &c, std::ostream *out) { *out << c.name; }

// Combines the fixture with a parameter, so each case gets its own temporary directory and log.
class PaletteParseStop : public PaletteFixture, public ::testing::WithParamInterface<stop_case> {};

TEST_P(PaletteParseStop, StopsTheServer) {
    const stop_case &c = GetParam();
    // Directory p always exists, so NoBlocksFile fails on opening blocks.txt rather than on the
    // directory check.
    std::filesystem::create_directory("p");
    texture("a.png");
    if (c.blocks) write("p/blocks.txt", c.blocks);
    // The load runs in a child process whose stderr is matched. The expected text is escaped so
    // that brackets, periods and quotes match literally.
    EXPECT_EXIT(
        {
            // Console output of the logger and of the fatal stop goes to stderr, where the
            // death test looks for the message.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            g_print_to_stdout = 1;
            config.pause_exit = 0; // never wait for a key in the child
            (void)texture_palette_load("p");
        },
        ::testing::ExitedWithCode(1), palette_regex_literal(c.message));
}

// The naming lambda names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, PaletteParseStop, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<stop_case> &info) { return std::string(info.param.name); });

// A single block names TEXTURE_MAX + 1 distinct files on its top face, which is more than the
// texture table holds.
TEST_F(PaletteParse, TooManyTexturesStops) {
    std::string blocks = "[block:1.a]\n";
    for (int index = 0; index <= TEXTURE_MAX; index++) {
        const std::string file = "t/" + std::to_string(index) + ".png";
        texture(file);
        blocks += "texture.top = " + file + "\n";
    }
    write("p/blocks.txt", blocks);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            g_print_to_stdout = 1;
            config.pause_exit = 0; // never wait for a key in the child
            (void)texture_palette_load("p");
        },
        ::testing::ExitedWithCode(1), palette_regex_literal("Block configuration contains too many textures."));
}

// BLOCK_GROUP_BLOCKS_MAX + 1 joins of one group stop the server. A full group table, by contrast,
// only logs.
TEST_F(PaletteParse, FullGroupStops) {
    texture("a.png");
    std::string blocks = "[block:1.a]\ntexture = a.png\n";
    for (int index = 0; index <= BLOCK_GROUP_BLOCKS_MAX; index++) blocks += "group = Crowd\n";
    write("p/blocks.txt", blocks);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            g_print_to_stdout = 1;
            config.pause_exit = 0; // never wait for a key in the child
            (void)texture_palette_load("p");
        },
        ::testing::ExitedWithCode(1), palette_regex_literal("Block group Crowd has too many blocks in it."));
}

} // namespace
