#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "lan_sync/commands.hpp"
#include "platform/launcher.hpp"
#include "update/digest.hpp"
#include "update/state.hpp"

namespace quorin::update {

namespace {

namespace fs = std::filesystem;

json locked_reply() {
    update_state_lock_missing_installer();
    return json{{"locked", true}, {"message", kInstallerMissingText}, {"ok", false}};
}

// Copies the installer beside the running AppImage and renames it over it, hashing the
// bytes on the way; answers the new path only when the copy holds the verified bytes.
std::optional<fs::path> replace_running_appimage(const fs::path& installer, const std::string& sha512) {
    const char* env = std::getenv("APPIMAGE");
    if (!env || !*env) return std::nullopt;
    fs::path target(env);
    if (!target.is_absolute() || !fs::is_regular_file(target) || ::access(target.parent_path().c_str(), W_OK) != 0)
        return std::nullopt;
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".update-tmp");
    std::ifstream in(installer, std::ios::binary);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    bool ok = in && fd >= 0;
    Sha512 hash;
    std::vector<char> buf(1 << 16);
    while (ok && in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::string_view piece(buf.data(), static_cast<size_t>(in.gcount()));
        hash.update(piece);
        while (ok && !piece.empty()) {
            ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            else piece.remove_prefix(static_cast<size_t>(n));
        }
    }
    ok = ok && !in.bad() && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    ok = ok && digest_matches(hash.finish(), sha512) && ::chmod(tmp.c_str(), 0700) == 0 &&
         ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        std::error_code ec;
        fs::remove(tmp, ec);
        core::log_line("update", "the running AppImage could not be replaced; starting the installer from " +
                                     installer.parent_path().string());
        return std::nullopt;
    }
    return target;
}

}  // namespace

json update_quit_install(const core::App& app, const InstallSettings& settings) {
    UpdateSnapshot s = update_state_snapshot();
    fs::path path(s.path);
    std::error_code ec;
    if (s.path.empty() || !fs::exists(path, ec)) return locked_reply();

    fs::path to_start = path;
    if (fs::is_regular_file(path, ec)) {
        // The file may have been swapped since it was verified: run only the announced bytes.
        auto digest = sha512_of_file(path);
        if (!digest || !digest_matches(*digest, s.sha512)) return locked_reply();
        ::chmod(path.c_str(), 0700);
        if (auto replaced = replace_running_appimage(path, s.sha512)) to_start = *replaced;
    }

    auto start = settings.start ? settings.start
                                : [](const fs::path& p) { return platform::start_in_new_session(p); };
    // The new version serves the phone on the same port as soon as it runs.
    bool lan_was_serving = s.status == "ready" && lan_sync::stop_lan_sync();
    if (auto error = start(to_start)) {
        if (lan_was_serving) lan_sync::start_lan_sync();
        return json{{"error", "启动安装器失败：" + *error}, {"ok", false}};
    }

    if (s.status == "ready") {
        // Only our own process ends; the installer, in a session of its own, goes on.
        const core::Clock* clock = settings.clock ? settings.clock : &core::clock();
        app.spawn([&app, clock] {
            clock->sleep_ms(kStopAfterInstallerMs);
            app.shell().request_quit(0);
        });
    }
    return json{{"ok", true}};
}

}  // namespace quorin::update
