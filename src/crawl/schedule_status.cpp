#include "crawl/schedule_status.hpp"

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
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::string slot_text(const std::string& date, int hour, const char* fmt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, date.c_str(), hour);
    return buf;
}

}  // namespace

const char* const kRunHappenedSql =
    "(?2 = '' OR r.started_at IS NULL OR r.started_at NOT GLOB '[0-9]*' OR (r.started_at <= ?2 AND NOT EXISTS ("
    "SELECT 1 FROM crawl_runs s WHERE s.id > r.id AND s.started_at GLOB '[0-9]*' "
    "AND (s.started_at < r.started_at OR s.started_at > ?2))))";

bool scheduler_enabled() {
    const char* v = std::getenv("QUORIN_SCHEDULER");
    return !(v && std::string_view(v) == "off");
}

LocalNow schedule_now() { return schedule_now(core::clock()); }

LocalNow schedule_now(const core::Clock& clock) {
    LocalNow now;
    try {
        auto conn = core::Connection::open_memory();
        core::Stmt st(conn,
                      "SELECT date(?1, 'unixepoch', 'localtime'), "
                      "CAST(strftime('%H', ?1, 'unixepoch', 'localtime') AS INTEGER), "
                      "strftime('%Y-%m-%dT%H:%M:%S', ?1, 'unixepoch', 'localtime')");
        st.bind(1, now_seconds(clock));
        if (!st.step()) {
            now.date = core::today_local(clock);
            return now;
        }
        now.date = st.opt_text(0).value_or("");
        auto h = st.opt_int64(1);
        now.hour = (h && *h >= 0 && *h <= 23) ? static_cast<int>(*h) : 0;
        now.datetime = st.opt_text(2).value_or("");
    } catch (const std::exception&) {
        now = LocalNow{core::today_local(clock), 0, ""};
    }
    return now;
}

std::pair<std::optional<std::string>, std::string> next_run_time() {
    const std::pair<std::optional<std::string>, std::string> none{std::nullopt, ""};
    LocalNow now = schedule_now();
    if (now.datetime.size() < 10) return none;
    std::string date = now.datetime.substr(0, 10);
    int hour = now.hour;
    int slot = -1;
    for (int h : kSlotHours) {
        if (h > hour) {
            slot = h;
            break;
        }
    }
    if (slot < 0) {
        slot = kSlotHours[0];
        try {
            auto conn = core::Connection::open_memory();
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
    std::optional<std::string> out;
    core::unless_missing_table([&] {
        core::Stmt st(conn, std::string("SELECT run_date FROM crawl_runs r WHERE ") + kRunHappenedSql +
                                " ORDER BY id DESC LIMIT 1");
        st.bind(2, schedule_now().datetime);
        if (st.step()) out = st.opt_text(0);
    });
    return out;
}

json today_runs() {
    json out = json::array();
    auto conn = core::Connection::open(core::db_path());
    const LocalNow now = schedule_now();
    core::unless_missing_table([&] {
        core::Stmt st(conn, std::string("SELECT slot, triggered_by, status, started_at, finished_at FROM crawl_runs r "
                                        "WHERE run_date = ?1 AND ") +
                                kRunHappenedSql + " ORDER BY slot ASC");
        st.bind(1, now.date).bind(2, now.datetime);
        while (st.step()) {
            auto slot = st.opt_int64(0);
            if (!slot || *slot < std::numeric_limits<std::int32_t>::min() || *slot > std::numeric_limits<std::int32_t>::max())
                continue;
            auto by = st.opt_text(1), status = st.opt_text(2), started = st.opt_text(3), finished = st.opt_text(4);
            if (!by || !status || !started || !finished) continue;
            out.push_back(json{{"slot", *slot},
                               {"triggered_by", *by},
                               {"status", *status},
                               {"started_at", *started},
                               {"finished_at", *finished}});
        }
    });
    return out;
}

}  // namespace quorin::crawl
