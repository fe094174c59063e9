#include "shell/http/http_door.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <new>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/assets.hpp"
#include "core/atomic_file.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/dialogs.hpp"
#include "shell/http/request_head.hpp"

namespace quorin::shell_http {

std::string random_token() {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no safe token without randomness
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string event_frame(const std::string& event, const json& payload) {
    return "data: " + core::to_json_text(json{{"event", event}, {"payload", payload}}) + "\n\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// Adds the event registry, the bridge and the adapter to an HTML document at the end of <head>: after the
// document's content security policy, which then covers them too, and still before the
// page's own (deferred module) scripts run, so those find window.__MV_SHELL__ and the
// window.* functions.
std::string with_page_scripts(std::string_view html) {
    std::string tags;
    if (core::find_asset("/__mv/shell-events.js")) tags += "<script src=\"/__mv/shell-events.js\"></script>";
    if (core::find_asset("/__mv/bridge-http.js")) tags += "<script src=\"/__mv/bridge-http.js\"></script>";
    if (core::find_asset("/__mv/adapter.js")) tags += "<script src=\"/__mv/adapter.js\"></script>";
    std::string doc(html);
    if (tags.empty()) return doc;
    auto head_end = doc.find("</head>");
    if (head_end != std::string::npos) doc.insert(head_end, tags);
    else doc = tags + doc;
    return doc;
}

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    bool no_store = false;
    // When set, the body is these bytes instead of `body`: a reply every reader shares (a
    // page file), held once however many connections are sending it. `shared_owner` keeps
    // them alive while any connection still sends them (none for the embedded files,
    // which live as long as the program).
    std::optional<std::string_view> shared_body;
    std::shared_ptr<const void> shared_owner;
};

Response refusal(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.body = std::string(text);
    return r;
}

// A reply as the parts it is written from: its head, then its body in up to two parts,
// handed to the socket together (one sendmsg) without being joined first, since a
// command's answer may run to hundreds of megabytes.
struct Outgoing {
    std::array<std::string, 3> parts;
    // A shared body sent in place of parts[1] (see Response::shared_body).
    std::optional<std::string_view> shared_body;
    std::shared_ptr<const void> shared_owner;
    std::array<std::string_view, 3> views() const {
        return {parts[0], shared_body ? *shared_body : std::string_view(parts[1]), parts[2]};
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (auto v : views()) n += v.size();
        return n;
    }
};

std::string reply_head(const Response& r, bool keep_alive, bool http10, std::size_t length) {
    std::string head = "HTTP/1.1 " + core::http_status_text(r.status) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (r.no_store) head += "Cache-Control: no-store\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    else if (http10) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// `prefix` and `suffix` wrap the body, e.g. a command's JSON answer into {"r": ...}.
Outgoing serialize(const Response& r, bool keep_alive, bool http10, bool head_only, std::string body,
                   std::string_view prefix = {}, std::string_view suffix = {}) {
    std::string head = reply_head(r, keep_alive, http10, prefix.size() + body.size() + suffix.size());
    Outgoing out;
    if (!head_only) {
        head += prefix;
        out.parts[1] = std::move(body);
        out.parts[2] = std::string(suffix);
    }
    out.parts[0] = std::move(head);
    return out;
}

// A response whose body is shared: sent from where it lies, never copied.
Outgoing serialize_shared(const Response& r, bool keep_alive, bool http10, bool head_only) {
    Outgoing out;
    out.parts[0] = reply_head(r, keep_alive, http10, r.shared_body->size());
    if (head_only) return out;
    out.shared_body = r.shared_body;
    out.shared_owner = r.shared_owner;
    return out;
}

// An HTML document with the page scripts added, made once per document and then shared by
// every reader: the embedded files never change while the program runs.
std::shared_ptr<const std::string> page_document(const core::Asset& a) {
    static std::mutex mutex;
    static std::unordered_map<const core::Asset*, std::shared_ptr<const std::string>> made;
    std::lock_guard<std::mutex> g(mutex);
    auto& doc = made[&a];
    if (!doc) doc = std::make_shared<const std::string>(with_page_scripts(a.bytes));
    return doc;
}

Response asset_response(const std::string& request_path) {
    std::string path = request_path;
    if (path == "/" || path.empty()) path = "/index.html";
    const core::Asset* a = core::find_asset(path);
    if (!a) return refusal(404, "未找到该页面文件");
    Response r;
    r.content_type = std::string(a->mime);
    if (path.size() > 5 && path.ends_with(".html")) {
        auto doc = page_document(*a);
        r.shared_body = std::string_view(*doc);
        r.shared_owner = std::move(doc);
        r.no_store = true;
    } else {
        r.shared_body = a->bytes;  // the embedded bytes themselves
    }
    return r;
}

// Ends a connection and closes its socket. A child being started holds a copy of every
// descriptor until it runs its program (a forked reader until it ends): a close alone would
// then send nothing, the client would take a kept-alive connection as still open and send
// its next request into it, and the copy's close would answer that request with a reset.
// Shutting the socket down ends the connection now, whoever else holds a copy.
void end_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Whether bytes wait to be read on a socket (without taking them).
bool has_input(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Writes all of `data` to a blocking socket; false when the peer is gone or stalls.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// Replies arrive from the executors; the loop may be gone by then, so they go through a
// mailbox that outlives it.
struct Mailbox {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, Outgoing>> replies;  // connection id, reply
    int wake_fd = -1;
    bool closed = false;

    void post(std::uint64_t id, Outgoing reply) {
        std::lock_guard<std::mutex> g(mutex);
        if (closed) return;
        replies.emplace_back(id, std::move(reply));
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    void wake() {
        std::lock_guard<std::mutex> g(mutex);
        if (closed) return;
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
};

}  // namespace

struct HttpServer::Loop {
    enum class State { Head, Body, Waiting, Writing, Draining };
    struct Conn {
        int fd = -1;
        std::uint64_t id = 0;
        State state = State::Head;
        std::string in;
        Outgoing out;
        std::size_t out_at = 0;  // bytes of `out` sent
        std::optional<RequestHead> head;
        EarlyJudge judge;  // of the head being received
        Route route = Route::Refuse;
        std::string body;
        Clock::time_point deadline;
        int served = 0;
        bool close_after = false;
        // Place among the connections that may give way to a newcomer (waiting for a head,
        // or answered and draining), oldest first; `waiting.end()` when not among them.
        std::list<int>::iterator waiting_at;
        // The command being answered: told when its asker leaves before the answer.
        std::weak_ptr<core::Reply> asked;
    };
    static constexpr int kDrainSeconds = 2;
    struct Stream {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    HttpServer& server;
    int listen_fd = -1;
    int epoll_fd = -1;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::unordered_map<int, std::unique_ptr<Conn>> conns;  // by socket
    std::unordered_map<std::uint64_t, int> socket_of;      // by connection id
    std::list<int> waiting;                                 // sockets that may give way, oldest first
    std::size_t cap = std::size_t(kMaxConnections);
    std::string setup_error;                                // why the loop cannot run, if it cannot
    std::atomic<bool> failed{false};
    std::atomic<int> open_count{0}, waiting_count{0};       // for onlookers on other threads
    // Bytes of request buffers freed since the heap last gave its free memory back: a crowd
    // of slow heads leaves thousands of 16 KiB blocks with the allocator when it goes.
    std::size_t freed_since_give_back = 0;
    static constexpr std::size_t kGiveBackBytes = 16u << 20;

    void publish_counts() {
        open_count = int(conns.size());
        waiting_count = int(waiting.size());
    }
    std::uint64_t next_id = 1;
    bool accept_paused = false;
    Clock::time_point accept_resume;
    Clock::time_point next_sweep;
    std::list<Stream> streams;

    explicit Loop(HttpServer& s) : server(s) {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) {
            setup_error = std::string("epoll_create1: ") + std::strerror(errno);
            return;
        }
        mailbox->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (mailbox->wake_fd < 0) {
            setup_error = std::string("eventfd: ") + std::strerror(errno);
            return;
        }
        if (!watch(mailbox->wake_fd, EPOLLIN, EPOLL_CTL_ADD))
            setup_error = std::string("epoll_ctl: ") + std::strerror(errno);
    }

    ~Loop() {
        {
            std::lock_guard<std::mutex> g(mailbox->mutex);
            mailbox->closed = true;
        }
        for (auto& [fd, c] : conns) end_connection(fd);
        for (auto& st : streams)
            if (st.thread.joinable()) st.thread.join();
        if (listen_fd >= 0) ::close(listen_fd);
        if (mailbox->wake_fd >= 0) ::close(mailbox->wake_fd);
        if (epoll_fd >= 0) ::close(epoll_fd);
    }

    bool watch(int fd, std::uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return ::epoll_ctl(epoll_fd, op, fd, &ev) == 0;
    }

    int bind(int port) {
        if (!setup_error.empty()) {
            core::log_line("app", "the loopback server cannot run: " + setup_error);
            return -1;
        }
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) return -1;
        int yes = 1;
        ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 1024) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listen_fd);
            listen_fd = -1;
            return -1;
        }
        if (!watch(listen_fd, EPOLLIN, EPOLL_CTL_ADD)) {
            core::log_line("app", std::string("the loopback server cannot run: epoll_ctl: ") + std::strerror(errno));
            ::close(listen_fd);
            listen_fd = -1;
            return -1;
        }
        return ntohs(addr.sin_port);
    }

    void run() {
        running = true;
        epoll_event events[256];
        while (!stopping) {
            int n = ::epoll_wait(epoll_fd, events, 256, 200);
            if (n < 0 && errno != EINTR) {
                // Nothing could be served any more: say so, and let the program end as failed.
                core::log_line("app", std::string("the loopback server stopped: epoll_wait: ") + std::strerror(errno));
                failed = true;
                break;
            }
            for (int i = 0; i < n && !stopping; ++i) {
                int fd = events[i].data.fd;
                try {
                    if (fd == listen_fd) accept_all();
                    else if (fd == mailbox->wake_fd) deliver_replies();
                    else on_event(fd, events[i].events);
                } catch (const std::bad_alloc&) {
                    // One request too large for the memory left ends its connection, not the
                    // program: every other connection goes on being served.
                    core::log_line("app", "a connection was closed: out of memory");
                    if (auto c = conns.find(fd); c != conns.end()) close_conn(*c->second);
                }
            }
            expire();
            if (freed_since_give_back >= kGiveBackBytes || (conns.empty() && freed_since_give_back >= (1u << 20))) {
                core::give_back_free_memory();
                freed_since_give_back = 0;
            }
        }
        running = false;
    }

    // Keeps `waiting` in step with the connection's state: a connection waiting for (the rest
    // of) a head, or answered and draining, goes to the back; any other leaves it.
    void set_state(Conn& c, State state) {
        c.state = state;
        if (c.waiting_at != waiting.end()) waiting.erase(c.waiting_at);
        c.waiting_at = waiting.end();
        if (state == State::Head || state == State::Draining) c.waiting_at = waiting.insert(waiting.end(), c.fd);
        publish_counts();
    }

    // Closes the connection that has waited longest; failing that, the oldest one still
    // sending a page file to a peer that does not take it (anyone may ask for the page, so
    // a crowd of such readers must not lock the token holder out either; a browser asks
    // again). False when every connection is busy with a command or an event stream.
    bool make_room() {
        if (!waiting.empty()) {
            Conn& c = *conns.at(waiting.front());
            // One whose request has come, or begun to, is told why it ends.
            if (c.state == State::Head && (!c.in.empty() || has_input(c.fd))) refuse_for_room(c.fd);
            close_conn(c);
            return true;
        }
        Conn* oldest = nullptr;
        for (auto& [fd, c] : conns)
            if (c->state == State::Writing && c->route == Route::Asset && (!oldest || c->id < oldest->id))
                oldest = c.get();
        if (!oldest) return false;
        close_conn(*oldest);
        return true;
    }

    // Answers a connection the door cannot serve now with a refusal the page shows, instead
    // of a close that leaves a request with no answer at all. What the peer sent is read
    // first: a socket closed with unread bytes is reset, and the reset would lose the answer.
    static void refuse_for_room(int fd) {
        char buf[16384];
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        const Outgoing out = serialize(refusal(503, kNoRoomText), false, false, false, std::string(kNoRoomText));
        for (auto part : out.views())
            if (!part.empty() && ::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(part.size()))
                return;
    }
    static constexpr const char* kNoRoomText = "程序同时处理的连接已达上限，本次请求未能处理，请稍后再试";

    void accept_all() {
        while (true) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && make_room()) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: stop taking connections for a moment instead of spinning.
                    accept_paused = true;
                    accept_resume = Clock::now() + std::chrono::milliseconds(100);
                    watch(listen_fd, 0, EPOLL_CTL_MOD);
                }
                return;
            }
            if (conns.size() >= cap && !make_room()) {
                refuse_for_room(fd);
                end_connection(fd);
                continue;
            }
            if (!watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
                end_connection(fd);
                continue;
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->id = next_id++;
            c->deadline = Clock::now() + std::chrono::seconds(server.head_seconds_);
            c->waiting_at = waiting.end();
            Conn& added = *c;
            socket_of[c->id] = fd;
            conns[fd] = std::move(c);
            set_state(added, State::Head);
        }
    }

    void close_conn(Conn& c) {
        int fd = c.fd;
        if (c.state == State::Waiting)
            if (auto reply = c.asked.lock()) reply->abandon();  // a read not yet begun is dropped
        freed_since_give_back += c.in.capacity() + c.body.capacity();
        if (c.waiting_at != waiting.end()) waiting.erase(c.waiting_at);
        socket_of.erase(c.id);
        end_connection(fd);
        conns.erase(fd);  // c is gone from here on
        publish_counts();
    }

    void on_event(int fd, std::uint32_t events) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        if (events & (EPOLLERR | EPOLLHUP)) return close_conn(c);
        // While its command runs a connection reads nothing: what it signals is its end.
        if (c.state == State::Waiting) {
            if (events & EPOLLRDHUP) close_conn(c);
            return;
        }
        if ((events & EPOLLOUT) && c.state == State::Writing) {
            write_out(c);
            return;
        }
        if (events & (EPOLLIN | EPOLLRDHUP)) read_in(c);
    }

    void read_in(Conn& c) {
        char buf[65536];
        if (c.state == State::Draining) {
            for (int i = 0; i < 16; ++i) {  // then the others' turn; epoll brings us back
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                if (n <= 0) return close_conn(c);
            }
            return;
        }
        // A megabyte at most, then the other connections' turn (epoll brings this one back):
        // a large body arriving at loopback speed never holds the others up.
        for (int turns = 0; (c.state == State::Head || c.state == State::Body) && turns < 16; ++turns) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return close_conn(c);  // the peer left before a whole request arrived
            c.in.append(buf, std::size_t(n));
            if (!advance(c)) return;  // closed
        }
    }

    // Moves a connection on with what it has read; false when it was closed.
    bool advance(Conn& c) {
        if (c.state == State::Head) {
            std::size_t end = head_end(c.in);
            if (end == std::string::npos) {
                if (c.in.size() > kMaxHeadBytes) return respond(c, refusal(431, kHeadTooLargeText), false);
                // A request no later line can save is answered now: its connection then
                // drops the rest unread, and at the cap it gives way to the next newcomer.
                if (auto early = c.judge.feed(c.in, server.port_, server.token_))
                    return respond(c, refusal(early->status, early->text), false);
                return true;
            }
            auto parsed = parse_request_head(std::string_view(c.in).substr(0, end));
            c.in.erase(0, end);
            c.judge = EarlyJudge{};
            if (!parsed.head) return respond(c, refusal(parsed.status, kMalformedRequestText), false);
            Decision v = check_request(*parsed.head, server.port_, server.token_);
            c.head = std::move(parsed.head);
            // A refused request's body is never kept: the connection answers, then drops what
            // still comes until it closes (and gives way at the cap meanwhile).
            if (v.route == Route::Refuse) return respond(c, refusal(v.status, v.text), false);
            c.route = v.route;
            c.body.clear();
            // The announced size at once (at most kMaxBodyBytes, judged above): the pages are
            // taken only as the bytes arrive, and a large body is never copied as it grows.
            c.body.reserve(std::size_t(c.head->content_length));
            set_state(c, State::Body);
            c.deadline = Clock::now() + std::chrono::seconds(kBodySeconds);
            if (c.in.size() < c.head->content_length) {
                // The body comes in a later segment, which a client that waits for our ACK
                // first (Nagle) holds back for the whole delayed-ACK time: acknowledge now.
                int one = 1;
                ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
        }
        if (c.state == State::Body) {
            std::size_t need = std::size_t(c.head->content_length) - c.body.size();
            std::size_t take = std::min(need, c.in.size());
            c.body.append(c.in, 0, take);
            c.in.erase(0, take);
            if (c.body.size() < c.head->content_length) return true;
            return handle(c);
        }
        return true;
    }

    bool handle(Conn& c) {
        set_state(c, State::Waiting);
        // No more reading until this one is answered; only the asker leaving is heard.
        watch(c.fd, EPOLLRDHUP, EPOLL_CTL_MOD);
        switch (c.route) {
            case Route::Invoke: return invoke(c);
            case Route::Events: return open_stream(c);
            default: return respond(c, asset_response(c.head->path), true);
        }
    }

    bool invoke(Conn& c) {
        std::string body = std::move(c.body);
        c.body = std::string();
        // Judged before it is parsed (a large body beside the loop): a body of too many
        // values is refused for the few bytes a scan costs, never built into a tree first.
        if (body.size() <= kParseOnLoopBytes && shell_http::json_values_over(body, kMaxBodyValues))
            return respond(c, refusal(413, kTooManyValuesText), true);
        const bool keep = c.head->keep_alive && c.served + 1 < kMaxRequestsPerConnection;
        const bool http10 = c.head->minor_version == 0;
        auto reply = std::make_shared<core::Reply>(
            [mailbox = mailbox, id = c.id, keep, http10](bool resolved, std::string text) {
                Response r;
                r.content_type = "application/json";
                r.no_store = true;
                // The reply is JSON text already: it is wrapped where it lies, never parsed or copied.
                if (resolved) mailbox->post(id, serialize(r, keep, http10, false, std::move(text), "{\"r\":", "}"));
                else mailbox->post(id, serialize(r, keep, http10, false, core::to_json_text(json{{"e", text}})));
            });
        c.asked = reply;
        // Parses the call and hands it on; false when it is no call (answered by the caller).
        auto call = [&dispatcher = server.dispatcher_](const std::string& text, const core::ReplyPtr& reply) {
            auto parsed = core::parse_json_bounded(text);
            if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) return false;
            json& body = *parsed;
            json args = body.contains("args") ? std::move(body["args"]) : json::object();
            dispatcher.invoke(body["cmd"].get<std::string>(), std::move(args), reply);
            return true;
        };
        if (body.size() > kParseOnLoopBytes) {
            // A large body is parsed beside the loop: every other connection is served meanwhile.
            try {
                server.dispatcher_.app().spawn(
                    [call, body = std::move(body), reply, mailbox = mailbox, id = c.id, keep, http10]() mutable {
                        if (shell_http::json_values_over(body, kMaxBodyValues)) {
                            mailbox->post(id, serialize(refusal(413, kTooManyValuesText), keep, http10, false,
                                                        std::string(kTooManyValuesText)));
                            return;
                        }
                        bool handed = false;
                        try {
                            handed = call(body, reply);
                        } catch (const std::bad_alloc&) {
                            core::log_line("app", "a request could not be parsed: out of memory");
                            reply->reject(core::out_of_memory_text("本次请求的读取"));
                            return;
                        }
                        if (!handed)
                            mailbox->post(id, serialize(refusal(400, core::kMalformedCallText), keep, http10, false,
                                                        std::string(core::kMalformedCallText)));
                    });
                return true;
            } catch (const std::exception& e) {
                core::log_line("app", std::string("a request is parsed on the connection loop: ") + e.what());
            }
        }
        if (!call(body, reply)) {
            c.asked.reset();
            return respond(c, refusal(400, core::kMalformedCallText), true);
        }
        return true;
    }

    void deliver_replies() {
        std::uint64_t count;
        while (::read(mailbox->wake_fd, &count, sizeof count) > 0) {
        }
        std::vector<std::pair<std::uint64_t, Outgoing>> ready;
        {
            std::lock_guard<std::mutex> g(mailbox->mutex);
            ready.swap(mailbox->replies);
        }
        for (auto& [id, reply] : ready) {
            auto s = socket_of.find(id);
            if (s == socket_of.end()) continue;  // the client left while its command ran
            Conn& c = *conns.at(s->second);
            if (c.state != State::Waiting) continue;
            bool keep = c.head->keep_alive && c.served + 1 < kMaxRequestsPerConnection;
            start_write(c, std::move(reply), !keep);
        }
    }

    // Answers the current request; `may_keep` is false when its body (or what follows) was
    // not read, so the connection cannot carry another request.
    bool respond(Conn& c, Response r, bool may_keep) {
        bool keep = may_keep && c.head && c.head->keep_alive && c.served + 1 < kMaxRequestsPerConnection;
        bool http10 = c.head && c.head->minor_version == 0;
        bool head_only = c.head && c.head->method == "HEAD";
        if (r.shared_body) return start_write(c, serialize_shared(r, keep, http10, head_only), !keep);
        return start_write(c, serialize(r, keep, http10, head_only, std::move(r.body)), !keep);
    }

    bool start_write(Conn& c, Outgoing reply, bool close_after) {
        c.out = std::move(reply);
        c.out_at = 0;
        c.close_after = close_after;
        set_state(c, State::Writing);
        c.deadline = Clock::now() + std::chrono::seconds(server.write_seconds_.load());
        return write_out(c);
    }

    bool write_out(Conn& c) {
        const std::size_t total = c.out.size();
        while (c.out_at < total) {
            iovec iov[3];
            std::size_t count = 0, skip = c.out_at;
            for (std::string_view part : c.out.views()) {
                if (skip >= part.size()) {
                    skip -= part.size();
                    continue;
                }
                iov[count++] = {const_cast<char*>(part.data()) + skip, part.size() - skip};
                skip = 0;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
                return true;
            }
            if (n <= 0) {
                close_conn(c);
                return false;
            }
            c.out_at += std::size_t(n);
            // Bytes left: the reader is still taking it, so its time starts again.
            c.deadline = Clock::now() + std::chrono::seconds(server.write_seconds_.load());
        }
        c.out = Outgoing{};
        ++c.served;
        if (c.close_after) {
            // Closing with unread input makes the kernel send a reset, which can destroy the
            // answer before the client reads it. So: end our side, then read and drop what the
            // client still sends (never keeping it) until it closes or kDrainSeconds pass.
            ::shutdown(c.fd, SHUT_WR);
            set_state(c, State::Draining);
            c.in.clear();
            c.in.shrink_to_fit();
            c.deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
            watch(c.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
            return false;
        }
        set_state(c, State::Head);
        c.head.reset();
        c.deadline = Clock::now() + std::chrono::seconds(server.head_seconds_);
        watch(c.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
        if (!c.in.empty()) return advance(c);  // a pipelined request is already here
        return true;
    }

    void expire() {
        auto now = Clock::now();
        if (now < next_sweep) return;  // deadlines are in seconds: a few sweeps a second do
        next_sweep = now + std::chrono::milliseconds(100);
        if (accept_paused && now >= accept_resume) {
            accept_paused = false;
            watch(listen_fd, EPOLLIN, EPOLL_CTL_MOD);
        }
        std::vector<int> late;
        for (auto& [fd, c] : conns) {
            if (c->state == State::Waiting || now < c->deadline) continue;
            // A kept-alive connection reaching its idle limit just as the client's next
            // request arrives: the client sent it into a connection it saw open, and closing
            // now would reset it unanswered. The request's head gets its own time instead
            // (once: from then on the connection holds input and ends at its deadline).
            if (c->state == State::Head && c->in.empty() && c->served > 0 && has_input(fd)) {
                c->deadline = now + std::chrono::seconds(server.head_seconds_);
                continue;
            }
            late.push_back(fd);
        }
        for (int fd : late) close_conn(*conns.at(fd));
        for (auto it = streams.begin(); it != streams.end();) {
            if (*it->finished) {
                it->thread.join();
                it = streams.erase(it);
            } else {
                ++it;
            }
        }
    }

    // An event stream leaves the loop: its socket goes to a thread of its own that waits
    // for events and writes them, with a ping every second to notice a client that left.
    bool open_stream(Conn& c) {
        if (streams.size() >= std::size_t(kMaxEventStreams)) return respond(c, refusal(503, "事件连接过多，请关闭多余的页面后重试"), false);
        if (c.head->method == "HEAD") {
            Response r;
            r.content_type = "text/event-stream";
            r.no_store = true;
            return respond(c, std::move(r), false);
        }
        int fd = c.fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        socket_of.erase(c.id);
        conns.erase(fd);
        publish_counts();
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        EventHub& hub = server.events_;
        auto sub = hub.subscribe();
        streams.push_back({std::thread([fd, &hub, sub, finished] {
                               std::string head =
                                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                                   "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ok\n\n";
                               bool alive = send_all(fd, head);
                               while (alive) {
                                   auto frame = EventHub::next(sub, 1000);
                                   if (!frame) {
                                       std::lock_guard<std::mutex> g(sub->mutex);
                                       if (sub->closed) break;
                                   }
                                   alive = send_all(fd, frame ? *frame : std::string(": ping\n\n"));
                               }
                               hub.unsubscribe(sub);
                               end_connection(fd);
                               *finished = true;
                           }),
                           finished});
        return false;  // the connection is no longer the loop's
    }
};

HttpServer::HttpServer(core::Dispatcher& dispatcher, EventHub& events, std::string token, int head_seconds,
                       int max_connections)
    : dispatcher_(dispatcher),
      events_(events),
      token_(std::move(token)),
      head_seconds_(head_seconds),
      max_connections_(max_connections),
      loop_(std::make_unique<Loop>(*this)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
    port_ = loop_->bind(port);
    return port_;
}

bool HttpServer::serve() {
    // Every open connection holds a descriptor: take what the system allows us, and keep the
    // cap below it, so that the cap (where the oldest waiting connection gives way) is met
    // before the descriptors run out.
    rlimit lim{};
    std::size_t cap = std::size_t(std::max(1, max_connections_));
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        if (lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::getrlimit(RLIMIT_NOFILE, &lim);
        }
        if (lim.rlim_cur != RLIM_INFINITY) {
            rlim_t room = lim.rlim_cur > rlim_t(2 * kReservedDescriptors) ? lim.rlim_cur - kReservedDescriptors
                                                                          : lim.rlim_cur / 2;
            cap = std::min<std::size_t>(cap, std::max<rlim_t>(1, room));
        }
    }
    loop_->cap = cap;
    loop_->run();
    return !loop_->failed;
}

