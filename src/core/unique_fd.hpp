// A file descriptor owned by one scope.
#pragma once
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

}  // namespace quorin::core
