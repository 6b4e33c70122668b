// Shared fixture of the map tests: a fresh temporary directory with "maps" and "logs", a
// cleared map table and the log file captured for inspection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_snapshot.h"

#include "support/temp_directory.h"

using bytes = std::vector<uint8_t>;

inline bytes map_test_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void map_test_write_file(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// One serial record: type, name length (with terminator), 64-bit length, name, data.
inline bytes map_test_record(int type, const std::string &name, const bytes &data,
                             uint64_t declared_length = UINT64_MAX) {
    uint64_t length = declared_length == UINT64_MAX ? data.size() : declared_length;
    bytes out;
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(static_cast<uint8_t>(name.size() + 1));
    for (int i = 0; i < 8; i++) {
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline bytes map_test_u16(int value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

inline bytes map_test_float(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 24)};
}

inline bytes map_test_text(const std::string &text) {
    bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Inflates one whole zlib stream; `complete` tells whether it ended exactly at its last byte.
inline bytes map_test_inflate(const bytes &stream, bool *complete) {
    z_stream inflater{};
    EXPECT_EQ(inflateInit(&inflater), Z_OK);
    bytes out;
    uint8_t chunk[65536];
    inflater.next_in = const_cast<uint8_t *>(stream.data());
    inflater.avail_in = static_cast<uInt>(stream.size());
    int result = Z_OK;
    do {
        inflater.next_out = chunk;
        inflater.avail_out = sizeof chunk;
        result = inflate(&inflater, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - inflater.avail_out));
    } while (result == Z_OK);
    *complete = result == Z_STREAM_END && inflater.avail_in == 0;
    inflateEnd(&inflater);
    return out;
}

inline void map_test_append(bytes &to, const bytes &more) {
    to.insert(to.end(), more.begin(), more.end());
}

inline bytes map_test_append_pair(bytes first, const bytes &second) {
    map_test_append(first, second);
    return first;
}

class MapTestDirectory : public ::testing::Test {
  protected:
    zav_test::temp_directory temp_;
    std::string directory;
    int saved_debug = 0;
    int saved_stdout = 0;

    void SetUp() override {
        ASSERT_TRUE(temp_.enter("zav_map_test"));
        directory = temp_.path();
        std::filesystem::create_directory("maps");
        std::filesystem::create_directory("logs");
        saved_debug = g_debug_mode;
        saved_stdout = g_print_to_stdout;
        g_debug_mode = 1;
        g_print_to_stdout = 0;
        log_open();
        map_release_all();
        map_initialize();
        // Every write into a block array must announce itself (world/map_snapshot.h): each
        // test ends with the check that none went unannounced.
        map_snapshot_verify_set(1);
    }

    void TearDown() override {
        for (auto &map : map_array)
            EXPECT_EQ(map_snapshot_verify(&map), 0) << "a write into " << map.file << " was not announced";
        map_snapshot_verify_set(0);
        map_release_all();
        map_initialize();
        log_close();
        g_debug_mode = saved_debug;
        g_print_to_stdout = saved_stdout;
        EXPECT_TRUE(temp_.leave());
    }

    // Frees every block array so the table can be cleared without leaking.
    static void map_release_all() {
        for (auto &map : map_array) {
            (void)map_save_wait(&map);
            map_data_free(&map); // snapshot copies of it stop first
            if (map.journal_file != nullptr) {
                fclose(map.journal_file);
                map.journal_file = nullptr;
            }
        }
    }

    static std::string log_text() {
        bytes content = map_test_read_file("logs/log.txt");
        return std::string(content.begin(), content.end());
    }

    // Starts an empty log file, so a check sees only what came after.
    static void log_reset() {
        log_close();
        std::error_code ignored;
        std::filesystem::remove("logs/log.txt", ignored);
        log_open();
    }

    static bool log_has(const std::string &text) { return log_text().find(text) != std::string::npos; }

    // Fills slot `slot` as a loaded map of the given size with a recognisable block pattern.
    static map_struct *map_test_fill(int slot, const char *file, int x, int y, int z) {
        map_struct *map = &map_array[slot];
        _strncpy(map->file, file, sizeof map->file);
        map->dimension_x = x;
        map->dimension_y = y;
        map->dimension_z = z;
        map->data_length = static_cast<uint32_t>(x * y * z);
        map->data = static_cast<uint8_t *>(EASY_MALLOC(map->data_length));
        for (uint32_t i = 0; i < map->data_length; i++) {
            map->data[i] = static_cast<uint8_t>(1 + i % 255); // 1..255, never 0
        }
        _strncpy(map->minimum_build_rank_name, "builder", sizeof map->minimum_build_rank_name);
        _strncpy(map->block_palette_name, "stone_age", sizeof map->block_palette_name);
        map->scale = 0.5f;
        map->spawn_x = 1.5f;
        map->spawn_y = 2.25f;
        map->spawn_z = 3.0f;
        map->spawn_u = 90.0f;
        map->spawn_v = -12.5f;
        map->sealevel = 2;
        map->map_journal = 1;
        map->grass_block = 7;
        map->dirt_block = 8;
        map->border_block = 9;
        map->violence = 1;
        map->active = 1;
        map_data_changed(map); // new cells: nothing made of the slot's earlier ones applies
        return map;
    }
};
