// Starting the downloaded installer, and stopping our own process after it.
#pragma once
#include <chrono>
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
    // Starts the installer open on the descriptor (read-only, verified) detached; the path
    // is what it is known as. Answers the system's error number (errno) on failure.
    // Empty: platform::start_open_file_in_new_session.
    std::function<std::optional<int>(int, const std::filesystem::path&)> start;
    // Measures the pause before our own process stops. nullptr: the process clock.
    const core::Clock* clock = nullptr;
    // How long the phone's listener may take to close before the installer starts anyway
    // (the new version tries a port in use again for a while).
    std::chrono::milliseconds listener_wait{3000};
};

// Why the installer could not be started, as the reply's error: a Chinese sentence saying
// what failed, the system's own text in parentheses.
std::string installer_start_failure(int err);

// The command: starts the verified installer (made 0700 first); from "ready", asks the
// shell to end the program 800 ms later. An installer that cannot be started is answered
// with installer_start_failure and changes nothing. A missing or altered installer puts the state
// into "locked". When the program runs as an AppImage in a writable folder, the new
// version replaces that file and is started from there, so the next launch is the new one.
// The installer is verified through one descriptor and started through that same
// descriptor: the bytes checked are the bytes run, whatever is renamed over the path.
json update_quit_install(const core::App& app, const InstallSettings& settings = {});

}  // namespace quorin::update
