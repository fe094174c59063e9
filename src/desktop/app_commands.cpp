#include "desktop/app_commands.hpp"

#include <functional>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/preparation.hpp"
#include "core/sort.hpp"
#include "core/text.hpp"
#include "crawl/schedule_status.hpp"
#include "crawler/profile.hpp"
#include "desktop/image.hpp"
#include "platform/chat_client.hpp"

namespace quorin::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidImage = "图片数据无效";
constexpr std::string_view kClipboardRefused = "写入剪贴板失败：";

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.string()); }

json canceled() { return json{{"ok", false}, {"reason", "canceled"}}; }

json write_chosen(const fs::path& path, std::string_view bytes) {
    std::string err;
    if (!core::atomic_write(path, bytes, &err)) return core::reply_error("写入文件失败: " + err);
    return core::reply_ok(json{{"path", path_text(path)}});
}

}  // namespace

json app_copy_text(platform::Clipboard& clipboard, const std::string& text) {
    if (text.empty()) return core::reply_error("内容为空");
    // The clipboard's own text is the system's (English): it follows what failed.
    if (auto err = clipboard.set_text(text)) return core::reply_error(std::string(kClipboardRefused) + *err);
    return core::reply_ok();
}

std::optional<std::string> copy_data_url_image(platform::Clipboard& clipboard, const std::string& data_url) {
    auto comma = data_url.find(',');
    if (comma == std::string::npos) return std::string(kInvalidImage);
    auto decoded = core::base64_decode(core::trim_ws(std::string_view(data_url).substr(comma + 1)));
    if (!decoded) return std::string(kInvalidImage);
    auto image = decode_image_rgba(*decoded.bytes);
    if (!image) return std::string(kInvalidImage);
    if (auto err = clipboard.set_image(*image)) return std::string(kClipboardRefused) + *err;
    return std::nullopt;
}

json app_copy_image(platform::Clipboard& clipboard, const std::string& data_url) {
    if (auto err = copy_data_url_image(clipboard, data_url)) return core::reply_error(*err);
    return core::reply_ok();
}

json app_share_wechat(platform::Clipboard& clipboard, platform::Launcher& launcher,
                      const std::vector<fs::path>& candidates, const std::string& data_url) {
    if (auto err = copy_data_url_image(clipboard, data_url)) return core::reply_error(*err);
    bool opened = false;
    std::string wechat;
    for (const auto& c : candidates) {
        std::error_code ec;
        if (!fs::exists(c, ec) || ec) continue;
        // Only the first client found is tried, even when it cannot be started.
        opened = launcher.start(c.string(), {});
        if (opened) wechat = path_text(c);
        break;
    }
    return core::reply_ok(json{{"opened", opened}, {"wechat", wechat}});
}

// The name a save dialog proposes: a dealer's name in it never carries controls that turn
// the text around or hide characters.
static std::string proposed_name(const json& payload) {
    return core::clean_name(core::text_or_empty(core::member(payload, "defaultName")));
}

json app_save_text_file(platform::Dialogs& dialogs, const json& payload) {
    std::string name = proposed_name(payload);
    std::string content = core::text_or_empty(core::member(payload, "content"));
    auto path = dialogs.save({"保存文件", name, {{"CSV 文件", {"csv"}}, {"文本文件", {"txt"}}}});
    if (!path) return canceled();
    // Written exactly as given: a byte-order mark or CR LF line ends are the page's choice.
    return write_chosen(*path, content);
}

json app_save_image_file(platform::Dialogs& dialogs, const json& payload) {
    std::string name = proposed_name(payload);
    std::string data_url = core::text_or_empty(core::member(payload, "dataUrl"));
    auto path = dialogs.save({"保存分享图片", name, {{"PNG 图片", {"png"}}}});
    if (!path) return canceled();
    static constexpr std::string_view kPrefix = "data:image/png;base64,";
    std::string_view rest = data_url;
    if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
    auto decoded = core::base64_decode(rest);
    if (!decoded) return core::reply_error(decoded.error);
    if (decoded.bytes->empty()) return core::reply_error("无图片数据");
    return write_chosen(*path, *decoded.bytes);
}

std::optional<std::string> checked_link(const std::string& url) {
    std::string link = core::trim_ws_copy(url);
    if (link.empty()) return std::nullopt;
    if (!link.starts_with("https://") && !link.starts_with("http://")) return std::nullopt;
    static constexpr std::string_view kRefused = "\n\r\"$&';<>`|";
    if (link.find_first_of(kRefused) != std::string::npos) return std::nullopt;
    return link;
}

namespace {

// Opens `target` as a task; `failed` makes the error text of a failure, for the answer
// or, when the launcher fails after the answer, for the event.
core::Outcome open_later(platform::Launcher& launcher, const core::App& app, const char* command,
                         const std::string& target, std::function<std::string(const std::string&)> failed,
                         json success) {
    return core::Outcome::answer_later([&launcher, &app, command, target, failed, success]() -> core::Outcome {
        auto late = [&app, command, target, failed](const std::string& why) {
            app.emit(kLauncherFailed, json{{"command", command}, {"error", failed(why)}, {"target", target}});
        };
        if (auto why = launcher.open(target, late)) return core::reply_error(failed(*why));
        return success;
    });
}

}  // namespace

