// Shared fixture of the block edit and region tests: a temporary server directory with the
// bundled palette copied in as "textures", the default ranks, a small generated map in slot 0
// and in-process sessions whose queued output the tests read back.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../server/packet_test_support.h"
#include "core/easy.h"
#include "core/log.h"
#include "map_test_support.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

// Block numbers of the bundled palette used by the tests.
constexpr int EDIT_STONE = 1;
constexpr int EDIT_GRASS = 2;
constexpr int EDIT_DIRT = 3;
constexpr int EDIT_LAVA = 7;     // minimum rank "member"
constexpr int EDIT_BEDROCK = 11; // not cuboidable, minimum rank "operator"
constexpr int EDIT_UNDEFINED = 12;
constexpr int EDIT_AIR = 255;

// Rank levels installed by rank_use_internal_defaults.
constexpr int EDIT_RANK_TWIT = 0;
constexpr int EDIT_RANK_GUEST = 1;
constexpr int EDIT_RANK_MEMBER = 2;
constexpr int EDIT_RANK_ADMIN = 4;

class MapEditFixture : public MapTestDirectory {
  protected:
    map_struct *map = nullptr;
    std::vector<user_struct *> sessions;

    void SetUp() override {
        MapTestDirectory::SetUp();
        std::filesystem::copy(std::string(ZAV_SOURCE_DIR) + "/data/textures", "textures",
                              std::filesystem::copy_options::recursive);
        request_initialize();
        texture_palette_table_clear();
        rank_initialize();
        rank_use_internal_defaults();
        lua_exterminate();
        lua_hookfile.fill(hookfile_struct{});
        ASSERT_NE(texture_palette_load("textures"), nullptr);
        map = map_make(0, "edit.map", 16, 16, 8);
        ASSERT_NE(map, nullptr);
        (void)map_snapshot_verify(map); // the check of unannounced writes starts from here
    }

    void TearDown() override {
        for (user_struct *session : sessions)
            packet_test::session_close(session);
        sessions.clear();
        lua_exterminate();
        lua_hookfile.fill(hookfile_struct{});
        texture_palette_table_clear();
        request_initialize();
        rank_initialize();
        MapTestDirectory::TearDown();
    }

    // A generated map in `slot`: dirt below layer 1, grass in it, air above; build rank guest,
    // palette "textures", scale 0.5, journalling on.
    static map_struct *map_make(int slot, const char *file, int x, int y, int z) {
        map_struct *made = &map_array[static_cast<size_t>(slot)];
        _strncpy(made->file, file, sizeof made->file);
        made->dimension_x = x;
        made->dimension_y = y;
        made->dimension_z = z;
        made->sealevel = 2;
        made->scale = 0.5f;
        made->map_journal = 1;
        made->grass_block = EDIT_GRASS;
        made->dirt_block = EDIT_DIRT;
        _strncpy(made->block_palette_name, "textures", sizeof made->block_palette_name);
        _strncpy(made->minimum_build_rank_name, "guest", sizeof made->minimum_build_rank_name);
        if (!map_generate(made, EDIT_AIR, EDIT_DIRT, EDIT_GRASS))
            return nullptr;
        made->save_counter = 0;
        made->palette = texture_find_palette_struct_by_name("textures");
        made->minimum_build_rank = rank_find_struct_by_name("guest");
        made->active = 1;
        return made;
    }

    // A connected session in `slot` on `on` (the fixture's map by default) with rank `level`.
    user_struct *session_make(int slot, int level, map_struct *on = nullptr) {
        user_struct *session = packet_test::session_open(slot, MODE_CONNECTED);
        session->map = on != nullptr ? on : map;
        session->rank_entry = level >= 0 ? &rank[static_cast<size_t>(level)] : nullptr;
        if (session->rank_entry != nullptr)
            _strncpy(session->rank_name, session->rank_entry->name, sizeof session->rank_name);
        session->uid = 1000 + slot;
        sessions.push_back(session);
        return session;
    }

    static void output_clear(user_struct *session) { session->output_length = 0; }

    static std::vector<packet_test::frame> frames_of(const user_struct *session, int type) {
        std::vector<packet_test::frame> all = packet_test::session_frames(session);
        std::vector<packet_test::frame> out;
        for (auto &frame : all)
            if (frame.type == type)
                out.push_back(frame);
        return out;
    }

    static std::string text_of(const packet_test::frame &frame, size_t offset) {
        if (frame.payload.size() <= offset)
            return "";
        std::string text(frame.payload.begin() + static_cast<long>(offset), frame.payload.end());
        return text.substr(0, text.find('\0'));
    }

