#include "records/rename.hpp"

#include <set>

#include "records/fields.hpp"
#include "sales/kept_sums.hpp"

namespace quorin::records {

namespace {

// Every table that names a customer by its register name, in its `customer` column.
constexpr const char* kReferringTables[] = {"sales",      "sales_invoice",        "fetch_log",
                                            "sales_plan", "new_product_plan",     "task_group_customers",
                                            "customer_region_override"};

// Whether a register row other than the renamed ones still carries `name`.
bool kept_by_another(core::Connection& conn, const std::string& name, const std::set<std::int64_t>& renamed) {
    core::Stmt st(conn, "SELECT id FROM customers WHERE name = ?1");
    st.bind(1, name);
    while (st.step())
        if (!renamed.count(st.int64(0))) return true;
    return false;
}

}  // namespace

bool carry_renames(core::Connection& conn, const std::vector<Rename>& renames) {
    std::set<std::int64_t> renamed;
    for (const auto& r : renames) renamed.insert(r.id);
    std::vector<const Rename*> moving;
    for (const auto& r : renames) {
        if (r.from == r.to || r.from.empty() || r.to.empty() || kept_by_another(conn, r.from, renamed)) continue;
        moving.push_back(&r);
    }
    if (moving.empty()) return false;
    // Every old name first becomes a passing name of its own (control characters no register
    // name holds), and only then the new one: a name that one rename gives up and another
    // takes never holds two histories at once, not even for a statement.
    conn.exec("CREATE TEMP TABLE IF NOT EXISTS customer_renames (from_name TEXT PRIMARY KEY, passing TEXT NOT NULL UNIQUE, "
              "to_name TEXT NOT NULL);"
              "DELETE FROM temp.customer_renames");
    {
        core::Stmt add(conn, "INSERT OR IGNORE INTO temp.customer_renames VALUES (?1, ?2, ?3)");
        for (const Rename* r : moving) {
            add.reset();
            add.bind(1, r->from).bind(2, "\x1f\x1e" + std::to_string(r->id)).bind(3, r->to);
            add.run();
        }
    }
    for (const char* table : kReferringTables) {
        const std::string t = table;
        core::unless_missing_table([&] {
            // Written as IN (...) so that SQLite finds the rows by the table's index on
            // `customer`; a join in UPDATE ... FROM walks the whole index of a large store.
            conn.exec("UPDATE " + t + " SET customer = (SELECT m.passing FROM temp.customer_renames AS m WHERE m.from_name = " +
                      t + ".customer) WHERE customer IN (SELECT from_name FROM temp.customer_renames);"
                      "UPDATE " + t + " SET customer = (SELECT m.to_name FROM temp.customer_renames AS m WHERE m.passing = " +
                      t + ".customer) WHERE customer IN (SELECT passing FROM temp.customer_renames)");
        });
    }
    // Nothing stays behind on the connection (a failure above is undone with the caller's
    // transaction, the table's creation included).
    conn.exec("DROP TABLE temp.customer_renames");
    // The kept sums of both names follow their lines, in the caller's transaction.
    std::vector<std::string> names;
    for (const Rename* r : moving) names.insert(names.end(), {r->from, r->to});
    sales::KeptSums(conn).refresh_dealers(names);
    return true;
}

}  // namespace quorin::records
