// users/user.txt: the input is the file. A record is loaded for a few uids, names are looked
// up whole and in part, a banned address is looked for, and a record is saved (the file is read
// and rewritten).
#include <cstddef>
#include <cstdint>

#include "core/easy.h"
#include "fuzz_support.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    map_struct *map = fuzz_world();
    fuzz_write_file("users/user.txt", data, size);
    user_struct *session = fuzz_player(1, 1);
    _strncpy(session->ip_address, "127.0.0.1", sizeof session->ip_address);
    for (int uid : {1, 42, 1001, -1}) {
        (void)user_record_load(session, uid);
        session = fuzz_player(1, 1);
    }
    int uid = 0;
    (void)user_id_by_name(map, "Alice", &uid);
    (void)user_id_by_name_partial(map, "li", &uid);
    char name[64];
    (void)user_name_by_id(map, name, 42);
    (void)user_ip_is_banned(map, "127.0.0.1");
    (void)user_record_save(session, 1001);
    return 0;
}
