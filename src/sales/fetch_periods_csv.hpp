// fetch_periods.csv: the status file's periods as a table for people who open the data
// folder (UTF-8 byte order mark, CRLF between lines, no line break after the last).
#pragma once
#include <string>

#include "core/json.hpp"

namespace quorin::sales {

// One CSV cell: quoted, with inner quotes doubled, when it holds a comma, a double quote
// or a line feed; otherwise unchanged.
std::string csv_escape_cell(const std::string& text);

// The CSV file's bytes for a status value (header only when it is not an object).
std::string fetch_periods_csv_text(const json& value);

}  // namespace quorin::sales
