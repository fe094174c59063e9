// Turning a report page's HTML into rows: find the report table by scoring header
// candidates (anchor text, likeness to the header row seen last time, width), locate
// each column by its header text (else its fixed index), drop summary and empty rows,
// and read numeric columns as numbers.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "crawler/profile.hpp"

namespace quorin::crawler {

// The visible text of one cell: tags become blanks, white-space runs one blank, the
// character references decoded in one pass, the invisible controls that turn or hide
// text dropped (a name read from it is stored as a register name is), both ends trimmed.
std::string cell_text(std::string_view cell_html);
// The texts of the td/th cells of one row, left to right.
std::vector<std::string> row_cells(std::string_view row_html);
// The tables and the rows of a table, as the parser sees them.
std::vector<std::string> html_tables(std::string_view html);
std::vector<std::string> table_rows(std::string_view table_html);

// A numeric cell: integer when it fits 64 bits, else a real, null when unreadable.
json read_number(std::string_view cell);

// The score of a header candidate row (see parse_report_rows).
double header_score(const std::vector<std::string>& cells, const std::string& anchor,
                     const std::vector<std::string>* remembered);

std::vector<json> parse_report_rows(std::string_view html, const std::vector<ColumnSpec>& columns,
                                    const std::string& skip_pattern, const std::string& anchor,
                                    const std::optional<std::vector<std::string>>& remembered);

}  // namespace quorin::crawler
