// Telling a data folder that an older version wrote: its fetch-log entries carry no time
// of writing, and what it counted as fetched is the status file, or without one, every
// period that has sales rows. Only such a folder is judged by that old record.
#pragma once
#include "core/db.hpp"
#include "sales/periods.hpp"

namespace quorin::sales {

// Whether the fetch log holds entries written before entries carried their time (or the
// log has no column for it). `conn` is the Db connection, locked by the caller.
bool fetch_log_predates_times(core::Connection& conn);

// The old record: the status file's keys, or every non-empty period of `sales` when there
// is no usable status file.
PeriodSet older_folder_record(core::Connection& conn);

}  // namespace quorin::sales
