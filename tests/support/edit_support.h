// Building on the real server from a test: a small journalling map staged in the server's
// home, the edit packets a client sends, and waiting for exact frames.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_client.h"

namespace zav_test {

// The staged map "edit.map": EDIT_X x EDIT_Y x EDIT_Z cells in the bundled palette, stone
// (block 1) in the layers below EDIT_GROUND, air above; it keeps a journal, guests may build.
constexpr int EDIT_X = 32, EDIT_Y = 32, EDIT_Z = 16, EDIT_GROUND = 7;
constexpr const char *EDIT_MAP_FILE = "edit.map";

struct edit_world {
    std::vector<std::string> owners; // names written to owner.txt
    // A hook file: lua/startup.lua loads lua/edit_hooks.lua with this text (none when empty).
    std::string hooks;
};

// Stages the world below the home of a server constructed with install_world off: the bundled
// palette, maps/edit.map, the config line that loads it, owner.txt and the hooks. Call before
// start(). false when something could not be written.
bool edit_world_stage(server_process &server, const edit_world &settings);
// The staged map's block array (x fastest, then y, then z).
std::vector<uint8_t> edit_world_blocks();
// Index of a cell in a block array of the staged map.
size_t edit_cell(int x, int y, int z);
// Reads maps/<file> below the home as the server would load it; the block array, or nullopt.
std::optional<std::vector<uint8_t>> edit_map_read(const server_process &server, const char *file);

// Payloads a client sends: PACKET_MAP_MODIFY (x, y, z as signed 16-bit, block, extra byte) and
// PACKET_MAP_FILL (two corners as signed 16-bit, block).
std::vector<uint8_t> edit_modify_payload(int x, int y, int z, int block, int extra = 0);
std::vector<uint8_t> edit_fill_payload(int x1, int y1, int z1, int x2, int y2, int z2, int block);
// The payload of the server's PACKET_MAP_MODIFY without extra byte: x, y, z as 16-bit, block.
std::vector<uint8_t> edit_modify_echo(int x, int y, int z, int block);

// Receives until a frame satisfies `match` (frames already in `received` from index `from` on
// count first); its index in `received`, or -1 after `seconds`.
int edit_wait(test_client &client, const std::function<bool(const frame &)> &match, size_t from = 0,
              double seconds = 30);
// The same for an exact frame.
int edit_wait_frame(test_client &client, int type, const std::vector<uint8_t> &payload, size_t from = 0,
                    double seconds = 30);
// Frames of `client.received` equal to (type, payload), from index `from` on.
size_t edit_count(const test_client &client, int type, const std::vector<uint8_t> &payload, size_t from = 0);

// PACKET_MENU_TEXT payload (id, x, y, text), as the server draws menu texts.
std::vector<uint8_t> edit_menu_text(int id, int x, int y, const std::string &text);
// PACKET_MENU_LINK payload (id, x, y, name, value, state 0, text).
std::vector<uint8_t> edit_menu_link(int id, int x, int y, int name, int value, const std::string &text);

} // namespace zav_test
