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
    if (!core::read_file(fetch_status_path(), text)) return std::nullopt;
    if (!core::is_valid_utf8(text)) return std::nullopt;
    // A byte-order mark is not JSON white space.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
    return core::parse_json_bounded(text, kMaxDepth);
}

}  // namespace

fs::path fetch_status_path() { return core::data_dir() / "fetch_status.json"; }
fs::path fetch_periods_path() { return core::data_dir() / "fetch_periods.csv"; }

PeriodSet load_fetched_periods(core::Connection& conn) {
    PeriodSet set;
    if (auto value = read_status_file(); value && value->is_object()) {
        for (const auto& [key, _] : value->items()) set.insert(key);
        return set;
    }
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
