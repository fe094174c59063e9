#include "platform/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace quorin::platform {

namespace {

// Spawns without waiting; the exit status is collected on a thread of its own, so that no
// zombie is left, and handed to `on_exit`. Answers the system's error number when the
// program could not be started.
// `exec_fd` >= 0: the program is the file open on that descriptor; it becomes the child's
// descriptor 3 and is started as /proc/self/fd/3, so no path is looked up again.
std::optional<int> spawn_and_reap(const std::string& program, const std::vector<std::string>& args,
                                  bool search_path, bool new_session, int exec_fd,
                                  std::function<void(int status)> on_exit) {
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
        core::log_line("app", "cannot start " + program + ": " + core::os_error_text(rc));
        return rc;
    }
    std::thread([pid, on_exit = std::move(on_exit)] {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        on_exit(r < 0 ? -1 : status);
    }).detach();
    return std::nullopt;
}

// A started program's failure is worth a line in the log.
std::optional<int> spawn_and_log_exit(const std::string& program, const std::vector<std::string>& args,
                                      bool search_path, bool new_session, int exec_fd = -1) {
    return spawn_and_reap(program, args, search_path, new_session, exec_fd, [program](int status) {
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            core::log_line("app", program + " exited with status " + std::to_string(WEXITSTATUS(status)));
    });
}

}  // namespace

std::string xdg_open_failure(int exit_status) {
    switch (exit_status) {
        case 1: return "xdg-open 不接受这个参数";
        case 2: return "文件或文件夹不存在";
        case 3: return "系统缺少打开它所需的程序";
        case 4: return "系统未能打开（没有可用的桌面环境或关联程序）";
        default: return "xdg-open 退出码 " + std::to_string(exit_status);
    }
}

namespace {

// Why xdg-open's wait status means it did not open the target; nullopt when it did (or
// when the status was collected elsewhere and there is nothing to judge).
std::optional<std::string> xdg_open_verdict(int status) {
    if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::nullopt;
    std::string why = WIFEXITED(status) ? xdg_open_failure(WEXITSTATUS(status)) : std::string("xdg-open 异常结束");
    core::log_line("app", "xdg-open could not open the target: " + why);
    return why;
}

}  // namespace

std::optional<std::string> ProcessLauncher::open(const std::string& target, LateFailure late) {
    // The reaper outlives this call when xdg-open keeps running; the outcome is shared.
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::optional<int> status;
        bool answered = false;  // open() has answered "handed over" without it
    };
    auto outcome = std::make_shared<Outcome>();
    auto started = spawn_and_reap("xdg-open", {target}, /*search_path=*/true, /*new_session=*/false, -1,
                                  [outcome, late = std::move(late)](int status) {
                                      bool answered;
                                      {
                                          std::lock_guard<std::mutex> g(outcome->m);
                                          outcome->status = status;
                                          answered = outcome->answered;
                                          outcome->cv.notify_all();
                                      }
                                      if (!answered) return;
                                      if (auto why = xdg_open_verdict(status); why && late) late(*why);
                                  });
    if (started) return "无法启动 xdg-open：" + core::os_error_text(*started);
    std::unique_lock<std::mutex> lock(outcome->m);
    if (!outcome->cv.wait_for(lock, verdict_wait, [&] { return outcome->status.has_value(); })) {
        outcome->answered = true;
        return std::nullopt;
    }
    const int status = *outcome->status;
    lock.unlock();
    return xdg_open_verdict(status);
}

bool ProcessLauncher::start(const std::string& program, const std::vector<std::string>& args) {
    return !spawn_and_log_exit(program, args, /*search_path=*/true, /*new_session=*/false);
}

std::optional<std::string> start_in_new_session(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    if (auto err = spawn_and_log_exit(program.string(), args, /*search_path=*/false, /*new_session=*/true))
        return core::os_error_text(*err);
    return std::nullopt;
}

std::optional<int> start_open_file_in_new_session(int fd, const std::filesystem::path& shown_as,
                                                  const std::vector<std::string>& args) {
    return spawn_and_log_exit(shown_as.string(), args, /*search_path=*/false, /*new_session=*/true, fd);
}

Launcher& launcher(core::Services& services) {
    if (auto* l = services.find<Launcher>()) return *l;
    static ProcessLauncher process_launcher;
    return process_launcher;
}

}  // namespace quorin::platform
