/*
 * Checks how requested months are split by a set of already fetched year-month labels, with force
 * on and off.
 */
#include <gtest/gtest.h>

#include "sales/periods.hpp"

namespace quorin::sales {
namespace {

TEST(PeriodLists, SplitRequestAgainstFetchedSet) {
    std::vector<YearMonth> req = {{"2025", 8}, {"2025", 9}, {"2025", 8}, {"2025", 10}};
    PeriodSet fetched = {"2025-08", "2024-01"};

    auto todo = unfetched_period_labels(req, fetched);
    EXPECT_EQ(period_labels(todo), (std::vector<std::string>{"2025-09", "2025-10"}));
    // August was requested twice, so it appears twice; 2024-01 is fetched but not requested, so it
    // stays out.
    EXPECT_EQ(fetched_period_labels(req, false, fetched), (std::vector<std::string>{"2025-08", "2025-08"}));

    // force: nothing counts as fetched
    EXPECT_TRUE(fetched_period_labels(req, true, fetched).empty());
    EXPECT_FALSE(period_already_fetched(true, fetched, {"2025", 8}));
    EXPECT_TRUE(period_already_fetched(false, fetched, {"2025", 8}));
    EXPECT_TRUE(period_not_fetched(fetched, {"2025", 9}));

    // an empty set keeps every entry, duplicates included
    EXPECT_EQ(unfetched_period_labels(req, {}), req);
    // The set is written newest first; the list must come out ascending, which for zero-padded
    // labels is date order.
    EXPECT_EQ(set_to_list(fetched), (std::vector<std::string>{"2024-01", "2025-08"}));
}

}  // namespace
}  // namespace quorin::sales
