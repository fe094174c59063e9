// The registry of installed table-processing plugins: one row of `plugins` and one folder
// under "table-plugins" in the data folder per plugin.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::plugin {

// Runs the table's CREATE IF NOT EXISTS; a failure shows in the caller's own statement.
void ensure_plugins_table(core::Connection& conn);

// Every readable row as a PluginRecord, latest install first. Rows of the wrong types are
// left out; a read that fails half-way throws DbError.
json list_plugins(core::Connection& conn);

// Inserts or replaces the row of record["id"], setting installed_at to now. Answers
// whether the row was written.
bool upsert_plugin(core::Connection& conn, const json& record);

// The plugins folder, "table-plugins" in the data folder. Nothing is created.
std::filesystem::path plugins_root();
// Every character but an ASCII letter, digit or "-" becomes one "_", one per character
// however many bytes it takes, so the result can never name a parent folder.
std::string sanitize_plugin_id(std::string_view id);
// plugins_root() / sanitize_plugin_id(id). Callers refuse an empty id first: it would
// name the plugins folder itself.
std::filesystem::path plugin_dir(std::string_view id);

// Whether a row of exactly this id is registered. A missing table reads as none.
bool is_registered(core::Connection& conn, const std::string& id);

// The answer for an id with no registry row: such an id names no plugin, whatever folder
// its sanitized name may point at.
inline constexpr const char* kNotInstalledText = "插件未安装";

// Page commands.
json plugin_list(core::Db& db);
json plugin_toggle(core::Db& db, const std::string& id, bool enabled);
json plugin_uninstall(core::Db& db, const std::string& id);

}  // namespace quorin::plugin
