// Putting the AI package in place and taking it away: the download from the market
// entry's mirror, the install from a folder the user picks, and the removal. A new
// package is prepared beside the old one and swapped in by rename, so a failed install
// leaves the installed package as it was.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorin::platform {
class Dialogs;
class HttpClient;
}  // namespace quorin::platform

namespace quorin::ai {

// Unpacks a zip file into a folder; the error text ("解压失败：…") on failure.
using ZipExpander = std::function<std::optional<std::string>(const std::filesystem::path& zip,
                                                             const std::filesystem::path& destination)>;

// The installation step of a download, on a zip file already on disk.
json install_ai_zip(const std::filesystem::path& zip, const ZipExpander& expand);

json ai_download_plugin(platform::HttpClient& http, const ZipExpander& expand);
json ai_install_from_dir(platform::Dialogs& dialogs);
json ai_uninstall_plugin();

// Copies a folder tree; symbolic links are refused rather than followed. The error text
// of the first failure.
std::optional<std::string> copy_package_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorin::ai
