// The player menu on one online player, and the rank and colour choosers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_connected_players.h"
#include "menus/menu_dialog.h"
#include "menus/menu_edit_box.h"
#include "plots/area.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "users/user.h"
#include "world/map.h"

namespace {

constexpr int PLAYER_MENU_WIDTH = 40;
constexpr int PLAYER_MENU_BASE_HEIGHT = 4;
constexpr int MENU_FROM_EDITOR = 255; // `menu` of an answer handed back by a child dialog
constexpr int REASON_MAX = 80;        // a kick or ban reason
constexpr const char *REASON_DEFAULT = "Inappropriate behavior";
constexpr int CHOOSER_ANSWER = 2; // `name` of every choice of the two choosers

// The `name` of the player menu's links.
enum player_menu_name {
    // Each link's `name` picks the handler in player_menu_answer. Kick, ban and rank names also
    // come back from the child dialogs they open, which answer with the name they were given.
    NAME_KICK = 3,
    NAME_IGNORE = 4,
    NAME_TELEPORT = 5,
    NAME_INVITE = 6,
    NAME_UNINVITE = 7,
    NAME_TO_AREA = 8,
    NAME_BAN = 9,
    NAME_RANK = 10,
};

// What the viewer's rank allows against the target, worked out anew for every drawing and
// every answer.
struct player_rights {
    bool kick = false;
    bool who = false;
    bool teleport = false;
    bool ignore = false; // the target can be ignored by the viewer
    bool ban = false;
    bool outranks = false;
    bool promote = false; // the viewer may change the target's rank
    // Stays -1 until rank_struct_promote_limits fills it. The rank chooser is opened with this
    // plus one as its limit, so -1 offers no slot at all.
    int promote_limit = -1;
};

// Asks the rank system afresh on each call, so a rank change between drawing and answer takes
// effect at once. `promote` needs promotion limits on the viewer's rank and a target rank id below
// the viewer's: own id 5 with target id 3 allows it, equal ids do not.
player_rights player_rights_of(const user_struct *viewer, const user_struct *target) {
    player_rights r;
    const rank_struct *own = viewer->rank_entry;
    r.kick = rank_command_allowed(own, "kick") != 0;
    r.who = rank_command_allowed(own, "who") != 0;
    r.teleport = rank_command_allowed(own, "teleport") != 0;
    r.ban = rank_command_allowed(own, "ban") != 0;
    r.ignore = user_test_ignore(viewer, target) != 0;
    // Ranks are compared by name, and any nonzero result counts as outranking.
    r.outranks = rank_compare_by_name(rank_name(own), rank_name(target->rank_entry)) != 0;
    r.promote = rank_struct_promote_limits(own, &r.promote_limit) != 0 && target->rank_entry != nullptr &&
                own != nullptr && target->rank_entry->id < own->id;
    return r;
}

// Only a map with its `area_map` flag set gets the area rows: teleport to area, and invite or
// uninvite.
bool player_area_map(const user_struct *session) {
    return session->map != nullptr && session->map->area_map != 0;
}

// The kick, ban and rank change act on a user id: only when that id leads back to this very
// session (an unregistered player's id 0 would name somebody else).
bool player_uid_is_target(const user_struct *target) {
    return target->uid > 0 && user_connected_find_by_id(target->uid) == target;
}

// The player the menu is about, looked up again by name: nullptr when no longer in the game.
user_struct *player_target(user_struct *session, const d_menu_connected_players *d) {
    // The target is found by its stored name rather than through a kept pointer, so a player who
    // has left is reported missing instead of being used.
    char name[MENU_PLAYERS_SELECTED_SIZE];
    _strncpy(name, d->selected, sizeof name);
    user_struct *target = name[0] != '\0' ? user_connected_find_by_name(name) : nullptr;
    // The viewer never gets a menu about itself: finding its own session counts as unavailable.
    return target == session ? nullptr : target;
}

// Removes the player menu level, then opens the notice. It is used whenever the target cannot be
// found again.
void player_unavailable(user_struct *session) {
    (void)menu_stack_pop(session);
    (void)menu_dialog(session, MENU_OPEN, "Player unavailable",
                      "The player has disconnected or is no longer available.", "OK");
}

void player_link(user_struct *session, int id, int name, int value, const char *text) {
    // The id of every link is its row.
    (void)packet_send(session, packet_menu_link(id, 255, id, name, value, 0, text));
}

// Height is 4 plus one row per flag. For example, on an area map with kick, teleport and
// outranking and nothing else: 4 + 2 + 1 + 1 + 1 = 9.
int player_menu_draw(user_struct *session, user_struct *target) {
    player_rights r = player_rights_of(session, target);
    bool area_map = player_area_map(session);
    int height = PLAYER_MENU_BASE_HEIGHT + (area_map ? 2 : 0) + (r.kick && r.outranks) + r.who + r.teleport +
                 r.ignore + (r.ban && r.outranks) + r.outranks;
    char title[USER_NAME_SIZE + 8];
    snprintf(title, sizeof title, "<< %s >>", target->name);
    (void)menu_draw_frame(session, PLAYER_MENU_WIDTH, height, MENU_STYLE, title);
    // Links fill rows from 2 in this order: ignore, teleport, the area pair, kick, ban, rank. Each
    // link's id is its row.
    int k = 2;
    if (r.ignore) {
        // The ignore link carries the current state in its value (1 when already ignored), so the
        // answer knows whether to stop or start ignoring.
        bool ignored = user_is_ignored(session, target->uid) != 0;
        player_link(session, k++, NAME_IGNORE, ignored ? 1 : 0, ignored ? "Stop Ignoring" : "Ignore");
    }
    if (r.teleport)
        player_link(session, k++, NAME_TELEPORT, 0,
                    target->map == session->map ? "Teleport to" : "Switch to same map as");
    // The area pair takes two rows, whichever of invite or uninvite is shown.
    if (area_map) {
        player_link(session, k, NAME_TO_AREA, 0, "Teleport to area");
        if (area_is_invited_to_own(session, target))
            player_link(session, k + 1, NAME_UNINVITE, 0, "Uninvite");
        else
            player_link(session, k + 1, NAME_INVITE, 0, "Invite to build");
        k += 2;
    }
    // Kick, ban and rank change are drawn only against a player the viewer outranks. The answer
    // handlers check the same condition.
    if (r.outranks) {
        if (r.kick)
            player_link(session, k++, NAME_KICK, 0, "Kick");
        if (r.ban)
            player_link(session, k++, NAME_BAN, 0, "Ban");
        if (r.promote) {
            char text[64];
            snprintf(text, sizeof text, "Change Rank (Currently %s)", target->rank_name);
            player_link(session, k++, NAME_RANK, 0, text);
        }
    }
    return 1;
}

// Kick (NAME_KICK) or ban (NAME_BAN): the reason editor first, then the act on its answer.
void player_answer_moderate(user_struct *session, user_struct *target, const player_rights &r, int name,
                            int menu, const char *text) {
    bool kick = name == NAME_KICK;
    if (!(kick ? r.kick : r.ban) || !r.outranks) {
        log_printf(session, LOG_WARNING, "Player menu: %s of %s refused", kick ? "kick" : "ban",
                   target->name);
        return;
    }
    // First pass: the menu link opens the reason editor with the same name. The editor's answer
    // then arrives with menu 255 as the second pass.
    if (menu != MENU_FROM_EDITOR) {
        (void)menu_edit_box(session, MENU_OPEN, kick ? "Kick Reason" : "Ban Reason", REASON_DEFAULT,
                            REASON_MAX, name, 0);
        return;
    }
    // Sized one past REASON_MAX, the length the editor's answer is cut to.
    char reason[REASON_MAX + 1];
    _strncpy(reason, text, sizeof reason);
    // Acts only when the target's id leads back to this session. Otherwise only a note is logged,
    // and the stack is cleared either way.
    if (player_uid_is_target(target)) {
        if (kick)
            (void)user_kick(session, target->uid, reason);
        else
            (void)user_ban(session, target->uid, reason);
    } else {
        log_printf(session, LOG_NOTE, "Player menu: %s has no user id of its own to act on", target->name);
    }
    (void)menu_stack_clear(session);
}

void player_answer_ignore(user_struct *session, user_struct *target, const player_rights &r, int value) {
    if (!r.ignore) {
        log_printf(session, LOG_DEBUG, "Player menu: %s cannot be ignored", target->name);
        return;
    }
    (void)menu_stack_clear(session);
    char text[128];
    // Read before any change, so the dialog and the notice to the target reflect the state the
    // viewer saw.
    bool ignored = user_is_ignored(session, target->uid) != 0;
    // The target is told only of a real change, so that repeated answers cannot flood its chat.
    if (value != 0) {
        // Stop ignoring: the target is told only when a removal really happened, but the
        // confirmation dialog is shown either way.
        if (ignored && user_ignore_remove(session, target->uid) == 1)
            user_message(target, MESSAGE_NOTICE, "Player %s is no longer ignoring you.", session->name);
        snprintf(text, sizeof text, "Messages from %s will be displayed once again.", target->name);
        (void)menu_dialog(session, MENU_OPEN, "Ignore", text, "OK");
        return;
    }
    // Start ignoring: a player already ignored skips the add. A failed add ends with only a log
    // note, after the stack was already cleared.
    if (!ignored && user_ignore_add(session, target->uid) != 1) {
        log_printf(session, LOG_NOTE, "Player menu: %s could not be ignored", target->name);
        return;
    }
    snprintf(text, sizeof text, "All messages from %s will be ignored.", target->name);
    (void)menu_dialog(session, MENU_OPEN, "Ignore", text, "OK");
    if (!ignored)
        user_message(target, MESSAGE_NOTICE, "Player %s has chosen to ignore you.", session->name);
    // An ignored player no longer builds in the viewer's plot.
    if (player_area_map(session))
        (void)area_uninvite_from_own(session, target);
}

void player_answer_teleport(user_struct *session, user_struct *target, const player_rights &r) {
    // Like /teleport: not to a player who ignores the viewer.
    if (!r.teleport || user_is_ignored(target, session->uid)) {
        log_printf(session, LOG_DEBUG, "Player menu: teleport to %s refused", target->name);
        return;
    }
    (void)menu_stack_clear(session);
    // On the same map the viewer is simply moved to the target's position and orientation.
    // Otherwise the viewer's map is switched by the target's map file name, or an empty name when
    // the target has no map.
    if (target->map == session->map) {
        (void)packet_send(session,
                          packet_move_player(target->position_x, target->position_y, target->position_z,
                                             target->position_u, target->position_v, 0));
        return;
    }
    char file[MAP_FILE_SIZE];
    _strncpy(file, target->map != nullptr ? target->map->file : "", sizeof file);
    (void)user_map_switch(session, file);
}

void player_answer_invite(user_struct *session, user_struct *target) {
    if (!player_area_map(session))
        return;
    (void)menu_stack_clear(session);
    char text[128];
    // Only a result of 1 counts as invited. Any other result shows the could-not-be-invited notice
    // and sends nothing to the target.
    if (area_invite_to_own(session, target) == 1) {
        snprintf(text, sizeof text, "%s has been invited to your area.", target->name);
        (void)menu_dialog(session, MENU_OPEN, "Invitation", text, "OK");
        user_message(target, MESSAGE_NOTICE, "Player %s has invited you to build in their area.",
                     session->name);
        return;
    }
    snprintf(text, sizeof text, "%s could not be invited  Maybe they disconnected?", target->name);
    (void)menu_dialog(session, MENU_OPEN, "Invitation", text, "OK");
}

void player_answer_uninvite(user_struct *session, user_struct *target) {
    if (!player_area_map(session))
        return;
    (void)menu_stack_clear(session);
    // Nothing is shown unless the uninvite reports 1. On success both sides get a dialog, the
    // target's opened on its own menu stack.
    if (area_uninvite_from_own(session, target) != 1)
        return;
    char text[128];
    snprintf(text, sizeof text, "%s has been uninvited.", target->name);
    (void)menu_dialog(session, MENU_OPEN, "Invitation Removal", text, "OK");
    snprintf(text, sizeof text, "You may no longer build in %s's area.", session->name);
    (void)menu_dialog(target, MENU_OPEN, "Invitation Revoked", text, "OK");
}

void player_answer_to_area(user_struct *session, user_struct *target) {
    (void)menu_stack_clear(session);
    map_struct *map = session->map;
    if (map == nullptr)
        return;
    // On an area map the viewer visits the target's area. Elsewhere the viewer is moved to the
    // middle of the map, 8 above sea level: a 256 by 256 map with sea level 64 gives (128, 128,
    // 72).
    if (map->area_map) {
        (void)area_visit(session, target);
        return;
    }
    (void)packet_send(session,
                      packet_move_player(map->dimension_x / 2, map->dimension_y / 2, map->sealevel + 8,
                                         session->position_u, session->position_v, 0));
}

// Works in two passes. Value 0 comes from the menu link and opens the rank chooser with name
// NAME_RANK and value 1. The chooser answers with value 1 and the chosen slot as the single text
// byte.
void player_answer_rank(user_struct *session, user_struct *target, const player_rights &r, int value,
                        const char *text, int text_length) {
    if (!r.promote || !r.outranks) {
        log_printf(session, LOG_WARNING, "Player menu: rank change of %s refused", target->name);
        return;
    }
    if (value == 0) {
        (void)menu_rank_choose(session, MENU_OPEN, r.promote_limit + 1, NAME_RANK, 1);
        return;
    }
    if (text_length < 1)
        return;
    log_printf(session, LOG_NOTE, "Rank change?");
    // The slot is the text's first byte, read as unsigned so that slots up to 255 stay positive.
    int level = static_cast<uint8_t>(text[0]);
    if (player_uid_is_target(target))
        (void)user_rank_change(session, target->uid, level);
    else
        log_printf(session, LOG_NOTE, "Player menu: %s has no user id of its own to act on", target->name);
    (void)menu_stack_pop(session);
}

int player_menu_answer(user_struct *session, const d_menu_connected_players *d) {
    // `length` is what menu_command_parse returns; it is passed on as the text length the rank
    // pass checks before reading a byte.
    std::vector<char> text(MENU_TEXT_SIZE);
    int menu = -1, name = -1, value = -1, flags = -1;
    int length = menu_command_parse(session, &menu, &name, &value, &flags, text.data(), text.size());
    log_printf(session, LOG_DEBUG, "menu response bytes=%i, menu=%i, name=%i, value=%i, flags=%i",
               session->menu_response_length, menu, name, value, flags);
    log_printf(session, LOG_DEBUG, "Player menu for %s", d->selected);
    user_struct *target = player_target(session, d);
    if (target == nullptr) {
        player_unavailable(session);
        return 1;
    }
    // Both fields still -1 after parsing counts as a dismissal, and the level is popped.
    if (name == -1 && value == -1) {
        (void)menu_stack_pop(session);
        return 1;
    }
    // Rights are worked out again here because the client may answer with any name, whether or not
    // that link was drawn.
    player_rights r = player_rights_of(session, target);
    switch (name) {
    case NAME_KICK:
    case NAME_BAN:
        player_answer_moderate(session, target, r, name, menu, text.data());
        break;
    case NAME_IGNORE:
        player_answer_ignore(session, target, r, value);
        break;
    case NAME_TELEPORT:
        player_answer_teleport(session, target, r);
        break;
    case NAME_INVITE:
        player_answer_invite(session, target);
        break;
    case NAME_UNINVITE:
        player_answer_uninvite(session, target);
        break;
    case NAME_TO_AREA:
        player_answer_to_area(session, target);
        break;
    case NAME_RANK:
        player_answer_rank(session, target, r, value, text.data(), length);
        break;
    default:
        log_printf(session, LOG_DEBUG, "menu response not handled: %i %i", name, value);
        break;
    }
    return 1;
}

} // namespace

