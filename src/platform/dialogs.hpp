// Native file dialogs: save, open and choose-folder. They run on the main thread and
// return when the user has closed them; nullopt means the user cancelled.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::core {
class Services;
}

namespace quorin::platform {

struct FileFilter {
    std::string label;                    // "CSV 文件"
    std::vector<std::string> extensions;  // without the dot: {"csv"}
};

struct SaveRequest {
    std::string title;
    std::string proposed_name;
    std::vector<FileFilter> filters;
};

struct OpenRequest {
    std::string title;
    std::vector<FileFilter> filters;
};

struct FolderRequest {
    std::string title;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> save(const SaveRequest& request) = 0;
    virtual std::optional<std::filesystem::path> open(const OpenRequest& request) = 0;
    virtual std::optional<std::filesystem::path> folder(const FolderRequest& request) = 0;
};

// Without a window nobody can answer a dialog: each one ends as if cancelled, with a
// line in the log so the reason is not a mystery.
class NoDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> save(const SaveRequest& request) override;
    std::optional<std::filesystem::path> open(const OpenRequest& request) override;
    std::optional<std::filesystem::path> folder(const FolderRequest& request) override;
};

// The dialogs the front door provided, else NoDialogs.
Dialogs& dialogs(core::Services& services);

}  // namespace quorin::platform
