#include "core/rows.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorin::core {

json row_to_json_object(const Stmt& st, const std::vector<std::string>& names) {
    json obj = json::object();
    sqlite3_stmt* s = st.raw();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        json v;
        switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER: v = static_cast<std::int64_t>(sqlite3_column_int64(s, i)); break;
            case SQLITE_FLOAT: {
                double d = sqlite3_column_double(s, i);
                v = std::isfinite(d) ? json(d) : json(nullptr);
                break;
            }
            case SQLITE_TEXT: {
                const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                int n = sqlite3_column_bytes(s, i);
                std::string_view text(p ? p : "", size_t(n));
                v = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
                break;
            }
            case SQLITE_BLOB: {
                const void* p = sqlite3_column_blob(s, i);
                int n = sqlite3_column_bytes(s, i);
                v = base64_encode(std::string_view(static_cast<const char*>(p), p ? size_t(n) : 0));
                break;
            }
            default: v = nullptr;
        }
        obj[names[size_t(i)]] = std::move(v);
    }
    return obj;
}

namespace {

RowsResult read_rows(Stmt& st) {
    RowsResult r;
    std::vector<std::string> names;
    for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
    try {
        while (st.step()) r.rows.push_back(row_to_json_object(st, names));
    } catch (const DbError& e) {
        r.rows = json::array();
        r.error = db_failure_text(e);
        log_line("app", std::string("database: ") + e.what());
    }
    return r;
}

}  // namespace

RowsResult rows_to_json(Stmt& st) {
    if (int n = st.bind_parameter_count(); n > 0) {
        RowsResult r;
        // The wording of SQLite's own parameter-count error.
        r.error = "Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n);
        return r;
    }
    return read_rows(st);
}

json bound_rows_reply(Stmt& st) {
    auto r = read_rows(st);
    if (!r.ok()) return reply_error(r.error);
    return reply_ok(std::move(r.rows));
}

json rows_reply(Connection& conn, const std::string& sql) {
    try {
        Stmt st(conn, sql);
        auto r = rows_to_json(st);
        if (!r.ok()) return reply_error(r.error);
        return reply_ok(std::move(r.rows));
    } catch (const DbError& e) {
        return reply_db_error(e);
    }
}

}  // namespace quorin::core