// MENU_OPEN borrows the server menu's block `players`. Answer and redraw read the current level's
// memory, which is that same block. Any other action returns 1 untouched.
int menu_connected_player_menu(user_struct *session, int action, d_menu_connected_players *players) {
    if (session == nullptr)
        return 0;
    d_menu_connected_players *d = nullptr;
    if (action == MENU_OPEN) {
        if (players == nullptr)
            return 0;
        // The server menu's block: it stays the server menu's when this level goes.
        d = static_cast<d_menu_connected_players *>(
            menu_stack_push_init(session, menu_connected_player_menu, players, 0));
    } else if (action == MENU_ANSWER || action == MENU_REDRAW) {
        d = static_cast<d_menu_connected_players *>(menu_get_current_stack_item_memory(session));
    } else {
        return 1;
    }
    if (d == nullptr)
        return 0;
    if (action == MENU_ANSWER)
        return player_menu_answer(session, d);
    // Open and redraw draw only if the target can be found again. Otherwise the level is popped
    // and a notice is shown.
    user_struct *target = player_target(session, d);
    if (target == nullptr) {
        player_unavailable(session);
        return 1;
    }
    return player_menu_draw(session, target);
}

int menu_connected_player_menu(user_struct *session, int action) {
    return menu_connected_player_menu(session, action, nullptr);
}

