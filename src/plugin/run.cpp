#include "plugin/run.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/dispatcher.hpp"
#include "core/text.hpp"
#include "plugin/export.hpp"
#include "plugin/install.hpp"
#include "plugin/registry.hpp"
#include "plugin/weekly.hpp"
#include "plugin_engine/pipeline.hpp"
#include "plugin_engine/report.hpp"

namespace quorin::plugin {

using core::member;

namespace fs = std::filesystem;
using plugin_engine::Table;

namespace {

constexpr const char* kBrokenPlugin = "插件未安装或文件损坏";

// One plugin file: UTF-8 text holding exactly one JSON value.
std::optional<json> read_plugin_file(const fs::path& path, std::string& why) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return read_json_file(path, &why);
}

std::string step_error_text(const json& error) {
    const json& step = member(error, "step");
    std::uint64_t n = 1;
    if (step.is_number_unsigned()) n = step.get<std::uint64_t>() + 1;
    else if (step.is_number_integer() && step.get<std::int64_t>() >= 0) n = std::uint64_t(step.get<std::int64_t>()) + 1;
    const json& type = member(error, "type");
    const json& reason = member(error, "reason");
    return "步骤" + std::to_string(n) + "(" + core::text_or_empty(type) + ")" +
           core::text_or_empty(reason);
}

}  // namespace

json run_plugin(core::Connection& conn, const std::string& id, const std::string& period) {
    // An empty id would name the plugins folder itself.
    if (id.empty()) return core::reply_error(kBrokenPlugin);
    // Only the exact registered id runs: the folder of an unregistered id may hold the
    // files of another plugin whose id maps onto the same folder name.
    if (!is_registered(conn, id)) return core::reply_error(kNotInstalledText);
    const fs::path dir = plugin_dir(id);
    // A file refused unread says which and why; any other damage reads as a broken plugin.
    std::string why;
    auto broken = [&why] { return core::reply_error(std::string(kBrokenPlugin) + (why.empty() ? "" : "：" + why)); };
    auto manifest = read_plugin_file(dir / "manifest.json", why);
    if (!manifest) return broken();
    auto config = read_plugin_file(dir / "config.json", why);
    if (!config) return broken();

    for (const auto& record : list_plugins(conn)) {
        const json& rid = member(record, "id");
        if (!rid.is_string() || rid.get_ref<const std::string&>() != id) continue;
        const json& enabled = member(record, "enabled");
        if (enabled.is_number_integer() && enabled.get<std::int64_t>() == 0) {
            return core::reply_error("插件已停用，请先在插件页启用");
        }
        break;
    }

    if (auto invalid = plugin_engine::validate_pipeline(*config)) {
        return core::reply_error("config 校验失败：步骤" + std::to_string(invalid->index + 1) + "(" + invalid->type + ")" +
                                 invalid->message);
    }
    const json& source_value = member(*manifest, "source");
    const std::string source = core::text_or(source_value, "weekly");
    if (source != "weekly" && source != "sales_total") {
        return core::reply_error("插件数据源不支持：" + source + "（可用：weekly / sales_total）");
    }
    const json& steps_member = member(*config, "steps");
    const json steps = steps_member.is_null() ? json::array() : steps_member;
    auto sheet = plugin_engine::output_sheet_spec(steps);

    json rows = json::array();
    json formats;
    if (source == "sales_total") {
        // The rows go into the compact form directly (a million rows as JSON objects would
        // take several times the memory), a part at a time when the steps group them.
        auto run = run_on_sales(conn, steps);
        if (run.error) return core::reply_error(step_error_text(*run.error));
        for (auto& row : run.rows.to_json()) rows.push_back(std::move(row));
        formats = std::move(run.formats);
    } else {
        json dataset = weekly_dataset(conn, period);
        std::vector<json> input;
        if (dataset["reach"].is_array()) {
            for (auto& row : dataset["reach"]) input.push_back(std::move(row));
        }
        auto run = plugin_engine::run_pipeline(steps, input, reach_row_fields());
        if (run.error) return core::reply_error(step_error_text(*run.error));
        for (auto& row : run.rows) rows.push_back(std::move(row));
        formats = std::move(run.formats);
    }
    if (!sheet) return core::reply_error("插件缺少 output 步骤");
    return json{{"columnKinds", std::move(formats)},
                {"ok", true},
                {"rows", std::move(rows)},
                {"sheet", std::move(*sheet)},
                {"source", source}};
}

