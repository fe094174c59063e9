// Starting programs the user sees (the browser through xdg-open, the file manager, a
// chat client) without waiting for them. Always an argument list, never a shell; every
// child is reaped in the background so none is left behind as a zombie.
#pragma once
#include <filesystem>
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
    // Opens a link or a folder with the desktop's default application (xdg-open).
    bool open(const std::string& target) { return start("xdg-open", {target}); }
};

class ProcessLauncher final : public Launcher {
public:
    bool start(const std::string& program, const std::vector<std::string>& args) override;
};

// Starts the program file at `program` (never looked up on PATH) in a session of its own,
// not waited for, so it outlives the program (an installer that replaces our files).
// Answers the system's error text when it could not be started.
std::optional<std::string> start_in_new_session(const std::filesystem::path& program,
                                                const std::vector<std::string>& args = {});

// The same for the program file open on `fd` (read-only): exactly the bytes behind that
// descriptor run, whatever happens to the path meanwhile. `shown_as` is its argv[0] and
// the name in log lines.
std::optional<std::string> start_open_file_in_new_session(int fd, const std::filesystem::path& shown_as,
                                                          const std::vector<std::string>& args = {});

// The launcher the services hold (tests put a fake there), else the process launcher.
Launcher& launcher(core::Services& services);

}  // namespace quorin::platform
