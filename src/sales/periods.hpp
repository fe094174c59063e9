// Crawl period lists: the split of a request's months (core/period.hpp) into periods still
// to crawl and periods already fetched.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/period.hpp"

namespace quorin::sales {

// The set of period labels that count as fetched (see fetch_status.hpp).
using PeriodSet = std::set<std::string>;

// The month and its label live in the core, where the portal client reads them too.
using core::parse_month_specs;
using core::parse_year_month;
using core::period_label;
using core::period_labels;
using core::YearMonth;

bool period_not_fetched(const PeriodSet& fetched, const YearMonth& period);
// False when `force` is set, otherwise whether the period's label is in the set.
bool period_already_fetched(bool force, const PeriodSet& fetched, const YearMonth& period);

// The requested entries (copies, in request order, duplicates kept) whose label is not in
// the set.
std::vector<YearMonth> unfetched_period_labels(const std::vector<YearMonth>& periods, const PeriodSet& fetched);
// The labels, in request order, of the entries already fetched; empty when `force` is set.
std::vector<std::string> fetched_period_labels(const std::vector<YearMonth>& periods, bool force,
                                               const PeriodSet& fetched);

// The set's texts in its own iteration order.
std::vector<std::string> set_to_list(const PeriodSet& set);

}  // namespace quorin::sales
