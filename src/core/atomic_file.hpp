// Whole-file writes: a temporary file in the same folder, then a rename over the target,
// so a reader never sees a half-written file.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::core {

// Writes `bytes` to `target`. `mode` applies to a newly written file (0600 for secrets).
// On failure returns false and sets `error` to the system's text; the target is unchanged.
bool atomic_write(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr,
                  unsigned mode = 0644);

// Whole-file writers name their hidden temporary file ".<target>.<kind><pid>.<suffix>"
// (kind "tmp" or "sheet"). A writer killed before its rename leaves that file behind; this
// removes, from `dir` alone, each such file whose writing process is gone and whose name
// starts with `prefix`. Files of a running process (this one included) are left alone.
// Returns how many it removed.
int remove_stale_temps(const std::filesystem::path& dir, const std::string& prefix = ".");

// Reads a whole regular file; false (never an exception) when it cannot be read: missing,
// unreadable, a folder, a device or a pipe.
bool read_file(const std::filesystem::path& path, std::string& out);

// The system's description of errno value `err`, followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace quorin::core
