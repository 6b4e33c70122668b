// Drawing tools: a filled sphere and a circle outline drawn by commands and scripts. The
// explosions of explosive blocks and the projectile hits that set them off are declared with
// the map record (world/map.h). Main thread only.
#pragma once

struct user_struct;

// Draws a filled ball of `block` around (x, y, z) on the session's map: every cell of the box
// x - radius <= cx < x + radius (likewise y and z), clipped to the map, whose distance from the
// centre rounded to the nearest integer is below `radius`, and which the session may build
// (client_modify_test with the session's slot as extra byte; refused cells are skipped). Each
// cell is stored, counted and journalled for the session's uid, without undo records and
// without a packet of its own; afterwards the box grown by one cell (two on the high side) goes
// to every session on the map in one region update. A radius below 1 draws nothing (below 0
// nothing is sent either). 1, or 0 when the session has no loaded map.
int map_draw_sphere(user_struct *session, int x, int y, int z, int radius, int block);

// Draws a horizontal midpoint circle outline of `block` with centre (x, y) at height z on the
// session's map, each cell through the client edit path as if the player had clicked it
// (refusals show the usual dialogs). Ends for every radius: a radius of 0 or below makes one
// pass of eight cells at distance |radius| on the axes. Cells outside the map are skipped.
// 1, or 0 when the session has no loaded map.
int map_draw_circle(user_struct *session, int x, int y, int z, int radius, int block);
