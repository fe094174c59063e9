// Starting programs the user sees (the browser through xdg-open, the file manager, a
// chat client) without waiting for them. Always an argument list, never a shell; every
// child is reaped in the background so none is left behind as a zombie.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin::core {
class Services;
}

namespace quorin::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts `program` (a path, or a name looked up on PATH) with `args`, the program's
    // own working directory and environment. True when the process was started.
    virtual bool start(const std::string& program, const std::vector<std::string>& args) = 0;
    // Called with the reason when the launcher fails after open() has already answered
    // that the target was handed over: the caller's answer is gone, the user must still
    // hear of it. Runs on a thread of the launcher's.
    using LateFailure = std::function<void(const std::string& why)>;
    // Opens a link or a folder with the desktop's default application (xdg-open). Answers
    // why it could not be opened, for the page to say; nullopt when it was handed over.
    virtual std::optional<std::string> open(const std::string& target, LateFailure late = {}) {
        (void)late;
        if (!start("xdg-open", {target})) return std::string("无法启动 xdg-open");
        return std::nullopt;
    }
};

class ProcessLauncher final : public Launcher {
public:
    bool start(const std::string& program, const std::vector<std::string>& args) override;
    // Waits up to `verdict_wait` for xdg-open's exit status: it exits at once when there is
    // no desktop or no application for the target. One still running after that (a
    // browser it runs in the foreground) counts as opened for the answer, and its exit is
    // still watched: a failure then goes to `late`, however long it took. A wait: never
    // called on the main executor (the open commands await it as a task).
    std::optional<std::string> open(const std::string& target, LateFailure late = {}) override;
    std::chrono::milliseconds verdict_wait{5000};
};

// The user's words for an exit status of xdg-open (1 to 4 are its documented failures).
std::string xdg_open_failure(int exit_status);

// Starts the program file at `program` (never looked up on PATH) in a session of its own,
// not waited for, so it outlives the program (an installer that replaces our files).
// Answers the system's error text when it could not be started.
std::optional<std::string> start_in_new_session(const std::filesystem::path& program,
                                                const std::vector<std::string>& args = {});

// The same for the program file open on `fd` (read-only): exactly the bytes behind that
// descriptor run, whatever happens to the path meanwhile. `shown_as` is its argv[0] and
// the name in log lines. Answers the system's error number (errno) when it could not be
// started, for the caller to say in the user's words what failed.
std::optional<int> start_open_file_in_new_session(int fd, const std::filesystem::path& shown_as,
                                                  const std::vector<std::string>& args = {});

// The launcher the services hold (tests put a fake there), else the process launcher.
Launcher& launcher(core::Services& services);

}  // namespace quorin::platform
