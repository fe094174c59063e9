#include "ai/install.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <vector>

#include "ai/package.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/http_status.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "formats/folder_copy.hpp"
#include "formats/zip_extract.hpp"
#include "platform/dialogs.hpp"
#include "platform/http_client.hpp"

namespace quorin::ai {

namespace fs = std::filesystem;

namespace {

// A download that makes no headway is given up; one that does may take as long as it needs.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kLowSpeedBytes = 1024;

json failure(const std::string& text) { return core::reply_error(text); }

std::mutex g_hooks_mutex;
DownloadGuards g_guards;
std::function<void(std::string_view)> g_checkpoint;

DownloadGuards download_guards() {
    std::lock_guard<std::mutex> g(g_hooks_mutex);
    return g_guards;
}

void checkpoint(std::string_view stage) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard<std::mutex> g(g_hooks_mutex);
        hook = g_checkpoint;
    }
    if (hook) hook(stage);
}

std::optional<std::uint64_t> free_bytes(const DownloadGuards& guards, const fs::path& folder) {
    if (guards.free_space) return guards.free_space(folder);
    std::error_code ec;
    auto space = fs::space(folder, ec);
    if (ec) return std::nullopt;
    return space.available;
}

constexpr const char* kNoRoom = "数据文件夹所在磁盘空间不足：";
constexpr const char* kWriteFailed = "写入安装包失败：";

// What a download or an unpack leaves free on the data folder's disk, at the least.
std::uint64_t kept_free(const DownloadGuards& guards, const fs::path& folder) {
    std::uint64_t disk = guards.disk_bytes;
    if (!disk) {
        std::error_code ec;
        auto space = fs::space(folder, ec);
        if (!ec) disk = space.capacity;
    }
    return disk_reserve_bytes(disk);
}

std::string megabytes(std::uint64_t bytes) { return core::size_limit_text(bytes, core::SizeText::megabytes_up); }

fs::path temp_folder(const char* prefix) {
    auto ms = core::clock().now_ms();
    return ai_plugins_root() / (std::string(prefix) + std::to_string(ms < 0 ? 0 : ms));
}

// The folder the package is installed in, made real: a link at its name is removed (never
// followed), so no download, unpack or removal reaches outside the data folder. The reason
// when it cannot be had.
std::optional<std::string> own_plugins_root() {
    if (auto e = core::make_own_folder(ai_plugins_root(), 0755)) return "插件文件夹无法使用（" + *e + "）";
    return std::nullopt;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The whole file as text, or why it was not read (naming the file).
std::optional<std::string> read_text(const fs::path& p, std::string& error) {
    std::string text;
    if (core::read_file(p, text, core::kReadFileCap, &error)) return text;
    if (!exists_entry(p)) error = core::os_error_text(ENOENT);
    return std::nullopt;
}

bool is_plugin_id(const json& manifest) {
    auto id = manifest.find("id");
    return id != manifest.end() && id->is_string() && id->get<std::string>() == kAiPluginId;
}

// Replaces the installed package with the prepared folder `staged` (in the same file
// system). The old package is moved aside first and put back when the swap fails. The
// new package in place with the old one's folder left behind is not a failed install:
// `leftover` then says why the folder stayed.
std::optional<std::string> swap_in(const fs::path& staged, std::string& leftover) {
    const fs::path target = ai_plugin_dir();
    formats::FolderSwap swap(target, temp_folder(".old-"));
    if (swap.stuck()) return core::os_error_text(swap.error().value());
    if (swap.existed()) checkpoint("moved-aside");
    std::error_code ec;
    fs::rename(staged, target, ec);
    if (ec) {
        std::string error = core::os_error_text(ec.value());
        if (auto back = swap.restore()) error += "；恢复旧版本失败：" + core::os_error_text(back.value());
        return error;
    }
    checkpoint("swapped");
    if (auto left = swap.commit()) leftover = core::os_error_text(left.value());
    return std::nullopt;
}

// Whether `inner` is `outer` or lies inside it, both taken as they resolve on disk.
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec1, ec2;
    auto a = fs::weakly_canonical(inner, ec1);
    auto b = fs::weakly_canonical(outer, ec2);
    if (ec1 || ec2) return false;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// Step 4 of an installation from a zip: unpack, find and check the manifest, swap in.
std::optional<std::string> unpack_and_install(const fs::path& zip, const fs::path& extracted, json& parsed,
                                              std::string& leftover) {
    // The unpacked copy may take what the disk has beyond what must stay free.
    const DownloadGuards guards = download_guards();
    std::uint64_t cap = formats::kAiPackageMaxBytes;
    const std::uint64_t keep = kept_free(guards, extracted);
    const auto free = free_bytes(guards, extracted);
    const bool room_bound = free && (*free <= keep || *free - keep < cap);
    if (room_bound) cap = *free > keep ? *free - keep : 0;
    if (auto error = formats::expand_zip_archive(zip, extracted, cap)) {
        if (room_bound && error->find("解压后超过 " + core::size_limit_text(cap) + " 上限") != std::string::npos)
            return kNoRoom + std::string("解压后可用空间将少于 ") + megabytes(keep) + "，已停止，请清理磁盘后重试";
        return *error;
    }
    checkpoint("unpacked");
    const fs::path root = formats::find_manifest_folder(extracted).value_or(extracted);
    std::string error;
    auto text = read_text(root / "manifest.json", error);
    if (!text) return "读取清单失败：" + error;
    auto value = parse_outside_json(*text);
    if (!value) return "清单解析失败：" + json_error_text(*text);
    parsed = std::move(*value);
    if (!parsed.is_object() || !is_plugin_id(parsed)) return std::string("插件清单无效：id 不匹配");
    auto models = parsed.find("models");
    if (models == parsed.end() || !models->is_array() || models->empty())
        return std::string("插件清单无效：缺少模型声明");
    // The unpacked folder is the staged package: it is renamed into place, never copied.
    return swap_in(root, leftover);
}

// What an install that put the new package in place answers.
json installed_reply(const json& parsed, const std::string& leftover) {
    if (!leftover.empty()) return failure("AI 插件已安装，但旧版本文件未能删除：" + leftover);
    auto manifest = read_ai_manifest();
    return core::reply_ok_with({{"manifest", manifest ? *manifest : parsed}});
}

}  // namespace

