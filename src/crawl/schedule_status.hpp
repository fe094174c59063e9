// The local clock as the scheduler reads it, and the three read-only schedule queries
// behind the settings view's schedule panel. None of them fails: a failure gives an
// absent value, an empty text or an empty list. The status queries open connections of
// their own and never touch the shared Db.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorin::crawl {

// The two daily slot hours, in order.
inline constexpr int kSlotHours[] = {7, 21};

// Whether the program crawls by itself: QUORIN_SCHEDULER=off says it never does.
bool scheduler_enabled();

struct LocalNow {
    std::string date;      // "2025-03-07"
    int hour = 0;          // 0..23
    std::string datetime;  // "2025-03-07T21:05:09"
};

// Reads the local date, hour and time in one query on a fresh in-memory database, at the
// instant of the program's clock (core::clock()). A column that cannot be read gives
// empty text (the hour 0); when the query cannot run at all, the date is today_local(),
// the hour 0 and the time empty.
LocalNow schedule_now();
LocalNow schedule_now(const core::Clock& clock);

// The condition under which a crawl_runs row (alias `r`) counts as a run that happened: its
// start is not later than ?2 (the local time "YYYY-MM-DDTHH:MM:SS"), and no row recorded
// after it started earlier than it or later than ?2. A row recorded while the clock was
// ahead proves itself by one of the two once the clock is set back, so it never counts as
// today's run, however the real time then catches up. Rows whose start is no time
// ("now": the clock could not be read), or an empty ?2, are not judged.
extern const char* const kRunHappenedSql;

// The next slot: ("2025-03-07T21:00:00", "2025-03-07 21:00"), or (nullopt, "") when the
// clock or tomorrow's date cannot be read.
std::pair<std::optional<std::string>, std::string> next_run_time();

// The run_date of the latest crawl_runs row (largest id) that counts as a run that happened
// (kRunHappenedSql, by the program's clock), if it is text. No table is no run; any other
// database failure is thrown.
std::optional<std::string> last_run_date();

// Today's crawl_runs rows that count as runs that happened, ordered by slot: objects with slot, triggered_by, status,
// started_at, finished_at. Rows with a non-integer slot (or one outside 32 bits) or a
// non-text other column are left out. No table is no run; any other database failure is
// thrown: the runs read before it are not the day's runs.
json today_runs();

}  // namespace quorin::crawl
