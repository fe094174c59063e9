#include "records/plans.hpp"

#include <string>
#include <vector>

#include "core/sort.hpp"
#include "core/text.hpp"
#include "records/fields.hpp"

namespace quorin::records {

using core::DbError;
using core::Stmt;

namespace {

// Every period of one table, or none at all when the table is missing or one of its
// periods is not text. A failing read throws.
std::vector<std::string> table_periods(core::Connection& conn, const char* sql) {
    std::vector<std::string> out;
    bool all_text = true;
    core::unless_missing_table([&] {
        Stmt st(conn, sql);
        while (st.step()) {
            auto p = utf8_text(st, 0);
            if (!p) {
                all_text = false;
                return;
            }
            out.push_back(std::move(*p));
        }
    });
    if (!all_text) return {};
    return out;
}

// Rows whose columns read as the wanted kinds ('t' text, 'n' number), in statement
// order; other rows are left out. A missing table has none; a failing read throws: the
// page saves a period's plan whole, so a part of it must never pass for all of it.
json read_plan_rows(core::Connection& conn, const char* sql, const std::vector<std::pair<const char*, char>>& cols) {
    json rows = json::array();
    core::unless_missing_table([&] {
        Stmt st(conn, sql);
        while (st.step()) {
            json row = json::object();
            bool ok = true;
            for (std::size_t i = 0; i < cols.size() && ok; ++i) {
                int c = int(i);
                if (cols[i].second == 't') {
                    auto t = utf8_text(st, c);
                    if (t) row[cols[i].first] = *t;
                    else ok = false;
                } else {
                    auto n = st.opt_number(c);
                    if (n) row[cols[i].first] = finite_or_null(*n);
                    else ok = false;
                }
            }
            if (ok) rows.push_back(std::move(row));
        }
    });
    return rows;
}

json failure(const std::string& error) {
    return json{{"dealerCount", 0}, {"error", error}, {"ok", false}, {"productCount", 0}};
}

// Every stored plan, read whole or not at all.
json plans_reply(core::Connection& conn) {
    std::vector<std::string> periods = table_periods(conn, "SELECT DISTINCT period FROM sales_plan ORDER BY period DESC");
    for (auto& p : table_periods(conn, "SELECT DISTINCT period FROM new_product_plan ORDER BY period DESC")) {
        bool seen = false;
        for (const auto& q : periods) seen = seen || q == p;
        if (!seen) periods.push_back(std::move(p));
    }
    // Descending by bytes: the newest "YYYY-MM" first, a longer text before its prefix.
    core::stable_sort_rows(periods, [](const std::string& a, const std::string& b) { return b < a; });
    json dealers = read_plan_rows(conn, "SELECT period, customer, task, target FROM sales_plan ORDER BY period, customer",
                                  {{"period", 't'}, {"customer", 't'}, {"task", 'n'}, {"target", 'n'}});
    json products = read_plan_rows(conn,
                                   "SELECT period, product, customer, target FROM new_product_plan ORDER BY period, product, customer",
                                   {{"period", 't'}, {"product", 't'}, {"customer", 't'}, {"target", 'n'}});
    return core::reply_ok_with(json{{"dealers", std::move(dealers)}, {"periods", periods}, {"products", std::move(products)}});
}

}  // namespace

json plan_get_all(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        return plans_reply(*conn);
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json plan_save(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    const std::string period = core::trim_ws_copy(text_or_empty(member(payload, "period")));
    if (period.empty()) return failure("期间必填");
    const json& dealers = member(payload, "dealers");
    const json& products = member(payload, "products");
    std::int64_t dealer_count = 0, product_count = 0;
    try {
        core::Tx tx(*conn);
        Stmt(*conn, "DELETE FROM sales_plan WHERE period = ?1").bind(1, period).run();
        Stmt(*conn, "DELETE FROM new_product_plan WHERE period = ?1").bind(1, period).run();
        if (dealers.is_array()) {
            Stmt insert(*conn, "INSERT INTO sales_plan (period, customer, task, target) VALUES (?1,?2,?3,?4)");
            for (const json& d : dealers) {
                // Emptiness is tested before trimming; the stored name is trimmed.
                std::string customer = text_or_empty(member(d, "customer"));
                if (customer.empty()) continue;
                insert.reset();
                insert.bind(1, period).bind(2, core::clean_name(customer));
                insert.bind(3, number_or_zero(member(d, "task"))).bind(4, number_or_zero(member(d, "target")));
                insert.run();
                ++dealer_count;
            }
        }
        if (products.is_array()) {
            Stmt insert(*conn, "INSERT INTO new_product_plan (period, product, customer, target) VALUES (?1,?2,?3,?4)");
            for (const json& p : products) {
                std::string product = text_or_empty(member(p, "product"));
                std::string customer = text_or_empty(member(p, "customer"));
                if (product.empty() || customer.empty()) continue;
                insert.reset();
                insert.bind(1, period).bind(2, core::clean_name(product)).bind(3, core::clean_name(customer));
                insert.bind(4, number_or_zero(member(p, "target")));
                insert.run();
                ++product_count;
            }
        }
        tx.commit();
    } catch (const DbError& e) {
        return failure(core::db_failure_text(e));
    }
    return core::reply_ok_with(json{{"dealerCount", dealer_count}, {"productCount", product_count}});
}

}  // namespace quorin::records
