// The rank table: defaults, lookups, comparisons, promotion limits, permissions, lists and
// the abilities sent to the client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ranks/rank.h"

namespace {

// Collects the non-empty entries in list order. Free positions hold an empty string, so tests can
// compare what a list holds without its free positions.
std::vector<std::string> list_names(const rank_name_list &list) {
    std::vector<std::string> names;
    for (const std::string &entry : list)
        if (!entry.empty())
            names.push_back(entry);
    return names;
}

// Resets the global rank table to the owner alone before and after each test, so edits to the
// shared rank array never carry over.
class RankTest : public ::testing::Test {
protected:
    void SetUp() override { rank_initialize(); }
    void TearDown() override { rank_initialize(); }
};

// Adds the five internal default ranks in slots 0 to 4, on top of the owner in slot RANK_TOP.
class RankDefaultsTest : public RankTest {
protected:
    void SetUp() override {
        rank_initialize();
        rank_use_internal_defaults();
    }
};

} // namespace

// ---- RankTable ---------------------------------------------------------------------------

TEST_F(RankTest, RankTableInitializeCreatesOnlyTheOwner) {
    for (int i = 0; i < RANK_MAX; i++)
        EXPECT_EQ(rank[i].id, i);
    const rank_struct &owner = rank[RANK_TOP];
    EXPECT_STREQ(owner.name, "owner");
    EXPECT_EQ(owner.can_chat, 1);
    EXPECT_EQ(owner.can_build, 0);
    EXPECT_EQ(owner.can_fly, 1);
    EXPECT_EQ(owner.can_sonic_fly, 1);
    EXPECT_EQ(owner.can_noclip, 1);
    EXPECT_EQ(owner.color, 1);
    // The owner's limits are -0.1 stored as a float. Widened to double, that is not the double
    // -0.1, which is why the expected value is cast and the next line checks that the two differ.
    EXPECT_EQ(owner.cuboid_volume_limit_meters, static_cast<double>(-0.1f));
    EXPECT_EQ(owner.cuboid_size_limit_meters, static_cast<double>(-0.1f));
    EXPECT_NE(owner.cuboid_volume_limit_meters, -0.1); // the float value, widened
    EXPECT_STREQ(owner.promote_to, "");
    EXPECT_TRUE(list_names(owner.allowed_commands).empty());
    // Slots below RANK_TOP are free, and rank_count_active counts only those slots. So the owner
    // alone gives 0 here, and the five defaults give 5 elsewhere.
    for (int i = 0; i < RANK_TOP; i++)
        EXPECT_STREQ(rank[i].name, "") << i;
    EXPECT_EQ(rank_count_active(), 0);
}

TEST_F(RankTest, RankTableInitializeAgainClearsEveryList) {
    rank_use_internal_defaults();
    ASSERT_EQ(rank_count_active(), 5);
    rank_command_allowed_add(&rank[RANK_TOP], "anything");
    rank_initialize();
    EXPECT_EQ(rank_count_active(), 0);
    for (int i = 0; i < RANK_MAX; i++) {
        EXPECT_TRUE(list_names(rank[i].allowed_commands).empty()) << i;
        EXPECT_TRUE(list_names(rank[i].allowed_menus).empty()) << i;
    }
    EXPECT_STREQ(rank[RANK_TOP].name, "owner");
}

TEST_F(RankTest, RankTableByIdChecksTheRange) {
    // Valid ids run from 0 to 15, and the ids just outside that range give null rather than a
    // slot.
    EXPECT_EQ(rank_by_id(0), &rank[0]);
    EXPECT_EQ(rank_by_id(15), &rank[15]);
    EXPECT_EQ(rank_by_id(-1), nullptr);
    EXPECT_EQ(rank_by_id(16), nullptr);
}

