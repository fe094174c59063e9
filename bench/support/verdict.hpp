// What a benchmark ends with: a side that failed or a goal that was missed makes the
// program exit non-zero, so a figure printed beside a failure is never taken for a result.
// The sides of a comparison take turns (`alternate`), so a machine that grows busier or
// quieter during the run weighs on both alike.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace quorin::bench {

class Verdict {
public:
    // A side that did not do its work: the run's figures do not count.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::va_list args;
        va_start(args, format);
        std::fputs("FAILED: ", stderr);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        va_end(args);
        ++failures_;
    }
    // Prints "goal <what>: met" or "goal <what>: MISSED"; a missed goal fails the run.
    // QUORIN_BENCH_MISS=1 in the environment counts every goal as missed, to see that a
    // run whose goal is missed fails.
    bool goal(bool met, const std::string& what) {
        const char* force = std::getenv("QUORIN_BENCH_MISS");
        const bool forced = force && std::string(force) == "1";
        std::printf("goal %s: %s\n", what.c_str(), forced ? "MISSED (QUORIN_BENCH_MISS=1)" : met ? "met" : "MISSED");
        if (forced || !met) ++missed_;
        return met && !forced;
    }
    // A goal whose figure holds only on an idle machine (a ratio of CPU times that grows
    // with the load): judged as goal() does while the one-minute load average is at most the
    // core count, else "goal <what>: not judged (...)" with the load, and not counted.
    bool idle_goal(bool met, const std::string& what) {
        double load = 0;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        if (::getloadavg(&load, 1) == 1 && load > cores) {
            std::printf("goal %s: not judged (load average %.1f above the %u cores: the figure is an idle machine's)\n",
                        what.c_str(), load, cores);
            return false;
        }
        return goal(met, what);
    }
    bool failed() const { return failures_ > 0; }
    // 0 when every side ran and every goal was met; 1 otherwise, with the reason on stderr.
    int exit_code() const {
        std::fflush(stdout);
        if (failures_) std::fprintf(stderr, "FAILED: %d side(s) failed; the figures above do not count\n", failures_);
        if (missed_) std::fprintf(stderr, "FAILED: %d goal(s) missed\n", missed_);
        return failures_ || missed_ ? 1 : 0;
    }

private:
    int failures_ = 0;
    int missed_ = 0;
};

// A count given on the command line (`what` names it in the refusal): a whole number from
// `least` to 10^9; otherwise the reason and "usage: <usage>" on standard error, and nothing.
inline std::optional<int> read_count(const std::string& what, const std::string& text, int least, const char* usage) {
    auto n = core::parse_int(text);
    if (n && *n >= least && *n <= 1000000000) return int(*n);
    std::fprintf(stderr, "%s %s: a whole number of at least %d\nusage: %s\n", what.c_str(), text.c_str(), least, usage);
    return std::nullopt;
}

// A benchmark's flags: each `--name N` of `counts` read as a whole number of at least its
// least value, no other flag. Anything else (an unknown flag, `--help`, a missing or bad
// number, too few rounds) prints "usage: <usage>" with the reason and answers nothing: a
// run with a wrong question is refused, never measured.
struct CountFlag {
    const char* name;  // "--repeat"
    int* value;        // holds the default; set when given
    int least;         // 3 for rounds: fewer have no median worth judging
};
inline bool read_count_flags(int argc, char** argv, std::initializer_list<CountFlag> counts, const char* usage,
                             int first = 1) {
    auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage);
        return false;
    };
    for (int i = first; i < argc; ++i) {
        const std::string flag = argv[i];
        const CountFlag* known = nullptr;
        for (const auto& c : counts)
            if (flag == c.name) known = &c;
        if (!known) return refuse("unknown argument: " + flag);
        if (i + 1 >= argc) return refuse(flag + " needs a number");
        auto n = read_count(flag, argv[++i], known->least, usage);
        if (!n) return false;
        *known->value = *n;
    }
    return true;
}

// A benchmark whose one optional argument is its count of rounds (`fallback` without it):
// at least three, nothing else taken; otherwise the usage line and nothing.
inline std::optional<int> read_rounds(int argc, char** argv, int fallback, const char* usage) {
    auto refuse = [&](const std::string& why) -> std::optional<int> {
        std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage);
        return std::nullopt;
    };
    if (argc > 2) return refuse(std::string("unknown argument: ") + argv[2]);
    if (argc < 2) return fallback;
    return read_count("rounds", argv[1], 3, usage);
}

// The smallest, middle and largest of some measurements, as "min / median / max".
inline std::string min_median_max(std::vector<double> v, const char* format = "%.1f") {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, v.front());
    std::snprintf(b, sizeof b, format, v[v.size() / 2]);
    std::snprintf(c, sizeof c, format, v.back());
    return std::string(a) + " / " + b + " / " + c;
}

// The middle of some measurements (0 when there are none).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The wall time of one call of `fn`, in milliseconds; `ok` is what fn answered.
inline double time_ms(const std::function<bool()>& fn, bool& ok) {
    auto t0 = std::chrono::steady_clock::now();
    ok = fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One side of a comparison: a name, one measured run (false when it failed), what each run
// needs done first and what checks its work after, neither measured (a fresh database, a
// count of the rows it left; either may be empty), and the milliseconds of every run.
struct Side {
    std::string name;
    std::function<bool()> run;
    std::function<bool()> prepare = {};
    std::function<bool()> check = {};
    std::vector<double> ms = {};
};

// Runs the sides in turn, `rounds` times (A B A B ...), after one unmeasured warm-up round
// unless `warm_up` is false.
// A failed run, or one that threw (a database that cannot be opened, say), is reported to
// `verdict` as that side's failure and ends the rounds: false then.
inline bool alternate(std::vector<Side>& sides, int rounds, Verdict& verdict, bool warm_up = true) {
    for (int round = warm_up ? -1 : 0; round < rounds; ++round) {
        for (auto& side : sides) {
            bool ok = false;
            double ms = 0;
            try {
                ok = !side.prepare || side.prepare();
                ms = ok ? time_ms(side.run, ok) : 0;
                ok = ok && (!side.check || side.check());
            } catch (const std::exception& e) {
                verdict.fail("%s failed: %s", side.name.c_str(), e.what());
                return false;
            }
            if (!ok) {
                verdict.fail("%s failed", side.name.c_str());
                return false;
            }
            if (round >= 0) side.ms.push_back(ms);
        }
    }
    return true;
}

}  // namespace quorin::bench
