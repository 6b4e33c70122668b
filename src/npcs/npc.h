// NPC types and their simulation.
//
// NPCs are creatures the server walks around a map and shows to clients as players. Every NPC
// holds a player number of its own for as long as it lives: sessions and NPCs share the numbers
// 1..254 (a connection takes the lowest free one, an NPC the highest), so no client ever sees two
// entities under one number. Everything here runs on the main thread.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

struct map_struct;
struct user_struct;

constexpr int NPC_MAX = 127;
constexpr int NPC_TYPE_MAX = 32;
constexpr int NPC_TYPE_NAME_SIZE = 32; // type and skin names hold at most 31 characters
constexpr int NPC_SEEN_BITS = 256;     // one bit per player number
constexpr int NPC_PLAYER_ID_FIRST = 1; // player numbers sessions and NPCs share
constexpr int NPC_PLAYER_ID_LAST = 254;
constexpr int NPC_MODEL = 11;              // PACKET_ANNOUNCE_PLAYER model of an NPC
constexpr double NPC_STEP_SECONDS = 0.125; // an NPC steps at most eight times a second
constexpr double NPC_EYE_HEIGHT_METRES = 1.66;
constexpr int NPC_THING_HUNTER = 0;
constexpr int NPC_THING_SPAWNER = 1;
constexpr int NPC_THING_ANIMAL = 2;
// Fixed block numbers, whatever the map's palette: hunters standing on a hazard lose
// NPC_HAZARD_DAMAGE hit points per step; animals eat food.
constexpr int NPC_HAZARD_BLOCK_A = 148;
constexpr int NPC_HAZARD_BLOCK_B = 151;
constexpr int NPC_HAZARD_DAMAGE = 3;
constexpr int NPC_FOOD_BLOCK = 61;
constexpr int NPC_NEED_LOW = 6;   // a need below this is urgent
constexpr int NPC_NEED_FULL = 10; // a satisfied need
// Column cells one food search may read, so a huge sight cannot stall the main loop.
constexpr int NPC_FOOD_SEARCH_CELLS_MAX = 1 << 16;
// The types a spawner creates: "zippy" with this percent chance, else "zombie".
constexpr int NPC_SPAWN_ZIPPY_CHANCE = 30;

// One NPC type; the entry is free while its name is empty. The field names are the variable
// names of /set npc_type.<type>.<variable> and of the script tables.
struct npc_type_struct {
    char name[NPC_TYPE_NAME_SIZE]; // compared case-insensitively; empty = free entry
    char skin[NPC_TYPE_NAME_SIZE]; // skin shown to clients
    float speed;                   // most cells moved per step on each of x and y; 0 or more
    int32_t thing_type;            // behaviour class: 0 hunter, 1 spawner, 2 animal
    int32_t hitpoints;             // hit points of a new NPC of this type
    int32_t defense;               // kept and shown, not used by the simulation
    int32_t strength;              // damage dealt per hit; 0 or more
    int32_t attack_range;          // horizontal reach of an attack, in cells
    int32_t attack_chance;         // percent chance per step to attempt an attack
    int32_t randomness;            // percent chance used by spawners and random movement
    int32_t hunger;                // kept and shown
    int32_t energy;                // kept and shown
    int32_t comfort;               // kept and shown
    int32_t sight;                 // how far, in cells, the NPC notices players, NPCs and food; 0 or more
    float decay;                   // seconds between losses of one food point (animals); 0 or more
};

struct npc_struct;
// What an animal is doing: called with the NPC and a start flag (0 continue, 1 start, 2 start
// without the randomness roll).
using npc_behaviour_function = void (*)(npc_struct *npc, int start);

