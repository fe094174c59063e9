// The 82 commands: mode, injected state and page arguments in extraction order.
#include "core/dispatcher.hpp"

namespace quorin::core {

namespace {
using K = ArgKind;
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

CommandSpec cmd(const char* name, Mode mode, bool app, bool db, std::vector<ArgSpec> args = {}) {
    return CommandSpec{name, mode, app, db, std::move(args)};
}
}  // namespace

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = {
        cmd("auth_get_server", A, false, false),
        cmd("auth_register", A, false, false, {{"payload", K::Json}}),
        cmd("auth_login", A, false, false, {{"payload", K::Json}}),
        cmd("auth_verify", A, false, false),
        cmd("auth_me", A, false, false),
        cmd("auth_change_password", A, false, false, {{"payload", K::Json}}),
        cmd("auth_reset_password", A, false, false, {{"payload", K::Json}}),
        cmd("auth_update_profile", A, false, false, {{"payload", K::Json}}),
        cmd("auth_logout", A, false, false),
        cmd("db_get_all", S, false, true),
        cmd("db_add", S, false, true, {{"payload", K::Json}}),
        cmd("db_update", S, false, true, {{"payload", K::Json}}),
        cmd("db_delete", S, false, true, {{"payload", K::Json}}),
        cmd("db_bulk_import", S, false, true, {{"payload", K::Json}}),
        cmd("db_get_fetch_log", S, false, true),
        cmd("sales_read_master", S, false, false),
        cmd("db_get_invoice_sales", S, false, true),
        cmd("product_series_get_all", S, false, true),
        cmd("product_series_add", S, false, true, {{"payload", K::Json}}),
        cmd("product_series_update", S, false, true, {{"payload", K::Json}}),
        cmd("product_series_delete", S, false, true, {{"payload", K::Json}}),
        cmd("product_series_get_unmatched", S, false, true),
        cmd("product_series_get_meta", S, false, true),
        cmd("product_series_bulk_replace", S, false, true, {{"payload", K::Json}}),
        cmd("product_series_sync_cloud", A, false, false),
        cmd("plan_get_all", S, false, true),
        cmd("plan_save", S, false, true, {{"payload", K::Json}}),
        cmd("region_get_all", S, false, true),
        cmd("region_save", S, false, true, {{"list", K::Json}}),
        cmd("health_check", S, false, true),
        cmd("health_fix", S, false, true),
        cmd("task_group_get", S, false, true),
        cmd("task_group_save", S, false, true, {{"payload", K::Json}}),
        cmd("task_group_customers_by_material", S, false, true, {{"material", K::Text}}),
        cmd("task_group_list", S, false, true),
        cmd("task_group_get_by_id", S, false, true, {{"id", K::Int}}),
        cmd("task_group_delete", S, false, true, {{"id", K::Int}}),
        cmd("app_open_exports_folder", S, false, false),
        cmd("app_get_data_info", S, false, false),
        cmd("app_get_schedule_status", S, false, true),
        cmd("app_open_external", S, false, false, {{"url", K::Text}}),
        cmd("app_save_text_file", S, false, false, {{"payload", K::Json}}),
        cmd("app_save_image_file", S, false, false, {{"payload", K::Json}}),
        cmd("app_copy_text", S, false, false, {{"text", K::Text}}),
        cmd("app_copy_image", S, false, false, {{"dataUrl", K::Text}}),
        cmd("app_share_wechat", S, false, false, {{"dataUrl", K::Text}}),
        cmd("lan_sync_info", S, false, false),
        cmd("lan_sync_restart", S, true, false),
        cmd("import_parse_file", S, false, false, {{"filePath", K::OptText}}),
        cmd("crawler_test_login", A, false, false, {{"payload", K::Json}}),
        cmd("crawler_run", A, false, true, {{"payload", K::Json}}),
        cmd("crawler_auto_run", A, true, true),
        cmd("crawler_run_period", A, true, true, {{"payload", K::Json}}),
        cmd("crawler_run_invoice_period", A, true, true, {{"payload", K::Json}}),
        cmd("crawler_prefetch", A, false, false, {{"payload", K::Json}}),
        cmd("plugin_list", S, false, true),
        cmd("plugin_list_market", A, false, false),
        cmd("plugin_download_market", A, false, true, {{"id", K::Text}, {"ver", K::OptText}}),
        cmd("plugin_import_local", S, false, true),
        cmd("plugin_uninstall", S, false, true, {{"id", K::Text}}),
        cmd("plugin_toggle", S, false, true, {{"id", K::Text}, {"enabled", K::Bool}}),
        cmd("plugin_update", S, false, true),
        cmd("plugin_run", S, false, true, {{"id", K::Text}, {"period", K::Text}}),
        cmd("plugin_run_weekly", S, false, true, {{"period", K::Text}, {"pluginId", K::Text}}),
        cmd("plugin_export_weekly", S, false, true, {{"period", K::Text}, {"pluginId", K::Text}, {"outPath", K::OptText}}),
        cmd("report_get_weekly_data", S, false, true,
            {{"period", K::Text}, {"config", K::OptJson}, {"pluginId", K::OptText}}),
        cmd("report_export_weekly", S, false, true,
            {{"period", K::Text}, {"outPath", K::OptText}, {"config", K::OptJson}, {"pluginId", K::OptText}}),
        cmd("report_get_config", S, false, true),
        cmd("report_get_default_config", S, false, false),
        cmd("report_save_config", S, false, true, {{"config", K::Json}}),
        cmd("report_parse_formula", S, false, false, {{"text", K::Text}, {"source", K::OptText}}),
        cmd("report_pool_fields", S, false, false, {{"source", K::OptText}}),
        cmd("update_check", A, true, false),
        cmd("update_quit_install", S, false, false),
        cmd("update_state", S, false, false),
        cmd("update_emit_test", S, true, false, {{"updateType", K::Text}}),
        cmd("ai_status", S, false, false),
        cmd("ai_market", S, false, false),
        cmd("ai_install_from_dir", S, false, false),
        cmd("ai_download_plugin", S, false, false),
        cmd("ai_uninstall_plugin", S, false, false),
        cmd("ai_ask", A, false, true, {{"payload", K::Json}}),
    };
    return table;
}

const CommandSpec* find_command_spec(std::string_view name) {
    for (const auto& c : command_table())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace quorin::core