bool HttpServer::failed() const { return loop_->failed; }

int HttpServer::connection_cap() const { return int(loop_->cap); }

int HttpServer::open_connections() const { return loop_->open_count; }

int HttpServer::waiting_connections() const { return loop_->waiting_count; }

void HttpServer::start_background() {
    thread_ = std::thread([this] { serve(); });
    while (!loop_->running && !loop_->stopping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpServer::stop() {
    if (!loop_) return;
    loop_->stopping = true;
    loop_->mailbox->wake();
    events_.close_all();
    if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- the door

HttpDoor::HttpDoor(HttpDoorOptions options) : options_(options) {}
HttpDoor::~HttpDoor() = default;

void HttpDoor::emit(const std::string& event, const json& payload) { events_.publish(event_frame(event, payload)); }

void HttpDoor::request_quit(int code) {
    std::lock_guard lock(server_mutex_);
    exit_code_ = code;
    quit_requested_ = true;
    if (server_) server_->stop();
}

int HttpDoor::run(core::Dispatcher& dispatcher, core::Services& services) {
    // No window answers a dialog here: saves go to the Downloads folder, choosing a file
    // or folder is refused with a reason the page shows.
    static platform::HeadlessDialogs headless_dialogs;
    services.provide<platform::Dialogs>(headless_dialogs);
    std::string token;
    if (const char* t = std::getenv("QUORIN_IPC_TOKEN"); t && *t) token = t;
    else token = random_token();
    {
        std::lock_guard lock(server_mutex_);
        if (quit_requested_) return exit_code_.load();  // asked to stop while starting up
        server_ = std::make_unique<HttpServer>(dispatcher, events_, token);
    }
    // A stop asked for from here on stops the server, which then serves not at all.
    int port = server_->bind(options_.port);
    if (port < 0) {
        core::log_line("app", "cannot listen on 127.0.0.1:" + std::to_string(options_.port));
        return 1;
    }
    // The address with its token goes to a private file, never to the log.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto url_file = core::data_dir() / "serve-url.txt";
    std::string address = url + "?mv_token=" + token;
    std::fprintf(stdout, "%s\n", address.c_str());  // once, for whoever started us (as notebook servers do)
    std::fflush(stdout);
    std::string err;
    if (core::atomic_write(url_file, address + "\n", &err, 0600)) {
        core::log_line("app", "serving on " + url + " (the address with its token is in " + url_file.string() + ")");
    } else {
        core::log_line("app", "serving on " + url + " (the address with its token could not be written to " +
                                  url_file.string() + ": " + err + "; it is on standard output)");
    }
    // Last, since whoever waits for the port file takes it to mean the door is ready.
    if (const char* pf = std::getenv("QUORIN_PORT_FILE"); pf && *pf) {
        err.clear();
        if (!core::atomic_write(pf, std::to_string(port) + "\n", &err)) core::log_line("app", "port file: " + err);
    }
    const bool served = server_->serve();
    // The address is dead now; the file must not send anyone to it.
    std::error_code ec;
    std::filesystem::remove(url_file, ec);
    if (!served) return 1;
    return exit_code_.load();
}

}  // namespace quorin::shell_http
