#include "platform/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/unique_fd.hpp"
#include "platform/memory.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace quorin::platform {
namespace {

using core::UniqueFd;

bool make_pipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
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
    UniqueFd* supervisor_control = nullptr;  // set: the child runs under a supervisor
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
    UniqueFd status_r, status_w;  // carries exec's errno back; closed by a successful exec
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
        [[maybe_unused]] auto w = ::write(status_w.get(), &e, sizeof e);
        ::_exit(127);
    }
    status_w.reset();
    int e = 0;
    ssize_t r;
    while ((r = ::read(status_r.get(), &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (r == sizeof e) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return core::os_error_text(e);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- the supervisor
//
// A supervised child runs under a forked copy of this process that starts it in a
// process group of its own, adopts every process that loses its parent below it (the
// kernel's "child subreaper"), and ends them all when the child has exited or when its
// control socket closes: we close it to stop the run, and the kernel closes it when the
// program ends, however it ends. Between fork and its end the copy makes only system
// calls: another thread of the program may have held any lock when it was forked.

// What the supervisor tells the program, each a fixed-size message on the control socket.
struct SupervisorMessage {
    std::int32_t kind;
    std::int32_t value;
};
enum : std::int32_t {
    kChildStarted = 0,     // value: the child's process id
    kChildNotStarted = 1,  // value: exec's errno
    kChildEnded = 2,       // value: the child's wait status, sent once all it started is gone
};

bool write_whole(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        auto w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        size -= std::size_t(w);
    }
    return true;
}

// The parent's process id in /proc/<pid>/stat ("pid (name) state ppid ..."), or -1.
long parent_in_stat(const char* pid_text) {
    char path[64] = "/proc/";
    char* end = path + 6;
    while (*pid_text) *end++ = *pid_text++;
    const char tail[] = "/stat";
    for (char c : tail) *end++ = c;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    char* close_paren = nullptr;  // the name may itself hold ")"; the last one ends it
    for (char* c = buf; *c; ++c)
        if (*c == ')') close_paren = c;
    if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return -1;
    long ppid = 0;
    for (char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
    return ppid;
}

// Kills every child of this process (the kernel's list of children is not built into
// every kernel, so /proc is read). Returns how many were found.
int kill_own_children(pid_t self) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int found = 0;
    alignas(8) char buf[16384];
    for (;;) {
        auto n = ::getdents64(dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buf + off);
            off += entry->d_reclen;
            const char* name = entry->d_name;
            long pid = 0;
            bool digits = *name != 0;
            for (const char* c = name; *c; ++c) {
                if (*c < '0' || *c > '9') digits = false;
                else pid = pid * 10 + (*c - '0');
            }
            if (!digits || pid <= 0 || pid == self) continue;
            if (parent_in_stat(name) == self) {
                ::kill(pid_t(pid), SIGKILL);
                ++found;
            }
        }
    }
    ::close(dir);
    return found;
}

// Reaps every child of ours that has ended, noting the supervised child's status; the
// last waitpid's answer (-1 with ECHILD: no child left).
pid_t reap_ended(pid_t child, int& child_status, bool& child_reaped) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (r == child) {
            child_status = status;
            child_reaped = true;
        }
    }
    return r;
}

// Ends the child's group and everything adopted, until no child of ours is left;
// records the supervised child's status when it is reaped here.
void end_everything(pid_t self, pid_t child, int& child_status, bool& child_reaped) {
    const timespec pause{0, 2 * 1000 * 1000};
    // A process stuck in the kernel may not die at once; ten seconds is more than any
    // honest ending needs, and the supervisor must end in the end.
    for (int round = 0; round < 5000; ++round) {
        ::kill(-child, SIGKILL);
        kill_own_children(self);
        if (reap_ended(child, child_status, child_reaped) < 0 && errno == ECHILD) return;
        ::nanosleep(&pause, nullptr);
    }
}

void on_child_signal(int) {}

