// Describing a palette to a client: the exact frames of the texture, group, block and sky box
// steps for the bundled palette, and the skins other players wear.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha1.h"
#include "palette_fixture.h"
#include "server/packet_test_support.h"
#include "world/map.h"

namespace {

using packet_test::frame;
using packet_test::session_frames;

// Little-endian payload builder for the expected frames.
struct bytes_out {
    // Bytes are appended in call order, and tests compare this vector with a frame's payload byte
    // for byte.
    std::vector<uint8_t> data;
    // Keeps only the low 8 bits of value. Each writer returns *this so calls chain, as in
    // u8(2).u16(5).
    bytes_out &u8(int value) {
        data.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    // Low byte first: u16(0x0102) appends 0x02 then 0x01, and bits above 16 are dropped.
    bytes_out &u16(int value) { return u8(value & 0xFF).u8((value >> 8) & 0xFF); }
    bytes_out &u32(uint32_t value) {
        // Low half then high half, so u32(0x01020304) appends 04 03 02 01.
        return u16(static_cast<int>(value & 0xFFFF)).u16(static_cast<int>(value >> 16));
    }
    // Writes the float's bit pattern as a little-endian u32. memcpy reinterprets the bits without
    // breaking aliasing rules, so -1.0f and 0.6f are compared exactly as encoded.
    bytes_out &f32(float value) {
        uint32_t bits;
        memcpy(&bits, &value, sizeof bits);
        return u32(bits);
    }
    // Appends length bytes unchanged, as used for digests whose byte order is already fixed.
    bytes_out &raw(const void *bytes, size_t length) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        data.insert(data.end(), p, p + length);
        return *this;
    }
    // Appends the characters with no length prefix or terminator; every frame checked here ends
    // with its name.
    bytes_out &text(const std::string &value) { return raw(value.data(), value.size()); }
};

// Keeps frames of the given type in their original order, so a filtered list can still be compared
// position by position.
std::vector<frame> frames_of_type(const std::vector<frame> &frames, int type) {
    std::vector<frame> out;
    for (const frame &f : frames)
        if (f.type == type)
            out.push_back(f);
    return out;
}

// Each test starts with the bundled textures copied into a local "textures" directory, a palette
// loaded from it, a map named "default.map" using that palette, and a connected session in slot 1
// placed on that map.
class PaletteSendFixture : public PaletteFixture {
  protected:
    void SetUp() override {
        PaletteFixture::SetUp();
        // The copy makes relative paths such as "textures/stone.png" valid both for the loader and
        // for digest_of.
        std::filesystem::copy(std::string(ZAV_SOURCE_DIR) + "/data/textures", "textures",
                              std::filesystem::copy_options::recursive);
        palette_ = texture_palette_load("textures");
        // A failing ASSERT here ends SetUp early, leaving map_ and session_ null.
        ASSERT_NE(palette_, nullptr);
        map_ = new map_struct{};
        // This file name appears in the skin lookup log lines checked below.
        _strncpy(map_->file, "default.map", sizeof map_->file);
        map_->palette = palette_;
        session_ = packet_test::session_open(1, MODE_CONNECTED);
        session_->map = map_;
    }
    void TearDown() override {
        // Tests open sessions in slots 1 to 5; only slots with an output buffer are closed, so
        // slots never opened are skipped.
        for (int slot = 1; slot < 6; slot++)
            if (user[static_cast<size_t>(slot)].output_buffer)
                packet_test::session_close(&user[static_cast<size_t>(slot)]);
        // Deleted only after the sessions that point at it are closed.
        delete map_;
        PaletteFixture::TearDown();
    }
    // SHA-1 of a file of the copied palette, computed here from its bytes.
    static std::vector<uint8_t> digest_of(const std::string &path) {
        // The whole file is hashed, so the expected digest follows any change to a bundled texture
        // file.
        const std::string bytes = read(path);
        // SHA1_SIZE bytes, 20 for SHA-1, which gives the 38-byte setup frame checked below.
        std::vector<uint8_t> digest(SHA1_SIZE);
        sha1(digest.data(), bytes.data(), bytes.size());
        return digest;
    }
    // Returns the frames queued since the last reset and then empties the output, so each call
    // sees only what was sent after the previous one.
    std::vector<frame> take_frames() {
        std::vector<frame> frames = session_frames(session_);
        session_->output_length = 0;
        return frames;
    }

