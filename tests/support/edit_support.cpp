/*
 * Prepares a server's home before start-up: a small map saved through the map code itself, a
 * config line that loads it, an owner list and optional Lua hooks. It also builds the byte
 * payloads a test client sends or expects for block edits and menu drawings. The map is written
 * and read back with the working directory switched to the home. edit_wait first searches the
 * frames the client already holds from an index on, then keeps receiving until a frame matches or
 * the deadline passes.
 */
#include "support/edit_support.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/easy.h"
#include "server/packet.h"
#include "world/map.h"
#include "world/map_internal.h"

namespace fs = std::filesystem;

namespace zav_test {

namespace {

using edit_clock = std::chrono::steady_clock;

void put_s16(std::vector<uint8_t> &out, int value) {
    // Little-endian, low byte first: -2 is written as FE FF and 300 as 2C 01.
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

bool write_text(const std::string &path, const std::string &text, bool append = false) {
    // Appending keeps what the file already holds; otherwise the file is truncated. The result is
    // the stream's state after the write.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
    return static_cast<bool>(out);
}

// Runs `work` with the home as working directory (the map code works below it).
template <typename Work> bool in_home(const server_process &server, Work work) {
    std::error_code error;
    fs::path previous = fs::current_path(error);
    if (error || chdir(server.home().c_str()) != 0)
        return false;
    bool done = work();
    // If the return to the previous directory fails, the whole call is false even when work
    // succeeded.
    if (chdir(previous.c_str()) != 0)
        return false;
    return done;
}

} // namespace

std::vector<uint8_t> edit_world_blocks() {
    std::vector<uint8_t> blocks(static_cast<size_t>(EDIT_X * EDIT_Y * EDIT_Z), 255);
    // x runs fastest, then y, then z, so the first 32 * 32 * 7 = 7168 of the 16384 cells form the
    // stone layers z 0 to 6; the rest stay 255.
    std::fill(blocks.begin(), blocks.begin() + EDIT_X * EDIT_Y * EDIT_GROUND, 1);
    return blocks;
}

size_t edit_cell(int x, int y, int z) {
    // For example, (1, 2, 3) gives 1 + 32 * (2 + 32 * 3) = 3137.
    return static_cast<size_t>(x + EDIT_X * (y + EDIT_Y * z));
}

bool edit_world_stage(server_process &server, const edit_world &settings) {
    const std::string &home = server.home();
    std::error_code error;
    fs::copy(fs::path(ZAV_SOURCE_DIR) / "data" / "textures", fs::path(home) / "textures",
             fs::copy_options::recursive | fs::copy_options::skip_existing, error);
    if (error)
        return false;
    fs::create_directories(fs::path(home) / "maps", error);
    auto map = std::make_unique<map_struct>();
    _strncpy(map->file, EDIT_MAP_FILE, sizeof map->file);
    _strncpy(map->minimum_build_rank_name, "guest", sizeof map->minimum_build_rank_name);
    _strncpy(map->block_palette_name, "textures", sizeof map->block_palette_name);
    map->dimension_x = EDIT_X;
    map->dimension_y = EDIT_Y;
    map->dimension_z = EDIT_Z;
    // With EDIT_GROUND 7, the sea level is 8 and the spawn set below is at (16, 16, 10).
    map->sealevel = EDIT_GROUND + 1;
    map->scale = 1.0f;
    map->map_journal = 1;
    map->spawn_x = EDIT_X / 2.0f;
    map->spawn_y = EDIT_Y / 2.0f;
    map->spawn_z = EDIT_GROUND + 3;
    map->grass_block = map->dirt_block = map->border_block = 1;
    std::vector<uint8_t> blocks = edit_world_blocks();
    map->data_length = static_cast<uint32_t>(blocks.size());
    // The block copy is released with map_data_free right after the save, whether or not the save
    // succeeded; the struct itself goes with the unique_ptr.
    map->data = static_cast<uint8_t *>(EASY_MALLOC(blocks.size()));
    if (map->data == nullptr)
        return false;
    memcpy(map->data, blocks.data(), blocks.size());
    bool saved = in_home(server, [&] { return map_save(map.get()) == 1; });
    map_data_free(map.get());
    if (!saved)
        return false;

    // Appended with CRLF, so any lines already in the home's config stay ahead of this one.
    if (!write_text(home + "/config.txt", std::string("/map_load ") + EDIT_MAP_FILE + "\r\n", true))
        return false;
    std::string owners;
    for (const std::string &name : settings.owners)
        owners += name + "\r\n";
    // The file is truncated, so an empty owner list leaves an empty owner.txt.
    if (!write_text(home + "/owner.txt", owners))
        return false;
    if (!settings.hooks.empty()) {
        // Hook files are written only when hooks are given; startup.lua just loads edit_hooks.lua
        // by name.
        fs::create_directories(fs::path(home) / "lua", error);
        if (!write_text(home + "/lua/startup.lua", "zav_hookfile_load(\"edit_hooks.lua\")\n") ||
            !write_text(home + "/lua/edit_hooks.lua", settings.hooks))
            return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> edit_map_read(const server_process &server, const char *file) {
    auto map = std::make_unique<map_struct>();
    std::vector<uint8_t> blocks;
    bool read = in_home(server, [&] {
        if (map_file_read(map.get(), file) != 1)
            return false;
        // The blocks are copied out before map_data_free below releases the map's data.
        if (map->data != nullptr)
            blocks.assign(map->data, map->data + map->data_length);
        return true;
    });
    map_data_free(map.get());
    // A journal file the read left open on the map is closed here, since the struct is dropped.
    if (map->journal_file != nullptr)
        fclose(map->journal_file);
    if (!read)
        return std::nullopt;
    return blocks;
}

std::vector<uint8_t> edit_modify_payload(int x, int y, int z, int block, int extra) {
    std::vector<uint8_t> out;
    put_s16(out, x);
    put_s16(out, y);
    put_s16(out, z);
    out.push_back(static_cast<uint8_t>(block));
    // Six coordinate bytes, then block and extra: eight bytes in all.
    out.push_back(static_cast<uint8_t>(extra));
    return out;
}

std::vector<uint8_t> edit_fill_payload(int x1, int y1, int z1, int x2, int y2, int z2, int block) {
    std::vector<uint8_t> out;
    for (int value : {x1, y1, z1, x2, y2, z2})
        put_s16(out, value);
    out.push_back(static_cast<uint8_t>(block));
    return out;
}

std::vector<uint8_t> edit_modify_echo(int x, int y, int z, int block) {
    std::vector<uint8_t> out = edit_modify_payload(x, y, z, block);
    // Dropping the trailing extra byte leaves the seven bytes the server sends back.
    out.pop_back();
    return out;
}

int edit_wait(test_client &client, const std::function<bool(const frame &)> &match, size_t from, double seconds) {
    // Frames already received from index from on are checked first, so a frame that arrived during
    // an earlier wait is not missed.
    for (size_t i = from; i < client.received.size(); i++)
        if (match(client.received[i]))
            return static_cast<int>(i);
    edit_clock::time_point deadline =
        edit_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    for (;;) {
        // Each receive gets only what is left of the single deadline set above.
        double left = std::chrono::duration<double>(deadline - edit_clock::now()).count();
        if (left <= 0)
            return -1;
        std::optional<frame> f = client.receive(left);
        if (!f)
            return -1;
        // Only the newest frame is tested, and only once received has grown past from, so frames
        // before from never match.
        if (client.received.size() > from && match(client.received.back()))
            return static_cast<int>(client.received.size() - 1);
    }
}

int edit_wait_frame(test_client &client, int type, const std::vector<uint8_t> &payload, size_t from,
                    double seconds) {
    return edit_wait(
        client, [&](const frame &f) { return f.type == type && f.payload == payload; }, from, seconds);
}

size_t edit_count(const test_client &client, int type, const std::vector<uint8_t> &payload, size_t from) {
    size_t count = 0;
    for (size_t i = from; i < client.received.size(); i++)
        count += client.received[i].type == type && client.received[i].payload == payload;
    return count;
}

std::vector<uint8_t> edit_menu_text(int id, int x, int y, const std::string &text) {
    // id, x and y are each cut to one byte; the text follows with no length or terminator.
    std::vector<uint8_t> out = {static_cast<uint8_t>(id), static_cast<uint8_t>(x), static_cast<uint8_t>(y)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<uint8_t> edit_menu_link(int id, int x, int y, int name, int value, const std::string &text) {
    // The sixth byte is the state, always 0 here.
    std::vector<uint8_t> out = {static_cast<uint8_t>(id),   static_cast<uint8_t>(x),     static_cast<uint8_t>(y),
                                static_cast<uint8_t>(name), static_cast<uint8_t>(value), 0};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

} // namespace zav_test
