// Months as crawl requests name them, and the period label ("2025-09") under which a month
// is stored, logged and recorded everywhere: the portal client builds report addresses and
// row periods from them, the sales store keys rows and fetch records by them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorin::core {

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

// The month `n` months after `ym` (before it for a negative `n`), across year ends.
// Nothing when `ym`'s month is not 1-12, its year is not a number, or the years run past
// what can be counted in months.
std::optional<YearMonth> add_months(const YearMonth& ym, std::int64_t n);

// A month the program crawls and records at all: month 1-12 of a year 1-9999.
bool month_in_range(const YearMonth& month);

// The month after and the month before `month` (across the turn of a year); nothing when
// `month` or the answer is out of range.
std::optional<YearMonth> next_month(const YearMonth& month);
std::optional<YearMonth> previous_month(const YearMonth& month);

// A period label read back: decimal year digits, "-", the month; nothing for any other
// text or a month out of range.
std::optional<YearMonth> parse_period_label(const std::string& label);

// The portal's time at which `day` of `month` begins, "YYYY-MM-DD 00:00:00" with the year
// zero-padded to four digits, comparable as text with the portal's times the fetch log
// keeps (core::portal_now_datetime). `day` is not range-checked.
std::string day_start_portal(const YearMonth& month, int day);
// The portal's time at which `month` begins: day_start_portal of its 1st.
std::string month_start_portal(const YearMonth& month);

}  // namespace quorin::core
