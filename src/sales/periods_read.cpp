#include "sales/periods_read.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/schema.hpp"
#include "sales/fetch_log.hpp"
#include "sales/fetch_log_upgrade.hpp"
#include "sales/older_folder.hpp"

namespace quorin::sales {

namespace {

// The portal posts a month's late bills and returns until this day of the month after it.
constexpr int kSettlesOnDay = 8;

std::optional<core::YearMonth> month_after(const std::string& period) {
    auto month = core::parse_period_label(period);
    return month ? core::next_month(*month) : std::nullopt;
}

}  // namespace

std::string period_end_portal(const std::string& period) {
    auto after = month_after(period);
    return after ? core::month_start_portal(*after) : "";
}

std::string period_settles_portal(const std::string& period) {
    auto after = month_after(period);
    return after ? core::day_start_portal(*after, kSettlesOnDay) : "";
}

bool read_settles(const std::string& period, const std::string& written_at) {
    const std::string settles = period_settles_portal(period);
    return !settles.empty() && written_at >= settles;
}

bool PeriodsRead::has_read(const Reader& who, const std::string& period) const {
    auto it = entries_.find({who, period});
    if (it != entries_.end() && it->second.written_at) {
        const std::string end = period_end_portal(period);
        const bool read = it->second.status == "ok" || it->second.status == "no_data";
        return read && !end.empty() && *it->second.written_at >= end;
    }
    if (!legacy_) return false;
    if (it != entries_.end() && it->second.status == "fail") return false;
    return legacy_fetched_.count(period) != 0;
}

bool PeriodsRead::read_again(const Reader& who, const std::string& period) const {
    return entries_.count({who, period}) != 0 && !period_end_portal(period).empty() && !has_read(who, period);
}

PeriodSet PeriodsRead::to_read_again(const Reader& who) const {
    PeriodSet out;
    for (auto it = entries_.lower_bound({who, ""}); it != entries_.end() && it->first.first == who; ++it)
        if (read_again(who, it->first.second)) out.insert(it->first.second);
    return out;
}

bool PeriodsRead::unsettled(const Reader& who, const std::string& period) const {
    auto it = entries_.find({who, period});
    if (it == entries_.end() || !it->second.written_at || !has_read(who, period)) return false;
    const std::string& at = *it->second.written_at;
    const bool read_today = !today_.empty() && at.compare(0, today_.size(), today_) == 0;
    return !read_settles(period, at) && !read_today;
}

PeriodSet PeriodsRead::to_settle(const Reader& who) const {
    PeriodSet out;
    for (auto it = entries_.lower_bound({who, ""}); it != entries_.end() && it->first.first == who; ++it)
        if (unsettled(who, it->first.second)) out.insert(it->first.second);
    return out;
}

PeriodSet PeriodsRead::read_by_all(const std::vector<Reader>& readers) const {
    PeriodSet out;
    if (readers.empty()) return out;
    PeriodSet candidates = legacy_ ? legacy_fetched_ : PeriodSet{};
    for (const auto& [key, _] : entries_) candidates.insert(key.second);
    for (const auto& period : candidates) {
        bool all = true;
        for (const auto& who : readers)
            if (!(all = has_read(who, period))) break;
        if (all) out.insert(period);
    }
    return out;
}

// The entries of `kind` in id order, the latest of a period, name and account winning.
// `as_settled`: the entries are judged as settle_untimed_entries, settle_unowned_entries and
// settle_future_entries would leave them, which have not run (or could not write).
PeriodsRead read_entries(core::Connection& conn, const std::string& kind, const std::optional<core::YearMonth>& current,
                         const std::string& now, bool as_settled) {
    PeriodsRead out;
    out.today_ = now.substr(0, std::min<std::size_t>(now.size(), 10));
    // Only a log that truly lacks the time column is read without it; any other failure (a
    // damaged page half-way) is thrown, never taken for a log without entries.
    const bool timed = core::has_column(conn, "fetch_log", "written_at");
    out.legacy_ = as_settled ? !timed && fetch_log_predates_times(conn) : fetch_log_predates_times(conn);
    if (out.legacy_) out.legacy_fetched_ = older_folder_record(conn);
    const auto previous = current ? core::previous_month(*current) : std::nullopt;
    // An entry that names no account counts for each account registered under its name.
    std::map<std::string, std::vector<std::string>> accounts;
    if (as_settled)
        core::unless_missing_table([&] {
            core::Stmt st(conn, "SELECT DISTINCT name, account FROM customers WHERE account IS NOT NULL AND account != ''");
            while (st.step())
                if (auto name = st.opt_text(0), account = st.opt_text(1); name && account) accounts[*name].push_back(*account);
        });
    core::unless_missing_table([&] {
        core::Stmt st(conn, timed ? "SELECT customer, account, period, status, written_at FROM fetch_log WHERE kind = ?1 "
                                    "ORDER BY id"
                                  : "SELECT customer, account, period, status FROM fetch_log WHERE kind = ?1 ORDER BY id");
        st.bind(1, kind);
        // In id order, so the latest entry of a period, name and account wins.
        while (st.step()) {
            auto name = st.opt_text(0), account = st.opt_text(1), period = st.opt_text(2);
            if (!name || !period) continue;
            std::string status = st.opt_text(3).value_or("");
            // Times are compared in the portal's calendar whatever offset they were stored with.
            std::optional<std::string> at = timed ? st.opt_text(4) : std::nullopt;
            if (at) at = core::portal_time_of(*at).value_or("");
            if (as_settled && timed) {
                if (!at && previous) at = untimed_entry_time(*period, status, *previous);
                if (at && !now.empty() && *at > now) at = now;
            }
            std::vector<std::string> readers;
            if (account && !account->empty()) readers.push_back(*account);
            else if (as_settled && !account)
                if (auto it = accounts.find(*name); it != accounts.end()) readers = it->second;
            for (const auto& who : readers) out.entries_[{Reader{*name, who}, *period}] = PeriodsRead::Entry{status, at};
        }
    });
    // A failure the log could not take stands over the entry it would have replaced.
    for (const auto& f : unwritten_failures(conn, kind))
        if (!f.account.empty()) out.entries_[{Reader{f.customer, f.account}, f.period}] = {"fail", now};
    return out;
}

PeriodsRead load_periods_read(core::Connection& conn, const std::string& kind,
                              const std::optional<core::YearMonth>& current, const std::string& now) {
    settle_untimed_entries(conn, current);
    settle_unowned_entries(conn);
    settle_future_entries(conn, now);
    return read_entries(conn, kind, current, now, false);
}

PeriodsRead judge_periods_read(core::Connection& conn, const std::string& kind,
                               const std::optional<core::YearMonth>& current, const std::string& now) {
    return read_entries(conn, kind, current, now, true);
}

}  // namespace quorin::sales
