// The pin recorder's packed change log: every change reads back as it was added, whatever the gaps
// between them (a word each for short ones, the time in full after long ones).
#include <gtest/gtest.h>

#include <vector>

#include "world/change_log.h"

namespace varnel::sim::testing {
namespace {

struct LogCase {
    const char* name;
    std::vector<PinChange> changes;
};

const Time kLongestShortGap = (Time{1} << 26) - 2;  // the longest gap a word holds

const LogCase kLogCases[] = {
    {"serial_frame_edges", {{8'680'000, 8, false}, {17'360'000, 8, true}, {17'360'000, 9, false}, {26'040'000, 9, true}}},
    {"first_change_at_zero_and_same_times", {{0, 0, true}, {0, 31, false}, {0, 1, true}}},
    {"gaps_around_the_word_limit",
     {{kLongestShortGap, 1, true},
      {2 * kLongestShortGap + 1, 2, false},
      {3 * kLongestShortGap + 3, 3, true},
      {3 * kLongestShortGap + 4, 4, false}}},
    {"times_past_32_bits_and_far_apart",
     {{5 * kSec, 2, true}, {5 * kSec + 1, 2, false}, {3600 * kSec, 7, true}, {~Time{0} - 1, 31, false}, {~Time{0}, 0, true}}},
};

class WorldChangeLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(WorldChangeLog, ReadsBackWhatWasAdded) {
    ChangeLog log;
    for (const PinChange& c : GetParam().changes) log.push_back(c);
    EXPECT_EQ(log.size(), GetParam().changes.size());
    const std::vector<PinChange> read(log.begin(), log.end());
    EXPECT_EQ(read, GetParam().changes);

    // Cleared, it starts again from time 0.
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.begin(), log.end());
    log.push_back({3, 1, true});
    EXPECT_EQ(std::vector<PinChange>(log.begin(), log.end()), (std::vector<PinChange>{{3, 1, true}}));
}

INSTANTIATE_TEST_SUITE_P(, WorldChangeLog, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorldChangeLogLimits, RefusesWhatItCannotHold) {
    ChangeLog log;
    log.push_back({100, 0, true});
    EXPECT_THROW(log.push_back({99, 0, false}), std::invalid_argument) << "earlier than the change before it";
    EXPECT_THROW(log.push_back({200, ChangeLog::kMaxSignals, false}), std::out_of_range);
    EXPECT_THROW(log.push_back({200, -1, false}), std::out_of_range);
    EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace varnel::sim::testing
