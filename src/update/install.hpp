// Starting the downloaded installer, and stopping our own process after it.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::update {

inline constexpr std::int64_t kStopAfterInstallerMs = 800;

struct InstallSettings {
    // Starts the installer detached; answers the system's error text on failure.
    // Empty: platform::start_in_new_session.
    std::function<std::optional<std::string>(const std::filesystem::path&)> start;
    // Measures the pause before our own process stops. nullptr: the process clock.
    const core::Clock* clock = nullptr;
};

// The command: starts the verified installer (made 0700 first); from "ready", asks the
// shell to end the program 800 ms later. A missing or altered installer puts the state
// into "locked". When the program runs as an AppImage in a writable folder, the new
// version replaces that file and is started from there, so the next launch is the new one.
json update_quit_install(const core::App& app, const InstallSettings& settings = {});

}  // namespace quorin::update