    // Number of PACKET_MENU_TEXT frames drawing exactly `text`.
    static int menu_texts(const user_struct *session, const std::string &text) {
        int count = 0;
        for (auto &frame : frames_of(session, PACKET_MENU_TEXT))
            if (text_of(frame, 3) == text) // id, x, y, then the text
                count++;
        return count;
    }

    // Whether the player was told `text` (a chat line, or the message logged).
    static bool told(const user_struct *session, const std::string &text) {
        for (auto &frame : frames_of(session, PACKET_CHAT_MESSAGE)) {
            std::string payload(frame.payload.begin(), frame.payload.end());
            if (payload.find(text) != std::string::npos)
                return true;
        }
        return log_has(text);
    }

    static std::vector<uint8_t> modify_payload(int x, int y, int z, int block) {
        return {static_cast<uint8_t>(x),      static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
                static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(z),      static_cast<uint8_t>(z >> 8),
                static_cast<uint8_t>(block)};
    }

    static std::vector<uint8_t> request(int x, int y, int z, int block, int extra = 0) {
        std::vector<uint8_t> bytes(MAP_EDIT_REQUEST_SIZE);
        map_edit_request_build(bytes.data(), x, y, z, block, extra);
        return bytes;
    }

    static std::vector<uint8_t> fill_request(int x1, int y1, int z1, int x2, int y2, int z2, int block) {
        std::vector<uint8_t> bytes;
        for (int value : {x1, y1, z1, x2, y2, z2}) {
            bytes.push_back(static_cast<uint8_t>(value));
            bytes.push_back(static_cast<uint8_t>(value >> 8));
        }
        bytes.push_back(static_cast<uint8_t>(block));
        return bytes;
    }

    static std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t> &raw) {
        uLongf length = compressBound(static_cast<uLong>(raw.size()));
        std::vector<uint8_t> out(length);
        EXPECT_EQ(
            compress2(out.data(), &length, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
        out.resize(length);
        return out;
    }

    static std::vector<uint8_t> inflate_bytes(const uint8_t *data, size_t length, size_t expected) {
        std::vector<uint8_t> out(expected + 1);
        uLongf out_length = static_cast<uLongf>(out.size());
        EXPECT_EQ(uncompress(out.data(), &out_length, data, static_cast<uLong>(length)), Z_OK);
        out.resize(out_length);
        return out;
    }

    static int s16(const std::vector<uint8_t> &payload, size_t offset) {
        return static_cast<int16_t>(static_cast<uint16_t>(payload[offset] | (payload[offset + 1] << 8)));
    }

    // The cells of a PACKET_MAP_DATA frame, checked against the map: returns the cell count.
    static int data_frame_check(const map_struct *on, const packet_test::frame &frame) {
        int x1 = s16(frame.payload, 0), y1 = s16(frame.payload, 2), z1 = s16(frame.payload, 4);
        int x2 = s16(frame.payload, 6), y2 = s16(frame.payload, 8), z2 = s16(frame.payload, 10);
        EXPECT_LE(x1, x2);
        EXPECT_LE(y1, y2);
        EXPECT_LE(z1, z2);
        size_t cells = static_cast<size_t>(x2 - x1 + 1) * static_cast<size_t>(y2 - y1 + 1) *
                       static_cast<size_t>(z2 - z1 + 1);
        std::vector<uint8_t> raw = inflate_bytes(frame.payload.data() + 12, frame.payload.size() - 12, cells);
        EXPECT_EQ(raw.size(), cells);
        size_t i = 0;
        for (int z = z1; z <= z2; z++)
            for (int y = y1; y <= y2; y++)
                for (int x = x1; x <= x2 && i < raw.size(); x++, i++)
                    EXPECT_EQ(raw[i], map_get(on, x, y, z)) << x << "," << y << "," << z;
        return static_cast<int>(cells);
    }

    // Marks every cell covered by the PACKET_MAP_DATA frames (their corners) in `covered`,
    // indexed like the map, counting how often each cell was sent.
    static void data_frames_cover(const map_struct *on, const std::vector<packet_test::frame> &frames,
                                  std::vector<int> &covered) {
        covered.assign(on->data_length, 0);
        for (auto &frame : frames) {
            int x1 = s16(frame.payload, 0), y1 = s16(frame.payload, 2), z1 = s16(frame.payload, 4);
            int x2 = s16(frame.payload, 6), y2 = s16(frame.payload, 8), z2 = s16(frame.payload, 10);
            for (int z = z1; z <= z2; z++)
                for (int y = y1; y <= y2; y++)
                    for (int x = x1; x <= x2; x++)
                        covered[static_cast<size_t>(x + on->dimension_x * (y + on->dimension_y * z))]++;
        }
    }
};
