#include "ai/sql_guard.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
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

// Empty when the schema could not be read whole: the authorizer tells a common table
// expression from a table by this list, so a short list would let a table pass as one.
std::optional<SchemaNames> schema_names(sqlite3* db) {
    SchemaNames out;
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT name FROM sqlite_schema WHERE type IN ('table','view')"
        " UNION ALL SELECT name FROM sqlite_temp_schema WHERE type IN ('table','view')";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto* n = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (n) out.names.emplace_back(n);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
}

bool is_sales(const char* table) { return table && sqlite3_stricmp(table, "sales") == 0; }

// Functions that reach outside the statement: loading a library, and reading or setting
// an FTS tokenizer by raw pointer (which hands out addresses and can call into any of them).
bool is_unsafe_function(const char* name) {
    for (const char* unsafe : {"load_extension", "fts3_tokenizer"})
        if (sqlite3_stricmp(name, unsafe) == 0) return true;
    return false;
}

// Decides every action SQLite asks about while the statement is prepared: a plain
// SELECT reading main.sales, with functions (except the unsafe ones above) and recursive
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
            return b && is_unsafe_function(b) ? SQLITE_DENY : SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

// Interrupts the statement once its time is up, from a thread of its own: a progress
// handler only runs between batches of steps, and a single step (one 16 MiB random blob
// per row, say) can take long enough to make such a batch last minutes.
class Watchdog {
public:
    Watchdog(sqlite3* db, std::chrono::milliseconds after, const core::Clock* clock)
        : db_(db),
          at_(std::chrono::steady_clock::now() + after),
          clock_(clock),
          clock_at_ms_(clock ? clock->now_ms() + after.count() : 0),
          thread_([this] { watch(); }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Ends the watch; once it returns the connection is never interrupted again.
    void stop() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_; }  // read after stop()

private:
    void watch() {
        std::unique_lock<std::mutex> lk(mutex_);
        if (!clock_) {
            if (cv_.wait_until(lk, at_, [this] { return done_; })) return;
        } else {
            // Another clock says nothing when it moves: it is read again every few ms.
            while (clock_->now_ms() < clock_at_ms_)
                if (cv_.wait_for(lk, std::chrono::milliseconds(5), [this] { return done_; })) return;
            if (done_) return;
        }
        fired_ = true;
        sqlite3_interrupt(db_);
    }
    sqlite3* db_;
    std::chrono::steady_clock::time_point at_;
    const core::Clock* clock_;
    std::int64_t clock_at_ms_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: starts once everything above is set
};

// A few built-in functions search one argument for another in a single step, costing up
// to the product of their lengths -- hours for two 16 MiB values -- and no interrupt cuts
// a step short. On the statement's connection they are replaced by wrappers that refuse
// such a call and otherwise hand it to the built-in itself on a private in-memory
// connection, so results are exactly the built-in's.
constexpr double kMaxCallWork = 1e9;  // byte comparisons one call may need: about a second

struct Searcher {
    const char* name;
    int args;
    const char* sql;
};
constexpr Searcher kSearchers[] = {
    {"instr", 2, "SELECT instr(?1, ?2)"},
    {"replace", 3, "SELECT replace(?1, ?2, ?3)"},
    {"trim", 2, "SELECT trim(?1, ?2)"},
    {"ltrim", 2, "SELECT ltrim(?1, ?2)"},
    {"rtrim", 2, "SELECT rtrim(?1, ?2)"},
};

struct SearchCall {
    const char* name = nullptr;
    sqlite3_stmt* stmt = nullptr;  // the built-in, on the private connection
};

void bounded_search(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* call = static_cast<SearchCall*>(sqlite3_user_data(ctx));
    const double work = double(sqlite3_value_bytes(argv[0])) * double(std::max(1, sqlite3_value_bytes(argv[1])));
    if (work > kMaxCallWork) {
        sqlite3_result_error(ctx, (std::string("arguments of ") + call->name + " too large").c_str(), -1);
        return;
    }
    sqlite3_reset(call->stmt);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(call->stmt, i + 1, argv[i]);
    if (sqlite3_step(call->stmt) == SQLITE_ROW) sqlite3_result_value(ctx, sqlite3_column_value(call->stmt, 0));
    else sqlite3_result_error(ctx, sqlite3_errmsg(sqlite3_db_handle(call->stmt)), -1);
    sqlite3_reset(call->stmt);
    sqlite3_clear_bindings(call->stmt);
}

// The statement's own connection: read-only, so nothing the statement does can reach the
// file; no extension loading; every value capped in size.
struct QueryConnection {
    sqlite3* db = nullptr;
    sqlite3* builtins = nullptr;  // runs the wrapped built-ins
    SearchCall calls[std::size(kSearchers)];
    QueryConnection() = default;
    QueryConnection(const QueryConnection&) = delete;
    QueryConnection& operator=(const QueryConnection&) = delete;
    ~QueryConnection() {
        sqlite3_close_v2(db);
        for (auto& c : calls) sqlite3_finalize(c.stmt);
        sqlite3_close_v2(builtins);
    }
};

