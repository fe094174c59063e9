// The plugin and report commands, registered in one place: a command's name leads to its
// body in one hop.
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "plugin/install.hpp"
#include "plugin/market.hpp"
#include "plugin/registry.hpp"
#include "plugin/report.hpp"
#include "plugin/run.hpp"

namespace quorin {

void register_plugin_commands(core::Dispatcher& d, core::Services& s) {
    using namespace plugin;
    // An install or update that a kill cut short is mended before the page can list plugins.
    if (auto* setup = s.find<core::SetupHooks>()) setup->add(5, [] { mend_interrupted_installs(); });
    d.sync("plugin_list", plugin_list);
    d.sync("plugin_toggle", plugin_toggle);
    d.sync("plugin_uninstall", plugin_uninstall);
    // The dialogs are looked up per call: the window provides them once it exists.
    d.sync("plugin_import_local", [&s](core::Db& db) { return plugin_import_local(db, platform::dialogs(s)); });
    d.sync("plugin_update", [&s](core::Db& db) { return plugin_update(db, platform::dialogs(s)); });
    d.async("plugin_list_market", plugin_list_market);
    d.async("plugin_download_market", plugin_download_market);

    d.sync("plugin_run", plugin_run);
    d.sync("plugin_run_weekly", plugin_run_weekly);
    d.sync("plugin_export_weekly",
           [&s](core::Db& db, std::string period, std::string plugin_id, std::optional<std::string> out_path) {
               return plugin_export_weekly(db, platform::dialogs(s), period, plugin_id, out_path);
           });

    d.sync("report_get_weekly_data", report_get_weekly_data);
    d.sync("report_export_weekly", [&s](core::Db& db, std::string period, std::optional<std::string> out_path,
                                        std::optional<json> config, std::optional<std::string> plugin_id) {
        return report_export_weekly(db, platform::dialogs(s), period, out_path, config, plugin_id);
    });
    d.sync("report_get_config", report_get_config);
    d.sync("report_get_default_config", report_get_default_config);
    d.sync("report_save_config", report_save_config);
    d.sync("report_pool_fields", report_pool_fields);
    d.sync("report_parse_formula", report_parse_formula);
}

}  // namespace quorin
