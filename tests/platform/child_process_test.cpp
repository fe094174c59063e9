// Running helper programs: input and output through pipes, exit status, time limit,
// environment, working folder, and no inherited descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "support/harness.hpp"

namespace quorin::platform {
namespace {

ChildRequest sh(const std::string& script) {
    ChildRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    r.timeout_ms = 20000;
    return r;
}

TEST(RunChild, FeedsInputAndCollectsBothStreams) {
    auto req = sh("tr a-z A-Z; echo oops >&2; exit 3");
    // Larger than a pipe buffer both ways, so feeding and reading must interleave.
    req.input = std::string(300000, 'q') + "\n";
    auto r = run_child(req);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, std::string(300000, 'Q') + "\n");
    EXPECT_EQ(r.err, "oops\n");
}

TEST(RunChild, AChildThatReadsNothingDoesNotBringTheProgramDown) {
    auto req = sh("exit 0");
    req.input = std::string(4 * 1024 * 1024, 'x');
    auto r = run_child(req);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.timed_out);
}

TEST(RunChild, ArgumentsReachTheProgramUntouched) {
    ChildRequest req;
    req.program = "printf";  // found on PATH
    req.args = {"%s|", "a b", "$HOME", "'; rm -rf /'", "名字"};
    auto r = run_child(req);
    ASSERT_TRUE(r.ok()) << r.start_error << r.err;
    EXPECT_EQ(r.out, "a b|$HOME|'; rm -rf /'|名字|");
}

TEST(RunChild, TimeLimitKillsTheChild) {
    auto req = sh("echo started; exec sleep 30");
    // Long enough for a busy machine to start the shell and let it say "started".
    req.timeout_ms = 3000;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_child(req);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(took, std::chrono::seconds(25));  // well short of the child's 30 s
    // A child that closes its output but keeps running is still held to the limit.
    auto quiet = sh("exec >/dev/null 2>&1; sleep 30");
    quiet.timeout_ms = 300;
    EXPECT_TRUE(run_child(quiet).timed_out);
}

TEST(RunChild, MissingProgramIsNotStarted) {
    ChildRequest req;
    req.program = "/nonexistent/helper";
    auto r = run_child(req);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "No such file or directory (os error 2)");
}

TEST(RunChild, EnvironmentWorkingFolderAndDescriptors) {
    test::TempDataDir dir;
    int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 0);
    auto req = sh("printf '%s|%s|' \"$QUORIN_T\" \"$(pwd)\"; [ -e /proc/self/fd/" + std::to_string(leaked) +
                  " ] && echo leaked || echo closed");
    req.env = {{"QUORIN_T", "v=1"}};
    req.working_dir = dir.root();
    auto r = run_child(req);
    ::close(leaked);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "v=1|" + dir.root().string() + "|closed\n");
}

TEST(RunChild, OutputBeyondTheLimitIsDropped) {
    auto req = sh("head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2");
    req.max_output_bytes = 1000;
    req.max_error_bytes = 300;
    auto r = run_child(req);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_EQ(r.err.size(), 300u);
}

