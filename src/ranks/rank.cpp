// The rank table: initialisation, defaults, lookups, comparisons and permission lists.
#include "ranks/rank.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "core/easy.h"
#include "core/log.h"

// Keeps the rank table of RANK_MAX slots, where a slot's index is its level and a slot is in use
// while its name is non-empty. rank_initialize must run first: it numbers every slot and creates
// "owner" in the top slot. Afterwards rank_use_internal_defaults fills slots 0..4, and rank_create
// fills free lower slots by name. Lookups match names case-insensitively and refuse "console", and
// the comparisons reduce to slot numbers. Permission tests pass the top slot outright; otherwise
// they search the rank's fixed-size command or menu list, where an empty string marks a free
// position.
std::array<rank_struct, RANK_MAX> rank;

namespace {

// "console" names the operator's console, never a rank.
bool rank_name_is_console(const char *name) { return name != nullptr && strcasecmp(name, "console") == 0; }

bool rank_in_use(const rank_struct &r) { return r.name[0] != '\0'; }

// A null rank is never the top rank, so the permission tests fall through to their list search.
bool rank_is_top(const rank_struct *r) { return r != nullptr && r->id == RANK_TOP; }

// Clears one slot (its lists included) and gives it its slot number.
void rank_slot_clear(rank_struct &r, int id) {
    r.id = id;
    memset(r.name, 0, sizeof r.name);
    memset(r.promote_to, 0, sizeof r.promote_to);
    r.can_chat = 0;
    r.can_build = 0;
    memset(r.motd_file, 0, sizeof r.motd_file);
    r.cuboid_volume_limit_meters = 0.0;
    r.cuboid_size_limit_meters = 0.0;
    r.can_fly = 0;
    r.can_sonic_fly = 0;
    r.can_noclip = 0;
    r.transferable = 0;
    for (std::string &entry : r.allowed_commands)
        entry.clear();
    for (std::string &entry : r.allowed_menus)
        entry.clear();
    r.color = 0;
}

bool rank_list_contains(const rank_name_list &list, const char *name) {
    // Empty positions are skipped, and an empty or null name never matches, so it cannot pose as a
    // free position.
    if (name == nullptr || name[0] == '\0')
        return false;
    for (const std::string &entry : list)
        if (!entry.empty() && strcasecmp(entry.c_str(), name) == 0)
            return true;
    return false;
}

// Stores a copy in the first free position; `who` names the caller in the full-list error.
int rank_list_add(rank_name_list &list, const char *name, const char *who) {
    // Duplicates are not checked, so adding the same name twice occupies two positions.
    if (name == nullptr || name[0] == '\0')
        return 0;
    for (std::string &entry : list) {
        if (entry.empty()) {
            entry = name;
            return 1;
        }
    }
    log_printf(nullptr, LOG_ERROR, "%s: No space left for allowed commands. (adding %s)", who, name);
    return 0;
}

// Frees every position holding the name, so a name stored twice is not left behind.
int rank_list_remove(rank_name_list &list, const char *name) {
    if (name == nullptr || name[0] == '\0')
        return 0;
    int removed = 0;
    for (std::string &entry : list) {
        if (!entry.empty() && strcasecmp(entry.c_str(), name) == 0) {
            entry.clear();
            // shrink_to_fit asks the string to release its buffer, not just empty it.
            entry.shrink_to_fit();
            removed = 1;
        }
    }
    return removed;
}

int rank_list_set(rank_name_list &list, const char *text, const char *who) {
    // The list is cleared before the input is checked, so null or empty text leaves an empty list
    // and answers 0.
    for (std::string &entry : list)
        entry.clear();
    if (text == nullptr || text[0] == '\0')
        return 0;
    // csv_parse takes a writable buffer, so the const text is copied together with its terminator.
    std::vector<char> copy(text, text + strlen(text) + 1);
    std::array<char *, RANK_LIST_SET_MAX> fields{};
    int count = csv_parse(copy.data(), ',', fields.data(), RANK_LIST_SET_MAX);
    int stored = 0;
    // Items stop at RANK_LIST_SET_MAX even when the list could hold more, and only successful adds
    // are counted.
    for (int i = 0; i < count && i < RANK_LIST_SET_MAX; i++)
        if (fields[i] != nullptr && fields[i][0] != '\0')
            stored += rank_list_add(list, fields[i], who);
    return stored;
}

// One built-in rank: volume and size are cuboid limits in meters, and color is a digit character.
struct rank_default {
    const char *name;
    const char *promote_to;
    char color;
    double volume;
    double size;
    bool moderator; // the operator and admin command set
};

// Slots follow table order: twit 0, guest 1, member 2, operator 3, admin 4. Admin promotes up to
// operator and operator up to member.
constexpr rank_default rank_defaults[] = {
    {"twit", "", '1', 1.0, 0.0, false},
    {"guest", "", '2', 9.144, 9.144, false},
    {"member", "", '3', 914.4, 914.4, false},
    {"operator", "member", '4', 1524.0, 4572.0, true},
    {"admin", "operator", '5', 1524.0, 4572.0, true},
};
constexpr const char *rank_default_commands[] = {"ignore", "teleport", "tp", "server", "undo"};
constexpr const char *rank_default_moderator_commands[] = {"ignore", "teleport", "tp",  "kick", "ban",
                                                           "unban",  "rank",     "server", "undo"};
constexpr const char *rank_default_menus[] = {"my_settings", "maps", "connected_players"};

} // namespace

