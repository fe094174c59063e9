#include "plugin/market.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "account/api.hpp"
#include "core/atomic_file.hpp"
#include "core/http_status.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/http_client.hpp"
#include "plugin/install.hpp"
#include "plugin/registry.hpp"

namespace quorin::plugin {

namespace fs = std::filesystem;

namespace {

platform::HttpResponse market_get(const std::string& url, long timeout_ms, std::uint64_t max_body_bytes) {
    platform::HttpRequest request;
    request.url = url;
    request.timeout_ms = timeout_ms;
    // The whole exchange has one limit; connecting may take all of it.
    request.connect_timeout_ms = timeout_ms;
    request.max_body_bytes = max_body_bytes;
    return platform::default_http_client().send(request);
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// Writes the package to a fresh ".dl-{ms}.zip" in the plugins folder; a name already
// taken (another download in the same millisecond) moves on to the next number.
// The downloaded package as a file of the plugins folder, or nothing with the system's
// reason in `why`.
std::optional<fs::path> write_download(const std::string& body, std::string& why) {
    const fs::path root = plugins_root();
    std::error_code ec;
    // A link at the plugins folder is removed, never followed: the download stays inside
    // the data folder.
    if (auto error = core::make_own_folder(root, 0755)) {
        why = "无法创建插件文件夹：" + *error;
        return std::nullopt;
    }
    std::uint64_t stamp = install_stamp();
    for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
        fs::path path = root / (".dl-" + std::to_string(stamp) + ".zip");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            why = core::os_error_text(errno);
            return std::nullopt;
        }
        int err = core::write_all(fd, body) ? 0 : errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            why = core::os_error_text(err);
            fs::remove(path, ec);
            return std::nullopt;
        }
        return path;
    }
    why = "插件文件夹中已有太多未清理的下载文件";
    return std::nullopt;
}

}  // namespace

json plugin_list_market() {
    const std::string base = account::server_base_url();
    auto res = market_get(base + "/plugin/list", kMarketListTimeoutMs, platform::HttpRequest{}.max_body_bytes);
    if (res.status == 0) {
        return core::reply_error("无法连接插件市场（" + res.error + "），可改用\"本地导入\"安装插件包");
    }
    if (!success_status(res.status)) return core::reply_error("插件市场响应异常：HTTP " + core::http_status_text(res.status));
    json body;
    if (!res.body_incomplete) {
        if (auto parsed = core::parse_json_bounded(res.body)) body = std::move(*parsed);
    }
    json list = json::array();
    if (body.is_array()) list = std::move(body);
    else if (body.is_object() && body.contains("list") && body["list"].is_array()) list = std::move(body["list"]);
    return core::reply_ok_with({{"base", base}, {"list", std::move(list)}});
}

json plugin_download_market(core::Db& db, const std::string& id, const std::optional<std::string>& ver) {
    const std::string url = account::server_base_url() + "/plugin/download?id=" + core::percent_encode(id) +
                            "&ver=" + core::percent_encode(ver.value_or(""));
    auto res = market_get(url, kMarketDownloadTimeoutMs, kMarketPackageMaxBytes);
    if (res.status == 0) return core::reply_error("下载安装失败：" + platform::transport_failure_text("插件市场", res));
    if (!success_status(res.status)) return core::reply_error("下载失败：HTTP " + core::http_status_text(res.status));
    // A cut or oversized body is no package: installing what arrived would only fail later
    // with a misleading text.
    if (res.body_incomplete) {
        if (res.body.size() >= kMarketPackageMaxBytes || res.error == "body too large") {
            return core::reply_error("下载安装失败：安装包过大");
        }
        return core::reply_error("下载安装失败：" + platform::transport_failure_text("插件市场", res));
    }

    {
        // A poisoned database answers before any file is written.
        auto conn = core::lock_db(db);
        if (!conn) return conn.failure();
    }
    std::string why;
    auto file = write_download(res.body, why);
    if (!file) return core::reply_error("下载文件写入失败：" + why);
    struct RemoveDownload {
        fs::path path;
        ~RemoveDownload() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove_download{*file};
    return install_plugin_package(db, file->string(), "market");
}

}  // namespace quorin::plugin
