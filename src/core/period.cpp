/*
 * Reads months from JSON or label text, steps them across year ends and writes them back as the
 * text that keys and times are compared by. The functions share no state, and the parsing and
 * stepping ones report unusable input as an empty result. Years travel as text, so parsers rebuild
 * them from the parsed number to keep equal months equal. Stepping goes through add_months, and
 * next_month and previous_month check the range on both sides of it.
 */
#include "core/period.hpp"

#include <limits>

#include "core/text.hpp"

namespace quorin::core {

std::string period_label(const YearMonth& ym) {
    std::string mo = to_text(ym.mo);
    return ym.y + (mo.size() < 2 ? "-0" : "-") + mo;
}

namespace {

// One member of a month spec as a signed 64-bit integer.
std::optional<std::int64_t> spec_int(const json& v) {
    if (v.is_number_integer()) {
        // Unsigned values are checked before the narrowing cast: one above the signed maximum
        // would otherwise turn into a negative number.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // One optional sign, then digits only: parse_int refuses white space, a lone sign,
        // "+-" and overflow.
        std::string_view digits(s);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits)
            if (c < '0' || c > '9') return std::nullopt;
        // The sign was dropped only for the digit check; the whole text is parsed, so "-3" gives
        // -3.
        return parse_int(s);
    }
    return std::nullopt;
}

}  // namespace

std::optional<YearMonth> parse_year_month(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto yi = value.find("y");
    if (yi == value.end()) return std::nullopt;
    auto y = spec_int(*yi);
    if (!y) return std::nullopt;
    auto mi = value.find("mo");
    if (mi == value.end()) return std::nullopt;
    auto mo = spec_int(*mi);
    if (!mo) return std::nullopt;
    // Rebuilding the year from its number makes "+2025" and "02025" both "2025", which the text
    // comparison in YearMonth's operator== relies on.
    return YearMonth{to_text(*y), *mo};
}

std::vector<YearMonth> parse_month_specs(const json& months) {
    std::vector<YearMonth> out;
    if (!months.is_array()) return out;
    // Elements that do not parse are dropped without notice, so positions in the result need not
    // match those in the input.
    for (const auto& el : months)
        if (auto ym = parse_year_month(el)) out.push_back(std::move(*ym));
    return out;
}

std::vector<std::string> period_labels(const std::vector<YearMonth>& periods) {
    std::vector<std::string> out;
    out.reserve(periods.size());
    for (const auto& p : periods) out.push_back(period_label(p));
    return out;
}

std::optional<YearMonth> add_months(const YearMonth& ym, std::int64_t n) {
    // The margin of one year keeps year * 12 + 11 inside 64 bits, so only adding `n` needs an
    // overflow check.
    constexpr std::int64_t kYearLimit = std::numeric_limits<std::int64_t>::max() / 12 - 1;
    auto year = parse_int(ym.y);
    if (!year || *year < -kYearLimit || *year > kYearLimit || ym.mo < 1 || ym.mo > 12) return std::nullopt;
    // Months counted from January of year 0; floor division keeps the years before it right.
    std::int64_t total = 0;
    if (__builtin_add_overflow(*year * 12 + (ym.mo - 1), n, &total)) return std::nullopt;
    // Division truncates towards zero, so a negative total needs the correction below. January of
    // year 0 less one month is total -1: quotient 0 and remainder -1 become year -1, month 12.
    std::int64_t y = total / 12, m = total % 12;
    if (m < 0) {
        m += 12;
        y -= 1;
    }
    return YearMonth{to_text(y), m + 1};
}

bool month_in_range(const YearMonth& month) {
    if (month.mo < 1 || month.mo > 12) return false;
    auto year = parse_int(month.y);
    return year && *year >= 1 && *year <= 9999;
}

std::optional<YearMonth> next_month(const YearMonth& month) {
    if (!month_in_range(month)) return std::nullopt;
    auto out = add_months(month, 1);
    // add_months knows no year 10000 limit, so the month after 9999-12 is refused here.
    if (!out || !month_in_range(*out)) return std::nullopt;
    return out;
}

std::optional<YearMonth> previous_month(const YearMonth& month) {
    if (!month_in_range(month)) return std::nullopt;
    auto out = add_months(month, -1);
    // The month before January of year 1 falls in year 0 and is refused here.
    if (!out || !month_in_range(*out)) return std::nullopt;
    return out;
}

std::optional<YearMonth> parse_period_label(const std::string& label) {
    const auto dash = label.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 >= label.size()) return std::nullopt;
    // A second dash fails this check, so "2025--3", which period_label can produce, is not read
    // back. "2025-9" is accepted and equals "2025-09".
    for (std::size_t i = 0; i < label.size(); ++i)
        if (i != dash && (label[i] < '0' || label[i] > '9')) return std::nullopt;
    auto year = parse_int(std::string_view(label).substr(0, dash));
    auto month = parse_int(std::string_view(label).substr(dash + 1));
    if (!year || !month) return std::nullopt;
    YearMonth out{to_text(*year), *month};
    if (!month_in_range(out)) return std::nullopt;
    return out;
}

std::string day_start_portal(const YearMonth& month, int day) {
    std::string year = month.y;
    // Without the padding "987" would sort after "2025" as text; "0987" sorts before it.
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    const std::string dd = to_text(std::int64_t(day));
    return period_label(YearMonth{year, month.mo}) + (dd.size() < 2 ? "-0" : "-") + dd + " 00:00:00";
}

std::string month_start_portal(const YearMonth& month) { return day_start_portal(month, 1); }

}  // namespace quorin::core
