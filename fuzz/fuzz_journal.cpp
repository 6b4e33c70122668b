// A map's change journal: the input is maps/fz.map.journal. The journal is opened (and
// repaired), the newest record of a few cells looked up, and one user's changes taken back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/easy.h"
#include "fuzz_support.h"
#include "server/session.h"
#include "world/map.h"
#include "world/map_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    map_struct *map = fuzz_world();
    user_struct *player = fuzz_player(1, 4);
    // The map journals under its own file name; its blocks are made afresh each time.
    _strncpy(map->file, "fz.map", sizeof map->file);
    map->map_journal = 1;
    map_journal_close(map);
    fuzz_write_file("maps/fz.map.journal", data, size);
    map_journal_open(map);
    uint8_t record[JOURNAL_RECORD_SIZE];
    for (int i = 0; i < 4; i++)
        (void)map_journal_get(map, i * 7, i * 5, i * 3, record);
    int uid = size >= 4 ? static_cast<int>(data[0] | (data[1] << 8) | (data[2] << 16) | (data[3] << 24)) : 1;
    (void)map_journal_undo(player, uid, 0);
    map_journal_close(map);
    map->map_journal = 0;
    player->output_length = 0;
    return 0;
}