void rank_initialize() {
    for (int i = 0; i < RANK_MAX; i++)
        rank_slot_clear(rank[i], i);
    // Owner gets flying and unlimited cuboid limits but no command or menu lists, because the top
    // slot passes every permission test anyway. Its color is the value 1, not a digit character.
    rank_struct &owner = rank[RANK_TOP];
    _strncpy(owner.name, "owner", sizeof owner.name);
    owner.can_chat = 1;
    owner.can_fly = 1;
    owner.can_sonic_fly = 1;
    owner.can_noclip = 1;
    owner.cuboid_volume_limit_meters = RANK_CUBOID_UNLIMITED;
    owner.cuboid_size_limit_meters = RANK_CUBOID_UNLIMITED;
    owner.color = 1;
}

void rank_use_internal_defaults() {
    // Each default overwrites its slot in full, whatever was there; the top slot is left
    // untouched.
    int slot = 0;
    for (const rank_default &d : rank_defaults) {
        rank_struct &r = rank[slot];
        rank_slot_clear(r, slot);
        _strncpy(r.name, d.name, sizeof r.name);
        _strncpy(r.promote_to, d.promote_to, sizeof r.promote_to);
        r.color = static_cast<uint8_t>(d.color);
        r.cuboid_volume_limit_meters = d.volume;
        r.cuboid_size_limit_meters = d.size;
        r.can_chat = 1;
        r.can_build = 0;
        r.can_fly = 1;
        r.can_sonic_fly = 1;
        r.can_noclip = 1;
        if (d.moderator) {
            for (const char *command : rank_default_moderator_commands)
                rank_command_allowed_add(&r, command);
        } else {
            for (const char *command : rank_default_commands)
                rank_command_allowed_add(&r, command);
        }
        for (const char *menu : rank_default_menus)
            rank_menu_allowed_add(&r, menu);
        slot++;
    }
}

// The top slot is excluded, so a table holding only "owner" counts 0.
int rank_count_active() {
    int count = 0;
    for (int i = 0; i < RANK_TOP; i++)
        if (rank_in_use(rank[i]))
            count++;
    return count;
}

rank_struct *rank_by_id(int id) {
    if (id < 0 || id >= RANK_MAX)
        return nullptr;
    return &rank[id];
}

int rank_create(const char *name) {
    if (name == nullptr || name[0] == '\0')
        return -1;
    char cut[RANK_NAME_SIZE];
    _strncpy(cut, name, sizeof cut);
    if (rank_name_is_console(cut)) {
        log_printf(nullptr, LOG_WARNING, "rank_create: \"console\" cannot be a rank name");
        return -1;
    }
    // An existing rank answers its slot unchanged, so calling this twice for one name never
    // creates a duplicate.
    int existing = rank_id_by_name(cut);
    if (existing >= 0)
        return existing;
    int slot = rank_id_find_empty();
    if (slot < 0)
        return -1;
    rank_slot_clear(rank[slot], slot);
    _strncpy(rank[slot].name, cut, sizeof rank[slot].name);
    return slot;
}

