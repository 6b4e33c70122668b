// Block palettes: palette directories with their blocks.txt and texture files.
#pragma once

struct palette_struct;

constexpr int PALETTE_MAX = 16;

// Loads or reloads the palette in directory `name`; nullptr on failure.
palette_struct *texture_palette_load(const char *name);
// Number of palettes in use.
int texture_palette_count_active();