    // Loaded in SetUp; tests either pass it explicitly or reach it through map_->palette.
    palette_struct *palette_ = nullptr;
    map_struct *map_ = nullptr;
    // The slot 1 session; the palette-free overloads reach the palette through its map.
    user_struct *session_ = nullptr;
};

using PaletteSendSteps = PaletteSendFixture;

// The textures of the bundled palette in slot order: block textures as blocks first name them,
// then the skins, then the sky box faces.
struct texture_case {
    // Path relative to the test directory, also the key looked up by bundled_id.
    const char *file;
    // Expected float fields of the texture setup frame; the water file's name spells out the same
    // -1, -1, 0.6 and 3.
    float x, y, alpha;
    uint32_t flags;
};
// Entry index plus one is the texture id the sender uses, so reordering entries changes every
// expected id.
const texture_case bundled_textures[] = {
    {"textures/stone.png", -1, -1, 0, 3},
    {"textures/grass_side.png", -1, -1, 0, 3},
    {"textures/grass_top.png", -1, -1, 0, 3},
    {"textures/dirt.png", -1, -1, 0, 3},
    {"textures/sand.png", -1, -1, 0, 3},
    {"textures/gravel.png", -1, -1, 0, 3},
    {"textures/water -1 -1 0.6 3.png", -1, -1, 0.6f, 3},
    {"textures/lava.png", -1, -1, 0, 3},
    {"textures/leaves.png", -1, -1, 0.5f, 3},
    {"textures/log_side.png", -1, -1, 0, 3},
    {"textures/log_top.png", -1, -1, 0, 3},
    {"textures/snow.png", -1, -1, 0, 3},
    {"textures/bedrock.png", -1, -1, 0, 3},
    {"textures/cobblestone.png", -1, -1, 0, 3},
    {"textures/planks.png", -1, -1, 0, 3},
    {"textures/brick.png", -1, -1, 0, 3},
    {"textures/glass.png", -1, -1, 1, 3},
    {"textures/sidewalk.png", -1, -1, 0, 3},
    {"textures/lamp.png", -1, -1, 0, 3},
    {"textures/tnt_side.png", -1, -1, 0, 3},
    {"textures/tnt_top.png", -1, -1, 0, 3},
    {"textures/skin_robot.png", -1, -1, 1, 3},
    {"textures/skin_explorer.png", -1, -1, 1, 3},
    {"textures/sky_top.png", -1, -1, 1, 3},
    {"textures/sky_bottom.png", -1, -1, 1, 3},
    {"textures/sky_side.png", -1, -1, 1, 3},
};
// 26 entries, which the texture test checks against the loaded palette's count.
constexpr int bundled_texture_count = static_cast<int>(sizeof bundled_textures / sizeof bundled_textures[0]);

// Texture id of a bundled file (slot + 1).
int bundled_id(const std::string &file) {
    // Linear search: stone.png gives 1 and sky_top.png gives 24.
    for (int slot = 0; slot < bundled_texture_count; slot++)
        if (file == bundled_textures[slot].file)
            return slot + 1;
    // Non-fatal, so the test continues with id 0 and fails later at the payload comparison.
    ADD_FAILURE() << "no bundled texture " << file;
    return 0;
}

// Each frame holds a u16 id, a 20-byte digest, three floats and a u32 flag word, 2 + 20 + 16 = 38
// bytes. Frames arrive in slot order.
TEST_F(PaletteSendSteps, TextureSetupForEverySlotWithItsDigest) {
    ASSERT_EQ(palette_->texture_count, bundled_texture_count);
    // Returns 1 after queuing one PACKET_TEXTURE_SETUP frame per texture.
    EXPECT_EQ(texture_send_texture_info(session_, palette_), 1);
    const std::vector<frame> frames = take_frames();
    ASSERT_EQ(static_cast<int>(frames.size()), bundled_texture_count);
    for (int slot = 0; slot < bundled_texture_count; slot++) {
        const texture_case &expected = bundled_textures[slot];
        bytes_out payload;
        payload.u16(slot + 1);
        const std::vector<uint8_t> digest = digest_of(expected.file);
        payload.raw(digest.data(), digest.size());
        payload.f32(expected.x).f32(expected.y).f32(expected.alpha).u32(expected.flags);
        EXPECT_EQ(frames[static_cast<size_t>(slot)].type, PACKET_TEXTURE_SETUP) << expected.file;
        EXPECT_EQ(frames[static_cast<size_t>(slot)].payload, payload.data) << expected.file;
        EXPECT_EQ(payload.data.size(), 38u);
    }
    // Progress is logged per texture as index/total; only the first and last lines are checked.
    EXPECT_TRUE(logged("Sending texure data: 1/26"));
    EXPECT_TRUE(logged("Sending texure data: 26/26"));
}

// Each group frame is the group number, one byte per member block id, a 0 byte, then the name. For
// Liquids that is 2, 6, 7, 0, "Liquids".
TEST_F(PaletteSendSteps, GroupsNumberedFromOneInCreationOrder) {
    EXPECT_EQ(texture_send_block_groups(session_, palette_), 1);
    const std::vector<frame> frames = take_frames();
    struct group_case {
        const char *name;
        std::vector<int> ids;
    };
    // Numbering follows the order the groups were created, not their names.
    const group_case groups[] = {{"Natural", {1, 2, 3, 4, 5, 8, 9, 10}},
                                 {"Liquids", {6, 7}},
                                 {"Special", {11, 26, 27}},
                                 {"Building", {20, 21, 22, 23, 24, 25}}};
    ASSERT_EQ(frames.size(), 4u);
    for (size_t index = 0; index < 4; index++) {
        bytes_out payload;
        payload.u8(static_cast<int>(index) + 1);
        for (int id : groups[index].ids)
            payload.u8(id);
        // The 0 byte ends the id list before the name.
        payload.u8(0).text(groups[index].name);
        EXPECT_EQ(frames[index].type, PACKET_GROUP_SETUP);
        EXPECT_EQ(frames[index].payload, payload.data) << groups[index].name;
    }
}

// Nineteen defined blocks plus the air frame give 20 frames. Each holds an id byte, six u16 face
// texture ids, a u32 flag word and the name.
TEST_F(PaletteSendSteps, AirFirstThenEveryDefinedBlock) {
    EXPECT_EQ(texture_send_blocks(session_, palette_), 1);
    const std::vector<frame> frames = take_frames();
    for (const frame &f : frames)
        EXPECT_EQ(f.type, PACKET_BLOCK_SETUP);
    ASSERT_EQ(frames.size(), 20u);

    // Air uses 255 both as its block id and for every face texture, with flags 0.
    bytes_out air;
    air.u8(255);
    for (int face = 0; face < 6; face++)
        air.u16(255);
    air.u32(0).text("air");
    EXPECT_EQ(frames[0].payload, air.data);

    // Block ids ascend and skip 12 to 19, so frames[index + 1] holds ids[index]; for example, id
    // 25 lands in frame 17.
    const std::vector<int> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23, 24, 25, 26, 27};
    for (size_t index = 0; index < ids.size(); index++)
        EXPECT_EQ(frames[index + 1].payload.at(0), ids[index]);

