// Puts an expanded package's folder tree into its installed place (plugins, the AI
// package): finding the package in what a zip expanded to, copying it, and swapping the
// installed folder with a way back. Shared so every installer does these the same way.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quorin::formats {

// Creates `target` with any missing parents, then copies each entry of `source` in
// listing order: folders (links followed) by the same operation, anything else as a file
// that creates or overwrites the target file. Stops at the first failure and answers the
// system's error text; what was copied before it stays. Answers nothing on success.
std::optional<std::string> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// The first folder, depth first from `folder`, that holds an entry named manifest.json.
// Folders reached through symbolic links are not entered.
std::optional<std::filesystem::path> find_manifest_folder(const std::filesystem::path& folder);

// An installed folder replaced with a way back: the constructor moves `target` aside to
// `backup` when it exists. A swap that is stuck (the old folder could not be moved aside)
// must not be written through: the caller refuses, since nothing could bring the old
// folder back. restore() puts the old folder back, removing whatever was put in its
// place; commit() removes the old folder. Both answer the first system error they met.
class FolderSwap {
public:
    FolderSwap(std::filesystem::path target, std::filesystem::path backup);
    FolderSwap(const FolderSwap&) = delete;
    FolderSwap& operator=(const FolderSwap&) = delete;
    bool existed() const { return existed_; }
    // The old folder was there but could not be moved aside; error() says why.
    bool stuck() const { return existed_ && !moved_; }
    const std::error_code& error() const { return error_; }
    [[nodiscard]] std::error_code restore();
    [[nodiscard]] std::error_code commit();

private:
    std::filesystem::path target_, backup_;
    bool existed_ = false, moved_ = false;
    std::error_code error_;
};

}  // namespace quorin::formats
