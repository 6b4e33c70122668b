// The NPC type table and the NPC table: types and their variables, adding, showing and
// removing NPCs, and the player numbers NPCs hold.
#include "npcs/npc.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/easy.h"
#include "core/log.h"
#include "palettes/texture.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

// A type slot is free while its name is empty. npc_find_type_empty and npc_type_create both rely
// on that marker.
std::array<npc_type_struct, NPC_TYPE_MAX> npc_type;
// A slot is in use while `active` is set. Removal clears only that flag, so the other fields
// linger until npc_add overwrites the whole entry.
std::array<npc_struct, NPC_MAX> npc;

namespace {

bool npc_index_valid(int index) {
    return index >= 0 && index < NPC_MAX;
}

// ---- Lenient numbers: text that is not a number reads as 0, values beyond the range are clamped.

int npc_text_int(const char *text) {
    // No end pointer is taken, so trailing text is ignored and text without leading digits reads
    // as 0. Example: "99999999999" exceeds INT_MAX and is stored as INT_MAX.
    long long value = strtoll(text != nullptr ? text : "", nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

float npc_text_float(const char *text) {
    double value = strtod(text != nullptr ? text : "", nullptr);
    // Infinity and NaN read as 0. Finite values are kept within ±3.0e38, below the largest float,
    // so the narrowing cast stays finite.
    if (!std::isfinite(value))
        return 0.0f;
    constexpr double limit = 3.0e38;
    if (value > limit)
        value = limit;
    if (value < -limit)
        value = -limit;
    return static_cast<float>(value);
}

// Stores `value` into `field`, raised to `least` when below it.
npc_variable_result npc_store_at_least(int32_t &field, int value, int least) {
    // Example: "-2" for speed reads as -2.0. The field is stored as 0.0 and the caller receives
    // NPC_VARIABLE_CLAMPED.
    field = value < least ? least : value;
    return value < least ? NPC_VARIABLE_CLAMPED : NPC_VARIABLE_SET;
}

npc_variable_result npc_store_at_least(float &field, float value, float least) {
    field = value < least ? least : value;
    return value < least ? NPC_VARIABLE_CLAMPED : NPC_VARIABLE_SET;
}

} // namespace

// ---- Types ----------------------------------------------------------------------------------

void npc_initialize() {
    npc_type.fill(npc_type_struct{});
    npc.fill(npc_struct{});
    // Each NPC's `id` equals its slot index from the start. npc_add writes it again after it
    // resets an entry.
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
    // Names compare case-insensitively, so "Guard" and "guard" are the same type. Empty slots are
    // skipped so they never match.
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
    // A stored name containing a space or tab gives -3. The other results are -1 for an empty or
    // already used name and -2 when no type slot is free.
    if (strpbrk(stored, " \t") != nullptr)
        return -3;
    if (npc_find_type_by_name(stored) >= 0)
        return -1;
    int index = npc_find_type_empty();
    if (index < 0)
        return -2;
    npc_type_struct &type = npc_type[static_cast<size_t>(index)];
    // The slot is reset in full before the name goes in. A reused slot therefore starts with
    // zeroed numbers and an empty skin.
    type = npc_type_struct{};
    _strncpy(type.name, stored, sizeof type.name);
    return index;
}

npc_variable_result npc_type_variable_set(npc_type_struct *type, const char *variable, const char *value) {
    if (type == nullptr || variable == nullptr)
        return NPC_VARIABLE_UNKNOWN;
    if (value == nullptr)
        value = "";
    // The skin is text and is stored as given. Every other variable goes through the lenient
    // number readers.
    if (strcmp(variable, "skin") == 0) {
        _strncpy(type->skin, value, sizeof type->skin);
        return NPC_VARIABLE_SET;
    }
    // Speed, sight and decay below 0 would walk an NPC away from its target, or search and
    // decay backwards; a negative strength would heal the players it hits. (Hit points below 1
    // are given 1, with a warning, when an NPC of the type is added: a new type has none.)
    if (strcmp(variable, "speed") == 0)
        return npc_store_at_least(type->speed, npc_text_float(value), 0.0f);
    if (strcmp(variable, "decay") == 0)
        return npc_store_at_least(type->decay, npc_text_float(value), 0.0f);
    if (strcmp(variable, "strength") == 0)
        return npc_store_at_least(type->strength, npc_text_int(value), 0);
    if (strcmp(variable, "sight") == 0)
        return npc_store_at_least(type->sight, npc_text_int(value), 0);
    // These integer variables accept any value that fits an int. Only speed, decay, strength and
    // sight are raised to a floor.
    int32_t *field = nullptr;
    if (strcmp(variable, "hitpoints") == 0)
        field = &type->hitpoints;
    else if (strcmp(variable, "defense") == 0)
        field = &type->defense;
    else if (strcmp(variable, "thing_type") == 0)
        field = &type->thing_type;
    else if (strcmp(variable, "attack_range") == 0)
        field = &type->attack_range;
    else if (strcmp(variable, "attack_chance") == 0)
        field = &type->attack_chance;
    else if (strcmp(variable, "randomness") == 0)
        field = &type->randomness;
    if (field == nullptr)
        return NPC_VARIABLE_UNKNOWN;
    *field = npc_text_int(value);
    return NPC_VARIABLE_SET;
}

char *npc_type_variable_get(const npc_type_struct *type, const char *variable, char *out, size_t out_size) {
    if (type == nullptr || variable == nullptr || out == nullptr || out_size == 0)
        return nullptr;
    if (strcmp(variable, "skin") == 0) {
        snprintf(out, out_size, "%s", type->skin);
        return out;
    }
    if (strcmp(variable, "speed") == 0 || strcmp(variable, "decay") == 0) {
        // Only "speed" and "decay" reach this line, so the first letter is enough to tell them
        // apart.
        float value = variable[0] == 's' ? type->speed : type->decay;
        snprintf(out, out_size, "%g", static_cast<double>(value));
        return out;
    }
    struct integer_variable {
        const char *name;
        int32_t npc_type_struct::*field;
    };
    // Each entry pairs a variable name with a pointer to the matching integer member. One loop can
    // then format any of them.
    static const integer_variable integers[] = {
        {"hitpoints", &npc_type_struct::hitpoints},
        {"defense", &npc_type_struct::defense},
        {"strength", &npc_type_struct::strength},
        {"thing_type", &npc_type_struct::thing_type},
        {"attack_range", &npc_type_struct::attack_range},
        {"attack_chance", &npc_type_struct::attack_chance},
        {"sight", &npc_type_struct::sight},
        {"randomness", &npc_type_struct::randomness},
    };
    for (const integer_variable &entry : integers) {
        if (strcmp(variable, entry.name) == 0) {
            snprintf(out, out_size, "%i", type->*entry.field);
            return out;
        }
    }
    // An unknown name returns nullptr and leaves `out` unwritten.
    return nullptr;
}

// ---- Player numbers -------------------------------------------------------------------------

int npc_by_player_id(int player_id) {
    // Numbers outside the NPC range are never searched. An inactive NPC's stale player_id does not
    // count as held.
    if (player_id < NPC_PLAYER_ID_FIRST || player_id > NPC_PLAYER_ID_LAST)
        return -1;
    for (size_t index = 0; index < npc.size(); index++)
        if (npc[index].active && npc[index].player_id == player_id)
            return static_cast<int>(index);
    return -1;
}

int npc_player_id_held(int player_id) {
    return npc_by_player_id(player_id) >= 0 ? 1 : 0;
}

namespace {

// The highest player number that no session and no NPC holds, or -1.
int npc_player_id_free() {
    // The bits mark player numbers held by active NPCs. A number is free only when no NPC holds it
    // and its user slot is also in MODE_FREE.
    std::bitset<NPC_SEEN_BITS> held;
    for (const npc_struct &one : npc)
        if (one.active)
            held.set(one.player_id);
    // The search runs downward from NPC_PLAYER_ID_LAST, so NPCs take the highest free numbers
    // first.
    for (int id = NPC_PLAYER_ID_LAST; id >= NPC_PLAYER_ID_FIRST; id--)
        if (!held.test(static_cast<size_t>(id)) && user[static_cast<size_t>(id)].current_mode == MODE_FREE)
            return id;
    return -1;
}

int npc_first_free_slot() {
    for (size_t index = 0; index < npc.size(); index++)
        if (!npc[index].active)
            return static_cast<int>(index);
    return -1;
}

bool npc_position_finite(double x, double y, double z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// The coordinate moved into 0 .. dimension - 1 (0 for an empty axis).
double npc_clamp_axis(double value, int dimension) {
    // Example: with dimension 64, 70 becomes 63 and -1 becomes 0. A dimension of 0 or less pins
    // the coordinate to 0.
    double top = dimension > 0 ? dimension - 1 : 0;
    return value < 0 ? 0 : (value > top ? top : value);
}

packet_payload npc_move_packet(const npc_struct &one) {
    // The z sent to clients is raised by npc_eye_height of the NPC's map. The stored position
    // itself is not changed.
    return packet_move_player(one.position_x, one.position_y, one.position_z + npc_eye_height(one.map),
                              one.position_u, one.position_v, one.player_id);
}

// Shows the NPC to the in-game players of its map: where it stands, its announcement, its skin.
void npc_show_to_map(const npc_struct &one) {
    // The position goes out first, then the announcement, then the skin, which is sent only when
    // the type names one.
    npc_send_position(&one);
    (void)packet_broadcast(one.map, MODE_CONNECTED, nullptr,
                           packet_announce_player(one.player_id, NPC_MODEL, ""));
    if (one.type != nullptr && one.type->skin[0] != '\0')
        (void)texture_skin_change_broadcast(one.map, nullptr, one.player_id, one.type->skin);
}

} // namespace

// ---- NPCs -----------------------------------------------------------------------------------

void npc_send_position(const npc_struct *one) {
    if (one == nullptr || !one->active || one->map == nullptr)
        return;
    (void)packet_broadcast(one->map, MODE_CONNECTED, nullptr, npc_move_packet(*one));
}

void npc_show(user_struct *session, const npc_struct *one) {
    if (session == nullptr || one == nullptr || !one->active)
        return;
    (void)packet_send(session, npc_move_packet(*one));
    (void)packet_send(session, packet_announce_player(one->player_id, NPC_MODEL, ""));
    if (one->type != nullptr && one->type->skin[0] != '\0')
        (void)texture_skin_change(session, one->map->palette, one->map->file, one->player_id,
                                  one->type->skin);
}

void npc_announce(user_struct *session) {
    if (session == nullptr || session->map == nullptr)
        return;
    for (const npc_struct &one : npc)
        if (one.active && one.map == session->map)
            npc_show(session, &one);
}

int npc_add(map_struct *map, const char *type_name, double x, double y, double z) {
    npc_type_struct *type = npc_find_type_struct_by_name(type_name);
    // Every failure returns -1. An unknown type, an inactive or null map, a non-finite coordinate,
    // a full NPC table and a lack of free player numbers all look the same to the caller.
    if (type == nullptr || map == nullptr || !map->active || !npc_position_finite(x, y, z))
        return -1;
    int index = npc_first_free_slot();
    int player_id = npc_player_id_free();
    if (index < 0 || player_id < 0)
        return -1;

    npc_struct &one = npc[static_cast<size_t>(index)];
    // The whole entry is reset, so nothing from a removed NPC carries over.
    one = npc_struct{};
    one.id = static_cast<uint8_t>(index);
    one.player_id = static_cast<uint8_t>(player_id);
    one.type = type;
    one.active = 1;
    one.map = map;
    one.position_x = static_cast<float>(npc_clamp_axis(x, map->dimension_x));
    one.position_y = static_cast<float>(npc_clamp_axis(y, map->dimension_y));
    one.position_z = static_cast<float>(npc_clamp_axis(z, map->dimension_z));
    // Until it has somewhere to go, it heads where it stands.
    one.target_position_x = one.position_x;
    one.target_position_y = one.position_y;
    one.target_position_z = one.position_z;
    // This writes to the type itself, so every later NPC of the type also gets 1 hit point.
    if (type->hitpoints < 1) {
        log_printf(nullptr, LOG_WARNING, "Npc type %s has no hitpoints; adjusting to 1.", type->name);
        type->hitpoints = 1;
    }
    one.hitpoints = type->hitpoints;
    // Each new NPC starts with behaviour f_npc_initialize, mode 0 and next_step 0.
    one.behaviour = f_npc_initialize;
    one.mode = 0;
    one.next_step = 0;

    npc_show_to_map(one);
    log_printf(nullptr, LOG_DEBUG, "npc_add: %s #%i as player %i on %s at %0.0fx%0.0fx%0.0f", type->name,
               index, player_id, map->file, static_cast<double>(one.position_x),
               static_cast<double>(one.position_y), static_cast<double>(one.position_z));
    return index;
}

int npc_spawn_type(map_struct *map, const char *type_name, double x, double y, double z, int *clamped) {
    if (clamped != nullptr)
        *clamped = 0;
    if (map == nullptr || !map->active)
        return NPC_SPAWN_NO_MAP;
    if (!npc_position_finite(x, y, z))
        return NPC_SPAWN_BAD_POSITION;
    if (npc_find_type_by_name(type_name) < 0)
        return NPC_SPAWN_NO_TYPE;
    // Coordinates are truncated to whole cells before clamping. Example: x = 70.8 on a map 64 wide
    // becomes 70, then 63, and *clamped is set to 1.
    double cell[3] = {std::trunc(x), std::trunc(y), std::trunc(z)};
    const int dimension[3] = {map->dimension_x, map->dimension_y, map->dimension_z};
    for (int axis = 0; axis < 3; axis++) {
        double inside = npc_clamp_axis(cell[axis], dimension[axis]);
        if (inside != cell[axis] && clamped != nullptr)
            *clamped = 1;
        cell[axis] = inside;
    }
    int index = npc_add(map, type_name, cell[0], cell[1], cell[2]);
    // npc_add has already passed the map, position and type checks made above. Its remaining
    // failures are a full table and no free player number, reported here as NPC_SPAWN_FULL.
    return index >= 0 ? index : NPC_SPAWN_FULL;
}

void npc_remove(int index) {
    if (!npc_index_valid(index)) {
        log_printf(nullptr, LOG_ERROR, "npc_remove: %i is not a valid index value.", index);
        return;
    }
    npc_struct &one = npc[static_cast<size_t>(index)];
    if (!one.active)
        return;
    // A map slot that was emptied under the NPC has nobody left to tell (a null map would be
    // every map).
    if (one.map != nullptr)
        (void)packet_broadcast(one.map, MODE_CONNECTED, nullptr, packet_denounce_player(one.player_id));
    // Only the flag is cleared. The slot and its player number become free for npc_add straight
    // away.
    one.active = 0;
}

int npc_player_id_change(int index, int player_id) {
    if (!npc_index_valid(index) || !npc[static_cast<size_t>(index)].active)
        return 0;
    npc_struct &one = npc[static_cast<size_t>(index)];
    // Keeping the same number succeeds without sending anything.
    if (player_id == one.player_id)
        return 1;
    if (player_id < NPC_PLAYER_ID_FIRST || player_id > NPC_PLAYER_ID_LAST ||
        user[static_cast<size_t>(player_id)].current_mode != MODE_FREE || npc_player_id_held(player_id))
        return 0;
    // Clients drop the old number before the NPC is shown again under the new one.
    if (one.map != nullptr)
        (void)packet_broadcast(one.map, MODE_CONNECTED, nullptr, packet_denounce_player(one.player_id));
    one.player_id = static_cast<uint8_t>(player_id);
    if (one.map != nullptr)
        npc_show_to_map(one);
    return 1;
}

void npc_exterminate() {
    // Inactive slots return from npc_remove without effect, so each active NPC is denounced
    // exactly once.
    for (int index = 0; index < NPC_MAX; index++)
        npc_remove(index);
}

int npc_count_active() {
    int count = 0;
    for (const npc_struct &one : npc)
        count += one.active ? 1 : 0;
    return count;
}

void npc_damage(int index, int points) {
    if (!npc_index_valid(index))
        return;
    npc_struct &one = npc[static_cast<size_t>(index)];
    if (!one.active)
        return;
    // Saturating: an NPC that cannot die may be hit for ever.
    long long left = static_cast<long long>(one.hitpoints) - points;
    one.hitpoints = static_cast<int32_t>(left < INT_MIN ? INT_MIN : (left > INT_MAX ? INT_MAX : left));
}
