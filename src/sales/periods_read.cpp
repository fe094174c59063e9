#include "sales/periods_read.hpp"

#include "core/clock.hpp"
#include "core/schema.hpp"
#include "sales/fetch_log_upgrade.hpp"
#include "sales/older_folder.hpp"

namespace quorin::sales {

std::string period_end_local(const std::string& period) {
    auto month = core::parse_period_label(period);
    auto after = month ? core::next_month(*month) : std::nullopt;
    return after ? core::month_start_local(*after) : "";
}

bool PeriodsRead::has_read(const std::string& account, const std::string& period) const {
    auto it = entries_.find({account, period});
    if (it != entries_.end() && it->second.written_at) {
        const std::string end = period_end_local(period);
        const bool read = it->second.status == "ok" || it->second.status == "no_data";
        return read && !end.empty() && *it->second.written_at >= end;
    }
    if (!legacy_) return false;
    if (it != entries_.end() && it->second.status == "fail") return false;
    return legacy_fetched_.count(period) != 0;
}

bool PeriodsRead::read_again(const std::string& account, const std::string& period) const {
    return entries_.count({account, period}) != 0 && !period_end_local(period).empty() && !has_read(account, period);
}

PeriodSet PeriodsRead::to_read_again(const std::string& account) const {
    PeriodSet out;
    for (auto it = entries_.lower_bound({account, ""}); it != entries_.end() && it->first.first == account; ++it)
        if (read_again(account, it->first.second)) out.insert(it->first.second);
    return out;
}

PeriodSet PeriodsRead::read_by_all(const std::vector<std::string>& accounts) const {
    PeriodSet out;
    if (accounts.empty()) return out;
    PeriodSet candidates = legacy_ ? legacy_fetched_ : PeriodSet{};
    for (const auto& [key, _] : entries_) candidates.insert(key.second);
    for (const auto& period : candidates) {
        bool all = true;
        for (const auto& a : accounts)
            if (!(all = has_read(a, period))) break;
        if (all) out.insert(period);
    }
    return out;
}

PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind,
                              const std::optional<core::YearMonth>& current, const std::string& now) {
    settle_untimed_entries(conn, current);
    settle_unowned_entries(conn);
    settle_future_entries(conn, now);
    PeriodsRead out;
    out.legacy_ = fetch_log_predates_times(conn);
    if (out.legacy_) out.legacy_fetched_ = older_folder_record(conn);
    // Only a log that truly lacks the time column is read without it; any other failure (a
    // damaged page half-way) is thrown, never taken for a log without entries.
    const bool timed = core::has_column(conn, "fetch_log", "written_at");
    try {
        core::Stmt st(conn, timed ? "SELECT account, period, status, written_at FROM fetch_log WHERE kind = ?1 ORDER BY id"
                                  : "SELECT account, period, status FROM fetch_log WHERE kind = ?1 ORDER BY id");
        st.bind(1, kind);
        // In id order, so the latest entry of a period and account wins.
        while (st.step()) {
            auto account = st.opt_text(0), period = st.opt_text(1);
            if (!account || account->empty() || !period) continue;
            // Times are compared in the portal's calendar whatever offset they were stored with.
            std::optional<std::string> at = timed ? st.opt_text(3) : std::nullopt;
            if (at) at = core::portal_time_of(*at).value_or("");
            PeriodsRead::Entry e{st.opt_text(2).value_or(""), std::move(at)};
            out.entries_[{*account, *period}] = std::move(e);
        }
    } catch (const core::DbError& e) {
        if (!core::is_missing_table(e)) throw;
    }
    return out;
}

}  // namespace quorin::sales
