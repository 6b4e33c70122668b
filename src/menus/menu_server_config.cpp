// The server configuration menu.
#include "menus/menu_server_config.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "commands/command.h"
#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"

namespace {

// Fixed window size for every tab except Ranks, which config_draw sizes from the client's window
// instead.
constexpr int CONFIG_WIDTH = 80;
constexpr int CONFIG_HEIGHT = 24;
// Each tab button answers with this name and its tab index as value, for example value 1 for
// Ranks. menu_server_config accepts values from SERVER_CONFIG_GENERAL through SERVER_CONFIG_USERS.
constexpr int NAME_TAB = 253;   // the tab buttons (value = tab)
constexpr int NAME_APPLY = 254; // the Apply button (value 254)
constexpr int VALUE_APPLY = 254;
// Only the server name's input answers with 200. Every other General input answers with value 0,
// and sub_general tells them apart by that value.
constexpr int VALUE_SERVER_NAME = 200; // the value the server name's field answers with
constexpr int INPUT_X = 30;
// The radio buttons answer with this name and the rank slot as value. sub_general checks the slot
// again against the viewer's current promotion limit before taking it.
constexpr int NAME_DEFAULT_RANK = 14; // the default rank's radio buttons (value = slot)

// General tab: the input fields (name 1..7) and the check boxes (name 8..13).
enum general_name {
    GENERAL_SERVER_NAME = 1,
    GENERAL_CONNECTION_LIMIT = 2,
    GENERAL_CONNECTION_TIMEOUT = 3,
    GENERAL_AFK_TIMEOUT = 4,
    GENERAL_EXTERNAL_ADDRESS = 5,
    GENERAL_RESTART_DEADTIME = 6,
    GENERAL_MINIMUM_CLIENT_VERSION = 7,
    GENERAL_LOCAL_CONNECTIONS = 8,
    GENERAL_ANNOUNCE_DISABLED = 9,
    GENERAL_CONFIG_SYNC = 10,
    GENERAL_PAUSE_EXIT = 11,
    GENERAL_ANSI = 12,
    GENERAL_LOG_TO_CONSOLE = 13,
};

// A field of the General tab: its `name`, row, label and bit of `edited`.
struct general_field {
    int name;
    int row;
    // Text drawn at column 1 on `row`. The input or check box sits on the same row.
    const char *label;
    // The menu_server_config_field bit that sub_general sets in `edited` when this entry is
    // answered.
    uint32_t field;
};

// The whole-number inputs (the server name and the address are drawn on their own).
constexpr general_field GENERAL_NUMBERS[] = {
    {GENERAL_CONNECTION_LIMIT, 6, "Connection Limit", SERVER_CONFIG_CONNECTION_LIMIT},
    {GENERAL_CONNECTION_TIMEOUT, 8, "Connection Timeout (seconds)", SERVER_CONFIG_CONNECTION_TIMEOUT},
    {GENERAL_AFK_TIMEOUT, 10, "AFK Timeout", SERVER_CONFIG_AFK_TIMEOUT},
    {GENERAL_RESTART_DEADTIME, 14, "Restart Dead-Time", SERVER_CONFIG_RESTART_DEADTIME},
    {GENERAL_MINIMUM_CLIENT_VERSION, 16, "Minimum Client Version", SERVER_CONFIG_MINIMUM_CLIENT_VERSION},
};

// The check boxes.
constexpr general_field GENERAL_SWITCHES[] = {
    {GENERAL_LOCAL_CONNECTIONS, 18, "Allow Unauthenticated Connections", SERVER_CONFIG_LOCAL_CONNECTIONS},
    {GENERAL_ANNOUNCE_DISABLED, 19, "Disable Server List Update", SERVER_CONFIG_ANNOUNCE_DISABLED},
    {GENERAL_CONFIG_SYNC, 20, "Sync Configuration Changes", SERVER_CONFIG_CONFIG_SYNC},
    {GENERAL_PAUSE_EXIT, 21, "Pause Server on Exit", SERVER_CONFIG_PAUSE_EXIT},
    {GENERAL_ANSI, 22, "Use ANSI Codes in Console", SERVER_CONFIG_ANSI},
    {GENERAL_LOG_TO_CONSOLE, 23, "Print Log File Entries to the Console", SERVER_CONFIG_LOG_TO_CONSOLE},
};

// Casts the top stack item's memory, or returns nullptr when the stack has none. The handlers here
// run while this menu is the item on top.
d_menu_server_config *config_memory(user_struct *session) {
    return static_cast<d_menu_server_config *>(menu_get_current_stack_item_memory(session));
}

// The working copy's integer behind a number input, or nullptr.
int *general_number_field(d_menu_server_config *d, int name) {
    // Restart dead-time has no case here, so it yields nullptr. general_number_get and
    // general_number_set handle it before calling this.
    switch (name) {
    case GENERAL_CONNECTION_LIMIT:
        return &d->config.connection_limit;
    case GENERAL_CONNECTION_TIMEOUT:
        return &d->config.connection_timeout;
    case GENERAL_AFK_TIMEOUT:
        return &d->config.afk_timeout;
    case GENERAL_MINIMUM_CLIENT_VERSION:
        return &d->config.minimum_client_version;
    default:
        return nullptr;
    }
}

// The working copy's value behind a number input.
int general_number_get(d_menu_server_config *d, int name) {
    if (name == GENERAL_RESTART_DEADTIME)
        return d->config.restart_deadtime;
    int *field = general_number_field(d, name);
    // A name with no backing field reads as 0 and is drawn as "0".
    return field != nullptr ? *field : 0;
}

void general_number_set(d_menu_server_config *d, int name, int value) {
    if (name == GENERAL_RESTART_DEADTIME) {
        // Held in one byte, as the setting itself.
        d->config.restart_deadtime = static_cast<uint8_t>(value);
        return;
    }
    if (int *field = general_number_field(d, name))
        *field = value;
}

// The working copy's switch behind a check box, or nullptr.
int *general_switch_field(d_menu_server_config *d, int name) {
    switch (name) {
    case GENERAL_LOCAL_CONNECTIONS:
        return &d->config.local_connections;
    case GENERAL_ANNOUNCE_DISABLED:
        return &d->config.announce_disabled;
    case GENERAL_CONFIG_SYNC:
        return &d->config.config_sync;
    case GENERAL_PAUSE_EXIT:
        return &d->config.pause_exit;
    case GENERAL_ANSI:
        return &d->config.ansi;
    case GENERAL_LOG_TO_CONSOLE:
        return &d->log_to_console;
    default:
        return nullptr;
    }
}

// A typed text for a setting: cut to the field, without control bytes other than the colour
// escape. The setting is written into config.txt as one line of a script the console runs at the
// next start, so a line break in it would add commands of its own.
void config_text_take(char *field, const char *typed, size_t size) {
    size_t length = 0;
    // `length + 1 < size` always leaves room for the terminator: with size 33, at most 32 bytes
    // are copied. Dropped bytes don't count toward that limit, so "ab\ncd" becomes "abcd".
    for (const char *c = typed; *c != '\0' && length + 1 < size; c++) {
        unsigned char byte = static_cast<unsigned char>(*c);
        // Bytes 128 and above pass as well, so multi-byte characters are kept byte for byte.
        if (byte >= 32 || byte == static_cast<unsigned char>(COLOR_ESCAPE))
            field[length++] = *c;
    }
    field[length] = '\0';
}

// The viewer's promotion limit now; -1 when the rank may not promote.
int config_promote_limit(const user_struct *session) {
    int limit = -1;
    // A rank that may not promote yields -1. Used as a loop bound, -1 lists no ranks on the
    // General or Ranks tab.
    if (!rank_struct_promote_limits(session->rank_entry, &limit))
        return -1;
    return limit;
}

bool config_rank_used(int slot) {
    const rank_struct *r = rank_by_id(slot);
    // A slot counts as used only when a rank exists there and has a non-empty name.
    return r != nullptr && r->name[0] != '\0';
}

bool config_allowed(const user_struct *session) {
    return rank_menu_allowed(session->rank_entry, "server_config") != 0;
}

// Maps a tab index to its handler. Any other mode gives nullptr, which config_draw logs and
// answers with 1 without drawing the tab.
menu_function config_tab_handler(int mode) {
    switch (mode) {
    case SERVER_CONFIG_GENERAL:
        return sub_general;
    case SERVER_CONFIG_RANKS:
        return sub_ranks;
    case SERVER_CONFIG_MAPS:
        return sub_maps;
    case SERVER_CONFIG_USERS:
        return sub_users;
    default:
        return nullptr;
    }
}

int config_draw(user_struct *session, d_menu_server_config *d) {
    int width = CONFIG_WIDTH;
    int height = CONFIG_HEIGHT;
    // Ranks takes one less than the client's reported window size in each direction. This lets the
    // command list wrap to the real width.
    if (d->mode == SERVER_CONFIG_RANKS) {
        // The command list fills whatever window the client has.
        width = session->menu_width - 1;
        height = session->menu_height - 1;
    }
    (void)packet_send(session, packet_menu_reset(0, width, height, MENU_STYLE));
    static const char *const tabs[] = {"General", "Ranks", "Maps", "Users"};
    // The four tab buttons get ids 2 to 5 at x 0, 10, 20 and 30 on row 2. The current mode is
    // drawn selected.
    for (int tab = 0; tab < 4; tab++)
        (void)packet_send(
            session, packet_menu_button(2 + tab, 10 * tab, 2, NAME_TAB, tab, 8, d->mode == tab, tabs[tab]));
    (void)packet_send(
        session, packet_menu_button(6, 70, session->menu_height - 3, NAME_APPLY, VALUE_APPLY, 0, 0, "Apply"));
    // The handler is recomputed on every draw, so a mode change made before the draw takes effect
    // here.
    d->tab_handler = config_tab_handler(d->mode);
    if (d->tab_handler == nullptr) {
        log_printf(session, LOG_ERROR, "menu_server_config: bad menu mode %i\n", d->mode);
        return 1;
    }
    // The tab draws its own part after the reset, tabs and Apply, so its ids must not reuse 2 to
    // 6.
    return d->tab_handler(session, MENU_REDRAW);
}

// The collected messages of every rule the working copy breaks; empty when it passes.
std::string config_validate(const config_struct &c) {
    // Every failed rule adds its own line, so the player sees all problems in one dialog. For
    // example, name "abc" with limit 0 gives two lines.
    std::string messages;
    // strnlen stops at the array size, so a name that fills the whole array is still measured.
    if (strnlen(c.name, sizeof c.name) < 4)
        messages += "* Server name must be at least 4 characters.\n";
    if (c.connection_limit < 1 || c.connection_limit > 254)
        messages += "* Connection limit must between 1 and 254\n";
    if (c.connection_timeout < 0)
        messages += "* Connection timeout must be 0 or greater.\n";
    if (c.afk_timeout < 0)
        messages += "* AFK timeout must be 0 or greater.\n";
    if (c.minimum_client_version < 0)
        messages += "* Minimum Client Version must be 0 or greater.\n";
    return messages;
}

// Writes one edited setting through the same code as /set.
void config_apply_setting(user_struct *session, const char *setting, const char *value) {
    // Each write is logged with the acting session before it goes through the same setter the
    // console uses.
    log_printf(session, LOG_NOTE, "server_config: %s %s", setting, value);
    variable_set_server(session, setting, value);
}

void config_apply_number(user_struct *session, const char *setting, int value) {
    char text[32];
    // The setter takes text, so numbers are formatted first. Any int fits in 32 bytes.
    snprintf(text, sizeof text, "%d", value);
    config_apply_setting(session, setting, text);
}

// Writes back the settings the player changed; the others keep their live values.
void config_apply_edited(user_struct *session, const d_menu_server_config *d) {
    const config_struct &c = d->config;
    // Only flagged settings are written, in this fixed order. If nothing was changed, nothing is
    // written, but config_apply still resends the name and may save.
    uint32_t edited = d->edited;
    if (edited & SERVER_CONFIG_NAME)
        config_apply_setting(session, "name", c.name);
    if (edited & SERVER_CONFIG_CONNECTION_LIMIT)
        config_apply_number(session, "connection_limit", c.connection_limit);
    if (edited & SERVER_CONFIG_CONNECTION_TIMEOUT)
        config_apply_number(session, "connection_timeout", c.connection_timeout);
    if (edited & SERVER_CONFIG_AFK_TIMEOUT)
        config_apply_number(session, "afk_timeout", c.afk_timeout);
    if (edited & SERVER_CONFIG_EXTERNAL_ADDRESS)
        config_apply_setting(session, "external_address", c.external_address);
    if (edited & SERVER_CONFIG_RESTART_DEADTIME)
        config_apply_number(session, "restart_deadtime", c.restart_deadtime);
    if (edited & SERVER_CONFIG_MINIMUM_CLIENT_VERSION)
        config_apply_number(session, "minimum_client_version", c.minimum_client_version);
    if (edited & SERVER_CONFIG_LOCAL_CONNECTIONS)
        config_apply_number(session, "local_connections", c.local_connections);
    if (edited & SERVER_CONFIG_ANNOUNCE_DISABLED)
        config_apply_number(session, "announce_disabled", c.announce_disabled);
    if (edited & SERVER_CONFIG_CONFIG_SYNC)
        config_apply_number(session, "config_sync", c.config_sync);
    if (edited & SERVER_CONFIG_PAUSE_EXIT)
        config_apply_number(session, "pause_exit", c.pause_exit);
    if (edited & SERVER_CONFIG_ANSI)
        config_apply_number(session, "ansi", c.ansi);
    // The name is written rather than the slot, matching the setting this menu reads back by name
    // in sub_general.
    if (edited & SERVER_CONFIG_DEFAULT_RANK)
        config_apply_setting(session, "default_rank_name", c.default_rank_name);
    if (edited & SERVER_CONFIG_LOG_TO_CONSOLE) {
        // Not a server variable: it lives with the log.
        log_printf(session, LOG_NOTE, "server_config: log to console %i", d->log_to_console);
        // Applied straight to the global flag rather than through variable_set_server, so it is
        // not part of the log line above.
        g_print_to_stdout = d->log_to_console ? 1 : 0;
    }
}

void config_apply(user_struct *session, d_menu_server_config *d) {
    // Rights are checked again at Apply time, so a rank change made after opening still blocks the
    // write. A refusal closes every open menu.
    if (!config_allowed(session)) {
        log_printf(session, LOG_WARNING, "menu_server_config: %s may not change the configuration",
                   session->name);
        (void)menu_stack_clear(session);
        return;
    }
    std::string messages = config_validate(d->config);
    if (!messages.empty()) {
        (void)menu_dialog(session, MENU_OPEN, "Server Configuration", messages.c_str(), "OK");
        return;
    }
    // The menu's memory is copied before the pop. config_apply_edited then reads the copy, not the
    // popped stack item.
    d_menu_server_config kept = *d;
    (void)menu_stack_pop(session);
    config_apply_edited(session, &kept);
    // Built from the live config after the writes, so players receive the new name only when it
    // was applied.
    packet_payload name = packet_server_name(config.name);
    // Slot 0 is skipped. Players still connecting or switching maps are included along with
    // connected ones.
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *player = &user[static_cast<size_t>(slot)];
        if (player->current_mode == MODE_CONNECTING || player->current_mode == MODE_CONNECTED ||
            player->current_mode == MODE_SWITCHING_MAP)
            (void)packet_send(player, name);
    }
    // The file is saved only when the live config_sync is on after the apply, so turning sync on
    // in this same Apply also saves.
    if (config.config_sync)
        (void)config_save();
}

