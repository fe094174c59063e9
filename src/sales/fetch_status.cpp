#include "sales/fetch_status.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::sales {
namespace fs = std::filesystem;

namespace {

// A crawl and a prefetch may mark periods at the same moment; one lock over the whole
// read-modify-write keeps either marking from being lost.
std::mutex& status_files_mutex() {
    static std::mutex m;
    return m;
}

// Nesting deeper than this is not a status file we wrote; refusing it keeps the
// (recursive) writer's stack bounded.
constexpr int kMaxDepth = 256;

// The status file's value, or nothing when it cannot be read, is not UTF-8 or not JSON.
std::optional<json> read_status_file() {
    std::string text;
    if (!core::read_data_file(fetch_status_path(), text, "sales")) return std::nullopt;
    if (!core::is_valid_utf8(text)) return std::nullopt;
    // A byte-order mark is not JSON white space.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
    return core::parse_json_bounded(text, kMaxDepth);
}

}  // namespace

fs::path fetch_status_path() { return core::data_dir() / "fetch_status.json"; }
fs::path fetch_periods_path() { return core::data_dir() / "fetch_periods.csv"; }

namespace {

// Every non-empty period stored in `sales`: the record of folders without a status file.
PeriodSet sales_periods(core::Connection& conn) {
    PeriodSet set;
    std::optional<core::Stmt> st;
    try {
        st.emplace(conn, "SELECT DISTINCT period FROM sales WHERE period IS NOT NULL AND period != ''");
    } catch (const core::DbError&) {
        return set;
    }
    try {
        while (st->step())
            if (auto p = st->opt_text(0)) set.insert(*p);
    } catch (const core::DbError&) {
        // Keep what was read.
    }
    return set;
}

// The status file's keys, or the periods of `sales` when there is no usable file.
PeriodSet recorded_periods(core::Connection& conn, bool rows_count) {
    PeriodSet set;
    if (auto value = read_status_file(); value && value->is_object()) {
        for (const auto& [key, _] : value->items()) set.insert(key);
        return set;
    }
    return rows_count ? sales_periods(conn) : set;
}

}  // namespace

bool fetch_log_predates_times(core::Connection& conn) {
    try {
        core::Stmt st(conn, "SELECT 1 FROM fetch_log WHERE written_at IS NULL LIMIT 1");
        return st.step();
    } catch (const core::DbError&) {
        // No such column: the log of an older version. No table at all: nothing to go by.
        try {
            core::Stmt any(conn, "SELECT 1 FROM fetch_log LIMIT 1");
            return any.step();
        } catch (const core::DbError&) {
            return false;
        }
    }
}

PeriodSet load_fetched_periods(core::Connection& conn) {
    // A folder of this version marks the periods itself; rows stored while some account kept
    // failing prove nothing about the others.
    return recorded_periods(conn, fetch_log_predates_times(conn));
}

std::string period_end_local(const std::string& period) {
    const auto dash = period.find('-');
    if (dash == std::string::npos || dash == 0) return "";
    auto year = core::parse_int(period.substr(0, dash));
    auto month = core::parse_int(period.substr(dash + 1));
    if (!year || !month || *year < 0 || *year > 9998 || *month < 1 || *month > 12) return "";
    std::int64_t y = *year, m = *month + 1;
    if (m == 13) {
        y += 1;
        m = 1;
    }
    std::string ys = std::to_string(y);
    while (ys.size() < 4) ys.insert(ys.begin(), '0');
    return ys + "-" + (m < 10 ? "0" : "") + std::to_string(m) + "-01 00:00:00";
}

bool PeriodsRead::has_read(const std::string& customer, const std::string& period) const {
    auto it = entries_.find({customer, period});
    if (it != entries_.end() && it->second.written_at) {
        const std::string end = period_end_local(period);
        const bool read = it->second.status == "ok" || it->second.status == "no_data";
        return read && !end.empty() && *it->second.written_at >= end;
    }
    if (!legacy_) return false;
    if (it != entries_.end() && it->second.status == "fail") return false;
    return legacy_fetched_.count(period) != 0;
}

void settle_untimed_entries(core::Connection& conn) {
    if (!fetch_log_predates_times(conn)) return;
    const PeriodSet record = recorded_periods(conn, true);
    try {
        std::vector<std::pair<std::int64_t, std::string>> times;
        {
            core::Stmt st(conn, "SELECT id, period, kind, status FROM fetch_log WHERE written_at IS NULL");
            while (st.step()) {
                const std::string period = st.opt_text(1).value_or(""), kind = st.opt_text(2).value_or(""),
                                  status = st.opt_text(3).value_or("");
                const bool read = kind == "sale" && (status == "ok" || status == "no_data") && record.count(period);
                times.emplace_back(st.int64(0), read ? period_end_local(period) : std::string());
            }
        }
        core::Tx tx(conn);
        for (const auto& [id, at] : times) {
            core::Stmt up(conn, "UPDATE fetch_log SET written_at = ?1 WHERE id = ?2");
            up.bind(1, at).bind(2, id);
            up.run();
        }
        tx.commit();
    } catch (const core::DbError&) {
        // A log that cannot take the times is judged by the old record as it stands.
    }
}

PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind) {
    settle_untimed_entries(conn);
    PeriodsRead out;
    out.legacy_ = fetch_log_predates_times(conn);
    if (out.legacy_) out.legacy_fetched_ = recorded_periods(conn, true);
    auto read_rows = [&](const char* sql, bool timed) {
        try {
            core::Stmt st(conn, sql);
            st.bind(1, kind);
            // In id order, so the latest entry of a period and customer wins.
            while (st.step()) {
                auto customer = st.opt_text(0), period = st.opt_text(1);
                if (!customer || !period) continue;
                PeriodsRead::Entry e{st.opt_text(2).value_or(""), timed ? st.opt_text(3) : std::nullopt};
                out.entries_[{*customer, *period}] = std::move(e);
            }
            return true;
        } catch (const core::DbError&) {
            return false;
        }
    };
    if (!read_rows("SELECT customer, period, status, written_at FROM fetch_log WHERE kind = ?1 ORDER BY id", true))
        read_rows("SELECT customer, period, status FROM fetch_log WHERE kind = ?1 ORDER BY id", false);
    return out;
}

std::string csv_escape_cell(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string status_file_text(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string fetch_periods_csv_text(const json& value) {
    std::string out = "\xEF\xBB\xBF";
    out += csv_escape_cell("期间") + "," + csv_escape_cell("首次抓取时间") + "," + csv_escape_cell("是否已抓取");
    if (value.is_object()) {
        // The object's own order is ascending byte order of the keys.
        for (const auto& [key, time] : value.items()) {
            out += "\r\n";
            out += csv_escape_cell(key);
            out += ",";
            out += csv_escape_cell(core::text_or_empty(time));
            out += ",已抓取";
        }
    }
    return out;
}

void mark_period_fetched(const std::string& period) {
    std::lock_guard<std::mutex> guard(status_files_mutex());
    if (!core::ensure_private_dir(core::data_dir())) return;
    json value = read_status_file().value_or(json::object());
    if (value.is_object() && !value.contains(period)) {
        const std::int64_t now = std::max<std::int64_t>(0, core::clock().now_ms());
        value[period] = core::utc_iso_ms(now);
    }
    core::atomic_write(fetch_status_path(), status_file_text(value));
    core::atomic_write(fetch_periods_path(), fetch_periods_csv_text(value));
}

}  // namespace quorin::sales
