// What each account has read, from its own fetch-log entries of one kind: a crawl asks an
// account only for the months it has not read, and the views' marks (fetch_status.hpp) are
// the months every present account has read. Not to be mistaken for those marks: a month
// one dealer read is "read by this account" long before it is "fetched" for the views.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/period.hpp"
#include "sales/periods.hpp"

namespace quorin::sales {

// The portal's time at which a period is over: "YYYY-MM-01 00:00:00" of the month after it
// (the year zero-padded to four digits); "" for a label that is not "year-month".
std::string period_end_local(const std::string& period);

// An account has read a period when its own latest entry (the entry of the account that
// read it, whatever name the dealer had) is "ok" or "no_data" and was written after the
// period ended; a failed, missing or earlier entry means it has not. An older version's
// entries that could not be given a time fall back to the folder's old record
// (older_folder.hpp): such a period counts as read unless the account's entry is "fail".
class PeriodsRead {
public:
    bool has_read(const std::string& account, const std::string& period) const;
    // Whether the account worked on the period but has not read it after its end: it read
    // it before the month ended, or its latest attempt failed (at sign-in, on the page, or
    // when its lines could not be stored).
    bool read_again(const std::string& account, const std::string& period) const;
    // The periods `account` should read again, in order.
    PeriodSet to_read_again(const std::string& account) const;
    // The periods every one of `accounts` has read (none for no accounts), in order.
    PeriodSet read_by_all(const std::vector<std::string>& accounts) const;

private:
    friend PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind,
                                         const std::optional<core::YearMonth>& current, const std::string& now);
    struct Entry {
        std::string status;
        std::optional<std::string> written_at;
    };
    std::map<std::pair<std::string, std::string>, Entry> entries_;  // (account, period)
    bool legacy_ = false;
    PeriodSet legacy_fetched_;
};

// Reads every entry of `kind` ("sale", "invoice"), after giving an older version's entries
// their time and account and future entries `now` (fetch_log_upgrade.hpp), by `current`,
// the portal's current month, and `now`, the portal's time (core::portal_now_datetime). `conn` is the Db connection,
// locked by the caller. A failing read throws DbError.
PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind,
                              const std::optional<core::YearMonth>& current, const std::string& now);

}  // namespace quorin::sales