// ---- Rank chooser -----------------------------------------------------------------------------

namespace {

// A rank slot counts when rank_by_id finds it and its name is not empty.
bool rank_slot_used(int slot) {
    const rank_struct *r = rank_by_id(slot);
    return r != nullptr && r->name[0] != '\0';
}

// Counts the slots first so the frame fits. With limit 4 and slot 2 unnamed, slots 0, 1 and 3 are
// listed on rows 2 to 4 in a frame 6 high. Each link's value is the slot number, not its row.
int rank_choose_draw(user_struct *session, const d_menu_rank_choose *d) {
    int offered = 0;
    for (int slot = 0; slot < d->limit; slot++)
        offered += rank_slot_used(slot) ? 1 : 0;
    (void)menu_draw_frame(session, 35, 3 + offered, MENU_STYLE, "Choose Rank");
    int listed = 0;
    for (int slot = 0; slot < d->limit; slot++) {
        if (!rank_slot_used(slot))
            continue;
        (void)packet_send(session, packet_menu_link(2 + listed, 255, 2 + listed, CHOOSER_ANSWER, slot, 0,
                                                    rank_by_id(slot)->name));
        listed++;
    }
    return 1;
}

// Pops the chooser and hands `choice` to the opener as five bytes: menu, name, value, 0, choice.
void chooser_answer(user_struct *session, int menu, int name, int value, int choice) {
    (void)menu_stack_pop(session);
    // Name, value and choice are cut to their low byte: a choice of 300 arrives as 44.
    uint8_t answer[5] = {static_cast<uint8_t>(menu), static_cast<uint8_t>(name & 0xFF),
                         static_cast<uint8_t>(value & 0xFF), 0, static_cast<uint8_t>(choice & 0xFF)};
    menu_answer_opener(session, answer, static_cast<int>(sizeof answer));
}

} // namespace

