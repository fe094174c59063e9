#include "sales/fetch_status.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/period.hpp"
#include "core/text.hpp"
#include "sales/fetch_periods_csv.hpp"
#include "sales/older_folder.hpp"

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
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    return core::parse_json_bounded(text, kMaxDepth);
}

}  // namespace

fs::path fetch_status_path() { return core::data_dir() / "fetch_status.json"; }
fs::path fetch_periods_path() { return core::data_dir() / "fetch_periods.csv"; }

std::optional<PeriodSet> status_file_periods() {
    auto value = read_status_file();
    if (!value || !value->is_object()) return std::nullopt;
    PeriodSet set;
    for (const auto& [key, _] : value->items()) set.insert(key);
    return set;
}

PeriodSet load_fetched_periods(core::Connection& conn) {
    // A folder of this version marks the periods itself; rows stored while some account kept
    // failing prove nothing about the others.
    if (auto marked = status_file_periods()) return *marked;
    return fetch_log_predates_times(conn) ? older_folder_record(conn) : PeriodSet{};
}

std::string status_file_text(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// Reads the status file, lets `change` edit its object (a file of other JSON is kept as it
// is) and rewrites both files, under the one lock. Answers, and logs, why they could not be
// written, naming the file: when the record cannot be written both keep what they held;
// when only the table cannot, the old table is removed.
std::optional<std::string> rewrite_status_files(const std::function<void(json&)>& change, const std::string& what) {
    std::lock_guard<std::mutex> guard(status_files_mutex());
    auto failed = [&](const std::string& why) {
        std::string text = "抓取记录未能写入" + what + "：" + why;
        core::log_line("app", text);
        return std::optional<std::string>(text);
    };
    if (!core::ensure_private_dir(core::data_dir())) return failed("无法创建数据文件夹");
    auto read = read_status_file();
    json value = read.value_or(json::object());
    if (value.is_object()) change(value);
    // Nothing marked and no file yet: none is made.
    if (!read && value.empty() && !std::filesystem::exists(fetch_status_path())) return std::nullopt;
    // Both files come from `value`: the table never lists other periods than the record.
    std::string error;
    if (!core::atomic_write(fetch_status_path(), status_file_text(value), &error))
        return failed("fetch_status.json 写入失败（" + error + "），两个文件保持原样");
    if (!core::atomic_write(fetch_periods_path(), fetch_periods_csv_text(value), &error)) {
        // The record moved on without the table: a table left behind would list other
        // periods than the record, so it goes (a removal needs no room on the disk) until
        // the next marking writes it again.
        std::error_code gone;
        fs::remove(fetch_periods_path(), gone);
        const bool removed = !gone;
        return failed("fetch_periods.csv 写入失败（" + error + "），" +
                      (removed ? "旧的 fetch_periods.csv 已删除，下次抓取时重写"
                               : "旧的 fetch_periods.csv 未能删除，其中的期间可能与 fetch_status.json 不一致"));
    }
    return std::nullopt;
}

std::string now_utc_text() { return core::utc_iso_ms(std::max<std::int64_t>(0, core::clock().now_ms())); }

}  // namespace

std::optional<std::string> mark_period_fetched(const std::string& period) {
    return rewrite_status_files(
        [&](json& value) {
            if (!value.contains(period)) value[period] = now_utc_text();
        },
        "（" + period + "）");
}

std::optional<std::string> set_fetched_periods(const PeriodSet& periods) {
    return rewrite_status_files([&](json& value) {
        json kept = json::object();
        for (const auto& period : periods) {
            auto it = value.find(period);
            kept[period] = it != value.end() ? *it : json(now_utc_text());
        }
        value = std::move(kept);
    }, "");
}

}  // namespace quorin::sales
