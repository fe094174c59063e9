// Which periods count as fetched, kept in two files in the data folder:
//   fetch_status.json  {"2025-09": "2025-10-01T07:00:03.120Z", ...}, the record read back
//   fetch_periods.csv  the same list for people who open the folder (BOM, CRLF)
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "sales/periods.hpp"

namespace quorin::sales {

std::filesystem::path fetch_status_path();  // data_dir() / "fetch_status.json"
std::filesystem::path fetch_periods_path();  // data_dir() / "fetch_periods.csv"

// The periods every account has read after they ended: the keys of fetch_status.json when
// it holds a JSON object (an object without members gives an empty set). Otherwise
// (missing, unreadable, not JSON, not an object) every non-empty period stored in `sales`,
// but only for a data folder whose fetch log an older version wrote (see
// fetch_log_predates_times); a folder of this version that has not marked a period yet has
// none. For views and replies: a crawl judges each account by PeriodsRead. Never fails.
// `conn` is the Db connection, locked by the caller.
PeriodSet load_fetched_periods(core::Connection& conn);

// Whether the fetch log holds entries of an older version, written before entries carried
// their time (or the log has no column for it).
bool fetch_log_predates_times(core::Connection& conn);

// The local time at which a period is over: "YYYY-MM-01 00:00:00" of the month after it
// (the year zero-padded to four digits); "" for a label that is not "year-month".
std::string period_end_local(const std::string& period);

// Which periods each account has read, judged from its own fetch-log entries of one kind.
// An account has read a period when its entry is "ok" or "no_data" and was written after
// the period ended; a failed, missing or earlier entry means it has not. Entries of an
// older version that could not be settled (no time) fall back to the folder's old record
// (load_fetched_periods): such a period counts as read unless the account's entry is "fail".
class PeriodsRead {
public:
    bool has_read(const std::string& customer, const std::string& period) const;

private:
    friend PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind);
    struct Entry {
        std::string status;
        std::optional<std::string> written_at;
    };
    std::map<std::pair<std::string, std::string>, Entry> entries_;  // (customer, period)
    bool legacy_ = false;
    PeriodSet legacy_fetched_;
};

// Reads every entry of `kind`, after settling an older version's entries (below).
PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind);

// Gives an older version's fetch-log entries a time once, so they are judged like this
// version's from then on, whatever the status files become: an "ok" or "no_data" sales
// entry of a period the folder's old record counts as fetched gets the period's end (read
// after it ended), every other one an empty time (not read after it ended). Nothing
// happens in a folder of this version; a failure leaves the entries as they are.
void settle_untimed_entries(core::Connection& conn);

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
