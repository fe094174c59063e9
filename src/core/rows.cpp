/*
 * Turns SQLite rows into JSON in two ways: as a tree of values, and as reply text written directly
 * from the statement. Both choose a value's form by the storage class it has in the current row,
 * not by the column's declared type. Both step the given statement to its end, so its parameters
 * must be bound beforehand. A database error met while stepping discards the rows gathered so far
 * and leaves the error text, so a cut-off result is not answered as a whole one.
 */
#include "core/rows.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorin::core {

// The statement must be standing on a row, and `names` must hold one entry per column in column
// order, since its length decides how many columns are read.
json row_to_json_object(const Stmt& st, const std::vector<std::string>& names) {
    json obj = json::object();
    sqlite3_stmt* s = st.raw();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        json v;
        // The type is asked before the value is read: SQLite leaves it undefined once a read has
        // converted the value.
        switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER: v = static_cast<std::int64_t>(sqlite3_column_int64(s, i)); break;
            case SQLITE_FLOAT: {
                double d = sqlite3_column_double(s, i);
                v = std::isfinite(d) ? json(d) : json(nullptr);
                break;
            }
            case SQLITE_TEXT: {
                const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                // Asked after the text call, so it counts the bytes of the UTF-8 form. Taking the
                // length from here rather than from a terminator keeps text that holds a zero byte
                // whole.
                int n = sqlite3_column_bytes(s, i);
                std::string text(p ? p : "", size_t(n));
                repair_utf8(text);
                v = std::move(text);
                break;
            }
            case SQLITE_BLOB: {
                const void* p = sqlite3_column_blob(s, i);
                int n = sqlite3_column_bytes(s, i);
                // SQLite gives a null pointer for a zero-length BLOB, which becomes the empty
                // string here, not null.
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
        // Rows read before the failure are dropped, so a caller sees either every row or the
        // error.
        r.rows = json::array();
        r.error = failure_of(e);
    }
    return r;
}

}  // namespace

namespace {

// Appends the value of column `i` of the current row as row_to_json_object gives it, in
// the text to_json_text writes for that value.
void append_column(std::string& out, sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: append_json_integer(out, sqlite3_column_int64(s, i)); break;
        case SQLITE_FLOAT: append_json_number(out, sqlite3_column_double(s, i)); break;
        case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            std::string_view text(p ? p : "", std::size_t(sqlite3_column_bytes(s, i)));
            append_json_text(out, text);
            break;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(s, i);
            int n = sqlite3_column_bytes(s, i);
            append_json_string(out, base64_encode(std::string_view(static_cast<const char*>(p), p ? size_t(n) : 0)));
            break;
        }
        default: out += "null";
    }
}

}  // namespace

JsonText bound_rows_text(Stmt& st, std::size_t expected_rows) {
    // Each row is written straight from the statement, as to_json_text writes the object
    // row_to_json_object makes. A tree per row and its text cost several times the work of
    // the query itself.
    const auto names = column_names(st);
    // The members in the byte order of their keys, as every reply writes them, a later
    // column of the same name in place of an earlier one.
    std::vector<std::pair<std::string, int>> members;  // the member's key as text, its column
    // For columns a, b, a the list ends as a with column 2 and b with column 1.
    for (int i = 0; i < int(names.size()); ++i) {
        const std::string key = to_json_text(json(names[std::size_t(i)])) + ':';
        auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (same != members.end()) same->second = i;
        else members.emplace_back(key, i);
    }
    // The raw names are compared, not the key texts: in those, a! would come before a, because '!'
    // is below the closing quote.
    std::sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
        return names[std::size_t(a.second)] < names[std::size_t(b.second)];
    });
    std::string text = "{\"data\":[";
    const std::size_t head = text.size();
    sqlite3_stmt* s = st.raw();
    try {
        std::size_t written = 0;
        for (bool first = true; st.step(); first = false) {
            // The counter is compared before it is raised, so this runs once, when the text holds
            // exactly kRowsToJudgeBy rows and their length can be measured from `head`. A result
            // with no more rows than that does not reach it.
            if (written++ == kRowsToJudgeBy) room_for_rows(text, head, kRowsToJudgeBy, expected_rows);
            make_room_for(text, std::size_t(1) << 16);
            text += first ? "{" : ",{";
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (m) text += ',';
                text += members[m].first;
                append_column(text, s, members[m].second);
            }
            text += '}';
        }
    } catch (const DbError& e) {
        return reply_error_text(failure_of(e));
    }
    text += "],\"ok\":true}";
    return {std::move(text)};
}

RowsResult rows_to_json(Stmt& st) {
    // SQLite would run the query with unbound parameters as NULL, so the count is checked first.
    if (int n = st.bind_parameter_count(); n > 0) {
        RowsResult r;
        // The wording of SQLite's own parameter-count error.
        r.error = "Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n);
        return r;
    }
    return read_rows(st);
}

// A statement that cannot be prepared throws and is answered by the catch; a failure while
// stepping has already been caught in read_rows and arrives as the result's error.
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