    // Faces in the order top, bottom, front, back, left, right.
    const int side = bundled_id("textures/grass_side.png");
    // Grass mixes textures: top 3, bottom 4, and texture 2 on all four sides.
    bytes_out grass;
    grass.u8(2)
        .u16(bundled_id("textures/grass_top.png"))
        .u16(bundled_id("textures/dirt.png"))
        .u16(side)
        .u16(side)
        .u16(side)
        .u16(side)
        .u32(BLOCK_FLAG_VISIBLE | BLOCK_FLAG_IMPASSIBLE)
        .text("grass");
    EXPECT_EQ(frames[2].payload, grass.data);

    struct block_case {
        size_t frame;
        int id;
        const char *texture;
        uint32_t flags;
        const char *name;
    };
    // Blocks with one texture on all six faces. Lava's flags are 1 | (2 << 3) = 17 and lamp's are
    // 3 | (3 << 3) = 27. The barrier reuses glass.png, texture 17, with only
    // BLOCK_FLAG_IMPASSIBLE.
    const block_case cases[] = {
        {1, 1, "textures/stone.png", 3, "stone"},
        {7, 7, "textures/lava.png", 1 | (2 << 3), "lava"},
        {17, 25, "textures/lamp.png", 3 | (3 << 3), "lamp"},
        {19, 27, "textures/glass.png", BLOCK_FLAG_IMPASSIBLE, "barrier"},
    };
    for (const block_case &c : cases) {
        bytes_out payload;
        payload.u8(c.id);
        for (int face = 0; face < 6; face++)
            payload.u16(bundled_id(c.texture));
        payload.u32(c.flags).text(c.name);
        EXPECT_EQ(frames[c.frame].payload, payload.data) << c.name;
    }
    // The log names the last block sent, id 27.
    EXPECT_TRUE(logged("Send block setup for #27"));
}

