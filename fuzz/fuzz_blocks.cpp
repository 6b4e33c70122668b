// The palette parser: the input is a palette's blocks.txt (with two small texture files next to
// it, a.png and b.png, for the texture keys to find). The server runs, so a broken file is
// refused and the palette entry left as it was.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "server/map_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_home_enter();
        static const uint8_t png[] = {0x89, 'P', 'N', 'G'};
        fuzz_write_file("fz/a.png", png, sizeof png);
        fuzz_write_file("fz/b.png", png, 2);
        g_startup_complete = 1;
        ready = true;
    }
    fuzz_write_file("fz/blocks.txt", data, size);
    (void)block_initialize(&block_palette[0], "fz");
    texture_palette_table_clear();
    request_initialize();
    return 0;
}
