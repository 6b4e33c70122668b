// Script host entry points that are not built yet.
#include <cstring>

#include "scripting/lua.h"

hook_arg::hook_arg(const char *value)
    : kind(STRING), number(0), text(value ? value : ""), length(value ? strlen(value) : 0) {}

int lua_initialize() { return 0; }
int lua_hook_call(const char *, user_struct *, std::initializer_list<hook_arg>) { return 0; }