int menu_rank_choose(user_struct *session, int action, int limit, int name, int value) {
    if (session == nullptr)
        return 0;
    if (action == MENU_OPEN) {
        log_printf(session, LOG_DEBUG, "rank choose menu");
        auto *d = static_cast<d_menu_rank_choose *>(
            menu_stack_push_init(session, menu_rank_choose, nullptr, sizeof(d_menu_rank_choose)));
        if (d == nullptr)
            return 0;
        // Clamped to 0..RANK_MAX so the drawing's slot loops stay within rank ids; a limit of 0
        // offers nothing.
        d->limit = std::clamp(limit, 0, RANK_MAX);
        d->name = name;
        d->value = value;
        return rank_choose_draw(session, d);
    }
    if (action != MENU_ANSWER && action != MENU_REDRAW)
        return 1;
    auto *d = static_cast<d_menu_rank_choose *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return 0;
    if (action == MENU_REDRAW)
        return rank_choose_draw(session, d);
    menu_response_struct response = menu_response_get(session);
    if (response.name == CHOOSER_ANSWER) {
        // Copied because chooser_answer pops the level, and its memory goes with it.
        d_menu_rank_choose kept = *d;
        // Only a slot below the limit is passed on. Any other value closes the chooser with no
        // answer. An answer with a name other than the chooser's leaves it open.
        if (response.value >= 0 && response.value < kept.limit)
            chooser_answer(session, 0, kept.name, kept.value, response.value);
        else
            (void)menu_stack_pop(session);
    } else if (response.name == -1 && response.value == -1) {
        (void)menu_stack_pop(session);
    }
    return 1;
}

