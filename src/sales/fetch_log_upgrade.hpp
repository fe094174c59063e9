// The one-time upgrade of an older version's fetch log: its entries get the time of
// writing and the account they lack, once, so from then on every entry is judged the same
// way (periods_read.hpp) whatever the status files say; and the repair of entries a clock
// that was ahead stamped in the future.
#pragma once
#include <optional>

#include "core/db.hpp"
#include "core/period.hpp"

namespace quorin::sales {

// Gives every fetch-log entry without a time one, in one transaction: an entry of a month
// that ended before the previous month (by `current`, the portal's current month) gets the
// 8th of the month after it, so it counts as read after its end, and settled, when its
// status says it was read; an
// entry of the previous or the current month (or a later one) gets the month's start, so
// those two months are read once more, as the older version read them before they ended.
// So does a `no_data` entry of any month: older versions wrote it when the page failed.
// An entry whose period is no month gets an empty time: never read after an end.
// Nothing happens in a folder of this version or without a current month; a failure is
// logged ("[app] ") and leaves the entries as they are (the older folder's record keeps
// being used).
void settle_untimed_entries(core::Connection& conn, const std::optional<core::YearMonth>& current);

// The time settle_untimed_entries gives an untimed entry of `period` with `status`, by the
// month before the current one: what a reader that may not write judges such an entry by.
std::string untimed_entry_time(const std::string& period, const std::string& status, const core::YearMonth& previous);

// Gives every fetch-log entry without an account one, once: the account registered under
// the entry's customer name then (empty when no row holds the name), so what such an
// entry records counts for that account alone. A name several accounts share (an older
// folder may hold one) gives each of them a copy of the entry. In one transaction; a
// failure is logged and leaves the entries as they are (they count for no account).
void settle_unowned_entries(core::Connection& conn);

// Entries written later than `now` (the portal's "YYYY-MM-DD HH:MM:SS") were written while
// the clock was ahead: they are given `now`, so a month they say was read after its end is
// read once more when it truly ends. Times are compared as instants, whatever offset they
// were stored with (none: the portal's), so opening the folder in another zone rewrites
// nothing. Nothing happens for an empty `now`; a failure throws DbError, for the caller
// to report, as the read that follows would.
void settle_future_entries(core::Connection& conn, const std::string& now);

}  // namespace quorin::sales
