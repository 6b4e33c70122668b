/*
 * Sets up the shared fuzz environment: fuzz_home_enter makes and enters a temporary home,
 * fuzz_world builds on it with ranks, configuration, the palette and a generated map, and
 * fuzz_player hands out sessions standing on that map. Static flags and pointers make each setup
 * run once per process, so targets may call these on every input and get the same home and map
 * back.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "palettes/request.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

namespace fs = std::filesystem;

void fuzz_home_enter() {
    static bool entered = false;
    if (entered)
        return;
    entered = true;
    // In memory where the system offers it: targets that save files sync them on every run.
    char in_memory[] = "/dev/shm/zav_fuzz_XXXXXX";
    char on_disk[] = "/tmp/zav_fuzz_XXXXXX";
    // Shared memory is tried first, /tmp as the fallback; without a directory to enter every
    // relative path later would land in the caller's directory, so the run aborts.
    char *home = mkdtemp(in_memory);
    if (home == nullptr)
        home = mkdtemp(on_disk);
    if (home == nullptr || chdir(home) != 0)
        abort();
    for (const char *directory : {"areas", "maps", "users", "logs", "lua", "private_mail"})
        fs::create_directory(directory);
    std::error_code error;
    // The error_code overload keeps a missing source palette from throwing; fuzz_world then aborts
    // when the palette fails to load.
    fs::copy(fs::path(ZAV_SOURCE_DIR) / "data" / "textures", "textures", fs::copy_options::recursive, error);
    g_print_to_stdout = 0;
    g_debug_mode = 0;
    _malloc_init();
    // Only semaphores not already created are created, each with a count of 1.
    for (semaphore_struct &guard : user_mutex_write)
        if (!guard.created)
            semaphore_create(&guard, 1);
}

void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size) {
    fs::path target(path);
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    // Truncating means a shorter input fully replaces the previous run's file rather than leaving
    // its tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

void fuzz_limits_off() {
    // Each setting is set to "0" by name, with any refusal ignored.
    for (const char *limit : {"login_timeout", "address_pending_limit", "address_connect_limit", "login_output_limit",
                              "chat_limit", "command_limit", "edit_limit", "edit_burst", "fill_limit", "mail_limit",
                              "mail_size_limit", "mail_sender_limit"})
        (void)config_setting_set(limit, "0");
}

map_struct *fuzz_world() {
    // The map is built once and its pointer kept, so settings a target changes on it stay for
    // later inputs unless the target resets them.
    static map_struct *made = nullptr;
    if (made != nullptr)
        return made;
    fuzz_home_enter();
    request_initialize();
    rank_initialize();
    config_initialize();
    fuzz_limits_off();
    map_initialize();
    rank_use_internal_defaults();
    if (texture_palette_load("textures") == nullptr)
        abort();
    made = &map_array[0];
    _strncpy(made->file, "fuzz.map", sizeof made->file);
    made->dimension_x = 32;
    made->dimension_y = 32;
    made->dimension_z = 16;
    made->sealevel = 8;
    made->scale = 0.5f;
    made->map_journal = 0;
    made->violence = 1;
    made->grass_block = 2;
    made->dirt_block = 3;
    made->border_block = 1;
    _strncpy(made->block_palette_name, "textures", sizeof made->block_palette_name);
    _strncpy(made->minimum_build_rank_name, "guest", sizeof made->minimum_build_rank_name);
    // The palette and rank lookups below run after generation, by the names copied into the map
    // above.
    if (!map_generate(made, MAP_BLOCK_AIR, 3, 2))
        abort();
    made->palette = texture_find_palette_struct_by_name("textures");
    made->minimum_build_rank = rank_find_struct_by_name("guest");
    made->active = 1;
    return made;
}

user_struct *fuzz_player(int slot, int rank_level) {
    map_struct *map = fuzz_world();
    user_struct *session = &user[static_cast<size_t>(slot)];
    // A null output buffer marks a slot never set up: only then is the struct zeroed and its
    // buffers allocated; later calls keep those buffers and reset only the fields below.
    if (session->output_buffer == nullptr) {
        *session = user_struct{};
        session->index = slot;
        session->output_buffer = static_cast<uint8_t *>(EASY_MALLOC(IO_BUFFER_SIZE));
        session->output_capacity = IO_BUFFER_SIZE;
        session->undo_buffer = static_cast<uint8_t *>(EASY_MALLOC(UNDO_BUFFER_SIZE));
        session->undo_capacity = UNDO_BUFFER_SIZE;
        size_t queue = sizeof(file_request_struct) * FILE_REQUEST_MAX;
        session->request_queue = static_cast<file_request_struct *>(EASY_MALLOC(queue));
        memset(static_cast<void *>(session->request_queue), 0, queue);
        session->file_data = static_cast<uint8_t *>(EASY_MALLOC(FILE_DATA_SIZE + 1));
        session->file_data_size = FILE_DATA_SIZE;
        for (int32_t &entry : session->ignore_list)
            entry = -1;
    }
    // Values follow the slot: slot 1 gets socket 101, uid 1001 and the name "Player1", the name
    // other targets look up.
    session->socket = 100 + slot;
    session->current_mode = MODE_CONNECTED;
    session->output_length = 0;
    session->output_overflow = 0;
    session->map = map;
    session->uid = 1000 + slot;
    snprintf(session->name, sizeof session->name, "Player%i", slot);
    // The rank level indexes the rank table directly; the targets pass 1, 2 or 4.
    session->rank_entry = &rank[static_cast<size_t>(rank_level)];
    _strncpy(session->rank_name, session->rank_entry->name, sizeof session->rank_name);
    session->menu_width = 80;
    session->menu_height = 25;
    session->hitpoints = 100;
    session->max_hitpoints = 100;
    session->dead = 0;
    set_default_sendable_packets(session->sendable);
    set_default_receivable_packets(session->receivable);
    return session;
}
