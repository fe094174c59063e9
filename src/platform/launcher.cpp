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

namespace {

// Spawns without waiting; the exit is collected on a thread of its own so that no zombie
// is left, and a failure of the started program is worth a line in the log. Answers the
// system's error text when the program could not be started.
// `exec_fd` >= 0: the program is the file open on that descriptor; it becomes the child's
// descriptor 3 and is started as /proc/self/fd/3, so no path is looked up again.
std::optional<std::string> spawn_and_reap(const std::string& program, const std::vector<std::string>& args,
                                          bool search_path, bool new_session, int exec_fd = -1) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = spawn_argv(argv_s);
    const std::string exec_path = exec_fd >= 0 ? "/proc/self/fd/3" : program;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The started program must not hold on to our sockets or database file.
    if (exec_fd >= 0) {
        // dup2 onto itself clears close-on-exec as well; a script's interpreter opens it too.
        posix_spawn_file_actions_adddup2(&actions, exec_fd, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    // A process group (or session) of its own: it lives on independently of the program.
    SpawnAttributes attr(/*own_group=*/true, new_session);

    pid_t pid = -1;
    int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), environ)
                         : ::posix_spawn(&pid, exec_path.c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::string why = core::os_error_text(rc);
        core::log_line("app", "cannot start " + program + ": " + why);
        return why;
    }
    std::thread([pid, program] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            core::log_line("app", program + " exited with status " + std::to_string(WEXITSTATUS(status)));
    }).detach();
    return std::nullopt;
}

}  // namespace

bool ProcessLauncher::start(const std::string& program, const std::vector<std::string>& args) {
    return !spawn_and_reap(program, args, /*search_path=*/true, /*new_session=*/false);
}

std::optional<std::string> start_in_new_session(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    return spawn_and_reap(program.string(), args, /*search_path=*/false, /*new_session=*/true);
}

std::optional<std::string> start_open_file_in_new_session(int fd, const std::filesystem::path& shown_as,
                                                          const std::vector<std::string>& args) {
    return spawn_and_reap(shown_as.string(), args, /*search_path=*/false, /*new_session=*/true, fd);
}

Launcher& launcher(core::Services& services) {
    if (auto* l = services.find<Launcher>()) return *l;
    static ProcessLauncher process_launcher;
    return process_launcher;
}

}  // namespace quorin::platform
