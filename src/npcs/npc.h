// NPC types and their simulation.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

struct map_struct;

constexpr int NPC_MAX = 127;
constexpr int NPC_ID_BASE = 127; // NPC index i is player id 127 + i on the wire
constexpr int NPC_TYPE_MAX = 32;
constexpr int NPC_TYPE_NAME_SIZE = 32; // type and skin names hold at most 31 characters
constexpr int NPC_SEEN_BITS = 256;     // one bit per player or NPC number

// One NPC type; the entry is free while its name is empty. The field names are the variable
// names of /set npc_type.<type>.<variable> and of the script tables.
struct npc_type_struct {
    char name[NPC_TYPE_NAME_SIZE]; // compared case-insensitively; empty = free entry
    char skin[NPC_TYPE_NAME_SIZE]; // skin shown to clients
    float speed;                   // most cells moved per step on each of x and y
    int32_t thing_type;            // behaviour class: 0 hunter, 1 spawner, 2 animal
    int32_t hitpoints;             // hit points of a new NPC of this type
    int32_t defense;               // kept and shown, not used by the simulation
    int32_t strength;              // damage dealt per hit
    int32_t attack_range;          // horizontal reach of an attack, in cells
    int32_t attack_chance;         // percent chance per step to attempt an attack
    int32_t randomness;            // percent chance used by spawners and random movement
    int32_t hunger;                // kept and shown
    int32_t energy;                // kept and shown
    int32_t comfort;               // kept and shown
    int32_t sight;                 // how far, in cells, the NPC notices players, NPCs and food
    float decay;                   // seconds between losses of one food point (animals)
};

struct npc_struct;
// What an animal is doing: called with the NPC and a start flag.
using npc_behaviour_function = void (*)(npc_struct *npc, int start);

// One NPC; the slot holds a live NPC while `active` is 1.
struct npc_struct {
    char user_spawned[32];                    // who spawned it (set by scripts)
    uint8_t active;                           // 1 while the slot holds a live NPC
    npc_type_struct *type;                    // its type
    uint8_t id;                               // its own slot index
    int32_t skin_id;                          // shown to scripts; 0 at creation
    int32_t mode;                             // free for scripts; 0 at creation
    float position_x, position_y, position_z; // feet position
    float position_u, position_v;             // view angles
    map_struct *map;                          // the map it lives on
    double next_step;                         // easy_time of its next step
    float target_position_x, target_position_y, target_position_z;
    int32_t hitpoints;
    int32_t food, water, health, hunger, energy, comfort, fun, social, bladder;
    std::bitset<NPC_SEEN_BITS> seen;  // player and NPC numbers in sight at the last step
    double next_decay;                // easy_time of the next food loss (animals)
    npc_behaviour_function behaviour; // what an animal is doing, or nullptr
};

// The NPC type and NPC tables. Owned by the main thread.
extern std::array<npc_type_struct, NPC_TYPE_MAX> npc_type;
extern std::array<npc_struct, NPC_MAX> npc;

// Frees every NPC type and NPC slot (start-up and reload; NPCs are not saved).
void npc_initialize();
// Index of the first NPC type with an empty name, or -1.
[[nodiscard]] int npc_find_type_empty();
// Index of the NPC type with that name (any case), or -1; an empty name is no type.
[[nodiscard]] int npc_find_type_by_name(const char *name);
// The NPC type with that name (any case), or nullptr.
npc_type_struct *npc_find_type_struct_by_name(const char *name);
// Claims the first free type entry for `name` (cut to 31 characters), every other field zero.
// The new index; -1 when the name is empty or already in use; -2 when the table is full.
[[nodiscard]] int npc_type_create(const char *name);

// The simulation step; every main-loop pass.
void npc_proc();
// An NPC hit by a projectile loses hit points.
void npc_damage(int index, int points);
