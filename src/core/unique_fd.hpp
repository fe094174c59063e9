// A file descriptor owned by one scope, and the one way a file given by path is opened
// for reading when only a regular file will do.
#pragma once
#include <cstdint>
#include <filesystem>
#include <utility>

namespace quorin::core {

// Closes its descriptor when it goes; -1 owns nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over; this then owns nothing.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it owns and takes `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A regular file opened for reading. The descriptor is opened without blocking, so a FIFO
// or a device put at the path cannot stall the caller, and anything but a regular file is
// refused after the open, on the very file that was opened.
struct RegularFile {
    UniqueFd fd;             // not open when refused
    std::uint64_t size = 0;  // its size when opened
    int open_error = 0;      // errno of a failed open; 0 with no descriptor: not a regular file
};
// `follow_links` false: a symbolic link at the path is refused too.
RegularFile open_regular_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace quorin::core
