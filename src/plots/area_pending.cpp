// Area entry points that are not built yet.
#include "core/log.h"
#include "plots/area.h"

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
