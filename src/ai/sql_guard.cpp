#include "ai/sql_guard.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace quorin::ai {

namespace {

// What the authorizer needs to know: the names of the database's own tables and views,
// so that a read naming no column (count(*), or a common table expression reading
// itself) can be told apart.
struct SchemaNames {
    std::vector<std::string> names;
    bool has(const char* name) const {
        if (sqlite3_strnicmp(name, "sqlite_", 7) == 0) return true;  // the schema tables themselves
        for (const auto& n : names)
            if (sqlite3_stricmp(n.c_str(), name) == 0) return true;
        return false;
    }
};

SchemaNames schema_names(sqlite3* db) {
    SchemaNames out;
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT name FROM sqlite_schema WHERE type IN ('table','view')"
        " UNION ALL SELECT name FROM sqlite_temp_schema WHERE type IN ('table','view')";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto* n = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (n) out.names.emplace_back(n);
        }
    }
    sqlite3_finalize(stmt);
    return out;
}

bool is_sales(const char* table) { return table && sqlite3_stricmp(table, "sales") == 0; }

// Decides every action SQLite asks about while the statement is prepared: a plain
// SELECT reading main.sales, with functions (except loading extensions) and recursive
// common table expressions. Everything else -- writes, other tables, the schema
// tables, ATTACH, PRAGMA, transactions -- makes the prepare fail.
int authorize(void* user, int action, const char* a, const char* b, const char* db, const char*) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_READ: {
            if (db) return std::strcmp(db, "main") == 0 && is_sales(a) ? SQLITE_OK : SQLITE_DENY;
            // A read that names no column comes without a database name: allowed for
            // sales and for names that are no table of the database (a CTE of the query).
            if (!a) return SQLITE_DENY;
            return is_sales(a) || !static_cast<const SchemaNames*>(user)->has(a) ? SQLITE_OK : SQLITE_DENY;
        }
        case SQLITE_FUNCTION:
            return b && sqlite3_stricmp(b, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool hit = false;
};

int check_deadline(void* p) {
    auto* d = static_cast<Deadline*>(p);
    if (std::chrono::steady_clock::now() < d->at) return 0;
    d->hit = true;
    return 1;
}

// Whatever happens, the shared connection gets its handlers back unset.
struct HandlerScope {
    sqlite3* db;
    ~HandlerScope() {
        sqlite3_set_authorizer(db, nullptr, nullptr);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
    }
};

struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    ~Prepared() { sqlite3_finalize(stmt); }
};

json cell_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: {
            double v = sqlite3_column_double(stmt, i);
            return std::isfinite(v) ? json(v) : json();
        }
        case SQLITE_TEXT: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return core::utf8_lossy(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
        case SQLITE_BLOB: {
            auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            return core::base64_encode(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
        default:
            return nullptr;
    }
}

QueryResult refuse(std::string reason) {
    QueryResult r;
    r.error = std::move(reason);
    return r;
}

}  // namespace

bool starts_with_query_keyword(std::string_view text) {
    for (std::string_view k : {"SELECT", "select", "WITH", "with"})
        if (text.substr(0, k.size()) == k) return true;
    return false;
}

QueryResult run_readonly_query(core::Connection& conn, std::string_view statement, const QueryLimits& limits) {
    statement = core::trim_ws(statement);
    if (!starts_with_query_keyword(statement)) return refuse("仅支持 SELECT 查询");

    // Counted without regard to quotes: a semicolon anywhere but at the end is refused.
    int pieces = 0;
    std::size_t start = 0;
    while (start <= statement.size()) {
        auto semi = statement.find(';', start);
        auto piece = statement.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        if (!core::trim_ws(piece).empty()) ++pieces;
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (pieces >= 2) return refuse("仅支持单条语句");

    sqlite3* db = conn.raw();
    HandlerScope scope{db};
    Prepared prepared;
    const SchemaNames names = schema_names(db);
    sqlite3_set_authorizer(db, authorize, const_cast<SchemaNames*>(&names));
    int rc = sqlite3_prepare_v2(db, statement.data(), static_cast<int>(statement.size()), &prepared.stmt, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (rc != SQLITE_OK) return refuse(sqlite3_errmsg(db));
    if (!prepared.stmt) return refuse("仅支持 SELECT 查询");
    if (!sqlite3_stmt_readonly(prepared.stmt)) return refuse("仅支持只读查询");

    QueryResult result;
    const int n = sqlite3_column_count(prepared.stmt);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(prepared.stmt, i);
        result.columns.push_back(core::utf8_lossy(name ? name : ""));
    }
    if (int params = sqlite3_bind_parameter_count(prepared.stmt); params > 0)
        return refuse("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(params));

    Deadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.deadline_ms)};
    sqlite3_progress_handler(db, 1000, check_deadline, &deadline);
    while (true) {
        rc = sqlite3_step(prepared.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (deadline.hit)
                return refuse("查询超过 " + std::to_string(limits.deadline_ms / 1000) + " 秒未完成，已停止");
            return refuse(sqlite3_errmsg(db));
        }
        if (result.rows.size() >= limits.max_rows) {
            result.truncated = true;
            break;
        }
        json row = json::object();
        for (int i = 0; i < n; ++i) row[result.columns[static_cast<std::size_t>(i)]] = cell_value(prepared.stmt, i);
        result.rows.push_back(std::move(row));
    }
    result.ok = true;
    return result;
}

}  // namespace quorin::ai
