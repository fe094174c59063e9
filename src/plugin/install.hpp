// Installing a table-processing plugin from its zip package: expand it into a temporary
// folder, find the package folder, check the manifest and the pipeline, replace the
// plugin's folder (the previous version kept aside until the new one is in place) and
// record the plugin in the registry. Local imports, updates and market downloads all
// come through install_plugin_package.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::platform {
class Dialogs;
}

namespace quorin::plugin {

// The caller holds no Db lock: unpacking and copying run without it, and the lock is taken
// only to read and write the registry. Installations run one at a time.
// {"ok": true, "plugin": {"id", "name", "version"}} or {"ok": false, "error": text}.
// `origin` is stored with the plugin: "local" for a chosen file, "market" for a download.
json install_plugin_package(core::Db& db, const std::string& package_path, const std::string& origin = "local");

// The installation proper, into `extract_dir` (made by the extraction) with the backup
// folder named after `stamp`.
json extract_and_install_plugin(const std::filesystem::path& package, const std::filesystem::path& extract_dir,
                                std::uint64_t stamp, core::Db& db, const std::string& origin = "local");

// The plugin other than `id` that the folder `dir` belongs to: its manifest's id, else a
// registry row whose id maps onto the same folder name. Empty when no other plugin holds it.
// The caller holds the connection's lock.
std::string folder_owner(core::Connection& conn, const std::filesystem::path& dir, const std::string& id);

// Run once at start: mends an install or update that a kill cut short. A ".old-*" backup
// whose plugin folder has no valid manifest is moved back in its place (a backup whose
// folder is complete is removed), and ".dl-*" and ".install-tmp-*" leftovers are removed.
void mend_interrupted_installs();

// Held by an installation, an update and an uninstall: one of them at a time touches the
// plugins folder and the registry's record of a plugin.
std::mutex& install_mutex();

// The answer to an uninstall asked for while an installation or update runs.
inline constexpr const char* kInstallBusyText = "插件正在安装或更新，请稍后再试";

// Called with "expand" before a package is unpacked and "copy" before its files are copied
// into the plugin folder; lets a test hold an installation at that point.
void set_install_checkpoint(std::function<void(std::string_view stage)> hook);

// A package or plugin file read as UTF-8 text holding exactly one JSON value (white
// space around it allowed); nothing when it cannot be read or is not such a text. `why`
// gets the reason: the file refused unread (too large, not a regular file), not UTF-8, or
// not JSON with the line and column where it goes wrong.
std::optional<json> read_json_file(const std::filesystem::path& path, std::string* why = nullptr);

// Milliseconds since the Unix epoch, 0 before it; names temporary and backup entries.
std::uint64_t install_stamp();

// The file-dialog commands; they differ only in the dialog's title.
json plugin_import_local(core::Db& db, platform::Dialogs& dialogs);
json plugin_update(core::Db& db, platform::Dialogs& dialogs);

}  // namespace quorin::plugin
