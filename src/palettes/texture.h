// Block palettes: palette directories with their blocks.txt and texture files.
//
// A palette is a directory holding "blocks.txt", which names texture image files (paths relative
// to the server's directory) and defines blocks 1..254, block groups, player skins and the sky
// box. Loaded palettes live in the fixed table `block_palette`; every texture file is also
// registered for delivery to clients (palettes/request.h). Main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "core/sha1.h"

struct map_struct;
struct user_struct;

constexpr int PALETTE_MAX = 16;             // entries of block_palette
constexpr int PALETTE_NAME_SIZE = 256;      // directory name, at most 255 characters
constexpr int TEXTURE_MAX = 4096;           // texture slots per palette; slot k has id k + 1
constexpr int TEXTURE_FILE_NAME_SIZE = 256; // path of a texture file
constexpr int BLOCK_MAX = 256;              // block entries per palette, indexed by block id
constexpr int BLOCK_ID_FIRST = 1;           // lowest block id a palette file may define
constexpr int BLOCK_ID_LAST = 254;          // highest block id a palette file may define
constexpr int BLOCK_AIR = 255;              // the empty cell; always named "air"
constexpr int BLOCK_NAME_SIZE = 64;         // block, group and skin names: at most 63 characters
constexpr int BLOCK_MIN_RANK_SIZE = 32;     // rank name: at most 31 characters
constexpr int BLOCK_GROUP_MAX = 255;        // groups per palette
constexpr int BLOCK_GROUP_BLOCKS_MAX = 255; // members per group
constexpr int BLOCK_GROUP_IDS_SIZE = 260;   // member ids, one byte each, then a zero byte
constexpr int SKIN_MAX = 255;               // skin slots per palette; slot 0 is "Client Default"
constexpr int BLOCKS_LINE_MAX = 255;        // characters of one blocks.txt line
constexpr int BLOCKS_CHAINLOAD_MAX = 64;    // chainloads per palette load (stops loops)

constexpr uint32_t BLOCK_FLAG_VISIBLE = 1;
constexpr uint32_t BLOCK_FLAG_IMPASSIBLE = 2;
constexpr uint32_t BLOCK_FLAG_REVERSE = 4;
constexpr int BLOCK_LIGHT_SHIFT = 3; // light level 0..3 lives in bits 3..4 (level x 8)
constexpr int BLOCK_LIGHT_MAX = 3;

constexpr float TEXTURE_PROPERTY_XY_DEFAULT = -1.0f;
constexpr int32_t TEXTURE_PROPERTY_FLAGS_DEFAULT = 3;
constexpr int32_t SKYBOX_FLAGS_DEFAULT = 1;

// One texture file. The four properties go to the client unchanged.
struct texture_struct {
    int32_t id;                               // slot number + 1, fixed
    char file_name[TEXTURE_FILE_NAME_SIZE];   // as written in blocks.txt; empty = free slot
    uint8_t sha1[SHA1_SIZE];                  // digest of the file at load time
    float texture_property_x;                 // default -1.0
    float texture_property_y;                 // default -1.0
    float texture_property_alpha;             // 0.0 block textures, 1.0 skin and sky box textures
    int32_t texture_property_flags;           // default 3
    int32_t use_count;                        // faces the texture was assigned to
};

// One block id.
struct block_struct {
    char name[BLOCK_NAME_SIZE];  // empty = undefined
    char group[BLOCK_NAME_SIZE]; // name of the block's group
    texture_struct *texture_top; // the six faces; default texture slot 0
    texture_struct *texture_bottom;
    texture_struct *texture_front;
    texture_struct *texture_back;
    texture_struct *texture_left;
    texture_struct *texture_right;
    uint32_t flags;               // BLOCK_FLAG_* and the light level << BLOCK_LIGHT_SHIFT
    uint8_t hidden;               // 1 = hidden
    uint8_t cuboidable;           // default 1
    uint8_t damage;               // a projectile of this block breaks what it hits
    float explosiveness;          // above 0: explodes when hit
    int32_t flow_depth;           // flow behaviour
    char min_rank[BLOCK_MIN_RANK_SIZE]; // lowest rank allowed to place the block
};

// A block group of the client's block chooser; numbered from 1 in creation order on the wire.
struct block_group_struct {
    char name[BLOCK_NAME_SIZE];
    uint8_t block_ids[BLOCK_GROUP_IDS_SIZE]; // members in the order added, then a zero byte
    int32_t block_count;
};

// A player skin; slot 0 ("Client Default") uses texture slot 0.
struct skin_struct {
    texture_struct *texture;
    char name[BLOCK_NAME_SIZE]; // empty = free slot
    uint8_t selectable;         // default 1
};

// One palette (entry of block_palette).
struct palette_struct {
    uint8_t in_use;                  // 1 once the palette has loaded completely
    char name[PALETTE_NAME_SIZE];    // directory name, compared without regard to case
    texture_struct textures[TEXTURE_MAX];
    block_struct blocks[BLOCK_MAX];  // 1..254 from the file, 255 "air", 0 never defined
    block_group_struct groups[BLOCK_GROUP_MAX];
    skin_struct skins[SKIN_MAX];
    texture_struct *skybox_top;      // sky box faces; nullptr when not given
    texture_struct *skybox_bottom;
    texture_struct *skybox_left;
    texture_struct *skybox_right;
    texture_struct *skybox_front;
    texture_struct *skybox_back;
    int32_t skybox_flags;            // default 1
    int32_t texture_count;           // slots 0..texture_count-1 are in use
    int32_t group_count;             // groups in use
};

