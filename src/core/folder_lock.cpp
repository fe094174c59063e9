#include "core/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

}  // namespace

std::optional<std::string> hold_data_folder(bool serving) {
    const auto dir = data_dir();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) ensure_private_dir(dir);
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    const auto path = dir / "quorin.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "cannot lock the data folder " + dir.string() + ": " + std::strerror(errno);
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
