// The server menu: who is online, who was, the player's own settings and the maps.
#include "menus/menu_area.h"
#include "menus/menu_connected_players.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "commands/command.h"
#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_edit_box.h"
#include "menus/menu_server_config.h"
#include "menus/menu_skin.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "server/event.h"
#include "server/packet.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"

namespace {

// The server menu's frame is 80 columns by 24 rows, handed to menu_draw_frame on every draw.
constexpr int PLAYERS_WIDTH = 80;
constexpr int PLAYERS_HEIGHT = 24;
constexpr int PLAYERS_COLUMN_WIDTH = 26; // On Now: three columns of this width ...
constexpr int PLAYERS_COLUMNS = 3;
constexpr int PLAYERS_FIRST_ROW = 4; // ... from this row
// On Now entry e gets element id 20 + e. That keeps player entries clear of the respawn link (id
// 2), the tab buttons (ids 3 to 9 at most) and the two empty-list texts (ids 10 and 11).
constexpr int PLAYERS_FIRST_ID = 20;
constexpr int MENU_FROM_EDITOR = 255; // `menu` of an answer handed back by a child dialog

// The `name` of the server menu's elements.
enum players_name {
    NAME_TAB = 0,     // the tab buttons and the respawn link
    NAME_PLAYER = 1,  // a player of On Now (value = entry)
    NAME_SETTING = 4, // a My Settings link (value below)
    NAME_MAP = 5,     // a map of the Maps tab (value = map slot)
    NAME_SERVER = 6,  // reload (value 0) and shutdown (value 1)
    NAME_REFRESH = 8, // redraw requests
};

// The `value` of NAME_TAB answers that are not views.
enum players_tab_action {
    TAB_RESPAWN = 1,
    TAB_SERVER_CONFIG = 6,
    TAB_MY_AREAS = 7,
    TAB_AREA_INDEX = 8,
};

// The `value` of the My Settings links.
enum players_setting {
    SETTING_NICKNAME = 1,
    SETTING_NICKNAME_RESET = 2,
    SETTING_COLOR = 3,
    SETTING_RAINBOW = 4,
    SETTING_SKIN = 5,
    SETTING_NICKNAMES = 6,
    SETTING_WELCOME = 8,
};

enum players_server { SERVER_RELOAD = 0, SERVER_SHUTDOWN = 1 };
constexpr int SHUTDOWN_TEXT_MAX = 5; // the shutdown delay editor's field

// Characters a nickname may not hold; each becomes a blank.
constexpr const char *NICKNAME_FORBIDDEN = "~`@#%&*()[]{}<>|";

// Asks the rank table whether the viewer's current rank may use the named menu. It is asked again
// at answer time, so a rank change after the draw is honoured.
bool players_may(const user_struct *session, const char *menu) {
    return rank_menu_allowed(session->rank_entry, menu) != 0;
}

// Requires a map that is flagged as an area map. This gates the "Go to my area" label, the My
// Areas and Area Index buttons, the welcome toggle and the My Areas answer.
bool players_area_map(const user_struct *session) {
    return session->map != nullptr && session->map->area_map != 0;
}

// Drawing the Maps button, checking a Maps tab answer and checking a map link all use this one
// test, so what is drawn and what is accepted agree. It needs more than one active map and the
// "maps" right.
bool players_maps_tab(const user_struct *session) {
    return map_count_active() > 1 && players_may(session, "maps");
}

// Whether the viewer may see `tab` now (the rank may have changed since the menu opened).
bool players_tab_allowed(const user_struct *session, int tab) {
    // Any unknown tab number falls to false, and players_draw then resets it to On Now.
    switch (tab) {
    case MENU_TAB_ON_NOW:
    case MENU_TAB_WAS_ON:
        return true;
    case MENU_TAB_MY_SETTINGS:
        return players_may(session, "my_settings");
    case MENU_TAB_MAPS:
        return players_maps_tab(session);
    default:
        return false;
    }
}

void players_text(user_struct *session, int id, int x, int y, const char *text) {
    (void)packet_send(session, packet_menu_text(id, x, y, text));
}

void players_link(user_struct *session, int id, int x, int y, int name, int value, const char *text) {
    (void)packet_send(session, packet_menu_link(id, x, y, name, value, 0, text));
}

// ---- Drawing --------------------------------------------------------------------------------

void players_draw_on_now(user_struct *session, d_menu_connected_players *d) {
    // Checked once per draw rather than once per listed player.
    bool may_open = players_may(session, "connected_players");
    // The list is rebuilt on every draw, so an answer's entry number always refers to the most
    // recent draw of On Now.
    d->listed = 0;
    // Slot 0 is never listed. The loop stops once MENU_PLAYERS_LISTED_MAX entries are filled, even
    // if more players are connected.
    for (int slot = 1; slot < USER_MAX && d->listed < MENU_PLAYERS_LISTED_MAX; slot++) {
        user_struct *other = &user[static_cast<size_t>(slot)];
        if (other == session || other->current_mode != MODE_CONNECTED)
            continue;
        // The entry number is the row in names, the link's value and the grid position at once.
        // For example, entry 4 gives x = (4 % 3) * 26 = 26, y = 4 + 4 / 3 = 5 and id 24.
        int entry = d->listed++;
        // The login name is stored, not the shown nickname, because the answer finds the player
        // again with user_connected_find_by_name.
        _strncpy(d->names[entry], other->name, USER_NAME_MAX + 1);
        // The list shows nicknames unless the viewer chose to see login names.
        const char *shown =
            other->chat_name[0] != '\0' && !session->nicknames_hidden ? other->chat_name : other->name;
        char text[USER_NAME_SIZE + 8];
        // A player on another map is shown in parentheses and gets no AFK mark. A player on the
        // viewer's map gets "(AFK)" appended when away. %.*s caps the shown name at USER_NAME_MAX
        // characters either way.
        if (other->map != session->map)
            snprintf(text, sizeof text, "(%.*s)", USER_NAME_MAX, shown);
        else
            snprintf(text, sizeof text, other->afk ? "%.*s(AFK)" : "%.*s", USER_NAME_MAX, shown);
        int x = (entry % PLAYERS_COLUMNS) * PLAYERS_COLUMN_WIDTH;
        int y = PLAYERS_FIRST_ROW + entry / PLAYERS_COLUMNS;
        // An entry is a link only when the rank may open the player menu and that player does not
        // ignore the viewer. Otherwise it is plain text with the same id and place, and
        // players_answer_player repeats both tests.
        if (may_open && !user_is_ignored(other, session->uid))
            players_link(session, PLAYERS_FIRST_ID + entry, x, y, NAME_PLAYER, entry, text);
        else
            players_text(session, PLAYERS_FIRST_ID + entry, x, y, text);
    }
    // Entry ids start at 20, so ids 10 and 11 cannot collide with a listed player.
    if (d->listed == 0) {
        players_text(session, 10, 255, 11, "* No one here but you *");
        players_text(session, 11, 255, 12, "Why not convince your friends to play?");
    }
}

void players_draw_was_on(user_struct *session) {
    // The time is taken once, so every row's age is measured from the same instant.
    long long now = static_cast<long long>(time(nullptr));
    int id = 10;
    int row = 4;
    // Entries with an empty name are skipped, as are names of players connected right now, so Was
    // On shows only players who are gone. Rows run down from row 4, one per remaining entry.
    for (const connection_history_struct &entry : user_connection_history) {
        if (entry.name[0] == '\0' || user_connected_find_by_name(entry.name) != nullptr)
            continue;
        char ago[128];
        time_ago(entry.time, now, ago, sizeof ago);
        char text[192];
        // The name is padded to 27 columns so the ages line up in one column.
        snprintf(text, sizeof text, "%-27s%s", entry.name, ago);
        players_text(session, id++, 2, row++, text);
    }
}

// " DISABLED" in red or " ENABLED" in green, with their colour escapes.
const char *players_switch_text(bool disabled) {
    return disabled ? "\x1b\x02 DISABLED" : "\x1b\x05 ENABLED";
}

void players_draw_settings(user_struct *session) {
    char text[256];
    const rank_struct *rank_entry = session->rank_entry;
    // The rank's colour byte follows the escape, with '0' used when the session has no rank entry.
    snprintf(text, sizeof text, "Your rank is currently \x1b%c%s",
             rank_entry != nullptr ? static_cast<char>(rank_entry->color) : '0', rank_name(rank_entry));
    players_text(session, 10, 1, 4, text);

    // Whether a nickname is set shifts every later id. With a nickname, the reset link takes id 13
    // and k is 15, so Chat Color uses ids 14 and 15. Without one, k is 14 and the ids are 13 and
    // 14, leaving no gap.
    bool nickname = session->chat_name[0] != '\0';
    char color = static_cast<char>(session->color);
    snprintf(text, sizeof text, "Nickname: \x1b%c%s", color, nickname ? session->chat_name : "<not set>");
    players_text(session, 11, 1, 5, text);
    players_link(session, 12, 50, 5, NAME_SETTING, SETTING_NICKNAME, "[ change ]");
    if (nickname)
        players_link(session, 13, 40, 5, NAME_SETTING, SETTING_NICKNAME_RESET, "[ reset ]");
    int k = nickname ? 15 : 14;

    // Only the name lookup in color_list is guarded against a colour outside the table, falling
    // back to entry 0. The escape still carries the session's raw colour.
    int color_index = session->color < COLOR_COUNT ? session->color : 0;
    snprintf(text, sizeof text, "Chat Color: \x1b%c%.64s", color, color_list[color_index]);
    players_text(session, k - 1, 1, 7, text);
    players_link(session, k, 50, 7, NAME_SETTING, SETTING_COLOR, "[ change ]");

    snprintf(text, sizeof text, "\x1b\x0bRainbow\x1b\x09 names:%s",
             players_switch_text(session->rainbow_disabled));
    players_text(session, k + 1, 1, 11, text);
    players_link(session, k + 2, 50, 11, NAME_SETTING, SETTING_RAINBOW, "[ toggle ]");

    snprintf(text, sizeof text, "Current Skin: \x1b\x05%s",
             session->skin_name[0] != '\0' ? session->skin_name : "<client default>");
    players_text(session, k + 3, 1, 13, text);
    players_link(session, k + 4, 50, 13, NAME_SETTING, SETTING_SKIN, "[ change ]");

    snprintf(text, sizeof text, "Display nicknames:%s", players_switch_text(session->nicknames_hidden));
    players_text(session, k + 5, 1, 15, text);
    players_link(session, k + 6, 50, 15, NAME_SETTING, SETTING_NICKNAMES, "[ toggle ]");

    // The welcome toggle is drawn only on area maps, on ids k + 7 and k + 8 at row 17.
    if (players_area_map(session)) {
        snprintf(text, sizeof text, "\x1b\x09Show area 'welcome' messages:%s",
                 players_switch_text(session->area_welcome_disabled));
        players_text(session, k + 7, 1, 17, text);
        players_link(session, k + 8, 50, 17, NAME_SETTING, SETTING_WELCOME, "[ toggle ]");
    }
}

// Other players in the game on `map` (the viewer not counted).
int players_on_map(const user_struct *session, const map_struct *map) {
    // The viewer is not counted, which is why the viewer's own map reads "You +N".
    int count = 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct *other = &user[static_cast<size_t>(slot)];
        if (other != session && other->current_mode == MODE_CONNECTED && other->map == map)
            count++;
    }
    return count;
}

