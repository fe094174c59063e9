#include "sales/fetch_log_upgrade.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "sales/older_folder.hpp"
#include "sales/periods_read.hpp"

namespace quorin::sales {

std::string untimed_entry_time(const std::string& period, const std::string& status, const core::YearMonth& previous) {
    auto month = core::parse_period_label(period);
    if (!month) return "";
    auto after = core::next_month(*month);
    if (!after) return "";
    const std::string end = core::month_start_portal(*after);
    // Ended before the previous month began: the older version read it after its end, and
    // the month has long settled (a time before the 8th would have the crawls read every
    // month of the older log once more) -- unless it said `no_data`, which older versions
    // also wrote when the page failed: that month is asked once more.
    if (end <= core::month_start_portal(previous) && status != "no_data") return period_settles_portal(period);
    return core::month_start_portal(*month);
}

void settle_untimed_entries(core::Connection& conn, const std::optional<core::YearMonth>& current) {
    if (!current || !fetch_log_predates_times(conn)) return;
    auto previous = core::previous_month(*current);
    if (!previous) return;
    try {
        std::vector<std::pair<std::int64_t, std::string>> times;
        {
            core::Stmt st(conn, "SELECT id, period, status FROM fetch_log WHERE written_at IS NULL");
            while (st.step())
                times.emplace_back(st.int64(0),
                                   untimed_entry_time(st.opt_text(1).value_or(""), st.opt_text(2).value_or(""), *previous));
        }
        core::Tx tx(conn);
        core::Stmt up(conn, "UPDATE fetch_log SET written_at = ?1 WHERE id = ?2");
        for (const auto& [id, at] : times) {
            up.reset();
            up.bind(1, at).bind(2, id);
            up.run();
        }
        tx.commit();
    } catch (const core::DbError& e) {
        // A log that cannot take the times is judged by the old record as it stands.
        core::log_line("app", std::string("抓取记录补写时间失败: ") + e.what());
    }
}

void settle_unowned_entries(core::Connection& conn) {
    try {
        {
            core::Stmt any(conn, "SELECT 1 FROM fetch_log WHERE account IS NULL LIMIT 1");
            if (!any.step()) return;  // given once, long ago: nothing to write
        }
        core::Tx tx(conn);
        // A name several accounts share (an older folder may hold it): each of them keeps a
        // copy of the entry, so what the older version read counts for every one of them
        // and no account's entry replaces another's.
        conn.exec(
            "CREATE TEMP TABLE IF NOT EXISTS shared_name_readers AS SELECT DISTINCT name, account FROM customers WHERE 0;"
            "DELETE FROM temp.shared_name_readers;"
            "INSERT INTO temp.shared_name_readers SELECT DISTINCT name, account FROM customers "
            "WHERE account IS NOT NULL AND account != '' AND name IN (SELECT name FROM customers "
            "WHERE account IS NOT NULL AND account != '' GROUP BY name HAVING COUNT(DISTINCT account) > 1);"
            "INSERT INTO fetch_log (period, customer, kind, status, reason, written_at, account) "
            "SELECT f.period, f.customer, f.kind, f.status, f.reason, f.written_at, r.account FROM fetch_log f "
            "JOIN temp.shared_name_readers r ON r.name = f.customer WHERE f.account IS NULL ORDER BY f.id, r.account;"
            "DELETE FROM fetch_log WHERE account IS NULL AND customer IN (SELECT name FROM temp.shared_name_readers);"
            "DROP TABLE temp.shared_name_readers;"
            "UPDATE fetch_log SET account = COALESCE((SELECT MIN(c.account) FROM customers c "
            "WHERE c.name = fetch_log.customer AND c.account IS NOT NULL AND c.account != ''), '') "
            "WHERE account IS NULL");
        tx.commit();
    } catch (const core::DbError& e) {
        core::log_line("app", std::string("抓取记录补写账号失败: ") + e.what());
    }
}

void settle_future_entries(core::Connection& conn, const std::string& now) {
    if (now.empty()) return;
    // Compared as instants: a folder written in another zone, or opened in one, keeps its
    // times; only one that is still ahead of now (a clock set back) is brought to now.
    std::vector<std::int64_t> ahead;
    {
        core::Stmt st(conn, "SELECT id, written_at FROM fetch_log WHERE written_at IS NOT NULL AND written_at != ''");
        while (st.step()) {
            auto at = core::portal_time_of(st.opt_text(1).value_or(""));
            if (at && *at > now) ahead.push_back(st.int64(0));
        }
    }
    if (ahead.empty()) return;
    core::Savepoint sp(conn, "settle_future_entries");
    core::Stmt up(conn, "UPDATE fetch_log SET written_at = ?1 WHERE id = ?2");
    for (std::int64_t id : ahead) {
        up.reset();
        up.bind(1, now + core::kPortalUtcOffsetText).bind(2, id);
        up.run();
    }
    sp.release();
}

}  // namespace quorin::sales
