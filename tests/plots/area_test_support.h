// Shared fixture of the area tests: a temporary home with an area map in slot 0 built in memory
// (walkway ground everywhere, plots merged by the code under test), sessions on it, and helpers
// to write and read area files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../server/packet_test_support.h"
#include "../world/map_test_support.h"
#include "menus/menu_stack.h"
#include "plots/area.h"
#include "server/session.h"
#include "world/map.h"

namespace area_test {

constexpr int DIRT = 3, GRASS = 2, WALK = 5, AIR = 255;

// The shape of a test area map.
struct area_shape {
    int num_x = 1, num_y = 3;
    int border = 2;
    int area_x = 8, area_y = 8;
    int dimension_z = 6;
    int sealevel = 3;
    int dimension_x = 0, dimension_y = 0; // 0: just big enough for num_x x num_y plots
};

// An area file as the server writes it: scale, the three dimensions, then the cells.
inline bytes area_file_bytes(int x, int y, int z, const bytes &cells, float scale = 0.5f) {
    bytes out = map_test_record(5, "scale", map_test_float(scale));
    map_test_append(out, map_test_record(2, "dimension_x", map_test_u16(x)));
    map_test_append(out, map_test_record(2, "dimension_y", map_test_u16(y)));
    map_test_append(out, map_test_record(2, "dimension_z", map_test_u16(z)));
    map_test_append(out, map_test_record(1, "data", cells));
    return out;
}

// Cells numbered 1..254 over and over (never 0, never air), x fastest.
inline bytes area_pattern(size_t count, int offset = 0) {
    bytes out(count);
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<uint8_t>(1 + (i + static_cast<size_t>(offset)) % 254);
    return out;
}

class AreaFixture : public MapTestDirectory {
  protected:
    map_struct *map = nullptr;
    std::vector<user_struct *> sessions;

    void SetUp() override { MapTestDirectory::SetUp(); }

    void TearDown() override {
        for (user_struct *session : sessions) {
            (void)menu_stack_clear(session);
            packet_test::session_close(session);
        }
        sessions.clear();
        MapTestDirectory::TearDown();
    }

    // Slot 0 becomes an active area map "town" of that shape; nothing is loaded yet.
    map_struct *area_map_make(const area_shape &shape) {
        map = &map_array[0];
        _strncpy(map->file, "town", sizeof map->file);
        map->area_map = 1;
        map->area_num_x = static_cast<int16_t>(shape.num_x);
        map->area_num_y = static_cast<int16_t>(shape.num_y);
        map->area_border_size = static_cast<int16_t>(shape.border);
        map->area_x = static_cast<int16_t>(shape.area_x);
        map->area_y = static_cast<int16_t>(shape.area_y);
        map->dimension_x = shape.dimension_x > 0
                               ? shape.dimension_x
                               : shape.border * (shape.num_x + 1) + shape.num_x * shape.area_x;
        map->dimension_y = shape.dimension_y > 0
                               ? shape.dimension_y
                               : shape.border * (shape.num_y + 1) + shape.num_y * shape.area_y;
        map->dimension_z = shape.dimension_z;
        map->sealevel = shape.sealevel;
        map->area_volume = shape.area_x * shape.area_y * shape.dimension_z;
        map->area_count = static_cast<int16_t>(shape.num_x * shape.num_y);
        map->dirt_block = DIRT;
        map->grass_block = GRASS;
        map->border_block = WALK;
        map->scale = 0.5f;
        map->data_length = static_cast<uint32_t>(map->dimension_x * map->dimension_y * map->dimension_z);
        map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
        memset(map->data, AIR, map->data_length);
        size_t layer = static_cast<size_t>(map->dimension_x * map->dimension_y);
        for (int z = 0; z < shape.sealevel && z < shape.dimension_z; z++)
            memset(map->data + layer * static_cast<size_t>(z), z == shape.sealevel - 1 ? WALK : DIRT, layer);
        map->active = 1;
        return map;
    }

    // A player in `mode` on the map, in session slot `slot`.
    user_struct *player(int slot, const char *name, int uid, int mode = MODE_CONNECTED) {
        user_struct *session = packet_test::session_open(slot, mode);
        _strncpy(session->name, name, sizeof session->name);
        session->uid = uid;
        session->map = map;
        sessions.push_back(session);
        return session;
    }

    int cell(int x, int y, int z) const { return map_get(map, x, y, z); }

    static std::string file_text(const std::string &path) {
        bytes content = map_test_read_file(path);
        return std::string(content.begin(), content.end());
    }

    // Number of times `text` occurs in the log so far.
    static size_t log_count(const std::string &text) {
        std::string log = log_text();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            count++;
        return count;
    }

    // The cells of plot `index` as they are in the map (x fastest, then y, then z).
    bytes plot_cells(int index) const {
        int x0 = 0, y0 = 0;
        area_start(map, index, &x0, &y0);
        bytes out;
        for (int z = 0; z < map->dimension_z; z++)
            for (int y = 0; y < map->area_y; y++)
                for (int x = 0; x < map->area_x; x++)
                    out.push_back(static_cast<uint8_t>(map_get(map, x0 + x, y0 + y, z)));
        return out;
    }

    // Fresh ground of the map's plot size: dirt below sealevel - 1, grass in it, air above.
    bytes fresh_cells() const {
        bytes out;
        for (int z = 0; z < map->dimension_z; z++)
            for (int i = 0; i < map->area_x * map->area_y; i++)
                out.push_back(static_cast<uint8_t>(z < map->sealevel - 1    ? DIRT
                                                   : z == map->sealevel - 1 ? GRASS
                                                                            : AIR));
        return out;
    }

    std::string user_directory(int uid) const { return std::string("areas/town/") + std::to_string(uid); }

    // Writes an area file of the map's plot size for `uid` named `name` (".bin" added).
    void saved_area(int uid, const std::string &name, const bytes &cells) {
        std::filesystem::create_directories(user_directory(uid));
        map_test_write_file(user_directory(uid) + "/" + name + ".bin",
                            area_file_bytes(map->area_x, map->area_y, map->dimension_z, cells));
    }

    // The cells of an area file as the server wrote it, or empty when it is no such file.
    static bytes saved_cells(const std::string &path) {
        bytes content = map_test_read_file(path);
        // Records: scale (10 + 6 + 4), three dimensions (10 + 12 + 2 each), data header (10 + 5).
        const size_t header = 20 + 3 * 24 + 15;
        if (content.size() < header)
            return {};
        return bytes(content.begin() + static_cast<long>(header), content.end());
    }

    // Frames of a session of a packet type.
    static std::vector<packet_test::frame> frames_of(const user_struct *session, int type) {
        std::vector<packet_test::frame> out;
        for (const packet_test::frame &f : packet_test::session_frames(session))
            if (f.type == type)
                out.push_back(f);
        return out;
    }
};

} // namespace area_test
