// Shared by the palette loader's two files; not for other modules.
#pragma once

// Thrown by texture_palette_stop while the server runs, caught by block_initialize, which
// puts the palette entry back as it was.
struct palette_load_stopped {};

// Number of block_initialize calls in progress.
extern int palette_load_depth;
