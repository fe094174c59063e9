#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quorin::core {

std::string os_error_text(int err) {
    const char* d = std::strerror(err);
    std::string s = d ? d : "Unknown error";
    return s + " (os error " + std::to_string(err) + ")";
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
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace quorin::core
