// Sending PACKET_PLAYER_ABILITIES from a session's rank: the exact frame.
#include <gtest/gtest.h>

#include <vector>

#include "ranks/rank.h"
#include "server/packet_test_support.h"

namespace {

// Each test starts from the five internal default ranks plus the owner and an open connected
// session. TearDown closes the session and resets the rank table, so no test sees another's edits.
class RankAbilitiesSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        rank_initialize();
        rank_use_internal_defaults();
        session_ = packet_test::session_open(9, MODE_CONNECTED);
    }
    void TearDown() override {
        packet_test::session_close(session_);
        rank_initialize();
    }
    user_struct *session_ = nullptr;
};

} // namespace

TEST_F(RankAbilitiesSendTest, RankAbilitiesSendGuestFrame) {
    session_->rank_entry = rank_find_struct_by_name("guest");
    session_->map = nullptr; // no map: the scale counts as 1 meter per block
    user_send_player_abilities(session_);
    std::vector<packet_test::frame> frames = packet_test::session_frames(session_);
    // The frame holds a 4-byte flags field, a 4-byte volume limit and a 2-byte size limit, each
    // stored lowest byte first.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PACKET_PLAYER_ABILITIES);
    // flags 7, volume 9.144 m -> 9 blocks, size 9 blocks
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0, 9, 0}));
}

TEST_F(RankAbilitiesSendTest, RankAbilitiesSendOwnerIsUnlimited) {
    session_->rank_entry = &rank[RANK_TOP];
    user_send_player_abilities(session_);
    std::vector<packet_test::frame> frames = packet_test::session_frames(session_);
    ASSERT_EQ(frames.size(), 1u);
    // The owner's unlimited volume of -1 fills all four volume bytes with 0xFF, and its size of
    // 65535 fills both size bytes.
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(RankAbilitiesSendTest, RankAbilitiesSendWithoutRankGrantsNothing) {
    // Without a rank every ability is zero, but a frame still goes out, with ten zero bytes.
    session_->rank_entry = nullptr;
    user_send_player_abilities(session_);
    std::vector<packet_test::frame> frames = packet_test::session_frames(session_);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>(10, 0)));
    user_send_player_abilities(nullptr); // harmless
}
