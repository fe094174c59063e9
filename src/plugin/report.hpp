// The daily/weekly report: its worksheets for the preview and the workbook, built from the
// weekly data set and a layout or produced by a plugin, and the stored layout itself
// (`daily_report_config` row 1).
#pragma once
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::platform {
class Dialogs;
}

namespace quorin::plugin {

// The stored layout, else nothing (no table, no row, an empty text). A failing read, and a
// stored text that no longer parses as a usable layout, is thrown (DbError), never taken
// for "no layout". The caller holds the Db lock.
std::optional<json> load_report_config(core::Connection& conn);

struct ReportData {
    json sheets;
    json dataset;
    json config;
};
// The weekly data set of the period laid out by `config`, else the stored layout, else
// the default one.
ReportData report_data(core::Connection& conn, const std::string& period, const std::optional<json>& config);

// Page commands.
json report_get_weekly_data(core::Db& db, const std::string& period, const std::optional<json>& config,
                            const std::optional<std::string>& plugin_id);
json report_export_weekly(core::Db& db, platform::Dialogs& dialogs, const std::string& period,
                          const std::optional<std::string>& out_path, const std::optional<json>& config, const std::optional<std::string>& plugin_id);
json report_get_config(core::Db& db);
json report_get_default_config();
json report_save_config(core::Db& db, const json& config);
json report_pool_fields(const std::optional<std::string>& source);
json report_parse_formula(const std::string& text, const std::optional<std::string>& source);

}  // namespace quorin::plugin
