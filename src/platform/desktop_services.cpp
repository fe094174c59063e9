// The clipboard and dialogs when the front door has none to offer.
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"

namespace quorin::platform {

Clipboard& clipboard(core::Services& services) {
    if (auto* c = services.find<Clipboard>()) return *c;
    static NoClipboard none;
    return none;
}

Dialogs& dialogs(core::Services& services) {
    if (auto* d = services.find<Dialogs>()) return *d;
    static NoDialogs none;
    return none;
}

static std::nullopt_t no_window(const std::string& title) {
    core::log_line("app", "no window to show the dialog \"" + title + "\"; taken as cancelled");
    return std::nullopt;
}

std::optional<std::filesystem::path> NoDialogs::save(const SaveRequest& r) { return no_window(r.title); }
std::optional<std::filesystem::path> NoDialogs::open(const OpenRequest& r) { return no_window(r.title); }
std::optional<std::filesystem::path> NoDialogs::folder(const FolderRequest& r) { return no_window(r.title); }

}  // namespace quorin::platform