// The header sits on row 4. Each active map then takes three ids and one row, starting at id 11
// and row 5.
void players_draw_maps(user_struct *session) {
    players_text(session, 10, 0, 4, "#Users    Map Name                         Dimensions");
    int id = 11;
    int row = 5;
    // The slot number is the link's value, and players_answer_map looks the slot up again when it
    // is answered.
    for (int slot = 0; slot < MAP_MAX; slot++) {
        map_struct *map = map_by_slot(slot);
        if (map == nullptr || !map->active)
            continue;
        // The viewer's own map is drawn as plain text, so it offers no switch to the map the
        // viewer is already on.
        bool own = map == session->map;
        char text[64];
        snprintf(text, sizeof text, own ? "You +%i" : "%i", players_on_map(session, map));
        players_text(session, id, 0, row, text);
        if (own)
            players_text(session, id + 1, 10, row, map->file);
        else
            players_link(session, id + 1, 10, row, NAME_MAP, slot, map->file);
        snprintf(text, sizeof text, "%ix%ix%i", map->dimension_x, map->dimension_y, map->dimension_z);
        players_text(session, id + 2, 43, row, text);
        id += 3;
        row++;
    }
}

// Every button sits on row 2 with name NAME_TAB. Server Config, My Areas and Area Index are never
// shown pressed because answering them leaves this menu.
void players_draw_tabs(user_struct *session, int tab) {
    auto button = [&](int id, int x, int value, int pressed, const char *text) {
        (void)packet_send(session, packet_menu_button(id, x, 2, NAME_TAB, value, 0, pressed, text));
    };
    button(3, 0, MENU_TAB_ON_NOW, tab == MENU_TAB_ON_NOW, "On Now");
    button(4, 8, MENU_TAB_WAS_ON, tab == MENU_TAB_WAS_ON, "Was On..");
    // Ids and x advance only past buttons that are offered, so the buttons pack to the left. With
    // My Settings and Maps both offered, Maps lands at id 6 and x 31, Server Config at id 7 and x
    // 37, and My Areas at id 8 and x 52.
    int id = 5;
    int x = 18;
    if (players_may(session, "my_settings")) {
        button(id, x, MENU_TAB_MY_SETTINGS, tab == MENU_TAB_MY_SETTINGS, "My Settings");
        id = 6;
        x = 31;
    }
    if (players_maps_tab(session)) {
        button(id++, x, MENU_TAB_MAPS, tab == MENU_TAB_MAPS, "Maps");
        x += 6;
    }
    if (players_may(session, "server_config")) {
        button(id++, x, TAB_SERVER_CONFIG, 0, "Server Config");
        x += 15;
    }
    if (players_area_map(session)) {
        button(id++, x, TAB_MY_AREAS, 0, "My Areas");
        button(id, x + 10, TAB_AREA_INDEX, 0, "Area Index");
    }
}

