#include "records/rename.hpp"

#include "records/fields.hpp"

namespace quorin::records {

namespace {

// Every table that names a customer by its register name, in its `customer` column.
constexpr const char* kReferringTables[] = {"sales",      "sales_invoice",        "fetch_log",
                                            "sales_plan", "new_product_plan",     "task_group_customers",
                                            "customer_region_override"};

bool name_still_registered(core::Connection& conn, const std::string& name) {
    core::Stmt st(conn, "SELECT 1 FROM customers WHERE name = ?1 LIMIT 1");
    st.bind(1, name);
    return st.step();
}

}  // namespace

bool carry_renames(core::Connection& conn, const std::vector<Rename>& renames) {
    bool carried = false;
    for (const auto& r : renames) {
        if (r.from == r.to || r.to.empty() || name_still_registered(conn, r.from)) continue;
        for (const char* table : kReferringTables) {
            try {
                core::Stmt st(conn, std::string("UPDATE ") + table + " SET customer = ?1 WHERE customer = ?2");
                st.bind(1, r.to).bind(2, r.from);
                st.run();
            } catch (const core::DbError& e) {
                if (!is_missing_table(e)) throw;
            }
        }
        carried = true;
    }
    return carried;
}

}  // namespace quorin::records