TEST(RunForked, EveryWayTheWorkCanEndIsReported) {
    auto say = [](int fd, std::string_view s) { return ::write(fd, s.data(), s.size()) == ssize_t(s.size()); };
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // one of the program's own
    ASSERT_GE(held, 0);
    struct Case {
        const char* what;
        std::function<int(int)> work;
        bool ok;
        std::string out;
        int exit_code, signal;
        bool timed_out;
        // Only the case about the time limit runs with a short one: every other case must
        // end by itself, however long a busy machine takes to start and run the child.
        int timeout_ms = 120000;
    } cases[] = {
        {"writes and ends", [&](int fd) { return say(fd, "frames") ? 0 : 1; }, true, "frames", 0, 0, false},
        // A socket the program closes must not stay open in the copy: its client would be reset.
        {"keeps none of the program's descriptors",
         [&](int fd) { return ::fcntl(held, F_GETFD) < 0 && errno == EBADF && say(fd, "closed") ? 0 : 1; }, true,
         "closed", 0, 0, false},
        {"ends with a status", [](int) { return 3; }, false, "", 3, 0, false},
        {"throws", [](int) -> int { throw std::runtime_error("x"); }, false, "", 126, 0, false},
        {"crashes", [](int) -> int { std::abort(); }, false, "", -1, SIGABRT, false},
        {"runs past its time", [](int) { ::sleep(30); return 0; }, false, "", -1, SIGKILL, true, 300},
        {"writes past the output cap", [&](int fd) { return say(fd, std::string(1 << 20, 'x')) ? 0 : 1; }, false, "", -1, SIGKILL, false},
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer's operator new ends the process with a report instead of
        // throwing bad_alloc, so this way of ending exists only in a plain build.
        {"wants more memory than it may have",
         [](int) {
             std::vector<char> big(std::size_t(512) << 20, 'x');  // throws bad_alloc under the limit
             return int(big[12345]) - 'x';
         },
         false, "", 126, 0, false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ForkRequest req;
        req.work = c.work;
        req.memory_bytes = 64u << 20;
        req.timeout_ms = c.timeout_ms;
        req.max_output_bytes = 4096;
        auto r = run_forked(req);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.timed_out, c.timed_out);
    }
    ::close(held);
}

// What every runner reports alike.
struct Ending {
    bool started, stopped, timed_out;
    int signal;
};
template <typename Result>
Ending ending_of(const Result& r) {
    return {r.started, r.stopped, r.timed_out, r.signal};
}

TEST(ChildRunners, PollingThatFailsStopsTheChildInsteadOfWaitingForIt) {
    test::TempDataDir dir;
    const auto started = dir.root() / "started", go = dir.root() / "go";
    // The child says it runs, waits until polling can no longer work, then writes, so the
    // runner polls again; left alone it would run far past every limit.
    const std::string script = "mkdir '" + started.string() + "'; while [ ! -d '" + go.string() +
                               "' ]; do sleep 0.01; done; echo x; exec sleep 600";
    const std::int64_t limit_ms = 120000;
    struct Case {
        const char* runner;
        std::function<Ending()> run;
    } cases[] = {
        {"run_child",
         [&] {
             auto req = sh(script);
             req.timeout_ms = limit_ms;
             return ending_of(run_child(req));
         }},
        {"run_child_streamed",
         [&] {
             StreamedChildRequest req;
             req.program = "/bin/sh";
             req.args = {"-c", script};
             req.timeout_ms = limit_ms;
             return ending_of(run_child_streamed(req));
         }},
        {"run_forked",
         [&] {
             ForkRequest req;
             req.timeout_ms = limit_ms;
             req.work = [&](int fd) {
                 ::dup2(fd, 1);
                 ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
                 return 127;
             };
             return ending_of(run_forked(req));
         }},
    };
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runner);
        std::filesystem::remove_all(started);
        std::filesystem::remove_all(go);
        // Once the child runs, this process may have no descriptors at all: every poll of
        // one or more fails (EINVAL) from then on.
        // The thread ends only once the limit is back: ending a thread runs code (the
        // sanitizers' checks among it) that may need a descriptor of its own.
        std::atomic<bool> restored{false};
        std::thread take_descriptors([&] {
            if (!test::wait_until([&] { return std::filesystem::is_directory(started); })) return;
            rlimit none{0, own.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &none);
            ::mkdir(go.c_str(), 0700);
            while (!restored) std::this_thread::yield();
        });
        auto end = c.run();
        ::setrlimit(RLIMIT_NOFILE, &own);
        restored = true;
        take_descriptors.join();
        EXPECT_TRUE(end.started);
        EXPECT_TRUE(end.stopped);
        EXPECT_FALSE(end.timed_out);
        EXPECT_EQ(end.signal, SIGKILL);
    }
}

// ---------------------------------------------------------------- supervised children

