// Crawl period lists: the months a crawl request names, their period labels ("2025-09",
// the text under which a period is stored, logged and recorded), and the split of a
// request into periods still to crawl and periods already fetched.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorin::sales {

// The set of period labels that count as fetched (see fetch_status.hpp).
using PeriodSet = std::set<std::string>;

// One requested month. Neither member is range-checked: month 0 or 13 is kept as given.
struct YearMonth {
    std::string y;        // canonical decimal text of the year ("2025"; no "+", no leading zeros)
    std::int64_t mo = 0;  // the month
    bool operator==(const YearMonth&) const = default;
};

// y, "-", and the month zero-padded to at least two characters, a minus sign counting
// as one of them: 9 -> "2025-09", 123 -> "2025-123", -3 -> "2025--3".
std::string period_label(const YearMonth& ym);

// Reads {"y": ..., "mo": ...}: each member a JSON integer within the signed 64-bit range
// or a text of decimal digits with at most one leading "+" or "-". Anything else (a
// fraction or an exponent, white space, a lone sign, a value out of range, a missing
// member, a value that is not an object) gives nothing.
std::optional<YearMonth> parse_year_month(const json& value);

// Applies parse_year_month to the elements of `months` in order and keeps the ones that
// parse. A value that is not an array has no elements.
std::vector<YearMonth> parse_month_specs(const json& months);

std::vector<std::string> period_labels(const std::vector<YearMonth>& periods);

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
