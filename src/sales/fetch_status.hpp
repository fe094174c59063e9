// Which periods count as fetched, kept in two files in the data folder:
//   fetch_status.json  {"2025-09": "2025-10-01T07:00:03.120Z", ...}, the record read back
//   fetch_periods.csv  the same list for people who open the folder (BOM, CRLF)
#pragma once
#include <filesystem>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"
#include "sales/periods.hpp"

namespace quorin::sales {

std::filesystem::path fetch_status_path();  // data_dir() / "fetch_status.json"
std::filesystem::path fetch_periods_path();  // data_dir() / "fetch_periods.csv"

// The keys of fetch_status.json when it holds a JSON object (an object without members
// gives an empty set); otherwise (missing, unreadable, not JSON, not an object) every
// non-empty period stored in `sales`. Never fails. `conn` is the Db connection, locked by
// the caller.
PeriodSet load_fetched_periods(core::Connection& conn);

// Records `period` with the current UTC time (a period already present keeps its first
// time) and rewrites both files whole. A status file that holds JSON other than an object
// is written back unchanged and nothing is recorded; one that does not parse is replaced.
// Creates the data folder when needed; every error is ignored. Markings from different
// threads are serialised; readers never see a half-written file.
void mark_period_fetched(const std::string& period);

// One CSV cell: quoted, with inner quotes doubled, when it holds a comma, a double quote
// or a line feed; otherwise unchanged.
std::string csv_escape_cell(const std::string& text);

// The status file's layout: two spaces per level, one member or element per line,
// "key": value, no trailing line break; {} and [] for empty containers.
std::string status_file_text(const json& value);
// The CSV file's bytes for a status value (header only when it is not an object).
std::string fetch_periods_csv_text(const json& value);

}  // namespace quorin::sales
