// The local clock as the scheduler reads it, and the three read-only schedule queries
// behind the settings view's schedule panel. None of them fails: a failure gives an
// absent value, an empty text or an empty list. The status queries open connections of
// their own and never touch the shared Db.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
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
    std::string offset;    // the zone's offset from UTC at that instant, "+08:00" ("" when unread)
    std::optional<std::int64_t> at;  // seconds since the epoch; nothing when the clock could not be read
    // The time a run is stored with, so it keeps its meaning in another zone:
    // "2025-03-07T21:05:09+08:00"; "" when the clock could not be read.
    std::string stamp() const;
};

// Reads the local date, hour and time in one query on a fresh in-memory database, at the
// instant of the program's clock (core::clock()). A column that cannot be read gives
// empty text (the hour 0); when the query cannot run at all, the date is today_local(),
// the hour 0 and the time empty.
LocalNow schedule_now();
LocalNow schedule_now(const core::Clock& clock);

// A crawl_runs row as the machine's current zone sees it. A start stored with its offset
// that falls on another wall-clock time here (the folder was written in another zone) is
// a run of the local date it started on, standing for the latest slot at or before its
// local hour (0 before the first); otherwise the stored date and slot hold. Times stored
// with an offset are given as local "YYYY-MM-DDTHH:MM:SS"; others as stored.
struct RecordedRun {
    std::optional<std::string> date;
    std::optional<std::int64_t> slot;
    std::optional<std::string> triggered_by, status, started_at, finished_at;
};

// The crawl_runs rows that count as runs that happened by `now`, in the order recorded:
// a row's start (an instant; a start without an offset was written before starts carried
// one and is read as UTC+8) is not later than now, and no row recorded after it started
// earlier than it or later than now. A row recorded while the clock was ahead proves
// itself by one of the two once the clock is set back, so it never counts as today's run,
// however the real time then catches up. Rows whose start is no time ("now": the clock
// could not be read), or a `now` without an instant, are not judged. No table is no run;
// any other database failure is thrown.
std::vector<RecordedRun> runs_that_happened(core::Connection& conn, const LocalNow& now);

// The next slot: ("2025-03-07T21:00:00", "2025-03-07 21:00"), or (nullopt, "") when the
// clock or tomorrow's date cannot be read.
std::pair<std::optional<std::string>, std::string> next_run_time();

// The local date of the latest crawl_runs row (largest id) that counts as a run that
// happened (runs_that_happened, by the program's clock), if it is text. No table is no run; any other
// database failure is thrown.
std::optional<std::string> last_run_date();

// Today's crawl_runs rows that count as runs that happened (runs_that_happened), ordered by
// slot: objects with slot, triggered_by, status, started_at, finished_at (local times). Rows with a non-integer slot (or one outside 32 bits) or a
// non-text other column are left out. No table is no run; any other database failure is
// thrown: the runs read before it are not the day's runs.
json today_runs();

}  // namespace quorin::crawl
