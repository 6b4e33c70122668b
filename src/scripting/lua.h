// The script host: Lua hook files and hook calls.
#pragma once

#include <cstddef>
#include <initializer_list>

struct user_struct;

// One argument handed to a hook: a number or a string (with its length).
struct hook_arg {
    enum kind_type { NUMBER, STRING } kind;
    double number;
    const char *text;
    size_t length;

    hook_arg(double value) : kind(NUMBER), number(value), text(nullptr), length(0) {}
    hook_arg(int value) : kind(NUMBER), number(value), text(nullptr), length(0) {}
    hook_arg(const char *value);
    hook_arg(const char *value, size_t value_length)
        : kind(STRING), number(0), text(value), length(value_length) {}
};

// Zeroes the hook file table and runs lua/startup.lua; the script's result.
int lua_initialize();
// Calls `hook` in every loaded hook file; 1 when one of them claimed the event.
int lua_hook_call(const char *hook, user_struct *session, std::initializer_list<hook_arg> args = {});
