#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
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

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
};

// Whether the bytes behind `fd`, from the start, have the announced digest.
bool holds_announced_bytes(int fd, const std::string& sha512) {
    Sha512 hash;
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
// descriptor, or -1 when it is missing, not a plain file, or not the announced installer.
int open_verified(const fs::path& path, const std::string& sha512) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || !holds_announced_bytes(f.fd, sha512)) return -1;
    return std::exchange(f.fd, -1);
}

// Copies the verified installer (read through its descriptor) beside the running AppImage
// and renames it over it; answers the new file open read-only and verified again, or -1.
int replace_running_appimage(int installer_fd, const fs::path& installer, const std::string& sha512) {
    const char* env = std::getenv("APPIMAGE");
    if (!env || !*env) return -1;
    fs::path target(env);
    if (!target.is_absolute() || !fs::is_regular_file(target) || ::access(target.parent_path().c_str(), W_OK) != 0)
        return -1;
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".update-tmp");
    ::unlink(tmp.c_str());  // a leftover (or a link) is never written through
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    bool ok = fd >= 0;
    std::vector<char> buf(1 << 16);
    for (off_t at = 0; ok;) {
        ssize_t n = ::pread(installer_fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        at += n;
        std::string_view piece(buf.data(), size_t(n));
        while (ok && !piece.empty()) {
            ssize_t w = ::write(fd, piece.data(), piece.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ok = false;
            else piece.remove_prefix(size_t(w));
        }
    }
    ok = ok && ::fsync(fd) == 0 && ::fchmod(fd, 0700) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    // A file open for writing cannot be started: the copy is opened again, read-only, and
    // checked through that descriptor, which is then the one started.
    Fd copy(ok ? open_verified(tmp, sha512) : -1);
    if (copy.fd < 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
        std::error_code ec;
        fs::remove(tmp, ec);
        core::log_line("update", "the running AppImage could not be replaced; starting the installer from " +
                                     installer.parent_path().string());
        return -1;
    }
    return std::exchange(copy.fd, -1);
}

}  // namespace

json update_quit_install(const core::App& app, const InstallSettings& settings) {
    UpdateSnapshot s = update_state_snapshot();
    if (s.path.empty()) return locked_reply();
    fs::path path(s.path);
    // The file may have been swapped since it was downloaded: only the announced bytes run,
    // and they are read and started through one descriptor.
    Fd installer(open_verified(path, s.sha512));
    if (installer.fd < 0) return locked_reply();
    ::fchmod(installer.fd, 0700);

    fs::path to_start = path;
    Fd started(std::exchange(installer.fd, -1));
    if (Fd replaced(replace_running_appimage(started.fd, path, s.sha512)); replaced.fd >= 0) {
        to_start = std::getenv("APPIMAGE");
        started = std::move(replaced);
    }

    auto start = settings.start ? settings.start : [](int fd, const fs::path& p) {
        return platform::start_open_file_in_new_session(fd, p);
    };
    // The new version serves the phone on the same port as soon as it runs.
    bool lan_was_serving = s.status == "ready" && lan_sync::stop_lan_sync();
    if (auto error = start(started.fd, to_start)) {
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
