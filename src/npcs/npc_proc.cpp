// The NPC simulation: every pass of the main loop each NPC whose step is due acts by its type's
// class. Hunters chase and hit the nearest player, spawners create NPCs when players come into
// sight, animals follow their needs. Everything an NPC notices is on its own map.
//
// What an NPC is thinking goes to the log at DEBUG level (seen only with --debug): eight lines a
// second per NPC would bury the console.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "npcs/npc.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"

namespace {

int (*npc_random_source)() = nullptr;

// One draw R, 0..32767.
int npc_random() {
    int value = npc_random_source != nullptr ? npc_random_source() : easy_rand();
    return std::clamp(value, 0, EASY_RAND_MAX);
}

bool npc_session_on_map(const user_struct &session, const map_struct *map) {
    return session.current_mode == MODE_CONNECTED && session.map == map;
}

// The larger of the horizontal distances between two points taken as whole cells; infinite
// for a point that is not finite, so it is never in sight.
double npc_sight_distance(double ax, double ay, double bx, double by) {
    double distance =
        std::max(std::fabs(std::trunc(ax) - std::trunc(bx)), std::fabs(std::trunc(ay) - std::trunc(by)));
    return std::isnan(distance) ? std::numeric_limits<double>::infinity() : distance;
}

bool npc_in_sight(const npc_struct &one, double x, double y) {
    return npc_sight_distance(one.position_x, one.position_y, x, y) <= one.type->sight;
}

int32_t npc_saturate(long long value) {
    return static_cast<int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The map's players in the NPC's sight (at most NPC_MAX), by slot.
std::bitset<NPC_SEEN_BITS> npc_players_in_sight(const npc_struct &one) {
    std::bitset<NPC_SEEN_BITS> found;
    int count = 0;
    for (int slot = 1; slot < USER_MAX && count < NPC_MAX; slot++) {
        const user_struct &session = user[static_cast<size_t>(slot)];
        if (npc_session_on_map(session, one.map) &&
            npc_in_sight(one, session.position_x, session.position_y)) {
            found.set(static_cast<size_t>(slot));
            count++;
        }
    }
    return found;
}

// ---- Hunters ------------------------------------------------------------------------------

void npc_hunter_step(npc_struct &one) {
    if (const user_struct *target = npc_target_user_closest(&one)) {
        one.target_position_x = target->position_x;
        one.target_position_y = target->position_y;
        one.target_position_z = target->position_z;
    }
    (void)npc_move(&one, std::trunc(one.target_position_x), std::trunc(one.target_position_y),
                   std::trunc(one.target_position_z), 0);
    const map_struct *map = one.map;
    auto inside = [](float value, int dimension) {
        return std::clamp(value, 0.0f, static_cast<float>(std::max(dimension - 1, 0)));
    };
    one.position_x = inside(one.position_x, map->dimension_x);
    one.position_y = inside(one.position_y, map->dimension_y);
    one.position_z = inside(one.position_z, map->dimension_z);
    npc_attack_user_closest(&one);

    int x = static_cast<int>(one.position_x), y = static_cast<int>(one.position_y);
    int below = std::max(static_cast<int>(one.position_z) - 1, 0);
    int block = map_get(map, x, y, below);
    if (block == NPC_HAZARD_BLOCK_A || block == NPC_HAZARD_BLOCK_B)
        one.hitpoints = npc_saturate(static_cast<long long>(one.hitpoints) - NPC_HAZARD_DAMAGE);
    if (one.hitpoints <= 0) {
        log_printf(nullptr, LOG_DEBUG, "npc #%i (%s) died", one.id, one.type->name);
        npc_remove(one.id);
    }
}

// ---- Spawners -----------------------------------------------------------------------------

void npc_spawner_step(npc_struct &one) {
    std::bitset<NPC_SEEN_BITS> in_sight = npc_players_in_sight(one);
    for (int slot = 1; slot < USER_MAX; slot++) {
        if (!in_sight.test(static_cast<size_t>(slot)) || one.seen.test(static_cast<size_t>(slot)))
            continue;
        if (!npc_roll(one.type->randomness))
            continue;
        const char *type_name = npc_roll(NPC_SPAWN_ZIPPY_CHANCE) ? "zippy" : "zombie";
        int child = npc_add(one.map, type_name, std::trunc(one.position_x), std::trunc(one.position_y),
                            std::trunc(one.position_z));
        if (child < 0) {
            log_printf(nullptr, LOG_DEBUG, "npc #%i could not spawn a %s", one.id, type_name);
            continue;
        }
        // The new NPC has already seen who its parent sees: a spawner that spawns spawners
        // makes one generation per arrival, not a chain that fills the table.
        npc[static_cast<size_t>(child)].seen = in_sight;
    }
    one.seen = in_sight;
}

// ---- Animals ------------------------------------------------------------------------------

void npc_animal_step(npc_struct &one, double now) {
    if (now > one.next_decay) {
        one.food--;
        one.next_decay = now + one.type->decay;
        log_printf(nullptr, LOG_DEBUG, "decay %i ", one.food);
    }

    // Who is in sight, players and NPCs alike, by player number: what is new changes the mood.
    std::bitset<NPC_SEEN_BITS> in_sight = npc_players_in_sight(one);
    for (int slot = 1; slot < USER_MAX; slot++) {
        if (in_sight.test(static_cast<size_t>(slot)) && !one.seen.test(static_cast<size_t>(slot))) {
            one.comfort--;
            one.fun--;
        }
    }
    int count = 0;
    for (const npc_struct &other : npc) {
        if (count >= NPC_MAX)
            break;
        if (!other.active || other.map != one.map || other.type == nullptr ||
            !npc_in_sight(one, other.position_x, other.position_y))
            continue;
        count++;
        in_sight.set(other.player_id);
        if (one.seen.test(other.player_id))
            continue;
        if (strcmp(other.type->name, one.type->name) == 0) {
            one.comfort++;
        } else {
            one.fun--;
            one.comfort--;
        }
    }
    one.seen = in_sight;

    if (one.behaviour != nullptr) {
        one.behaviour(&one, 0);
        return;
    }
    // The most urgent need first.
    npc_behaviour_function chosen = nullptr;
    int chosen_value = -1;
    if (one.food < NPC_NEED_LOW) {
        chosen = f_npc_find_food;
        chosen_value = one.food;
    }
    if (one.water < NPC_NEED_LOW) {
        chosen = f_npc_find_water;
        chosen_value = one.water;
    }
    if (one.comfort < chosen_value || one.comfort < NPC_NEED_LOW) {
        chosen = f_npc_find_comfort;
        if (one.social < one.comfort || one.social < NPC_NEED_LOW)
            chosen = f_npc_find_social;
    } else if (one.social < chosen_value || one.social < NPC_NEED_LOW) {
        chosen = f_npc_find_social;
    }
    if (chosen == nullptr)
        chosen = f_npc_random_movement;
    chosen(&one, 1);
}

// The top of the first solid cell at or below the NPC's feet in column (x, y): the cell's z, or
// -1 when the column is air down to below the map. `cells` counts the cells read.
int npc_column_surface(const npc_struct &one, int x, int y, int &cells) {
    int z = static_cast<int>(one.position_z) - 1;
    for (; z >= 0; z--) {
        cells++;
        if (map_get(one.map, x, y, z) != MAP_BLOCK_AIR)
            return z;
    }
    return -1;
}

// Looks for food in squares of growing radius around the NPC; on finding a cell it can step
// towards, it takes that step (quietly) and heads there. True when found. Each square holds the
// previous one, whose cells were all tried already (a failed move changes nothing), so only
// the new ring is read, in the order the whole square would be.
bool npc_food_search(npc_struct &one) {
    const map_struct *map = one.map;
    const long long x = static_cast<long long>(one.position_x), y = static_cast<long long>(one.position_y);
    const long long radius_limit = one.type->sight / 2;
    int cells = 0;
    for (long long r = 0; r < radius_limit; r++) {
        const long long x0 = std::max(x - r, 0LL),
                        x1 = std::min(x + r, static_cast<long long>(map->dimension_x));
        const long long y0 = std::max(y - r, 0LL),
                        y1 = std::min(y + r, static_cast<long long>(map->dimension_y));
        for (long long cx = x0; cx < x1; cx++) {
            const bool edge_column = cx == x - r || cx == x + r - 1;
            for (long long cy = y0; cy < y1; cy++) {
                if (!edge_column && cy != y - r && cy != y + r - 1) {
                    cy = std::max(cy, y + r - 2); // skip the inside, already searched
                    continue;
                }
                if (++cells > NPC_FOOD_SEARCH_CELLS_MAX) {
                    log_printf(nullptr, LOG_DEBUG, "npc #%i: food search cut short", one.id);
                    return false;
                }
                int z = npc_column_surface(one, static_cast<int>(cx), static_cast<int>(cy), cells);
                if (z < 0) {
                    log_printf(nullptr, LOG_DEBUG, "Help! %llix%llix%i", cx, cy, z);
                    continue;
                }
                if (map_get(map, static_cast<int>(cx), static_cast<int>(cy), z) != NPC_FOOD_BLOCK)
                    continue;
                if (npc_move(&one, static_cast<double>(cx), static_cast<double>(cy), z, 1)) {
                    one.target_position_x = static_cast<float>(cx);
                    one.target_position_y = static_cast<float>(cy);
                    one.target_position_z = static_cast<float>(z);
                    log_printf(nullptr, LOG_DEBUG, "Grass at %llix%llix%i", cx, cy, z);
                    return true;
                }
            }
        }
        // Once the square covers the whole map, the larger ones hold nothing new.
        if (x - r <= 0 && y - r <= 0 && x + r >= map->dimension_x && y + r >= map->dimension_y)
            break;
    }
    return false;
}

// The start of a food search: head for food, or wander when there is none in sight.
void npc_food_start(npc_struct &one) {
    log_printf(nullptr, LOG_DEBUG, "food init");
    if (npc_food_search(one)) {
        one.behaviour = f_npc_find_food;
        return;
    }
    f_npc_random_movement(&one, 2);
    one.behaviour = f_npc_random_movement;
    log_printf(nullptr, LOG_DEBUG, "no food.  Randomly move.");
}

} // namespace

// ---- Random draws -------------------------------------------------------------------------

void npc_random_source_set(int (*source)()) {
    npc_random_source = source;
}

int npc_roll(int percent) {
    return npc_random() * 100 / (EASY_RAND_MAX + 1) < percent ? 1 : 0;
}

// ---- Targets and attacks ------------------------------------------------------------------

user_struct *npc_target_user_closest(const npc_struct *one) {
    if (one == nullptr || one->map == nullptr)
        return nullptr;
    user_struct *closest = nullptr;
    double closest_score = std::numeric_limits<double>::infinity();
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct &session = user[static_cast<size_t>(slot)];
        if (!npc_session_on_map(session, one->map))
            continue;
        double dx = std::fabs(std::trunc(static_cast<double>(session.position_x) - one->position_x));
        double dy = std::fabs(std::trunc(static_cast<double>(session.position_y) - one->position_y));
        double dz = std::fabs(std::trunc(static_cast<double>(session.position_z) - one->position_z));
        double score = std::max({dx, dy, dz});
        if (std::isfinite(dx) && std::isfinite(dy) && std::isfinite(dz) && score < closest_score) {
            closest = &session;
            closest_score = score;
        }
    }
    return closest;
}