int players_draw(user_struct *session, d_menu_connected_players *d) {
    // The rank may have lost a tab since the last draw, so the view falls back to On Now before
    // anything is drawn.
    if (!players_tab_allowed(session, d->tab))
        d->tab = MENU_TAB_ON_NOW;
    (void)menu_draw_frame(session, PLAYERS_WIDTH, PLAYERS_HEIGHT, MENU_STYLE, "Server Menu");
    // Element id 2 on row 0. The label follows players_area_map, and the answer goes through
    // players_respawn, which makes the same area-map test.
    players_link(session, 2, 0, 0, NAME_TAB, TAB_RESPAWN,
                 players_area_map(session) ? "Go to my area" : "Respawn");
    switch (d->tab) {
    case MENU_TAB_ON_NOW:
        players_draw_on_now(session, d);
        break;
    case MENU_TAB_WAS_ON:
        players_draw_was_on(session);
        break;
    case MENU_TAB_MY_SETTINGS:
        players_draw_settings(session);
        break;
    case MENU_TAB_MAPS:
        players_draw_maps(session);
        break;
    default:
        break;
    }
    // Tabs are drawn after the content, using the tab settled above for their pressed state.
    players_draw_tabs(session, d->tab);
    return 1;
}

// ---- Answers --------------------------------------------------------------------------------

