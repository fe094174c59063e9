// Copies an expanded package's folder tree into its installed place (plugins, the AI
// package). Shared so every installer copies the same way.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::formats {

// Creates `target` with any missing parents, then copies each entry of `source` in
// listing order: folders (links followed) by the same operation, anything else as a file
// that creates or overwrites the target file. Stops at the first failure and answers the
// system's error text; what was copied before it stays. Answers nothing on success.
std::optional<std::string> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quorin::formats
