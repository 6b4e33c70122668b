// Map pictures: a small map with blocks of known colours drawn top-down, damaged inputs, an area
// map drawn with its players' plots, and the zav_maprender tool on the default map a new server
// creates.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/btr.h"
#include "core/easy.h"
#include "plots/area.h"
#include "support/temp_directory.h"
#include "world/map.h"
#include "world/map_picture.h"

namespace {

using rgb = std::array<uint8_t, 3>;

// A solid texture of one colour (with one fully transparent pixel, which must not count).
void write_texture(const std::string &path, rgb color) {
    map_picture_image image;
    image.width = 4;
    image.height = 4;
    image.rgba.assign(64, 0);
    for (size_t i = 1; i < 16; i++) {
        image.rgba[i * 4 + 0] = color[0];
        image.rgba[i * 4 + 1] = color[1];
        image.rgba[i * 4 + 2] = color[2];
        image.rgba[i * 4 + 3] = 255;
    }
    std::string error;
    ASSERT_TRUE(map_picture_png_write(image, path, error)) << error;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

void u16_record(FILE *file, const char *name, int value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    ASSERT_TRUE(btr_file_write_serial(file, BTR_SHORT, name, bytes, 2));
}

// A map file in the current format with the given blocks.
void write_map(const std::string &path, int x, int y, int z, const std::vector<uint8_t> &cells,
               const char *palette = "pal") {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite("BTR", 1, 4, file);
    ASSERT_TRUE(btr_file_write_serial(file, BTR_TEXT, "block_palette_name", palette, strlen(palette) + 1));
    u16_record(file, "dimension_x", x);
    u16_record(file, "dimension_y", y);
    u16_record(file, "dimension_z", z);
    ASSERT_TRUE(btr_file_write_serial(file, BTR_BYTE, "data", cells.data(), cells.size()));
    fclose(file);
}

rgb pixel(const map_picture_image &image, int x, int y) {
    const uint8_t *p =
        &image.rgba[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4];
    return {p[0], p[1], p[2]};
}

int alpha(const map_picture_image &image, int x, int y) {
    return image
        .rgba[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4 + 3];
}

class MapPicture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.enter("zav_picture"));
        ASSERT_EQ(system("mkdir -p pal maps"), 0);
        write_texture("pal/red.png", {200, 0, 0});
        write_texture("pal/blue.png", {0, 0, 255});
        write_texture("pal/green.png", {10, 220, 30});
        // Block 1 is red on top and blue on its sides; block 2 is blue all over and block 3
        // lives in a chainloaded file; block 4's texture is missing.
        write_text("pal/blocks.txt",
                   "[block:1.red]\r\ntexture = pal/blue.png\r\ntexture.top = pal/red.png\r\n"
                   "[block:2.blue]\r\ntexture = pal/blue.png\r\n"
                   "[block:4.lost]\r\ntexture = pal/nothing.png\r\n"
                   "chainload = pal/more.txt\r\n");
        write_text("pal/more.txt", "[block:3.green]\ntexture = pal/green.png\n");
        // 4 x 3 columns, 5 layers: column (x, y) holds block b at height h, air above.
        cells.assign(4 * 3 * 5, 255);
        set(0, 0, 4, 1); // red at the top layer: full brightness
        set(1, 0, 0, 1); // red at the bottom: darkest
        set(2, 0, 2, 2); // blue half way
        set(3, 0, 1, 3); // green
        set(0, 1, 3, 4); // the block with the missing texture: grey
        set(1, 1, 4, 2);
        set(1, 1, 1, 1); // lower red under the blue: blue shows
        // (2, 1) and every column of row 2 except (0, 2) stay air: transparent
        set(0, 2, 4, 3);
        write_map("maps/known.map", 4, 3, 5, cells);
    }

    void set(int x, int y, int z, uint8_t block) { cells[static_cast<size_t>(x + 4 * (y + 3 * z))] = block; }

    zav_test::temp_directory home;
    std::vector<uint8_t> cells;
};

