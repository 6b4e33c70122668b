// Stand-in for the login salt until the login code (which keeps salt.bin) is built: a weak
// definition, so the real one replaces it without a clash. Delete it once user_salt exists.
#include <cstdint>

#include "users/user.h"

__attribute__((weak)) const uint8_t *user_salt() {
    static const uint8_t none[20] = {};
    return none;
}
