// Running a helper program to completion: an argument list (no shell), standard input
// fed from memory, standard output and error collected, and a time limit after which the
// child is killed. The child's other file descriptors are closed, so it never inherits
// the program's sockets or database file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorin::platform {

struct ChildRequest {
    std::string program;               // a path, or a name looked up on PATH
    std::vector<std::string> args;     // without the program itself
    std::string input;                 // written to standard input, which is then closed
    std::optional<std::filesystem::path> working_dir;
    // Added to (or replacing in) the program's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::int64_t timeout_ms = 60000;   // 0: no limit
    std::size_t max_output_bytes = 64u * 1024 * 1024;  // per stream; the rest is dropped
};

struct ChildResult {
    bool started = false;
    std::string start_error;  // why it could not be started (the system's text)
    int exit_code = -1;       // when it exited normally
    int signal = 0;           // when a signal ended it
    bool timed_out = false;   // killed at the time limit
    std::string out;
    std::string err;
    bool ok() const { return started && !timed_out && signal == 0 && exit_code == 0; }
};

ChildResult run_child(const ChildRequest& request);

// Whether `program` (a name) is found on PATH as an executable file.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace quorin::platform
