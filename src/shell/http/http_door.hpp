// The headless front door: the page and tools reach the command layer over loopback HTTP.
//   POST /__mv/invoke   body {"cmd": name, "args": object}, header X-MV-Token
//                       -> {"r": reply} or {"e": "rejection text"}
//   GET  /__mv/events?token=...   server-sent events, data {"event": name, "payload": value}
//   GET  /...           the embedded page (HTML documents get the bridge and adapter scripts)
// Only 127.0.0.1 is bound; the Host must be a loopback name (once) and a foreign Origin is
// refused; --serve prints the address with its token on standard output and writes it to
// serve-url.txt (0600) in the data folder.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"
#include "shell/http/event_hub.hpp"

namespace quorin::shell_http {

// A random 32-character hex token from a cryptographic source.
std::string random_token();

// The HTTP server alone, bound to a dispatcher; used by the door and by tests.
// One thread reads and writes every connection without blocking (epoll), so idle or slow
// clients cost a socket and a little memory, never a thread. A request is judged on its head
// alone (Host, Origin, token, body size) before any body is read; heads must arrive within
// kHeadSeconds (also the most a kept-alive connection may idle); a connection serves at most kMaxRequestsPerConnection requests. Commands run
// on the dispatcher's executors and their replies are written back by the loop; each event
// stream has a thread of its own, and there are at most kMaxEventStreams.
// Only a command carries a body: a page request announcing one is refused, and so is any
// request whose head (or the part of it received) already fails the rules; a refused
// connection drops what still comes, never keeping it, until it closes.
// At the connection cap (or out of descriptors) a newcomer is let in by closing, oldest
// first, a connection that holds no judged request (idle, still sending a head, or dropping
// a refused body): whoever holds the token connects and sends at once, so a crowd of such
// connections never locks it out. Page files are sent from one shared copy, however many
// connections are reading them.
class HttpServer {
public:
    static constexpr int kHeadSeconds = 10;          // from the first byte awaited to the blank line
    static constexpr int kBodySeconds = 60;          // for the whole body once the head is in
    // A reply leaving slowly is never cut while it moves: the limit is on no byte leaving
    // for this long, not on the whole reply (a large one to a busy page takes longer).
    static constexpr int kWriteSeconds = 60;
    static constexpr int kMaxRequestsPerConnection = 1000;
    static constexpr int kMaxConnections = 8192;
    static constexpr int kMaxEventStreams = 32;
    // Descriptors left to the rest of the program (database, files, children, event streams)
    // when the cap is fitted under the process's open-file limit.
    static constexpr int kReservedDescriptors = 256;

    // `head_seconds` and `max_connections` are kHeadSeconds and kMaxConnections but for tests.
    HttpServer(core::Dispatcher& dispatcher, EventHub& events, std::string token, int head_seconds = kHeadSeconds,
               int max_connections = kMaxConnections);
    ~HttpServer();
    // Binds 127.0.0.1:port (0 picks a free port); returns the port or -1 (also when the
    // event loop could not be set up, which is logged).
    int bind(int port);
    // Serves until stop(); blocking. False when the event loop failed (logged).
    bool serve();
    // Whether the loop ended by failing rather than by stop().
    bool failed() const;
    // The connection cap in force once serving: kMaxConnections or less under a low open-file limit.
    int connection_cap() const;
    // Connections open, and those among them that would give way to a newcomer at the cap.
    int open_connections() const;
    int waiting_connections() const;
    void start_background();  // serve() on a thread of its own
    // kWriteSeconds but for tests; may be set while serving.
    void set_write_seconds(int seconds) { write_seconds_.store(seconds); }
    void stop();              // from any thread; idempotent
    int port() const { return port_; }
    const std::string& token() const { return token_; }

private:
    struct Loop;
    core::Dispatcher& dispatcher_;
    EventHub& events_;
    std::string token_;
    int head_seconds_;
    int max_connections_;
    std::atomic<int> write_seconds_{kWriteSeconds};
    std::unique_ptr<Loop> loop_;
    int port_ = -1;
    std::thread thread_;
};

struct HttpDoorOptions {
    int port = 0;
};

class HttpDoor final : public core::FrontDoor, public core::Shell {
public:
    explicit HttpDoor(HttpDoorOptions options);
    ~HttpDoor() override;
    core::Shell& shell() override { return *this; }
    core::Executor& main_executor() override { return executor_; }
    int run(core::Dispatcher& dispatcher, core::Services& services) override;
    bool serves_http() const override { return true; }

    void emit(const std::string& event, const json& payload) override;
    void request_quit(int code) override;

private:
    HttpDoorOptions options_;
    core::ThreadExecutor executor_;
    EventHub events_;
    // A stop may be asked for from any thread at any time, start-up included: before the
    // server exists it is remembered and run() never starts serving.
    std::mutex server_mutex_;
    std::unique_ptr<HttpServer> server_;
    bool quit_requested_ = false;
    std::atomic<int> exit_code_{0};
};

// The SSE frame of one event.
std::string event_frame(const std::string& event, const json& payload);

}  // namespace quorin::shell_http
