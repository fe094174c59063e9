#include "plugin/install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/dispatcher.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "formats/folder_copy.hpp"
#include "formats/zip_extract.hpp"
#include "platform/dialogs.hpp"
#include "plugin/registry.hpp"
#include "plugin_engine/pipeline.hpp"

namespace quorin::plugin {

using core::member;

namespace fs = std::filesystem;

std::uint64_t install_stamp() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() < 0 ? 0 : std::uint64_t(ms.count());
}

namespace {

// `why` names the file and says what is wrong with it; `syntax` gets only where a text that
// is no JSON stops being JSON.
std::optional<json> read_json_text(const fs::path& path, std::string* why, std::string* syntax) {
    std::string text;
    if (!core::read_file(path, text, core::kReadFileCap, why)) return std::nullopt;
    const std::string name = path.filename().string();
    if (!core::is_valid_utf8(text)) {
        if (why) *why = name + " 不是 UTF-8 文本";
        return std::nullopt;
    }
    std::string where;
    auto value = core::parse_json_bounded(text, core::kMaxJsonDepth, &where);
    if (!value) {
        if (why) *why = name + " 不是有效的 JSON：" + where;
        if (syntax) *syntax = where;
    }
    return value;
}

}  // namespace

std::optional<json> read_json_file(const fs::path& path, std::string* why) { return read_json_text(path, why, nullptr); }

namespace {

// The installer reads a damaged manifest or pipeline as null and lets the checks refuse it;
// `syntax` says where a file that is no JSON went wrong.
json read_package_json(const fs::path& path, std::string* syntax = nullptr) {
    return read_json_text(path, nullptr, syntax).value_or(json());
}

using core::non_empty_text;

std::optional<std::string> copy_one_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

std::optional<std::string> copy_plugin_files(const fs::path& plugin_folder, const fs::path& package_folder,
                                             const fs::path& config_path) {
    std::error_code ec;
    fs::create_directories(plugin_folder, ec);
    if (ec) return ec.message();
    if (auto failed = copy_one_file(config_path, plugin_folder / "config.json")) return failed;
    const fs::path assets = package_folder / "assets";
    if (fs::exists(fs::symlink_status(assets, ec))) {
        if (!fs::is_directory(fs::symlink_status(assets, ec))) return std::string("安装包中的 assets 不是文件夹");
        if (auto failed = formats::copy_dir_recursive(assets, plugin_folder / "assets")) return failed;
    }
    // The manifest goes last: a plugin folder with a valid manifest is a complete copy, which
    // is how the next start tells a finished update from one cut short.
    return copy_one_file(package_folder / "manifest.json", plugin_folder / "manifest.json");
}

std::function<void(std::string_view)>& checkpoint_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

void checkpoint(std::string_view stage) {
    if (checkpoint_hook()) checkpoint_hook()(stage);
}

bool has_valid_manifest(const fs::path& folder) {
    const json manifest = read_package_json(folder / "manifest.json");
    return non_empty_text(member(manifest, "id")) && non_empty_text(member(manifest, "version"));
}

// Removes a file or folder when the scope ends, so a throw leaves no temporary entry behind.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The reply to an installation that could not finish: what failed, and the way back to
// the old version when that failed too.
json failed_install(formats::FolderSwap& swap, std::string what) {
    if (auto ec = swap.restore()) what += "；恢复旧版本失败：" + core::os_error_text(ec.value());
    return core::reply_error(what);
}

}  // namespace

std::string folder_owner(core::Connection& conn, const fs::path& dir, const std::string& id) {
    std::error_code ec;
    if (fs::exists(dir / "manifest.json", ec)) {
        const json manifest = read_package_json(dir / "manifest.json");
        const json& owner = member(manifest, "id");
        if (non_empty_text(owner) && owner.get<std::string>() != id) return owner.get<std::string>();
    }
    const std::string folder = sanitize_plugin_id(id);
    for (const auto& record : list_plugins(conn)) {
        const json& other = member(record, "id");
        if (non_empty_text(other) && other.get<std::string>() != id && sanitize_plugin_id(other.get<std::string>()) == folder) {
            return other.get<std::string>();
        }
    }
    return "";
}