void limit_sizes(sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxQueryValueBytes);
    // A result row holds all its values at once, each up to the size above; the table has
    // 16 columns, so a few dozen are plenty.
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 64);
    // One LIKE or GLOB is a single step too; its cost grows with the pattern's length
    // times the text's, so the pattern stays short.
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 200);
}

// Empty when open, else the reason.
std::string open_query_connection(const std::filesystem::path& file, QueryConnection& out) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &out.db, flags, nullptr);
    if (rc != SQLITE_OK) return out.db ? sqlite3_errmsg(out.db) : sqlite3_errstr(rc);
    sqlite3_extended_result_codes(out.db, 0);
    // A writer on the shared connection may be committing: wait for it as that one would.
    sqlite3_busy_timeout(out.db, 5000);
    limit_sizes(out.db);
    sqlite3_db_config(out.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(out.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(out.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Read-only twice over: the file is opened so, and the connection refuses any write.
    sqlite3_exec(out.db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);

    rc = sqlite3_open_v2(":memory:", &out.builtins, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return out.builtins ? sqlite3_errmsg(out.builtins) : sqlite3_errstr(rc);
    limit_sizes(out.builtins);
    for (std::size_t i = 0; i < std::size(kSearchers); ++i) {
        const auto& s = kSearchers[i];
        out.calls[i].name = s.name;
        if (sqlite3_prepare_v2(out.builtins, s.sql, -1, &out.calls[i].stmt, nullptr) != SQLITE_OK ||
            sqlite3_create_function_v2(out.db, s.name, s.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, &out.calls[i],
                                       bounded_search, nullptr, nullptr, nullptr) != SQLITE_OK)
            return sqlite3_errmsg(out.db);
    }
    return {};
}

struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    Prepared() = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared() { sqlite3_finalize(stmt); }
};

// What a value adds to the reply as it is sent (JSON text, escapes included: a control
// character is six bytes there), known before it is copied out of SQLite, so that a row
// that does not fit is given up before its values are held twice.
std::size_t cell_bytes(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return 24;
        case SQLITE_TEXT: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            std::string scratch;
            return core::json_string_size(core::repaired_utf8(text, scratch));
        }
        case SQLITE_BLOB:
            return (static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)) + 2) / 3 * 4 + 2;
        default:
            return 4;
    }
}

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

// Why the statement's text is refused before any database is opened: it must begin as a
// query does. Whether it is one statement is judged by SQLite itself when it is prepared.
std::optional<std::string> refusal_of_text(std::string_view statement) {
    // SQLite reads a statement up to its first NUL; what follows would be text nobody checked.
    if (statement.find('\0') != std::string_view::npos) return "语句中含有空字符，无法执行";
    if (!starts_with_query_keyword(statement)) return "仅支持 SELECT 查询";
    return std::nullopt;
}

// What the authorizer refused first, for the reply.
struct AuthorizerState {
    SchemaNames names;
    bool denied = false;
};

int authorize_and_note(void* user, int action, const char* a, const char* b, const char* db, const char* trigger) {
    auto* state = static_cast<AuthorizerState*>(user);
    int rc = authorize(&state->names, action, a, b, db, trigger);
    if (rc != SQLITE_OK) state->denied = true;
    return rc;
}

// Prepares the statement under the authorizer and checks what SQLite made of it: one
// read-only query without parameters, with nothing after it but white space, comments and
// semicolons. Its column names go to `columns`; the reason when it is refused.
std::optional<std::string> prepare_query(sqlite3* db, std::string_view statement, Prepared& prepared,
                                         std::vector<std::string>& columns) {
    auto names = schema_names(db);
    if (!names) return "无法读取数据库结构（" + std::string(sqlite3_errmsg(db)) + "），查询未执行";
    AuthorizerState state{std::move(*names), false};
    sqlite3_set_authorizer(db, authorize_and_note, &state);
    const char* const end = statement.data() + statement.size();
    // Prepares the next statement from `at`, passing over empty ones (a lone semicolon);
    // `at` moves past what was read.
    auto prepare_next = [&](const char*& at, sqlite3_stmt** out) {
        while (at < end) {
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v2(db, at, static_cast<int>(end - at), out, &tail);
            if (rc != SQLITE_OK) return rc;
            const bool moved = tail && tail > at;
            if (moved) at = tail;
            if (*out || !moved) return SQLITE_OK;
        }
        return SQLITE_OK;
    };
    auto sqlite_refusal = [&] {
        const std::string text = sqlite3_errmsg(db);
        return state.denied ? "查询被拒绝，只能读取销售表 sales（" + text + "）" : "语句无法执行（" + text + "）";
    };
    const char* at = statement.data();
    std::optional<std::string> why;
    if (prepare_next(at, &prepared.stmt) != SQLITE_OK) {
        why = sqlite_refusal();
    } else if (!prepared.stmt) {
        why = "仅支持 SELECT 查询";
    } else {
        // Whatever follows must prepare to nothing: anything else is a second statement,
        // whether SQLite could prepare it or not.
        sqlite3_stmt* second = nullptr;
        const int rc = prepare_next(at, &second);
        if (rc != SQLITE_OK || second) why = "仅支持单条语句";
        sqlite3_finalize(second);
    }
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (why) return why;
    if (!sqlite3_stmt_readonly(prepared.stmt)) return "仅支持只读查询";
    const int n = sqlite3_column_count(prepared.stmt);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(prepared.stmt, i);
        columns.push_back(core::utf8_lossy(name ? name : ""));
    }
    if (int params = sqlite3_bind_parameter_count(prepared.stmt); params > 0)
        return "查询语句不能含参数（语句中有 " + std::to_string(params) + " 个参数占位符）";
    return std::nullopt;
}

