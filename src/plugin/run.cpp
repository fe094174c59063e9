#include "plugin/run.hpp"

#include <algorithm>
#include <cmath>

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
using core::DbError;
using core::Stmt;
using plugin_engine::Cell;
using plugin_engine::Table;

namespace {

constexpr const char* kBrokenPlugin = "插件未安装或文件损坏";

const char* const kSalesColumns[16] = {"id",           "period",         "region", "customer",   "owner",
                                       "materialCode", "materialName",   "qtyEA",  "qtyGiftEA",  "qtyNetWeight",
                                       "taxableRevenue", "tax",          "netRevenue", "productSeries",
                                       "productCategory", "productSubcategory"};
enum class ColumnKind { integer, text, amount };
ColumnKind sales_column_kind(int col) {
    if (col == 0) return ColumnKind::integer;
    if (col >= 7 && col <= 12) return ColumnKind::amount;
    return ColumnKind::text;
}


}  // namespace

Table sales_total_table(core::Connection& conn, const std::optional<std::vector<std::string>>& keep) {
    Table table;
    // By column of the query: where the table keeps it, or -1 for a column only checked.
    int cols[16];
    for (int i = 0; i < 16; ++i) {
        bool kept = !keep || std::find(keep->begin(), keep->end(), kSalesColumns[i]) != keep->end();
        cols[i] = kept ? table.add_column(kSalesColumns[i]) : -1;
    }
    std::size_t row = 0;
    try {
        // The table is made as long as `sales` at once and filled by index: growing sixteen
        // columns a row at a time took most of the loading time.
        std::size_t capacity = 0;
        {
            Stmt count(conn, "SELECT COUNT(*) FROM sales");
            if (count.step()) capacity = std::size_t(std::max<std::int64_t>(0, count.int64(0)));
        }
        table.resize(capacity);
        Stmt st(conn,
                "SELECT id, period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, qtyNetWeight, "
                "taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory FROM sales ORDER BY id");
        sqlite3_stmt* raw = st.raw();
        Cell cells[16];
        while (st.step()) {
            bool readable = true;
            for (int i = 0; i < 16 && readable; ++i) {
                int type = sqlite3_column_type(raw, i);
                if (type == SQLITE_NULL) {
                    // A column the portal left empty; the row still belongs to the sales.
                    cells[i] = Cell::null();
                    continue;
                }
                // A column the pipeline never reads is still checked: a row holding a value
                // of the wrong kind is left out whatever the plugin reads.
                const bool kept = cols[i] >= 0;
                switch (sales_column_kind(i)) {
                case ColumnKind::integer:
                    readable = type == SQLITE_INTEGER;
                    if (readable && kept) cells[i] = Cell::integer(sqlite3_column_int64(raw, i));
                    break;
                case ColumnKind::amount:
                    readable = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
                    if (readable && kept) {
                        double v = sqlite3_column_double(raw, i);
                        cells[i] = std::isfinite(v) ? Cell::real(v) : Cell::null();
                    }
                    break;
                case ColumnKind::text: {
                    readable = type == SQLITE_TEXT;
                    if (!readable) break;
                    // The bytes as stored (the database is UTF-8): unlike sqlite3_column_text,
                    // no terminated copy is made of each value first.
                    auto bytes = static_cast<const char*>(sqlite3_column_blob(raw, i));
                    std::string_view text(bytes ? bytes : "", std::size_t(sqlite3_column_bytes(raw, i)));
                    readable = core::is_valid_utf8(text);
                    if (readable && kept) cells[i] = table.text(text);
                    break;
                }
                }
            }
            if (!readable) continue;
            if (row == table.rows()) table.append_row();  // rows added since the count
            for (int i = 0; i < 16; ++i) {
                if (cols[i] >= 0) table.at(cols[i], row) = cells[i];
            }
            ++row;
        }
    } catch (const DbError&) {
        // The rows read so far stand.
    }
    table.resize(row);
    return table;
}

std::vector<json> sales_total_rows(core::Connection& conn) { return sales_total_table(conn, std::nullopt).to_json(); }

namespace {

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
        // The whole table goes into the compact form directly: a million rows as JSON
        // objects would take several times the memory.
        auto run = plugin_engine::run_pipeline(steps, sales_total_table(conn, plugin_engine::pipeline_input_columns(steps)));
        if (run.error) return core::reply_error(step_error_text(*run.error));
        for (auto& row : run.rows.to_json()) rows.push_back(std::move(row));
        formats = std::move(run.formats);
    } else {
        json dataset = weekly_dataset(conn, period);
        std::vector<json> input;
        if (dataset["reach"].is_array()) {
            for (auto& row : dataset["reach"]) input.push_back(std::move(row));
        }
        auto run = plugin_engine::run_pipeline(steps, input);
        if (run.error) return core::reply_error(step_error_text(*run.error));
        for (auto& row : run.rows) rows.push_back(std::move(row));
        formats = std::move(run.formats);
    }
    if (!sheet) return core::reply_error("插件缺少 output 步骤");
    return json{{"columnKinds", std::move(formats)}, {"ok", true}, {"rows", std::move(rows)}, {"sheet", std::move(*sheet)}};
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
            if (format.is_string() && (format == "pct" || format == "int")) kind = format.get<std::string>();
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