int menu_rank_choose(user_struct *session, int action) {
    return menu_rank_choose(session, action, 0, 0, 0);
}

// ---- Colour chooser ---------------------------------------------------------------------------

namespace {

int color_choose_draw(user_struct *session) {
    (void)menu_draw_frame(session, 25, 20, MENU_STYLE, "Choose a color");
    // Colour 0 is not offered. Colour n sits on row n + 2 with text id 2n and link id 2n + 1, so
    // colour 3 uses ids 6 and 7 on row 5.
    for (int n = 1; n < COLOR_COUNT; n++) {
        char text[COLOR_NAME_SIZE + 4];
        // The text starts with the byte 0x1b followed by the byte n, then the colour's name.
        snprintf(text, sizeof text, "\x1b%c %s", static_cast<char>(n), color_list[n]);
        (void)packet_send(session, packet_menu_text(2 * n, 2, n + 2, text));
        (void)packet_send(session,
                          packet_menu_link(2 * n + 1, 11, n + 2, CHOOSER_ANSWER, n, 0, "[ select ]"));
    }
    return 1;
}

} // namespace

int menu_color_choose(user_struct *session, int action, int name, int value) {
    if (session == nullptr)
        return 0;
    if (action == MENU_OPEN) {
        auto *d = static_cast<d_menu_color_choose *>(
            menu_stack_push_init(session, menu_color_choose, nullptr, sizeof(d_menu_color_choose)));
        if (d == nullptr)
            return 0;
        d->name = name;
        d->value = value;
        return color_choose_draw(session);
    }
    if (action == MENU_REDRAW)
        return color_choose_draw(session);
    if (action != MENU_ANSWER)
        return 1;
    auto *d = static_cast<d_menu_color_choose *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return 0;
    menu_response_struct response = menu_response_get(session);
    // Copied before chooser_answer pops the level. Unlike the rank chooser, the answer carries
    // menu MENU_FROM_EDITOR and no upper bound is checked.
    d_menu_color_choose kept = *d;
    // The opener checks the colour number: it is whatever the client answered.
    if (response.name == CHOOSER_ANSWER && response.value >= 0)
        chooser_answer(session, MENU_FROM_EDITOR, kept.name, kept.value, response.value);
    else
        (void)menu_stack_pop(session);
    return 1;
}

int menu_color_choose(user_struct *session, int action) {
    return menu_color_choose(session, action, 0, 0);
}
