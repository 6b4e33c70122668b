// Shared fixture of the drawing, explosion, flow and building command tests: the block edit
// fixture with the map's journal open, sessions that keep an undo log, and helpers to read the
// journal and compare the map with a snapshot.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "map_edit_support.h"
#include "world/map_flow.h"
#include "world/map_journal.h"

constexpr int DRAW_RANK_OWNER = 15;
constexpr int DRAW_WATER = 6; // flows in the bundled palette
constexpr int DRAW_COBBLE = 20;

using draw_cell = std::tuple<int, int, int>;

class MapDrawFixture : public MapEditFixture {
  protected:
    void SetUp() override {
        MapEditFixture::SetUp();
        map_flow_initialize();
        map_journal_open(map);
        ASSERT_NE(map->journal_file, nullptr);
    }

    void TearDown() override {
        map_flow_initialize();
        for (user_struct *session : sessions) {
            if (session->undo_buffer != nullptr)
                _free(session->undo_buffer);
            session->undo_buffer = nullptr;
        }
        if (map != nullptr)
            map_journal_close(map);
        if (map != nullptr && map->palette != nullptr)
            for (block_struct &block : map->palette->blocks)
                block.explosiveness = 0;
        MapEditFixture::TearDown();
    }

    // A connected session with rank `level` and an undo log, as accepted connections have.
    user_struct *player_make(int slot, int level) {
        user_struct *session = session_make(slot, level);
        session->undo_buffer = static_cast<uint8_t *>(EASY_MALLOC(UNDO_BUFFER_SIZE));
        session->undo_count = 0;
        session->undo_capacity = 0;
        return session;
    }

    std::vector<map_journal_record> journal_records() const {
        fflush(map->journal_file);
        bytes content = map_test_read_file(std::string("maps/") + map->file + ".journal");
        std::vector<map_journal_record> out;
        for (size_t at = 0; at + 16 <= content.size(); at += 16)
            out.push_back(map_journal_record_decode(content.data() + at));
        return out;
    }

    std::vector<uint8_t> snapshot() const { return std::vector<uint8_t>(map->data, map->data + map->data_length); }

    size_t index_of(int x, int y, int z) const {
        return static_cast<size_t>(x + map->dimension_x * (y + map->dimension_y * z));
    }

    // Cells whose block differs from the snapshot.
    std::set<draw_cell> changed_since(const std::vector<uint8_t> &before) const {
        std::set<draw_cell> out;
        for (int z = 0; z < map->dimension_z; z++)
            for (int y = 0; y < map->dimension_y; y++)
                for (int x = 0; x < map->dimension_x; x++)
                    if (before[index_of(x, y, z)] != map->data[index_of(x, y, z)])
                        out.insert({x, y, z});
        return out;
    }

    // Cells of the map holding `block`.
    std::set<draw_cell> cells_holding(int block) const {
        std::set<draw_cell> out;
        for (int z = 0; z < map->dimension_z; z++)
            for (int y = 0; y < map->dimension_y; y++)
                for (int x = 0; x < map->dimension_x; x++)
                    if (map_get(map, x, y, z) == block)
                        out.insert({x, y, z});
        return out;
    }

    // The cells of PACKET_MAP_MODIFY frames a session received, in order.
    static std::vector<std::tuple<int, int, int, int>> modify_cells(const user_struct *session) {
        std::vector<std::tuple<int, int, int, int>> out;
        for (auto &frame : frames_of(session, PACKET_MAP_MODIFY))
            out.push_back({s16(frame.payload, 0), s16(frame.payload, 2), s16(frame.payload, 4), frame.payload[6]});
        return out;
    }

    void block_set(int x, int y, int z, int block) {
        uint8_t *cell = map_get_block_pointer(map, x, y, z);
        ASSERT_NE(cell, nullptr);
        *cell = static_cast<uint8_t>(block);
    }
};
