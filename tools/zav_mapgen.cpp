// zav_mapgen: writes a new flat map file the way the server creates one, for staging servers
// and benchmarks. Run it in the server's directory: it reads the palette there and writes
// maps/<file>.
#include <cstdio>
#include <cstdlib>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "world/map.h"

static int parse_dimension(const char *text, int low, int high) {
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        return -1;
    return static_cast<int>(value);
}

int main(int argc, char **argv) {
    // Five arguments (FILE X Y Z SEALEVEL) are required; a sixth, the palette directory, is
    // optional.
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: zav_mapgen FILE X Y Z SEALEVEL [PALETTE]\n"
                        "  writes maps/FILE (X x Y x Z cells, ground up to SEALEVEL) with the blocks of\n"
                        "  the palette directory PALETTE (default \"textures\") in the current directory\n");
        return 2;
    }
    int x = parse_dimension(argv[2], 1, 65535);
    int y = parse_dimension(argv[3], 1, 65535);
    int z = parse_dimension(argv[4], 1, 65535);
    // Sea level may be 0, while the three dimensions start at 1.
    int sealevel = parse_dimension(argv[5], 0, 65535);
    // Any failed parse comes back as -1, so one negative check covers all four values.
    if (x < 0 || y < 0 || z < 0 || sealevel < 0) {
        fprintf(stderr, "zav_mapgen: dimensions are whole numbers 1..65535 (sea level 0..65535)\n");
        return 2;
    }
    const char *palette = argc == 7 ? argv[6] : "textures";
    _malloc_init();
    config_initialize();
    config.pause_exit = 0;
    rank_initialize();
    request_initialize();
    map_initialize();
    // Creates maps/ so that map_create has a directory for maps/FILE.
    easy_mkdir("maps");
    if (!texture_palette_load(palette)) {
        fprintf(stderr, "zav_mapgen: the palette \"%s\" cannot be loaded\n", palette);
        return 1;
    }
    // A negative result means failure; runtime failures exit with 1, while bad arguments exit with
    // 2.
    if (map_create(argv[1], x, y, z, sealevel) < 0) {
        fprintf(stderr, "zav_mapgen: maps/%s could not be created\n", argv[1]);
        return 1;
    }
    printf("maps/%s: %i x %i x %i, sea level %i\n", argv[1], x, y, z, sealevel);
    return 0;
}