// One NPC; the slot holds a live NPC while `active` is 1.
struct npc_struct {
    char user_spawned[32];                    // who spawned it (set by scripts)
    uint8_t active;                           // 1 while the slot holds a live NPC
    npc_type_struct *type;                    // its type
    uint8_t id;                               // its own slot index
    uint8_t player_id;                        // the player number clients know it by (1..254)
    int32_t skin_id;                          // shown to scripts; 0 at creation
    int32_t mode;                             // free for scripts; 0 at creation
    float position_x, position_y, position_z; // feet position
    float position_u, position_v;             // view angles
    map_struct *map;                          // the map it lives on
    double next_step;                         // easy_time of its next step
    float target_position_x, target_position_y, target_position_z; // where it is heading
    int32_t hitpoints;
    int32_t food, water, health, hunger, energy, comfort, fun, social, bladder;
    std::bitset<NPC_SEEN_BITS> seen;  // player numbers of the players and NPCs in sight at the last step
    double next_decay;                // easy_time of the next food loss (animals)
    npc_behaviour_function behaviour; // what an animal is doing, or nullptr
};

// The NPC type and NPC tables. Owned by the main thread.
extern std::array<npc_type_struct, NPC_TYPE_MAX> npc_type;
extern std::array<npc_struct, NPC_MAX> npc;

// ---- Tables and types (npc.cpp) ---------------------------------------------------------

// Frees every NPC type and NPC slot and every player number NPCs held, telling no client (start-up;
// /reload first removes the NPCs with npc_exterminate).
void npc_initialize();
// Index of the first NPC type with an empty name, or -1.
[[nodiscard]] int npc_find_type_empty();
// Index of the NPC type with that name (any case), or -1; an empty name is no type.
[[nodiscard]] int npc_find_type_by_name(const char *name);
// The NPC type with that name (any case), or nullptr.
npc_type_struct *npc_find_type_struct_by_name(const char *name);
// Claims the first free type entry for `name` (cut to 31 characters), every other field zero.
// The new index; -1 when the name is empty or already in use; -2 when the table is full; -3 when
// the name holds a blank (config.txt and /npc_spawn_type separate their values with blanks).
[[nodiscard]] int npc_type_create(const char *name);

// What npc_type_variable_set did.
enum npc_variable_result {
    NPC_VARIABLE_UNKNOWN = 0, // no such variable; nothing changed
    NPC_VARIABLE_SET = 1,     // stored as given
    NPC_VARIABLE_CLAMPED = 2, // stored, moved into its range: a negative speed, sight, decay or strength is 0
};
// Writes the type variable `variable` (skin, speed, decay, hitpoints, defense, strength,
// thing_type, attack_range, attack_chance, sight, randomness) from its text form: numbers are
// read leniently (text that is not a number is 0), a skin is cut to 31 characters. Changes reach
// the type's NPCs at their next step. Used by /set and by scripts.
npc_variable_result npc_type_variable_set(npc_type_struct *type, const char *variable, const char *value);
// The variable's value as text in `out` (cut to its size): integers "%i", speed and decay "%g".
// `out`, or nullptr for an unknown variable.
char *npc_type_variable_get(const npc_type_struct *type, const char *variable, char *out, size_t out_size);

// ---- NPCs (npc.cpp) -----------------------------------------------------------------------

// Adds an NPC of the named type (any case) on an active map with its feet at (x, y, z), each
// coordinate clamped into the map, and shows it to the map's players. It takes the first free
// slot and the highest player number no session and no NPC holds. The new index; -1 when the type
// is unknown, the map is missing or not loaded, a coordinate is not a finite number, or no slot or
// player number is free (nothing changes then). A type without hit points is given 1 (WARNING).
[[nodiscard]] int npc_add(map_struct *map, const char *type_name, double x, double y, double z);

// Why npc_spawn_type refused.
enum npc_spawn_result {
    NPC_SPAWN_NO_TYPE = -1,      // no type of that name
    NPC_SPAWN_NO_MAP = -2,       // no map, or not loaded
    NPC_SPAWN_BAD_POSITION = -3, // a coordinate is not a finite number
    NPC_SPAWN_FULL = -4,         // every NPC slot or every player number is taken
};
// npc_add with the reason of a refusal: the position is truncated to whole cells and clamped into
// the map (*clamped becomes 1 when that moved it). The new index, or an npc_spawn_result. Used by
// /npc_spawn_type and by scripts.
[[nodiscard]] int npc_spawn_type(map_struct *map, const char *type_name, double x, double y, double z,
                                 int *clamped);
