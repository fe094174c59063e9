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
std::string period_end_portal(const std::string& period);

// The portal's time from which a read of `period` holds the month for good: "YYYY-MM-08
// 00:00:00" of the month after it; "" for a label that is not "year-month".
std::string period_settles_portal(const std::string& period);

// Whether a read of `period` begun at `written_at` (the portal's "YYYY-MM-DD HH:MM:SS") holds the
// month as the portal keeps it for good. The portal still posts a month's late bills and
// returns in the first week after it ends, so only a read begun on or after the 8th day of
// the following month settles it; false for a label that is not "year-month".
bool read_settles(const std::string& period, const std::string& written_at);

// Who reads a dealer's months: its register name (the key its history is stored under)
// and its portal account, as the dealer has them now.
struct Reader {
    std::string name, account;
    auto operator<=>(const Reader&) const = default;
};

// A dealer has read a period when the latest entry holding both its current name and its
// current account (renames carry the name along) is "ok" or "no_data" and was written
// after the period ended; a failed, missing or earlier entry means it has not. So an
// account moved to another dealer, swapped between two, or added again under another name
// has read nothing of the months its old dealer read. An older version's entries that
// could not be given a time fall back to the folder's old record (older_folder.hpp): such
// a period counts as read unless the dealer's entry is "fail".
class PeriodsRead {
public:
    bool has_read(const Reader& who, const std::string& period) const;
    // Whether the dealer worked on the period but has not read it after its end: it read
    // it before the month ended, or its latest attempt failed (at sign-in, on the page, or
    // when its lines could not be stored).
    bool read_again(const Reader& who, const std::string& period) const;
    // The periods `who` should read again, in order.
    PeriodSet to_read_again(const Reader& who) const;
    // Whether the automatic crawls read the period again though the dealer has read it
    // after its end: that read did not settle the month (read_settles), and it was not
    // made today, so the month is asked at most once a day until it settles. What counts
    // as read (has_read) does not change with it.
    bool unsettled(const Reader& who, const std::string& period) const;
    // The periods `who` has read but that have not settled, in order.
    PeriodSet to_settle(const Reader& who) const;
    // The periods every one of `readers` has read (none for no readers), in order.
    PeriodSet read_by_all(const std::vector<Reader>& readers) const;

private:
    friend PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind,
                                         const std::optional<core::YearMonth>& current, const std::string& now);
    friend PeriodsRead judge_periods_read(core::Connection& conn, const std::string& kind,
                                          const std::optional<core::YearMonth>& current, const std::string& now);
    friend PeriodsRead read_entries(core::Connection& conn, const std::string& kind,
                                    const std::optional<core::YearMonth>& current, const std::string& now, bool as_settled);
    struct Entry {
        std::string status;
        std::optional<std::string> written_at;
    };
    std::map<std::pair<Reader, std::string>, Entry> entries_;  // (reader, period)
    bool legacy_ = false;
    PeriodSet legacy_fetched_;
    std::string today_;  // the portal's date "YYYY-MM-DD" of the `now` the entries were read at
};

// Reads every entry of `kind` ("sale", "invoice"), after giving an older version's entries
// their time and account and future entries `now` (fetch_log_upgrade.hpp), by `current`,
// the portal's current month, and `now`, the portal's time (core::portal_now_datetime). `conn` is the Db connection,
// locked by the caller. A failing read throws DbError.
PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind,
                              const std::optional<core::YearMonth>& current, const std::string& now);

// The same judgement without writing a thing, for a reader that may not write (a view's
// read-only connection): an entry the upgrade has not yet given a time, an account or a
// time no later than `now` is judged as the upgrade would give them. A failing read throws
// DbError.
PeriodsRead judge_periods_read(core::Connection& conn, const std::string& kind,
                               const std::optional<core::YearMonth>& current, const std::string& now);

}  // namespace quorin::sales