// Our own signal handling is not the supervisor's: a Ctrl-C or a logout's signal reaches
// the program, whose end closes the socket; dying at it here would leave the child's
// processes behind. SIGCHLD comes only inside ppoll, with `everything_but` (empty) as
// its mask.
void take_supervisor_signals(sigset_t& everything_but) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
    struct sigaction chld {};
    chld.sa_handler = on_child_signal;
    ::sigaction(SIGCHLD, &chld, nullptr);
    sigset_t chld_only;
    sigemptyset(&chld_only);
    sigaddset(&chld_only, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &chld_only, nullptr);
    sigemptyset(&everything_but);
}

// Puts the child's streams on 0-2 and the control socket on 3, closing every other
// descriptor; the control socket's descriptor.
int take_descriptors(int in, int out, int err, int control) {
    // Descriptors above the standard ones first, so that none overwrites another.
    int fds[4] = {in, out, err, control};
    for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < 4; ++i)
        if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(127);
    ::close_range(4, ~0U, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
}

// The child's side of the fork: its own group, the signals as a program expects them, the
// working folder, the program. What failed goes to `exec_status` as its errno.
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp, const char* working_dir,
                               int exec_status, const sigset_t& everything_but) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &everything_but, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (working_dir && ::chdir(working_dir) != 0) {
        int e = errno;
        [[maybe_unused]] auto w = ::write(exec_status, &e, sizeof e);
        ::_exit(127);
    }
    ::execve(program, argv, envp);
    int e = errno;
    [[maybe_unused]] auto w = ::write(exec_status, &e, sizeof e);
    ::_exit(127);
}

[[noreturn]] void report_not_started(int control, int error) {
    SupervisorMessage m{kChildNotStarted, error};
    write_whole(control, &m, sizeof m);
    ::_exit(0);
}