TEST_F(MapPicture, KnownColoursShadedByHeight) {
    map_picture_source source;
    std::string error;
    ASSERT_TRUE(map_picture_file_read("maps/known.map", source, error)) << error;
    EXPECT_EQ(source.palette_name, "pal");
    map_picture_colors colors;
    std::vector<std::string> warnings;
    ASSERT_TRUE(map_picture_palette_colors(".", "pal", colors, warnings, error)) << error;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("nothing.png"), std::string::npos) << warnings[0];

    map_picture_image image = map_picture_render(source, colors, 1, 1);
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 3);
    // Brightness is 160/255 at the bottom layer and full at the top one, in even steps:
    // layer z of 5 is 160 + 95 * z / 4 (integer), each channel c * level / 255 rounded.
    EXPECT_EQ(pixel(image, 0, 0), (rgb{200, 0, 0}));
    EXPECT_EQ(pixel(image, 1, 0), (rgb{125, 0, 0}));     // 200 * 160 / 255 = 125.5 -> 125
    EXPECT_EQ(pixel(image, 2, 0), (rgb{0, 0, 207}));     // level 207
    EXPECT_EQ(pixel(image, 3, 0), (rgb{7, 158, 22}));    // level 183: 10, 220, 30 scaled
    EXPECT_EQ(pixel(image, 0, 1), (rgb{116, 116, 116})); // grey 128 at level 231
    EXPECT_EQ(pixel(image, 1, 1), (rgb{0, 0, 255}));     // the blue on top hides the red below
    EXPECT_EQ(alpha(image, 2, 1), 0);
    EXPECT_EQ(alpha(image, 3, 2), 0);
    EXPECT_EQ(alpha(image, 0, 0), 255);
    EXPECT_EQ(pixel(image, 0, 2), (rgb{10, 220, 30}));
}

TEST_F(MapPicture, ScaleAndThinningAndPngRoundTrip) {
    map_picture_source source;
    std::string error;
    ASSERT_TRUE(map_picture_file_read("maps/known.map", source, error)) << error;
    map_picture_colors colors;
    std::vector<std::string> warnings;
    ASSERT_TRUE(map_picture_palette_colors(".", "pal", colors, warnings, error));

    map_picture_image big = map_picture_render(source, colors, 1, 3);
    ASSERT_EQ(big.width, 12);
    ASSERT_EQ(big.height, 9);
    EXPECT_EQ(pixel(big, 2, 2), (rgb{200, 0, 0}));
    EXPECT_EQ(pixel(big, 3, 0), (rgb{125, 0, 0}));
    EXPECT_EQ(pixel(big, 11, 2), pixel(big, 9, 0));

    // Every second column: (0,0), (2,0), (0,2), (2,2).
    map_picture_image thin = map_picture_render(source, colors, 2, 1);
    ASSERT_EQ(thin.width, 2);
    ASSERT_EQ(thin.height, 2);
    EXPECT_EQ(pixel(thin, 1, 0), (rgb{0, 0, 207}));
    EXPECT_EQ(pixel(thin, 0, 1), (rgb{10, 220, 30}));

    ASSERT_TRUE(map_picture_png_write(big, "out.png", error)) << error;
    png_image read;
    memset(&read, 0, sizeof read);
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&read, "out.png"));
    read.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(read.width, 12u);
    EXPECT_EQ(pixels, big.rgba);
}

