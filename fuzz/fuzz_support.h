// Shared by the fuzz targets: a temporary server home as the working directory and the world
// a target needs (the bundled palette, default ranks, a small map, sessions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct map_struct;
struct user_struct;

// Makes a fresh temporary directory the working directory (once per process) with the
// server's data directories, copies the bundled palette "textures" into it and initialises
// the runtime as the server does, with logging kept off the console.
void fuzz_home_enter();
// Writes `size` bytes to `path` below the working directory (directories made as needed).
void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);
// Loads the default ranks, the configuration defaults with every flood limit off, the palette
// and a generated 32 x 32 x 16 map "fuzz.map" in slot 0. Once per process.
map_struct *fuzz_world();
// Turns the connection, flood and mail limits off, so the targets reach the handlers.
void fuzz_limits_off();
// A logged-in session in `slot` on the fuzz map, with every buffer a real one has, in the game
// and with the rank `rank_level`. Reset to that state when called again.
user_struct *fuzz_player(int slot, int rank_level);
