// Runs a statement the local model wrote. The model reads outside text (the question),
// so its statement is treated as hostile: one statement, read-only, reading the table
// `sales` and nothing else, stopped when it runs too long or returns too many rows.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::ai {

struct QueryLimits {
    std::int64_t deadline_ms = 20000;  // from the first step; the statement is interrupted then
    std::size_t max_rows = 5000;
};

struct QueryResult {
    bool ok = false;
    std::string error;               // the reason when not ok
    std::vector<std::string> columns;
    json rows = json::array();
    bool truncated = false;          // more rows existed than max_rows
};

// Whether the text begins with "SELECT", "select", "WITH" or "with", byte for byte.
bool starts_with_query_keyword(std::string_view text);

QueryResult run_readonly_query(core::Connection& conn, std::string_view statement, const QueryLimits& limits = {});

}  // namespace quorin::ai