TEST_F(MapPicture, DamagedMapsAndPalettesAreRefusedWithAReason) {
    map_picture_source source;
    std::string error;
    EXPECT_FALSE(map_picture_file_read("maps/none.map", source, error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;

    // Cut inside the block array.
    std::ifstream in("maps/known.map", std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_text("maps/cut.map", whole.substr(0, whole.size() - 7));
    EXPECT_FALSE(map_picture_file_read("maps/cut.map", source, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_TRUE(source.data.empty());

    // Dimensions that do not match the blocks.
    write_map("maps/wrong.map", 5, 3, 5, cells);
    EXPECT_FALSE(map_picture_file_read("maps/wrong.map", source, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;

    write_text("maps/junk.map", "not a map at all, only text that goes on for a while");
    EXPECT_FALSE(map_picture_file_read("maps/junk.map", source, error));

    map_picture_colors colors;
    std::vector<std::string> warnings;
    EXPECT_FALSE(map_picture_palette_colors(".", "nopalette", colors, warnings, error));
    EXPECT_NE(error.find("nopalette/blocks.txt"), std::string::npos) << error;

    // A texture that is no PNG image is named, and its block drawn grey.
    write_text("pal/red.png", "GIF89a");
    warnings.clear();
    ASSERT_TRUE(map_picture_palette_colors(".", "pal", colors, warnings, error));
    EXPECT_FALSE(colors.known[1]);
    EXPECT_EQ(colors.rgb[1], (rgb{128, 128, 128}));
    EXPECT_TRUE(colors.known[2]);
}

// An area map "town" in the fixture's palette, written with the server's own writers: one grid
// column of three 3 x 3 plots with walkways 1 cell wide, 4 layers, sea level 2 (blue ground,
// red walkway on top). Ann (uid 31) holds plot 0 with her area "castle": blue, one red block
// on top at the plot's (1, 1). Bob (uid 32) is listed for plot 1 with a file that is not there.
// Plot 2 is nobody's. The template: blue with the grey block (4, its texture is missing) on top;
// generated fresh ground would have green (the map's grass block) there.
class AreaMapPicture : public MapPicture {
  protected:
    static constexpr int BORDER = 1, AX = 3, AY = 3, DZ = 4, SEA = 2, PLOTS = 3;
    static constexpr int DIM_X = 2 * BORDER + AX, DIM_Y = (PLOTS + 1) * BORDER + PLOTS * AY;
    static constexpr uint8_t RED = 1, BLUE = 2, GREEN = 3, GREY = 4, AIR = 255;

    void SetUp() override {
        MapPicture::SetUp();
        town = std::make_unique<map_struct>();
        town->id = -1;
        _strncpy(town->file, "town", sizeof town->file);
        _strncpy(town->block_palette_name, "pal", sizeof town->block_palette_name);
        _strncpy(town->minimum_build_rank_name, "guest", sizeof town->minimum_build_rank_name);
        town->area_map = 1;
        town->dimension_x = DIM_X;
        town->dimension_y = DIM_Y;
        town->dimension_z = DZ;
        town->sealevel = SEA;
        town->scale = 1.0f;
        town->dirt_block = BLUE;
        town->grass_block = GREEN;
        town->border_block = RED;
        town->area_num_x = 1;
        town->area_num_y = PLOTS;
        town->area_border_size = BORDER;
        town->area_x = AX;
        town->area_y = AY;
        town->area_volume = AX * AY * DZ;
        town->area_count = PLOTS;
        ASSERT_EQ(map_area_save(town.get()), 1);
        ASSERT_EQ(system("mkdir -p areas/town/31 areas/town/32"), 0);
        write_plot("areas/town/template.bin", GREY, -1);
        write_plot("areas/town/31/castle.bin", BLUE, RED);
        write_text("areas/town/area_list.txt", "0, Ann, 1700000000, areas/town/31/castle.bin, 31\r\n"
                                               "1, Bob, 1700000001, areas/town/32/default.bin, 32\r\n"
                                               "7, Cid, 1700000002, areas/town/33/default.bin, 33\r\n");
        // Ann's newest file is not the one her plot holds: the list says which one is loaded.
        write_plot("areas/town/31/newer.bin", GREEN, GREEN);
        struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "areas/town/31/newer.bin", later, 0), 0);
    }

    // A plot file: blue ground, `top` in layer SEA - 1, and `tower` (unless -1) at the top layer
    // of the plot's (1, 1).
    void write_plot(const char *path, uint8_t top, int tower) {
        area_plot plot;
        ASSERT_TRUE(plot.allocate(static_cast<size_t>(town->area_volume)));
        memset(plot.cells, AIR, plot.size);
        memset(plot.cells, BLUE, AX * AY * (SEA - 1));
        memset(plot.cells + AX * AY * (SEA - 1), top, AX * AY);
        if (tower >= 0)
            plot.cells[1 + AX * (1 + AY * (DZ - 1))] = static_cast<uint8_t>(tower);
        ASSERT_EQ(area_save_file(path, plot, town.get()), 1);
    }

    static int plot_y0(int index) { return index * AY + (index + 1) * BORDER; }

    std::unique_ptr<map_struct> town;
};

TEST_F(AreaMapPicture, TheWholeMapWithEachListedOwnersPlotAsSaved) {
    map_picture_source source;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(map_picture_area_read("town", source, warnings, error)) << error;
    EXPECT_EQ(source.palette_name, "pal");
    ASSERT_EQ(source.dimension_x, DIM_X);
    ASSERT_EQ(source.dimension_y, DIM_Y);
    ASSERT_EQ(source.dimension_z, DZ);
    // Bob's plot could not be drawn from his file; the others are as listed.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("area 1 (Bob): areas/town/32/default.bin cannot be read"), std::string::npos)
        << warnings[0];

    map_picture_colors colors;
    std::vector<std::string> palette_warnings;
    ASSERT_TRUE(map_picture_palette_colors(".", "pal", colors, palette_warnings, error)) << error;
    map_picture_image image = map_picture_render(source, colors, 1, 1);
    ASSERT_EQ(image.width, DIM_X);
    ASSERT_EQ(image.height, DIM_Y);
    const rgb walkway = map_picture_shade(colors.rgb[RED], SEA - 1, DZ);
    const rgb fresh = map_picture_shade(colors.rgb[GREY], SEA - 1, DZ);
    for (int y = 0; y < DIM_Y; y++)
        for (int x = 0; x < DIM_X; x++) {
            int index = y < BORDER ? -1 : (y - BORDER) / (AY + BORDER);
            bool in_plot = x >= BORDER && x < BORDER + AX && index < PLOTS && y >= plot_y0(index) &&
                           y < plot_y0(index) + AY;
            rgb expected = walkway;
            if (in_plot && index == 0) // Ann's castle
                expected = x == BORDER + 1 && y == plot_y0(0) + 1
                               ? map_picture_shade(colors.rgb[RED], DZ - 1, DZ)
                               : map_picture_shade(colors.rgb[BLUE], SEA - 1, DZ);
            else if (in_plot) // Bob's unreadable file and the free plot: the template
                expected = fresh;
            EXPECT_EQ(pixel(image, x, y), expected) << x << "," << y;
            EXPECT_EQ(alpha(image, x, y), 255);
        }
}

TEST_F(AreaMapPicture, DamagedPropertiesAndFilesAreNamed) {
    map_picture_source source;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(map_picture_area_read("nowhere", source, warnings, error));
    EXPECT_NE(error.find("areas/nowhere/properties: cannot be opened"), std::string::npos) << error;
    EXPECT_FALSE(map_picture_area_read("../maps", source, warnings, error));

    // Ann's area file cut short: her plot shows the template, and the picture says why.
    std::ifstream in("areas/town/31/castle.bin", std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_text("areas/town/31/castle.bin", whole.substr(0, whole.size() - 5));
    ASSERT_TRUE(map_picture_area_read("town", source, warnings, error)) << error;
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("area 0 (Ann)"), std::string::npos) << warnings[0];
    // A template of another size is not used; fresh plots are generated ground.
    town->area_x = 2;
    town->area_volume = 2 * AY * DZ;
    write_plot("areas/town/template.bin", GREY, -1);
    warnings.clear();
    ASSERT_TRUE(map_picture_area_read("town", source, warnings, error)) << error;
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("is 2x3x4, the plots are 3x3x4"), std::string::npos) << warnings[0];
    EXPECT_EQ(source.data[static_cast<size_t>(BORDER + DIM_X * (plot_y0(2) + DIM_Y * (SEA - 1)))], GREEN);

    // A grid without plots is all walkway.
    town->area_x = AX;
    town->area_num_x = 0;
    ASSERT_EQ(map_area_save(town.get()), 1);
    warnings.clear();
    ASSERT_TRUE(map_picture_area_read("town", source, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(source.data[static_cast<size_t>(BORDER + DIM_X * (plot_y0(0) + DIM_Y * (SEA - 1)))], RED);

    // A grid the server would not load is refused.
    town->area_num_x = 9;
    town->area_num_y = 9;
    ASSERT_EQ(map_area_save(town.get()), 1);
    EXPECT_FALSE(map_picture_area_read("town", source, warnings, error));
    EXPECT_NE(error.find("9x9 areas"), std::string::npos) << error;
}

std::string run(const std::string &command) {
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    int status = pclose(pipe);
    return output + "\nexit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST_F(MapPicture, ToolDrawsTheMapAndNamesWhatIsWrong) {
    std::string tool = ZAV_MAPRENDER_BINARY;
    std::string output = run(tool + " maps/known.map known.png --scale 2");
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
    EXPECT_NE(output.find("nothing.png"), std::string::npos) << output; // the warning
    png_image read;
    memset(&read, 0, sizeof read);
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&read, "known.png"));
    EXPECT_EQ(read.width, 8u);
    EXPECT_EQ(read.height, 6u);
    png_image_free(&read);

    output = run(tool + " maps/known.map other.png --palette nopalette");
    EXPECT_NE(output.find("exit 1"), std::string::npos) << output;
    EXPECT_NE(output.find("cannot be read"), std::string::npos) << output;
    output = run(tool + " maps/missing.map other.png");
    EXPECT_NE(output.find("exit 1"), std::string::npos) << output;
    output = run(tool + " maps/known.map other.png --scale 99");
    EXPECT_NE(output.find("exit 2"), std::string::npos) << output;
    output = run(tool + " maps/known.map");
    EXPECT_NE(output.find("usage"), std::string::npos) << output;
}

// The tool draws an area map named by its directory, from any working directory; the picture
// goes where the caller's path says.
TEST_F(AreaMapPicture, ToolDrawsAnAreaMap) {
    std::string tool = ZAV_MAPRENDER_BINARY;
    ASSERT_EQ(system("mkdir -p elsewhere"), 0);
    std::string output = run("cd elsewhere && " + tool + " ../areas/town/ town.png --scale 2");
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
    EXPECT_NE(output.find("warning: area 1 (Bob)"), std::string::npos) << output;
    png_image read;
    memset(&read, 0, sizeof read);
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&read, "elsewhere/town.png"));
    read.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(read.width, static_cast<unsigned>(2 * DIM_X));
    EXPECT_EQ(read.height, static_cast<unsigned>(2 * DIM_Y));
    map_picture_colors colors;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(map_picture_palette_colors(".", "pal", colors, warnings, error)) << error;
    // Ann's red block, two pixels per cell.
    size_t at = static_cast<size_t>(2 * (plot_y0(0) + 1) * 2 * DIM_X + 2 * (BORDER + 1));
    EXPECT_EQ((rgb{pixels[at * 4], pixels[at * 4 + 1], pixels[at * 4 + 2]}), colors.rgb[RED]);

    // The properties file names the map too; a directory outside areas/ is no area map.
    output = run(tool + " areas/town/properties props.png");
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
    struct stat status {};
    EXPECT_EQ(stat("props.png", &status), 0);
    output = run(tool + " maps other.png");
    EXPECT_NE(output.find("exit 2"), std::string::npos) << output;
    EXPECT_NE(output.find("not an area map's directory"), std::string::npos) << output;
    output = run(tool + " areas/nowhere other.png");
    EXPECT_NE(output.find("exit 1"), std::string::npos) << output;
}

// The map a new server creates (1024 x 1024 x 192, grass at layer 63) with the bundled palette.
TEST(MapPictureTool, RendersTheBundledDefaultMap) {
    zav_test::temp_directory home;
    ASSERT_TRUE(home.enter("zav_picture_default"));
    ASSERT_EQ(system(("cp -r " + std::string(ZAV_SOURCE_DIR) + "/data/textures .").c_str()), 0);
    std::string created = run(std::string(ZAV_MAPGEN_BINARY) + " default.map 1024 1024 192 64");
    ASSERT_NE(created.find("exit 0"), std::string::npos) << created;
    std::string output = run(std::string(ZAV_MAPRENDER_BINARY) + " maps/default.map default.png");
    ASSERT_NE(output.find("exit 0"), std::string::npos) << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;

    map_picture_colors colors;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(map_picture_palette_colors(".", "textures", colors, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    ASSERT_TRUE(colors.known[2]); // grass: its top texture
    rgb expected = map_picture_shade(colors.rgb[2], 63, 192);

    png_image read;
    memset(&read, 0, sizeof read);
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&read, "default.png"));
    read.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
    ASSERT_EQ(read.width, 1024u);
    ASSERT_EQ(read.height, 1024u);
    for (size_t at : {size_t{0}, size_t{512 * 1024 + 300}, size_t{1024 * 1024 - 1}}) {
        EXPECT_EQ((rgb{pixels[at * 4], pixels[at * 4 + 1], pixels[at * 4 + 2]}), expected) << at;
        EXPECT_EQ(pixels[at * 4 + 3], 255);
    }
}

} // namespace
