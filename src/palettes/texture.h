// Block palettes: palette directories with their blocks.txt and texture files.
#pragma once

struct palette_struct;

constexpr int PALETTE_MAX = 16;

// Loads or reloads the palette in directory `name`; nullptr on failure.
palette_struct *texture_palette_load(const char *name);
// Number of palettes in use.
int texture_palette_count_active();
// In-use palette with that name, or nullptr.
palette_struct *texture_find_palette_struct_by_name(const char *name);
// Entry `index` of the palette table when it is in use, else nullptr (entry 0 is the default).
palette_struct *texture_palette_by_index(int index);
// The palette's name (its directory name).
const char *texture_palette_name(const palette_struct *palette);
// Block id whose name matches (any case); 1 with a WARNING when none does.
int texture_block_by_description(palette_struct *palette, const char *name);
// Texture id of the first skin with that name (any case), or -1.
int skin_texture_find_id_by_name(palette_struct *palette, const char *name);
