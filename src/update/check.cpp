#include "update/check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "account/api.hpp"
#include "core/atomic_file.hpp"
#include "core/http_status.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "platform/http_client.hpp"
#include "update/digest.hpp"
#include "update/feed.hpp"
#include "update/state.hpp"

namespace quorin::update {

namespace {

namespace fs = std::filesystem;

// Clears the running mark however the check ends.
struct CheckRun {
    ~CheckRun() { update_state_end_check(); }
};

json fail(std::string error) { return core::reply_error(error); }

constexpr std::string_view kServerName = "更新服务器";

// The feed answered but cannot be acted on (an unusable version or no digest).
json unusable_feed(const core::App& app, const std::string& why) {
    update_state_idle_error(why);
    emit_update_event(app, json{{"type", "check-error"}, {"message", "更新服务器响应异常：" + why}});
    return fail(why);
}

json download_failed(const core::App& app, const std::string& error, const std::string& message) {
    update_state_failed(error);
    emit_update_event(app, json{{"type", "error"}, {"message", message}});
    return fail(error);
}

// Received divided by total, times 100, rounded half away from zero; not clamped (the
// state shows 100 once the file is verified).
std::int64_t percent_of(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    double p = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
    if (std::isnan(p)) return 0;
    if (p >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(p);
}

// The installer download, streamed into the file chunk by chunk.
class Download {
public:
    // `dir_fd` is the updates folder, opened as a real folder (or -1 with `dir_error`): the
    // file is made inside that very folder, whatever is put at its name meanwhile.
    Download(const core::App& app, std::string version, int dir_fd, std::string dir_error, std::string name,
             std::uint64_t max_bytes)
        : app_(app), version_(std::move(version)), dir_fd_(dir_fd), dir_error_(std::move(dir_error)),
          name_(std::move(name)), max_bytes_(max_bytes) {}
    ~Download() { close_file(); }

    // Called once the response's headers are in: only a success opens the file.
    bool start(long status, const platform::HeaderList& headers) {
        if (status < 200 || status > 299) return false;
        total_ = platform::announced_length(headers).value_or(0);
        received_ = 0;
        if (total_ > max_bytes_) {
            too_large_ = "安装包超过 " + std::to_string(max_bytes_) + " 字节上限";
            return false;
        }
        limit_ = total_ > 0 ? total_ : max_bytes_;
        // Always a new file: whatever is at the name (a link above all) is removed, never
        // followed, so the download cannot write anywhere but here.
        if (dir_fd_ < 0) {
            create_error_ = dir_error_;
            return false;
        }
        if (::unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
            create_error_ = core::os_error_text(errno);
            return false;
        }
        fd_ = ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            create_error_ = core::os_error_text(errno);
            return false;
        }
        return true;
    }

    bool chunk(std::string_view bytes) {
        if (fd_ < 0) return false;
        if (bytes.size() > limit_ - received_) {
            // Past the declared length, or past the most any installer may be: stop here.
            too_large_ = total_ > 0 ? "安装包超过声明的 " + std::to_string(total_) + " 字节"
                                    : "安装包超过 " + std::to_string(max_bytes_) + " 字节上限";
            return false;
        }
        if (!core::write_all(fd_, bytes)) {
            write_error_ = core::os_error_text(errno);
            return false;
        }
        hash_.update(bytes);
        received_ += bytes.size();
        std::int64_t percent = percent_of(received_, total_);
        update_state_progress(percent);
        emit_update_event(app_, json{{"type", "progress"}, {"version", version_}, {"percent", percent}});
        return true;
    }

    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const std::optional<std::string>& create_error() const { return create_error_; }
    const std::optional<std::string>& write_error() const { return write_error_; }
    const std::optional<std::string>& too_large() const { return too_large_; }
    std::uint64_t received() const { return received_; }
    std::uint64_t total() const { return total_; }
    std::string digest() { return hash_.finish(); }

private:
    const core::App& app_;
    std::string version_;
    int dir_fd_;
    std::string dir_error_;
    std::string name_;
    std::uint64_t max_bytes_;
    std::uint64_t limit_ = 0;
    int fd_ = -1;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;
    core::Digest hash_{core::Digest::Kind::sha512};
    std::optional<std::string> create_error_;
    std::optional<std::string> write_error_;
    std::optional<std::string> too_large_;
};

json download_installer(const core::App& app, platform::HttpClient& client, const CheckSettings& settings,
                        const std::string& base, const std::string& version, const std::string& expected_sha512) {
    update_state_downloading(version);
    emit_update_event(app, json{{"type", "downloading"}, {"version", version}, {"percent", 0}});

    fs::path dir = updates_dir();
    // A link at the folder's own name is removed, never followed: the installer lands in
    // the data folder. A failure shows when the file cannot be created.
    std::string dir_error;
    core::UniqueFd folder(core::open_own_folder(dir, &dir_error));
    fs::path path = dir / installer_file_name(version);
    Download dl(app, version, folder.get(), dir_error, installer_file_name(version), settings.installer_max_bytes);

    platform::HttpRequest req;
    req.url = base + "/downloads/" + installer_file_name(version);
    req.timeout_ms = settings.installer_timeout_ms;
    req.on_response = [&dl](long status, const platform::HeaderList& headers) { return dl.start(status, headers); };
    req.on_body = [&dl](std::string_view bytes) { return dl.chunk(bytes); };
    platform::HttpResponse res = client.send(req);
    dl.close_file();

    if (dl.too_large()) {
        std::error_code ec;
        fs::remove(path, ec);
        return download_failed(app, *dl.too_large(), "下载失败：" + *dl.too_large());
    }
    // Every error opens with what failed; the system's or the client's words follow.
    if (res.status == 0) {
        std::string error = platform::transport_failure_text(kServerName, res);
        return download_failed(app, error, "下载失败：" + error);
    }
    if (res.status < 200 || res.status > 299) {
        std::string error = "下载失败：HTTP " + core::http_status_text(res.status);
        return download_failed(app, error, error);
    }
    if (dl.create_error()) {
        std::string error = "下载文件创建失败：" + *dl.create_error();
        return download_failed(app, error, error);
    }
    if (dl.write_error()) {
        std::string error = "下载文件写入失败：" + *dl.write_error();
        return download_failed(app, error, error);
    }
    if (!res.error.empty()) {
        std::string error = platform::transport_failure_text(kServerName, res);
        return download_failed(app, error, "下载中断：" + error);
    }
    if (dl.total() > 0 && dl.received() != dl.total()) {
        std::string error = "安装包不完整：收到 " + std::to_string(dl.received()) + " 字节，应为 " +
                            std::to_string(dl.total()) + " 字节";
        return download_failed(app, error, "下载中断：" + error);
    }
    if (!digest_matches(dl.digest(), expected_sha512)) {
        // Bytes that are not the announced installer are of no use and must not be run.
        std::error_code ec;
        fs::remove(path, ec);
        return download_failed(app, "安装包校验失败", "下载失败：安装包校验失败");
    }

    std::error_code ec;
    fs::remove(dir / partial_file_name(version), ec);
    std::string shown_path = core::utf8_lossy(path.string());
    update_state_ready(path.string(), expected_sha512);
    emit_update_event(app, json{{"type", "ready"}, {"version", version}});
    return json{{"ok", true}, {"path", shown_path}, {"ready", true}, {"version", version}};
}

}  // namespace

json check_and_download_update(const core::App& app, const CheckSettings& settings) {
    if (!update_state_begin_check()) return json{{"ok", true}, {"skipped", true}};
    CheckRun running;
    emit_update_event(app, json{{"type", "checking"}});

    std::string base = settings.base_url.empty() ? account::server_base_url() : settings.base_url;
    platform::HttpClient& client = settings.client ? *settings.client : platform::default_http_client();

    platform::HttpRequest feed_req;
    feed_req.url = base + "/downloads/app-latest.yml";
    feed_req.timeout_ms = settings.feed_timeout_ms;
    feed_req.connect_timeout_ms = std::min(feed_req.connect_timeout_ms, settings.feed_timeout_ms);
    platform::HttpResponse feed = client.send(feed_req);
    if (feed.status == 0) {
        update_state_idle_error(feed.error);
        emit_update_event(app, json{{"type", "check-error"}, {"message", "无法连接更新服务器（" + feed.error + "）"}});
        return fail(feed.error);
    }
    if (feed.status < 200 || feed.status > 299) {
        std::string status = "HTTP " + core::http_status_text(feed.status);
        update_state_idle();
        emit_update_event(app, json{{"type", "check-error"}, {"message", "更新服务器响应异常：" + status}});
        return fail(status);
    }

    // A body that could not be read to the end counts as an empty feed.
    std::string version = feed.error.empty() ? feed_version(feed.body) : std::string();
    if (!version.empty() && !version_is_safe(version)) return unusable_feed(app, "更新信息中的版本号无效");
    if (!is_newer(version)) {
        update_state_idle_version(version);
        emit_update_event(app, json{{"type", "none"}, {"version", version}});
        return json{{"current", std::string(kAppVersion)}, {"ok", true}, {"upToDate", true}};
    }
    // Only an installer whose digest the feed announces is ever fetched.
    std::string digest = feed_sha512(feed.body);
    if (auto bytes = core::base64_decode(digest).bytes; !bytes || bytes->size() != 64)
        return unusable_feed(app, "更新信息缺少安装包校验值（sha512）");
    return download_installer(app, client, settings, base, version, digest);
}

void update_loop(const core::App& app, const core::Clock& clock, const CheckSettings& settings) {
    if (!clock.sleep_ms(kFirstCheckDelayMs)) return;
    check_and_download_update(app, settings);
    // The pause starts when the previous check is over, download included. A check while
    // an installer downloads or is ready is skipped inside the check itself.
    while (clock.sleep_ms(kCheckPauseMs)) check_and_download_update(app, settings);
}

}  // namespace quorin::update
