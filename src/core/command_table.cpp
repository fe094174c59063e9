// The 83 commands: mode and page arguments in extraction order. What a body is handed
// besides its page arguments (App, Db) follows from its own parameters.
#include "core/dispatcher.hpp"

namespace quorin::core {

namespace {
using K = ArgKind;
// One-letter names for the modes keep each row of the table short. They live in the unnamed
// namespace, so nothing outside this file can see or clash with them.
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;
// A command is marked R only when its body writes nothing. The connections read_db opens beside
// the shared one are read-only, and SQLite refuses a write there with SQLITE_READONLY. That is why
// health_check can be R while health_fix stays S.
constexpr Mode R = Mode::Read;

// Builds one row. Leaving out `args` gives an empty list, so cmd("auth_me", A) describes a command
// that takes nothing from the page. `args` is taken by value, so the braced list written in a row
// becomes a vector here that can be moved on.
CommandSpec cmd(const char* name, Mode mode, std::vector<ArgSpec> args = {}) {
    // The braces fill the fields by position: name, mode, then arguments. Reordering the fields of
    // CommandSpec means changing this line too, while the rows can stay as they are.
    return CommandSpec{name, mode, std::move(args)};
}
}  // namespace

// The one list of command descriptions, which find_command_spec searches. The order of the rows
// serves the reader only, since lookup goes by name, but the order inside an argument list counts:
// plugin_run lists "id" before "period". The kind belongs to the row, not to the argument's name:
// "pluginId" is K::Text for plugin_run_weekly and K::OptText for report_get_weekly_data.
const std::vector<CommandSpec>& command_table() {
    // Built on the first call and kept until the program ends. C++ makes this initialisation
    // happen once even when several threads call together, so no lock is needed. Being const, the
    // vector never grows or moves its elements, which keeps pointers into it valid between calls.
    static const std::vector<CommandSpec> table = {
        cmd("auth_get_server", A),
        cmd("auth_register", A, {{"payload", K::Json}}),
        cmd("auth_login", A, {{"payload", K::Json}}),
        cmd("auth_verify", A),
        cmd("auth_me", A),
        cmd("auth_change_password", A, {{"payload", K::Json}}),
        cmd("auth_reset_password", A, {{"payload", K::Json}}),
        cmd("auth_update_profile", A, {{"payload", K::Json}}),
        cmd("auth_logout", A),
        cmd("db_get_all", S),
        cmd("db_add", S, {{"payload", K::Json}}),
        cmd("db_update", S, {{"payload", K::Json}}),
        cmd("db_delete", S, {{"payload", K::Json}}),
        cmd("db_bulk_import", S, {{"payload", K::Json}}),
        // What a view needs of the fetch log (whether any read was logged, its months, a
        // month's failed dealers), never the whole log.
        cmd("db_get_fetch_log", R, {{"need", K::Text}, {"kind", K::OptText}, {"months", K::OptJson}}),
        // The views' reads of months of rows: served in arrival order by the few readers
        // beside the executor, each on its own connection, behind no write and holding none.
        cmd("sales_read_master", R, {{"periods", K::OptJson}, {"customer", K::OptText}}),
        cmd("db_get_invoice_sales", R, {{"periods", K::OptJson}, {"customer", K::OptText}}),
        // What a view shows, summed by the store: its size follows the view, not the lines.
        cmd("sales_view_sums", R,
            {{"periods", K::OptJson}, {"customer", K::OptText}, {"by", K::OptJson}, {"today", K::OptText},
             {"readMonths", K::OptJson}, {"acrossMonths", K::OptJson}}),
        cmd("product_series_get_all", S),
        cmd("product_series_add", S, {{"payload", K::Json}}),
        cmd("product_series_update", S, {{"payload", K::Json}}),
        cmd("product_series_delete", S, {{"payload", K::Json}}),
        cmd("product_series_get_unmatched", S),
        cmd("product_series_get_meta", S),
        cmd("product_series_bulk_replace", S, {{"payload", K::Json}}),
        cmd("product_series_sync_cloud", A),
        cmd("plan_get_all", S),
        cmd("plan_save", S, {{"payload", K::Json}}),
        cmd("region_get_all", S),
        cmd("region_save", S, {{"list", K::Json}}),
        cmd("health_check", R),
        cmd("health_fix", S),
        cmd("task_group_get", S),
        cmd("task_group_save", S, {{"payload", K::Json}}),
        cmd("task_group_customers_by_material", S, {{"material", K::Text}}),
        cmd("task_group_list", S),
        cmd("task_group_get_by_id", S, {{"id", K::Int}}),
        cmd("task_group_delete", S, {{"id", K::Int}}),
        cmd("app_open_exports_folder", S),
        cmd("app_get_data_info", S),
        cmd("app_get_schedule_status", S),
        cmd("app_get_store_status", S),
        cmd("app_open_external", S, {{"url", K::Text}}),
        cmd("app_save_text_file", S, {{"payload", K::Json}}),
        cmd("app_save_image_file", S, {{"payload", K::Json}}),
        cmd("app_copy_text", S, {{"text", K::Text}}),
        cmd("app_copy_image", S, {{"dataUrl", K::Text}}),
        cmd("app_share_wechat", S, {{"dataUrl", K::Text}}),
        cmd("lan_sync_info", S),
        cmd("lan_sync_restart", S),
        cmd("import_parse_file", S, {{"filePath", K::OptText}}),
        cmd("crawler_test_login", A, {{"payload", K::Json}}),
        cmd("crawler_run", A, {{"payload", K::Json}}),
        cmd("crawler_auto_run", A),
        cmd("crawler_run_period", A, {{"payload", K::Json}}),
        cmd("crawler_run_invoice_period", A, {{"payload", K::Json}}),
        cmd("crawler_prefetch", A, {{"payload", K::Json}}),
        cmd("plugin_list", S),
        cmd("plugin_list_market", A),
        cmd("plugin_download_market", A, {{"id", K::Text}, {"ver", K::OptText}}),
        cmd("plugin_import_local", S),
        cmd("plugin_uninstall", S, {{"id", K::Text}}),
        cmd("plugin_toggle", S, {{"id", K::Text}, {"enabled", K::Bool}}),
        cmd("plugin_update", S),
        cmd("plugin_run", S, {{"id", K::Text}, {"period", K::Text}}),
        cmd("plugin_run_weekly", S, {{"period", K::Text}, {"pluginId", K::Text}}),
        cmd("plugin_export_weekly", S, {{"period", K::Text}, {"pluginId", K::Text}, {"outPath", K::OptText}}),
        cmd("report_get_weekly_data", S, {{"period", K::Text}, {"config", K::OptJson}, {"pluginId", K::OptText}}),
        cmd("report_export_weekly", S,
            {{"period", K::Text}, {"outPath", K::OptText}, {"config", K::OptJson}, {"pluginId", K::OptText}}),
        cmd("report_get_config", S),
        cmd("report_get_default_config", S),
        cmd("report_save_config", S, {{"config", K::Json}}),
        cmd("report_parse_formula", S, {{"text", K::Text}, {"source", K::OptText}}),
        cmd("report_pool_fields", S, {{"source", K::OptText}}),
        cmd("update_check", A),
        cmd("update_quit_install", S),
        cmd("update_state", S),
        cmd("update_emit_test", S, {{"updateType", K::Text}}),
        cmd("ai_status", S),
        cmd("ai_market", S),
        cmd("ai_install_from_dir", S),
        cmd("ai_download_plugin", S),
        cmd("ai_uninstall_plugin", S),
        cmd("ai_ask", A, {{"payload", K::Json}}),
    };
    return table;
}

// Finds a command by its exact, case-sensitive name: "plugin_run" does not match the row
// "plugin_run_weekly". The pointer refers to the table's own element, so the caller must not free
// it and may keep it while the program runs.
const CommandSpec* find_command_spec(std::string_view name) {
    // A plain scan from the top. If two rows had the same name, the first would answer and the
    // second could never be reached, so a new row needs a name of its own.
    for (const auto& c : command_table())
        if (c.name == name) return &c;
    // An unknown or empty name ends here, so the caller has to test for nullptr before reading the
    // mode or arguments.
    return nullptr;
}

}  // namespace quorin::core
