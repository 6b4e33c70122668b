// Times one script hook call (zav_user_event_position_changed, the most frequent hook) whose
// script reads five fields of its player from zav_user, with 1 and with 200 players in the
// game, against the same call with no hook file loaded (the reference, measured in the same
// run). A third case runs the same hook in a file that puts its own metatable on the globals,
// which makes the server build every snapshot table whole before each call, and a fourth a hook
// file that does not define the hook (the cost of asking it), and a fifth a hook that reads no
// table (the cost of the call itself).
// Usage: lua_hook_call [calls per round] [rounds] (default 20000 and 15); prints the median
// time per call of each case and its ratio to the reference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/session.h"
#include "world/map.h"

namespace {

// Reads five fields of the player who moved; returns false so nothing is claimed.
constexpr const char *HOOK = "function zav_user_event_position_changed(name, ox, oy, oz, ou, ov, x, y, z, u, v)\n"
                             "  local p = zav_user[name]\n"
                             "  local seen = p.position_x + p.position_y + p.position_z\n"
                             "  local rank, map = p.rank_name, p.map_file\n"
                             "  return false\n"
                             "end\n";
constexpr const char *STRICT = "setmetatable(_G, { __index = function(_, k) return rawget(_G, k) end })\n";

void players_start(int count, map_struct *map) {
    for (user_struct &session : user) session = user_struct{};
    for (int slot = 1; slot <= count; slot++) {
        user_struct &session = user[static_cast<size_t>(slot)];
        session.index = slot;
        session.current_mode = MODE_CONNECTED;
        session.map = map;
        session.rank_entry = &rank[1];
        session.uid = 1000 + slot;
        session.color = 3;
        snprintf(session.name, sizeof session.name, "player%03i", slot);
        snprintf(session.rank_name, sizeof session.rank_name, "guest");
        snprintf(session.ip_address, sizeof session.ip_address, "10.0.%i.%i", slot / 256, slot % 256);
        session.position_x = static_cast<float>(slot);
    }
}

// Median nanoseconds per call over `rounds` rounds of `calls` calls.
double time_calls(int calls, int rounds) {
    user_struct *mover = &user[1];
    std::vector<double> per_call;
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; i++) {
            float x = static_cast<float>(i % 100);
            (void)lua_hook_call("zav_user_event_position_changed", mover, {1, 2, 3, 0, 0, x, 2, 3, 0, 0});
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        per_call.push_back(seconds * 1e9 / calls);
    }
    std::sort(per_call.begin(), per_call.end());
    return per_call[per_call.size() / 2];
}

bool load(const std::string &code) {
    lua_exterminate();
    std::ofstream("lua/position.lua") << code;
    return lua_hookfile_load("position.lua") == 1 && lua_hookfile[0].state != nullptr;
}

} // namespace

int main(int argc, char **argv) {
    int calls = argc > 1 ? atoi(argv[1]) : 20000;
    int rounds = argc > 2 ? atoi(argv[2]) : 15;
    if (calls < 1) calls = 1;
    if (rounds < 1) rounds = 1;
    char pattern[] = "/tmp/zav_lua_hook_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string directory = pattern;
    if (chdir(directory.c_str()) != 0) {
        perror("chdir");
        return 1;
    }
    std::filesystem::create_directory("logs");
    std::filesystem::create_directory("lua");
    _malloc_init();
    g_print_to_stdout = 0;
    g_debug_mode = 0;
    log_open();
    config.lua_time_limit = LUA_TIME_LIMIT_DEFAULT;
    config.lua_memory_limit = LUA_MEMORY_LIMIT_DEFAULT;
    rank_initialize();
    rank_use_internal_defaults();
    map_initialize();
    map_struct *map = &map_array[0];
    _strncpy(map->file, "bench.map", sizeof map->file);
    map->active = 1;

    printf("%-44s %10s %10s\n", "case", "ns/call", "ratio");
    for (int players : {1, 200}) {
        players_start(players, map);
        lua_exterminate();
        double reference = time_calls(calls, rounds);
        printf("%-44s %10.0f %10.2f\n", (std::to_string(players) + " players, no hook file").c_str(), reference, 1.0);
        if (!load("function zav_global_event_idle() return false end\n")) {
            fprintf(stderr, "hook file not loaded\n");
            return 1;
        }
        double other = time_calls(calls, rounds);
        printf("%-44s %10.0f %10.2f\n", (std::to_string(players) + " players, a file without this hook").c_str(),
               other, other / reference);
        if (!load("function zav_user_event_position_changed() return false end\n")) {
            fprintf(stderr, "hook file not loaded\n");
            return 1;
        }
        double bare = time_calls(calls, rounds);
        printf("%-44s %10.0f %10.2f\n", (std::to_string(players) + " players, hook reads nothing").c_str(), bare,
               bare / reference);
        if (!load(HOOK)) {
            fprintf(stderr, "hook file not loaded\n");
            return 1;
        }
        double lazy = time_calls(calls, rounds);
        printf("%-44s %10.0f %10.2f\n", (std::to_string(players) + " players, hook reads 5 fields").c_str(), lazy,
               lazy / reference);
        if (!load(std::string(STRICT) + HOOK)) {
            fprintf(stderr, "hook file not loaded\n");
            return 1;
        }
        // Building every table whole is slow with many players: fewer calls per round.
        double eager = time_calls(players > 1 ? calls / 50 + 1 : calls, rounds);
        printf("%-44s %10.0f %10.2f\n", (std::to_string(players) + " players, same, tables built whole").c_str(),
               eager, eager / reference);
        if (lua_hookfile[0].state == nullptr) {
            fprintf(stderr, "the hook file failed\n");
            return 1;
        }
    }
    lua_exterminate();
    log_close();
    if (chdir("/") == 0) std::filesystem::remove_all(directory);
    return 0;
}