// An answer no handler claims is logged, and the whole menu is redrawn from the working copy,
// which resets what the client shows.
void config_unknown(user_struct *session, const char *tab) {
    menu_response_struct response = menu_response_get(session);
    log_printf(session, LOG_WARNING, "%s: unknown name=%i value=%i", tab, response.name, response.value);
    d_menu_server_config *d = config_memory(session);
    if (d != nullptr)
        (void)config_draw(session, d);
}

} // namespace

// ---- General ----------------------------------------------------------------------------------

int sub_general(user_struct *session, int action) {
    // Returns 0 when there is no menu memory, as the other handlers do.
    d_menu_server_config *d = config_memory(session);
    if (d == nullptr)
        return 0;
    if (action == MENU_REDRAW) {
        // Every value is drawn from the working copy, so unapplied edits survive a tab switch.
        const config_struct &c = d->config;
        char text[32];
        (void)packet_send(session, packet_menu_text(1, 255, 0, "Server Config - General"));
        (void)packet_send(session, packet_menu_text(10, 1, 4, "Server Name"));
        (void)packet_send(session, packet_menu_input(11, INPUT_X, 4, GENERAL_SERVER_NAME, VALUE_SERVER_NAME,
                                                     16, SERVER_CONFIG_NAME_MAX, c.name));
        for (const general_field &field : GENERAL_NUMBERS) {
            // Ids follow the field name. Connection Limit (name 2) gets ids 12 and 13, and Minimum
            // Client Version (name 7) gets 22 and 23. The server name takes 10 and 11, the address
            // 18 and 19, and the check boxes 24 to 29.
            int id = 10 + 2 * (field.name - 1);
            snprintf(text, sizeof text, "%d", general_number_get(d, field.name));
            (void)packet_send(session, packet_menu_text(id, 1, field.row, field.label));
            (void)packet_send(session,
                              packet_menu_input(id + 1, INPUT_X, field.row, field.name, 0, 6, 6, text));
            // The address is drawn inside this loop, after the AFK entry, on row 12.
            if (field.name == GENERAL_AFK_TIMEOUT) {
                // The address sits between the AFK timeout and the dead time.
                (void)packet_send(session, packet_menu_text(18, 1, 12, "External Address"));
                (void)packet_send(session, packet_menu_input(19, INPUT_X, 12, GENERAL_EXTERNAL_ADDRESS, 0, 16,
                                                             255, c.external_address));
            }
        }
        for (const general_field &box : GENERAL_SWITCHES) {
            // A name with no switch field is drawn unticked.
            const int *field = general_switch_field(d, box.name);
            (void)packet_send(session,
                              packet_menu_check(16 + box.name, 1, box.row, box.name, 0,
                                                menu_set_check(field != nullptr ? *field : 0), box.label));
        }
        (void)packet_send(session, packet_menu_text(30, 65, 4, "Default Rank:"));
        // The limit is stored for this draw. Answers are checked against a newly read limit
        // instead.
        d->promote_limit = config_promote_limit(session);
        int id = 31;
        int row = 5;
        // Radios take ids from 31 and rows from 5 for each used slot below the limit. Unused slots
        // leave no gap.
        for (int slot = 0; slot < d->promote_limit; slot++) {
            if (!config_rank_used(slot))
                continue;
            const char *name = rank_by_id(slot)->name;
            // Names are compared without regard to case, so "guest" marks the rank "Guest" as
            // selected.
            int selected = strcasecmp(name, c.default_rank_name) == 0 ? 1 : 0;
            (void)packet_send(session,
                              packet_menu_radio(id++, 66, row++, NAME_DEFAULT_RANK, slot, selected, name));
        }
        return 1;
    }
    // Actions other than redraw and answer are acknowledged without doing anything.
    if (action != MENU_ANSWER)
        return 1;

    std::vector<char> text(MENU_TEXT_SIZE);
    // All four start at -1. A name of -1 matches no branch below and ends in config_unknown.
    int menu = -1, name = -1, value = -1, flags = -1;
    (void)menu_command_parse(session, &menu, &name, &value, &flags, text.data(), text.size());
    // A change is kept without drawing: the client already shows what was typed or ticked.
    if (name == GENERAL_SERVER_NAME && value == VALUE_SERVER_NAME) {
        // The size passed counts the terminator: up to 32 characters plus the null.
        config_text_take(d->config.name, text.data(), SERVER_CONFIG_NAME_MAX + 1);
        d->edited |= SERVER_CONFIG_NAME;
        return 1;
    }
    if (name == GENERAL_EXTERNAL_ADDRESS && value == 0) {
        config_text_take(d->config.external_address, text.data(), SERVER_CONFIG_ADDRESS_MAX + 1);
        d->edited |= SERVER_CONFIG_EXTERNAL_ADDRESS;
        return 1;
    }
    // command_int turns the typed text into the number stored in the working copy.
    for (const general_field &field : GENERAL_NUMBERS) {
        if (name == field.name && value == 0) {
            general_number_set(d, name, command_int(text.data()));
            d->edited |= field.field;
            return 1;
        }
    }
    // A check box answer carrying a negative `flags` matches nothing here and falls through to
    // config_unknown.
    for (const general_field &box : GENERAL_SWITCHES) {
        // The client reports the box's new state in `flags`.
        if (name == box.name && value == 0 && flags >= 0) {
            *general_switch_field(d, name) = flags != 0 ? 1 : 0;
            d->edited |= box.field;
            return 1;
        }
    }
    // Only a slot that would be drawn is accepted: one below the current limit and used by a named
    // rank.
    if (name == NAME_DEFAULT_RANK && value >= 0 && value < config_promote_limit(session) &&
        config_rank_used(value)) {
        _strncpy(d->config.default_rank_name, rank_by_id(value)->name, sizeof d->config.default_rank_name);
        d->edited |= SERVER_CONFIG_DEFAULT_RANK;
        return 1;
    }
    // Numbers and text change the working copy without a redraw. Only unrecognised answers trigger
    // one here.
    config_unknown(session, "sub_general");
    return 1;
}

