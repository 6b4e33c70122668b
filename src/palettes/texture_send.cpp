// Describing a palette to a client: texture setups with digests, block groups, blocks and the
// sky box, and the skins other players wear.
#include <cstdio>
#include <strings.h>

#include "core/log.h"
#include "palettes/texture.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

namespace {

// The palette of the session's map, or nullptr.
const palette_struct *session_palette(const user_struct *session) {
    // A session without a map has no palette, so each session form of the describe calls then
    // answers 0.
    if (session == nullptr || session->map == nullptr)
        return nullptr;
    return session->map->palette;
}

// Texture ids start at 1 (slot k has id k + 1). Id 0 on the wire therefore always means no texture
// and never names a real slot.
int texture_wire_id(const texture_struct *texture) {
    return texture ? texture->id : 0;
}

// The texture id of a found skin (slot 0 without a texture uses texture slot 0: id 1).
int skin_texture_id(const palette_struct *palette, int skin) {
    // `skin` must be an index returned by texture_skin_find. A skin without a texture falls back
    // to the id of texture slot 0.
    const texture_struct *texture = palette->skins[skin].texture;
    return texture ? texture->id : palette->textures[0].id;
}

// The operator's console line for every skin sent.
void skin_change_notice(const char *skin_name, int texture_id) {
    // Written to standard output, not through log_printf, so it appears whatever the log level.
    printf("tscb: skin %s gets model %i\n", skin_name, texture_id);
}

} // namespace

int texture_send_texture_info(user_struct *session, const palette_struct *palette) {
    if (palette == nullptr)
        return 0;
    // Slots 0..count-1 are sent without checking file_name, relying on texture_count naming the
    // used prefix. The clamp keeps a bad count inside the array.
    const int count = palette->texture_count < TEXTURE_MAX ? palette->texture_count : TEXTURE_MAX;
    for (int slot = 0; slot < count; slot++) {
        const texture_struct &texture = palette->textures[slot];
        // The progress counter is 1-based: the third of ten slots logs "3/10".
        log_printf(session, LOG_DEBUG, "Sending texure data: %i/%i", slot + 1, count);
        (void)packet_send(session,
                          packet_texture_setup(texture.id, texture.sha1, texture.texture_property_x,
                                               texture.texture_property_y, texture.texture_property_alpha,
                                               static_cast<uint32_t>(texture.texture_property_flags)));
    }
    return 1;
}

int texture_send_block_groups(user_struct *session, const palette_struct *palette) {
    if (palette == nullptr)
        return 0;
    // Group `index` goes out as group number index + 1, so groups[0] is group 1 on the wire.
    const int count = palette->group_count < BLOCK_GROUP_MAX ? palette->group_count : BLOCK_GROUP_MAX;
    for (int index = 0; index < count; index++) {
        const block_group_struct &group = palette->groups[index];
        // The member count is clamped to 0..255, so packet_group_setup never reads past the
        // members; a count of 300 would send 255.
        int members = group.block_count;
        if (members < 0)
            members = 0;
        if (members > BLOCK_GROUP_BLOCKS_MAX)
            members = BLOCK_GROUP_BLOCKS_MAX;
        (void)packet_send(session, packet_group_setup(index + 1, group.block_ids,
                                                      static_cast<size_t>(members), group.name));
    }
    return 1;
}

int texture_send_blocks(user_struct *session, const palette_struct *palette) {
    if (palette == nullptr)
        return 0;
    // Air is always described first with fixed values, whatever the palette holds at id 255.
    static const int air_faces[6] = {BLOCK_AIR, BLOCK_AIR, BLOCK_AIR, BLOCK_AIR, BLOCK_AIR, BLOCK_AIR};
    (void)packet_send(session, packet_block_setup(BLOCK_AIR, air_faces, 0, "air"));
    // The loop stops below BLOCK_AIR, so the palette's own entry 255 is never sent and air goes
    // out only once.
    for (int id = 0; id < BLOCK_AIR; id++) {
        const block_struct &block = palette->blocks[id];
        if (block.name[0] == '\0')
            continue;
        log_printf(session, LOG_DEBUG, "Send block setup for #%i", id);
        const int faces[6] = {texture_wire_id(block.texture_top),   texture_wire_id(block.texture_bottom),
                              texture_wire_id(block.texture_front), texture_wire_id(block.texture_back),
                              texture_wire_id(block.texture_left),  texture_wire_id(block.texture_right)};
        (void)packet_send(session, packet_block_setup(id, faces, block.flags, block.name));
    }
    return 1;
}

