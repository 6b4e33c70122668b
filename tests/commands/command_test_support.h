// Shared fixture of the command tests: a fresh temporary directory, the default ranks, a clean
// map, palette and NPC type table, the console session and a guest player in slot 1, and a
// transcript of every message the command layer sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands/command.h"
#include "commands/config.h"
#include "commands/console.h"
#include "core/easy.h"
#include "core/log.h"
#include "npcs/npc.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/map_server.h"
#include "server/session.h"
#include "server/socket.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"

#include "support/temp_directory.h"

struct command_test_message {
    int slot;
    int flags;
    std::string text;
};

inline std::vector<command_test_message> &command_test_transcript() {
    static std::vector<command_test_message> transcript;
    return transcript;
}

inline void command_test_observe(user_struct *session, int flags, const char *text) {
    command_test_transcript().push_back({session ? session->index : -1, flags, text});
}

inline std::string command_test_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void command_test_write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class CommandTestBase : public ::testing::Test {
  protected:
    zav_test::temp_directory temp_;
    std::string directory;
    int saved_debug = 0;
    int saved_stdout = 0;
    config_struct saved_config{};

    void SetUp() override {
        ASSERT_TRUE(temp_.enter("zav_command_test"));
        directory = temp_.path();
        std::filesystem::create_directory("logs");
        std::filesystem::create_directory("maps");
        saved_debug = g_debug_mode;
        saved_stdout = g_print_to_stdout;
        saved_config = config;
        g_debug_mode = 0;
        g_print_to_stdout = 0;
        log_open();
        command_test_reset_state();
        command_test_transcript().clear();
        command_message_observer = command_test_observe;
    }

    void TearDown() override {
        command_message_observer = nullptr;
        socket_listener_unbind();
        command_test_release_maps();
        map_initialize();
        texture_palette_table_clear();
        npc_initialize();
        rank_initialize();
        user[0] = user_struct{};
        user[1] = user_struct{};
        config = saved_config;
        log_close();
        g_debug_mode = saved_debug;
        g_print_to_stdout = saved_stdout;
        EXPECT_TRUE(temp_.leave());
    }

    // Fresh tables: default ranks, no maps, palettes or NPC types, the console in slot 0 (set
    // up without a script) and a connected guest named "tester" in slot 1.
    static void command_test_reset_state() {
        command_test_release_maps();
        map_initialize();
        rank_initialize();
        rank_use_internal_defaults();
        config_initialize();
        npc_initialize();
        console_initialize();
        user[1] = user_struct{};
        user[1].index = 1;
        _strncpy(user[1].name, "tester", sizeof user[1].name);
        _strncpy(user[1].rank_name, "guest", sizeof user[1].rank_name);
        user[1].rank_entry = rank_find_struct_by_name("guest");
        user[1].current_mode = MODE_CONNECTED;
    }

    static void command_test_release_maps() {
        for (auto &map : map_array) {
            map_data_free(&map);
            if (map.journal_file != nullptr) {
                fclose(map.journal_file);
                map.journal_file = nullptr;
            }
        }
    }

    // Copies the bundled palette "textures" into the working directory.
    static void command_test_install_palette() {
        std::filesystem::copy(std::string(ZAV_SOURCE_DIR) + "/data/textures", "textures",
                              std::filesystem::copy_options::recursive);
    }

    // The palette and a small generated map file maps/<file> (not loaded).
    static void command_test_make_map(const char *file) {
        if (texture_palette_count_active() == 0) {
            if (!std::filesystem::exists("textures"))
                command_test_install_palette();
            ASSERT_NE(texture_palette_load("textures"), nullptr);
        }
        ASSERT_GE(map_create(file, 32, 32, 16, 8), 0);
    }

    static user_struct *console() { return &user[0]; }
    static user_struct *guest() { return &user[1]; }

    // Runs a line as the session typed it ("/" left off) and answers the messages it caused.
    static std::vector<std::string> run(user_struct *session, const std::string &line) {
        command_test_transcript().clear();
        command_proc(session, line.c_str());
        return texts();
    }

    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto &message : command_test_transcript())
            out.push_back(message.text);
        return out;
    }

    static std::string log_text() { return command_test_read_file("logs/log.txt"); }
    static bool log_has(const std::string &text) { return log_text().find(text) != std::string::npos; }
};
