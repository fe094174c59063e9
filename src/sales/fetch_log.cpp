#include "sales/fetch_log.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "sales/store_query.hpp"

namespace quorin::sales {

namespace {

// The failures of a database that its log could not take: few, one per month, kept with
// the database (core::DatabaseState) so its readers see them too.
struct UnwrittenFailures {
    std::mutex mutex;
    std::vector<FetchEntry> entries;
};

bool same_month(const FetchEntry& a, const FetchEntry& b) {
    return a.period == b.period && a.customer == b.customer && a.account == b.account && a.kind == b.kind;
}

// Keeps in memory, or lets go of, the failure of `e` that the log does not hold.
void note_unwritten(core::Connection& conn, const FetchEntry& e, bool unwritten) {
    auto kept = conn.state().part<UnwrittenFailures>();
    std::lock_guard<std::mutex> lock(kept->mutex);
    std::erase_if(kept->entries, [&](const FetchEntry& f) { return same_month(f, e); });
    if (unwritten) kept->entries.push_back(e);
}

}  // namespace

std::vector<FetchEntry> unwritten_failures(core::Connection& conn, const std::string& kind) {
    auto kept = conn.state().part<UnwrittenFailures>();
    std::lock_guard<std::mutex> lock(kept->mutex);
    std::vector<FetchEntry> out;
    for (const auto& e : kept->entries)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::string record_fetch_log(core::Connection& conn, const FetchEntry& e) {
    if (e.period.empty() || e.customer.empty()) return "";
    const std::string at = !e.written_at.empty() ? e.written_at : core::stored_time_now(core::clock());
    const std::string stored = !e.status.empty() ? e.status : (e.has_data ? "ok" : "no_data");
    // Only a table that truly lacks the newer columns takes the entry without them: an
    // entry without its time (or its account) would put the folder back under the older
    // version's rules.
    const bool timed = core::has_column(conn, "fetch_log", "written_at") && core::has_column(conn, "fetch_log", "reason");
    const bool with_account = core::has_column(conn, "fetch_log", "account");
    std::string columns = "period, customer, kind, status", values = "?1,?2,?3,?4";
    // An entry without a reason keeps the column NULL, as entries made before it existed.
    if (timed) columns += ", reason, written_at", values += ",NULLIF(?5,''),?6";
    if (with_account) columns += ", account", values += ",?7";
    const bool with_stored_at = timed && with_account && core::has_column(conn, "fetch_log", "stored_at");
    if (with_stored_at) columns += ", stored_at", values += ",?8";
    try {
        core::Savepoint sp(conn, "fetch_log_entry");
        // When the lines the store holds of the month were read: by a read that stored lines,
        // now; any other outcome leaves the lines as they were, and keeps the time from the
        // entry it replaces (an `ok` entry of an older version, or one marked before a read
        // it could not store, by when it was written).
        std::optional<std::string> stored_at;
        if (stored == "ok") stored_at = at;
        else if (with_stored_at) {
            core::Stmt keep(conn, "SELECT coalesce(stored_at, CASE WHEN status = 'ok' OR reason = ?5 THEN written_at END) "
                                  "FROM fetch_log WHERE period = ?1 AND customer = ?2 AND kind = ?3 AND account IS ?4 "
                                  "ORDER BY id DESC LIMIT 1");
            keep.bind(1, e.period).bind(2, e.customer).bind(3, e.kind).bind(4, e.account).bind(5, kUnstoredReadText);
            if (keep.step()) stored_at = keep.opt_text(0);
        }
        // The account's own entry goes, and any the name holds for an account no register
        // row of that name has now (an account changed, moved away, or an older entry
        // without one); another account registered under the same name keeps its own.
        core::Stmt del(conn, with_account
                                 ? "DELETE FROM fetch_log WHERE period = ?1 AND customer = ?2 AND kind = ?3 AND "
                                   "(account IS ?4 OR account IS NULL OR account NOT IN (SELECT account FROM customers "
                                   "WHERE name = ?2 AND account IS NOT NULL))"
                                 : "DELETE FROM fetch_log WHERE period = ?1 AND customer = ?2 AND kind = ?3");
        del.bind(1, e.period).bind(2, e.customer).bind(3, e.kind);
        if (with_account) del.bind(4, e.account);
        del.run();
        core::Stmt ins(conn, "INSERT INTO fetch_log (" + columns + ") VALUES (" + values + ")");
        ins.bind(1, e.period).bind(2, e.customer).bind(3, e.kind).bind(4, stored);
        if (timed) ins.bind(5, e.reason).bind(6, at);
        if (with_account) ins.bind(7, e.account);
        if (with_stored_at) {
            if (stored_at) ins.bind(8, *stored_at);
            else ins.bind_null(8);
        }
        ins.run();
        sp.release();
        note_unwritten(conn, e, false);
        return "";
    } catch (const core::DbError& err) {
        if (stored == "fail") note_unwritten(conn, e, true);
        return core::db_failure_text(err);
    }
}

std::string mark_reads_unstored(core::Connection& conn, const std::string& customer, const std::string& account,
                                const std::string& kind, const std::vector<std::string>& periods) {
    if (periods.empty() || customer.empty() || !core::has_column(conn, "fetch_log", "account")) return "";
    const bool with_reason = core::has_column(conn, "fetch_log", "reason");
    try {
        core::Stmt st(conn, std::string("UPDATE fetch_log SET status = 'fail'") + (with_reason ? ", reason = ?5" : "") +
                                " WHERE kind = ?1 AND customer = ?2 AND account = ?3 AND status IN ('ok', 'no_data') "
                                "AND period IN (SELECT value FROM json_each(?4))");
        st.bind(1, kind).bind(2, customer).bind(3, account).bind(4, json(periods).dump());
        if (with_reason) st.bind(5, kUnstoredReadText);
        st.run();
        return "";
    } catch (const core::DbError& err) {
        return core::db_failure_text(err);
    }
}

namespace {

// Every distinct month of `kind`, oldest first: one seek of the (kind, period, ...) index
// per month, so a log of many dealers and accounts costs what the months cost.
json logged_months(core::Connection& conn, const std::string& kind) {
    core::Stmt st(conn,
                  "WITH RECURSIVE m(p) AS (SELECT (SELECT MIN(period) FROM fetch_log WHERE kind = ?1 AND period IS NOT NULL) "
                  "UNION ALL SELECT (SELECT MIN(period) FROM fetch_log WHERE kind = ?1 AND period > m.p) FROM m "
                  "WHERE m.p IS NOT NULL) SELECT p FROM m WHERE p IS NOT NULL");
    st.bind(1, kind);
    json out = json::array();
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// The failures that stand in each month: a dealer's latest entry of the kind (in id order,
// whichever account wrote it) says how its month went. Dealers come in the order their
// first entry of the month (of either kind) was written, as a walk over the log would meet
// them.
json failed_dealers(core::Connection& conn, const std::string& kind, const std::vector<std::string>& months) {
    core::Stmt st(conn,
                  "SELECT f.customer, COALESCE(f.reason, '') FROM fetch_log f WHERE f.kind = ?1 AND f.period = ?2 "
                  "AND f.status = 'fail' AND f.customer IS NOT NULL AND f.id = (SELECT MAX(g.id) FROM fetch_log g WHERE g.kind = ?1 "
                  "AND g.period = ?2 AND g.customer = f.customer) ORDER BY (SELECT MIN(e.id) FROM fetch_log e "
                  "WHERE e.kind IN ('sale', 'invoice') AND e.period = ?2 AND e.customer = f.customer), f.id");
    json out = json::array();
    for (auto month = months.rbegin(); month != months.rend(); ++month) {  // `months` is newest first
        st.reset();
        st.bind(1, kind).bind(2, *month);
        while (st.step()) out.push_back({{"period", *month}, {"customer", st.text(0)}, {"reason", st.text(1)}});
    }
    return out;
}

}  // namespace

json db_get_fetch_log(core::Db& db, const std::string& need, const std::optional<std::string>& kind,
                      const std::optional<json>& months) {
    const std::string k = kind.value_or("sale");
    if (k != "sale" && k != "invoice") return core::reply_error("抓取记录的种类应为销售或开票，未读取抓取记录");
    std::vector<std::string> asked;
    if (need == "failed") {
        if (!months) return core::reply_error("查询的月份应为 YYYY-MM 形式的列表，未读取数据");
        auto query = parse_store_query(months, std::nullopt);
        if (auto* refusal = std::get_if<std::string>(&query)) return core::reply_error(*refusal);
        asked = std::get<StoreQuery>(query).months;
    } else if (need != "any" && need != "months") {
        return core::reply_error("未知的抓取记录查询，未读取抓取记录");
    }
    auto conn = core::read_db(db);  // of its own: read beside the other commands
    if (!conn) return conn.failure();
    try {
        if (need == "any") {
            core::Stmt st(*conn, "SELECT EXISTS (SELECT 1 FROM fetch_log)");
            return core::reply_ok(st.step() && st.int64(0) != 0);
        }
        if (need == "months") return core::reply_ok(logged_months(*conn, k));
        return core::reply_ok(failed_dealers(*conn, k, asked));
    } catch (const core::DbError& e) {
        return core::reply_db_error(e);
    }
}

}  // namespace quorin::sales
