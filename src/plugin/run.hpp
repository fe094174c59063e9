// Running an installed plugin: its pipeline over the weekly data set of a period or over
// the whole sales table, answered as rows plus the description of their worksheet, and
// the same shaped as one report worksheet for the weekly-report route.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "plugin_engine/table.hpp"

namespace quorin::platform {
class Dialogs;
}

namespace quorin::plugin {

// {"ok": true, "rows", "columnKinds", "sheet"} or {"ok": false, "error"}. Writes nothing.
// The caller holds the Db lock.
json run_plugin(core::Connection& conn, const std::string& id, const std::string& period);

// Every row of `sales` in id order with its sixteen columns; a NULL stays null, and a row
// holding a value of the wrong kind (text in an amount, invalid UTF-8) is left out. With
// `keep` (a pipeline's input columns) the table holds only the columns named there.
// The rows are kept column by column: a million rows as JSON objects would take several
// times the memory.
plugin_engine::Table sales_total_rows(core::Connection& conn, const std::optional<std::vector<std::string>>& keep);

// {"ok": true, "sheets": [one SheetSpec]} or {"ok": false, "error"}.
json run_plugin_on_weekly(core::Connection& conn, const std::string& id, const std::string& period);

// Page commands.
json plugin_run(core::Db& db, const std::string& id, const std::string& period);
json plugin_run_weekly(core::Db& db, const std::string& period, const std::string& plugin_id);
json plugin_export_weekly(core::Db& db, platform::Dialogs& dialogs, const std::string& period,
                          const std::string& plugin_id, const std::optional<std::string>& out_path);

}  // namespace quorin::plugin