// Back into the player's own area on an area map, else to the map's spawn point.
void players_respawn(user_struct *session) {
    // With no map there is nowhere to send the player, so nothing happens.
    map_struct *map = session->map;
    if (map == nullptr)
        return;
    if (map->area_map)
        (void)area_go_home(session);
    else
        user_spawn(session, map->spawn_x, map->spawn_y, map->spawn_z, map->spawn_u, map->spawn_v);
}

void players_answer_tab(user_struct *session, d_menu_connected_players *d, int value) {
    switch (value) {
    // After moving the player the server menu is popped, since the player is elsewhere now.
    case TAB_RESPAWN:
        players_respawn(session);
        (void)menu_stack_pop(session);
        return;
    case MENU_TAB_ON_NOW:
    case MENU_TAB_WAS_ON:
    case MENU_TAB_MY_SETTINGS:
    case MENU_TAB_MAPS:
        // Tab values come from the client, so a view the rank is not offered is refused here too,
        // not just left undrawn.
        if (!players_tab_allowed(session, value)) {
            log_printf(session, LOG_DEBUG, "[connected players] tab %i is not offered to this rank", value);
            return;
        }
        d->tab = value;
        (void)players_draw(session, d);
        return;
    // The stack is cleared before opening, so the configuration menu replaces the server menu
    // instead of stacking on it.
    case TAB_SERVER_CONFIG:
        if (!players_may(session, "server_config")) {
            log_printf(session, LOG_WARNING, "[connected players] server configuration refused to %s",
                       session->name);
            return;
        }
        (void)menu_stack_clear(session);
        (void)menu_server_config(session, MENU_OPEN, nullptr);
        return;
    case TAB_MY_AREAS:
        // Only drawn on an area map; anywhere else the answer does nothing.
        if (!players_area_map(session))
            return;
        (void)menu_stack_clear(session);
        (void)menu_area_manager(session, MENU_OPEN);
        return;
    // The stack is cleared here as well, so the index is the only menu, and its own answer pops
    // it.
    case TAB_AREA_INDEX:
        (void)menu_stack_clear(session);
        (void)menu_area_list(session, MENU_OPEN);
        return;
    default:
        return;
    }
}