json install_ai_zip(const fs::path& zip) {
    if (!exists_entry(zip)) return failure("安装包不存在：" + zip.string());
    auto entry = ai_plugin_descriptor().at(0);
    const std::string expected = core::text_or_empty(core::member(entry, "sha256"));
    if (!expected.empty() && !file_sha256_matches(zip, expected)) return failure("安装包完整性校验失败（SHA256 不匹配）");

    if (auto e = own_plugins_root()) return failure("插件安装失败：" + *e);
    const fs::path work = temp_folder(".install-tmp-");
    const fs::path extracted = work / "extracted";
    std::error_code ec;
    fs::create_directories(extracted, ec);
    json parsed;
    std::string leftover;
    auto error = unpack_and_install(zip, extracted, parsed, leftover);
    remove_quietly(work);
    if (error) return failure("插件安装失败：" + *error);
    return installed_reply(parsed, leftover);
}

namespace {

// One transfer of a package into `zip`, hashed as it comes, within the announced size and
// the free space: what the request's callbacks answer, and why it stopped on our side.
struct PackageDownload {
    explicit PackageDownload(const fs::path& zip_file)
        : zip(zip_file), out(zip_file, std::ios::binary | std::ios::trunc) {
        if (!out) write_error = "无法创建安装包文件：" + core::os_error_text(open_errno ? open_errno : EIO);
        limit = guards.unannounced_max_bytes;
        keep = kept_free(guards, zip.parent_path());
    }

    // The head: a size announced is the most the body may hold, and the disk must hold the
    // package and its unpacked copy side by side until the install ends.
    bool on_response(long status, const platform::HeaderList& headers) {
        if (status < 200 || status > 299) return true;
        announced = platform::announced_length(headers);
        if (!announced) return true;
        limit = *announced;
        const std::uint64_t needed = *announced > UINT64_MAX / 2 ? UINT64_MAX : *announced * 2;
        auto free = free_bytes(guards, zip.parent_path());
        if (free && *free < needed) {
            refusal = "数据文件夹所在磁盘空间不足：安装包 " + megabytes(*announced) + "，下载并解压需要 " + megabytes(needed) +
                      "，可用 " + megabytes(*free) + "，请清理磁盘后重试";
            return false;
        }
        return true;
    }