json run_plugin_on_weekly(core::Connection& conn, const std::string& id, const std::string& period) {
    json result = run_plugin(conn, id, period);
    if (!(member(result, "ok").is_boolean() && result["ok"].get<bool>())) {
        const json& error = member(result, "error");
        return core::reply_error(core::text_or(error, "插件运行失败"));
    }
    std::vector<json> rows;
    if (member(result, "rows").is_array()) {
        rows.reserve(result["rows"].size());
        for (auto& row : result["rows"]) rows.push_back(std::move(row));
    }
    const json formats = member(result, "columnKinds");
    const json sheet = member(result, "sheet");
    const json& declared = member(sheet, "columns");
    json inferred = plugin_engine::column_kinds(declared.is_null() ? json::array() : declared, rows);
    json columns = json::array();
    if (declared.is_array()) {
        for (json column : declared) {
            const json& key_value = member(column, "key");
            const std::string key = core::text_or_empty(key_value);
            const json& format = member(formats, key.c_str());
            std::string kind = "text";
            // A column formatted as text stays text, however its values read: codes of
            // digits ("007", 100222) are shown and written as typed, never as figures.
            if (format.is_string() && (format == "pct" || format == "int" || format == "text")) kind = format.get<std::string>();
            else if (member(inferred, key.c_str()).is_string()) kind = inferred[key].get<std::string>();
            if (column.is_object()) column["kind"] = kind;
            columns.push_back(std::move(column));
        }
    }
    const json& name = member(sheet, "sheet");
    json out_rows = json::array();
    for (auto& row : rows) out_rows.push_back(std::move(row));
    // The workbook writes a total row under the rows; the sheet carries its figures so the
    // preview shows the same line.
    json total = plugin_engine::column_sums_total_row(columns, out_rows);
    json spec{{"columns", std::move(columns)},
              {"name", name.is_string() ? name : json("Sheet")},
              {"rows", std::move(out_rows)},
              {"totalRow", std::move(total)}};
    // Rows of every month are not the period's: the sheet's title says which they are.
    if (member(result, "source") == "sales_total") spec["periodText"] = "全部月份";
    return core::reply_ok_with({{"sheets", json::array({std::move(spec)})}});
}

json plugin_run(core::Db& db, const std::string& id, const std::string& period) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    ensure_plugins_table(*conn);
    return run_plugin(*conn, id, period);
}

json plugin_run_weekly(core::Db& db, const std::string& period, const std::string& plugin_id) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    ensure_plugins_table(*conn);
    json result = run_plugin_on_weekly(*conn, plugin_id, period);
    if (result["ok"] == true) return core::reply_ok_with({{"sheets", std::move(result["sheets"])}});
    return result;
}

json plugin_export_weekly(core::Db& db, platform::Dialogs& dialogs, const std::string& period,
                          const std::string& plugin_id, const std::optional<std::string>& out_path) {
    json sheets;
    {
        auto conn = core::lock_db(db);
        if (!conn) return conn.failure();
        ensure_plugins_table(*conn);
        json result = run_plugin_on_weekly(*conn, plugin_id, period);
        if (result["ok"] != true) return result;
        sheets = std::move(result["sheets"]);
    }
    return export_sheets(dialogs, sheets, period, out_path,
                         ExportDialog{"导出插件处理结果", "插件结果_" + period + ".xlsx"});
}

}  // namespace quorin::plugin
