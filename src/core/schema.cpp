#include "core/schema.hpp"

#include "core/log.hpp"

namespace quorin::core {

const char* const kPluginsTableSql =
    "CREATE TABLE IF NOT EXISTS plugins (\n"
    "           id TEXT PRIMARY KEY,\n"
    "           name TEXT NOT NULL,\n"
    "           version TEXT NOT NULL,\n"
    "           author TEXT DEFAULT '',\n"
    "           description TEXT DEFAULT '',\n"
    "           source TEXT DEFAULT 'weekly',\n"
    "           enabled INTEGER DEFAULT 1,\n"
    "           origin TEXT DEFAULT 'market',\n"
    "           installed_at TEXT DEFAULT (datetime('now', 'localtime')),\n"
    "           config TEXT DEFAULT ''\n"
    "         );";

const char* const kDailyReportConfigTableSql =
    "CREATE TABLE IF NOT EXISTS daily_report_config (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    payload TEXT NOT NULL,\n"
    "    updated_at TEXT DEFAULT (datetime('now','localtime'))\n"
    ");";

const char* const kCrawlRunsTableSql =
    "CREATE TABLE IF NOT EXISTS crawl_runs (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    run_date TEXT NOT NULL,\n"
    "    slot INTEGER NOT NULL,\n"
    "    triggered_by TEXT,\n"
    "    status TEXT,\n"
    "    started_at TEXT,\n"
    "    finished_at TEXT,\n"
    "    note TEXT\n"
    ");";

// Declared types give the affinities the statements rely on: REAL columns stay numbers,
// TEXT columns stay text.
static const char* const kCoreTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS customers (
    id INTEGER PRIMARY KEY,
    name TEXT,
    alias TEXT,
    district TEXT,
    owner TEXT,
    orders INTEGER,
    kg REAL,
    amt REAL,
    status TEXT,
    account TEXT,
    credential TEXT,
    contact_name TEXT,
    contact_info TEXT,
    balance REAL,
    brand TEXT,
    created_at TEXT DEFAULT (datetime('now','localtime')),
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS sales (
    id INTEGER PRIMARY KEY,
    period TEXT,
    region TEXT,
    customer TEXT,
    owner TEXT,
    materialCode TEXT,
    materialName TEXT,
    qtyEA REAL,
    qtyGiftEA REAL,
    qtyNetWeight REAL,
    taxableRevenue REAL,
    tax REAL,
    netRevenue REAL,
    productSeries TEXT,
    productCategory TEXT,
    productSubcategory TEXT
);
CREATE TABLE IF NOT EXISTS sales_invoice (
    id INTEGER PRIMARY KEY,
    period TEXT,
    billDate TEXT,
    region TEXT,
    customer TEXT,
    invoiceNos TEXT,
    materialCode TEXT,
    materialName TEXT,
    qtyEA REAL,
    totalAmount REAL,
    receivable REAL
);
CREATE TABLE IF NOT EXISTS fetch_log (
    id INTEGER PRIMARY KEY,
    period TEXT,
    customer TEXT,
    kind TEXT,
    status TEXT
);
CREATE TABLE IF NOT EXISTS product_series (
    id INTEGER PRIMARY KEY,
    material TEXT UNIQUE,
    series TEXT,
    l1 TEXT,
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS sales_plan (
    period TEXT,
    customer TEXT,
    task REAL,
    target REAL
);
CREATE TABLE IF NOT EXISTS new_product_plan (
    period TEXT,
    product TEXT,
    customer TEXT,
    target REAL
);
CREATE TABLE IF NOT EXISTS customer_region_override (
    customer TEXT,
    region TEXT
);
CREATE TABLE IF NOT EXISTS task_groups (
    id INTEGER PRIMARY KEY,
    name TEXT,
    period TEXT,
    updated_at TEXT DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS task_group_items (
    id INTEGER PRIMARY KEY,
    group_id INTEGER,
    material TEXT,
    label TEXT,
    sort INTEGER
);
CREATE TABLE IF NOT EXISTS task_group_customers (
    id INTEGER PRIMARY KEY,
    item_id INTEGER,
    customer TEXT,
    target REAL
);
)SQL";

bool is_missing_table(const DbError& e) { return std::string_view(e.what()).starts_with("no such table"); }

bool has_column(Connection& conn, const std::string& table, const std::string& column) {
    try {
        Stmt st(conn, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
        st.bind(1, table).bind(2, column);
        return st.step();
    } catch (const DbError&) {
        return false;
    }
}

// Adds a TEXT column that databases of older versions lack; a failure is logged, and the
// table is used as it is.
static void add_column_if_missing(Connection& conn, const std::string& table, const std::string& column) {
    try {
        if (!has_column(conn, table, column)) conn.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " TEXT");
    } catch (const DbError& e) {
        log_line("app", "ensure " + table + "." + column + ": " + e.what());
    }
}

void ensure_core_tables(Connection& conn) { conn.exec(kCoreTablesSql); }

void ensure_program_table_shapes(Connection& conn) {
    try {
        conn.exec(kPluginsTableSql);
    } catch (const DbError&) {
    }
    try {
        conn.exec(kDailyReportConfigTableSql);
    } catch (const DbError& e) {
        log_line("report", std::string("ensure daily_report_config: ") + e.what());
    }
    try {
        conn.exec(kCrawlRunsTableSql);
    } catch (const DbError&) {
    }
    // Why a fetch failed: a column newer than the log table of older databases.
    add_column_if_missing(conn, "fetch_log", "reason");
    // When an entry was written (local time): whether a period was read after it ended.
    // Entries of older versions keep it NULL, which is how their data folders are known.
    add_column_if_missing(conn, "fetch_log", "written_at");
    // The portal account that read the entry: what an account has read is judged from its
    // own entries. Entries of older versions keep it NULL until a crawl gives them one.
    add_column_if_missing(conn, "fetch_log", "account");
    // When the lines the store holds of the entry's month were read (the portal's time): a
    // later failed read keeps it, so a view says how old the figures it still shows are.
    add_column_if_missing(conn, "fetch_log", "stored_at");
    // The views ask the log which months it names and which dealers a month failed for;
    // without this each question reads the whole log, which grows with every dealer, month,
    // kind and account ever read. The log is small beside the lines, so this index is made
    // here, before the door, rather than among the preparation's steps.
    try {
        conn.exec("CREATE INDEX IF NOT EXISTS fetch_log_by_month ON fetch_log (kind, period, customer)");
    } catch (const DbError& e) {
        log_line("app", std::string("ensure index: ") + e.what());
    }
}

void ensure_program_tables(Connection& conn) {
    ensure_program_table_shapes(conn);
    ensure_sales_indexes(conn);
    for (const char* name : kRetiredSalesIndexes) {
        try {
            conn.exec(std::string("DROP INDEX IF EXISTS ") + name);
        } catch (const DbError& e) {
            log_line("app", std::string("drop index: ") + e.what());
        }
    }
}

std::string create_index_sql(const SalesIndex& index) {
    return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " + index.table + " (" + index.columns + ")";
}

bool has_index(Connection& conn, const std::string& name) {
    Stmt st(conn, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
    st.bind(1, name);
    return st.step();
}

void ensure_sales_indexes(Connection& conn) {
    for (const SalesIndex& index : kSalesIndexes) {
        try {
            conn.exec(create_index_sql(index));
        } catch (const DbError& e) {
            log_line("app", std::string("ensure index: ") + e.what());
        }
    }
}

}  // namespace quorin::core