void npc_attack_user_closest(npc_struct *one) {
    if (one == nullptr || !one->active || one->type == nullptr || one->map == nullptr)
        return;
    if (!npc_roll(one->type->attack_chance))
        return;
    user_struct *target = npc_target_user_closest(one);
    // A dead player waits for its death notice to be answered.
    if (target == nullptr || target->hitpoints <= 0 || target->dead)
        return;
    double dz = std::fabs(static_cast<double>(target->position_z) - one->position_z);
    double reach = std::max(std::fabs(static_cast<double>(target->position_x) - one->position_x),
                            std::fabs(static_cast<double>(target->position_y) - one->position_y));
    if (!(dz <= npc_eye_height(one->map)) || !(reach <= one->type->attack_range))
        return;
    const int strength = std::max(one->type->strength, 0);
    long long left = static_cast<long long>(target->hitpoints) - strength;
    if (left <= 0) {
        target->hitpoints = 0;
        (void)menu_killed_dialog(target, MENU_OPEN);
        return;
    }
    target->hitpoints = static_cast<int32_t>(left);
    user_message(target, MESSAGE_NOTICE, "You have taken %i points of damage!", strength);
}

// ---- Behaviours ---------------------------------------------------------------------------

void f_npc_initialize(npc_struct *one, int start) {
    (void)start;
    one->food = one->water = one->comfort = one->social = NPC_NEED_FULL;
    one->behaviour = nullptr;
    log_printf(nullptr, LOG_DEBUG, "NPC initialize");
}

