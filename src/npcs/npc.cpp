// The NPC type table and the NPC table: lookups and creation of types.
#include "npcs/npc.h"

#include <cstring>
#include <strings.h>

#include "core/easy.h"

std::array<npc_type_struct, NPC_TYPE_MAX> npc_type;
std::array<npc_struct, NPC_MAX> npc;

void npc_initialize() {
    npc_type.fill(npc_type_struct{});
    npc.fill(npc_struct{});
    for (size_t i = 0; i < npc.size(); i++)
        npc[i].id = static_cast<uint8_t>(i);
}

int npc_find_type_empty() {
    for (size_t i = 0; i < npc_type.size(); i++)
        if (npc_type[i].name[0] == '\0')
            return static_cast<int>(i);
    return -1;
}

int npc_find_type_by_name(const char *name) {
    if (name == nullptr || name[0] == '\0')
        return -1;
    for (size_t i = 0; i < npc_type.size(); i++)
        if (npc_type[i].name[0] != '\0' && strcasecmp(npc_type[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

npc_type_struct *npc_find_type_struct_by_name(const char *name) {
    int index = npc_find_type_by_name(name);
    return index < 0 ? nullptr : &npc_type[static_cast<size_t>(index)];
}

int npc_type_create(const char *name) {
    if (name == nullptr || name[0] == '\0')
        return -1;
    // Compare the name as it will be stored, so a long name cannot be created twice.
    char stored[NPC_TYPE_NAME_SIZE];
    _strncpy(stored, name, sizeof stored);
    if (npc_find_type_by_name(stored) >= 0)
        return -1;
    int index = npc_find_type_empty();
    if (index < 0)
        return -2;
    npc_type_struct &type = npc_type[static_cast<size_t>(index)];
    type = npc_type_struct{};
    _strncpy(type.name, stored, sizeof type.name);
    return index;
}
