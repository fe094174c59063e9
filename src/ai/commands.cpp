// The AI commands as the page calls them.
#include "ai/install.hpp"
#include "ai/package.hpp"
#include "ai/questions.hpp"
#include "ai/status.hpp"
#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "platform/http_client.hpp"

namespace quorin::ai {

void register_ai_commands(core::Dispatcher& d, core::Services& services) {
    d.sync("ai_status", [] { return ai_status(); });
    d.sync("ai_market", [] { return core::reply_ok(ai_plugin_descriptor()); });
    d.sync("ai_download_plugin", [] { return ai_download_plugin(platform::default_http_client()); });
    d.sync("ai_install_from_dir", [&services] { return ai_install_from_dir(platform::dialogs(services)); });
    d.sync("ai_uninstall_plugin", [] { return ai_uninstall_plugin(); });
    // A question waits for the model and then for its statement: off the main executor,
    // so every other command keeps answering meanwhile. Tests may provide tighter limits.
    const auto* provided = services.find<QueryLimits>();
    const QueryLimits limits = provided ? *provided : QueryLimits{};
    d.async("ai_ask", [limits](core::Db& db, json payload) { return ai_ask(db, payload, limits); });
}

}  // namespace quorin::ai

namespace quorin {
void register_ai_commands(core::Dispatcher& d, core::Services& s) { ai::register_ai_commands(d, s); }
}  // namespace quorin
