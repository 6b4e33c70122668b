// Area entry points that are not built yet.
#include "core/log.h"
#include "plots/area.h"

#include <cstdio>

#include "core/easy.h"
#include "server/session.h"
#include "world/map.h"

// Stands in for the area plot module. Lookups answer -1, meaning no area. Invitation and copy
// calls log at DEBUG and answer 0. Setup, sync and release calls do nothing beyond an optional
// DEBUG line. area_modify_test is the one entry with real logic: edit paths call it with a block
// position and an optional reason buffer. Because area_in answers -1, it allows every edit on a
// map that is not an area map. On an area map it refuses every edit at the lookup step, before any
// reason text is written.
int area_in(map_struct *, int, int) {
    return -1;
}
int area_invite_player(user_struct *session, int index) {
    log_printf(session, LOG_DEBUG, "Area invitations are not available yet (%i)", index);
    return 0;
}
void area_blank(user_struct *session, int index) {
    log_printf(session, LOG_DEBUG, "Area blanking is not available yet (%i)", index);
}
int area_save_to(map_struct *, int index, user_struct *session) {
    log_printf(session, LOG_DEBUG, "Area copies are not available yet (%i)", index);
    return 0;
}
void area_initialize(map_struct *) {
    log_printf(nullptr, LOG_DEBUG, "Area plots are not available yet");
}
void area_sync(map_struct *) {}
void area_load_player(user_struct *session) {
    log_printf(session, LOG_DEBUG, "Area plots are not available yet");
}
int area_for_player(user_struct *) { return -1; }
void area_player_locate(user_struct *, int) {}
void area_release(user_struct *) {}
void area_uninvite_player_all(user_struct *) {}

// The plot rule of the edit paths, on the area table as it stands until the area module lands.
int area_modify_test(user_struct *session, int x, int y, int, char *reason,
                                   size_t reason_size) {
    // A null session, or a session without a map, counts as no area map, so the edit is allowed.
    // Past this check the session is known to be non-null.
    map_struct *map = session != nullptr ? session->map : nullptr;
    if (map == nullptr || !map->area_map)
        return 1;
    int index = area_in(map, x, y);
    // An index outside 0..AREA_MAX-1 refuses the edit without filling the reason buffer.
    if (index < 0 || index >= AREA_MAX) {
        log_printf(session, LOG_DEBUG, "area_modify_test: %ix%i can't be located as an area.", x, y);
        return 0;
    }
    const area_struct &area = map->areas[static_cast<size_t>(index)];
    log_printf(session, LOG_DEBUG, "area_modify_test: [area %i] compare %i to %i", index, session->uid,
               area.owner_uid);
    // An owner uid of 0 marks an unowned area, so it never matches, even for a session whose uid
    // is 0.
    if (area.owner_uid != 0 && area.owner_uid == session->uid)
        return 1;
    // Invitations are matched by session pointer, not by uid.
    for (const user_struct *invited : area.invited)
        if (invited == session)
            return 1;
    const user_struct *owner = nullptr;
    // Searches the user table from slot 1, skipping slots in MODE_FREE. With several matches the
    // last one wins, and an unowned area skips the search entirely.
    for (int slot = 1; slot < USER_MAX && area.owner_uid != 0; slot++)
        if (user[slot].current_mode != MODE_FREE && user[slot].uid == area.owner_uid)
            owner = &user[slot];
    char text[256];
    // The refusal names the connected owner first, then the stored owner name, and falls back to a
    // text naming no one.
    if (owner != nullptr)
        snprintf(text, sizeof text, "%s must invite you in order to build here.", owner->name);
    else if (area.owner_name[0] != '\0')
        snprintf(text, sizeof text, "This area belongs to %s, and they are not around to invite you.",
                 area.owner_name);
    else
        snprintf(text, sizeof text, "The owner of this area is not around.  You can't build here.");
    // The text is copied only when the caller supplied a buffer with room for it.
    if (reason != nullptr && reason_size > 0)
        _strncpy(reason, text, reason_size);
    return 0;
}
