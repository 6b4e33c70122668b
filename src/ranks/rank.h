// Ranks and permissions: the rank table, its lookups and comparisons, the permission tests,
// the built-in defaults and the client abilities a rank grants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct rank_struct;
struct user_struct;

constexpr int RANK_MAX = 16;           // a rank's slot number is its level; slot 15 is "owner"
constexpr int RANK_TOP = RANK_MAX - 1; // the top rank's slot; it passes every permission test
constexpr int RANK_NAME_SIZE = 32;     // rank names hold at most 31 characters
constexpr int RANK_MOTD_FILE_SIZE = 256;
constexpr int RANK_LIST_MAX = 256;     // names per allowed_commands / allowed_menus list
constexpr int RANK_LIST_SET_MAX = 255; // items taken from a list that replaces a whole list

// The cuboid limit that means "no limit": the single-precision value nearest to -0.1, widened.
constexpr double RANK_CUBOID_UNLIMITED = static_cast<double>(-0.1f);
// What the client is told when a limit is "none".
constexpr int32_t RANK_VOLUME_UNLIMITED = -1;
constexpr int RANK_SIZE_UNLIMITED = 65535;

// One list of command or menu names; an empty string is a free position.
using rank_name_list = std::array<std::string, RANK_LIST_MAX>;

// One slot of the rank table; the slot is in use while its name is not empty.
struct rank_struct {
    int32_t id;                              // slot number 0..15, set by rank_initialize
    char name[RANK_NAME_SIZE];               // compared case-insensitively; empty = free slot
    char promote_to[RANK_NAME_SIZE];         // highest rank this rank may give; empty = none
    uint8_t can_chat;                        // stored for scripts; the chat path ignores it
    uint8_t can_build;                       // stored for scripts; maps decide who builds
    char motd_file[RANK_MOTD_FILE_SIZE];     // message file shown to members on arrival
    double cuboid_volume_limit_meters;       // fill volume limit (see rank_abilities)
    double cuboid_size_limit_meters;         // fill size limit (see rank_abilities)
    uint8_t can_fly;
    uint8_t can_sonic_fly;
    uint8_t can_noclip;
    rank_name_list allowed_commands;         // command names the rank may use
    rank_name_list allowed_menus;            // menu names the rank may open
    uint8_t color;                           // a digit character ("/set" stores n + '0'); owner: 1
    uint8_t transferable;                    // kept for scripts (zav_user_rank_variable_*); unused here
};

// The rank table. Owned by the main thread.
extern std::array<rank_struct, RANK_MAX> rank;

// ---- The table ---------------------------------------------------------------------------

// Clears every slot (releasing its lists), numbers the slots and creates "owner" in slot 15.
void rank_initialize();
// Installs twit, guest, member, operator and admin in slots 0..4 (the owner stays as it is).
void rank_use_internal_defaults();
// Number of ranks in use among slots 0..14.
int rank_count_active();
// Slot -> rank, or nullptr when the slot is out of range (used or not).
rank_struct *rank_by_id(int id);
// Creates a rank with that name (cut to 31 characters) in the lowest free slot of 0..14, every
// other field zero; a name already in use answers its slot unchanged. -1 when the table is full
// or the name is empty or "console" (which could never be found again).
[[nodiscard]] int rank_create(const char *name);

// ---- Lookups ------------------------------------------------------------------------------

// In-use rank with that name (any case), or nullptr. "console" is never a rank (WARNING).
rank_struct *rank_find_struct_by_name(const char *name);
// Slot of the in-use rank with that name, or -1. "console" is never a rank (WARNING).
[[nodiscard]] int rank_id_by_name(const char *name);
// The rank's name ("" for none).
const char *rank_name(const rank_struct *rank);
// The lowest used slot (0..15), or nullptr when the table is empty.
rank_struct *rank_struct_by_lowest();
// The highest used slot among 1..15, or slot 0 when none of them is used.
[[nodiscard]] int rank_id_by_highest();
rank_struct *rank_struct_by_highest();
// The lowest free slot among 0..14, or -1 (slot 15 is never offered).
[[nodiscard]] int rank_id_find_empty();

// ---- Comparisons --------------------------------------------------------------------------

// 1 when rank a outranks rank b ("console" as a always wins; an unknown name has level -1).
[[nodiscard]] int rank_compare_by_name(const char *a, const char *b);
// 1 when rank a is at least rank b (so always when b names no rank).
[[nodiscard]] int rank_compare_by_name_ge(const char *a, const char *b);
// 1 and the highest level this rank may give (-1 when promote_to names no rank), or 0 when the
// rank may not promote. The top rank may give every rank.
[[nodiscard]] int rank_struct_promote_limits(const rank_struct *rank, int *level);

// ---- Permissions --------------------------------------------------------------------------

// 1 when the rank may use the command typed under that name; the top rank always may.
[[nodiscard]] int rank_command_allowed(const rank_struct *rank, const char *command);
// 1 when the rank may open the menu; the top rank always may.
[[nodiscard]] int rank_menu_allowed(const rank_struct *rank, const char *menu);
// Stores a copy of the name in the first free position; 0 (ERROR logged) when the list is full
// or the name is empty.
int rank_command_allowed_add(rank_struct *rank, const char *command);
int rank_menu_allowed_add(rank_struct *rank, const char *menu);
// Frees every position holding the name (any case); 1 when one was freed, 0 otherwise.
int rank_command_allowed_remove(rank_struct *rank, const char *command);
int rank_menu_allowed_remove(rank_struct *rank, const char *menu);
// Replaces the whole list with the comma-separated items of `text` (at most 255 items, each
// trimmed, empty items skipped); answers the number of names stored.
int rank_command_allowed_set(rank_struct *rank, const char *text);
int rank_menu_allowed_set(rank_struct *rank, const char *text);
// Writes the list's names, each followed by ", ", as many whole names as fit into `out`.
void rank_list_text(const rank_name_list &list, char *out, size_t out_size);

// ---- Abilities ----------------------------------------------------------------------------

// What PACKET_PLAYER_ABILITIES tells the client.
struct rank_abilities_struct {
    uint32_t flags;       // 1 fly, 2 fly fast, 4 pass through blocks
    int32_t volume_limit; // blocks; -1 = none
    int size_limit;       // blocks, 0..65535; 65535 = none
};
constexpr uint32_t RANK_ABILITY_FLY = 1;
constexpr uint32_t RANK_ABILITY_SONIC_FLY = 2;
constexpr uint32_t RANK_ABILITY_NOCLIP = 4;

// The abilities of a rank on a map with that scale (meters per block); an area map has no fill
// limits. A missing rank grants nothing; a scale that is not a positive number counts as 1.
rank_abilities_struct rank_abilities(const rank_struct *rank, double scale, int area_map);
// Sends the session's PACKET_PLAYER_ABILITIES computed from its rank and its map.
void user_send_player_abilities(user_struct *session);