// Removes the NPC: the in-game players of its map are told (PACKET_DENOUNCE_PLAYER), its slot and
// its player number become free. An index outside 0..126 logs ERROR "npc_remove: %i is not a
// valid index value."; an inactive slot is left alone.
void npc_remove(int index);
// Removes every NPC (npc_remove on 0..126).
void npc_exterminate();
// Number of active NPCs.
[[nodiscard]] int npc_count_active();
// Shows every active NPC of the session's map to that session (arrival).
void npc_announce(user_struct *session);
// Tells the in-game players of the NPC's map where it stands (PACKET_MOVE_PLAYER at eye height).
void npc_send_position(const npc_struct *one);
// Sends the session the NPC's position (at eye height), its announcement and its type's skin.
void npc_show(user_struct *session, const npc_struct *one);
// An NPC hit by a projectile loses `points` hit points; a hunter at 0 or below dies at its next
// step. An index outside 0..126 or an inactive slot is ignored.
void npc_damage(int index, int points);
// 1 when an active NPC holds the player number. A connection is never accepted into such a number.
[[nodiscard]] int npc_player_id_held(int player_id);
// Index of the active NPC holding the player number, or -1.
[[nodiscard]] int npc_by_player_id(int player_id);
// Gives the active NPC `index` another player number: the in-game players of its map see it
// leave under the old number and arrive under the new one. 1 when done (also when the number is
// its own already); 0 when the index is not an active NPC, the number is outside 1..254, or a
// session slot (in any mode but free) or another NPC holds it.
[[nodiscard]] int npc_player_id_change(int index, int player_id);

// ---- Simulation (npc_proc.cpp) ------------------------------------------------------------

// The simulation step; every main-loop pass. Costs one counter test while no NPC is active.
void npc_proc();
// The same at a given time (seconds of easy_time): every active NPC whose next step is due steps
// once, in slot order, and its next step becomes now + 0.125.
void npc_proc_at(double now);
// The random numbers (0..32767) the simulation draws; nullptr restores the process-wide
// generator. For tests that need a fixed sequence.
void npc_random_source_set(int (*source)());
// 1 with a `percent` chance: one draw R, ⌊R × 100 ÷ 32768⌋ < percent.
[[nodiscard]] int npc_roll(int percent);
// The in-game session on the NPC's map nearest to it (the largest of the truncated |Δx|, |Δy|,
// |Δz|; the lowest slot wins ties), or nullptr.
user_struct *npc_target_user_closest(const npc_struct *one);
// With the type's attack chance, hits the nearest player within reach for the type's strength.
void npc_attack_user_closest(npc_struct *one);
// Behaviours of animals, each called with (npc, start flag).
void f_npc_initialize(npc_struct *one, int start);
void f_npc_find_food(npc_struct *one, int start);
void f_npc_find_water(npc_struct *one, int start);
void f_npc_find_comfort(npc_struct *one, int start);
void f_npc_find_social(npc_struct *one, int start);
void f_npc_random_movement(npc_struct *one, int start);

// ---- Moving (npc_move.cpp) ----------------------------------------------------------------

// Body size in cells on a map of scale s: half-width ⌊0.4 ÷ s + 1⌋ ÷ 2, height ⌊1.66 ÷ s + 1⌋,
// climb ⌊0.4 ÷ s + 1⌋.
struct npc_body {
    int half_width;
    int height;
    int climb;
};
npc_body npc_body_size(const map_struct *map);
// The eye height above the feet that clients are told, 1.66 ÷ scale.
double npc_eye_height(const map_struct *map);
// Moves the NPC up to its speed towards (x, y) on each horizontal axis (z follows the ground):
// climbing, sliding along an obstacle, falling. Unless quiet, the in-game players of its map are
// told. 1 when the position changed, 0 when it did not (blocked or already there).
int npc_move(npc_struct *one, double x, double y, double z, int quiet);
// 1 when the NPC's body cannot stand with its feet in cell (x, y, z): a cell of the body is not
// air (outside the map counts as solid), or an in-game player or another hunter on its map stands
// within its half-width.
[[nodiscard]] int npc_move_blocked(const npc_struct *one, int x, int y, int z);