// ---- Ranks (read-only) ------------------------------------------------------------------------

namespace {

constexpr int RANKS_LABEL_X = 20;
constexpr int RANKS_INPUT_X = 44;
constexpr int RANKS_CHECK_X = 65;
constexpr int NAME_RANK_SELECT = 2;
constexpr int RANKS_COMMANDS_ROW = 16;
// For example, on an 80-wide window a check box at column 70 fits the name "kick" (70+4+5=79) but
// not "teleport" (83), which wraps.
constexpr int RANKS_COMMAND_GAP = 5; // a command's check box takes its name's length and this

void ranks_draw(user_struct *session, d_menu_server_config *d) {
    (void)packet_send(session, packet_menu_text(1, 255, 0, "Server Config - Ranks"));
    (void)packet_send(session, packet_menu_text(10, 1, 4, "Select Rank:"));
    // Id 10 is the "Select Rank:" label, so the rank buttons start at 11. The ids keep counting
    // through the fields, abilities and commands.
    int id = 11;
    int limit = config_promote_limit(session);
    d->promote_limit = limit;
    int row = 6;
    // Each used slot below the limit gets a button, two rows apart from row 6. The selected slot
    // is drawn pressed.
    for (int slot = 0; slot < limit; slot++) {
        if (!config_rank_used(slot))
            continue;
        (void)packet_send(session, packet_menu_button(id++, 0, row, NAME_RANK_SELECT, slot, 16,
                                                      slot == d->rank, rank_by_id(slot)->name));
        row += 2;
    }
    // If the selected slot no longer has a rank, the details of rank 0 are shown.
    const rank_struct *r = rank_by_id(d->rank);
    if (r == nullptr)
        r = rank_by_id(0);
    char size[32];
    char volume[32];
    // %g drops trailing zeros, so 64.0 is shown as "64".
    snprintf(size, sizeof size, "%g", r->cuboid_size_limit_meters);
    snprintf(volume, sizeof volume, "%g", r->cuboid_volume_limit_meters);
    struct field {
        const char *label;
        int row, value, width, max;
        const char *text;
    };
    // All inputs answer with name 3 and value 1, 2 or 3. sub_ranks accepts none of them, so typing
    // in one leads to config_unknown and a redraw.
    const field fields[] = {
        {"Rank Name", 4, 1, 16, 24, r->name},
        {"MOTD file", 6, 2, 16, 255, r->motd_file},
        {"Promote Max Rank", 8, 3, 16, 255, r->promote_to},
        {"Cuboid Size (meters)", 10, 3, 6, 6, size},
        {"Cuboid Volume (meters)", 12, 3, 6, 6, volume},
    };
    for (const field &f : fields) {
        (void)packet_send(session, packet_menu_text(id++, RANKS_LABEL_X, f.row, f.label));
        (void)packet_send(session,
                          packet_menu_input(id++, RANKS_INPUT_X, f.row, 3, f.value, f.width, f.max, f.text));
    }
    struct ability {
        const char *label;
        int row;
        uint8_t on;
    };
    // Ability boxes answer with name 5 and values 0 to 4 in this order, and are also sent to
    // config_unknown.
    const ability abilities[] = {
        {"Can Chat", 4, r->can_chat},          {"Can Build", 5, r->can_build},   {"Can Fly", 6, r->can_fly},
        {"Can Fly Fast", 7, r->can_sonic_fly}, {"Can Noclip", 8, r->can_noclip},
    };
    int value = 0;
    for (const ability &a : abilities)
        (void)packet_send(session, packet_menu_check(id++, RANKS_CHECK_X, a.row, 5, value++,
                                                     menu_set_check(a.on), a.label));

    // Every command, left to right, as far as the window reaches.
    int column = 1;
    row = RANKS_COMMANDS_ROW;
    char name[COMMAND_NAME_SIZE];
    // Commands are read by index until command_list_name_get returns nonzero. Each becomes an
    // unticked box with name 6 and its index as value.
    for (int index = 0; command_list_name_get(index, name, sizeof name) == 0; index++) {
        int length = static_cast<int>(strlen(name));
        if (column + length + RANKS_COMMAND_GAP > session->menu_width) {
            column = 1;
            row++;
            // The list stops three rows above the client's bottom. For height 25, rows 22 and
            // later are left out, and the note goes on row 23.
            if (row >= session->menu_height - 3) {
                (void)packet_send(session,
                                  packet_menu_text(id, 1, session->menu_height - 2,
                                                   "Expand the game window to see all of the commands..."));
                break;
            }
        }
        (void)packet_send(session, packet_menu_check(id++, column, row, 6, index, 0, name));
        // The column advances by the name's length plus the gap, matching the fit test above.
        column += length + RANKS_COMMAND_GAP;
    }
}

} // namespace