// Starts the child and waits until it runs the program (its pid) or could not (reported,
// and the supervisor ends).
pid_t start_child(const char* program, char* const* argv, char* const* envp, const char* working_dir, int control,
                  pid_t self, const sigset_t& everything_but) {
    int exec_status[2];
    if (::pipe2(exec_status, O_CLOEXEC) != 0) report_not_started(control, errno);
    const pid_t child = ::fork();
    if (child == 0) become_child(program, argv, envp, working_dir, exec_status[1], everything_but);
    if (child < 0) report_not_started(control, errno);
    ::setpgid(child, child);  // also here: whichever of the two runs first, the group exists
    ::close(exec_status[1]);
    int e = 0;
    ssize_t r;
    while ((r = ::read(exec_status[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(exec_status[0]);
    if (r == sizeof e) {
        int child_status = 0;
        bool child_reaped = false;
        end_everything(self, child, child_status, child_reaped);
        report_not_started(control, e);
    }
    return child;
}

// Waits for the child to end, or for the control socket to close, ends everything and
// says how the child ended.
[[noreturn]] void watch_child(pid_t self, pid_t child, int control, const sigset_t& everything_but) {
    int child_status = 0;
    bool child_reaped = false;
    for (;;) {
        reap_ended(child, child_status, child_reaped);
        if (child_reaped) break;
        pollfd p{control, POLLIN, 0};
        int pr = ::ppoll(&p, 1, nullptr, &everything_but);
        if (pr > 0) {
            // We never write on it: readable means closed. The run is over.
            end_everything(self, child, child_status, child_reaped);
            ::_exit(0);
        }
    }
    end_everything(self, child, child_status, child_reaped);
    SupervisorMessage ended{kChildEnded, child_status};
    write_whole(control, &ended, sizeof ended);
    ::_exit(0);
}

// The supervisor's whole life: starts the child, waits for it or for the control socket
// to close, ends everything, says how the child ended. Never returns.
[[noreturn]] void supervise(const char* program, char* const* argv, char* const* envp, const char* working_dir, int in,
                            int out, int err, int control) {
    sigset_t everything_but;
    take_supervisor_signals(everything_but);
    control = take_descriptors(in, out, err, control);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t self = ::getpid();
    const pid_t child = start_child(program, argv, envp, working_dir, control, self, everything_but);
    SupervisorMessage started{kChildStarted, child};
    write_whole(control, &started, sizeof started);
    // The child's streams are its own now: ours must not keep its output open.
    if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int i = 0; i < 3; ++i) ::dup2(null, i);
        ::close(null);
    }
    watch_child(self, child, control, everything_but);
}

// Starts the supervisor, which starts the child; the system's text when the child could
// not be started. `control` is our end of the socket.
std::optional<std::string> spawn_supervised(const SpawnPlan& plan, char* const* argv, char* const* envp, pid_t& pid,
                                            UniqueFd& control) {
    std::string program = plan.program;
    if (plan.search_path && program.find('/') == std::string::npos) {
        auto found = find_on_path(program);
        if (!found) return core::os_error_text(ENOENT);
        program = found->string();
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return core::os_error_text(errno);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const char* dir = plan.working_dir ? plan.working_dir->c_str() : nullptr;
    pid = ::fork();
    if (pid < 0) return core::os_error_text(errno);
    if (pid == 0) supervise(program.c_str(), argv, envp, dir, plan.in, plan.out, plan.err, theirs.get());
    theirs.reset();
    SupervisorMessage m{};
    std::size_t got = 0;
    while (got < sizeof m) {
        auto r = ::read(ours.get(), reinterpret_cast<char*>(&m) + got, sizeof m - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += std::size_t(r);
    }
    if (got < sizeof m || m.kind != kChildStarted) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return core::os_error_text(got == sizeof m && m.kind == kChildNotStarted ? m.value : ECHILD);
    }
    control = std::move(ours);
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
    if (plan.supervisor_control)
        return spawn_supervised(plan, argv.data(), envp.data(), pid, *plan.supervisor_control);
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

std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives the child the next piece of its input; the pipe closes once all of it is in, or
// when the child stops reading.
void feed_input(UniqueFd& in_w, short revents, const std::string& input, std::size_t& written) {
    if (revents & (POLLERR | POLLHUP)) {
        in_w.reset();
        return;
    }
    auto w = ::write(in_w.get(), input.data() + written, input.size() - written);
    if (w > 0) written += static_cast<std::size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
    if (written >= input.size()) in_w.reset();
}

// Where one output stream of the child goes: every piece read is handed to `take`, which
// keeps it, passes it on or drops it, and answers false when the child must be stopped.
struct OutputStream {
    UniqueFd* fd;
    std::function<bool(std::string_view)> take;
};

// A running child and how it is watched.
struct Watch {
    pid_t pid = -1;
    UniqueFd* input_fd = nullptr;  // fed `input`, then closed
    const std::string* input = nullptr;
    std::vector<OutputStream> outputs;  // at most two
    std::int64_t timeout_ms = 0;        // 0: no limit
    std::int64_t deadline_ms = 0;       // on `now_ms`
    std::function<std::int64_t()> now_ms = steady_now_ms;
    // A clock other than the steady one says nothing when it moves, so it is read again
    // this often (ms); 0: waits last until the deadline.
    int recheck_ms = 0;
    int stop_fd = -1;  // readable: the child is stopped
    // `pid` is a supervisor: it ends the child and all it started once its control socket
    // (one of `outputs`) closes, and is then waited for; a kill would leave them behind.
    bool supervisor = false;
};

struct Ending {
    bool timed_out = false;  // killed at the time limit
    bool stopped = false;    // killed because a stream's sink said so or the output could no longer be watched
    int exit_code = -1;
    int signal = 0;
};

// Reads one piece of `stream`; false when its sink wants the child stopped. The stream is
// closed at its end or on a read error.
bool read_piece(OutputStream& stream, char* buf, std::size_t size) {
    auto r = ::read(stream.fd->get(), buf, size);
    if (r > 0) return stream.take(std::string_view(buf, std::size_t(r)));
    if (r == 0 || (errno != EINTR && errno != EAGAIN)) stream.fd->reset();
    return true;
}

// Feeds the input and hands the output to its sinks until every output stream has ended,
// the deadline passes, a sink says stop, or polling itself fails.
void exchange(Watch& w, Ending& end) {
    SigpipeBlocked blocked;
    UniqueFd* in = w.input_fd;
    std::size_t written = 0;
    if (in && (!w.input || w.input->empty())) in->reset();
    if (in && *in) ::fcntl(in->get(), F_SETFL, ::fcntl(in->get(), F_GETFL) | O_NONBLOCK);

    char buf[65536];
    const auto any_open = [&w] {
        return std::any_of(w.outputs.begin(), w.outputs.end(), [](const OutputStream& s) { return bool(*s.fd); });
    };
    while (any_open()) {
        int wait_ms = -1;
        if (w.timeout_ms > 0) {
            const auto left = w.deadline_ms - w.now_ms();
            if (left <= 0) {
                end.timed_out = true;
                break;
            }
            wait_ms = w.recheck_ms > 0 ? w.recheck_ms : int(std::min<std::int64_t>(left, 60000));
        }
        pollfd fds[5];
        OutputStream* polled[5] = {};
        nfds_t n = 0;
        if (w.stop_fd >= 0) fds[n++] = {w.stop_fd, POLLIN, 0};
        const nfds_t first_stream = n;
        if (in && *in) fds[n++] = {in->get(), POLLOUT, 0};
        for (auto& s : w.outputs) {
            if (!*s.fd) continue;
            polled[n] = &s;
            fds[n++] = {s.fd->get(), POLLIN, 0};
        }
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            // The output can no longer be watched: the child is stopped rather than waited
            // for without anyone reading what it writes.
            end.stopped = true;
            break;
        }
        if (first_stream && fds[0].revents) {
            end.stopped = true;
            break;
        }
        for (nfds_t i = first_stream; i < n && pr > 0; ++i) {
            if (!fds[i].revents) continue;
            if (!polled[i]) {
                feed_input(*in, fds[i].revents, *w.input, written);
            } else if (!read_piece(*polled[i], buf, sizeof buf)) {
                end.stopped = true;
                break;
            }
        }
        if (end.stopped) break;
    }
    if (in) in->reset();
}

// Waits for the child to end. One that was stopped or ran out of time is killed first;
// one whose output ended may still be running and gets the rest of its time.
void reap(const Watch& w, Ending& end) {
    bool killed = end.timed_out || end.stopped;
    if (killed && !w.supervisor) ::kill(w.pid, SIGKILL);
    for (auto& s : w.outputs) s.fd->reset();
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(w.pid, &status, killed || w.supervisor || w.timeout_ms <= 0 ? 0 : WNOHANG);
        if (r == w.pid) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;  // not ours to wait for: how it ended stays unknown
        }
        if (w.now_ms() >= w.deadline_ms) {
            end.timed_out = killed = true;
            ::kill(w.pid, SIGKILL);
        } else {
            ::usleep(2000);
        }
    }
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
}

Ending watch_child(Watch& w) {
    Ending end;
    exchange(w, end);
    reap(w, end);
    return end;
}

template <typename Result>
void take_ending(const Ending& end, Result& result) {
    result.timed_out = end.timed_out;
    result.stopped = end.stopped;
    result.exit_code = end.exit_code;
    result.signal = end.signal;
}

// A sink that keeps the first `max` bytes in `into` and drops the rest, so the child is
// never stuck on a full pipe.
std::function<bool(std::string_view)> collect_into(std::string& into, std::size_t max) {
    return [&into, max](std::string_view piece) {
        into.append(piece.substr(0, max > into.size() ? max - into.size() : 0));
        return true;
    };
}

}  // namespace

