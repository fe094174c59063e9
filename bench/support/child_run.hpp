// Comparisons with a peer run each measurement in a child process of its own. The child
// prints one JSON line with "seconds" and "peak_kb", and may add "cpu_seconds" (the CPU
// time of the same measured span); peak_kb is the child's own VmHWM (a parent-side rusage
// would also count the parent's peak from before the exec). On a machine shared with other
// work, CPU seconds show what wall time alone cannot: how much of it was waiting.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "verdict.hpp"

extern char** environ;

namespace quorin::bench {

struct ChildResult {
    double seconds = 0;
    double cpu_seconds = -1;  // -1: the child did not say
    long peak_kb = 0;
    long rows = -1;  // "rows" when the child says, so both sides can be seen to agree
    bool ok = false;
};

// Runs argv (argv[0] a path) and collects its standard output; `status` is waitpid's
// status, or -1 when the program could not be started.
inline std::string run_child_output(const std::vector<std::string>& args, int& status) {
    status = -1;
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return {};
    }
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(pipefd[0]);
    ::waitpid(pid, &status, 0);
    return out;
}

// Runs argv (argv[0] a path) and reads its one output line.
inline ChildResult run_child(const std::vector<std::string>& args) {
    int status = 0;
    std::string out = run_child_output(args, status);
    if (status == -1) return {};
    ChildResult r;
    auto at = out.find("\"seconds\": ");
    auto peak = out.find("\"peak_kb\": ");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos && peak != std::string::npos) {
        r.seconds = std::strtod(out.c_str() + at + 11, nullptr);
        r.peak_kb = std::strtol(out.c_str() + peak + 11, nullptr, 10);
        auto cpu = out.find("\"cpu_seconds\": ");
        if (cpu != std::string::npos) r.cpu_seconds = std::strtod(out.c_str() + cpu + 15, nullptr);
        auto rows = out.find("\"rows\": ");
        if (rows != std::string::npos) r.rows = std::strtol(out.c_str() + rows + 8, nullptr, 10);
        r.ok = true;
    } else {
        std::fprintf(stderr, "child %s failed (status %d): %s\n", args.empty() ? "" : args[0].c_str(), status,
                     out.c_str());
    }
    return r;
}

// CPU seconds (user and system, every thread) this process has used so far.
inline double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The high-water mark of this process's resident memory, in KiB (the child side).
inline long peak_rss_kb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

}  // namespace quorin::bench