// The sky box frame has top, bottom and four side texture ids as u16, then one byte 1, 13 bytes in
// all. With the bundled order the ids are 24, 25 and 26, matching the log line.
TEST_F(PaletteSendSteps, SkyBoxFacesAndFlags) {
    EXPECT_EQ(texture_send_skybox_info(session_, palette_), 1);
    const std::vector<frame> frames = take_frames();
    ASSERT_EQ(frames.size(), 1u);
    const int top = bundled_id("textures/sky_top.png");
    const int bottom = bundled_id("textures/sky_bottom.png");
    const int side = bundled_id("textures/sky_side.png");
    bytes_out payload;
    payload.u16(top).u16(bottom).u16(side).u16(side).u16(side).u16(side).u8(1);
    EXPECT_EQ(frames[0].type, PACKET_SKY_BOX);
    EXPECT_EQ(frames[0].payload, payload.data);
    EXPECT_EQ(payload.data.size(), 13u);
    EXPECT_TRUE(logged("Send Skybox packet 24 25 26 26 26 26 1"));
}

// The one-argument forms read the palette from session_->map and must produce the same 51 frames
// (26 + 4 + 20 + 1) as passing palette_ directly.
TEST_F(PaletteSendSteps, SessionFormsDescribeTheMapsPalette) {
    texture_send_texture_info(session_, palette_);
    texture_send_block_groups(session_, palette_);
    texture_send_blocks(session_, palette_);
    texture_send_skybox_info(session_, palette_);
    // take_frames empties the output, so the next batch is counted from zero.
    const std::vector<frame> expected = take_frames();
    ASSERT_EQ(expected.size(), 26u + 4u + 20u + 1u);

    EXPECT_EQ(texture_send_texture_info(session_), 1);
    EXPECT_EQ(texture_send_block_groups(session_), 1);
    EXPECT_EQ(texture_send_blocks(session_), 1);
    EXPECT_EQ(texture_send_skybox_info(session_), 1);
    const std::vector<frame> through_map = take_frames();
    ASSERT_EQ(through_map.size(), expected.size());
    for (size_t index = 0; index < expected.size(); index++) {
        EXPECT_EQ(through_map[index].type, expected[index].type);
        EXPECT_EQ(through_map[index].payload, expected[index].payload);
    }

    // No map, or a map without palette: nothing to describe.
    map_->palette = nullptr;
    // With map_->palette null these calls return 0.
    EXPECT_EQ(texture_send_texture_info(session_), 0);
    EXPECT_EQ(texture_send_blocks(session_), 0);
    // Clearing the map also gives 0, and output_length stays 0 across all four calls.
    session_->map = nullptr;
    EXPECT_EQ(texture_send_block_groups(session_), 0);
    EXPECT_EQ(texture_send_skybox_info(session_), 0);
    EXPECT_EQ(session_->output_length, 0);
}

