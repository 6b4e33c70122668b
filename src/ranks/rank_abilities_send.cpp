// Sending a session its abilities (kept apart from the pure computation in rank_abilities.cpp).
#include "core/log.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

void user_send_player_abilities(user_struct *session) {
    if (session == nullptr)
        return;
    rank_abilities_struct abilities =
        rank_abilities(session->rank_entry, map_scale_get(session->map), map_is_area_map(session->map));
    log_printf(session, LOG_DEBUG, "Send Player Abilities");
    (void)packet_send(session, packet_player_abilities(abilities.flags, abilities.volume_limit, abilities.size_limit));
}