void f_npc_find_water(npc_struct *one, int start) {
    (void)start;
    one->water = NPC_NEED_FULL;
    one->behaviour = nullptr;
    log_printf(nullptr, LOG_DEBUG, "find water %i", one->id);
}

void f_npc_find_comfort(npc_struct *one, int start) {
    (void)start;
    one->comfort = NPC_NEED_FULL;
    one->behaviour = nullptr;
    log_printf(nullptr, LOG_DEBUG, "find comfort: %i", one->id);
}

void f_npc_find_social(npc_struct *one, int start) {
    (void)start;
    one->social = NPC_NEED_FULL;
    one->behaviour = nullptr;
    log_printf(nullptr, LOG_DEBUG, "find social: %i", one->id);
}

void f_npc_random_movement(npc_struct *one, int start) {
    if (!start) {
        if (!npc_move(one, one->target_position_x, one->target_position_y, one->target_position_z, 0)) {
            one->behaviour = nullptr;
            log_printf(nullptr, LOG_DEBUG, "move complete");
        }
        return;
    }
    one->behaviour = f_npc_random_movement;
    if (start == 1 && !npc_roll(one->type->randomness)) {
        log_printf(nullptr, LOG_DEBUG, "ignore move");
        one->behaviour = nullptr;
        return;
    }
    const long long sight = std::max(one->type->sight, 0);
    const float distance =
        static_cast<float>(static_cast<long long>(npc_random()) * sight / (EASY_RAND_MAX + 1));
    const int direction = npc_random() / 4096;
    const float x = one->position_x, y = one->position_y;
    switch (direction) {
    case 0:
        one->target_position_x = x + distance;
        break;
    case 1:
        one->target_position_x = x - distance;
        break;
    case 2:
        one->target_position_y = y + distance;
        break;
    case 3:
        one->target_position_y = y - distance;
        break;
    case 4:
        one->target_position_x = x - distance;
        one->target_position_y = y - distance;
        break;
    case 5:
        one->target_position_x = x + distance;
        one->target_position_y = y + distance;
        break;
    case 6:
        one->target_position_x = x + distance;
        one->target_position_y = y - distance;
        break;
    default:
        one->target_position_x = x - distance;
        one->target_position_y = y + distance;
        break;
    }
    log_printf(nullptr, LOG_DEBUG, "New: %ix%i", static_cast<int>(one->target_position_x),
               static_cast<int>(one->target_position_y));
    one->target_position_x = std::max(one->target_position_x, 0.0f);
    one->target_position_y = std::max(one->target_position_y, 0.0f);
}

