// Query results as JSON objects keyed by column name.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::core {

// One row: INTEGER -> integer, REAL -> number (not finite -> null), TEXT -> string
// (invalid UTF-8 replaced), BLOB -> padded base64, NULL -> null. A later column of the
// same name replaces an earlier one.
json row_to_json_object(const Stmt& st, const std::vector<std::string>& names);

// Every row of a statement without parameters, or the error text (a statement with
// parameters is refused before any row is read).
struct RowsResult {
    json rows = json::array();
    std::string error;
    bool ok() const { return error.empty(); }
};
RowsResult rows_to_json(Stmt& st);

// The usual whole-table reply: {"data": rows, "ok": true} or {"error": text, "ok": false}.
json rows_reply(Connection& conn, const std::string& sql);
// The same for a statement whose parameters the caller has bound, as text written row by
// row: a large result never stands whole as a tree of JSON values beside its text.
// `expected_rows`, when known, sizes the text once.
JsonText bound_rows_text(Stmt& st, std::size_t expected_rows = 0);

}  // namespace quorin::core
