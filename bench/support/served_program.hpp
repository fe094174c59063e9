// The program itself (`quorin --serve`) on a data folder of the benchmark's, started in a
// process of its own with nothing to reach beyond this machine and the scheduler off, and
// asked through its loopback door as the page asks it.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/loopback.hpp"

namespace quorin::bench {

// The page's token the program is started with.
inline constexpr const char* kDoorToken = "bench";

struct ServedProgram {
    pid_t pid = -1;
    int port = 0;  // 0: it did not start serving
};

// Starts `bin` --serve with APPDATA=`root` and the phone sync server on `lan_port`; waits
// up to 30 s for the port it serves on.
inline ServedProgram start_served(const char* bin, const std::filesystem::path& root, int lan_port) {
    std::filesystem::remove(root / "port");
    std::string appdata = "APPDATA=" + root.string();
    std::string token = std::string("QUORIN_IPC_TOKEN=") + kDoorToken;
    std::string port_file = "QUORIN_PORT_FILE=" + (root / "port").string();
    std::string lan = "QUORIN_LAN_PORT=" + std::to_string(lan_port);
    std::string quiet = "QUORIN_SCHEDULER=off";
    std::string server = "QUORIN_SERVER_URL=http://127.0.0.1:9";
    std::string portal = "QUORIN_PORTAL_URL=http://127.0.0.1:9";
    ServedProgram p;
    std::fflush(stdout);
    p.pid = ::fork();
    if (p.pid == 0) {
        for (auto* e : {&appdata, &token, &port_file, &lan, &quiet, &server, &portal}) ::putenv(e->data());
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(bin, bin, "--serve", "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    for (int i = 0; i < 3000 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        core::read_file(root / "port", text);
    }
    p.port = text.empty() ? 0 : std::atoi(text.c_str());
    return p;
}

// Asks the program to end and waits for it.
inline void stop_served(ServedProgram& p) {
    if (p.pid <= 0) return;
    ::kill(p.pid, SIGTERM);
    ::waitpid(p.pid, nullptr, 0);
    p.pid = -1;
}

// One answer of the door read whole: the head and the body.
struct DoorAnswer {
    std::string head, body;
    // Status 200 and a Content-Length the body fills exactly.
    bool whole() const {
        auto at = head.find("\r\nContent-Length: ");
        if (!head.starts_with("HTTP/1.1 200 ") || at == std::string::npos) return false;
        return std::strtoull(head.c_str() + at + 18, nullptr, 10) == body.size();
    }
};

// Posts one call ({"cmd": ..., "args": ...} as text) to /__mv/invoke and reads its answer.
inline DoorAnswer post_invoke(int port, const std::string& call) {
    DoorAnswer answer;
    int fd = connect_loopback(port);
    if (fd < 0) return answer;
    std::string req = "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-MV-Token: " +
                      kDoorToken + "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(call.size()) + "\r\n\r\n" + call;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The head first, then the body into room made once from its Content-Length, as a
    // browser takes it: grown by doubling and moved out of the head's text, a reply of tens
    // of megabytes costs this side more than the program's work.
    std::string* into = &answer.head;
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        into->append(buf, std::size_t(n));
        if (into != &answer.head) continue;
        auto end = answer.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        into = &answer.body;
        auto at = answer.head.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end)
            answer.body.reserve(std::size_t(std::strtoull(answer.head.c_str() + at + 18, nullptr, 10)));
        answer.body.assign(answer.head, end + 4);
        answer.head.resize(end + 4);
    }
    ::close(fd);
    return answer;
}

}  // namespace quorin::bench
