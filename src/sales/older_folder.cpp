#include "sales/older_folder.hpp"

#include <optional>

#include "core/schema.hpp"
#include "sales/fetch_status.hpp"

namespace quorin::sales {

namespace {

// Every non-empty period stored in `sales`.
PeriodSet sales_periods(core::Connection& conn) {
    PeriodSet set;
    std::optional<core::Stmt> st;
    if (!core::unless_missing_table(
            [&] { st.emplace(conn, "SELECT DISTINCT period FROM sales WHERE period IS NOT NULL AND period != ''"); }))
        return set;
    // A failure half-way is thrown: the periods read before it are not the record.
    while (st->step())
        if (auto p = st->opt_text(0)) set.insert(*p);
    return set;
}

}  // namespace

bool fetch_log_predates_times(core::Connection& conn) {
    try {
        core::Stmt st(conn, "SELECT 1 FROM fetch_log WHERE written_at IS NULL LIMIT 1");
        return st.step();
    } catch (const core::DbError&) {
        // No such column: the log of an older version. No table at all: nothing to go by.
        try {
            core::Stmt any(conn, "SELECT 1 FROM fetch_log LIMIT 1");
            return any.step();
        } catch (const core::DbError&) {
            return false;
        }
    }
}

PeriodSet older_folder_record(core::Connection& conn) {
    if (auto marked = status_file_periods()) return *marked;
    return sales_periods(conn);
}

}  // namespace quorin::sales
