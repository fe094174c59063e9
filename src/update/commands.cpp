// The update commands and the background check, registered in one place.
#include "core/app.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/state.hpp"

namespace quorin {

void register_update_commands(core::Dispatcher& d, core::Services& services) {
    core::App& app = services.app();
    d.async("update_check", [](core::App& a) { return update::check_and_download_update(a); });
    d.sync("update_quit_install", [&app] { return update::update_quit_install(app); });
    d.sync("update_state", [] { return update::update_state_command(); });
    d.sync("update_emit_test", [](core::App& a, std::string type) { return update::update_emit_test(a, type); });
    // The first of the background work: the loop lives as long as the process.
    if (auto* setup = services.find<core::SetupHooks>())
        setup->add(10, [&app] { app.spawn([&app] { update::update_loop(app, core::clock()); }); });
}

}  // namespace quorin
