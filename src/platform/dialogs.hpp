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
    // Why an open or folder dialog cannot be shown at all, for the page to say; nullopt
    // when a person is asked, so an empty answer means they cancelled.
    virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

// What the page is told when a file or folder must be chosen and there is no window.
inline constexpr const char* kNoWindowRefusal = "无窗口模式下无法选择本地文件，请在程序窗口中操作";

// Without a window nobody can answer a dialog. A save goes to the Downloads folder under
// its proposed name (never over an existing file), so exports still work and the page can
// say where the file went; open and folder dialogs are refused with kNoWindowRefusal.
class HeadlessDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> save(const SaveRequest& request) override;
    std::optional<std::filesystem::path> open(const OpenRequest& request) override;
    std::optional<std::filesystem::path> folder(const FolderRequest& request) override;
    std::optional<std::string> refusal() const override { return std::string(kNoWindowRefusal); }
};

// A free path for `proposed` in the user's Downloads folder (created when missing): only
// the file name is taken (no folders, no control characters, "download" when nothing is
// left), and an existing file is never reused: "周报.xlsx", "周报 (2).xlsx", "周报 (3).xlsx"…
std::filesystem::path free_download_path(const std::string& proposed);

// The dialogs the front door provided, else HeadlessDialogs.
Dialogs& dialogs(core::Services& services);

}  // namespace quorin::platform