// Marking PACKET_SKY_BOX unavailable for slot 1 drops only that frame. The sky box call still
// returns 1, and every other frame matches a session without the restriction.
TEST_F(PaletteSendSteps, ClientWithoutSkyBoxGetsEverythingElse) {
    user_struct *full = packet_test::session_open(2, MODE_CONNECTED);
    packet_set_unavailable(session_->sendable, PACKET_SKY_BOX);
    for (user_struct *target : {session_, full}) {
        EXPECT_EQ(texture_send_texture_info(target, palette_), 1);
        EXPECT_EQ(texture_send_block_groups(target, palette_), 1);
        EXPECT_EQ(texture_send_blocks(target, palette_), 1);
        EXPECT_EQ(texture_send_skybox_info(target, palette_), 1);
    }
    const std::vector<frame> lacking = session_frames(session_);
    std::vector<frame> everything = session_frames(full);
    ASSERT_EQ(frames_of_type(everything, PACKET_SKY_BOX).size(), 1u);
    EXPECT_EQ(frames_of_type(lacking, PACKET_SKY_BOX).size(), 0u);
    // The sky box is the last frame of the four steps, so popping it lines up both lists.
    ASSERT_EQ(everything.back().type, PACKET_SKY_BOX);
    everything.pop_back();
    ASSERT_EQ(lacking.size(), everything.size());
    for (size_t index = 0; index < lacking.size(); index++) {
        EXPECT_EQ(lacking[index].type, everything[index].type);
        EXPECT_EQ(lacking[index].payload, everything[index].payload);
    }
    // The skipped packet is logged once, for the one session that cannot take it.
    EXPECT_EQ(log_count("Packet PACKET_SKY_BOX not to be sent."), 1);
}

using PaletteSendSmall = PaletteFixture;

// A palette with one texture, one block and no groups or sky box yields three frames: texture
// setup, air, then block 3. The group and sky box steps still return 1 but send nothing.
TEST_F(PaletteSendSmall, OneBlockNoSkyBox) {
    texture("p/t.png");
    // Block 3 is named thing, and all its faces use p/t.png, which becomes texture 1.
    write("p/blocks.txt", "[block:3.thing]\ntexture = p/t.png\n");
    palette_struct *palette = texture_palette_load("p");
    ASSERT_NE(palette, nullptr);
    user_struct *session = packet_test::session_open(1, MODE_CONNECTED);
    EXPECT_EQ(texture_send_texture_info(session, palette), 1);
    EXPECT_EQ(texture_send_block_groups(session, palette), 1);
    EXPECT_EQ(texture_send_blocks(session, palette), 1);
    EXPECT_EQ(texture_send_skybox_info(session, palette), 1);
    const std::vector<frame> frames = session_frames(session);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, PACKET_TEXTURE_SETUP);
    EXPECT_EQ(frames[1].type, PACKET_BLOCK_SETUP);
    EXPECT_EQ(frames[1].payload.at(0), 255);
    EXPECT_EQ(frames[2].type, PACKET_BLOCK_SETUP);
    bytes_out thing;
    // Id 3, texture 1 on all six faces, flags 0, then the name.
    thing.u8(3).u16(1).u16(1).u16(1).u16(1).u16(1).u16(1).u32(0).text("thing");
    EXPECT_EQ(frames[2].payload, thing.data);
    EXPECT_FALSE(logged("Send Skybox packet"));
    packet_test::session_close(session);
}

// Each step returns 0 for a null palette and queues nothing.
TEST_F(PaletteSendSmall, NoPaletteSendsNothing) {
    user_struct *session = packet_test::session_open(1, MODE_CONNECTED);
    EXPECT_EQ(texture_send_texture_info(session, nullptr), 0);
    EXPECT_EQ(texture_send_block_groups(session, nullptr), 0);
    EXPECT_EQ(texture_send_blocks(session, nullptr), 0);
    EXPECT_EQ(texture_send_skybox_info(session, nullptr), 0);
    EXPECT_EQ(session->output_length, 0);
    packet_test::session_close(session);
}

