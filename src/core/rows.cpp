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

std::vector<std::string> column_names(const Stmt& st) {
    std::vector<std::string> names;
    for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
    return names;
}

std::string failure_of(const DbError& e) {
    log_line("app", std::string("database: ") + e.what());
    return db_failure_text(e);
}

RowsResult read_rows(Stmt& st) {
    RowsResult r;
    const auto names = column_names(st);
    try {
        while (st.step()) r.rows.push_back(row_to_json_object(st, names));
    } catch (const DbError& e) {
        r.rows = json::array();
        r.error = failure_of(e);
    }
    return r;
}

}  // namespace

JsonText bound_rows_text(Stmt& st) {
    const auto names = column_names(st);
    // The members in the byte order of their keys, as every reply writes them.
    std::string text = "{\"data\":[";
    try {
        for (bool first = true; st.step(); first = false) {
            if (!first) text += ',';
            text += to_json_text(row_to_json_object(st, names));
        }
    } catch (const DbError& e) {
        return {to_json_text(reply_error(failure_of(e)))};
    }
    text += "],\"ok\":true}";
    return {std::move(text)};
}

RowsResult rows_to_json(Stmt& st) {
    if (int n = st.bind_parameter_count(); n > 0) {
        RowsResult r;
        // The wording of SQLite's own parameter-count error.
        r.error = "Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n);
        return r;
    }
    return read_rows(st);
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
