#include "platform/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"

extern char** environ;

namespace quorin::platform {

bool ProcessLauncher::start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The started program must not hold on to our sockets or database file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A process group of its own: it lives on independently of the program.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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
