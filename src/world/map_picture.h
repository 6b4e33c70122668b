// Map pictures: a top-down view of a map file, or of an area map with its plots, drawn as a PNG
// image.
//
// Each column shows its highest non-air cell, coloured by the average colour of the top
// texture of that cell's block and shaded by height (higher is brighter). Everything here
// works on files and plain buffers only, never on the live map table, so it may run on any
// thread: the zav_maprender tool and the status page's thumbnails use the same code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

constexpr int MAP_PICTURE_SCALE_MAX = 16;         // pixels per cell of the tool's --scale
constexpr uint8_t MAP_PICTURE_UNKNOWN_GREY = 128; // a block whose texture cannot be read
constexpr int MAP_PICTURE_SHADE_BOTTOM = 160;     // brightness (of 255) of the lowest layer

// The blocks of a map file: what a picture needs and nothing else.
struct map_picture_source {
    int dimension_x = 0, dimension_y = 0, dimension_z = 0;
    std::string palette_name;  // the map's "block_palette_name" ("textures" when missing)
    std::vector<uint8_t> data; // dimension_x * dimension_y * dimension_z cells, x fastest, then y, then z
};

// One colour per block id; id 255 (air) is never drawn.
struct map_picture_colors {
    std::array<std::array<uint8_t, 3>, 256> rgb{};
    std::array<bool, 256> known{}; // the block has a readable top texture
};

// An RGBA image, rows top to bottom.
struct map_picture_image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// Reads a map file (current or older format). 1 on success; 0 with a readable reason in
// `error` for a missing, short, damaged or oversized file.
[[nodiscard]] int map_picture_file_read(const std::string &path, map_picture_source &source,
                                        std::string &error);

// Reads an area map as its files stand: the properties of areas/<name>/properties, the walkway
// ground the server generates for it, and every plot from the area file the area list names
// for its owner (the template, or generated ground, for plots nobody holds), through the areas
// module's own readers. Paths are below the working directory, which must be the server's home
// (any thread of the server; a tool changes into the home first). Plots that could not be drawn
// as listed are described in `warnings`. 1 on success; 0 with the reason in `error`.
[[nodiscard]] int map_picture_area_read(const std::string &name, map_picture_source &source,
                                        std::vector<std::string> &warnings, std::string &error);

// Block colours of the palette directory `palette_directory` (holding blocks.txt), whose
// texture paths are relative to `home`. Unreadable lines, unknown keys and missing or broken
// texture files never stop it: the block is drawn grey and one line per problem goes to
// `warnings`. 1 when blocks.txt was read, 0 (reason in `error`) when it cannot be opened.
[[nodiscard]] int map_picture_palette_colors(const std::string &home, const std::string &palette_directory,
                                             map_picture_colors &colors, std::vector<std::string> &warnings,
                                             std::string &error);

// Average colour of a PNG image, each pixel weighted by its opacity. 1 on success; 0 (reason
// in `error`) when the file cannot be read as a PNG image.
[[nodiscard]] int map_picture_texture_color(const std::string &path, std::array<uint8_t, 3> &rgb,
                                            std::string &error);

// Draws the top-down view. Each pixel of the result shows one column: `cells_per_pixel`
// (>= 1) thins the map out for thumbnails, `pixels_per_cell` (>= 1) enlarges it. A column of
// air only is transparent.
map_picture_image map_picture_render(const map_picture_source &source, const map_picture_colors &colors,
                                     int cells_per_pixel, int pixels_per_cell);

// The shaded colour of a cell at height z of a map dimension_z cells high.
std::array<uint8_t, 3> map_picture_shade(const std::array<uint8_t, 3> &rgb, int z, int dimension_z);

// PNG encoding. 1 on success; 0 (reason in `error`) when it fails.
[[nodiscard]] int map_picture_png_encode(const map_picture_image &image, std::string &png,
                                         std::string &error);
// Writes the PNG through a hidden sibling that replaces `path` only once it is complete.
[[nodiscard]] int map_picture_png_write(const map_picture_image &image, const std::string &path,
                                        std::string &error);

// A cache of block colours per palette directory, for a long-running process that draws many
// pictures: a palette is read again when its blocks.txt changes. Thread-safe.
struct map_picture_palette_cache {
    // Colours of the palette, read now or taken from the cache. 0 (reason in `error`) when the
    // palette cannot be read.
    [[nodiscard]] int colors(const std::string &home, const std::string &palette_directory,
                             map_picture_colors &colors, std::string &error);

  private:
    struct entry {
        long long stamp = -1; // modification time of blocks.txt (nanoseconds)
        map_picture_colors colors;
    };
    std::mutex guard;
    std::map<std::string, entry> entries;
};