int sub_ranks(user_struct *session, int action) {
    d_menu_server_config *d = config_memory(session);
    if (d == nullptr)
        return 0;
    if (action == MENU_REDRAW) {
        ranks_draw(session, d);
        return 1;
    }
    if (action != MENU_ANSWER)
        return 1;
    // Only rank selection is handled here. Field and check box answers are unknown by design.
    menu_response_struct response = menu_response_get(session);
    // Only a rank the tab offers.
    if (response.name == NAME_RANK_SELECT && response.value >= 0 &&
        response.value < config_promote_limit(session) && config_rank_used(response.value)) {
        d->rank = response.value;
        printf("2: %i\n", d->rank);
        (void)config_draw(session, d);
        return 1;
    }
    config_unknown(session, "sub_ranks");
    return 1;
}

// ---- Maps and Users ---------------------------------------------------------------------------

int sub_maps(user_struct *session, int action) {
    // Maps has only its title, and the packet_send result is returned directly.
    if (action == MENU_REDRAW)
        return packet_send(session, packet_menu_text(1, 255, 0, "Server Config - Maps"));
    if (action == MENU_ANSWER)
        config_unknown(session, "sub_maps");
    return 1;
}

// Same as Maps: title only, and every answer goes to config_unknown.
int sub_users(user_struct *session, int action) {
    if (action == MENU_REDRAW)
        return packet_send(session, packet_menu_text(1, 255, 0, "Server Config - Users"));
    if (action == MENU_ANSWER)
        config_unknown(session, "sub_users");
    return 1;
}

