// The area index: the plots of the player's area map that have an owner, two to a row; a click
// puts the player above the middle of that plot.
#include "core/log.h"
#include "menus/menu_area.h"
#include "menus/menu_stack.h"
#include "plots/area.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

namespace {

constexpr int ANSWER_GO = 1;
constexpr int INDEX_FIRST_ROW = 2, INDEX_LAST_ROW = 14;

int menu_area_list_draw(user_struct *session) {
    (void)menu_draw_frame(session, 78, 20, MENU_STYLE, "Area Index");
    map_struct *map = session->map;
    int id = 2;
    for (int row = INDEX_FIRST_ROW; row <= INDEX_LAST_ROW; row++) {
        const int indexes[2] = {2 * row - 4, 2 * row - 3};
        const int columns[2] = {1, 40};
        for (int k = 0; k < 2; k++) {
            int index = indexes[k];
            if (!area_usable(map, index) || area_is_reserved(map, index))
                continue;
            (void)packet_send(session, packet_menu_link(id++, columns[k], row, ANSWER_GO, index, 0,
                                                        map->areas[index].owner_name));
        }
    }
    return 1;
}

} // namespace

int menu_area_list(user_struct *session, int action) {
    if (action == MENU_OPEN) {
        if (!menu_stack_push(session, menu_area_list))
            return 0;
        return menu_area_list_draw(session);
    }
    if (action == MENU_REDRAW)
        return menu_area_list_draw(session);
    if (action != MENU_ANSWER)
        return 1;
    menu_response_struct r = menu_response_get(session);
    log_printf(session, LOG_DEBUG, "area_list menu response bytes=%i, menu=%i, name=%i, value=%i, flags=%i",
               session->menu_response_length, r.menu, r.name, r.value, r.flags);
    (void)menu_stack_pop(session);
    // area_player_locate ignores a plot the map does not have.
    if (r.name == ANSWER_GO)
        area_player_locate(session, r.value);
    return 1;
}
