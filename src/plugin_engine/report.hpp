// The daily/weekly report: the field pool its columns come from, the layout (`ReportConfig`),
// the plain-words formula translator, and the builder that turns a period's weekly data set
// and a layout into worksheet descriptions (`SheetSpec`) for the preview and the workbook.
//
//   json sheets = build_report_sheets(dataset, layout);   // a JSON array of SheetSpec
//   json parsed = translate_formula("实际达成除以任务百分比", "customer");
//                 // {"expr": "{actual} / {task} *100", "refs": ["actual", "task"]}
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quorin::plugin_engine {

// What a report cell says where it has no value: "—".
inline constexpr const char* kNoValue = "\u2014";
// What a report cell says where a figure of a month the portal failed to give would be.
inline constexpr const char* kFetchFailedText = "抓取失败";
// Whether a cell's text stands for a failed month: "抓取失败", or a sum that lacks some
// ("12.30（缺 1 家）") or holds figures read before a later failed read ("12.30（含 1 家非最新数据）"):
// the workbook writes such a total as the text the preview shows.
inline bool fetch_failure_text(std::string_view s) {
    return s == kFetchFailedText || s.find("（缺 ") != std::string_view::npos || s.find("家非最新数据）") != std::string_view::npos;
}

// The twenty report fields, customer fields first; a fresh list on every call.
json report_field_pool();
// The entries whose "source" is a text equal to `source`, in order.
json filter_fields_by_source(const json& fields, std::string_view source);
// Longest display name (UTF-8 bytes) first; equal lengths keep their order.
json order_fields_by_name_length(const json& fields);
// Each entry's "name" (or "").
std::vector<std::string> field_pool_names(const json& fields);

// {"expr", "refs"} on success, {"error", "expr": "", "refs": []} on failure.
json translate_formula(std::string_view text, std::string_view source);
json formula_parse_result(const std::string& message);

// The built-in layout: one customer sheet and one new-product sheet with the default fields.
json default_report_config();
// A stored layout is used when it is an object whose "sheets" is a non-empty array.
bool report_config_usable(const json& config);

// The metrics row of one customer row of the weekly data set.
json customer_metrics_rows(const json& reach_row, double total_actual, std::int64_t customer_count);

// A cell value rounded by column kind: "num" 2 decimals, "pct" 4, "int" whole; other kinds
// and non-numeric texts unchanged; "" and "—" stay; null stays null.
json format_cell_value(const json& value, std::string_view kind);

// One SheetSpec per layout sheet that resolves at least one column.
json build_report_sheets(const json& dataset, const json& layout);

// The total row of a sheet that has no layout of its own (a plugin's): each "num" and
// "int" column totals the sum of its cells as the workbook writes them (each rounded by
// kind; a value that is no number adds nothing), so the preview shows what the workbook's
// SUM computes; text, percent and other columns have no total ("—").
json column_sums_total_row(const json& columns, const json& rows);

}  // namespace quorin::plugin_engine
