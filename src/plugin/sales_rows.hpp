// Reading the sales table for plugins: every row a plugin may read, column by column, in
// one go or a part at a time, and a pipeline run over it.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "plugin_engine/pipeline.hpp"
#include "plugin_engine/table.hpp"

namespace quorin::plugin {

// Every row of `sales` in id order with its sixteen columns; a NULL stays null, and a row
// holding a value of the wrong kind (text in an amount, invalid UTF-8) is left out. With
// `keep` (a pipeline's input columns) the table holds only the columns named there.
// The rows are kept column by column: a million rows as JSON objects would take several
// times the memory.
plugin_engine::Table sales_total_rows(core::Connection& conn, const std::optional<std::vector<std::string>>& keep);

// `steps` over the sales rows: part by part when the steps group the rows (a million rows
// are never held at once), else over the whole table.
plugin_engine::TableRun run_on_sales(core::Connection& conn, const json& steps);

}  // namespace quorin::plugin
