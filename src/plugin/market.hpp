// The plugin market of the program's server: the catalogue ("/plugin/list") and package
// downloads ("/plugin/download"), installed exactly as a locally chosen package.
// Both block on the network: they run as async commands, never on the main executor.
#pragma once
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::plugin {

inline constexpr long kMarketListTimeoutMs = 8000;
inline constexpr long kMarketDownloadTimeoutMs = 120000;
// A plugin package is a manifest, a pipeline and small assets; anything larger is refused
// before it reaches the disk.
inline constexpr std::uint64_t kMarketPackageMaxBytes = 50ull * 1024 * 1024;

// {"ok": true, "list": [...], "base": server address} or {"ok": false, "error": text}.
json plugin_list_market();

// Downloads the package of `id` and `ver` into the plugins folder and installs it; answers
// the installer's reply.
json plugin_download_market(core::Db& db, const std::string& id, const std::optional<std::string>& ver);

}  // namespace quorin::plugin
