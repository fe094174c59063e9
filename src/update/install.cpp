#include "update/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <fstream>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/regular_file.hpp"
#include "core/unique_fd.hpp"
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

// Whether the bytes behind `fd`, from the start, have the announced digest.
bool holds_announced_bytes(int fd, const std::string& sha512) {
    core::Digest hash(core::Digest::Kind::sha512);
    std::vector<char> buf(1 << 16);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), size_t(n)));
        at += n;
    }
    return digest_matches(hash.finish(), sha512);
}

// Opens the regular file at `path` (never through a link) and checks its bytes; the
// descriptor, or none when it is missing, not a plain file, or not the announced installer.
core::UniqueFd open_verified(const fs::path& path, const std::string& sha512) {
    auto file = core::open_regular_file(path, /*follow_links=*/false);
    if (!file.fd || !holds_announced_bytes(file.fd.get(), sha512)) return {};
    return std::move(file.fd);
}

// Copies the bytes behind `from`, from the start, into `to`.
bool copy_into(int from, core::AtomicFile& to) {
    std::vector<char> buf(1 << 16);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        at += n;
        if (!to.write(std::string_view(buf.data(), size_t(n)))) return false;
    }
}

// Copies the verified installer (read through its descriptor) beside the running AppImage
// and renames it over it; answers the new file open read-only and verified again, or none.
core::UniqueFd replace_running_appimage(int installer_fd, const fs::path& installer, const std::string& sha512) {
    const char* env = std::getenv("APPIMAGE");
    if (!env || !*env) return {};
    fs::path target(env);
    if (!target.is_absolute() || !fs::is_regular_file(target) || ::access(target.parent_path().c_str(), W_OK) != 0)
        return {};
    // Copies cut short by an earlier run go first: those of a process that is gone, and the
    // one at the single name older versions wrote to (removed, never written through).
    const std::string hidden = "." + target.filename().string() + ".";
    core::remove_stale_temps(target.parent_path(), hidden);
    ::unlink((target.parent_path() / (hidden + "update-tmp")).c_str());

    core::AtomicFile copy(target, 0700);
    bool ok = copy.ok() && copy_into(installer_fd, copy) && ::fchmod(copy.fd(), 0700) == 0 && copy.flush();
    // A file open for writing cannot be started: the copy is opened again, read-only, and
    // checked through that descriptor, which is then the one started.
    core::UniqueFd verified = ok ? open_verified(copy.temp_path(), sha512) : core::UniqueFd();
    if (!verified || !copy.commit()) {
        core::log_line("update", "the running AppImage could not be replaced; starting the installer from " +
                                     installer.parent_path().string());
        return {};
    }
    return verified;
}

}  // namespace

std::string installer_start_failure(int err) {
    const char* what;
    switch (err) {
        case ETXTBSY: what = "安装包正被另一个程序占用（可能仍在写入或正被安全软件扫描），请稍后再试"; break;
        // Run through its descriptor, the installer itself is there: what is missing is the
        // program named on its first line, or a file that program needs.
        case ENOENT: what = "找不到运行安装包所需的解释器或文件，请从官网重新下载安装包"; break;
        case ENOEXEC: what = "安装包的格式无法在本机运行，请从官网重新下载安装包"; break;
        case EACCES:
        case EPERM: what = "没有运行安装包的权限，请检查安装包所在文件夹的权限"; break;
        default: what = "系统未能运行安装包"; break;
    }
    return std::string("启动安装器失败：") + what + "（系统信息：" + core::os_error_text(err) + "）";
}

json update_quit_install(const core::App& app, const InstallSettings& settings) {
    UpdateSnapshot s = update_state_snapshot();
    if (s.path.empty()) return locked_reply();
    fs::path path(s.path);
    // The file may have been swapped since it was downloaded: only the announced bytes run,
    // and they are read and started through one descriptor.
    core::UniqueFd started = open_verified(path, s.sha512);
    if (!started) return locked_reply();
    ::fchmod(started.get(), 0700);

    fs::path to_start = path;
    if (auto replaced = replace_running_appimage(started.get(), path, s.sha512)) {
        to_start = std::getenv("APPIMAGE");
        started = std::move(replaced);
    }

    auto start = settings.start ? settings.start : [](int fd, const fs::path& p) {
        return platform::start_open_file_in_new_session(fd, p);
    };
    // The new version serves the phone on the same port as soon as it runs.
    bool lan_was_serving = s.status == "ready" && lan_sync::stop_lan_sync(settings.listener_wait);
    if (auto error = start(started.get(), to_start)) {
        if (lan_was_serving) lan_sync::start_lan_sync();
        return json{{"error", installer_start_failure(*error)}, {"ok", false}};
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
