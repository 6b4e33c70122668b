// The receive dispatcher with a logged-in player: the input is a stream of frames (16-bit type,
// 16-bit length, payload; a length beyond the input is cut to what is left), each handed to
// process_packet as the read step hands it. The first byte picks the player's rank (a guest or
// a member); a second player stands on the same map as a target.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "server/process.h"
#include "server/session.h"
#include "world/map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    user_struct *player = fuzz_player(1, 1 + (data[0] & 1));
    (void)fuzz_player(2, 1);
    size_t at = 1;
    while (size - at >= 4) {
        int type = data[at] | (data[at + 1] << 8);
        size_t length = static_cast<size_t>(data[at + 2] | (data[at + 3] << 8));
        at += 4;
        if (length > size - at)
            length = size - at;
        process_packet(player, type, data + at, static_cast<int>(length));
        at += length;
        // What was queued for the players is not the point; it must not pile up across inputs.
        player->output_length = 0;
        user[2].output_length = 0;
    }
    map_region_jobs_proc();
    map_region_jobs_cancel(player);
    map_region_jobs_cancel(&user[2]);
    return 0;
}