    bool on_body(std::string_view chunk) {
        if (!write_error.empty()) return false;
        // With or without an announced size, the disk keeps its reserve: asked again after
        // every megabyte written, since others write to the same disk meanwhile.
        if (received >= next_space_check) {
            next_space_check = received + (1u << 20);
            auto free = free_bytes(guards, zip.parent_path());
            if (free && *free < keep + chunk.size()) {
                refusal = kNoRoom + std::string("已下载 ") + megabytes(received) + "，可用空间将少于 " + megabytes(keep) +
                          "，已停止下载，请清理磁盘后重试";
                return false;
            }
        }
        received += chunk.size();
        if (received > limit) {
            refusal = announced ? "下载源发送的内容超过其声明的大小（" + core::size_limit_text(*announced) + "），已停止下载"
                                : "下载内容超过 " + core::size_limit_text(limit) + " 仍未结束，已停止下载";
            return false;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
            write_error = kWriteFailed + core::os_error_text(errno ? errno : EIO);
            return false;
        }
        sha.update(chunk);
        if (received == chunk.size()) checkpoint("downloading");
        return true;
    }

    // Why the transfer did not leave the whole package in `zip`: our refusal first, then
    // the source's status, a failed write, the transport; nothing when it did.
    std::optional<std::string> failure(const platform::HttpResponse& response) {
        if (!refusal.empty()) return refusal;
        if (response.status != 0 && (response.status < 200 || response.status > 299))
            return "下载失败：HTTP " + core::http_status_text(response.status);
        if (!write_error.empty()) return write_error;
        if (!response.transport_ok()) return platform::transport_failure_text("下载源", response);
        out.close();
        if (!out) return kWriteFailed + core::os_error_text(errno ? errno : EIO);
        return std::nullopt;
    }

    const fs::path& zip;
    std::ofstream out;
    int open_errno = errno;  // what the system said as `out` opened
    std::string write_error;
    core::Digest sha{core::Digest::Kind::sha256};
    const DownloadGuards guards = download_guards();
    std::uint64_t limit = 0, keep = 0;
    std::uint64_t received = 0, next_space_check = 0;
    std::optional<std::uint64_t> announced;
    std::string refusal;  // why the transfer was stopped on our side
};

platform::HttpRequest package_request(const std::string& mirror, const DownloadGuards& guards) {
    platform::HttpRequest request;
    request.url = mirror;
    request.timeout_ms = 0;
    request.connect_timeout_ms = kConnectTimeoutMs;
    request.low_speed_bytes = kLowSpeedBytes;
    request.low_speed_seconds = guards.low_speed_seconds;
    request.follow_redirects = true;
    request.max_redirects = 10;
    return request;
}

// Installs the downloaded package; the error text, nothing when installed.
std::optional<std::string> install_package(const fs::path& zip, json& reply) {
    reply = install_ai_zip(zip);
    if (core::member(reply, "ok") == true) return std::nullopt;
    std::string error = core::text_or_empty(core::member(reply, "error"));
    // A disk without room is said as a download's failure, not as a broken package.
    const std::string install_failed = "插件安装失败：";
    if (error.starts_with(install_failed + kNoRoom)) error.erase(0, install_failed.size());
    return error;
}

// Steps of a download after the refusals: transfer into `zip` while hashing it, within
// the announced size and the free space, check the digest, install. The installed reply,
// or the error text. What was written is removed by the caller whatever the outcome.
std::optional<std::string> fetch_and_install(platform::HttpClient& http, const std::string& mirror,
                                             const std::string& expected, const fs::path& zip, json& reply) {
    PackageDownload download(zip);
    platform::HttpRequest request = package_request(mirror, download.guards);
    request.on_response = [&](long status, const platform::HeaderList& headers) {
        return download.on_response(status, headers);
    };
    request.on_body = [&](std::string_view chunk) { return download.on_body(chunk); };
    const auto response = http.send(request);
    if (auto failed = download.failure(response)) return failed;
    if (!sha256_hex_matches(download.sha.finish_hex(), expected)) return std::string("下载文件完整性校验失败（SHA256 不匹配）");
    checkpoint("downloaded");
    return install_package(zip, reply);
}

}  // namespace

void set_download_guards(DownloadGuards guards) {
    std::lock_guard<std::mutex> g(g_hooks_mutex);
    g_guards = std::move(guards);
}

void set_ai_install_checkpoint(std::function<void(std::string_view stage)> hook) {
    std::lock_guard<std::mutex> g(g_hooks_mutex);
    g_checkpoint = std::move(hook);
}

