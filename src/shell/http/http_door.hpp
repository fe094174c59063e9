// The headless front door: the page and tools reach the command layer over loopback HTTP.
//   POST /__mv/invoke   body {"cmd": name, "args": object}, header X-MV-Token
//                       -> {"r": reply} or {"e": "rejection text"}
//   GET  /__mv/events?token=...   server-sent events, data {"event": name, "payload": value}
//   GET  /...           the embedded page (HTML documents get the bridge and adapter scripts)
// Only 127.0.0.1 is bound; the Host must be a loopback name and a foreign Origin is refused.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"
#include "shell/http/event_hub.hpp"

namespace httplib {
class Server;
}

namespace quorin::shell_http {

// A random 32-character hex token from a cryptographic source.
std::string random_token();

// The HTTP server alone, bound to a dispatcher; used by the door and by tests.
class HttpServer {
public:
    HttpServer(core::Dispatcher& dispatcher, EventHub& events, std::string token);
    ~HttpServer();
    // Binds 127.0.0.1:port (0 picks a free port); returns the port or -1.
    int bind(int port);
    // Serves until stop(); blocking.
    void serve();
    void start_background();  // serve() on a thread of its own
    void stop();
    int port() const { return port_; }
    const std::string& token() const { return token_; }

private:
    void routes();
    core::Dispatcher& dispatcher_;
    EventHub& events_;
    std::string token_;
    std::unique_ptr<httplib::Server> server_;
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

    void emit(const std::string& event, const json& payload) override;
    void request_quit(int code) override;

private:
    HttpDoorOptions options_;
    core::ThreadExecutor executor_;
    EventHub events_;
    std::unique_ptr<HttpServer> server_;
    std::atomic<int> exit_code_{0};
};

// The SSE frame of one event.
std::string event_frame(const std::string& event, const json& payload);

}  // namespace quorin::shell_http
