// The fakes of the outside world for tests and local trials, on 127.0.0.1 only: the
// program's own server (accounts, product series, plugin market, update feed) and the
// brand's sales portal. One HTTP server carries both sets of routes.
#pragma once
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quorin::fakes {

struct ServerState;  // the program server's accounts and scripted faults (server_api.cpp)
struct PortalState;  // the portal's accounts, reports and scripted faults (portal.cpp)
struct UpdateFeedState;  // the release the update feed announces (update_feed.cpp)

// Adds the routes of each fake to `server`. Each is defined in its own file.
void install_server_api(httplib::Server& server, ServerState& state);
void install_portal(httplib::Server& server, PortalState& state);
void install_product_series_api(httplib::Server& server, ServerState& state);  // product_series_api.cpp
void install_plugin_market(httplib::Server& server, ServerState& state);       // plugin_market.cpp
void install_update_feed(httplib::Server& server, ServerState& state, UpdateFeedState& feed);  // update_feed.cpp
UpdateFeedState* make_update_feed_state();
void destroy(UpdateFeedState* s);
ServerState* make_server_state();
PortalState* make_portal_state();
void destroy(ServerState* s);
void destroy(PortalState* s);
// Ends the program server's slow replies at once so that stopping never waits for them.
void halt(ServerState& s);

class Fakes {
public:
    Fakes();
    ~Fakes();
    // Binds 127.0.0.1:port (0 picks a free one) and serves on a background thread.
    int start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    ServerState& server() { return *server_state_; }
    PortalState& portal() { return *portal_state_; }
    UpdateFeedState& update_feed() { return *update_feed_state_; }
    httplib::Server& http() { return *http_; }

private:
    std::unique_ptr<httplib::Server> http_;
    struct StateDeleter {
        void operator()(ServerState* s) const { destroy(s); }
        void operator()(PortalState* s) const { destroy(s); }
        void operator()(UpdateFeedState* s) const { destroy(s); }
    };
    std::unique_ptr<ServerState, StateDeleter> server_state_;
    std::unique_ptr<PortalState, StateDeleter> portal_state_;
    std::unique_ptr<UpdateFeedState, StateDeleter> update_feed_state_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace quorin::fakes
