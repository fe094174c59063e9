// The desktop utility commands: clipboard, picture hand-off to the chat client, save
// dialogs, opening links and the data folder, data information and schedule status.
// Bodies take the platform layers they use, so tests can hand them fakes.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"
#include "platform/launcher.hpp"

namespace quorin::desktop {

json app_copy_text(platform::Clipboard& clipboard, const std::string& text);

// Decodes the picture of a data URL and puts it on the clipboard; nullopt on success,
// else the message for the user ("图片数据无效", "写入剪贴板失败：...").
std::optional<std::string> copy_data_url_image(platform::Clipboard& clipboard, const std::string& data_url);

json app_copy_image(platform::Clipboard& clipboard, const std::string& data_url);
json app_share_wechat(platform::Clipboard& clipboard, platform::Launcher& launcher,
                      const std::vector<std::filesystem::path>& candidates, const std::string& data_url);

json app_save_text_file(platform::Dialogs& dialogs, const json& payload);
json app_save_image_file(platform::Dialogs& dialogs, const json& payload);

// The link check of app_open_external: trimmed, http(s) in lower case, none of the
// characters a command line could act on. nullopt when refused.
std::optional<std::string> checked_link(const std::string& url);
// Both answer once the launcher has given its verdict; that wait runs as a task, never on
// the main executor. A launcher that is still running when the wait ends counts as
// opened; should it fail later, however much later, the page hears of it through the
// event kLauncherFailed with what failed ({"command", "target", "error"}, the error as
// the answer would have said it).
inline constexpr const char* kLauncherFailed = "launcher-failed";
core::Outcome app_open_external(platform::Launcher& launcher, const core::App& app, const std::string& url);
core::Outcome app_open_exports_folder(platform::Launcher& launcher, const core::App& app);

json app_get_data_info();
json app_get_schedule_status();

}  // namespace quorin::desktop

namespace quorin {
void register_app_commands(core::Dispatcher& d, core::Services& s);
}
