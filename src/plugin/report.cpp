/*
 * Builds the weekly report as worksheets and answers the page commands that preview it, export it,
 * and read or save its layout. Preview and export share collect_sheets, which either runs a plugin
 * or builds the sheets from the period's dataset and a layout, and hands back sheets, counts or a
 * failure reply in one struct. The commands that need the database take its lock themselves;
 * helpers given a Connection rely on that lock being held. DbError passes up through the helpers
 * and becomes a reply in the command.
 */
#include "plugin/report.hpp"

#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "plugin/export.hpp"
#include "plugin/run.hpp"
#include "plugin/weekly.hpp"
#include "plugin_engine/report.hpp"

namespace quorin::plugin {

using core::DbError;
using core::Stmt;

namespace {

json lock_error() { return core::reply_error(std::string("数据库锁异常：") + core::kPoisonedText); }

// A missing key or a value that is not an array counts as 0.
std::uint64_t array_size(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? it->size() : 0;
}

// Only the exact text "newproduct" selects that source; an absent or unknown one falls back to
// "customer".
std::string chosen_source(const std::optional<std::string>& source) {
    return source && *source == "newproduct" ? "newproduct" : "customer";
}

// The worksheets of either mode with the two counts, or a failed plugin run's reply.
struct ReportSheets {
    json sheets = json::array();
    json data;    // built-in mode only
    json config;  // built-in mode only
    // In plugin mode this is the row count of the first sheet, and group_count stays 0.
    std::uint64_t reach_count = 0;
    std::uint64_t group_count = 0;
    bool plugin = false;
    // When set, this is the finished reply: callers return it before looking at the sheets or
    // counts.
    std::optional<json> failure;
};

ReportSheets collect_sheets(core::Connection& conn, const std::string& period, const std::optional<json>& config,
                            const std::optional<std::string>& plugin_id) {
    ReportSheets out;
    // An empty plugin id means built-in mode, just like an absent one.
    if (plugin_id && !plugin_id->empty()) {
        out.plugin = true;
        json run = run_plugin_on_weekly(conn, *plugin_id, period);
        // A reply whose "ok" is missing or not a boolean counts as a failed run.
        if (!(run["ok"].is_boolean() && run["ok"].get<bool>())) {
            // The empty text only gives the reply its shape; the plugin's own error value then
            // replaces it unchanged.
            out.failure = core::reply_error("");
            (*out.failure)["error"] = run.contains("error") ? run["error"] : json("插件运行失败");
            return out;
        }
        // A run without a "sheets" array still succeeds, with no sheets and a count of 0.
        if (run.contains("sheets") && run["sheets"].is_array()) out.sheets = std::move(run["sheets"]);
        // Later sheets are not counted: sheets of 5 and 3 rows give 5.
        if (!out.sheets.empty()) out.reach_count = array_size(out.sheets[0], "rows");
        return out;
    }
    ReportData built = report_data(conn, period, config);
    // Both counts must be taken before the dataset is moved out below, which empties it.
    out.reach_count = array_size(built.dataset, "reach");
    out.group_count = array_size(built.dataset, "groups");
    out.sheets = std::move(built.sheets);
    out.data = std::move(built.dataset);
    out.config = std::move(built.config);
    return out;
}

}  // namespace

// Nothing is returned when the table or row is missing, or the payload is blank or not stored as
// text.
std::optional<json> load_report_config(core::Connection& conn) {
    std::optional<std::string> text;
    core::unless_missing_table([&] {
        Stmt st(conn, "SELECT payload FROM daily_report_config WHERE id = 1");
        if (st.step() && st.column_type(0) == SQLITE_TEXT) text = st.text(0);
    });
    if (!text || core::trim_ws(*text).empty()) return std::nullopt;
    // Only a usable layout is ever saved: one that no longer parses (a damaged page of the
    // file) is a failed read, never "none saved" and the default in its place.
    auto parsed = core::parse_json_bounded(*text);
    if (!parsed || !plugin_engine::report_config_usable(*parsed)) {
        throw DbError(SQLITE_CORRUPT, "已保存的周报版式无法解析");
    }
    return parsed;
}

ReportData report_data(core::Connection& conn, const std::string& period, const std::optional<json>& config) {
    ReportData out;
    out.dataset = weekly_dataset(conn, period);
    // A layout passed in wins over the saved one, which is then not even read, so a damaged saved
    // layout cannot stop this report.
    if (config) out.config = *config;
    else if (auto stored = load_report_config(conn)) out.config = std::move(*stored);
    else out.config = plugin_engine::default_report_config();
    out.sheets = plugin_engine::build_report_sheets(out.dataset, out.config);
    return out;
}

json report_get_weekly_data(core::Db& db, const std::string& period, const std::optional<json>& config,
                            const std::optional<std::string>& plugin_id) {
    auto conn = core::lock_db(db);
    if (!conn) return lock_error();
    ReportSheets r;
    try {
        r = collect_sheets(*conn, period, config, plugin_id);
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    if (r.failure) return *r.failure;
    if (r.plugin) {
        // r.plugin is set only for a non-empty plugin_id, so the optional holds a value here.
        return core::reply_ok_with({{"groupCount", 0},
                                    {"plugin", true},
                                    {"pluginId", *plugin_id},
                                    {"reachCount", r.reach_count},
                                    {"sheets", std::move(r.sheets)}});
    }
    return core::reply_ok_with({{"config", std::move(r.config)},
                                {"data", std::move(r.data)},
                                {"groupCount", r.group_count},
                                {"reachCount", r.reach_count},
                                {"sheets", std::move(r.sheets)}});
}

json report_export_weekly(core::Db& db, platform::Dialogs& dialogs, const std::string& period,
                          const std::optional<std::string>& out_path, const std::optional<json>& config, const std::optional<std::string>& plugin_id) {
    ReportSheets r;
    {
        // This block ends the lock before export_sheets gets the dialogs, so the database is not
        // held while a file is chosen or written.
        auto conn = core::lock_db(db);
        if (!conn) return lock_error();
        try {
            r = collect_sheets(*conn, period, config, plugin_id);
        } catch (const DbError& e) {
            return core::reply_db_error(e);
        }
    }
    if (r.failure) return *r.failure;
    // An empty period gives the file name "每日周报_全部.xlsx".
    json reply = export_sheets(dialogs, r.sheets, period, out_path,
                               ExportDialog{"导出每日周报", "每日周报_" + (period.empty() ? std::string("全部") : period) + ".xlsx"});
    if (reply["ok"] == true && r.plugin) {
        // A plugin's sheet holds its own rows (regions, series), not the period's customers.
        reply["plugin"] = true;
        reply["rowCount"] = r.reach_count;
    } else if (reply["ok"] == true) {
        reply["reachCount"] = r.reach_count;
        reply["groupCount"] = r.group_count;
    }
    return reply;
}

json report_get_config(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return lock_error();
    try {
        auto stored = load_report_config(*conn);
        // The default is returned without being stored; a row appears only through a save.
        return core::reply_ok_with({{"config", stored ? std::move(*stored) : plugin_engine::default_report_config()}});
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json report_get_default_config() { return core::reply_ok_with({{"config", plugin_engine::default_report_config()}}); }

json report_save_config(core::Db& db, const json& config) {
    // The same test guards loading, so a layout refused there is never written here.
    if (!plugin_engine::report_config_usable(config)) return core::reply_error("配置无效：至少需要一个 Sheet");
    auto conn = core::lock_db(db);
    if (!conn) return lock_error();
    try {
        // The fixed id 1 keeps a single layout: a second save overwrites the first.
        Stmt st(*conn,
                "INSERT INTO daily_report_config (id, payload, updated_at) VALUES (1, ?1, datetime('now','localtime'))\n"
                "         ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, updated_at = datetime('now','localtime')");
        st.bind(1, core::to_json_text(config));
        st.run();
        return core::reply_ok();
    } catch (const DbError& e) {
        core::log_line("app", std::string("report layout not saved: ") + e.what());
        return core::reply_error("配置保存失败：" + core::db_failure_text(e));
    }
}

json report_pool_fields(const std::optional<std::string>& source) {
    return core::reply_ok_with(
        {{"fields", plugin_engine::filter_fields_by_source(plugin_engine::report_field_pool(), chosen_source(source))}});
}

json report_parse_formula(const std::string& text, const std::optional<std::string>& source) {
    // The reply is ok whatever the translation yields; its outcome is in "result".
    return core::reply_ok_with({{"result", plugin_engine::translate_formula(text, chosen_source(source))}});
}

}  // namespace quorin::plugin