ChildResult run_child(const ChildRequest& req) {
    ChildResult result;
    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
        result.start_error = core::os_error_text(errno);
        return result;
    }
    pid_t pid = -1;
    const std::filesystem::path* dir = req.working_dir ? &*req.working_dir : nullptr;
    UniqueFd control;
    if (auto error = spawn_with({.program = req.program, .args = req.args, .env = req.env, .working_dir = dir,
                                 .search_path = true, .in = in_r.get(), .out = out_w.get(), .err = err_w.get(),
                                 .dies_with_program = req.dies_with_program,
                                 .supervisor_control = req.supervised ? &control : nullptr},
                                pid)) {
        result.start_error = *error;
        return result;
    }
    result.started = true;
    in_r.reset();
    out_w.reset();
    err_w.reset();

    Watch w;
    w.pid = pid;
    w.input_fd = &in_w;
    w.input = &req.input;
    w.outputs = {{&out_r, req.on_output ? req.on_output : collect_into(result.out, req.max_output_bytes)},
                 {&err_r, collect_into(result.err, req.max_error_bytes)}};
    // The supervisor's word on how the child ended comes once everything it started is gone.
    std::string said;
    if (control) {
        w.supervisor = true;
        w.outputs.push_back({&control, collect_into(said, 64)});
    }
    w.stop_fd = req.stop_fd;
    w.timeout_ms = req.timeout_ms;
    w.deadline_ms = w.now_ms() + req.timeout_ms;
    Ending end = watch_child(w);
    if (w.supervisor) {
        SupervisorMessage m{};
        if (said.size() >= sizeof m) std::memcpy(&m, said.data(), sizeof m);
        end.exit_code = -1;
        end.signal = 0;
        if (m.kind == kChildEnded && WIFEXITED(m.value)) end.exit_code = WEXITSTATUS(m.value);
        else if (m.kind == kChildEnded && WIFSIGNALED(m.value)) end.signal = WTERMSIG(m.value);
        else if (!end.timed_out && !end.stopped) end.stopped = true;  // the supervisor itself was ended
    }
    take_ending(end, result);
    return result;
}

