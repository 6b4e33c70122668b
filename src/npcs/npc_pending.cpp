// NPC entry points that are not built yet.
#include "npcs/npc.h"

void npc_proc() {}
void npc_damage(int, int) {}
void npc_announce(user_struct *) {}