// One installation at a time touches the plugins folder: a market download (a task of its
// own) and a local import may otherwise race for the same plugin folder, now that neither
// holds the database while it unpacks and copies.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

void set_install_checkpoint(std::function<void(std::string_view stage)> hook) { checkpoint_hook() = std::move(hook); }

json extract_and_install_plugin(const fs::path& package, const fs::path& extract_dir, std::uint64_t stamp,
                                core::Db& db, const std::string& origin) {
    checkpoint("expand");
    if (auto failed = formats::expand_zip_archive(package, extract_dir, formats::kPluginPackageMaxBytes)) {
        return core::reply_error(*failed);
    }
    auto package_folder = formats::find_manifest_folder(extract_dir);
    if (!package_folder) return core::reply_error("安装包缺少 manifest.json");

    std::string manifest_syntax;
    json manifest = read_package_json(*package_folder / "manifest.json", &manifest_syntax);
    // A manifest that is no JSON says where, rather than that its id and version are missing.
    if (!manifest_syntax.empty()) return core::reply_error("manifest.json 无效：" + manifest_syntax);
    const json& id_value = member(manifest, "id");
    const json& version_value = member(manifest, "version");
    if (!non_empty_text(id_value) || !non_empty_text(version_value)) {
        return core::reply_error("manifest.json 无效（缺少 id / version）");
    }
    const std::string id = id_value.get<std::string>();
    const json& api = member(manifest, "apiVersion");
    if (api.is_number_integer() && !api.is_number_unsigned() && api.get<std::int64_t>() > 1) {
        return core::reply_error("插件 apiVersion " + std::to_string(api.get<std::int64_t>()) + " 过高，当前引擎仅支持 1");
    }
    if (api.is_number_unsigned() && api.get<std::uint64_t>() > 1 && api.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
        return core::reply_error("插件 apiVersion " + std::to_string(api.get<std::uint64_t>()) + " 过高，当前引擎仅支持 1");
    }
    const fs::path config_path = *package_folder / "config.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(config_path, ec))) return core::reply_error("安装包缺少 config.json");
    std::string config_syntax;
    json config = read_package_json(config_path, &config_syntax);
    if (auto invalid = plugin_engine::validate_pipeline(config)) {
        // A trailing comma or a missing quote: the author learns the line and column.
        std::string message = invalid->message;
        if (!config_syntax.empty()) message += "：" + config_syntax;
        return core::reply_error("config.json 校验失败：步骤" + std::to_string(invalid->index + 1) + "(" + invalid->type + ")" +
                                 message);
    }

    const fs::path plugin_folder = plugin_dir(id);
    {
        auto conn = core::lock_db(db);
        if (!conn) return conn.failure();
        ensure_plugins_table(*conn);
        // Ids such as "a.b" and "a_b" share a folder name; installing one must not replace
        // the other's files.
        if (auto owner = folder_owner(*conn, plugin_folder, id); !owner.empty()) {
            return core::reply_error("插件未安装：插件 id「" + id + "」与已安装的插件「" + owner + "」使用同一文件夹");
        }
    }
    formats::FolderSwap swap(plugin_folder, plugins_root() / (".old-" + sanitize_plugin_id(id) + "-" + std::to_string(stamp)));
    // Copying into a folder that could not be moved aside would leave a mix of two
    // versions with no way back; the installed version stays as it is.
    if (swap.stuck()) return core::reply_error("无法移开已安装的版本，插件未更新：" + core::os_error_text(swap.error().value()));

    checkpoint("copy");
    if (auto failed = copy_plugin_files(plugin_folder, *package_folder, config_path)) {
        return failed_install(swap, "复制插件文件失败：" + *failed);
    }

    const json& name = member(manifest, "name");
    const json& author = member(manifest, "author");
    const json& description = member(manifest, "description");
    const json& source = member(manifest, "source");
    json record{{"author", manifest.contains("author") ? author : json("")},
                {"config", config},
                {"description", manifest.contains("description") ? description : json("")},
                {"id", id},
                {"name", name.is_string() ? name : json(id)},
                {"origin", origin},
                {"source", source.is_string() ? source : json("weekly")},
                {"version", version_value}};
    bool recorded = false;
    {
        auto conn = core::lock_db(db);
        if (conn) recorded = upsert_plugin(*conn, record);
    }
    if (!recorded) {
        // Files without a registry row would be a plugin nobody sees; keep the old one.
        return failed_install(swap, "插件登记失败");
    }
    // The new version is in place and recorded; a left-over old folder is removed at the
    // next start, but the user hears that it is still there.
    if (auto ec = swap.commit()) {
        return core::reply_error("插件已安装，但旧版本文件未能删除：" + core::os_error_text(ec.value()));
    }
    return core::reply_ok_with({{"plugin", {{"id", id}, {"name", record["name"]}, {"version", version_value}}}});
}