TEST_F(RankTest, RankTableCreate) {
    // rank_create returns the slot it used, here the first free one, 0. A new rank starts with
    // color 0, zero limits and empty lists.
    EXPECT_EQ(rank_create("builder"), 0);
    EXPECT_STREQ(rank[0].name, "builder");
    EXPECT_EQ(rank[0].id, 0);
    EXPECT_EQ(rank[0].color, 0);
    EXPECT_EQ(rank[0].cuboid_volume_limit_meters, 0.0);
    EXPECT_TRUE(list_names(rank[0].allowed_commands).empty());
    // An existing name (any case) is accepted as it is.
    rank[0].can_fly = 1;
    // The name lookup ignores case, so BUILDER returns slot 0 without touching the can_fly set
    // above.
    EXPECT_EQ(rank_create("BUILDER"), 0);
    EXPECT_EQ(rank[0].can_fly, 1);
    // A long name is cut to 31 characters, and found again by its long form's cut.
    std::string long_name(40, 'L');
    EXPECT_EQ(rank_create(long_name.c_str()), 1);
    EXPECT_EQ(std::string(rank[1].name), std::string(31, 'L'));
    EXPECT_EQ(rank_create(long_name.c_str()), 1);
    // Empty names, null and the reserved name Console are all refused with -1.
    EXPECT_EQ(rank_create(""), -1);
    EXPECT_EQ(rank_create(nullptr), -1);
    EXPECT_EQ(rank_create("Console"), -1);
    // A freed slot is reused with its old lists gone.
    rank_command_allowed_add(&rank[0], "kick");
    // Emptying the name frees the slot but leaves its lists and flags in place. rank_create clears
    // both when it reuses the slot, as the next checks show.
    rank[0].name[0] = '\0';
    EXPECT_EQ(rank_create("again"), 0);
    EXPECT_EQ(rank_command_allowed(&rank[0], "kick"), 0);
    EXPECT_EQ(rank[0].can_fly, 0);
    // Slots 0..14 full: -1; "owner" already exists in slot 15.
    for (int i = 2; i < RANK_TOP; i++)
        ASSERT_EQ(rank_create(("r" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(rank_create("one_too_many"), -1);
    // owner is found in slot 15 before any free slot is needed, so it still succeeds with slots 0
    // to 14 full.
    EXPECT_EQ(rank_create("owner"), 15);
}

// ---- RankDefaults ------------------------------------------------------------------------

TEST_F(RankDefaultsTest, RankDefaultsMatchTheTable) {
    const std::vector<std::string> basic = {"ignore", "teleport", "tp", "server", "undo"};
    const std::vector<std::string> moderator = {"ignore", "teleport", "tp", "kick", "ban",
                                                "unban",  "rank",     "server", "undo"};
    struct expected {
        const char *name;
        const char *promote_to;
        uint8_t color;
        double volume;
        double size;
        const std::vector<std::string> *commands;
    };
    // The defaults store their color as the digit characters '1' to '5', while the owner holds the
    // number 1.
    const expected table[] = {
        {"twit", "", '1', 1.0, 0.0, &basic},
        {"guest", "", '2', 9.144, 9.144, &basic},
        {"member", "", '3', 914.4, 914.4, &basic},
        {"operator", "member", '4', 1524.0, 4572.0, &moderator},
        {"admin", "operator", '5', 1524.0, 4572.0, &moderator},
    };
    const std::vector<std::string> menus = {"my_settings", "maps", "connected_players"};
    for (int slot = 0; slot < 5; slot++) {
        SCOPED_TRACE(table[slot].name);
        const rank_struct &r = rank[slot];
        EXPECT_EQ(r.id, slot);
        EXPECT_STREQ(r.name, table[slot].name);
        EXPECT_STREQ(r.promote_to, table[slot].promote_to);
        EXPECT_EQ(r.color, table[slot].color);
        EXPECT_EQ(r.cuboid_volume_limit_meters, table[slot].volume);
        EXPECT_EQ(r.cuboid_size_limit_meters, table[slot].size);
        EXPECT_EQ(r.can_chat, 1);
        EXPECT_EQ(r.can_build, 0);
        EXPECT_EQ(r.can_fly, 1);
        EXPECT_EQ(r.can_sonic_fly, 1);
        EXPECT_EQ(r.can_noclip, 1);
        EXPECT_EQ(list_names(r.allowed_commands), *table[slot].commands);
        EXPECT_EQ(list_names(r.allowed_menus), menus);
        // Stored from the first position on, in the listed order.
        EXPECT_EQ(r.allowed_commands[0], "ignore");
        EXPECT_EQ(r.allowed_menus[2], "connected_players");
    }
    for (int slot = 5; slot < RANK_TOP; slot++)
        EXPECT_STREQ(rank[slot].name, "") << slot;
    EXPECT_STREQ(rank[RANK_TOP].name, "owner");
    EXPECT_EQ(rank[RANK_TOP].color, 1);
    EXPECT_EQ(rank_count_active(), 5);
}

// ---- RankLookup --------------------------------------------------------------------------

TEST_F(RankDefaultsTest, RankLookupByNameIgnoresCase) {
    // Names match without regard to case across every slot, the owner's included. A prefix such as
    // gues is not a match.
    EXPECT_EQ(rank_find_struct_by_name("guest"), &rank[1]);
    EXPECT_EQ(rank_find_struct_by_name("ADMIN"), &rank[4]);
    EXPECT_EQ(rank_find_struct_by_name("Owner"), &rank[15]);
    EXPECT_EQ(rank_id_by_name("OpErAtOr"), 3);
    EXPECT_EQ(rank_id_by_name("owner"), 15);
    EXPECT_EQ(rank_find_struct_by_name("nobody"), nullptr);
    EXPECT_EQ(rank_id_by_name("nobody"), -1);
    EXPECT_EQ(rank_id_by_name("gues"), -1);
    // Free slots have an empty name and are never found.
    EXPECT_EQ(rank_find_struct_by_name(""), nullptr);
    EXPECT_EQ(rank_id_by_name(""), -1);
    EXPECT_EQ(rank_id_by_name(nullptr), -1);
    EXPECT_STREQ(rank_name(&rank[2]), "member");
    // rank_name gives the empty string for a null rank.
    EXPECT_STREQ(rank_name(nullptr), "");
}

TEST_F(RankDefaultsTest, RankLookupConsoleIsNeverARank) {
    // Even a rank literally named "console" is not found under that name.
    std::strcpy(rank[7].name, "console");
    EXPECT_EQ(rank_find_struct_by_name("console"), nullptr);
    EXPECT_EQ(rank_find_struct_by_name("CONSOLE"), nullptr);
    EXPECT_EQ(rank_id_by_name("console"), -1);
}

TEST_F(RankTest, RankLookupLowestHighestAndEmpty) {
    // Only the owner.
    EXPECT_EQ(rank_struct_by_lowest(), &rank[15]);
    EXPECT_EQ(rank_id_by_highest(), 15);
    EXPECT_EQ(rank_struct_by_highest(), &rank[15]);
    // rank_id_find_empty looks only at slots 0 to 14 and returns the first one with an empty name,
    // so with only the owner it offers 0.
    EXPECT_EQ(rank_id_find_empty(), 0);
    EXPECT_EQ(rank_count_active(), 0);

    rank_use_internal_defaults();
    EXPECT_EQ(rank_struct_by_lowest(), &rank[0]);
    EXPECT_EQ(rank_id_find_empty(), 5);
    EXPECT_EQ(rank_count_active(), 5);

    // A gap is offered first.
    rank[2].name[0] = '\0';
    EXPECT_EQ(rank_id_find_empty(), 2);
    EXPECT_EQ(rank_count_active(), 4);

    // Slots 0..14 all used: nothing offered, slot 15 never.
    for (int i = 0; i < RANK_TOP; i++)
        snprintf(rank[i].name, sizeof rank[i].name, "r%i", i);
    // With slots 0 to 14 all named there is no free slot, and the owner's slot 15 is not offered
    // even after it is emptied below.
    EXPECT_EQ(rank_id_find_empty(), -1);
    EXPECT_EQ(rank_count_active(), 15);

    // Without the owner the highest is the highest used slot among 1..15.
    rank[15].name[0] = '\0';
    EXPECT_EQ(rank_id_by_highest(), 14);
    EXPECT_EQ(rank_id_find_empty(), -1);
}

TEST_F(RankTest, RankLookupHighestFallsBackToSlotZero) {
    rank[15].name[0] = '\0';
    // With every slot free the lowest rank is null, but the highest falls back to slot 0 rather
    // than -1.
    EXPECT_EQ(rank_struct_by_lowest(), nullptr);
    EXPECT_EQ(rank_id_by_highest(), 0); // even though slot 0 is free
    EXPECT_EQ(rank_struct_by_highest(), &rank[0]);
    std::strcpy(rank[0].name, "only");
    EXPECT_EQ(rank_id_by_highest(), 0);
    EXPECT_EQ(rank_struct_by_lowest(), &rank[0]);
}

// ---- RankCompare -------------------------------------------------------------------------

TEST_F(RankDefaultsTest, RankCompareTable) {
    // Each row gives two names, whether the first strictly outranks the second, and whether it is
    // at least as high.
    struct compare_case {
        const char *a;
        const char *b;
        int outranks;
        int at_least;
    };
    // Slot order is rank order, so twit is below guest. An unknown name ranks below every known
    // one, and two unknown names count as equal. Any pair with console on either side gives 1 for
    // both checks, even console against itself.
    const compare_case cases[] = {
        {"admin", "operator", 1, 1},   {"operator", "admin", 0, 0},   {"ADMIN", "Operator", 1, 1},
        {"guest", "guest", 0, 1},      {"guest", "no_such_rank", 1, 1}, {"no_such_rank", "guest", 0, 0},
        {"no_such", "other_none", 0, 1}, {"console", "owner", 1, 1},   {"Console", "owner", 1, 1},
        {"owner", "console", 1, 1},    {"owner", "admin", 1, 1},      {"twit", "guest", 0, 0},
        {"console", "console", 1, 1},
    };
    for (const compare_case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(rank_compare_by_name(c.a, c.b), c.outranks);
        EXPECT_EQ(rank_compare_by_name_ge(c.a, c.b), c.at_least);
    }
}

// ---- RankPromote -------------------------------------------------------------------------

TEST_F(RankDefaultsTest, RankPromoteLimits) {
    int level = 99;
    // The owner may promote up to the highest used slot, which here is its own slot 15.
    EXPECT_EQ(rank_struct_promote_limits(&rank[15], &level), 1);
    EXPECT_EQ(level, 15);
    level = 99;
    // admin promotes up to its promote_to, operator in slot 3. operator in turn reaches member in
    // slot 2.
    EXPECT_EQ(rank_struct_promote_limits(&rank[4], &level), 1);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(rank_struct_promote_limits(&rank[3], &level), 1);
    EXPECT_EQ(level, 2);
    level = 99;
    // guest has no promote_to, so the call returns 0 and leaves level as it was. A null rank also
    // returns 0.
    EXPECT_EQ(rank_struct_promote_limits(&rank[1], &level), 0);
    EXPECT_EQ(level, 99);
    EXPECT_EQ(rank_struct_promote_limits(nullptr, &level), 0);
}

TEST_F(RankDefaultsTest, RankPromoteToDeletedRankPromotesNobody) {
    rank[2].name[0] = '\0'; // "member" deleted; operator still names it
    int level = 99;
    // promote_to still names member, but no slot holds that name any more. The call still returns
    // 1, with level -1, below every valid slot id.
    EXPECT_EQ(rank_struct_promote_limits(&rank[3], &level), 1);
    EXPECT_EQ(level, -1);
}

TEST_F(RankTest, RankPromoteTopRankGivesTheHighestUsedSlot) {
    // The top rank's limit is the highest used slot, which is itself while it is named.
    int level = 0;
    ASSERT_EQ(rank_struct_promote_limits(&rank[RANK_TOP], &level), 1);
    EXPECT_EQ(level, 15);
    // The top rank needs no promote_to.
    EXPECT_STREQ(rank[RANK_TOP].promote_to, "");
}

// ---- RankPermission ----------------------------------------------------------------------

TEST_F(RankDefaultsTest, RankPermissionCommandsTable) {
    struct permission_case {
        int slot;
        const char *name;
        int allowed;
    };
    // Command names must match whole, without regard to case: t and tpx miss tp, and the empty
    // name is refused. Slot RANK_TOP is the exception and allows every name, the empty one
    // included.
    const permission_case cases[] = {
        {0, "ignore", 1},  {0, "kick", 0},     {1, "tp", 1},         {1, "TP", 1},      {1, "Teleport", 1},
        {1, "t", 0},       {1, "tpx", 0},      {1, "", 0},           {1, "set", 0},     {2, "undo", 1},
        {2, "ban", 0},     {3, "kick", 1},     {3, "unban", 1},      {3, "rank", 1},    {3, "set", 0},
        {4, "ban", 1},     {4, "set", 0},      {15, "set", 1},       {15, "anything at all", 1},
        {15, "", 1},       {7, "tp", 0}, // a free slot allows nothing
    };
    for (const permission_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + " " + c.name);
        EXPECT_EQ(rank_command_allowed(&rank[c.slot], c.name), c.allowed);
    }
    EXPECT_EQ(rank_command_allowed(nullptr, "tp"), 0);
    EXPECT_EQ(rank_command_allowed(&rank[1], nullptr), 0);
}

TEST_F(RankDefaultsTest, RankPermissionMenusTable) {
    struct permission_case {
        int slot;
        const char *name;
        int allowed;
    };
    // Menus follow the same whole-name rule: map does not match maps. Even admin lacks
    // server_config, which the top slot passes without listing it.
    const permission_case cases[] = {
        {1, "maps", 1},          {1, "MY_SETTINGS", 1}, {1, "connected_players", 1},
        {1, "server_config", 0}, {4, "server_config", 0}, {15, "server_config", 1},
        {15, "whatever", 1},     {3, "map", 0},
    };
    for (const permission_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + " " + c.name);
        EXPECT_EQ(rank_menu_allowed(&rank[c.slot], c.name), c.allowed);
    }
    EXPECT_EQ(rank_menu_allowed(nullptr, "maps"), 0);
}

TEST_F(RankTest, RankPermissionTopRankPassesWithEmptyLists) {
    EXPECT_TRUE(list_names(rank[RANK_TOP].allowed_commands).empty());
    EXPECT_EQ(rank_command_allowed(&rank[RANK_TOP], "shutdown"), 1);
    EXPECT_EQ(rank_menu_allowed(&rank[RANK_TOP], "server_config"), 1);
    // The top rank is the slot, whatever it is called.
    std::strcpy(rank[RANK_TOP].name, "boss");
    EXPECT_EQ(rank_command_allowed(&rank[RANK_TOP], "shutdown"), 1);
    // A rank named "owner" elsewhere gets no such pass.
    std::strcpy(rank[3].name, "owner");
    EXPECT_EQ(rank_command_allowed(&rank[3], "shutdown"), 0);
}

// ---- RankList ----------------------------------------------------------------------------

TEST_F(RankDefaultsTest, RankListRemoveTpKeepsTheOthers) {
    rank_struct *guest = rank_find_struct_by_name("guest");
    ASSERT_NE(guest, nullptr);
    // Removal ignores case and returns 1 when something was removed. The other four names stay in
    // the positions they held.
    EXPECT_EQ(rank_command_allowed_remove(guest, "TP"), 1);
    EXPECT_EQ(rank_command_allowed(guest, "tp"), 0);
    for (const char *name : {"ignore", "teleport", "server", "undo"})
        EXPECT_EQ(rank_command_allowed(guest, name), 1) << name;
    EXPECT_EQ(list_names(guest->allowed_commands), (std::vector<std::string>{"ignore", "teleport", "server", "undo"}));
    // The freed position is reused by the next add.
    EXPECT_EQ(rank_command_allowed_add(guest, "who"), 1);
    EXPECT_EQ(guest->allowed_commands[2], "who");
    // Removing a name not in the list changes nothing.
    EXPECT_EQ(rank_command_allowed_remove(guest, "kick"), 0);
    EXPECT_EQ(list_names(guest->allowed_commands).size(), 5u);
}

TEST_F(RankTest, RankListRemoveTakesEveryCopy) {
    rank_struct *r = &rank[0];
    std::strcpy(r->name, "r");
    // Adding does not check whether the name is already present, so both spellings are stored, and
    // one remove takes both.
    rank_command_allowed_add(r, "kick");
    rank_command_allowed_add(r, "Kick");
    EXPECT_EQ(rank_command_allowed_remove(r, "kick"), 1);
    EXPECT_EQ(rank_command_allowed(r, "kick"), 0);
}

TEST_F(RankTest, RankListFullListStoresNothing) {
    rank_struct *r = &rank[0];
    std::strcpy(r->name, "r");
    // All RANK_LIST_MAX positions can be filled, and the last name added, c255, is still found
    // below.
    for (int i = 0; i < RANK_LIST_MAX; i++)
        ASSERT_EQ(rank_command_allowed_add(r, ("c" + std::to_string(i)).c_str()), 1);
    // On a full list the add is refused with 0, and no entry is overwritten.
    EXPECT_EQ(rank_command_allowed_add(r, "overflow"), 0);
    EXPECT_EQ(rank_command_allowed(r, "overflow"), 0);
    EXPECT_EQ(rank_command_allowed(r, "c255"), 1);
    for (int i = 0; i < RANK_LIST_MAX; i++)
        ASSERT_EQ(rank_menu_allowed_add(r, ("m" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(rank_menu_allowed_add(r, "overflow"), 0);
    EXPECT_EQ(rank_command_allowed_add(r, ""), 0);
    EXPECT_EQ(rank_command_allowed_add(r, nullptr), 0);
}

TEST_F(RankDefaultsTest, RankListSetReplacesTheWholeList) {
    rank_struct *guest = &rank[1];
    // Set splits the text on commas, trims the blanks around each item and skips empty items. So
    // this text yields kick and who, and returns the count 2, replacing the old list entirely.
    EXPECT_EQ(rank_command_allowed_set(guest, " kick ,, who ,"), 2);
    EXPECT_EQ(list_names(guest->allowed_commands), (std::vector<std::string>{"kick", "who"}));
    EXPECT_EQ(rank_command_allowed(guest, "tp"), 0);
    EXPECT_EQ(rank_command_allowed(guest, "WHO"), 1);
    EXPECT_EQ(rank_menu_allowed_set(guest, "server_config"), 1);
    EXPECT_EQ(rank_menu_allowed(guest, "maps"), 0);
    EXPECT_EQ(rank_menu_allowed(guest, "server_config"), 1);
    EXPECT_EQ(rank_command_allowed_set(guest, ""), 0);
    EXPECT_TRUE(list_names(guest->allowed_commands).empty());
}

TEST_F(RankTest, RankListSetTakesAtMost255Items) {
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "c" + std::to_string(i) + ",";
    rank_struct *r = &rank[0];
    std::strcpy(r->name, "r");
    // Of the 300 items only the first 255, c0 to c254, are stored, so c253 is found and c255 is
    // not.
    EXPECT_EQ(rank_command_allowed_set(r, text.c_str()), 255);
    EXPECT_EQ(rank_command_allowed(r, "c253"), 1);
    EXPECT_EQ(rank_command_allowed(r, "c255"), 0);
}

TEST_F(RankDefaultsTest, RankListTextListsWholeNames) {
    char text[256];
    // rank_list_text puts a comma and a blank after each entry, the last one included.
    rank_list_text(rank[1].allowed_commands, text, sizeof text);
    EXPECT_STREQ(text, "ignore, teleport, tp, server, undo, ");
    char small[20];
    rank_list_text(rank[1].allowed_commands, small, sizeof small);
    // Only whole names are written. In 20 bytes, "ignore, teleport, " takes 18 characters plus the
    // terminator, and adding "tp, " would need 22 characters, so the text stops there.
    EXPECT_STREQ(small, "ignore, teleport, ");
    rank_list_text(rank[RANK_TOP].allowed_menus, text, sizeof text);
    EXPECT_STREQ(text, "");
}

// ---- RankAbilities -----------------------------------------------------------------------

TEST(RankAbilities, RankAbilitiesLimitsTable) {
    // One row per case: the rank's limits in meters, the map's meters-per-block scale, whether the
    // map is an area map, and the expected block limits.
    struct ability_case {
        const char *what;
        double volume;
        double size;
        double scale;
        int area_map;
        int32_t expected_volume;
        int expected_size;
    };
    const double unlimited = static_cast<double>(-0.1f);
    // 9.144 meters at 0.5 meters per block is 18.288 blocks, rounded to 18. A negative limit is
    // taken as a block count, so -5 gives 5. -0.1, as a float or a double, means no limit, sent as
    // -1 for volume and 65535 for size. -0.2 and -0.6 round to counts of 0 and 1.
    const ability_case cases[] = {
        {"meters over scale", 9.144, 9.144, 0.5, 0, 18, 18},
        {"negative is a block count", -5.0, -7.0, 0.5, 0, 5, 7},
        {"float -0.1 is none", unlimited, unlimited, 0.5, 0, -1, 65535},
        {"double -0.1 read back from config.txt is none too", -0.1, -0.1, 0.5, 0, -1, 65535},
        {"-0.2 is a count of 0", -0.2, -0.2, 0.5, 0, 0, 0},
        {"-0.6 is a count of 1", -0.6, -0.6, 0.5, 0, 1, 1},
        {"area map has no limits", 1.0, 0.0, 0.5, 1, -1, 65535},
        {"area map ignores counts", -5.0, 9.144, 1.0, 1, -1, 65535},
        {"ties to even down", 2.5, 2.5, 1.0, 0, 2, 2},
        {"ties to even up", 3.5, 3.5, 1.0, 0, 4, 4},
        {"zero", 0.0, 0.0, 1.0, 0, 0, 0},
        {"defaults operator at 0.1", 1524.0, 4572.0, 0.1, 0, 15240, 45720},
        {"size saturates", 1e9, 1e9, 0.1, 0, 2147483647, 65535},
        {"scale 0 counts as 1", 10.0, 10.0, 0.0, 0, 10, 10},
        {"negative scale counts as 1", 10.0, 10.0, -2.0, 0, 10, 10},
    };
    for (const ability_case &c : cases) {
        SCOPED_TRACE(c.what);
        rank_struct r{};
        r.cuboid_volume_limit_meters = c.volume;
        r.cuboid_size_limit_meters = c.size;
        // Halves round to even, so 2.5 gives 2 and 3.5 gives 4. An area map lifts both limits
        // whatever they hold. Volume saturates at 2147483647 and size at 65535, as with 1e9 at
        // scale 0.1, which is 1e10 blocks. A scale of zero or below counts as 1.
        rank_abilities_struct a = rank_abilities(&r, c.scale, c.area_map);
        EXPECT_EQ(a.volume_limit, c.expected_volume);
        EXPECT_EQ(a.size_limit, c.expected_size);
        EXPECT_EQ(a.flags, 0u);
    }
}

// can_fly sets bit 1, can_sonic_fly bit 2 and can_noclip bit 4. Any nonzero value sets its bit, as
// 5 for can_fly shows.
TEST(RankAbilities, RankAbilitiesFlags) {
    struct flag_case {
        uint8_t fly, sonic, noclip;
        uint32_t flags;
    };
    const flag_case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 4},
                               {1, 1, 0, 3}, {1, 1, 1, 7}, {1, 0, 1, 5}, {5, 0, 0, 1}};
    for (const flag_case &c : cases) {
        rank_struct r{};
        r.can_fly = c.fly;
        r.can_sonic_fly = c.sonic;
        r.can_noclip = c.noclip;
        EXPECT_EQ(rank_abilities(&r, 1.0, 0).flags, c.flags);
        EXPECT_EQ(rank_abilities(&r, 1.0, 1).flags, c.flags); // area maps keep the flags
    }
    // A null rank gives no flags and zero for both limits, not the unlimited values.
    rank_abilities_struct none = rank_abilities(nullptr, 1.0, 0);
    EXPECT_EQ(none.flags, 0u);
    EXPECT_EQ(none.volume_limit, 0);
    EXPECT_EQ(none.size_limit, 0);
}

TEST_F(RankTest, RankAbilitiesOwnerIsUnlimited) {
    // The owner gets all three flags and, from its -0.1 limits, no limit at scale 0.5.
    rank_abilities_struct a = rank_abilities(&rank[RANK_TOP], 0.5, 0);
    EXPECT_EQ(a.flags, 7u);
    EXPECT_EQ(a.volume_limit, -1);
    EXPECT_EQ(a.size_limit, 65535);
}
