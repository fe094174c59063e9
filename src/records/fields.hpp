// How the record commands read page payloads and database values. The page sends loose
// JSON; each reader says exactly what counts and what the fallback is, so a command's
// rules read as a list of calls.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
const json& member(const json& obj, std::string_view key);

// A JSON string as is, anything else the empty text.
std::string text_or_empty(const json& value);
// A JSON integer within the signed 64-bit range, anything else 0 (3.0, "3", 2^63 too).
std::int64_t int_or_zero(const json& value);
// Any JSON number as a double, anything else 0.0 (numeric strings too).
double number_or_zero(const json& value);

// Strict column reads for the row readers: TEXT that is valid UTF-8, or nothing.
std::optional<std::string> utf8_text(const core::Stmt& st, int col);

// SQLite's "no such table: ..." (a database made without the table).
bool is_missing_table(const core::DbError& e);

// A double for a reply: null when not finite.
json finite_or_null(double value);

}  // namespace quorin::records
