// The database's fourteen tables.
#pragma once
#include <string>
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

// The three program tables and the columns older databases lack: plugins (failure
// ignored), daily_report_config (failure logged as "[report] ensure daily_report_config:
// ..."), crawl_runs (failure ignored). Quick on any store: what start-up does before the
// front door opens.
void ensure_program_table_shapes(Connection& conn);

// The program tables, then the sales indexes, then the retired indexes dropped, all at once
// on the calling thread (a program start prepares the indexes on a task of its own instead).
void ensure_program_tables(Connection& conn);

// An index the views and the writers of the sales tables rely on.
struct SalesIndex {
    const char* name;
    const char* table;
    const char* columns;  // as written in the statement, in order
};

// The views ask the store for their months and for one dealer, a month's rows are
// replaced by (period, dealer), and a rename rewrites one dealer's rows: without these
// each of them reads the whole table. The health check's questions (which dealers lack
// a region, which have two, which regions are stored) are answered from the dealer
// index alone when it holds the region: read from the lines, they took seconds at a few
// hundred dealers and slowed every view opened meanwhile. The views' bills by month and
// dealer, with what was billed up to a day, are read from the bills' index alone when it
// holds the bill's day and sum: read from the bills themselves, each is a seek of its own.
inline constexpr SalesIndex kSalesIndexes[] = {
    {"sales_identity", "sales", "period, customer, materialCode"},
    {"sales_by_customer_region", "sales", "customer, region"},
    {"sales_invoice_bills", "sales_invoice", "period, customer, billDate, receivable"},
    {"sales_invoice_by_customer", "sales_invoice", "customer"},
};

// Indexes earlier versions made that the ones above replace: equal twins of the first two
// under other names (every stored line kept two B-trees for one), the dealer index of one
// column (the (dealer, region) one finds a dealer's lines as well) and the bills' index of
// (month, dealer) (the one that also holds their days and sums does its work).
inline constexpr const char* kRetiredSalesIndexes[] = {"sales_by_period", "sales_invoice_by_period",
                                                       "sales_by_customer", "sales_invoice_group"};

// "CREATE INDEX IF NOT EXISTS {name} ON {table} ({columns})".
std::string create_index_sql(const SalesIndex& index);

// Whether the schema holds an index of this name; throws DbError when it cannot be read.
bool has_index(Connection& conn, const std::string& name);

// The sales and invoice tables' indexes (a failure logged as "[app] ensure index: ...").
void ensure_sales_indexes(Connection& conn);

}  // namespace quorin::core