// A player of On Now: only an entry that was drawn as a link, for a player still in the game.
void players_answer_player(user_struct *session, d_menu_connected_players *d, int value) {
    // Refuses answers that arrive while another tab is shown, entry numbers outside the last
    // draw's list, and ranks without the player menu.
    if (d->tab != MENU_TAB_ON_NOW || value < 0 || value >= d->listed ||
        !players_may(session, "connected_players")) {
        log_printf(session, LOG_DEBUG, "[connected players] no player entry %i to open", value);
        return;
    }
    // The player is looked up by stored name because slots can change between the draw and the
    // click.
    const user_struct *target = user_connected_find_by_name(d->names[value]);
    if (target != nullptr && user_is_ignored(target, session->uid)) {
        log_printf(session, LOG_DEBUG, "[connected players] %s ignores the viewer", target->name);
        return;
    }
    // selected carries the chosen name to menu_connected_player_menu, which receives this same
    // memory block.
    _strncpy(d->selected, d->names[value], sizeof d->selected);
    (void)menu_connected_player_menu(session, MENU_OPEN, d);
}

// What a player typed as a nickname, cleaned: no colour codes in either form nor control
// bytes, the forbidden characters blanked, cut to the nickname's size and trimmed.
void players_nickname_clean(const char *typed, char *out, size_t out_size) {
    // The cut to NICKNAME_MAX is followed by a second trim because the cut can leave blanks at the
    // end. For example, "  Bob~~ " becomes "  Bob   " once the forbidden characters are blanked,
    // then "Bob" after trimming.
    _strncpy(out, typed, out_size);
    str_color_strip(out);
    zav_to_ascii(out);
    for (char *c = out; *c != '\0'; c++)
        if (strchr(NICKNAME_FORBIDDEN, *c) != nullptr)
            *c = ' ';
    strim("lr", out);
    if (strlen(out) > static_cast<size_t>(NICKNAME_MAX))
        out[NICKNAME_MAX] = '\0';
    strim("lr", out);
}

