/*
 * Works out the local time and which stored crawl runs count as having happened, and derives from
 * these the next slot, the last run's date and today's list. SQLite does the zone conversions, on
 * a throwaway in-memory connection for the clock and within the crawl_runs query for the history.
 * The instant read by schedule_now goes into runs_that_happened, which last_run_date and
 * today_runs both use, so they judge rows by the same rule.
 */
#include "crawl/schedule_status.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <limits>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"

namespace quorin::crawl {

namespace {

std::int64_t now_seconds(const core::Clock& clock = core::clock()) {
    // Floor division, so instants before 1970 still land in the right second.
    std::int64_t ms = clock.now_ms();
    // For -1500 ms this gives -(2499 / 1000) = -2, where plain division would give -1.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// The format must take a string and then an int, in that order, since snprintf cannot check it
// here.
std::string slot_text(const std::string& date, int hour, const char* fmt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, date.c_str(), hour);
    return buf;
}

}  // namespace

bool scheduler_enabled() {
    const char* v = std::getenv("QUORIN_SCHEDULER");
    // Only the exact text "off" disables; an unset variable, an empty one or "OFF" leaves the
    // scheduler on.
    return !(v && std::string_view(v) == "off");
}

LocalNow schedule_now() { return schedule_now(core::clock()); }

std::string LocalNow::stamp() const { return datetime.empty() ? std::string() : datetime + offset; }

LocalNow schedule_now(const core::Clock& clock) {
    LocalNow now;
    try {
        auto conn = core::Connection::open_memory();
        // The offset is the local wall-clock time read back as UTC, less the instant.
        core::Stmt st(conn,
                      "SELECT date(?1, 'unixepoch', 'localtime'), "
                      "CAST(strftime('%H', ?1, 'unixepoch', 'localtime') AS INTEGER), "
                      "strftime('%Y-%m-%dT%H:%M:%S', ?1, 'unixepoch', 'localtime'), "
                      "unixepoch(?1, 'unixepoch', 'localtime') - ?1");
        // The clock is read once and bound to every ?1, so date, hour, time and offset describe
        // the same second.
        const std::int64_t at = now_seconds(clock);
        st.bind(1, at);
        if (!st.step()) {
            now.date = core::today_local(clock);
            return now;
        }
        now.date = st.opt_text(0).value_or("");
        auto h = st.opt_int64(1);
        now.hour = (h && *h >= 0 && *h <= 23) ? static_cast<int>(*h) : 0;
        now.datetime = st.opt_text(2).value_or("");
        auto offset = st.opt_int64(3);
        // A zone offset is less than a day either way. Without a usable one the date and hour are
        // kept, but at stays unset and stamp() gives "".
        if (now.datetime.empty() || !offset || *offset <= -86400 || *offset >= 86400) {
            now.datetime.clear();
            return now;
        }
        // The sign is taken off before dividing: -12600 seconds become 210 minutes, written
        // "-03:30".
        const std::int64_t minutes = (*offset < 0 ? -*offset : *offset) / 60;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", *offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                      static_cast<int>(minutes % 60));
        now.offset = buf;
        // Set last, so an instant is present only together with a full time and offset.
        now.at = at;
    } catch (const std::exception&) {
        now = LocalNow{core::today_local(clock), 0, "", "", std::nullopt};
    }
    return now;
}

std::vector<RecordedRun> runs_that_happened(core::Connection& conn, const LocalNow& now) {
    struct Row {
        RecordedRun run;
        std::optional<std::int64_t> at;
    };
    std::vector<Row> rows;
    core::unless_missing_table([&] {
        // SQLite reads a start's offset ("+08:00", "-08:00") and gives its wall-clock time
        // in this zone; a start without one is read as UTC+8.
        core::Stmt st(conn,
                      "SELECT run_date, slot, triggered_by, status, started_at, finished_at, at, "
                      "strftime('%Y-%m-%dT%H:%M:%S', at, 'unixepoch', 'localtime'), "
                      "CASE WHEN length(finished_at) > 19 THEN strftime('%Y-%m-%dT%H:%M:%S', finished_at, 'localtime') END "
                      "FROM (SELECT *, CASE WHEN typeof(started_at) = 'text' AND started_at GLOB '[0-9]*' "
                      "THEN unixepoch(started_at) - CASE WHEN length(started_at) = 19 THEN ?1 ELSE 0 END END AS at "
                      "FROM crawl_runs) ORDER BY id");
        // A 19-character start carries no offset and SQLite takes it as UTC, so 21:00:00 less
        // eight hours becomes 13:00:00 UTC.
        st.bind(1, core::kPortalUtcOffsetSeconds);
        while (st.step()) {
            Row row{{st.opt_text(0), st.opt_int64(1), st.opt_text(2), st.opt_text(3), st.opt_text(4), st.opt_text(5)},
                    st.opt_int64(6)};
            const auto here = st.opt_text(7);
            RecordedRun& run = row.run;
            if (row.at && here && here->size() == 19 && run.started_at && run.started_at->size() > 19) {
                // A run stored as 2025-03-07T21:05:09+08:00 and read in a UTC zone started here at
                // 13:05:09, so it keeps that date but moves to slot 7. The loop needs kSlotHours
                // in ascending order, as the last match wins.
                if (*here != run.started_at->substr(0, 19)) {
                    run.date = here->substr(0, 10);
                    const int hour = (((*here)[11] - '0') * 10) + ((*here)[12] - '0');
                    run.slot = 0;
                    for (int h : kSlotHours)
                        if (h <= hour) run.slot = h;
                }
                run.started_at = here;
            }
            if (auto finished = st.opt_text(8)) run.finished_at = finished;
            rows.push_back(std::move(row));
        }
    });
    // From the latest row back: the earliest start recorded after each row, and whether
    // any row recorded after it starts later than now.
    std::vector<RecordedRun> out;
    std::optional<std::int64_t> earliest_later;
    bool later_ahead = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto& at = it->at;
        // Tested before the row's own start is added below, so a row is compared only with those
        // recorded after it. With starts 100, 500, 200 and now 600, 500 is dropped because 200
        // follows it, and the other two stay.
        const bool happened = !now.at || !at ||
                              (*at <= *now.at && !(earliest_later && *earliest_later < *at) && !later_ahead);
        // Dropped rows still count as evidence against earlier ones; rows without a readable start
        // do not.
        if (at) {
            if (!earliest_later || *at < *earliest_later) earliest_later = at;
            if (now.at && *at > *now.at) later_ahead = true;
        }
        if (happened) out.push_back(std::move(it->run));
    }
    // Restores id order, which last_run_date relies on when it takes the last element.
    std::reverse(out.begin(), out.end());
    return out;
}