// Steps the prepared query to its end, within the row and text caps and the deadline,
// handing each row kept to `sink`. `result` holds the column names; it ends ok, or is
// replaced by the failure.
void read_rows(sqlite3* db, sqlite3_stmt* stmt, const QueryLimits& limits, const RowSink& sink, QueryResult& result) {
    std::optional<Watchdog> watchdog;
    if (limits.deadline_ms > 0) watchdog.emplace(db, std::chrono::milliseconds(limits.deadline_ms), limits.clock);
    const auto& columns = result.columns;
    // Each value is sent as `"name":value,` inside a row's braces.
    std::vector<std::size_t> key_bytes;
    for (const auto& column : columns) key_bytes.push_back(core::json_string_size(column) + 2);
    std::size_t text_bytes = 0;
    std::size_t rows = 0;
    while (true) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (watchdog) {
                watchdog->stop();
                if (watchdog->fired()) {
                    result = refuse("查询超过 " + std::to_string(limits.deadline_ms / 1000) + " 秒未完成，已停止");
                    return;
                }
            }
            result = refuse(sqlite3_errmsg(db));
            result.sqlite_code = rc & 0xff;
            return;
        }
        if (rows >= limits.max_rows) {
            result.truncated = true;
            break;
        }
        // Sized cell by cell before any value is copied: one row may hold dozens of
        // values of the largest size.
        json row = json::object();
        text_bytes += 2;
        bool fits = text_bytes <= limits.max_text_bytes;
        for (std::size_t i = 0; i < columns.size() && fits; ++i) {
            text_bytes += key_bytes[i] + cell_bytes(stmt, int(i));
            fits = text_bytes <= limits.max_text_bytes;
            if (fits) row[columns[i]] = cell_value(stmt, int(i));
        }
        if (!fits) {
            result.truncated = true;
            result.row_dropped = true;
            break;
        }
        ++rows;
        sink(std::move(row));
    }
    result.ok = true;
}

}  // namespace

bool starts_with_query_keyword(std::string_view text) {
    std::size_t i = 0;
    // Past white space, comments and empty statements, as SQLite's own reader passes them.
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (text.substr(i, 2) == "--") {
            auto nl = text.find('\n', i);
            i = nl == std::string_view::npos ? text.size() : nl + 1;
        } else if (text.substr(i, 2) == "/*") {
            auto close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
        } else {
            break;
        }
    }
    for (std::string_view k : {"SELECT", "WITH", "VALUES"}) {
        if (text.size() - i < k.size()) continue;
        bool same = true;
        for (std::size_t j = 0; j < k.size() && same; ++j) {
            char c = text[i + j];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            same = c == k[j];
        }
        if (!same) continue;
        // The whole word: SELECTED is a name, not the keyword.
        if (i + k.size() == text.size()) return true;
        const unsigned char next = static_cast<unsigned char>(text[i + k.size()]);
        if (!(core::is_ascii_alnum(static_cast<char>(next)) || next == '_' || next == '$' || next >= 0x80)) return true;
    }
    return false;
}

QueryResult run_readonly_query(const std::filesystem::path& db_file, std::string_view statement,
                               const QueryLimits& limits) {
    QueryResult result;
    auto kept = run_readonly_query(db_file, statement, limits, nullptr,
                                   [&result](json row) { result.rows.push_back(std::move(row)); });
    kept.rows = std::move(result.rows);
    return kept;
}

QueryResult run_readonly_query(const std::filesystem::path& db_file, std::string_view statement,
                               const QueryLimits& limits, const std::function<void(const std::vector<std::string>&)>& on_columns,
                               const RowSink& sink) {
    statement = core::trim_ws(statement);
    if (auto why = refusal_of_text(statement)) return refuse(*why);
    // Declared before the statement: the statement is finalized first, then the connection closed.
    QueryConnection conn;
    if (auto why = open_query_connection(db_file, conn); !why.empty()) return refuse(why);
    Prepared prepared;
    QueryResult result;
    if (auto why = prepare_query(conn.db, statement, prepared, result.columns)) return refuse(*why);
    if (on_columns) on_columns(result.columns);
    read_rows(conn.db, prepared.stmt, limits, sink, result);
    return result;
}

}  // namespace quorin::ai