void players_nickname_set(user_struct *session, const char *typed) {
    // An empty answer clears the nickname and tells the others, which acts as a reset from the
    // editor.
    if (typed[0] == '\0') {
        session->chat_name[0] = '\0';
        event_nick_change(session);
        return;
    }
    char nickname[256];
    players_nickname_clean(typed, nickname, sizeof nickname);
    // Anything under two characters after cleaning is refused with a dialog. For example, "@a"
    // becomes " a" and then "a".
    if (strlen(nickname) < 2) {
        (void)menu_dialog(session, MENU_OPEN, "Nickname", "Nickname is too short.", "OK");
        return;
    }
    int uid = 0;
    // The nickname is refused whenever the partial name lookup on the viewer's map succeeds. The
    // found uid is not used.
    if (user_id_by_name_partial(session->map, nickname, &uid)) {
        (void)menu_dialog(session, MENU_OPEN, "Nickname", "Nickname is too close to a players name.", "OK");
        return;
    }
    // At most NICKNAME_MAX characters plus the terminator are copied into chat_name.
    _strncpy(session->chat_name, nickname, NICKNAME_MAX + 1);
    // The others learn the new nickname.
    event_nick_change(session);
}

// A My Settings answer; each changes only the viewer's own session.
void players_answer_setting(user_struct *session, d_menu_connected_players *d, int menu, int value,
                            const char *text, int text_length) {
    // Cases that break redraw the menu to show the new value. Cases that return either opened a
    // child menu or, for a typed nickname, already finished.
    switch (value) {
    case SETTING_NICKNAME:
        // Each setting takes two passes. The first click opens an editor, which answers back with
        // this name and value, menu 255 and the typed text.
        if (menu == MENU_FROM_EDITOR)
            players_nickname_set(session, text);
        else
            (void)menu_edit_box(session, MENU_OPEN, "Enter a nickname for chat", session->chat_name,
                                NICKNAME_MAX, NAME_SETTING, SETTING_NICKNAME);
        return;
    case SETTING_NICKNAME_RESET:
        session->chat_name[0] = '\0';
        break;
    case SETTING_COLOR:
        if (menu != MENU_FROM_EDITOR) {
            (void)menu_color_choose(session, MENU_OPEN, NAME_SETTING, SETTING_COLOR);
            return;
        }
        // Only a colour of the table: the number indexes the colour names.
        if (text_length >= 1) {
            int color = static_cast<uint8_t>(text[0]);
            if (color >= 1 && color < COLOR_COUNT)
                session->color = static_cast<uint8_t>(color);
            else
                log_printf(session, LOG_DEBUG, "[connected players] colour %i refused", color);
        }
        return;
    case SETTING_RAINBOW:
        // Each toggle stores 0 or 1, and the redraw after the switch shows the new state.
        session->rainbow_disabled = session->rainbow_disabled ? 0 : 1;
        break;
    case SETTING_SKIN:
        (void)menu_skin_manager(session, MENU_OPEN);
        return;
    case SETTING_NICKNAMES:
        session->nicknames_hidden = session->nicknames_hidden ? 0 : 1;
        break;
    case SETTING_WELCOME:
        session->area_welcome_disabled = session->area_welcome_disabled ? 0 : 1;
        break;
    default:
        return;
    }
    (void)players_draw(session, d);
}

void players_answer_map(user_struct *session, int slot) {
    map_struct *map = map_by_slot(slot);
    // Only the maps the tab offers as links: loaded, and not the viewer's own.
    if (!players_maps_tab(session) || map == nullptr || !map->active || map == session->map) {
        log_printf(session, LOG_DEBUG, "[connected players] no map to switch to in slot %i", slot);
        return;
    }
    // The file name is copied into a local buffer first, so user_map_switch gets a name that does
    // not point into the map record.
    char file[MAP_FILE_SIZE];
    _strncpy(file, map->file, sizeof file);
    (void)menu_stack_clear(session);
    (void)user_map_switch(session, file);
}

