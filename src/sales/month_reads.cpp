#include "sales/month_reads.hpp"

#include <algorithm>
#include <set>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "sales/fetch_log.hpp"

namespace quorin::sales {

namespace {

// A stored text column trimmed, NULL or another type empty.
std::string trimmed_text(const core::Stmt& st, int i) {
    auto t = st.opt_text(i);
    return t ? core::trim_ws_copy(*t) : std::string();
}

}  // namespace

std::map<std::pair<std::string, std::string>, MonthRead> latest_reads(core::Connection& conn,
                                                                      const std::optional<std::vector<std::string>>& months,
                                                                      const std::optional<std::string>& customer) {
    std::map<std::string, std::set<std::string>> accounts;  // register name -> its accounts
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT name, account FROM customers WHERE typeof(name) = 'text' AND typeof(account) = 'text'");
        while (st.step()) {
            std::string name = trimmed_text(st, 0), account = trimmed_text(st, 1);
            if (!name.empty() && !account.empty()) accounts[name].insert(account);
        }
    });
    std::map<std::pair<std::string, std::string>, MonthRead> out;  // (name, period)
    auto take = [&](const std::string& name, const std::string& period, const std::string& kind, std::string status,
                    std::string reason, std::optional<std::string> stored_at) {
        MonthRead& m = out[{name, period}];
        KindRead& k = kind == "sale" ? m.sale : m.invoice;
        k.status = std::move(status);
        k.reason = k.status == "fail" ? std::move(reason) : std::string();
        k.stored_at = std::move(stored_at);
    };
    // when a stored time was, as the portal's "YYYY-MM-DD HH:MM"
    auto minute_of = [](const std::optional<std::string>& stored) -> std::optional<std::string> {
        if (!stored) return std::nullopt;
        auto t = core::portal_time_of(*stored);
        if (!t) return std::nullopt;
        return t->substr(0, 16);
    };
    const bool has_account = core::has_column(conn, "fetch_log", "account");
    const bool has_reason = core::has_column(conn, "fetch_log", "reason");
    const bool has_stored_at = core::has_column(conn, "fetch_log", "stored_at");
    std::string sql = std::string("SELECT customer, period, kind, status, ") + (has_reason ? "reason" : "NULL") + ", " +
                      (has_account ? "account" : "NULL") + ", " + (has_stored_at ? "stored_at" : "NULL") +
                      " FROM fetch_log WHERE kind IN ('sale', 'invoice')";
    if (months) sql += " AND period IN (SELECT value FROM json_each(?1))";
    sql += " ORDER BY id";
    core::unless_missing_table([&] {
        core::Stmt st(conn, sql);
        if (months) st.bind(1, json(*months).dump());
        while (st.step()) {
            std::string name = trimmed_text(st, 0), period = trimmed_text(st, 1);
            if (name.empty() || period.empty()) continue;
            if (customer && name != *customer) continue;
            auto account = st.opt_text(5);
            auto known = accounts.find(name);
            // An entry of another account under this name is that account's reading, not the
            // dealer's as it is now; an entry from before entries named their account is the name's.
            if (known != accounts.end() && account && !known->second.count(core::trim_ws_copy(*account))) continue;
            take(name, period, st.opt_text(2).value_or(""), st.opt_text(3).value_or(""), st.opt_text(4).value_or(""),
                 minute_of(st.opt_text(6)));
        }
    });
    // A failure the log could not take stands over the entry it would have replaced; the
    // lines that entry's read stored are still the ones the store holds.
    for (const char* kind : {"sale", "invoice"})
        for (const auto& f : unwritten_failures(conn, kind)) {
            if (customer && f.customer != *customer) continue;
            if (months && std::find(months->begin(), months->end(), f.period) == months->end()) continue;
            auto known = accounts.find(f.customer);
            if (known != accounts.end() && !known->second.count(f.account)) continue;
            MonthRead& before = out[{f.customer, f.period}];
            auto stored_at = std::string(kind) == "sale" ? before.sale.stored_at : before.invoice.stored_at;
            take(f.customer, f.period, kind, "fail", f.reason, std::move(stored_at));
        }
    return out;
}

std::string not_current_text(const KindRead& read) {
    const std::string reason = read.reason.empty() ? "抓取失败" : read.reason;
    // "YYYY-MM-DD HH:MM" shown as "MM-DD HH:MM": the year is the month's, or the next
    if (read.stored_at && read.stored_at->size() >= 16)
        return "截至 " + read.stored_at->substr(5, 11) + "；之后抓取失败：" + reason;
    return "之前读取的数据；之后抓取失败：" + reason;
}

}  // namespace quorin::sales
