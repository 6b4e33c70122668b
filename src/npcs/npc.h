// NPC types and their simulation.
#pragma once

constexpr int NPC_MAX = 127;
constexpr int NPC_ID_BASE = 127; // NPC index i is player id 127 + i on the wire

struct user_struct;

// Tells the session about every NPC on its map.
void npc_announce(user_struct *session);
// The simulation step; every main-loop pass.
void npc_proc();
// An NPC hit by a projectile loses hit points.
void npc_damage(int index, int points);