json install_plugin_package(core::Db& db, const std::string& package_path, const std::string& origin) {
    std::error_code ec;
    if (package_path.empty() || !fs::exists(fs::status(package_path, ec)) || ec) return core::reply_error("安装包不存在");
    std::lock_guard<std::mutex> one_at_a_time(install_mutex());
    const fs::path root = plugins_root();
    // A link at the plugins folder is removed, never followed: unpacking and copying stay
    // inside the data folder.
    if (auto failed = core::make_own_folder(root, 0755)) return core::reply_error("插件文件夹无法使用：" + *failed);
    std::uint64_t stamp = install_stamp();
    // A folder left by an earlier run that ended mid-install must not mix into this one.
    fs::path temp;
    for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
        temp = root / (".install-tmp-" + std::to_string(stamp));
        if (::mkdir(temp.c_str(), 0755) == 0 || errno != EEXIST) break;
    }
    RemoveOnExit remove_temp{temp};
    return extract_and_install_plugin(package_path, temp / "extracted", stamp, db, origin);
}

void mend_interrupted_installs() {
    std::lock_guard<std::mutex> one_at_a_time(install_mutex());
    const fs::path root = plugins_root();
    std::error_code ec;
    std::vector<fs::path> leftovers, backups;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".install-tmp-") || name.starts_with(".dl-")) leftovers.push_back(it->path());
        else if (name.starts_with(".old-")) backups.push_back(it->path());
    }
    for (const auto& path : leftovers) fs::remove_all(path, ec);
    // ".old-{folder}-{stamp}": the newest backup of a folder is the version before the cut.
    struct Backup {
        fs::path path;
        std::string folder;
        std::int64_t stamp;
    };
    std::vector<Backup> found;
    for (const auto& path : backups) {
        const std::string name = path.filename().string();
        const std::size_t dash = name.rfind('-');
        if (dash == std::string::npos || dash <= 5) continue;
        auto stamp = core::parse_int(name.substr(dash + 1));
        if (!stamp) continue;
        found.push_back({path, name.substr(5, dash - 5), *stamp});
    }
    std::stable_sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
    for (const auto& backup : found) {
        if (backup.folder == "." || backup.folder == "..") continue;
        const fs::path plugin_folder = root / backup.folder;
        if (has_valid_manifest(plugin_folder)) {
            // The new version was copied whole; only the removal of the old one was cut.
            fs::remove_all(backup.path, ec);
            continue;
        }
        fs::remove_all(plugin_folder, ec);
        fs::rename(backup.path, plugin_folder, ec);
    }
}

namespace {

json install_from_dialog(core::Db& db, platform::Dialogs& dialogs, const char* title) {
    platform::OpenRequest request{title, {{"插件安装包", {"zip"}}}};
    auto chosen = dialogs.open(request);
    if (!chosen && dialogs.refusal()) return core::reply_error(*dialogs.refusal());
    if (!chosen) return json{{"canceled", true}, {"ok", false}};
    std::string path = chosen->string();
    if (!core::is_valid_utf8(path)) path.clear();
    {
        // A poisoned database answers before any file is touched.
        auto conn = core::lock_db(db);
        if (!conn) return conn.failure();
    }
    return install_plugin_package(db, path);
}

}  // namespace

json plugin_import_local(core::Db& db, platform::Dialogs& dialogs) {
    return install_from_dialog(db, dialogs, "导入表格处理插件（zip 安装包）");
}

json plugin_update(core::Db& db, platform::Dialogs& dialogs) {
    return install_from_dialog(db, dialogs, "更新插件（选择新版本 zip 安装包）");
}

}  // namespace quorin::plugin
