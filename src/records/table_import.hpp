// Reading one table file for the page: the first worksheet of an .xlsx/.xls workbook or
// the records of a .csv file, as rows of JSON values.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/regular_file.hpp"
#include "formats/sheet.hpp"
#include "platform/dialogs.hpp"

namespace quorin::records {

// The file an import reads: chosen (by the dialog when no path is given) and opened, or the
// answer that ends the import at once (a refusal, a cancelled dialog). Choosing needs the
// window's thread; parsing does not, and runs off the main executor.
struct ChosenTable {
    std::optional<core::JsonText> answer;
    core::RegularFile file;
    std::string name;  // the file's name, without its folder
    bool csv = false;
};
ChosenTable choose_table_file(platform::Dialogs& dialogs, const std::optional<std::string>& file_path);
core::JsonText parse_table_file(ChosenTable&& chosen, const formats::ReadLimits& limits = {});

// Both of the above in one call. `file_path` absent or empty: the open-file dialog asks for the file. The answer comes as
// JSON text, written as the rows are read.
core::JsonText import_parse_file(platform::Dialogs& dialogs, const std::optional<std::string>& file_path,
                                 const formats::ReadLimits& limits = {});

// One worksheet cell: whole numbers as integers, other numbers as numbers (not finite:
// null), text as is, truth values as booleans, date-formatted numbers as the serial's
// plain decimal text, errors, ISO date texts and empty cells as "".
json xlsx_cell_to_json(const formats::Cell& cell);

// One CSV field: blank -> "", a decimal integer in the 64-bit range -> integer, a
// floating-point literal -> number (not finite: null), anything else its own text
// untrimmed.
json csv_field_to_json(std::string_view field);

}  // namespace quorin::records
