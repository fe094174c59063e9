// A process's memory as the kernel counts it, for benchmarks with a memory goal: the
// resident size now, and the peak since the last reset (this process's, or a child's).
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace quorin::bench {

// A kB field of /proc/<pid>/status (pid 0: this process); -1 when it cannot be read.
inline std::int64_t status_kb(const char* field, pid_t pid = 0) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
    return -1;
}

inline std::int64_t resident_kb() { return status_kb("VmRSS"); }
inline std::int64_t peak_kb(pid_t pid = 0) { return status_kb("VmHWM", pid); }

// Starts the peak over from what is resident now; false when the kernel does not allow it.
inline bool reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

// Raises the open-file limit to `want` (or the hard limit); the limit now in force.
inline rlim_t raise_open_files(rlim_t want) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

}  // namespace quorin::bench
