#include "fakes/fakes.hpp"

#include <httplib.h>

#include <chrono>

namespace quorin::fakes {

Fakes::Fakes()
    : http_(std::make_unique<httplib::Server>()),
      server_state_(make_server_state()),
      portal_state_(make_portal_state()),
      update_feed_state_(make_update_feed_state()) {
    http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The library's 5 s limits on a stalled read or write are windows a busy machine (a
    // sanitized client taking in a 50 MB package) can miss; the fakes wait as a patient
    // server would. Idle keep-alive connections still close after the usual 5 s.
    http_->set_read_timeout(60, 0);
    http_->set_write_timeout(300, 0);
    install_server_api(*http_, *server_state_);
    install_portal(*http_, *portal_state_);
    install_product_series_api(*http_, *server_state_);
    install_ai_mirror(*http_);
    install_plugin_market(*http_, *server_state_);
    install_update_feed(*http_, *server_state_, *update_feed_state_);
}

Fakes::~Fakes() { stop(); }

int Fakes::start(int port) {
    port_ = port == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ < 0) return -1;
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return port_;
}

void Fakes::stop() {
    if (server_state_) halt(*server_state_);
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string Fakes::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quorin::fakes
