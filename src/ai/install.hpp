// Putting the AI package in place and taking it away: the download from the market
// entry's mirror, the install from a folder the user picks, and the removal. A new
// package is prepared beside the old one and swapped in by rename, so a failed install
// leaves the installed package as it was.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorin::platform {
class Dialogs;
class HttpClient;
}  // namespace quorin::platform

namespace quorin::ai {

// The installation step of a download, on a zip file already on disk.
json install_ai_zip(const std::filesystem::path& zip);

// The one download at a time: while a download holds the slot, a second download, an
// install from a folder and a removal are answered at once with kDownloadBusyText.
inline constexpr const char* kDownloadBusyText = "AI 插件正在下载，请稍候";
class DownloadSlot {
public:
    // Empty when another download holds the slot.
    static std::shared_ptr<DownloadSlot> claim();
    ~DownloadSlot();
    DownloadSlot(const DownloadSlot&) = delete;
    DownloadSlot& operator=(const DownloadSlot&) = delete;

private:
    DownloadSlot() = default;
};
bool ai_download_running();

json ai_download_plugin(platform::HttpClient& http);
json ai_install_from_dir(platform::Dialogs& dialogs);
json ai_uninstall_plugin();

}  // namespace quorin::ai
