// Raw loopback sockets against a LAN sync server running in this process.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "lan_sync/server.hpp"
#include "support/harness.hpp"

namespace quorin::test {

// How long a test waits for the server's reply before giving up: a hang guard only, never
// part of what is tested. Making a large export takes a few seconds in a sanitized build
// and several times that on a busy machine, all before the reply's first byte.
constexpr int kReplyGuardMs = 5 * 60 * 1000;

// A connected socket to 127.0.0.1:port (reads and sends give up after kReplyGuardMs), closed on
// scope exit; with `rcvbuf`, its receive buffer is that small, so a reply it does not read
// stays with the server.
class Socket {
public:
    explicit Socket(int port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{kReplyGuardMs / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A server that stops reading must fail the send, not hold the test forever.
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (or the guard runs out).
    std::string read_all() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
        return out;
    }
    // True when the server has closed the connection (EOF or reset) within the guard.
    bool closed_by_peer() {
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0 && errno != EAGAIN;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct HttpReply {
    int status = 0;
    std::string head;  // status line and headers, without the blank line
    std::string body;
    json value() const { return json::parse(body); }
};

inline HttpReply parse_reply(const std::string& raw) {
    HttpReply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

// Sends `request`, closes the sending side when `shut` and reads the reply.
inline HttpReply http_exchange(int port, std::string_view request, bool shut = true) {
    Socket s(port);
    s.send(request);
    if (shut) s.shut_write();
    return parse_reply(s.read_all());
}

inline std::string with_length(std::string_view head_start, std::string_view body) {
    return std::string(head_start) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A server on 127.0.0.1 and a port of the system's choosing, serving on a thread until
// the end of the scope.
class RunningServer {
public:
    explicit RunningServer(lan_sync::LanSyncState& state, lan_sync::ServerOptions options = {}) {
        options.address = "127.0.0.1";
        options.port = 0;
        server_ = std::make_unique<lan_sync::SyncServer>(state, options);
        if (auto err = server_->bind()) throw std::runtime_error(*err);
        thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->port(); }
    lan_sync::SyncServer& server() { return *server_; }

private:
    std::unique_ptr<lan_sync::SyncServer> server_;
    std::thread thread_;
};

}  // namespace quorin::test
