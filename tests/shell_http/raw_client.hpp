// A plain socket to the loopback door, for requests no ordinary client would send.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorin::test {

struct Raw {
    int fd = -1;
    explicit Raw(int port, int timeout_s = 10) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{timeout_s, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Raw() {
        if (fd >= 0) ::close(fd);
    }
    Raw(const Raw&) = delete;
    Raw(Raw&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Raw& operator=(Raw&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
            pending = std::move(o.pending);
        }
        return *this;
    }
    bool send(std::string_view s) const {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(std::size_t(n));
        }
        return true;
    }
    struct Answer {
        int status = 0;  // 0: nothing (closed or timed out)
        std::string head, body;
    };
    // One whole reply: its head, then as many body bytes as Content-Length says.
    Answer read_reply() {
        Answer a;
        char buf[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return a;
            pending.append(buf, std::size_t(n));
        }
        auto end = pending.find("\r\n\r\n") + 4;
        a.head = pending.substr(0, end);
        pending.erase(0, end);
        std::size_t length = 0;
        if (auto at = a.head.find("Content-Length: "); at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
        while (pending.size() < length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return a;
            pending.append(buf, std::size_t(n));
        }
        a.body = pending.substr(0, length);
        pending.erase(0, length);
        a.status = std::stoi(a.head.substr(9, 3));
        return a;
    }
    // Whether the door closed the connection (reads until end of stream or time-out). A
    // close that finds unread input in the door's buffer arrives as a reset.
    bool closed_by_peer() const {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    std::string pending;
};

}  // namespace quorin::test
