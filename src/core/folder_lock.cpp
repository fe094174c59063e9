#include "core/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::core {

namespace {

// What the holder wrote: "<pid> serve|window".
std::string holder_line(int fd, const std::filesystem::path& dir) {
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? std::size_t(n) : 0);
    auto space = text.find(' ');
    auto pid = parse_int(trim_ws(text.substr(0, space)));
    std::string who = pid && *pid > 0 ? "process " + std::to_string(*pid) : "another process";
    std::string line = "the data folder " + dir.string() + " is in use by " + who + "; only one program may run on it";
    if (space != std::string::npos && trim_ws(text.substr(space + 1)) == "serve")
        line += "; its address is in " + (dir / "serve-url.txt").string();
    return line;
}

// Why the folder could not be used, in words a user can act on.
std::string folder_failure(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return "没有写入权限（" + os_error_text(err) + "）";
        case EROFS: return "所在的磁盘是只读的（" + os_error_text(err) + "）";
        case ENOSPC:
        case EDQUOT: return "磁盘空间不足（" + os_error_text(err) + "）";
        case ENOTDIR:
        case EEXIST: return "该位置已有同名的文件（" + os_error_text(err) + "）";
        default: return os_error_text(err);
    }
}

}  // namespace

std::optional<std::string> check_data_folder() {
    if (const char* a = std::getenv("APPDATA"); a && !is_valid_utf8(a))
        return "环境变量 APPDATA 的值不是有效的 UTF-8 文本，无法确定数据文件夹；请改正或取消 APPDATA 后再启动";
    const auto dir = data_dir();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        ensure_private_dir(dir);
        if (!std::filesystem::is_directory(dir, ec)) {
            // The reason of the step that failed: make the folder once more to learn it.
            int err = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
            if (err == 0) return std::nullopt;
            if (err == EEXIST && !std::filesystem::is_directory(dir, ec)) err = ENOTDIR;
            return "无法创建数据文件夹 " + dir.string() + "：" + folder_failure(err);
        }
    }
    // A file made and removed again: a folder that can be listed but not written (a
    // read-only mount, another user's folder) would otherwise fail at the first write.
    const auto probe = dir / (".write-check-" + std::to_string(::getpid()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "数据文件夹无法写入 " + dir.string() + "：" + folder_failure(errno);
    const bool written = ::write(fd, "ok\n", 3) == 3;
    const int write_err = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) return "数据文件夹无法写入 " + dir.string() + "：" + folder_failure(write_err);
    // The lock file another user left behind cannot be taken either.
    const auto lock = dir / "quorin.lock";
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "无法锁定数据文件夹 " + dir.string() + "：" + folder_failure(errno);
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> hold_data_folder(bool serving) {
    const auto dir = data_dir();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) ensure_private_dir(dir);
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    const auto path = dir / "quorin.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "无法锁定数据文件夹 " + dir.string() + "：" + folder_failure(errno);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFolderHandOverMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // A file system without locks: run as before rather than not at all.
            log_line("app", "the data folder cannot be locked (" + std::string(std::strerror(errno)) +
                                "); make sure no other program uses it");
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            std::string line = holder_line(fd, dir);
            ::close(fd);
            return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ours now. The descriptor stays open (close-on-exec, so nothing we start inherits it)
    // until the process ends.
    std::string line = std::to_string(::getpid()) + (serving ? " serve\n" : " window\n");
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != ssize_t(line.size()))
        log_line("app", "cannot note our process id in " + path.string());
    return std::nullopt;
}

}  // namespace quorin::core
