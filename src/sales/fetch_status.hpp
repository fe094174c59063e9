// The status files for the views: which periods count as fetched, kept in the data folder
//   fetch_status.json  {"2025-09": "2025-10-01T07:00:03.120Z", ...}, the record read back
//   fetch_periods.csv  the same list for people who open the folder (fetch_periods_csv.hpp)
// A period here means "every account read it after it ended", as the views and the crawl
// replies show it; whether one account still has to read a month is periods_read.hpp's.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"
#include "sales/periods.hpp"

namespace quorin::sales {

std::filesystem::path fetch_status_path();  // data_dir() / "fetch_status.json"
std::filesystem::path fetch_periods_path();  // data_dir() / "fetch_periods.csv"

// The keys of fetch_status.json when it holds a JSON object (none for an object without
// members); nothing when the file is missing, unreadable, not JSON or not an object.
std::optional<PeriodSet> status_file_periods();

// The periods every account has read after they ended: the status file's keys. Without a
// usable file, every non-empty period stored in `sales`, but only for a data folder an
// older version wrote (older_folder.hpp); a folder of this version that has not marked a
// period yet has none. Never fails. `conn` is the Db connection, locked by the caller.
PeriodSet load_fetched_periods(core::Connection& conn);

// Records `period` with the current UTC time (a period already present keeps its first
// time) and rewrites both files whole. A status file that holds JSON other than an object
// is written back unchanged and nothing is recorded; one that does not parse is replaced.
// Creates the data folder when needed. A file that cannot be written is logged and its
// failure answered as a Chinese sentence naming it, the system's words after it. The two
// files never disagree: when fetch_status.json cannot be written both keep what they
// held; when only fetch_periods.csv cannot, the old table is removed. Markings from
// different threads are serialised; readers never see a half-written file.
std::optional<std::string> mark_period_fetched(const std::string& period);

// Makes the marked periods exactly `periods`: a period still marked keeps its first time,
// a new one gets the current UTC time, the others are no longer marked. Rewrites both
// files as mark_period_fetched does, and likewise leaves a file of JSON other than an
// object unchanged; a failure is logged and answered likewise.
std::optional<std::string> set_fetched_periods(const PeriodSet& periods);

// The status file's layout: two spaces per level, one member or element per line,
// "key": value, no trailing line break; {} and [] for empty containers.
std::string status_file_text(const json& value);

}  // namespace quorin::sales