void mend_interrupted_ai_installs() {
    const fs::path root = ai_plugins_root();
    std::error_code ec;
    // A link in the folder's place is not followed: what it points at is not ours.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    std::vector<fs::path> backups;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".download-tmp-") || name.starts_with(".install-tmp-")) remove_quietly(it->path());
        else if (name.starts_with(".old-")) backups.push_back(it->path());
    }
    if (backups.empty()) return;
    // ".old-{ms}": the newest is the package that was installed when the kill came.
    const auto stamp = [](const fs::path& p) { return core::parse_int(p.filename().string().substr(5)).value_or(-1); };
    std::sort(backups.begin(), backups.end(), [&](const fs::path& a, const fs::path& b) { return stamp(a) > stamp(b); });
    const fs::path target = ai_plugin_dir();
    // The new package is renamed into place whole: with its manifest there, the swap was
    // done and only the old package's removal was cut short.
    if (!exists_entry(target / "manifest.json")) {
        remove_quietly(target);
        fs::rename(backups.front(), target, ec);
        backups.erase(backups.begin());  // back in place, or left as it is when that failed
    }
    for (const auto& p : backups) remove_quietly(p);
}

namespace {
std::atomic<bool> g_downloading{false};
}  // namespace

std::shared_ptr<DownloadSlot> DownloadSlot::claim() {
    if (g_downloading.exchange(true)) return nullptr;
    return std::shared_ptr<DownloadSlot>(new DownloadSlot());
}

DownloadSlot::~DownloadSlot() { g_downloading = false; }

bool ai_download_running() { return g_downloading; }

json ai_download_plugin(platform::HttpClient& http) {
    auto entry = ai_plugin_descriptor().at(0);
    const std::string mirror = core::text_or_empty(core::member(entry, "mirror"));
    const std::string expected = core::text_or_empty(core::member(entry, "sha256"));
    if (mirror.empty()) return failure("插件下载源未配置（AI_PLUGIN_MIRROR），可改用本地目录安装");
    // Code and a model from the network are installed only when their digest is known.
    if (expected.empty()) return failure("未配置插件校验值");
    if (!platform::override_url_allowed(mirror)) return failure("插件下载源必须使用 https 地址");

    if (auto e = own_plugins_root()) return failure("插件下载失败：" + *e);
    const fs::path folder = temp_folder(".download-tmp-");
    std::error_code ec;
    fs::create_directories(folder, ec);
    json reply;
    auto error = fetch_and_install(http, mirror, expected, folder / "plugin.zip", reply);
    remove_quietly(folder);
    if (error) return failure("插件下载失败：" + *error);
    return reply;
}

json ai_install_from_dir(platform::Dialogs& dialogs) {
    // The download swaps its package in when it ends; another install meanwhile would race it.
    if (ai_download_running()) return failure(kDownloadBusyText);
    auto chosen = dialogs.folder({"选择 AI 分析插件目录（需包含 manifest.json）"});
    if (!chosen && dialogs.refusal()) return failure(*dialogs.refusal());
    if (!chosen) return {{"ok", false}, {"canceled", true}};
    const fs::path from = *chosen;
    if (!exists_entry(from / "manifest.json")) return failure("所选目录缺少 manifest.json，不是有效的插件包");
    std::string error;
    auto text = read_text(from / "manifest.json", error);
    if (!text) return failure("读取清单失败：" + error);
    auto parsed = parse_outside_json(*text);
    if (!parsed) return failure("清单解析失败");
    if (!parsed->is_object() || !is_plugin_id(*parsed)) return failure("插件清单无效：id 不匹配");
    if (auto e = own_plugins_root()) return failure("本地安装失败：" + *e);
    // The new package is prepared beside the installed one: a source inside the installed
    // package would be removed by the swap, and a source holding the plugins folder would
    // be copied into itself.
    if (is_within(from, ai_plugin_dir())) return failure("本地安装失败：所选目录位于已安装的插件目录内");
    if (is_within(ai_plugins_root(), from)) return failure("本地安装失败：所选目录包含插件安装目录");

    const fs::path work = temp_folder(".install-tmp-");
    auto copy_error = formats::copy_dir_recursive(from, work / "package");
    std::string leftover;
    if (!copy_error) copy_error = swap_in(work / "package", leftover);
    remove_quietly(work);
    if (copy_error) return failure("本地安装失败：" + *copy_error);
    return installed_reply(*parsed, leftover);
}

json ai_uninstall_plugin() {
    if (ai_download_running()) return failure(kDownloadBusyText);
    if (auto e = own_plugins_root()) return failure("卸载失败：" + *e);
    const fs::path dir = ai_plugin_dir();
    if (!exists_entry(dir)) return failure("卸载失败：AI 分析插件未安装");
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return failure("卸载失败：" + core::os_error_text(ec.value()));
    return core::reply_ok();
}

}  // namespace quorin::ai