int texture_send_skybox_info(user_struct *session, const palette_struct *palette) {
    if (palette == nullptr)
        return 0;
    // The packet's face order is top, bottom, left, right, front, back, which differs from the
    // block setup order of front, back, left, right.
    const texture_struct *faces[6] = {palette->skybox_top,   palette->skybox_bottom, palette->skybox_left,
                                      palette->skybox_right, palette->skybox_front,  palette->skybox_back};
    int ids[6];
    int any = 0;
    for (int face = 0; face < 6; face++) {
        ids[face] = texture_wire_id(faces[face]);
        if (faces[face] != nullptr)
            any = 1;
    }
    // With no face set, nothing is sent and 1 is still returned. With only the top face set to id
    // 5, the packet carries {5, 0, 0, 0, 0, 0}.
    if (!any)
        return 1;
    (void)packet_send(session, packet_sky_box(ids, palette->skybox_flags));
    log_printf(session, LOG_DEBUG, "Send Skybox packet %i %i %i %i %i %i %i", ids[0], ids[1], ids[2], ids[3],
               ids[4], ids[5], palette->skybox_flags);
    return 1;
}

int texture_send_texture_info(user_struct *session) {
    return texture_send_texture_info(session, session_palette(session));
}
int texture_send_block_groups(user_struct *session) {
    return texture_send_block_groups(session, session_palette(session));
}
int texture_send_blocks(user_struct *session) {
    return texture_send_blocks(session, session_palette(session));
}
int texture_send_skybox_info(user_struct *session) {
    return texture_send_skybox_info(session, session_palette(session));
}

// Free slots are skipped, so an empty skin name never matches one; the lowest matching slot index
// is returned.
int texture_skin_find(const palette_struct *palette, const char *skin_name) {
    if (palette == nullptr || skin_name == nullptr)
        return -1;
    for (int skin = 0; skin < SKIN_MAX; skin++) {
        const char *name = palette->skins[skin].name;
        if (name[0] != '\0' && strcasecmp(name, skin_name) == 0)
            return skin;
    }
    return -1;
}

int texture_skin_change(user_struct *session, const palette_struct *palette, const char *map_name,
                        int player_id, const char *skin_name) {
    if (palette == nullptr)
        return 0;
    // When the skin is missing, nothing is sent and nothing is printed; the map name appears only
    // in the DEBUG line.
    const int skin = texture_skin_find(palette, skin_name);
    if (skin < 0) {
        log_printf(session, LOG_DEBUG, "texture_skin_change: skin %s not found for map %s",
                   skin_name ? skin_name : "", map_name ? map_name : "");
        return -1;
    }
    const int texture_id = skin_texture_id(palette, skin);
    (void)packet_send(session, packet_player_properties(player_id, texture_id));
    skin_change_notice(skin_name, texture_id);
    return 1;
}

int texture_skin_change(user_struct *session, int player_id, const char *skin_name) {
    if (session == nullptr || session->map == nullptr)
        return 0;
    // The map's file name labels the log line when the skin is missing.
    return texture_skin_change(session, session->map->palette, session->map->file, player_id, skin_name);
}

int texture_skin_change_broadcast(map_struct *map, user_struct *excluded, int player_id,
                                  const char *skin_name) {
    if (map == nullptr || map->palette == nullptr)
        return 0;
    const palette_struct *palette = map->palette;
    // The skin is looked up once in the map's palette, so every receiver gets the same texture id.
    const int skin = texture_skin_find(palette, skin_name);
    if (skin < 0) {
        log_printf(nullptr, LOG_DEBUG, "texture_skin_change: skin %s not found for map %s",
                   skin_name ? skin_name : "", map->file);
        return -1;
    }
    const int texture_id = skin_texture_id(palette, skin);
    (void)packet_broadcast(map, MODE_CONNECTED, excluded, packet_player_properties(player_id, texture_id));
    skin_change_notice(skin_name, texture_id);
    return 1;
}
