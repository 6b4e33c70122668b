// The lookup box: lists another player's saved areas; the chosen one is loaded into the plot
// the area notice was about, which that player then holds.
//
// Only a player whose rank may reload areas gets here, and only for a plot whose owner is not
// online; both are checked again when the choice arrives, since the client may send it at any
// time.
#include "menus/menu_lookup_box.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user_record.h"
#include "world/map.h"

namespace {

constexpr int ANSWER_CHOOSE = 1;
constexpr int VALUE_FIRST_AREA = 10;
constexpr const char *BOX_TITLE = "Load Area";

// 1 when the session may load another player's area into plot `area` of `map` now: its rank may
// reload areas, it is on that area map, the plot exists and its owner is not online.
int menu_lookup_allowed(user_struct *session, const map_struct *map, int area) {
    if (session == nullptr || session->map == nullptr || session->map != map ||
        session->rank_entry == nullptr || !rank_menu_allowed(session->rank_entry, "area_reload") ||
        !area_usable(map, area))
        return 0;
    return area_owner_session(&map->areas[area]) == nullptr ? 1 : 0;
}

int menu_lookup_box_draw(user_struct *session, const d_menu_lookup_box *d) {
    (void)menu_draw_frame(session, 60, d->count + 4, MENU_STYLE, "Select an area");
    for (int k = 0; k < d->count; k++)
        (void)packet_send(
            session, packet_menu_link(k + 2, 1, k + 2, ANSWER_CHOOSE, k + VALUE_FIRST_AREA, 0, d->names[k]));
    return 1;
}

int menu_lookup_box_open(user_struct *session, int name, int value, int area, const char *player_name) {
    log_printf(session, LOG_DEBUG, "menu_lookup_box");
    map_struct *map = session->map;
    if (!menu_lookup_allowed(session, map, area)) {
        log_printf(session, LOG_WARNING, "menu_lookup_box: refused for area %i: not allowed", area);
        return 0;
    }
    int uid = 0;
    auto record = std::make_unique<user_struct>();
    if (player_name == nullptr || !user_id_by_name(map, player_name, &uid) ||
        user_record_load(record.get(), uid) != 1 || record->name[0] == '\0') {
        return menu_dialog(session, MENU_OPEN, BOX_TITLE, "I don't know who that is!", "OK");
    }
    char directory[AREA_FILE_SIZE];
    std::vector<std::string> names;
    if (area_directory_make(map, directory, sizeof directory, uid)) {
        log_printf(session, LOG_DEBUG, "area list path [%s]", directory);
        names = menu_area_saved_list(directory);
    }
    if (names.empty())
        return menu_dialog(session, MENU_OPEN, BOX_TITLE, "That user doesn't have any maps for some reason.",
                           "OK");
    auto *d = static_cast<d_menu_lookup_box *>(
        menu_stack_push_init(session, menu_lookup_box, nullptr, sizeof(d_menu_lookup_box)));
    if (d == nullptr)
        return 0;
    d->uid = uid;
    _strncpy(d->player_name, record->name, sizeof d->player_name);
    d->name = name;
    d->value = value;
    d->area = area;
    d->map_id = map->id;
    d->count = static_cast<int32_t>(names.size());
    for (size_t k = 0; k < names.size(); k++)
        _strncpy(d->names[k], names[k].c_str(), MENU_AREA_NAME_SIZE);
    return menu_lookup_box_draw(session, d);
}

void menu_lookup_box_answer(user_struct *session, d_menu_lookup_box *d) {
    menu_response_struct r = menu_response_get(session);
    int k = r.value - VALUE_FIRST_AREA;
    if (r.name != ANSWER_CHOOSE || r.value < VALUE_FIRST_AREA || k >= d->count) {
        (void)menu_stack_pop(session);
        return;
    }
    // Everything the load needs, taken before the box (and its memory) goes.
    map_struct *map = map_by_slot(d->map_id);
    const int area = d->area, uid = d->uid;
    const std::string player = d->player_name, chosen = d->names[k];
    (void)menu_stack_pop(session);
    if (!menu_lookup_allowed(session, map, area)) {
        log_printf(session, LOG_WARNING, "menu_lookup_box: loading into area %i refused: not allowed", area);
        return;
    }
    if (area_for_uid(map, uid) >= 0) {
        char text[96];
        snprintf(text, sizeof text, "%s's area is already loaded.", player.c_str());
        (void)menu_dialog(session, MENU_OPEN, BOX_TITLE, text, "OK");
        return;
    }
    area_struct &plot = map->areas[area];
    area_save(map, area);
    if (plot.modified) {
        // Its holder's changes could not be written; replacing the plot would lose them.
        (void)menu_dialog(session, MENU_OPEN, BOX_TITLE, "The area could not be saved.  Try again later.",
                          "OK");
        return;
    }
    for (user_struct *&entry : plot.invited)
        entry = nullptr;
    plot.owner_uid = 0;
    plot.owner_name[0] = '\0';
    plot.area_file[0] = '\0';
    plot.loaded_time = 0;
    plot.owner_uid = uid;
    log_printf(session, LOG_DEBUG, "Selected area %d, %s", k, chosen.c_str());
    area_load_for(map, area, uid, player.c_str(), session, chosen.c_str());
    (void)area_list_save(map);
}

} // namespace

int menu_lookup_box(user_struct *session, int action, int name, int value, int area,
                    const char *player_name) {
    if (action == MENU_OPEN)
        return menu_lookup_box_open(session, name, value, area, player_name);
    auto *d = static_cast<d_menu_lookup_box *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return action == MENU_ANSWER || action == MENU_REDRAW ? 0 : 1;
    if (action == MENU_REDRAW)
        return menu_lookup_box_draw(session, d);
    if (action == MENU_ANSWER)
        menu_lookup_box_answer(session, d);
    return 1;
}

int menu_lookup_box(user_struct *session, int action) {
    return menu_lookup_box(session, action, 0, 0, -1, nullptr);
}