void f_npc_find_food(npc_struct *one, int start) {
    log_printf(nullptr, LOG_DEBUG, "find food: %i %i/%i", one->id, one->food, NPC_NEED_LOW);
    if (start) {
        npc_food_start(*one);
        return;
    }
    if (!npc_move(one, one->target_position_x, one->target_position_y, one->target_position_z, 0)) {
        log_printf(nullptr, LOG_DEBUG, "failed move; pick something else.");
        f_npc_random_movement(one, 2);
        one->behaviour = f_npc_random_movement;
    }
    map_struct *map = one->map;
    int x = static_cast<int>(one->position_x), y = static_cast<int>(one->position_y),
        z = static_cast<int>(one->position_z) - 1;
    // Read only: the cell is announced as written when the food is eaten.
    if (map == nullptr || map->data == nullptr || x < 0 || y < 0 || z < 0 || x >= map->dimension_x ||
        y >= map->dimension_y || z >= map->dimension_z) {
        log_printf(nullptr, LOG_DEBUG, "uh oh %ix%ix%i", x, y, z);
    } else if (map_get(map, x, y, z) == NPC_FOOD_BLOCK) {
        one->food++;
        log_printf(nullptr, LOG_DEBUG, "Chomp! %ix%ix%i", x, y, z);
        (void)map_modify(map, x, y, z, MAP_BLOCK_AIR);
        (void)packet_broadcast(map, -1, nullptr, packet_map_modify(x, y, z, MAP_BLOCK_AIR, 0));
    }
    if (one->food >= NPC_NEED_FULL) {
        log_printf(nullptr, LOG_DEBUG, "full");
        one->behaviour = nullptr;
        return;
    }
    npc_food_start(*one);
}

// ---- The step -----------------------------------------------------------------------------

void npc_proc_at(double now) {
    for (npc_struct &one : npc) {
        if (!one.active)
            continue;
        if (one.map == nullptr || !one.map->active || one.type == nullptr || one.type->name[0] == '\0') {
            log_printf(nullptr, LOG_NOTE, "npc #%i is removed: its map or its type is gone.", one.id);
            npc_remove(one.id);
            continue;
        }
        if (now < one.next_step)
            continue;
        one.next_step = now + NPC_STEP_SECONDS;
        switch (one.type->thing_type) {
        case NPC_THING_HUNTER:
            npc_hunter_step(one);
            break;
        case NPC_THING_SPAWNER:
            npc_spawner_step(one);
            break;
        case NPC_THING_ANIMAL:
            npc_animal_step(one, now);
            break;
        default:
            break;
        }
    }
}

void npc_proc() {
    // Nothing to do, and no clock to read, while no NPC lives.
    if (npc_count_active() == 0)
        return;
    npc_proc_at(easy_time());
}