rank_struct *rank_find_struct_by_name(const char *name) {
    if (name == nullptr)
        return nullptr;
    if (rank_name_is_console(name)) {
        log_printf(nullptr, LOG_WARNING,
                   "rank_find_struct_by_name: search for \"console\" rank will always return NULL");
        return nullptr;
    }
    // Searches all slots, the top one included.
    for (rank_struct &r : rank)
        if (rank_in_use(r) && strcasecmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

int rank_id_by_name(const char *name) {
    if (name == nullptr)
        return -1;
    if (rank_name_is_console(name)) {
        log_printf(nullptr, LOG_WARNING, "rank_id_by_name: search for \"console\" rank will always return -1");
        return -1;
    }
    for (int i = 0; i < RANK_MAX; i++)
        if (rank_in_use(rank[i]) && strcasecmp(rank[i].name, name) == 0)
            return i;
    return -1;
}

const char *rank_name(const rank_struct *r) { return r != nullptr ? r->name : ""; }

rank_struct *rank_struct_by_lowest() {
    for (rank_struct &r : rank)
        if (rank_in_use(r))
            return &r;
    return nullptr;
}

int rank_id_by_highest() {
    // Scans down from the top slot and stops at 1. When none of 1..15 is in use it answers 0,
    // whether or not slot 0 is used.
    for (int i = RANK_MAX - 1; i >= 1; i--)
        if (rank_in_use(rank[i]))
            return i;
    return 0;
}

// Never null, though with an empty table the slot it points at is unused.
rank_struct *rank_struct_by_highest() { return &rank[rank_id_by_highest()]; }

int rank_id_find_empty() {
    // The top slot is never offered, so creation cannot overwrite "owner".
    for (int i = 0; i < RANK_TOP; i++)
        if (!rank_in_use(rank[i]))
            return i;
    return -1;
}

int rank_compare_by_name(const char *a, const char *b) {
    if (rank_name_is_console(a))
        return 1;
    // An unknown name counts as level -1. Example: "admin" (4) against "operator" (3) gives 1, and
    // the reverse gives 0. "console" as b also looks up as -1, so any known a beats it.
    return rank_id_by_name(a) > rank_id_by_name(b) ? 1 : 0;
}

int rank_compare_by_name_ge(const char *a, const char *b) {
    if (rank_name_is_console(a))
        return 1;
    return rank_id_by_name(a) >= rank_id_by_name(b) ? 1 : 0;
}

int rank_struct_promote_limits(const rank_struct *r, int *level) {
    if (r == nullptr)
        return 0;
    int limit;
    // The top rank may give every rank up to the highest used slot, which is 15 while "owner"
    // exists.
    if (rank_is_top(r)) {
        limit = rank_id_by_highest();
    } else {
        if (r->promote_to[0] == '\0')
            return 0;
        // With the defaults, admin's "operator" gives 3. A promote_to naming no rank gives -1 but
        // still answers 1.
        limit = rank_id_by_name(r->promote_to);
        log_printf(nullptr, LOG_DEBUG, "Rank %s can promote to %s(%i)", r->name, r->promote_to, limit);
    }
    if (level != nullptr)
        *level = limit;
    return 1;
}

int rank_command_allowed(const rank_struct *r, const char *command) {
    if (r == nullptr)
        return 0;
    if (rank_is_top(r))
        return 1;
    return rank_list_contains(r->allowed_commands, command) ? 1 : 0;
}

int rank_menu_allowed(const rank_struct *r, const char *menu) {
    if (r == nullptr)
        return 0;
    if (rank_is_top(r))
        return 1;
    return rank_list_contains(r->allowed_menus, menu) ? 1 : 0;
}

int rank_command_allowed_add(rank_struct *r, const char *command) {
    if (r == nullptr)
        return 0;
    return rank_list_add(r->allowed_commands, command, "rank_command_allowed_add");
}

int rank_menu_allowed_add(rank_struct *r, const char *menu) {
    if (r == nullptr)
        return 0;
    return rank_list_add(r->allowed_menus, menu, "rank_menu_allowed_add");
}

int rank_command_allowed_remove(rank_struct *r, const char *command) {
    if (r == nullptr)
        return 0;
    return rank_list_remove(r->allowed_commands, command);
}

int rank_menu_allowed_remove(rank_struct *r, const char *menu) {
    if (r == nullptr)
        return 0;
    return rank_list_remove(r->allowed_menus, menu);
}

int rank_command_allowed_set(rank_struct *r, const char *text) {
    if (r == nullptr)
        return 0;
    return rank_list_set(r->allowed_commands, text, "rank_command_allowed_add");
}

int rank_menu_allowed_set(rank_struct *r, const char *text) {
    if (r == nullptr)
        return 0;
    return rank_list_set(r->allowed_menus, text, "rank_menu_allowed_add");
}

void rank_list_text(const rank_name_list &list, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (const std::string &entry : list) {
        if (entry.empty())
            continue;
        // Each name needs its length plus 2 for ", ", and one more byte is kept for the
        // terminator. With out_size 10: "tp" uses 4 bytes, "ban" brings used to 9, and "kick"
        // would need 16, so the loop stops. A later, shorter name is not tried either.
        size_t need = entry.size() + 2;
        if (used + need + 1 > out_size)
            break;
        memcpy(out + used, entry.data(), entry.size());
        memcpy(out + used + entry.size(), ", ", 2);
        used += need;
        out[used] = '\0';
    }
}
