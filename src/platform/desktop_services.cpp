// The clipboard and dialogs when the front door has none to offer.
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"

namespace quorin::platform {
namespace fs = std::filesystem;

Clipboard& clipboard(core::Services& services) {
    if (auto* c = services.find<Clipboard>()) return *c;
    // Built on the first call that needs it and kept until the program ends, so the returned
    // reference stays good.
    static NoClipboard none;
    return none;
}

Dialogs& dialogs(core::Services& services) {
    if (auto* d = services.find<Dialogs>()) return *d;
    static HeadlessDialogs headless;
    return headless;
}

fs::path free_download_path(const std::string& proposed) {
    std::string name = proposed;
    // Either separator cuts, whatever the platform: "a\b/c.csv" gives "c.csv", while "a/" leaves
    // nothing and becomes "download" below.
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
    std::string clean;
    // Without the cast, UTF-8 bytes would be negative where char is signed and would be dropped as
    // control characters.
    for (char ch : name)
        if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) clean += ch;
    if (clean.empty() || clean == "." || clean == "..") clean = "download";
    fs::path dir = core::downloads_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path p = dir / clean;
    // Taken once from the first candidate, so the numbers do not pile up: "a.tar.gz" is followed
    // by "a.tar (2).gz", then "a.tar (3).gz".
    const std::string stem = p.stem().string(), ext = p.extension().string();
    // Looks at a link itself, not its target, so a dangling link counts as taken too.
    for (int i = 2; fs::symlink_status(p, ec).type() != fs::file_type::not_found && i < 100000; ++i)
        p = dir / (stem + " (" + std::to_string(i) + ")" + ext);
    return p;
}

std::optional<fs::path> HeadlessDialogs::save(const SaveRequest& r) {
    fs::path p = free_download_path(r.proposed_name);
    core::log_line("app", "no window for the dialog \"" + r.title + "\"; saving into the Downloads folder");
    return p;
}

// The nullopt_t converts to the optional path that both callers return.
static std::nullopt_t refused(const std::string& title) {
    core::log_line("app", "no window to show the dialog \"" + title + "\"; refused");
    return std::nullopt;
}

std::optional<fs::path> HeadlessDialogs::open(const OpenRequest& r) { return refused(r.title); }
std::optional<fs::path> HeadlessDialogs::folder(const FolderRequest& r) { return refused(r.title); }

}  // namespace quorin::platform
