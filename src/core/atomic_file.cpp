#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace quorin::core {

std::string os_error_text(int err) {
    const char* d = std::strerror(err);
    std::string s = d ? d : "Unknown error";
    return s + " (os error " + std::to_string(err) + ")";
}

int remove_stale_temps(const std::filesystem::path& dir, const std::string& prefix) {
    static const std::regex kTemp(R"(^\..+\.(tmp|sheet)([0-9]{1,9})\.[A-Za-z0-9]+$)");
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::smatch m;
        if (name.compare(0, prefix.size(), prefix) != 0 || !std::regex_match(name, m, kTemp)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        pid_t pid = static_cast<pid_t>(std::stol(m[2].str()));
        // A process that exists but is not ours to signal is still running.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

bool atomic_write(const std::filesystem::path& target, std::string_view bytes, std::string* error, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    auto dir = target.parent_path();
    std::string tmp = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "." +
                              std::to_string(counter++)))
                          .string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (error) *error = os_error_text(errno);
        return false;
    }
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            if (error) *error = os_error_text(e);
            return false;
        }
        p += w;
        left -= size_t(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        if (error) *error = os_error_text(e);
        return false;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        if (error) *error = os_error_text(e);
        return false;
    }
    return true;
}

bool read_file(const std::filesystem::path& path, std::string& out) {
    // Only a regular file is read: a folder fails the stream's reads with an exception and a
    // device may never end. The descriptor is opened without blocking so a FIFO cannot hang.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    try {
        std::string text;
        if (ok && st.st_size > 0) text.reserve(std::size_t(st.st_size));
        char buf[65536];
        while (ok) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            text.append(buf, std::size_t(n));
        }
        if (ok) out = std::move(text);
    } catch (const std::bad_alloc&) {
        ok = false;  // a file larger than memory cannot be read either
    }
    ::close(fd);
    return ok;
}

}  // namespace quorin::core