// A child that starts processes of its own the way a model's runtime may: three in its
// group, three that leave it for a session of their own, and one that holds its output;
// their ids go to `pids`, and `ready` exists once all are running. Then `tail` runs.
std::string family_script(const std::filesystem::path& pids, const std::filesystem::path& ready,
                          const std::string& tail) {
    const std::string f = "'" + pids.string() + "'";
    return "for i in 1 2 3; do (sleep 300 & echo $! >> " + f + "); (setsid sleep 300 & echo $! >> " + f +
           "); done; sleep 300 & echo $! >> " + f + "; echo $$ >> " + f + "; mkdir '" + ready.string() + "'; " + tail;
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (long pid; in >> pid;) pids.push_back(pid_t(pid));
    return pids;
}

// Whether the process runs: a zombie no one has reaped yet has ended.
bool running(pid_t pid) {
    const char state = quorin::test::process_state(pid);
    return state != 0 && state != 'Z';
}

bool all_ended(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), running);
}

TEST(SupervisedChild, NothingItStartedOutlivesTheRunHoweverItEnds) {
    test::TempDataDir dir;
    const auto pids = dir.root() / "pids", ready = dir.root() / "ready";
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    struct Case {
        const char* what;
        std::string tail;
        std::int64_t timeout_ms;
        bool stop;
        bool timed_out, stopped;
        std::string out;
        int exit_code;
    } cases[] = {
        // Answered at once although a process it started still holds its output.
        {"answers and exits", "echo answer; exit 4", 120000, false, false, false, "answer\n", 4},
        {"runs past its time", "exec sleep 300", 1500, false, true, false, "", -1},
        {"is stopped", "exec sleep 300", 120000, true, false, true, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pids);
        std::filesystem::remove_all(ready);
        auto req = sh(family_script(pids, ready, c.tail));
        req.supervised = true;
        req.timeout_ms = c.timeout_ms;
        req.stop_fd = stop[0];
        std::thread stopper;
        if (c.stop)
            stopper = std::thread([&] {
                if (test::wait_until([&] { return std::filesystem::exists(ready); })) (void)!::write(stop[1], "x", 1);
            });
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run_child(req);
        if (stopper.joinable()) stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120)) << "not held by its sleepers";
        ASSERT_TRUE(r.started) << r.start_error;
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.stopped, c.stopped);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        const auto started = read_pids(pids);
        EXPECT_EQ(started.size(), 8u);
        // Ended by the time the run returns: nothing to wait for.
        EXPECT_TRUE(all_ended(started));
        char drain;
        while (c.stop && ::read(stop[0], &drain, 1) != 1) {
        }
    }
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST(SupervisedChild, AKilledProgramTakesItsChildsProcessesAlong) {
    test::TempDataDir dir;
    const auto pids = dir.root() / "pids", ready = dir.root() / "ready";
    // The program: a copy of this test that runs the child and is killed with -9.
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        auto req = sh(family_script(pids, ready, "exec sleep 300"));
        req.supervised = true;
        req.timeout_ms = 0;
        run_child(req);
        ::_exit(0);
    }
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }));
    const auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 8u);
    ASSERT_FALSE(all_ended(started));
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    EXPECT_TRUE(test::wait_until([&] { return all_ended(started); }));
}

TEST(SupervisedChild, StartsLikeAnyOtherChild) {
    test::TempDataDir dir;
    auto req = sh("cat; printf '|%s|' \"$QUORIN_T\"; pwd; echo e >&2");
    req.supervised = true;
    req.input = "in";
    req.env = {{"QUORIN_T", "v"}};
    req.working_dir = dir.root();
    auto r = run_child(req);
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_EQ(r.out, "in|v|" + dir.root().string() + "\n");
    EXPECT_EQ(r.err, "e\n");
    ChildRequest missing;
    missing.program = "/nonexistent/helper";
    missing.supervised = true;
    auto m = run_child(missing);
    EXPECT_FALSE(m.started);
    EXPECT_EQ(m.start_error, "No such file or directory (os error 2)");
}

TEST(FindOnPath, FindsExecutablesOnly) {
    EXPECT_TRUE(find_on_path("sh").has_value());
    EXPECT_FALSE(find_on_path("quorin-no-such-program").has_value());
    EXPECT_EQ(find_on_path("/bin/sh"), std::filesystem::path("/bin/sh"));
}

}  // namespace
}  // namespace quorin::platform
