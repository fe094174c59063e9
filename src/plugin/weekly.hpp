// The weekly data set of one period: one achievement row per dealer customer (plan task
// and estimated target, actual revenue, previous month, same month last year, quantity,
// region) and the period's new-product task groups with each item's per-customer target
// and actual revenue. It feeds the daily/weekly report and the "weekly" source of plugins.
//
// Money is in 万元: revenue from `sales.netRevenue` (yuan) is divided by 10000; plan and
// task-group targets are used as stored. Nothing is rounded; a value that is not finite
// is written as null.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::plugin {

// `actual` / `task` of a reach row, both read loosely (numbers, numeric texts, true as 1),
// or -1 when the task reads as nothing or zero.
double achievement_ratio(const json& row);

// Stable, ascending achievement: the customers furthest from their task first.
void sort_reach_rows(std::vector<json>& rows);

inline constexpr const char* kNoRegion = "未分区";

struct RegionBlock {
    std::string region;
    std::vector<json> rows;
};
// Stable: "未分区" after every other block, the others by descending sum of `actual`.
void sort_region_blocks(std::vector<RegionBlock>& blocks);

// The previous-month and last-year period texts of "YYYY-MM"; nothing when the period
// is not two signed 32-bit numbers joined by one hyphen.
struct NeighbourPeriods {
    std::string previous_month;
    std::string last_year;
};
std::optional<NeighbourPeriods> neighbour_periods(std::string_view period);

// Every member a reach row may hold: the eight each row has, the failure texts
// ("actualFailed", "prevFailed", "sameFailed") of customers whose month failed, and what a
// figure read before a later failed read of its month says beside it ("actualNotCurrent",
// "prevNotCurrent", "sameNotCurrent": "截至 12-03 08:30；之后抓取失败：…").
const std::vector<std::string>& reach_row_fields();

// {"groups": [...], "reach": [...]}. Only reads; a missing table or an unreadable row
// contributes nothing and is not reported. The caller holds the Db lock.
// `today` ("YYYY-MM-DD", local; today's date when not given) tells whether `period` is the
// current month, whose previous month and last year's month are compared up to the same
// day of the month (the current month's latest bill day); a month that is over compares
// whole months.
json weekly_dataset(core::Connection& conn, const std::string& period);
json weekly_dataset(core::Connection& conn, const std::string& period, const std::string& today);

}  // namespace quorin::plugin
