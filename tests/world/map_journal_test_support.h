// Shared fixture of the journal and undo tests: a small generated map that journals, a palette
// that defines the blocks the tests place, and in-process sessions.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include "../server/packet_test_support.h"
#include "world/map_test_support.h"

#include "core/easy.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map_journal.h"

// Each test gets a generated, journalling map in slot 0 (file "j.map") whose palette and build
// rank are fixture members, so SetUp must fill them in before the map is made. Sessions made with
// session_make are closed in TearDown.
class MapJournalFixture : public MapTestDirectory {
  protected:
    static constexpr int SIZE_X = 8, SIZE_Y = 6, SIZE_Z = 4;
    // Passed to map_generate as air, dirt and grass, in that order.
    static constexpr int AIR = 255, DIRT = 2, GRASS = 3;
    map_struct *map = nullptr;
    std::vector<user_struct *> sessions;
    palette_struct *palette = nullptr;
    rank_struct builder_rank{}; // the map's build rank, held by every test session

    void SetUp() override {
        MapTestDirectory::SetUp();
        // This is the last palette slot. Blocks 1 to 254 are named "block N" here, and TearDown
        // empties those names again so the slot is left as it was found.
        palette = &block_palette[PALETTE_MAX - 1];
        for (int block = 1; block < 255; block++)
            snprintf(palette->blocks[block].name, sizeof palette->blocks[block].name, "block %i", block);
        builder_rank.id = 3;
        _strncpy(builder_rank.name, "builder", sizeof builder_rank.name);
        // Must follow the palette and rank setup, because map_make stores pointers to both in the
        // map.
        map = map_make(0, "j.map");
        (void)map_snapshot_verify(map); // the check of unannounced writes starts from here
    }

    void TearDown() override {
        for (user_struct *session : sessions) {
            // The undo buffer is freed and set to null before session_close runs.
            if (session->undo_buffer != nullptr)
                _free(session->undo_buffer);
            session->undo_buffer = nullptr;
            packet_test::session_close(session);
        }
        sessions.clear();
        for (int block = 1; block < 255; block++)
            palette->blocks[block].name[0] = '\0';
        MapTestDirectory::TearDown();
    }

    // A generated, journalling map in `slot`: dirt below layer 1, grass in layer 1, air above.
    map_struct *map_make(int slot, const char *file) {
        map_struct *made = &map_array[static_cast<size_t>(slot)];
        _strncpy(made->file, file, sizeof made->file);
        made->dimension_x = SIZE_X;
        made->dimension_y = SIZE_Y;
        made->dimension_z = SIZE_Z;
        made->sealevel = 2;
        // Journalling is switched on before map_journal_open. The journal is opened only after
        // generation and activation, and a missing handle is reported through EXPECT_NE.
        made->map_journal = 1;
        EXPECT_EQ(map_generate(made, AIR, DIRT, GRASS), 1);
        made->palette = palette;
        made->minimum_build_rank = &builder_rank;
        made->active = 1;
        made->save_counter = 0;
        map_journal_open(made);
        EXPECT_NE(made->journal_file, nullptr);
        return made;
    }

    // A logged-in session on `on` (or no map), with an undo log as accepted connections have.
    user_struct *session_make(int slot, int mode, map_struct *on, int uid) {
        user_struct *session = packet_test::session_open(slot, mode);
        session->map = on;
        session->uid = uid;
        session->rank_entry = &builder_rank;
        _strncpy(session->rank_name, builder_rank.name, sizeof session->rank_name);
        // The buffer is UNDO_BUFFER_SIZE bytes from EASY_MALLOC. TearDown releases it with _free.
        session->undo_buffer = static_cast<uint8_t *>(EASY_MALLOC(UNDO_BUFFER_SIZE));
        session->undo_capacity = UNDO_BUFFER_SIZE;
        sessions.push_back(session);
        return session;
    }

    std::string journal_file_name() const { return std::string("maps/") + map->file + ".journal"; }

    // The journal on disk, flushed first.
    bytes journal_bytes() const {
        if (map->journal_file != nullptr)
            fflush(map->journal_file);
        std::ifstream in(journal_file_name(), std::ios::binary | std::ios::ate);
        // Opening with ios::ate puts tellg at the end, so it reads the file size. If the file
        // cannot be opened, tellg gives -1, and the max clamps this to an empty buffer.
        bytes content(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(content.data()), static_cast<std::streamsize>(content.size()));
        return content;
    }

    std::vector<map_journal_record> journal_records() const {
        bytes content = journal_bytes();
        std::vector<map_journal_record> records;
        // Only whole records are decoded. A file of two and a half records yields 2, and the
        // trailing partial bytes are ignored.
        for (size_t at = 0; at + JOURNAL_RECORD_SIZE <= content.size(); at += JOURNAL_RECORD_SIZE)
            records.push_back(map_journal_record_decode(content.data() + at));
        return records;
    }

    static bytes record_bytes(int uid, uint32_t time, int x, int y, int z, int new_block, int old_block) {
        // The arguments are narrowed to the record's field types. A block of 256 becomes 0, and an
        // x of 40000 wraps to a negative int16.
        map_journal_record record{uid,
                                  time,
                                  static_cast<int16_t>(x),
                                  static_cast<int16_t>(y),
                                  static_cast<int16_t>(z),
                                  static_cast<uint8_t>(new_block),
                                  static_cast<uint8_t>(old_block)};
        bytes out(JOURNAL_RECORD_SIZE);
        map_journal_record_encode(record, out.data());
        return out;
    }

    // Replaces the journal with `content` and opens it again.
    void journal_replace(const bytes &content) {
        // The open journal is closed before the file is overwritten. It is then reopened on the
        // new content and must open again.
        map_journal_close(map);
        map_test_write_file(journal_file_name(), content);
        map_journal_open(map);
        ASSERT_NE(map->journal_file, nullptr);
    }

    // A message to the player, seen either as chat packet or (before chat exists) in the log.
    static bool message_seen(const user_struct *session, const std::string &text) {
        for (const auto &frame : packet_test::session_frames(session)) {
            std::string payload(frame.payload.begin(), frame.payload.end());
            // Only chat frames count, matched by substring. If no chat frame contains the text,
            // the log is searched instead.
            if (frame.type == PACKET_CHAT_MESSAGE && payload.find(text) != std::string::npos)
                return true;
        }
        return log_has(text);
    }

    static std::vector<packet_test::frame> frames_of_type(const user_struct *session, int type) {
        std::vector<packet_test::frame> found;
        for (auto &frame : packet_test::session_frames(session))
            if (frame.type == type)
                found.push_back(frame);
        return found;
    }

    // Zeroing output_length discards whatever output the session has buffered so far.
    static void output_clear(user_struct *session) { session->output_length = 0; }
};
