/*
 * Checks month arithmetic and its text forms with tables of inputs and expected results. A month
 * travels as a year in decimal text plus an integer month: it is parsed from JSON or from a label,
 * stepped, then rendered again and compared as text. Parsing from JSON does not limit the month to
 * 1 to 12, so stepping has to refuse such a value itself. An empty optional means refusal
 * throughout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/period.hpp"

namespace quorin::core {
namespace {

// Years are normalised through a signed 64-bit range, so "+2025" and "02025" both give 2025, and
// 9223372036854775808 is refused as number or text. Months are padded to at least two characters
// but not range-checked: 13, 0 and -3 survive as "2025-13", "2025-00" and "2025--3".
TEST(ParseYearMonth, AcceptsIntegersAndSignedDigitTexts) {
    struct Case {
        const char* spec;
        const char* label;  // nullptr: the element is dropped
    };
    const Case cases[] = {
        {R"({"y":"2025","mo":"09"})", "2025-09"},
        {R"({"y":2025,"mo":9})", "2025-09"},
        {R"({"y":"+2025","mo":"9"})", "2025-09"},
        {R"({"y":"02025","mo":"9"})", "2025-09"},
        {R"({"y":"-12","mo":1})", "-12-01"},
        {R"({"y":2025,"mo":13})", "2025-13"},
        {R"({"y":2025,"mo":0})", "2025-00"},
        {R"({"y":2025,"mo":123})", "2025-123"},
        {R"({"y":2025,"mo":-3})", "2025--3"},
        {R"({"y":2025,"mo":"9","x":true})", "2025-09"},
        {R"({"y":9223372036854775807,"mo":1})", "9223372036854775807-01"},
        {R"({"y":"-9223372036854775808","mo":1})", "-9223372036854775808-01"},
        // refused
        {R"({"y":2025.0,"mo":9})", nullptr},
        {R"({"y":2e3,"mo":9})", nullptr},
        {R"({"y":"2025 ","mo":9})", nullptr},
        {R"({"y":" 2025","mo":9})", nullptr},
        {R"({"y":"","mo":9})", nullptr},
        {R"({"y":"+","mo":9})", nullptr},
        {R"({"y":"-","mo":9})", nullptr},
        {R"({"y":"+-5","mo":9})", nullptr},
        {R"({"y":"2025","mo":"9.0"})", nullptr},
        {R"({"y":"2025","mo":"0x9"})", nullptr},
        {R"({"y":"٢٠٢٥","mo":9})", nullptr},
        {R"({"y":9223372036854775808,"mo":1})", nullptr},
        {R"({"y":"9223372036854775808","mo":1})", nullptr},
        {R"({"y":2025})", nullptr},
        {R"({"mo":9})", nullptr},
        {R"({"y":null,"mo":9})", nullptr},
        {R"({"y":true,"mo":9})", nullptr},
        {R"([2025,9])", nullptr},
        {R"("2025-09")", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto ym = parse_year_month(json::parse(c.spec));
        if (!c.label) {
            EXPECT_FALSE(ym.has_value());
            continue;
        }
        // Stops the whole test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(ym.has_value());
        EXPECT_EQ(period_label(*ym), c.label);
    }
}

// Counting a month as year * 12 + month - 1 explains the rows: 2025-03 is 24302, less 27 is 24275,
// which is 2022 * 12 + 11, so 2022-12. Year 768614336404564650 with month 12 gives
// 9223372036854775811, past the 64-bit maximum, so it is refused although the resulting year would
// fit.
TEST(AddMonths, StepsAcrossYearEndsAndRefusesWhatItCannotCount) {
    struct Case {
        YearMonth from;
        std::int64_t n;
        std::optional<YearMonth> to;
    } cases[] = {
        {{"2025", 12}, 1, YearMonth{"2026", 1}},
        {{"2025", 1}, -1, YearMonth{"2024", 12}},
        {{"2025", 6}, 0, YearMonth{"2025", 6}},
        {{"2025", 3}, -27, YearMonth{"2022", 12}},
        {{"0", 1}, -1, YearMonth{"-1", 12}},
        {{"9999", 12}, 1, YearMonth{"10000", 1}},
        {{"2025", 13}, 1, std::nullopt},
        {{"2025", 0}, -1, std::nullopt},
        {{"x", 5}, 1, std::nullopt},
        {{"768614336404564650", 12}, 1, std::nullopt},
        {{"2025", 5}, std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(add_months(c.from, c.n), c.to) << c.from.y << "-" << c.from.mo << " + " << c.n;
}

TEST(ParseMonthSpecs, KeepsOrderAndDuplicatesDropsBadElements) {
    // The bare 5 and the object without a month are dropped; "09" and "9" name the same month, and
    // both stay.
    auto months = json::parse(R"([{"y":"2025","mo":"09"}, 5, {"y":"2025"}, {"y":2025,"mo":1}, {"y":"2025","mo":"9"}])");
    auto list = parse_month_specs(months);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(period_labels(list), (std::vector<std::string>{"2025-09", "2025-01", "2025-09"}));
    EXPECT_EQ(list[0].y, "2025");
    EXPECT_EQ(list[0].mo, 9);
    // An object, null and an empty array each give an empty list.
    EXPECT_TRUE(parse_month_specs(json::object()).empty());
    EXPECT_TRUE(parse_month_specs(json()).empty());
    EXPECT_TRUE(parse_month_specs(json::array()).empty());
}

// Stepping months across the turn of a year and the ends of the range, and labels read back.
TEST(MonthSteps, AcrossYearsAndRangeEnds) {
    struct Case {
        const char* label;  // read back with parse_period_label
        const char* parsed, *next, *previous, *start;  // nullptr: nothing
    };
    const Case cases[] = {
        {"2025-12", "2025-12", "2026-01", "2025-11", "2025-12-01 00:00:00"},
        {"2026-01", "2026-01", "2026-02", "2025-12", "2026-01-01 00:00:00"},
        {"25-03", "25-03", "25-04", "25-02", "0025-03-01 00:00:00"},
        {"9999-12", "9999-12", nullptr, "9999-11", "9999-12-01 00:00:00"},
        {"1-01", "1-01", "1-02", nullptr, "0001-01-01 00:00:00"},
        {"2025-13", nullptr, nullptr, nullptr, nullptr},
        {"2025-9", "2025-09", "2025-10", "2025-08", "2025-09-01 00:00:00"},
        {"2025", nullptr, nullptr, nullptr, nullptr},
        {"-2025-01", nullptr, nullptr, nullptr, nullptr},
        {"2025-0a", nullptr, nullptr, nullptr, nullptr},
        {"汇总", nullptr, nullptr, nullptr, nullptr},
    };
    // Maps an absent month to "-", matching how a nullptr column is compared below.
    auto label_of = [](const std::optional<YearMonth>& m) { return m ? period_label(*m) : std::string("-"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Unlike the JSON parser, this one refuses month 13 and a negative year.
        auto m = parse_period_label(c.label);
        EXPECT_EQ(label_of(m), c.parsed ? c.parsed : "-");
        if (!m) continue;
        // Single steps stay within years 1 to 9999: 9999-12 has no next month here, while
        // add_months goes on to 10000-01.
        EXPECT_EQ(label_of(next_month(*m)), c.next ? c.next : "-");
        EXPECT_EQ(label_of(previous_month(*m)), c.previous ? c.previous : "-");
        // The year is padded to four digits here only; the label of year 25 stays "25-03".
        EXPECT_EQ(month_start_portal(*m), c.start);
    }
}

}  // namespace
}  // namespace quorin::core