core::Outcome app_open_external(platform::Launcher& launcher, const core::App& app, const std::string& url) {
    auto link = checked_link(url);
    if (!link) return core::reply_error("非法链接");
    return open_later(launcher, app, "app_open_external", *link,
                      [](const std::string& why) { return "无法打开链接：" + why; }, core::reply_ok());
}

core::Outcome app_open_exports_folder(platform::Launcher& launcher, const core::App& app) {
    fs::path dir = core::data_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string shown = path_text(dir);
    return open_later(launcher, app, "app_open_exports_folder", dir.string(),
                      [shown](const std::string& why) { return "无法打开数据目录（" + shown + "）：" + why; },
                      core::reply_ok(json{{"path", shown}}));
}

json app_get_data_info() {
    fs::path dir = core::data_dir();
    std::vector<json> periods;
    std::string text;
    if (core::read_data_file(dir / "fetch_status.json", text, "app") && core::is_valid_utf8(text)) {
        // Duplicate member names: the JSON reader keeps the later value, as wanted.
        auto status = core::parse_json_bounded(text);
        if (status && status->is_object()) {
            for (auto& [period, time] : status->items())
                periods.push_back(json{{"period", period}, {"time", core::text_or_empty(time)}});
        }
    }
    // Byte order of the period texts: "2025-1" sorts after "2025-12".
    core::stable_sort_rows(periods, [](const json& a, const json& b) {
        return a["period"].get_ref<const std::string&>() < b["period"].get_ref<const std::string&>();
    });
    return core::reply_ok(json{{"userDataDir", path_text(dir)},
                               {"dbPath", path_text(dir / "customers.db")},
                               {"masterPath", path_text(dir / "销售数据总表.xlsx")},
                               {"statusPath", path_text(dir / "fetch_status.json")},
                               {"statusCsvPath", path_text(dir / "fetch_periods.csv")},
                               // The portal address the crawls really use (an override included).
                               {"portalUrl", crawler::portal_base_url()},
                               {"periods", json(periods)}});
}

json app_get_schedule_status() {
    json today;
    std::optional<std::string> last;
    try {
        today = crawl::today_runs();
        last = crawl::last_run_date();
    } catch (const core::DbError& e) {
        return core::reply_db_error(e);
    }
    // With the scheduler switched off no slot run ever comes: no next run is promised.
    const bool enabled = crawl::scheduler_enabled();
    auto [next, next_local] = enabled ? crawl::next_run_time() : std::pair<std::optional<std::string>, std::string>{};
    json hours = json::array();
    for (int h : crawl::kSlotHours) hours.push_back(h);
    return core::reply_ok(json{{"enabled", enabled},
                               {"scheduleHours", hours},
                               {"nextRunTime", next ? json(*next) : json(nullptr)},
                               {"nextRunTimeLocal", next_local},
                               {"lastRunDate", last ? json(*last) : json(nullptr)},
                               {"todayRuns", today},
                               // Always false: the status looks neither at the crawl lock nor at the
                               // scheduler; a running crawl shows through its progress events.
                               {"isRunning", false}});
}

}  // namespace quorin::desktop

namespace quorin {

void register_app_commands(core::Dispatcher& d, core::Services& s) {
    using namespace desktop;
    // The platform layers are looked up at call time: the window provides its clipboard
    // and dialogs only once it is built, after the commands are registered.
    d.sync("app_open_exports_folder", [&s]() { return app_open_exports_folder(platform::launcher(s), s.app()); });
    d.sync("app_get_data_info", []() { return app_get_data_info(); });
    d.sync("app_get_schedule_status", []() { return app_get_schedule_status(); });
    // How far the store's preparation at start is; a program without one has a ready store.
    d.sync("app_get_store_status", [&s]() -> json {
        if (auto* preparation = s.find<core::StorePreparation>()) return preparation->status();
        return json{{"phase", "ready"}, {"step", 0}, {"steps", 0}, {"percent", 100}, {"text", ""}, {"needBytes", 0}};
    });
    d.sync("app_open_external",
           [&s](std::string url) { return app_open_external(platform::launcher(s), s.app(), url); });
    d.sync("app_save_text_file", [&s](json payload) { return app_save_text_file(platform::dialogs(s), payload); });
    d.sync("app_save_image_file", [&s](json payload) { return app_save_image_file(platform::dialogs(s), payload); });
    d.sync("app_copy_text", [&s](std::string text) { return app_copy_text(platform::clipboard(s), text); });
    d.sync("app_copy_image", [&s](std::string url) { return app_copy_image(platform::clipboard(s), url); });
    d.sync("app_share_wechat", [&s](std::string url) {
        return app_share_wechat(platform::clipboard(s), platform::launcher(s), platform::chat_client_candidates(), url);
    });
}

}  // namespace quorin
