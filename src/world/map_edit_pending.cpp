// The edit permission test until the block edit code provides it.
#include "core/easy.h"
#include "server/session.h"
#include "world/map.h"

// Until the full permission test arrives with the block edits, only the map bounds are checked.
// Weak, so the real test replaces it as soon as it is linked in.
[[gnu::weak]] int client_modify_test(user_struct *session, const uint8_t *request, char *reason) {
    if (session == nullptr || session->map == nullptr || request == nullptr)
        return 0;
    int x = static_cast<int16_t>(request[0] | (request[1] << 8));
    int y = static_cast<int16_t>(request[2] | (request[3] << 8));
    int z = static_cast<int16_t>(request[4] | (request[5] << 8));
    int current = map_get(session->map, x, y, z);
    if (current > MAP_BLOCK_AIR) {
        if (reason != nullptr)
            _strncpy(reason, "You cannot place blocks outside of the map boundries.", 65);
        return 0;
    }
    return current == request[6] ? 2 : 1;
}
