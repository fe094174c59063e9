// Where the WeChat desktop client may be installed on Linux, in the order to try.
#pragma once
#include <filesystem>
#include <vector>

namespace quorin::platform {

// Built afresh on each call: the per-user Flatpak export (under the local data folder)
// first, then the system-wide installs of the native package, the UOS/Deepin package and
// the system Flatpak export.
std::vector<std::filesystem::path> chat_client_candidates();

}  // namespace quorin::platform