// ---- The menu ---------------------------------------------------------------------------------

int menu_server_config(user_struct *session, int action, void *argument) {
    // Without a session, every action returns 0.
    if (session == nullptr)
        return 0;
    if (action == MENU_OPEN) {
        // Never on a client's word alone: the rank must allow it.
        if (!config_allowed(session)) {
            log_printf(session, LOG_WARNING, "menu_server_config: refused to %s", session->name);
            return 0;
        }
        // The memory is pushed and sized for this menu. Every field used below is set here.
        auto *d = static_cast<d_menu_server_config *>(
            menu_stack_push_init(session, menu_server_config, nullptr, sizeof(d_menu_server_config)));
        if (d == nullptr)
            return 0;
        d->argument = argument;
        // The working copy starts as a copy of the live settings. Apply compares nothing with it
        // and writes only flagged fields.
        d->config = config;
        // Log echo is not part of config_struct, so its current state is captured apart from the
        // config.
        d->log_to_console = g_print_to_stdout;
        d->mode = SERVER_CONFIG_GENERAL;
        d->rank = 0;
        d->edited = 0;
        return config_draw(session, d);
    }
    // Other actions are acknowledged. Only answers and redraws need the menu memory.
    if (action != MENU_ANSWER && action != MENU_REDRAW)
        return 1;
    d_menu_server_config *d = config_memory(session);
    if (d == nullptr)
        return 0;
    if (action == MENU_REDRAW)
        return config_draw(session, d);

    menu_response_struct response = menu_response_get(session);
    // Tab switches are handled here, before the tab handler, so no tab sees them.
    if (response.name == NAME_TAB && response.value >= SERVER_CONFIG_GENERAL &&
        response.value <= SERVER_CONFIG_USERS) {
        d->mode = response.value;
        return config_draw(session, d);
    }
    // Apply is the menu's own button, so it never reaches a tab handler.
    if (response.name == NAME_APPLY && response.value == VALUE_APPLY) {
        config_apply(session, d);
        return 1;
    }
    // An answer with name and value both -1 closes the menu, and the working copy is dropped
    // without being applied.
    if (response.name == -1 && response.value == -1) {
        (void)menu_stack_pop(session);
        return 1;
    }
    // Any other answer goes to the current tab's handler. A mode with no handler is acknowledged
    // with 1.
    d->tab_handler = config_tab_handler(d->mode);
    if (d->tab_handler != nullptr)
        return d->tab_handler(session, MENU_ANSWER);
    return 1;
}

// Two-argument form for callers that pass no argument; it opens with a null argument.
int menu_server_config(user_struct *session, int action) {
    return menu_server_config(session, action, nullptr);
}
