// Session table entries that are not built yet.
#include "server/session.h"

std::array<user_struct, USER_MAX> user;