std::pair<std::optional<std::string>, std::string> next_run_time() {
    const std::pair<std::optional<std::string>, std::string> none{std::nullopt, ""};
    LocalNow now = schedule_now();
    if (now.datetime.size() < 10) return none;
    std::string date = now.datetime.substr(0, 10);
    int hour = now.hour;
    int slot = -1;
    for (int h : kSlotHours) {
        // Strictly later: during the hour of 7 the next slot is already 21.
        if (h > hour) {
            slot = h;
            break;
        }
    }
    // From 21:00 on no slot is left today, so the first one of tomorrow is taken.
    if (slot < 0) {
        slot = kSlotHours[0];
        try {
            auto conn = core::Connection::open_memory();
            // The day is added after the conversion to local time, so it moves the calendar date
            // even where a clock change makes the day 23 or 25 hours long.
            core::Stmt st(conn, "SELECT date(?1, 'unixepoch', 'localtime', '+1 day')");
            st.bind(1, now_seconds());
            if (!st.step()) return none;
            auto tomorrow = st.opt_text(0);
            if (!tomorrow) return none;
            date = *tomorrow;
        } catch (const std::exception&) {
            return none;
        }
    }
    return {slot_text(date, slot, "%sT%02d:00:00"), slot_text(date, slot, "%s %02d:00")};
}

std::optional<std::string> last_run_date() {
    auto conn = core::Connection::open(core::db_path());
    const auto runs = runs_that_happened(conn, schedule_now());
    if (runs.empty()) return std::nullopt;
    return runs.back().date;
}

json today_runs() {
    json out = json::array();
    auto conn = core::Connection::open(core::db_path());
    const LocalNow now = schedule_now();
    auto runs = runs_that_happened(conn, now);
    // Stable, so runs of the same slot stay in recorded order. A missing slot sorts as 0 and is
    // skipped below.
    std::stable_sort(runs.begin(), runs.end(), [](const RecordedRun& a, const RecordedRun& b) {
        return a.slot.value_or(0) < b.slot.value_or(0);
    });
    for (const auto& run : runs) {
        // The date compared is the one runs_that_happened may have moved to this zone, not
        // necessarily the stored one.
        if (run.date != now.date || !run.slot || *run.slot < std::numeric_limits<std::int32_t>::min() ||
            *run.slot > std::numeric_limits<std::int32_t>::max())
            continue;
        if (!run.triggered_by || !run.status || !run.started_at || !run.finished_at) continue;
        out.push_back(json{{"slot", *run.slot},
                           {"triggered_by", *run.triggered_by},
                           {"status", *run.status},
                           {"started_at", *run.started_at},
                           {"finished_at", *run.finished_at}});
    }
    return out;
}

}  // namespace quorin::crawl