// The palette table; entry 0 is the default palette. Owned by the main thread.
extern std::array<palette_struct, PALETTE_MAX> block_palette;
// The texture the texture_property_* keys change: the one most recently created by a block
// section's "texture" key (slot 0 of the palette being loaded at the start of a load).
extern texture_struct *current_new_texture;

// Loads or reloads the palette in directory `name` (a plain directory name below the server's
// directory); the loaded entry, or nullptr (logged) when the table is full, the directory does
// not exist or the name is not a plain directory name. A damaged blocks.txt stops the server.
palette_struct *texture_palette_load(const char *name);
// Resets `palette` and parses "<name>/blocks.txt" into it; 1 when the palette is in use
// afterwards, 0 when the name is refused or the palette could not be loaded. Errors the palette
// cannot live with stop the server during start-up (after saving changed maps); once the server
// runs they are logged, the entry is left exactly as it was and the result is 0.
int block_initialize(palette_struct *palette, const char *name);
// 1 when `name` is a plain directory name (not empty, at most 255 characters, no '/' or '\\',
// not "." or ".."): palette names come from map files and must not reach other directories.
int texture_palette_name_valid(const char *name);
// Frees every entry of the palette table (configuration defaults, tests).
void texture_palette_table_clear();
// Number of palettes in use.
int texture_palette_count_active();
// The same count; used when going online.
int texture_active_palette_count();
// In-use palette with that name (any case), or nullptr.
palette_struct *texture_find_palette_struct_by_name(const char *name);
// The first free entry of the palette table, or nullptr.
palette_struct *texture_find_palette_empty();
// Entry `index` of the palette table when it is in use, else nullptr (entry 0 is the default).
palette_struct *texture_palette_by_index(int index);
// The palette's name (its directory name); "" for nullptr.
const char *texture_palette_name(const palette_struct *palette);
// Block id whose name matches (any case), searching ids 0..255 in order; 1 with a WARNING when
// none does.
int texture_block_by_description(palette_struct *palette, const char *name);
// Texture id of the first skin with that name (any case), or -1.
int skin_texture_find_id_by_name(palette_struct *palette, const char *name);
// The used texture slot with that file name (any case), else a new slot with skin/sky box
// defaults whose file is digested and registered for delivery; nullptr when the file cannot be
// read (the slot is then left free). No free slot stops the server.
texture_struct *texture_add_with_defaults(palette_struct *palette, const char *file_name);
// Adds block `block_id` to the group `group_name` (any case), creating the group when needed.
// 1 added; 0 when the group table is full (ERROR logged, the block joins no group). A group
// that already holds 255 blocks stops the server.
int add_block_group(palette_struct *palette, const char *group_name, int block_id);
// Resets a block texture's properties and reads x, y, alpha and flags from the blank-separated
// fields 2..5 of its file name (a final ".png" or ".jpg" dropped): "stone 0.5 0.5 1 7.png".
void texture_property_from_file_name(texture_struct *texture);
// 1 for "true", "on", "1", "yes"; 0 for "false", "off", "0", "no" (any case); anything else
// logs an ERROR and gives 0.
int true_false(const char *text);
// A palette that cannot be loaded whole: logs the ERROR; during start-up saves the changed maps
// and stops the server (status 1); once the server runs, abandons the load in progress
// (block_initialize then answers 0). Only called while block_initialize runs, or at start-up.
[[noreturn]] void texture_palette_stop(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Describing a palette to a client (texture_send.cpp) ---------------------------------
// The four steps of a palette description, in this order; each is queued through packet_send,
// so a client that did not select a type simply does not get those packets. The forms with a
// palette describe that palette; the session forms describe the palette of the session's map.
// 1 when described, 0 without a palette. Main thread.

// PACKET_TEXTURE_SETUP for every used texture slot: id, digest and the four properties.
int texture_send_texture_info(user_struct *session, const palette_struct *palette);
int texture_send_texture_info(user_struct *session);
// PACKET_GROUP_SETUP for every group in creation order, numbered from 1.
int texture_send_block_groups(user_struct *session, const palette_struct *palette);
int texture_send_block_groups(user_struct *session);
// PACKET_BLOCK_SETUP for air (255, texture 255 on every face, flags 0), then for every named
// block 0..254 with the ids of its six face textures.
int texture_send_blocks(user_struct *session, const palette_struct *palette);
int texture_send_blocks(user_struct *session);
// PACKET_SKY_BOX with the six face texture ids (0 for an unset face) and the flags, when at
// least one face is set; nothing otherwise.
int texture_send_skybox_info(user_struct *session, const palette_struct *palette);
int texture_send_skybox_info(user_struct *session);

// Index of the first used skin slot whose name matches (any case), or -1.
int texture_skin_find(const palette_struct *palette, const char *skin_name);
// Tells `session` that player `player_id` wears the skin `skin_name` of `palette`
// (PACKET_PLAYER_PROPERTIES with the skin's texture id). 1 sent, -1 the palette has no such
// skin (logged, nothing sent), 0 without a palette. `map_name` only names the map in the log.
int texture_skin_change(user_struct *session, const palette_struct *palette, const char *map_name, int player_id,
                        const char *skin_name);
// The same for the palette of the session's own map.
int texture_skin_change(user_struct *session, int player_id, const char *skin_name);
// Tells every session in the game (mode 3) on `map` except `excluded` that player
// `player_id` wears the skin `skin_name` of the map's palette. 1 sent, -1 no such skin
// (logged), 0 without a map or palette.
int texture_skin_change_broadcast(map_struct *map, user_struct *excluded, int player_id, const char *skin_name);
