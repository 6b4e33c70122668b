// The skin manager.
#include "menus/menu_skin.h"

#include <algorithm>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_stack.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

namespace {

constexpr int SKIN_MENU_WIDTH = 60;
constexpr int SKIN_MENU_HEIGHT = 20;
constexpr int SKIN_FIRST_ID = 3;  // the radio buttons take ids from here ...
constexpr int SKIN_FIRST_ROW = 4; // ... and rows from here, counting up together
constexpr int SKIN_RADIO_X = 3;
constexpr int SKIN_STATE_CURRENT = 3; // radio state of the skin worn
constexpr int SKIN_STATE_OTHER = 2;
constexpr int SKIN_PAGE_BACK = 1; // value of "[ previous ]"
constexpr int SKIN_PAGE_ON = 2;   // value of "[ next ]"
// The four bytes after the texture number of the preview.
constexpr uint8_t SKIN_PREVIEW_BYTES[4] = {0, 128, 64, 255};

// The palette of the session's map, or nullptr.
palette_struct *skin_palette(const user_struct *session) {
    return session->map != nullptr ? session->map->palette : nullptr;
}

// The skin in `slot` when the palette defines it, else nullptr.
const skin_struct *skin_defined(const palette_struct *palette, int slot) {
    if (palette == nullptr || slot < 0 || slot >= SKIN_MAX)
        return nullptr;
    const skin_struct *skin = &palette->skins[static_cast<size_t>(slot)];
    return skin->name[0] != '\0' ? skin : nullptr;
}

// The texture number a skin stands for on the wire; -1 for a skin without a texture.
int skin_texture_number(const skin_struct *skin) {
    return skin->texture != nullptr ? skin->texture->id : -1;
}

// Slot 0 is worn when the player has no skin; any other slot when its texture is the one worn.
bool skin_is_current(const user_struct *session, int slot, const skin_struct *skin) {
    if (slot == 0)
        return session->skin_id == 0 || session->skin_id == -1;
    return session->skin_id != 0 && skin_texture_number(skin) == session->skin_id;
}

int skin_manager_draw(user_struct *session, const d_menu_skin_manager *d) {
    (void)menu_draw_frame(session, SKIN_MENU_WIDTH, SKIN_MENU_HEIGHT, MENU_STYLE, "Skin Manager");
    (void)packet_send(session, packet_menu_text(2, 255, 2, "Pick a skin from the list"));
    const palette_struct *palette = skin_palette(session);
    int id = SKIN_FIRST_ID;
    int row = SKIN_FIRST_ROW;
    int count = std::clamp(static_cast<int>(d->count), 0, SKIN_MAX);
    int first = std::max(static_cast<int>(d->first), 0);
    for (int position = first; position < count && position < first + MENU_SKIN_PAGE; position++) {
        int slot = d->skin[static_cast<size_t>(position)];
        // The palette may have been reloaded since the list was made.
        const skin_struct *skin = skin_defined(palette, slot);
        if (skin == nullptr)
            continue;
        int state = skin_is_current(session, slot, skin) ? SKIN_STATE_CURRENT : SKIN_STATE_OTHER;
        (void)packet_send(session, packet_menu_radio(id, SKIN_RADIO_X, row, MENU_SKIN_NAME_CHOICE, slot, state,
                                                     skin->name));
        id++;
        row++;
    }
    // A skin id of -1 means none as well: there is nothing to preview then.
    if (session->skin_name[0] != '\0' && session->skin_id > 0) {
        if (!packet_is_sendable(PACKET_PLAYER_PROPERTIES, session->sendable))
            (void)packet_send(session,
                              packet_menu_text(id, 255, 1, "\x1b\x0bYou must upgrade your client to see skins!"));
        else if (!packet_is_sendable(PACKET_MENU_TEXTURE, session->sendable))
            (void)packet_send(session,
                              packet_menu_text(id, 255, 1, "\x1b\x0bUpgrade your client to preview skins!"));
        else
            (void)packet_send(session, packet_menu_texture(id, 40, 5, 15, 15, session->skin_id, SKIN_PREVIEW_BYTES));
    } else {
        (void)packet_send(session, packet_menu_text(id, 30, 5, "\x1b\x01No preview available"));
    }
    id++;
    if (count >= MENU_SKIN_PAGING_FROM) {
        (void)packet_send(session, packet_menu_link(id, 34, 19, MENU_SKIN_NAME_PAGE, SKIN_PAGE_ON, 0, "[ next ]"));
        (void)packet_send(session,
                          packet_menu_link(id + 1, 12, 19, MENU_SKIN_NAME_PAGE, SKIN_PAGE_BACK, 0, "[ previous ]"));
    }
    return 1;
}

// Tells the other players in the game on the session's map which skin it wears now.
void skin_announce(user_struct *session, int texture) {
    // Without a map there is nobody to tell (a null map would mean every map).
    if (session->map != nullptr)
        (void)packet_broadcast(session->map, MODE_CONNECTED, session,
                               packet_player_properties(session->index, texture));
}

// Applies the choice of skin slot `slot`; nothing for a slot the palette does not define.
void skin_choose(user_struct *session, int slot) {
    if (slot == 0) {
        session->skin_id = 0;
        session->skin_name[0] = '\0';
        skin_announce(session, -1);
        return;
    }
    if (slot < 1 || slot >= SKIN_MAX)
        return;
    const skin_struct *skin = skin_defined(skin_palette(session), slot);
    if (skin == nullptr || skin_texture_number(skin) < 0) {
        log_printf(session, LOG_DEBUG, "menu_skin_manager: skin %i is not defined", slot);
        return;
    }
    _strncpy(session->skin_name, skin->name, sizeof session->skin_name);
    session->skin_id = skin_texture_number(skin);
    skin_announce(session, session->skin_id);
}

} // namespace

int menu_skin_manager(user_struct *session, int action) {
    if (session == nullptr)
        return 0;
    if (action == MENU_OPEN) {
        auto *d = static_cast<d_menu_skin_manager *>(
            menu_stack_push_init(session, menu_skin_manager, nullptr, sizeof(d_menu_skin_manager)));
        if (d == nullptr)
            return 0;
        const palette_struct *palette = skin_palette(session);
        d->count = 0;
        d->first = 0;
        for (int slot = 0; slot < SKIN_MAX; slot++) {
            if (skin_defined(palette, slot) != nullptr)
                d->skin[static_cast<size_t>(d->count++)] = static_cast<uint8_t>(slot);
        }
        return skin_manager_draw(session, d);
    }
    if (action != MENU_ANSWER && action != MENU_REDRAW)
        return 1;
    auto *d = static_cast<d_menu_skin_manager *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return 0;
    if (action == MENU_REDRAW)
        return skin_manager_draw(session, d);

    menu_response_struct response = menu_response_get(session);
    if (response.name == MENU_SKIN_NAME_PAGE) {
        if (response.value == SKIN_PAGE_BACK && d->first > 0)
            d->first = std::max(d->first - MENU_SKIN_PAGE, 0);
        else if (response.value == SKIN_PAGE_ON && d->first < d->count - MENU_SKIN_PAGE)
            d->first += MENU_SKIN_PAGE;
        return skin_manager_draw(session, d);
    }
    if (response.name == MENU_SKIN_NAME_CHOICE) {
        skin_choose(session, response.value);
        return skin_manager_draw(session, d);
    }
    (void)menu_stack_pop(session);
    return 1;
}