// Reload and shutdown run through the same permission test as typing the commands.
void players_answer_server(user_struct *session, int menu, int value, const char *text) {
    // Reload needs no input, so the stack is cleared and the command runs at once.
    if (value == SERVER_RELOAD) {
        if (!command_allowed(session, "reload"))
            return;
        (void)menu_stack_clear(session);
        (void)command_reload(session, "reload", nullptr);
        return;
    }
    // Any value other than the two known ones, or a refused shutdown, ends here without an answer.
    if (value != SERVER_SHUTDOWN || !command_allowed(session, "shutdown"))
        return;
    if (menu != MENU_FROM_EDITOR) {
        (void)menu_edit_box(session, MENU_OPEN, "Shutdown in how many seconds?", "now", SHUTDOWN_TEXT_MAX,
                            NAME_SERVER, SERVER_SHUTDOWN);
        return;
    }
    // The delay is cut to SHUTDOWN_TEXT_MAX characters, the size of the editor field, whose preset
    // text is "now".
    char delay[SHUTDOWN_TEXT_MAX + 1];
    _strncpy(delay, text, sizeof delay);
    (void)menu_stack_clear(session);
    (void)command_server_shutdown(session, "shutdown", delay);
}

int players_answer(user_struct *session, d_menu_connected_players *d) {
    // menu_command_parse fills this buffer with any text an editor sent back and returns the
    // length, which the colour setting uses.
    std::vector<char> text(MENU_TEXT_SIZE);
    int menu = -1, name = -1, value = -1, flags = -1;
    int length = menu_command_parse(session, &menu, &name, &value, &flags, text.data(), text.size());
    log_printf(session, LOG_DEBUG,
               "[connected players] menu response bytes=%i, menu=%i, name=%i, value=%i, flags=%i",
               session->menu_response_length, menu, name, value, flags);
    // Both fields left at -1 means the answer named no element, which is taken as closing the
    // menu, so the whole stack is cleared.
    if (name == -1 && value == -1) {
        (void)menu_stack_clear(session);
        return 1;
    }
    switch (name) {
    case NAME_TAB:
        players_answer_tab(session, d, value);
        return 1;
    case NAME_PLAYER:
        players_answer_player(session, d, value);
        return 1;
    case NAME_SETTING:
        // Checked once for every setting value, including answers that come back from the editors.
        if (!players_may(session, "my_settings")) {
            log_printf(session, LOG_DEBUG, "[connected players] settings are not offered to this rank");
            return 1;
        }
        players_answer_setting(session, d, menu, value, text.data(), length);
        return 1;
    case NAME_MAP:
        players_answer_map(session, value);
        return 1;
    case NAME_SERVER:
        players_answer_server(session, menu, value, text.data());
        return 1;
    case NAME_REFRESH:
        // Only these refresh combinations redraw. Every other refresh answer is ignored.
        if ((value == 1 && flags == 0) || value == 3 || value == 4)
            (void)players_draw(session, d);
        return 1;
    // An unknown name still redraws, so the client keeps a working menu, and the answer is logged.
    default:
        (void)players_draw(session, d);
        log_printf(session, LOG_DEBUG, "menu response not handled: %i %i", name, value);
        return 1;
    }
}

} // namespace

int menu_connected_players(user_struct *session, int action) {
    // Without a session there is no stack to push onto or read.
    if (session == nullptr)
        return 0;
    if (action == MENU_OPEN) {
        log_printf(session, LOG_DEBUG, "menu_connected_players");
        // The block lives on the menu stack with this handler. Redraws and answers fetch it back,
        // so tab, listed and names survive between events.
        auto *d = static_cast<d_menu_connected_players *>(
            menu_stack_push_init(session, menu_connected_players, nullptr, sizeof(d_menu_connected_players)));
        if (d == nullptr)
            return 0;
        d->tab = MENU_TAB_ON_NOW;
        return players_draw(session, d);
    }
    // Any other action is accepted without reading the memory block.
    if (action != MENU_ANSWER && action != MENU_REDRAW)
        return 1;
    // This is the block pushed at MENU_OPEN. If it is missing, the action fails with 0.
    auto *d = static_cast<d_menu_connected_players *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return 0;
    if (action == MENU_REDRAW)
        return players_draw(session, d);
    return players_answer(session, d);
}
