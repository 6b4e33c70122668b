// zav_maprender: draws a top-down picture of a map file, or of an area map with its plots, as a
// PNG image, without a server.
//
//   zav_maprender MAP.map OUT.png [--palette DIR] [--scale N]
//   zav_maprender HOME/areas/MAP OUT.png [--palette DIR] [--scale N]
//
// An area map is named by its directory below a server's areas/ (or its properties file): the
// picture shows the whole map with each plot as its owner's area file holds it, the plots nobody
// holds as fresh ground. The palette is the directory DIR (holding blocks.txt; texture paths in
// it are relative to DIR's parent, the server's directory). Without --palette it is the palette
// the map names, looked for in the server directory the map lies in (MAP's directory's parent)
// and then in the current directory. --scale N draws each cell as N x N pixels (1..16, default 1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "world/map_picture.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: zav_maprender MAP.map OUT.png [--palette DIR] [--scale N]\n"
            "       zav_maprender HOME/areas/MAP OUT.png [--palette DIR] [--scale N]\n"
            "  draws the highest block of every column of MAP.map, coloured by its top texture\n"
            "  and shaded by height, into OUT.png; an area map (its directory below a server's\n"
            "  areas/) is drawn with every plot as its owner's saved area holds it\n"
            "  --palette DIR  the palette directory (default: the one the map names, beside\n"
            "                 the map's maps/ directory or in the current directory)\n"
            "  --scale N      pixels per cell, 1..%i (default 1)\n",
            MAP_PICTURE_SCALE_MAX);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool is_directory(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string base_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// `path` as seen from any working directory.
std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/')
        return path;
    std::vector<char> directory(4096);
    if (getcwd(directory.data(), directory.size()) == nullptr)
        return path;
    return std::string(directory.data()) + "/" + path;
}

// The directory of an area map when `path` names one (HOME/areas/MAP or its properties file),
// else "".
std::string area_directory_of(const std::string &path) {
    std::string trimmed = without_trailing_slashes(path);
    if (is_directory(trimmed))
        return trimmed;
    if (base_of(trimmed) == "properties")
        return parent_of(trimmed);
    return "";
}

// Reads the area map in `directory` with the server's home as the working directory (the
// areas module reads its files from there). `out_path` and `palette_option` are made absolute
// first. 1 read; otherwise the exit status.
int area_map_read(const std::string &directory, std::string &out_path, std::string &palette_option,
                  map_picture_source &source) {
    std::string areas = parent_of(directory);
    if (base_of(without_trailing_slashes(areas)) != "areas") {
        fprintf(stderr, "zav_maprender: %s is not an area map's directory (HOME/areas/MAP)\n",
                directory.c_str());
        return 2;
    }
    out_path = absolute(out_path);
    if (!palette_option.empty())
        palette_option = absolute(palette_option);
    std::string home = parent_of(areas);
    if (chdir(home.c_str()) != 0) {
        fprintf(stderr, "zav_maprender: cannot change into the server directory %s\n", home.c_str());
        return 1;
    }
    std::vector<std::string> warnings;
    std::string error;
    int ok = map_picture_area_read(base_of(directory), source, warnings, error);
    for (const std::string &warning : warnings)
        fprintf(stderr, "zav_maprender: warning: %s\n", warning.c_str());
    if (!ok) {
        fprintf(stderr, "zav_maprender: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> positional;
    std::string palette_option;
    int scale = 1;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--palette" && i + 1 < argc) {
            palette_option = argv[++i];
        } else if (argument == "--scale" && i + 1 < argc) {
            char *end = nullptr;
            long value = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > MAP_PICTURE_SCALE_MAX) {
                fprintf(stderr, "zav_maprender: --scale takes a whole number from 1 to %i\n",
                        MAP_PICTURE_SCALE_MAX);
                return 2;
            }
            scale = static_cast<int>(value);
        } else if (argument == "--help" || argument == "-h") {
            usage();
            return 0;
        } else if (!argument.empty() && argument[0] == '-') {
            fprintf(stderr, "zav_maprender: unknown option %s\n", argument.c_str());
            usage();
            return 2;
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) {
        usage();
        return 2;
    }
    std::string map_path = positional[0];
    std::string out_path = positional[1];

    map_picture_source source;
    std::string error;
    std::string area_directory = area_directory_of(map_path);
    if (!area_directory.empty()) {
        int status = area_map_read(area_directory, out_path, palette_option, source);
        if (status != 0)
            return status;
    } else if (!map_picture_file_read(map_path, source, error)) {
        fprintf(stderr, "zav_maprender: %s\n", error.c_str());
        return 1;
    }

    // A picture beyond 16384 x 16384 pixels would take gigabytes; ask for a smaller scale.
    long long pixels = static_cast<long long>(source.dimension_x) * source.dimension_y * scale * scale;
    if (pixels > 16384LL * 16384LL) {
        fprintf(stderr,
                "zav_maprender: %ix%i cells at --scale %i is too big a picture; use a smaller scale\n",
                source.dimension_x, source.dimension_y, scale);
        return 2;
    }

    std::string palette_directory, home;
    if (!palette_option.empty()) {
        while (palette_option.size() > 1 && palette_option.back() == '/')
            palette_option.pop_back();
        palette_directory = palette_option;
        home = parent_of(palette_directory);
    } else {
        // The server's home: the working directory now for an area map, else maps/'s parent.
        std::string server_home = area_directory.empty() ? parent_of(parent_of(map_path)) : ".";
        home = is_directory(server_home + "/" + source.palette_name) ? server_home : std::string(".");
        palette_directory = home + "/" + source.palette_name;
    }

    map_picture_colors colors;
    std::vector<std::string> warnings;
    if (!map_picture_palette_colors(home, palette_directory, colors, warnings, error)) {
        fprintf(stderr, "zav_maprender: the map's palette \"%s\" cannot be read (%s); use --palette DIR\n",
                source.palette_name.c_str(), error.c_str());
        return 1;
    }
    for (const std::string &warning : warnings)
        fprintf(stderr, "zav_maprender: warning: %s\n", warning.c_str());

    map_picture_image image = map_picture_render(source, colors, 1, scale);
    if (!map_picture_png_write(image, out_path, error)) {
        fprintf(stderr, "zav_maprender: %s\n", error.c_str());
        return 1;
    }
    printf("%s: %ix%i pixels (%ix%ix%i map, palette %s)\n", out_path.c_str(), image.width, image.height,
           source.dimension_x, source.dimension_y, source.dimension_z, palette_directory.c_str());
    return 0;
}
