#include "platform/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace quorin::platform {

bool ProcessLauncher::start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = spawn_argv(argv_s);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The started program must not hold on to our sockets or database file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A process group of its own: it lives on independently of the program.
    SpawnAttributes attr(/*own_group=*/true);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        core::log_line("app", "cannot start " + program + ": " + core::os_error_text(rc));
        return false;
    }
    // Nobody waits for the result, but the exit must still be collected; a failure of
    // the launched program is worth a line in the log.
    std::thread([pid, program] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            core::log_line("app", program + " exited with status " + std::to_string(WEXITSTATUS(status)));
    }).detach();
    return true;
}

Launcher& launcher(core::Services& services) {
    if (auto* l = services.find<Launcher>()) return *l;
    static ProcessLauncher process_launcher;
    return process_launcher;
}

}  // namespace quorin::platform
