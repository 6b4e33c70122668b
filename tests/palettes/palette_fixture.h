// Shared fixture of the palette tests: a fresh temporary server directory with its own log,
// empty palette and file tables, and helpers to write palette files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/easy.h"
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture.h"

#include "support/temp_directory.h"

class PaletteFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.enter("zav_palette"));
        dir_ = temp_.path();
        std::filesystem::create_directory("logs");
        saved_debug_ = g_debug_mode;
        saved_stdout_ = g_print_to_stdout;
        g_debug_mode = 1;
        g_print_to_stdout = 0;
        log_open();
        request_initialize();
        texture_palette_table_clear();
    }

    void TearDown() override {
        texture_palette_table_clear();
        request_initialize();
        log_close();
        g_debug_mode = saved_debug_;
        g_print_to_stdout = saved_stdout_;
        EXPECT_TRUE(temp_.leave());
    }

    // Writes `content` to `path` (relative to the temporary directory), creating directories.
    static void write(const std::string &path, const std::string &content) {
        std::filesystem::path file(path);
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << content;
    }

    // A texture file whose bytes are its own path, so every file has its own digest.
    static void texture(const std::string &path) { write(path, "image:" + path); }

    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Everything logged since the fixture started.
    std::string log_text() const { return read(dir_ + "/logs/log.txt"); }
    bool logged(const std::string &text) const { return log_text().find(text) != std::string::npos; }
    int log_count(const std::string &text) const {
        const std::string log = log_text();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
        return count;
    }

    // Number of used entries of the file registration table with this path.
    static int registered(const std::string &path) {
        int count = 0;
        for (const file_request_struct &entry : file_request)
            if (entry.in_use && path == entry.path) count++;
        return count;
    }
    static int registered_total() {
        int count = 0;
        for (const file_request_struct &entry : file_request)
            if (entry.in_use) count++;
        return count;
    }

    std::string dir_;
    zav_test::temp_directory temp_;
    int saved_debug_ = 0;
    int saved_stdout_ = 1;
};

// A literal text as an extended regular expression (for death test messages).
inline std::string palette_regex_literal(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}
