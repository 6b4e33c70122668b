// /who: who mode goes on and off on a map that keeps a journal, and only there.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_test_support.h"

namespace {

class CommandWho : public CommandTestBase {
  protected:
    map_struct *map = &map_array[0];

    void SetUp() override {
        CommandTestBase::SetUp();
        // The top rank may use every command; guests may not use this one.
        guest()->rank_entry = rank_find_struct_by_name("owner");
        map->active = 1;
        _strncpy(map->file, "w.map", sizeof map->file);
        map->map_journal = 1;
        guest()->map = map;
    }

    // The last message a command line caused (the dispatcher echoes the command first).
    static std::string answer(user_struct *session, const std::string &line) {
        std::vector<std::string> messages = run(session, line);
        return messages.empty() ? std::string() : messages.back();
    }

    static int last_flags() {
        return command_test_transcript().empty() ? -1 : command_test_transcript().back().flags;
    }
};

TEST_F(CommandWho, TogglesWhoModeOnAJournallingMap) {
    EXPECT_EQ(answer(guest(), "who"), "Who enabled.");
    EXPECT_EQ(last_flags(), MESSAGE_NOTICE);
    EXPECT_EQ(guest()->who_enabled, 1);
    EXPECT_EQ(answer(guest(), "WHO"), "Who disabled.");
    EXPECT_EQ(last_flags(), MESSAGE_NOTICE);
    EXPECT_EQ(guest()->who_enabled, 0);
}

TEST_F(CommandWho, EnablingFlushesTheJournalSoLookupsSeeEveryRecord) {
    map->journal_file = fopen("maps/w.map.journal", "w+b");
    ASSERT_NE(map->journal_file, nullptr);
    ASSERT_EQ(fwrite("0123456789abcdef", 1, 16, map->journal_file), 16u);
    (void)run(guest(), "who");
    EXPECT_EQ(command_test_read_file("maps/w.map.journal"), "0123456789abcdef");
}

TEST_F(CommandWho, MapWithoutJournalRefusesButAPlayerCanAlwaysSwitchItOff) {
    map->map_journal = 0;
    EXPECT_EQ(answer(guest(), "who"), "Map journaling is disabled; who not available.");
    EXPECT_EQ(last_flags(), MESSAGE_SERVER);
    EXPECT_EQ(guest()->who_enabled, 0);
    // Switched on elsewhere (another map, or by a script): it goes off here.
    guest()->who_enabled = 1;
    EXPECT_EQ(answer(guest(), "who"), "Who disabled.");
    EXPECT_EQ(guest()->who_enabled, 0);
    guest()->map = nullptr;
    EXPECT_EQ(answer(guest(), "who"), "Map journaling is disabled; who not available.");
}

TEST_F(CommandWho, NeedsTheRightAndAPlayer) {
    guest()->rank_entry = rank_find_struct_by_name("guest");
    EXPECT_EQ(answer(guest(), "who"), COMMAND_RANK_REFUSED);
    EXPECT_EQ(last_flags(), MESSAGE_NOTICE);
    EXPECT_EQ(guest()->who_enabled, 0);
    EXPECT_EQ(answer(console(), "who"), COMMAND_CONSOLE_USELESS);
    EXPECT_EQ(last_flags(), 0);
    EXPECT_EQ(console()->who_enabled, 0);
}

} // namespace
