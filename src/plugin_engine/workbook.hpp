// Report and plugin workbooks: one worksheet per SheetSpec, laid out with a merged title,
// a header, number formats by column kind, live formulas with cached results, a total row,
// group subtotals, frozen header rows and widths; saved whole (temporary file, then rename).
//
//   ExportResult r = export_workbook(sheets, "2025-09", "/home/u/Downloads/每日周报_2025-09.xlsx");
//   if (r) use(r.path); else show(r.error);   // a locked target is written as "… (1).xlsx"
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "plugin_engine/formula.hpp"

namespace quorin::plugin_engine {

// Each of [ ] : * ? / \ becomes "_"; nothing else changes.
std::string sanitize_sheet_name(std::string_view name);
// "A" … "Z", "AA", … for a column position counted from 0.
std::string column_letters(std::size_t index);
// Each column's key (or "") to its letters; a later column with the same key wins.
LetterMap letter_map(const json& columns);

// The display text stored as a formula cell's cached result: numbers rounded by kind and
// printed plainly, "—" for null, other texts as they are.
std::string format_cell_text(const json& value, std::string_view kind);

// Whether a translated formula is one the spreadsheet can read: the engine's own syntax
// ("==", quoted texts, words it does not know, broken numbers) is kept as computed values.
bool spreadsheet_can_parse(std::string_view expr, std::string_view translated, const LetterMap& letters);

// A failed save or layout: the text shown to the user, and the system's error number when
// the operating system refused the file.
struct WorkbookError {
    std::string text;
    int os_error = 0;
};

// Builds the whole workbook in memory and saves it at `path` (nothing is written unless the
// save is reached). `label` is the period shown in every title line.
std::optional<WorkbookError> build_workbook(const json& sheets, std::string_view label,
                                            const std::filesystem::path& path);

struct ExportResult {
    std::filesystem::path path;  // what was written
    std::string error;           // empty on success
    explicit operator bool() const { return error.empty(); }
};

// Writes the workbook at `path`; when the file is locked, under "name (1).xlsx" … "(9)"
// beside it, and then gives up with "文件被占用，请关闭正在打开的 Excel 后重试：{path}".
ExportResult export_workbook(const json& sheets, std::string_view period, const std::filesystem::path& path);

// The export's retry rule over any save function (the real one is build_workbook).
using WorkbookSave = std::function<std::optional<WorkbookError>(const std::filesystem::path&)>;
ExportResult export_with_retry(const std::filesystem::path& path, const WorkbookSave& save);

// A message that marks the file as locked: its lower-cased form holds "denied", "locked"
// or "占用".
bool is_lock_message(std::string_view message);

}  // namespace quorin::plugin_engine
