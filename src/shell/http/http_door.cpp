#include "shell/http/http_door.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <cstdlib>
#include <future>

#include "core/assets.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace quorin::shell_http {

std::string random_token() {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no safe token without randomness
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string event_frame(const std::string& event, const json& payload) {
    return "data: " + core::to_json_text(json{{"event", event}, {"payload", payload}}) + "\n\n";
}

namespace {

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Host must name this machine's loopback with our port (or no port).
bool host_ok(const std::string& host, int port) {
    std::string name = host, p;
    if (!name.empty() && name[0] == '[') {
        auto close = name.find(']');
        if (close == std::string::npos) return false;
        p = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
        p = name.substr(colon);
        name = name.substr(0, colon);
    }
    if (!p.empty() && p != ":" + std::to_string(port)) return false;
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool origin_ok(const httplib::Request& req, int port) {
    if (!req.has_header("Origin")) return true;
    std::string o = req.get_header_value("Origin");
    std::string ps = std::to_string(port);
    return o == "http://127.0.0.1:" + ps || o == "http://localhost:" + ps;
}

// Adds the bridge and the adapter to an HTML document at the end of <head>: after the
// document's content security policy, which then covers them too, and still before the
// page's own (deferred module) scripts run, so those find window.__MV_SHELL__ and the
// window.* functions.
std::string with_page_scripts(std::string_view html) {
    std::string tags;
    if (core::find_asset("/__mv/bridge-http.js")) tags += "<script src=\"/__mv/bridge-http.js\"></script>";
    if (core::find_asset("/__mv/adapter.js")) tags += "<script src=\"/__mv/adapter.js\"></script>";
    std::string doc(html);
    if (tags.empty()) return doc;
    auto head_end = doc.find("</head>");
    if (head_end != std::string::npos) doc.insert(head_end, tags);
    else doc = tags + doc;
    return doc;
}

void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

HttpServer::HttpServer(core::Dispatcher& dispatcher, EventHub& events, std::string token)
    : dispatcher_(dispatcher), events_(events), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    routes();
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
    if (port == 0) port_ = server_->bind_to_any_port("127.0.0.1");
    else port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    return port_;
}

void HttpServer::serve() { server_->listen_after_bind(); }

void HttpServer::start_background() {
    thread_ = std::thread([this] { serve(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpServer::stop() {
    events_.close_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HttpServer::routes() {
    auto& s = *server_;
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!host_ok(req.get_header_value("Host"), port_)) {
            refuse(res, 403, "forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!origin_ok(req, port_)) {
            refuse(res, 403, "forbidden origin");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Post("/__mv/invoke", [this](const httplib::Request& req, httplib::Response& res) {
        if (!same_secret(req.get_header_value("X-MV-Token"), token_)) return refuse(res, 401, "missing or wrong token");
        auto parsed = core::parse_json_bounded(req.body);
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
            return refuse(res, 400, "expected {\"cmd\": name, \"args\": object}");
        json& body = *parsed;
        json args = body.contains("args") ? std::move(body["args"]) : json::object();
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        auto reply = std::make_shared<core::Reply>(
            [promise](bool resolved, std::string text) { promise->set_value({resolved, std::move(text)}); });
        dispatcher_.invoke(body["cmd"].get<std::string>(), std::move(args), reply);
        auto [resolved, text] = future.get();
        // The reply is JSON text already: wrap it without parsing it again.
        std::string out = resolved ? "{\"r\":" + text + "}" : core::to_json_text(json{{"e", text}});
        res.set_header("Cache-Control", "no-store");
        res.set_content(out, "application/json");
    });

    s.Get("/__mv/events", [this](const httplib::Request& req, httplib::Response& res) {
        if (!same_secret(req.get_param_value("token"), token_)) return refuse(res, 401, "missing or wrong token");
        auto sub = events_.subscribe();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sub, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    // An opening comment lets the client know the stream is live.
                    first = false;
                    std::string hello = ": ok\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                if (!sink.is_writable()) return false;
                auto frame = EventHub::next(sub, 1000);
                if (frame) return sink.write(frame->data(), frame->size());
                {
                    std::lock_guard<std::mutex> g(sub->mutex);
                    if (sub->closed) return false;
                }
                std::string ping = ": ping\n\n";
                return sink.write(ping.data(), ping.size());
            },
            [this, sub](bool) { events_.unsubscribe(sub); });
    });

    s.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;
        if (path == "/" || path.empty()) path = "/index.html";
        const core::Asset* a = core::find_asset(path);
        if (!a) return refuse(res, 404, "not found");
        if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(with_page_scripts(a->bytes), std::string(a->mime).c_str());
        } else {
            res.set_content(std::string(a->bytes), std::string(a->mime).c_str());
        }
    });
}

// ---------------------------------------------------------------- the door

HttpDoor::HttpDoor(HttpDoorOptions options) : options_(options) {}
HttpDoor::~HttpDoor() = default;

void HttpDoor::emit(const std::string& event, const json& payload) { events_.publish(event_frame(event, payload)); }

void HttpDoor::request_quit(int code) {
    exit_code_ = code;
    if (server_) server_->stop();
}

int HttpDoor::run(core::Dispatcher& dispatcher, core::Services&) {
    std::string token;
    if (const char* t = std::getenv("QUORIN_IPC_TOKEN"); t && *t) token = t;
    else token = random_token();
    server_ = std::make_unique<HttpServer>(dispatcher, events_, token);
    int port = server_->bind(options_.port);
    if (port < 0) {
        core::log_line("app", "cannot listen on 127.0.0.1:" + std::to_string(options_.port));
        return 1;
    }
    if (const char* pf = std::getenv("QUORIN_PORT_FILE"); pf && *pf) {
        std::string err;
        if (!core::atomic_write(pf, std::to_string(port) + "\n", &err)) core::log_line("app", "port file: " + err);
    }
    // The address with its token goes to a private file, never to the log.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto url_file = core::data_dir() / "serve-url.txt";
    core::atomic_write(url_file, url + "?mv_token=" + token + "\n", nullptr, 0600);
    core::log_line("app", "serving on " + url + " (the address with its token is in " + url_file.string() + ")");
    server_->serve();
    return exit_code_.load();
}

}  // namespace quorin::shell_http
