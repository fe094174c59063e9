// Running an installed plugin: its pipeline over the weekly data set of a period or over
// the whole sales table, answered as rows plus the description of their worksheet, and
// the same shaped as one report worksheet for the weekly-report route.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "plugin/sales_rows.hpp"
#include "plugin_engine/table.hpp"

namespace quorin::platform {
class Dialogs;
}

namespace quorin::plugin {

// {"ok": true, "rows", "columnKinds", "sheet"} or {"ok": false, "error"}. Writes nothing.
// The caller holds the Db lock.
json run_plugin(core::Connection& conn, const std::string& id, const std::string& period);

// {"ok": true, "sheets": [one SheetSpec]} or {"ok": false, "error"}.
json run_plugin_on_weekly(core::Connection& conn, const std::string& id, const std::string& period);

// Page commands.
json plugin_run(core::Db& db, const std::string& id, const std::string& period);
json plugin_run_weekly(core::Db& db, const std::string& period, const std::string& plugin_id);
json plugin_export_weekly(core::Db& db, platform::Dialogs& dialogs, const std::string& period,
                          const std::string& plugin_id, const std::optional<std::string>& out_path);

}  // namespace quorin::plugin
