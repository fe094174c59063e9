// Running a helper program to completion: an argument list (no shell), standard input
// fed from memory, standard output and error collected, and a time limit after which the
// child is killed. The child's other file descriptors are closed, so it never inherits
// the program's sockets or database file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::core {
class Clock;
}

namespace quorin::platform {

struct ChildRequest {
    std::string program;               // a path, or a name looked up on PATH
    std::vector<std::string> args;     // without the program itself
    std::string input;                 // written to standard input, which is then closed
    std::optional<std::filesystem::path> working_dir;
    // Added to (or replacing in) the program's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::int64_t timeout_ms = 60000;   // 0: no limit
    std::size_t max_output_bytes = 64u * 1024 * 1024;  // of standard output; the rest is dropped
    std::size_t max_error_bytes = 64u * 1024 * 1024;   // of standard error; the rest is dropped
    // When set, standard output goes here piece by piece as it arrives (and not into
    // `out`), for a caller that keeps only part of a large output; false stops the child.
    std::function<bool(std::string_view chunk)> on_output;
    // The child is killed when the program ends, however it ends (a kill -9 included),
    // instead of running on alone without its time limit.
    bool dies_with_program = false;
    // For a program that starts programs of its own (the model's `node`): it leads a
    // process group of its own under a small supervisor, a forked copy of this process
    // that adopts whatever it starts (setsid included). Once the child has exited, or
    // its time is up, it is stopped, or the program ends however it ends (a kill -9
    // included), the supervisor kills the group and every process it adopted. So the run
    // ends when the child itself exits, whoever else held its output, and nothing it
    // started outlives it.
    bool supervised = false;
    // When readable, the child is stopped (`stopped` in the result); -1: no such signal.
    int stop_fd = -1;
};

struct ChildResult {
    bool started = false;
    std::string start_error;  // why it could not be started (the system's text)
    int exit_code = -1;       // when it exited normally
    int signal = 0;           // when a signal ended it
    bool timed_out = false;   // killed at the time limit
    bool stopped = false;     // killed because its output could no longer be watched (or, for
                              // forked work, went past its cap)
    std::string out;
    std::string err;
    bool ok() const { return started && !timed_out && !stopped && signal == 0 && exit_code == 0; }
};

ChildResult run_child(const ChildRequest& request);

// A child whose standard output is handed over as it arrives instead of being collected,
// for output that may be large: the caller keeps only what it wants. Its time limit runs
// on `clock` (nullptr: the steady clock) and is set before the child starts; `on_started`
// learns its process id once it runs (a caller that must be able to end it from another
// thread). Standard error stays the program's own.
struct StreamedChildRequest {
    std::string program;               // a path
    std::vector<std::string> args;     // without the program itself
    std::string input;                 // written to standard input, which is then closed
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
    std::int64_t timeout_ms = 60000;   // 0: no limit
    const core::Clock* clock = nullptr;
    std::function<void(int pid)> on_started;
    std::function<bool(std::string_view chunk)> on_output;  // false: stop and kill the child
};

struct StreamedChildResult {
    bool started = false;
    std::string start_error;
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;   // killed at the time limit
    bool stopped = false;     // killed because on_output said so or its output could no longer be watched
};

StreamedChildResult run_child_streamed(const StreamedChildRequest& request);

// Work done in a forked copy of this process, for code that must not be trusted with the
// program itself (a library that can be driven past its buffers by a hostile file): the
// copy gets `memory_bytes` of address space beyond what it inherits and `timeout_ms`, and
// hands back what `work` writes to `out_fd`. A crash, a kill at a limit, or output past
// `max_output_bytes` shows in the result; none of it reaches the program. `work` runs
// with only the forking thread alive: no locks of other threads, no exit handlers after.
struct ForkRequest {
    std::function<int(int out_fd)> work;  // its return value is the child's exit status
    std::size_t memory_bytes = std::size_t(1) << 30;
    std::int64_t timeout_ms = 60000;
    std::size_t max_output_bytes = std::size_t(1) << 30;
    int keep_fd = -1;  // a descriptor the copy keeps open beside its output (a file it reads)
};
ChildResult run_forked(const ForkRequest& request);

// Whether `program` (a name) is found on PATH as an executable file.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace quorin::platform
