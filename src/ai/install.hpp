// Putting the AI package in place and taking it away: the download from the market
// entry's mirror, the install from a folder the user picks, and the removal. A new
// package is prepared beside the old one and swapped in by rename, so a failed install
// leaves the installed package as it was.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// What bounds a download: the mirror's announced size (Content-Length), else
// `unannounced_max_bytes`; and the free space of the data folder, which must hold the
// announced size twice (the package and its unpacked copy). `free_space` answers the
// bytes free for a folder, nothing when that cannot be told (then nothing is refused).
struct DownloadGuards {
    std::uint64_t unannounced_max_bytes = std::uint64_t(4) << 30;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space{};
    std::uint64_t disk_bytes = 0;  // the disk's whole size; 0: asked of the file system
    // A mirror sending less than 1 KB a second for this long is given up.
    long low_speed_seconds = 60;
};
// Replaces the guards (tests: a small cap, a disk that is nearly full); the default
// asks the file system.
void set_download_guards(DownloadGuards guards);

// Called with "downloading" once the first bytes of the package are written, then
// "downloaded", "unpacked", "moved-aside" (the installed package moved beside its
// folder) and "swapped" (the new package in place, the old not yet removed); lets a
// test stop a download or install at that point.
void set_ai_install_checkpoint(std::function<void(std::string_view stage)> hook);

// Run once at start: what a download, install or update cut short by a kill left in the
// plugins folder is removed (".download-tmp-*", ".install-tmp-*"); an old package moved
// aside (".old-*") goes back in place when no package is installed, else is removed.
void mend_interrupted_ai_installs();

json ai_download_plugin(platform::HttpClient& http);
json ai_install_from_dir(platform::Dialogs& dialogs);
json ai_uninstall_plugin();

}  // namespace quorin::ai
