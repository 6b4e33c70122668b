// The small identity files: the first byte picks salt.bin, owner.txt, ip_banned.txt, iplist.dat
// or connection_history.bin; the rest is the file, read as the server reads it.
#include <cstddef>
#include <cstdint>

#include "core/easy.h"
#include "fuzz_support.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"

// The first byte, taken mod 5, picks which identity file the rest becomes; an input with no bytes
// has no selector and returns at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    fuzz_world();
    user_struct *session = fuzz_player(1, 1);
    // The session's address is what the address table and ban lookups match on, and the same
    // address is the one searched for and removed in case 2.
    _strncpy(session->ip_address, "127.0.0.1", sizeof session->ip_address);
    const uint8_t *file = data + 1;
    size_t length = size - 1;
    switch (data[0] % 5) {
    case 0:
        fuzz_write_file("salt.bin", file, length);
        user_salt_initialize();
        break;
    case 1:
        fuzz_write_file("owner.txt", file, length);
        (void)in_list("Player1", "owner.txt");
        (void)in_list("console", "owner.txt");
        break;
    case 2:
        fuzz_write_file("ip_banned.txt", file, length);
        (void)in_list("127.0.0.1", "ip_banned.txt");
        (void)remove_from_list("127.0.0.1", "ip_banned.txt");
        break;
    case 3: {
        fuzz_write_file("iplist.dat", file, length);
        char *names = nullptr;
        // The name list is freed only when the lookup reports success and actually handed back a
        // pointer.
        if (user_ip_lookup(session, &names) != 0 && names != nullptr)
            _free(names);
        user_iptable_update(session);
        break;
    }
    default:
        fuzz_write_file("connection_history.bin", file, length);
        user_connection_history_initialize();
        // The name matches the session fuzz_player makes in slot 1.
        user_connection_history_update_at("Player1", 1000);
        break;
    }
    return 0;
}
