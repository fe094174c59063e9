#include "sales/fetch_log.hpp"

#include "core/clock.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"

namespace quorin::sales {

std::string record_fetch_log(core::Connection& conn, const std::string& period, const std::string& customer,
                             const std::string& kind, bool has_data, const std::string& status,
                             const std::string& reason, const std::string& written_at) {
    if (period.empty() || customer.empty()) return "";
    const std::string at = !written_at.empty() ? written_at : core::now_local_datetime(core::clock());
    const std::string stored = !status.empty() ? status : (has_data ? "ok" : "no_data");
    // Only a table that truly lacks the newer columns takes the entry without them: an
    // entry without its time would put the folder back under the older version's rules.
    const bool newer_columns = core::has_column(conn, "fetch_log", "written_at") && core::has_column(conn, "fetch_log", "reason");
    try {
        core::Savepoint sp(conn, "fetch_log_entry");
        core::Stmt del(conn, "DELETE FROM fetch_log WHERE period = ?1 AND customer = ?2 AND kind = ?3");
        del.bind(1, period).bind(2, customer).bind(3, kind);
        del.run();
        if (newer_columns) {
            // An entry without a reason keeps the column NULL, as entries made before it existed.
            core::Stmt ins(conn,
                           "INSERT INTO fetch_log (period, customer, kind, status, reason, written_at) "
                           "VALUES (?1,?2,?3,?4,NULLIF(?5,''),?6)");
            ins.bind(1, period).bind(2, customer).bind(3, kind).bind(4, stored).bind(5, reason).bind(6, at);
            ins.run();
        } else {
            core::Stmt ins(conn, "INSERT INTO fetch_log (period, customer, kind, status) VALUES (?1,?2,?3,?4)");
            ins.bind(1, period).bind(2, customer).bind(3, kind).bind(4, stored);
            ins.run();
        }
        sp.release();
        return "";
    } catch (const core::DbError& e) {
        return e.what();
    }
}

json db_get_fetch_log(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    return core::rows_reply(*conn, "SELECT * FROM fetch_log ORDER BY id");
}

json db_get_invoice_sales(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    return core::rows_reply(*conn, "SELECT * FROM sales_invoice ORDER BY id");
}

}  // namespace quorin::sales
