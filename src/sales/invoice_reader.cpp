#include "sales/invoice_reader.hpp"

#include <variant>

#include "core/rows.hpp"
#include "sales/store_query.hpp"

namespace quorin::sales {

core::JsonText db_get_invoice_sales(core::Db& db, const std::optional<json>& periods,
                                    const std::optional<std::string>& customer) {
    auto query = parse_store_query(periods, customer);
    if (auto* refusal = std::get_if<std::string>(&query)) return core::reply_error_text(*refusal);
    StoreQuery& q = std::get<StoreQuery>(query);
    auto conn = core::read_db(db);  // of its own: read beside the other commands
    if (!conn) return {core::to_json_text(conn.failure())};
    try {
        // one moment of the store: the dealer's spellings and its bills
        core::Tx snapshot(*conn, "BEGIN");
        q.resolve_customer(*conn);
        // The asked rows are found through an index on (period, ...) or (customer), and only
        // their ids are put in order, not the rows themselves.
        const std::string where = q.where();
        core::Stmt count(*conn, "SELECT COUNT(*) FROM sales_invoice" + where);
        q.bind(count);
        const std::size_t expected = count.step() ? std::size_t(count.int64(0)) : 0;
        core::Stmt st(*conn, where.empty() ? std::string("SELECT * FROM sales_invoice ORDER BY id")
                                           : "SELECT * FROM sales_invoice WHERE id IN (SELECT id FROM sales_invoice" +
                                                 where + ") ORDER BY id");
        q.bind(st);
        return core::bound_rows_text(st, expected);
    } catch (const core::DbError& e) {
        return {core::to_json_text(core::reply_db_error(e))};
    }
}

}  // namespace quorin::sales