using PaletteSendSkin = PaletteSendFixture;

// A skin change frame is the player id byte followed by the skin's u16 texture id. "ROBOT"
// resolves to skin_robot.png, id 22.
TEST_F(PaletteSendSkin, SkinChangeSendsTheSkinsTexture) {
    const int robot = bundled_id("textures/skin_robot.png");
    EXPECT_EQ(texture_skin_change(session_, 7, "ROBOT"), 1);
    std::vector<frame> frames = take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_PLAYER_PROPERTIES);
    EXPECT_EQ(frames[0].payload, bytes_out().u8(7).u16(robot).data);

    // Slot 0 is the client's default skin on texture slot 0.
    EXPECT_EQ(texture_skin_change(session_, palette_, "default.map", 9, "client default"), 1);
    frames = take_frames();
    ASSERT_EQ(frames.size(), 1u);
    // Player 9 is given texture id 1.
    EXPECT_EQ(frames[0].payload, bytes_out().u8(9).u16(1).data);

    // An unknown name returns -1, sends nothing and logs the name together with the map's file
    // name.
    EXPECT_EQ(texture_skin_change(session_, 7, "nobody"), -1);
    EXPECT_EQ(session_->output_length, 0);
    EXPECT_TRUE(logged("texture_skin_change: skin nobody not found for map default.map"));
    // Empty and null names also give -1.
    EXPECT_EQ(texture_skin_change(session_, 7, ""), -1);
    EXPECT_EQ(texture_skin_change(session_, 7, nullptr), -1);
    session_->map = nullptr;
    // Without a map the call returns 0 and sends nothing.
    EXPECT_EQ(texture_skin_change(session_, 7, "robot"), 0);
    EXPECT_EQ(session_->output_length, 0);
}

// The broadcast reaches connected sessions on the given map other than the excluded one. Here
// slots 1 and 5 receive it; slot 2 (excluded), slot 3 (switching map) and slot 4 (other map) get
// nothing.
TEST_F(PaletteSendSkin, BroadcastReachesPlayersInTheGameOnTheMap) {
    const int explorer = bundled_id("textures/skin_explorer.png");
    map_struct *other = new map_struct{};
    other->palette = palette_;
    user_struct *excluded = packet_test::session_open(2, MODE_CONNECTED);
    user_struct *loading = packet_test::session_open(3, MODE_SWITCHING_MAP);
    user_struct *elsewhere = packet_test::session_open(4, MODE_CONNECTED);
    user_struct *second = packet_test::session_open(5, MODE_CONNECTED);
    excluded->map = map_;
    loading->map = map_;
    elsewhere->map = other;
    second->map = map_;

    EXPECT_EQ(texture_skin_change_broadcast(map_, excluded, 2, "explorer"), 1);
    const std::vector<uint8_t> expected = bytes_out().u8(2).u16(explorer).data;
    for (user_struct *target : {session_, second}) {
        const std::vector<frame> frames = session_frames(target);
        ASSERT_EQ(frames.size(), 1u) << target->index;
        EXPECT_EQ(frames[0].type, PACKET_PLAYER_PROPERTIES);
        EXPECT_EQ(frames[0].payload, expected);
    }
    for (user_struct *target : {excluded, loading, elsewhere})
        EXPECT_EQ(target->output_length, 0) << target->index;

    // Outputs are cleared so the failing calls below can be shown to send nothing.
    session_->output_length = 0;
    second->output_length = 0;
    // An unknown skin returns -1, and a null map returns 0.
    EXPECT_EQ(texture_skin_change_broadcast(map_, excluded, 2, "ghost"), -1);
    EXPECT_EQ(texture_skin_change_broadcast(nullptr, excluded, 2, "explorer"), 0);
    for (user_struct *target : {session_, excluded, loading, elsewhere, second})
        EXPECT_EQ(target->output_length, 0) << target->index;
    // The message names default.map, the file of the map passed in.
    EXPECT_TRUE(logged("texture_skin_change: skin ghost not found for map default.map"));
    // The test owns other, while map_ is deleted in TearDown.
    delete other;
}

} // namespace
