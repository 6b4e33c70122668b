// config.txt: the input is the script. Its lines run through the console's script reader as at
// start-up; lines of commands a configuration script does not hold (and settings that would
// open the listener) are left out, so the target stays on parsing and the setting handlers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "commands/console.h"
#include "commands/config.h"
#include "core/easy.h"
#include "fuzz_support.h"
#include "ranks/rank.h"

namespace {

bool fuzz_config_line_kept(const std::string &line) {
    static const char *const words[] = {
        "/set ",      "/rank_create ",   "/npc_create_type ", "/npc_spawn_type ",
        "/map_load ", "/map_load_area ", "/palette_load ",    "/echo "};
    if (line.empty() || line[0] != '/')
        return true; // comments, blank and other lines: the reader decides
    if (line.find("server.online") != std::string::npos)
        return false;
    for (const char *word : words)
        if (strncasecmp(line.c_str(), word, strlen(word)) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_world();
        console_initialize(); // no config.txt yet: sets up the console session
        ready = true;
    }
    std::string kept;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        if (fuzz_config_line_kept(line))
            kept += line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    fuzz_write_file("fuzz_config.txt", reinterpret_cast<const uint8_t *>(kept.data()), kept.size());
    (void)console_exec_file("fuzz_config.txt");
    // Settings stay off the limits, whatever the script set.
    fuzz_limits_off();
    return 0;
}
