// The database's fourteen tables.
#pragma once
#include <utility>

#include "core/db.hpp"

namespace quorin::core {

// The brand a customer stands for when the `brand` column of its row is empty: the one
// brand whose portal the program knows.
inline constexpr const char* kDefaultBrand = "molbrant";

// The plugins table's statement, word for word (the plugin commands run it again).
extern const char* const kPluginsTableSql;
extern const char* const kDailyReportConfigTableSql;
extern const char* const kCrawlRunsTableSql;

// Whether `table` has a column named `column`; false as well when the table cannot be read.
bool has_column(Connection& conn, const std::string& table, const std::string& column);

// SQLite's "no such table: ..." (a database made without the table).
bool is_missing_table(const DbError& e);

// Runs `read`, in which a table that does not exist yet reads as none: SQLite's "no such
// table" ends it and false is answered, with whatever `read` set before it. Any other
// database error is thrown, so a damaged page half-way is never taken for the whole.
template <typename F>
bool unless_missing_table(F&& read) {
    try {
        std::forward<F>(read)();
        return true;
    } catch (const DbError& e) {
        if (!is_missing_table(e)) throw;
        return false;
    }
}

// The eleven core tables, each "CREATE TABLE IF NOT EXISTS": a new installation gets them,
// an existing database keeps its own.
void ensure_core_tables(Connection& conn);

// Start-up's three program tables: plugins (failure ignored), daily_report_config (failure
// logged as "[report] ensure daily_report_config: ..."), crawl_runs (failure ignored).
void ensure_program_tables(Connection& conn);

// The sales and invoice tables' indexes (a failure logged as "[app] ensure index: ...").
void ensure_sales_indexes(Connection& conn);

}  // namespace quorin::core