StreamedChildResult run_child_streamed(const StreamedChildRequest& req) {
    StreamedChildResult result;
    UniqueFd in_r, in_w, out_r, out_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w)) {
        result.start_error = core::os_error_text(errno);
        return result;
    }
    Watch w;
    w.input_fd = &in_w;
    w.input = &req.input;
    const auto drop = [](std::string_view) { return true; };
    w.outputs = {{&out_r, req.on_output ? req.on_output : drop}};
    w.timeout_ms = req.timeout_ms;
    if (req.clock) {
        w.now_ms = [clock = req.clock] { return clock->now_ms(); };
        w.recheck_ms = 10;
    }
    // The limit is taken before the child exists, so whoever sees it running and then
    // moves the clock moves it past a deadline that is already set.
    w.deadline_ms = w.now_ms() + req.timeout_ms;
    if (auto error = spawn_with({.program = req.program, .args = req.args, .env = req.env, .in = in_r.get(),
                                 .out = out_w.get()},
                                w.pid)) {
        result.start_error = *error;
        return result;
    }
    result.started = true;
    if (req.on_started) req.on_started(w.pid);
    in_r.reset();
    out_w.reset();
    take_ending(watch_child(w), result);
    return result;
}

ChildResult run_forked(const ForkRequest& req) {
    ChildResult result;
    UniqueFd out_r, out_w;
    if (!make_pipe(out_r, out_w)) {
        result.start_error = core::os_error_text(errno);
        return result;
    }
    // The limit is on top of the address space the copy starts with (which is large
    // under sanitizers), read before forking.
    const rlim_t inherited = rlim_t(address_space_bytes());
    pid_t pid = ::fork();
    if (pid < 0) {
        result.start_error = core::os_error_text(errno);
        return result;
    }
    if (pid == 0) {
        out_r.reset();
        // The copy keeps none of the program's descriptors but its output: a socket the
        // program closes meanwhile must not stay open here (its client would send into it
        // and be reset when the copy ends), nor a file the program replaces.
        unsigned kept[2] = {unsigned(out_w.get()), req.keep_fd >= 0 ? unsigned(req.keep_fd) : unsigned(out_w.get())};
        if (kept[0] > kept[1]) std::swap(kept[0], kept[1]);
        if (kept[0] > 3) ::close_range(3, kept[0] - 1, 0);
        if (kept[1] > kept[0] + 1) ::close_range(kept[0] + 1, kept[1] - 1, 0);
        ::close_range(kept[1] + 1, ~0U, 0);
        ::signal(SIGPIPE, SIG_DFL);
        if (inherited > 0) {
            rlimit lim{inherited + rlim_t(req.memory_bytes), inherited + rlim_t(req.memory_bytes)};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        int status = 127;
        try {
            status = req.work(out_w.get());
        } catch (...) {
            status = 126;
        }
        ::_exit(status);
    }
    result.started = true;
    out_w.reset();

    bool cut = false;
    Watch w;
    w.pid = pid;
    w.timeout_ms = req.timeout_ms;
    w.outputs = {{&out_r, [&](std::string_view piece) {
                      cut = result.out.size() + piece.size() > req.max_output_bytes;
                      if (!cut) result.out.append(piece);
                      return !cut;
                  }}};
    w.deadline_ms = w.now_ms() + req.timeout_ms;
    take_ending(watch_child(w), result);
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
