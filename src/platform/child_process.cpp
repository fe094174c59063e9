#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace quorin::platform {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        auto key = kv.substr(0, eq);
        if (!vars.count(key)) order.push_back(key);
        vars[key] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : extra) {
        if (!vars.count(k)) order.push_back(k);
        vars[k] = v;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (auto& k : order) out.push_back(k + "=" + vars[k]);
    return out;
}

// The child's standard streams: this side keeps in_w, out_r and err_r.
struct ChildPipes {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
};

// What a child is started with: its standard streams on the given descriptors (`err` -1:
// it writes to our standard error) and nothing else open, default signal handling, and
// our environment with `env` added.
struct SpawnPlan {
    const std::string& program;
    const std::vector<std::string>& args;
    const std::vector<std::pair<std::string, std::string>>& env;
    const std::filesystem::path* working_dir = nullptr;
    bool search_path = false;  // a program name without a slash is looked up on PATH
    int in = -1, out = -1, err = -1;
    bool dies_with_program = false;
};

// posix_spawn cannot ask for a death signal, so such a child is forked and started by
// hand. Between fork and exec the copy only makes system calls (no allocation, no
// locks): everything it needs is prepared before.
std::optional<std::string> spawn_dying_with_program(const SpawnPlan& plan, char* const* argv, char* const* envp,
                                                    pid_t& pid) {
    std::string program = plan.program;
    if (plan.search_path && program.find('/') == std::string::npos) {
        auto found = find_on_path(program);
        if (!found) return core::os_error_text(ENOENT);
        program = found->string();
    }
    Fd status_r, status_w;  // carries exec's errno back; closed by a successful exec
    if (!make_pipe(status_r, status_w)) return core::os_error_text(errno);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return core::os_error_text(errno);
    if (pid == 0) {
        // The signal comes when the thread that started us ends; that thread waits for
        // this child, so it ends only with the program.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || (plan.err >= 0 && ::dup2(plan.err, 2) < 0)) ::_exit(127);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv, envp);
        int e = errno;
        [[maybe_unused]] auto w = ::write(status_w.fd, &e, sizeof e);
        ::_exit(127);
    }
    status_w.close();
    int e = 0;
    ssize_t r;
    while ((r = ::read(status_r.fd, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (r == sizeof e) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return core::os_error_text(e);
    }
    return std::nullopt;
}

// Starts the child; the system's text when it cannot start.
std::optional<std::string> spawn_with(const SpawnPlan& plan, pid_t& pid) {
    std::vector<std::string> argv_s{plan.program};
    argv_s.insert(argv_s.end(), plan.args.begin(), plan.args.end());
    auto argv = spawn_argv(argv_s);
    auto env_s = merged_environment(plan.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (plan.dies_with_program) return spawn_dying_with_program(plan, argv.data(), envp.data(), pid);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, plan.in, 0);
    posix_spawn_file_actions_adddup2(&actions, plan.out, 1);
    if (plan.err >= 0) posix_spawn_file_actions_adddup2(&actions, plan.err, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (plan.working_dir) posix_spawn_file_actions_addchdir_np(&actions, plan.working_dir->c_str());

    // The child starts with default signal handling, whatever the program set up.
    SpawnAttributes attr;

    int rc = (plan.search_path ? ::posix_spawnp : ::posix_spawn)(&pid, plan.program.c_str(), &actions, attr.get(),
                                                                argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return core::os_error_text(rc);
    return std::nullopt;
}

// A child that stops reading must not kill the program with SIGPIPE: while this lives the
// signal is blocked on this thread, so a write into the closed pipe just fails (EPIPE).
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
    }
    ~SigpipeBlocked() {
        // Such a write left SIGPIPE pending on this thread; take it before the old mask
        // comes back, or it would be delivered then.
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old_set_, SIGPIPE)) {
            timespec zero{0, 0};
            sigtimedwait(&pipe_set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_set_, old_set_;
};

using SteadyClock = std::chrono::steady_clock;

// Gives the child the next piece of its input; the pipe closes once all of it is in, or
// when the child stops reading.
void feed_input(Fd& in_w, short revents, const std::string& input, std::size_t& written) {
    if (revents & (POLLERR | POLLHUP)) {
        in_w.close();
        return;
    }
    auto w = ::write(in_w.fd, input.data() + written, input.size() - written);
    if (w > 0) written += static_cast<std::size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.close();
    if (written >= input.size()) in_w.close();
}

// Appends what the stream has to `into`, kept within `max` bytes (the rest is read and
// dropped, so the child is never stuck on a full pipe); closes the stream at its end.
void drain_output(Fd& fd, std::string& into, std::size_t max, char* buf, std::size_t size) {
    auto r = ::read(fd.fd, buf, size);
    if (r > 0) {
        std::size_t room = max > into.size() ? max - into.size() : 0;
        into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(r)));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.close();
    }
}

// Feeds the input and collects both output streams until the child closes them, or until
// the deadline passes (timed_out).
void exchange_with_child(const ChildRequest& req, ChildPipes& p, SteadyClock::time_point deadline,
                         ChildResult& result) {
    SigpipeBlocked blocked;
    ::fcntl(p.in_w.fd, F_SETFL, ::fcntl(p.in_w.fd, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    if (req.input.empty()) p.in_w.close();

    char buf[65536];
    while (p.out_r.fd >= 0 || p.err_r.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (p.in_w.fd >= 0) { idx_in = n; fds[n++] = {p.in_w.fd, POLLOUT, 0}; }
        if (p.out_r.fd >= 0) { idx_out = n; fds[n++] = {p.out_r.fd, POLLIN, 0}; }
        if (p.err_r.fd >= 0) { idx_err = n; fds[n++] = {p.err_r.fd, POLLIN, 0}; }
        int wait_ms = -1;
        if (req.timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
        }
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        if (idx_in >= 0 && fds[idx_in].revents) feed_input(p.in_w, fds[idx_in].revents, req.input, written);
        if (idx_out >= 0 && fds[idx_out].revents) drain_output(p.out_r, result.out, req.max_output_bytes, buf, sizeof buf);
        if (idx_err >= 0 && fds[idx_err].revents) drain_output(p.err_r, result.err, req.max_output_bytes, buf, sizeof buf);
    }
    p.in_w.close();
}

// Both streams closed does not mean the child has ended; it still gets the rest of its
// time before it is killed. Sets the exit code or the signal that ended it.
void reap_child(pid_t pid, const ChildRequest& req, SteadyClock::time_point deadline, ChildResult& result) {
    int status = 0;
    bool reaped = false;
    while (!result.timed_out) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            reaped = true;
            break;
        }
        if (w < 0 && errno != EINTR) break;
        if (req.timeout_ms > 0 && SteadyClock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (!reaped) {
        if (result.timed_out) ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

ChildResult run_child(const ChildRequest& req) {
    ChildResult result;
    ChildPipes p;
    if (!make_pipe(p.in_r, p.in_w) || !make_pipe(p.out_r, p.out_w) || !make_pipe(p.err_r, p.err_w)) {
        result.start_error = core::os_error_text(errno);
        return result;
    }
    pid_t pid = -1;
    const std::filesystem::path* dir = req.working_dir ? &*req.working_dir : nullptr;
    if (auto error = spawn_with({.program = req.program, .args = req.args, .env = req.env, .working_dir = dir,
                                 .search_path = true, .in = p.in_r.fd, .out = p.out_w.fd, .err = p.err_w.fd,
                                 .dies_with_program = req.dies_with_program},
                                pid)) {
        result.start_error = *error;
        return result;
    }
    result.started = true;
    p.in_r.close();
    p.out_w.close();
    p.err_w.close();

    auto deadline = SteadyClock::now() + std::chrono::milliseconds(req.timeout_ms);
    exchange_with_child(req, p, deadline, result);
    reap_child(pid, req, deadline, result);
    return result;
}

StreamedChildResult run_child_streamed(const StreamedChildRequest& req) {
    StreamedChildResult result;
    Fd in_r, in_w, out_r, out_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w)) {
        result.start_error = core::os_error_text(errno);
        return result;
    }
    pid_t pid = -1;
    if (auto error = spawn_with({.program = req.program, .args = req.args, .env = req.env, .in = in_r.fd, .out = out_w.fd},
                                pid)) {
        result.start_error = *error;
        return result;
    }
    result.started = true;
    in_r.close();
    out_w.close();

    // The limit is taken before anyone hears of the child, so whoever moves the clock
    // after `on_started` moves it past a deadline that already exists.
    const auto now_ms = [&req] {
        if (req.clock) return req.clock->now_ms();
        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                SteadyClock::now().time_since_epoch()).count());
    };
    const std::int64_t deadline = now_ms() + req.timeout_ms;
    if (req.on_started) req.on_started(pid);

    {
        SigpipeBlocked blocked;
        ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
        std::size_t written = 0;
        if (req.input.empty()) in_w.close();
        char buf[65536];
        while (out_r.fd >= 0) {
            int wait_ms = -1;
            if (req.timeout_ms > 0) {
                const auto left = deadline - now_ms();
                if (left <= 0) {
                    result.timed_out = true;
                    break;
                }
                // Another clock says nothing when it moves: it is read again every few ms.
                wait_ms = req.clock ? 10 : int(std::min<std::int64_t>(left, 60000));
            }
            pollfd fds[2];
            int n = 0;
            fds[n++] = {out_r.fd, POLLIN, 0};
            if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
            int pr = ::poll(fds, n, wait_ms);
            if (pr < 0 && errno != EINTR) {
                // Its output can no longer be watched: the child is stopped rather than
                // waited for without a limit.
                result.stopped = true;
                break;
            }
            if (pr <= 0) continue;
            if (n > 1 && fds[1].revents) feed_input(in_w, fds[1].revents, req.input, written);
            if (fds[0].revents) {
                auto r = ::read(out_r.fd, buf, sizeof buf);
                if (r > 0) {
                    if (req.on_output && !req.on_output(std::string_view(buf, std::size_t(r)))) {
                        result.stopped = true;
                        break;
                    }
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    out_r.close();
                }
            }
        }
        in_w.close();
    }
    if (result.timed_out || result.stopped) ::kill(pid, SIGKILL);
    out_r.close();
    // Its output ended, yet the child may still be running: it gets the rest of its time.
    int status = 0;
    rusage usage{};
    while (true) {
        pid_t w = ::wait4(pid, &status, (result.timed_out || result.stopped) ? 0 : WNOHANG, &usage);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0) {
            if (req.timeout_ms > 0 && now_ms() >= deadline) {
                result.timed_out = true;
                ::kill(pid, SIGKILL);
            } else {
                ::usleep(2000);
            }
        }
    }
    result.peak_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ChildResult run_forked(const ForkRequest& req) {
    ChildResult result;
    Fd out_r, out_w;
    if (!make_pipe(out_r, out_w)) {
        result.start_error = std::strerror(errno);
        return result;
    }
    // The limit is on top of the address space the copy starts with (which is large
    // under sanitizers), read before forking.
    rlim_t inherited = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(f, "%lu", &pages) == 1) inherited = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
        std::fclose(f);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        result.start_error = std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        out_r.close();
        ::signal(SIGPIPE, SIG_DFL);
        if (inherited > 0) {
            rlimit lim{inherited + rlim_t(req.memory_bytes), inherited + rlim_t(req.memory_bytes)};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        int status = 127;
        try {
            status = req.work(out_w.fd);
        } catch (...) {
            status = 126;
        }
        ::_exit(status);
    }
    result.started = true;
    out_w.close();

    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(req.timeout_ms);
    char buf[65536];
    bool cut = false;
    while (out_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (req.timeout_ms > 0 && left <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd pfd{out_r.fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, req.timeout_ms > 0 ? int(std::min<long long>(left, 60000)) : -1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        auto r = ::read(out_r.fd, buf, sizeof buf);
        if (r > 0) {
            if (result.out.size() + std::size_t(r) > req.max_output_bytes) {
                cut = true;
                break;
            }
            result.out.append(buf, std::size_t(r));
        } else if (r == 0 || errno != EINTR) {
            out_r.close();
        }
    }
    if (result.timed_out || cut) ::kill(pid, SIGKILL);
    out_r.close();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (cut) result.err = "output over the limit";
    return result;
}

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::filesystem::path cand = std::filesystem::path(dir) / program;
        std::error_code ec;
        if (std::filesystem::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace quorin::platform
