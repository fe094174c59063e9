// The AI commands as the page calls them.
#include "ai/install.hpp"
#include "ai/package.hpp"
#include "ai/questions.hpp"
#include "ai/runner.hpp"
#include "ai/status.hpp"
#include "ai/query_child.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/dialogs.hpp"
#include "platform/http_client.hpp"

namespace quorin::ai {

void register_ai_commands(core::Dispatcher& d, core::Services& services) {
    // The status starts `node` to see whether it runs: that wait is a task of its own, so a
    // command sent meanwhile is answered at once.
    d.sync("ai_status", [] { return core::Outcome::answer_later([] { return core::Outcome(ai_status()); }); });
    d.sync("ai_market", [] { return core::reply_ok(ai_plugin_descriptor()); });
    // The package is large and the mirror may be slow: the transfer and the install run as
    // a task, so every other command answers meanwhile; a second download is refused at once.
    d.sync("ai_download_plugin", []() -> core::Outcome {
        auto slot = DownloadSlot::claim();
        if (!slot) return core::reply_error(kDownloadBusyText);
        return core::Outcome::answer_later([slot]() mutable -> core::Outcome {
            json reply = ai_download_plugin(platform::default_http_client());
            slot.reset();  // free before the answer goes out: the page may ask again at once
            return reply;
        });
    });
    d.sync("ai_install_from_dir", [&services] { return ai_install_from_dir(platform::dialogs(services)); });
    d.sync("ai_uninstall_plugin", [] { return ai_uninstall_plugin(); });
    // A question waits for the model and then for its statement: off the main executor,
    // so every other command keeps answering meanwhile. Tests may provide tighter limits.
    const auto* provided = services.find<QueryLimits>();
    const QueryLimits limits = provided ? *provided : QueryLimits{};
    d.async("ai_ask", [limits](core::Db& db, json payload) { return ai_ask(db, payload, limits); });

    // A program killed during a download, install or update leaves its folders behind.
    if (auto* setup = services.find<core::SetupHooks>()) setup->add(5, [] { mend_interrupted_ai_installs(); });
    // A program killed during a question leaves the statement's temporary folder behind.
    if (auto* setup = services.find<core::SetupHooks>())
        setup->add(5, [] {
            if (int n = remove_leftover_query_folders())
                core::log_line("ai", "removed " + std::to_string(n) + " leftover query folder(s)");
        });
    // A statement still reading keeps the database file open past the program's own close;
    // a model run's processes must not outlive the program.
    if (auto* stop = services.find<core::StopHooks>())
        stop->add(10, [] {
            stop_model_runs();
            stop_query_children();
        });
}

}  // namespace quorin::ai

namespace quorin {
void register_ai_commands(core::Dispatcher& d, core::Services& s) { ai::register_ai_commands(d, s); }
}  // namespace quorin
