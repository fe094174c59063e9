// Runs a statement the local model wrote. The model reads outside text (the question),
// so its statement is treated as hostile: one statement, read-only, reading the table
// `sales` and nothing else, on a read-only connection of its own (never the shared one),
// with every value, the result and the running time bounded.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorin::ai {

// The largest text or blob one value of the statement may grow to: a larger one ends the
// statement with SQLite's "string or blob too big".
inline constexpr int kMaxQueryValueBytes = 16 * 1024 * 1024;

struct QueryLimits {
    // From the first step, the statement is interrupted then; 0: no watchdog (the process
    // running the statement is stopped from outside instead).
    std::int64_t deadline_ms = 20000;
    std::size_t max_rows = 5000;
    // The rows kept as the reply sends them: JSON text of names and values, escapes included.
    std::size_t max_text_bytes = 16 * 1024 * 1024;
    // The time the deadline is measured in; nullptr: the steady clock. A test's own clock
    // lets it hold a slow statement running for as long as its checks take.
    const core::Clock* clock = nullptr;
};

struct QueryResult {
    bool ok = false;
    std::string error;               // the reason when not ok
    std::vector<std::string> columns;
    json rows = json::array();
    bool truncated = false;          // more rows existed than max_rows or max_text_bytes let through
    bool row_dropped = false;        // a row was left out because it did not fit max_text_bytes
    int sqlite_code = 0;             // SQLite's primary result code when a step failed
};

// Receives each row kept, in order, instead of `QueryResult::rows`.
using RowSink = std::function<void(json row)>;

// Whether the text, past leading white space, comments and semicolons, begins with the keyword
// SELECT, WITH or VALUES, in any case.
bool starts_with_query_keyword(std::string_view text);

// Opens `db_file` read-only for this one statement and closes it afterwards; takes no
// lock of the shared connection, so other work on the database goes on meanwhile.
QueryResult run_readonly_query(const std::filesystem::path& db_file, std::string_view statement,
                               const QueryLimits& limits = {});
// The same, handing each row to `sink` as soon as it is read (the result holds none), so
// a result is never held whole on the way out. `on_columns` gets the names first.
QueryResult run_readonly_query(const std::filesystem::path& db_file, std::string_view statement,
                               const QueryLimits& limits, const std::function<void(const std::vector<std::string>&)>& on_columns,
                               const RowSink& sink);

}  // namespace quorin::ai
