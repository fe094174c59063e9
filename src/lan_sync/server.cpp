#include "lan_sync/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "lan_sync/sync_data.hpp"
#include "lan_sync/wire.hpp"

namespace quorin::lan_sync {

using Clock = std::chrono::steady_clock;

// What a request asks, judged from its request line.
enum class LanRoute { Ping, Forbidden, BadPath, NotFound, Export, Import };

namespace {

// Whether a segment of `path` is "..": such a path names no route, and one that climbs out
// of the API is malformed, not merely unknown.
bool climbs(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

LanRoute route_of(const LanSyncState& state, const std::string& method, const std::string& request_target) {
    TargetParts target = token_from_query(request_target);
    if (target.path == "/api/ping") return LanRoute::Ping;
    // The token guards every other path, known or not, so a stranger learns nothing of
    // the routes.
    if (!state.token_matches(target.token)) return LanRoute::Forbidden;
    if (climbs(target.path)) return LanRoute::BadPath;
    if (target.path == "/api/credentials" && method == "GET") return LanRoute::Export;
    if (target.path == "/api/credentials/import" && (method == "POST" || method == "PUT")) return LanRoute::Import;
    return LanRoute::NotFound;
}

}  // namespace

struct SyncServer::SharedExport {
    std::mutex mutex;  // one export at a time
    SyncReader reader;
    std::shared_ptr<const std::string> cached;
    std::uint64_t cached_number = 0;
    Clock::time_point cached_begun;  // when the cached copy was last found current
    std::uint64_t made = 0;  // copies made so far
    SyncReader::Version version;
};

struct SyncServer::Conn {
    // Head: reading the head. Body: keeping the body of an admitted import. Discard:
    // reading and dropping a body nobody will use. Working: a worker has the request.
    // Writing: sending the reply. Draining: reply sent and our side shut; dropping
    // whatever the peer still sends until it closes.
    enum class Phase { Head, Body, Discard, Working, Writing, Draining };
    using Route = LanRoute;
    int fd = -1;
    std::uint64_t id = 0;
    Phase phase = Phase::Head;
    Route route = Route::NotFound;
    bool in_epoll = false;
    std::uint32_t events = 0;  // what epoll watches for while in_epoll
    Clock::time_point deadline;
    std::string buffer;        // the head, and whatever came with it
    std::size_t searched = 0;  // no CR LF CR LF starts before this offset
    bool line_judged = false;  // the request line is in and was let through
    RequestHead head;
    std::string body;
    std::uint64_t body_length = 0;
    std::size_t held = 0;  // of the body budget, until the reply
    // The body's progress: when it last completed a kilobyte (kTrickle) since the one
    // before, and how much it held then.
    Clock::time_point progress_at;
    std::size_t progress_bytes = 0;
    std::uint64_t discard_left = 0;
    std::shared_ptr<const std::string> out;
    std::size_t sent = 0;
    std::size_t taken = 0;  // of `sent`, what the system had passed on at the last look
    bool shut = false;  // our side was shut once the whole reply was out
    std::uint64_t copy = 0;  // which export copy `out` is; 0 for any other reply
};

std::size_t connection_cap_for(std::uint64_t open_file_limit) {
    constexpr std::uint64_t kReserve = 128, kMin = 16, kMax = 1024;
    if (open_file_limit <= kReserve + kMin) return kMin;
    return static_cast<std::size_t>(std::min(kMax, open_file_limit - kReserve));
}

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

std::size_t default_cap() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return connection_cap_for(1024);
    return connection_cap_for(lim.rlim_cur);
}

// accept(2) errors that concern one connection, or the network for a moment: go on.
bool accept_retryable(int err) {
    switch (err) {
        case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// A reply or export of a megabyte or more gets pages of its own, which go back to the
// system the moment it is freed: left to itself the allocator raises this threshold after
// the first such block is freed, and later ones then stay in a worker's arena, whose top
// part trimming does not reach.
void large_blocks_go_back_when_freed() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
}

bool accept_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Sends from `sent` on what the non-blocking socket takes now. False when the peer is gone;
// true otherwise, with `sent` short of the end when the socket is full.
bool send_what_fits(int fd, const std::string& out, std::size_t& sent) {
    while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += std::size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

}  // namespace

SyncServer::SyncServer(LanSyncState& state, ServerOptions options)
    : state_(state), options_(std::move(options)), export_(std::make_unique<SharedExport>()) {
    large_blocks_go_back_when_freed();
    cap_ = options_.max_connections ? options_.max_connections : default_cap();
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll");
}

SyncServer::~SyncServer() {
    stop();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

std::optional<std::string> SyncServer::bind() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
        return "invalid IPv4 address " + options_.address;
    // After an update the old version may still hold the port for the moment it takes to
    // stop; a port in use is tried again until that has surely passed.
    const auto give_up = Clock::now() + std::chrono::milliseconds(options_.bind_retry_ms);
    int fd = -1;
    bool told_in_use = false;
    while (true) {
        // Close-on-exec: a program the workbench starts must not inherit the listener.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return os_error(errno);
        // Lets a restarted program bind while old connections linger in TIME_WAIT; it
        // never lets two listeners share the port.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        int err = errno;
        ::close(fd);
        if (err != EADDRINUSE || Clock::now() >= give_up) return os_error(err);
        if (options_.on_port_in_use && !told_in_use) options_.on_port_in_use(os_error(err));
        told_in_use = true;
        std::unique_lock<std::mutex> g(mutex_);
        if (jobs_cv_.wait_for(g, std::chrono::milliseconds(100), [this] { return stopping_; })) return os_error(err);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen_fd_ = fd;
    return std::nullopt;
}

void SyncServer::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    jobs_cv_.notify_all();
    wake();
}

void SyncServer::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void SyncServer::run() {
    try {
        int count = options_.workers > 0
                        ? options_.workers
                        : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
        for (int i = 0; i < count; ++i) workers_.emplace_back([this] { worker(); });
    } catch (...) {
        stop();
        for (auto& w : workers_) w.join();
        workers_.clear();
        throw;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);

    loop();

    // The port is given up at once, before a worker's request in progress ends: the
    // program that binds it next need not wait for that.
    ::close(listen_fd_);
    listen_fd_ = -1;
    // The workers end before the connections close: one may be sending on a connection,
    // whose descriptor must not be closed (and its number reused) under it.
    stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
    // The export's reader keeps the database open; a program that stops closes its own
    // connection last, and only then can that fold the write-ahead log back into the file.
    export_->reader.close();
    std::vector<int> open;
    for (auto& [fd, c] : conns_) open.push_back(fd);
    for (int fd : open) close_conn(fd);
}

void SyncServer::loop() {
    epoll_event events[64];
    next_deadline_ = Clock::time_point::max();
    while (true) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (stopping_) return;
        }
        if (accept_failed_) return;
        // Deadlines run on the timers' clock, the pause of accepting on the system's.
        auto ms_until = [](Clock::time_point at, Clock::time_point now) {
            return static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1, 0, 60000));
        };
        int timeout = -1;
        if (next_deadline_ != Clock::time_point::max()) timeout = ms_until(next_deadline_, timer_now());
        if (accept_paused_) {
            int resume = ms_until(accept_resume_, Clock::now());
            timeout = timeout < 0 ? resume : std::min(timeout, resume);
        }
        int n = ::epoll_wait(epoll_fd_, events, 64, timeout);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_fd_) {
                std::uint64_t count;  // one read takes every wake-up since the last
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                take_finished();
            } else if (fd == listen_fd_) {
                accept_ready();
            } else if (auto it = conns_.find(fd); it != conns_.end()) {
                Conn& c = *it->second;
                if (c.phase == Conn::Phase::Writing) flush(c);
                else if (c.phase == Conn::Phase::Draining) drain(c);
                else if (c.phase != Conn::Phase::Working) on_readable(c);
                else {
                    // The peer sent more, or closed, while a worker has the request: it
                    // is not watched until the reply (a phone usually just waits, so the
                    // watch is kept until then rather than dropped for every request).
                    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
                    c.in_epoll = false;
                }
            }
        }
        if (accept_paused_ && Clock::now() >= accept_resume_) {
            accept_paused_ = false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = listen_fd_;
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
        }
        if (timer_now() >= next_deadline_) expire_deadlines();
    }
}

void SyncServer::accept_ready() {
    for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (accept_retryable(err)) continue;
        if (accept_out_of_resources(err)) {
            // Out of descriptors or memory: stop listening for a moment instead of spinning;
            // connections that finish meanwhile give the resources back.
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
            accept_paused_ = true;
            accept_resume_ = Clock::now() + std::chrono::milliseconds(100);
            return;
        }
        accept_failed_ = true;
        return;
    }
}

// A body that has sent less than this in the last kTrickleWindow holds its place without
// using it: it gives way when a newcomer finds the body budget or the connections full.
constexpr std::size_t kTrickleBytes = 1024;
constexpr auto kTrickleWindow = std::chrono::seconds(30);

void SyncServer::give_way_trickling(const std::function<bool()>& full) {
    if (!full()) return;
    const auto now = timer_now();
    std::vector<std::pair<Clock::time_point, int>> trickling;
    for (const auto& [fd, c] : conns_)
        if (c->phase == Conn::Phase::Body && now - c->progress_at >= kTrickleWindow)
            trickling.emplace_back(c->progress_at, fd);
    // The longest stalled first.
    std::sort(trickling.begin(), trickling.end());
    const std::string told = http_response(400, import_refusal_reply(400, kBodyCutShort));
    for (const auto& [since, fd] : trickling) {
        if (!full()) return;
        std::size_t sent = 0;
        (void)send_what_fits(fd, told, sent);  // what fits: the peer may still read it
        close_conn(fd);
    }
}

void SyncServer::admit(int fd) {
    if (conns_.size() >= cap_) {
        if (!reading_.empty()) {
            // The oldest connection still sending its request has had the longest to do so;
            // it gives way, so idle connections can never lock the phone out.
            close_conn(reading_.begin()->second);
        } else {
            give_way_trickling([this] { return conns_.size() >= cap_; });
            if (conns_.size() >= cap_) {
                ::close(fd);
                return;
            }
        }
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = next_id_++;
    c->deadline = after(options_.read_limit_ms);
    next_deadline_ = std::min(next_deadline_, c->deadline);
    c->buffer.reserve(4096);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return;
    }
    c->in_epoll = true;
    c->events = EPOLLIN;
    reading_.emplace(c->id, fd);
    conns_.emplace(fd, std::move(c));
}

void SyncServer::on_readable(Conn& c) {
    char chunk[kReadChunk];
    while (c.phase == Conn::Phase::Head || c.phase == Conn::Phase::Body || c.phase == Conn::Phase::Discard) {
        if (c.phase == Conn::Phase::Head && c.buffer.size() >= kHeadLimit) {
            reply(c, http_response(400, head_too_large_reply()));
            return;
        }
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            // A broken connection: while the head is read there is nobody to answer.
            if (c.phase == Conn::Phase::Head) close_conn(c.fd);
            else body_ended(c);
            return;
        }
        if (n == 0) {
            if (c.phase == Conn::Phase::Head) reply(c, http_response(400, bad_request_reply()));
            else body_ended(c);
            return;
        }
        if (c.phase == Conn::Phase::Discard) {
            c.discard_left -= std::min<std::uint64_t>(std::uint64_t(n), c.discard_left);
            if (c.discard_left == 0) {
                request_complete(c);
                return;
            }
            continue;
        }
        if (c.phase == Conn::Phase::Body) {
            c.body.append(chunk, std::min<std::uint64_t>(std::uint64_t(n), c.body_length - c.body.size()));
            if (c.body.size() >= c.body_length) {
                request_complete(c);
                return;
            }
            if (c.body.size() - c.progress_bytes >= kTrickleBytes) {
                c.progress_at = timer_now();
                c.progress_bytes = c.body.size();
            }
            // A body's time limit is one without progress: a slow phone that keeps
            // sending is read to the end.
            c.deadline = after(options_.read_limit_ms);
            continue;
        }
        const std::size_t before = c.buffer.size();
        c.buffer.append(chunk, std::size_t(n));
        auto end = find_head_end(c.buffer, c.searched);
        c.searched = c.buffer.size() >= 3 ? c.buffer.size() - 3 : 0;
        // Head lines end in CR LF, as at the door: a LF alone is refused, never taken as
        // the end of a line (where a reader in front of us might split differently).
        if (find_bare_lf(std::string_view(c.buffer).substr(0, end ? *end + 4 : c.buffer.size()), before)) {
            std::string().swap(c.buffer);
            reply(c, http_response(400, framing_refusal_reply(400)));
            return;
        }
        if (!c.line_judged) {
            // The token is in the request line: a stranger is answered as soon as that line
            // is in, and the rest of the head is dropped unread, never gathered.
            auto eol = std::string_view(c.buffer).find("\r\n", before ? before - 1 : 0);
            if (eol != std::string_view::npos) {
                RequestHead line = parse_head(std::string_view(c.buffer).substr(0, eol));
                if (route_of(state_, line.method, line.target) == Conn::Route::Forbidden) {
                    std::string().swap(c.buffer);
                    reply(c, http_response(403, forbidden_reply()));
                    return;
                }
                c.line_judged = true;
            }
        }
        if (!end) continue;
        const int fd = c.fd;
        head_complete(c, *end);
        // An answer sent whole to a peer that had already gone closes the connection
        // inside head_complete: `c` is then no more.
        if (auto it = conns_.find(fd); it == conns_.end() || it->second.get() != &c) return;
        if (c.phase != Conn::Phase::Body && c.phase != Conn::Phase::Discard) return;
    }
}

void SyncServer::head_complete(Conn& c, std::size_t head_end) {
    c.head = parse_head(std::string_view(c.buffer).substr(0, head_end));
    // The token is judged before any body byte is kept: only an admitted import has a
    // body worth holding, so a stranger's body costs nothing but the time to drop it.
    c.route = route_of(state_, c.head.method, c.head.target);

    // A body framed otherwise than by one Content-Length of digits, or announced larger
    // than an import may be, is refused whole: importing what was read of it would tell
    // the phone that its credentials arrived.
    const int refused = c.route == Conn::Route::Forbidden ? 0
                        : c.head.refusal                  ? c.head.refusal
                        : c.route == Conn::Route::Import && c.head.content_length > kBodyLimit ? 413
                                                                                               : 0;
    if (refused) {
        std::string().swap(c.buffer);
        reply(c, http_response(refused, framing_refusal_reply(refused)));
        return;
    }
    // An import with no length said may well be JSON: it is told what it lacks, not that
    // it is no JSON.
    if (c.route == Conn::Route::Import && !c.head.length_announced) {
        std::string().swap(c.buffer);
        reply(c, http_response(411, import_refusal_reply(411, kImportWithoutLength)));
        return;
    }
    std::uint64_t length = c.head.content_length;
    std::string_view rest = std::string_view(c.buffer).substr(head_end + 4);
    std::uint64_t arrived = std::min<std::uint64_t>(length, rest.size());
    if (length >= 1 && length <= kBodyLimit && c.route == Conn::Route::Import) {
        // The bodies held for phones share one budget: without it every connection could
        // hold up to the limit at once. An import that finds no room stores nothing and
        // says so; the phone's other requests go on as ever.
        give_way_trickling([&] { return body_held_.load() + length > options_.body_budget; });
        if (body_held_.load() + length > options_.body_budget) {
            std::string().swap(c.buffer);
            reply(c, http_response(503, import_refusal_reply(503, kImportBusy)));
            return;
        }
        c.held = static_cast<std::size_t>(length);
        body_held_.fetch_add(c.held);
        c.body_length = length;
        c.body.assign(rest.substr(0, arrived));
        if (c.body.size() < length) {
            c.body.reserve(length);
            c.phase = Conn::Phase::Body;
            c.progress_at = timer_now();
            c.progress_bytes = c.body.size();
            // A judged request, no longer one that gives way at the connection cap; its
            // time limit is now one without progress.
            reading_.erase(c.id);
            c.deadline = after(options_.read_limit_ms);
            next_deadline_ = std::min(next_deadline_, c.deadline);
        }
    } else if (length >= 1 && length <= kBodyLimit && arrived < length) {
        c.discard_left = length - arrived;
        c.phase = Conn::Phase::Discard;
    }
    std::string().swap(c.buffer);
    if (c.phase == Conn::Phase::Head) request_complete(c);
}

void SyncServer::request_complete(Conn& c) {
    reading_.erase(c.id);
    switch (c.route) {
        case Conn::Route::Ping: return reply(c, http_response(200, ping_reply(port_)));
        case Conn::Route::Forbidden: return reply(c, http_response(403, forbidden_reply()));
        case Conn::Route::BadPath: return reply(c, http_response(400, bad_path_reply()));
        case Conn::Route::NotFound: return reply(c, http_response(404, not_found_reply()));
        case Conn::Route::Export: case Conn::Route::Import: break;
    }
    bool is_import = c.route == Conn::Route::Import;
    if (auto unready = state_.store_unready()) {
        std::string().swap(c.body);
        return reply(c, http_response(503, import_refusal_reply(503, *unready)));
    }
    c.phase = Conn::Phase::Working;
    {
        // The body goes as it came: the import itself refuses bytes that are not UTF-8.
        std::lock_guard<std::mutex> g(mutex_);
        jobs_.push_back(Job{c.fd, c.id, is_import, is_import ? std::move(c.body) : std::string(), Clock::now()});
    }
    std::string().swap(c.body);
    jobs_cv_.notify_one();
}

void SyncServer::body_ended(Conn& c) {
    // An import whose body was cut short (the peer closed, or fell silent) is never
    // imported, even when what came happens to be complete JSON: the phone is told so,
    // if it still listens. A body nobody uses ends its request as a whole one would.
    if (c.phase == Conn::Phase::Body) reply(c, http_response(400, import_refusal_reply(400, kBodyCutShort)));
    else request_complete(c);
}

void SyncServer::release_body(Conn& c) {
    std::string().swap(c.body);
    if (c.held) body_held_.fetch_sub(c.held);
    c.held = 0;
}

void SyncServer::reply(Conn& c, std::string response) {
    reply(c, std::make_shared<const std::string>(std::move(response)));
}

void SyncServer::reply(Conn& c, std::shared_ptr<const std::string> response, std::size_t already_sent) {
    reading_.erase(c.id);
    release_body(c);  // a body is done with once its request is answered
    c.phase = Conn::Phase::Writing;
    c.out = std::move(response);
    c.sent = already_sent;
    c.deadline = after(options_.write_limit_ms);
    if (c.sent < c.out->size()) c.taken = taken_by_peer(c);  // most replies are all out already
    next_deadline_ = std::min(next_deadline_, c.deadline);
    flush(c);
}

Clock::time_point SyncServer::timer_now() const {
    if (!options_.clock) return Clock::now();
    return Clock::time_point(std::chrono::milliseconds(options_.clock->now_ms()));
}

Clock::time_point SyncServer::after(int ms) const { return timer_now() + std::chrono::milliseconds(ms); }

std::size_t SyncServer::taken_by_peer(const Conn& c) {
    // What the system still holds unsent; what it sent went as far as the peer had room.
    int unsent = 0;
    if (::ioctl(c.fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return c.taken;
    return c.sent > std::size_t(unsent) ? c.sent - std::size_t(unsent) : 0;
}

void SyncServer::watch(Conn& c, std::uint32_t events) {
    if (c.in_epoll && c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd_, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.in_epoll = true;
    c.events = events;
}

void SyncServer::flush(Conn& c) {
    const std::size_t before = c.sent;
    if (!send_what_fits(c.fd, *c.out, c.sent)) {
        close_conn(c.fd);  // the peer is gone: nothing more to say
        return;
    }
    if (c.sent < c.out->size()) {
        // The time limit is one without progress: a phone that keeps reading gets all of
        // a large export however slowly it reads; one that stops is closed.
        if (c.sent != before) {
            c.deadline = after(options_.write_limit_ms);
            c.taken = taken_by_peer(c);
        }
        watch(c, EPOLLOUT);
        return;
    }
    // The whole reply is out. Closing now, with bytes of the peer's still unread, would
    // answer with a reset that can overtake the reply; so our side is shut (the peer
    // reads the end of the reply) and what still comes is dropped until the peer closes.
    release_reply(c);
    if (options_.drain_limit_ms <= 0 || (!c.shut && ::shutdown(c.fd, SHUT_WR) != 0)) {
        close_conn(c.fd);
        return;
    }
    c.phase = Conn::Phase::Draining;
    c.deadline = after(options_.drain_limit_ms);
    next_deadline_ = std::min(next_deadline_, c.deadline);
    reading_.emplace(c.id, c.fd);
    watch(c, EPOLLIN);  // level-triggered: what already came is reported at once
}

void SyncServer::drain(Conn& c) {
    char chunk[kReadChunk];
    while (true) {
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_conn(c.fd);  // the peer has closed (or is gone)
        return;
    }
}

void SyncServer::close_conn(int fd, bool cut_off) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    if (cut_off) {
        // A reader that gets no more of its reply is told so by a reset, which reaches it
        // even while it reads nothing, and what the system still held for it goes at once
        // instead of lingering after the close.
        linger reset_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    }
    reading_.erase(it->second->id);
    release_reply(*it->second);
    release_body(*it->second);
    conns_.erase(it);
    ::close(fd);  // also takes it out of the epoll set
}

void SyncServer::release_reply(Conn& c) {
    if (!c.out) return;
    // The last peer sending a large reply gives its memory back to the system, not just
    // to the allocator.
    bool last_large = c.out.use_count() == 1 && c.out->size() >= kLargeReply;
    c.out.reset();
    c.copy = 0;
    if (last_large) core::give_back_free_memory();
}

void SyncServer::expire_deadlines() {
    auto now = timer_now();
    std::vector<int> due;
    next_deadline_ = Clock::time_point::max();
    for (auto& [fd, c] : conns_) {
        if (c->phase == Conn::Phase::Working) continue;
        // A reply's limit is one without progress, and the system sends what we handed
        // it without telling us: a peer that took more of it since the last look still
        // reads, however slowly.
        if (c->deadline <= now && c->phase == Conn::Phase::Writing && taken_by_peer(*c) > c->taken) {
            c->taken = taken_by_peer(*c);
            c->deadline = after(options_.write_limit_ms);
        }
        if (c->deadline <= now) due.push_back(fd);
        else next_deadline_ = std::min(next_deadline_, c->deadline);
    }
    for (int fd : due) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        if (c.phase == Conn::Phase::Head) reply(c, http_response(400, bad_request_reply()));
        else if (c.phase == Conn::Phase::Body || c.phase == Conn::Phase::Discard) body_ended(c);
        else close_conn(fd, c.phase == Conn::Phase::Writing);
    }
}

void SyncServer::take_finished() {
    std::deque<Done> finished;
    {
        std::lock_guard<std::mutex> g(mutex_);
        finished.swap(done_);
    }
    bool new_copy = false;
    for (auto& d : finished) {
        if (d.copy > newest_copy_) {
            newest_copy_ = d.copy;
            newest_copy_bytes_ = d.response->size();
            new_copy = true;
        }
        auto it = conns_.find(d.fd);
        if (it == conns_.end() || it->second->id != d.id) continue;
        if (d.gone) {
            close_conn(d.fd);
            continue;
        }
        it->second->shut = d.shut;
        it->second->copy = d.copy;
        reply(*it->second, std::move(d.response), d.sent);
    }
    if (new_copy) shed_outdated_copies();
}

SyncServer::ExportCopy SyncServer::export_reply(Clock::time_point asked) {
    // A phone syncs by asking for the same export again and again, and several phones ask
    // at once: one export is made at a time, and its reply is handed to every peer that
    // asks while nothing was committed since, each sending from the same bytes.
    SharedExport& e = *export_;
    std::lock_guard<std::mutex> g(e.mutex);
    // A copy found current after the request was complete holds every change the phone
    // could know of. While the register changes many times a second, the phones that
    // waited for one copy share it, instead of each waiting in turn for a copy of its own.
    if (e.cached && e.cached_begun >= asked) return {e.cached, e.cached_number};
    const auto begun = Clock::now();
    auto version = e.reader.version();
    auto* now = std::get_if<SyncReader::Version>(&version);
    if (e.cached && now && *now == e.version) {
        e.cached_begun = begun;
        return {e.cached, e.cached_number};
    }
    e.cached.reset();  // the old reply goes as soon as the peers still sending it are done
    ExportCopy copy;
    // The version is read before the data: a commit in between leaves newer data under an
    // older version, which the next request reads again.
    std::string text = "{\"code\":0,\"data\":";
    auto failed = e.reader.export_text(text);
    if (!failed) {
        text += '}';
        copy.response = std::make_shared<const std::string>(http_response_text(200, text));
        copy.number = ++e.made;
        if (now) {
            e.cached = copy.response;
            e.cached_number = copy.number;
            e.cached_begun = begun;
            e.version = *now;
        }
    } else {
        copy.response = std::make_shared<const std::string>(http_response(500, failure_reply(*failed)));
    }
    std::string().swap(text);
    // The export was built from many small blocks, now free: give them back to the system.
    core::give_back_free_memory();
    return copy;
}

void SyncServer::shed_outdated_copies() {
    // The copies connections still send, each counted once, with the furthest any of its
    // readers got. The newest copy is also cached for the next request, so it counts
    // whoever holds it; room is kept for the next copy to be made (its text and its reply).
    struct Held {
        std::size_t bytes = 0;
        double furthest = 0;
        std::vector<int> readers;
    };
    std::map<std::uint64_t, Held> copies;
    std::size_t held = newest_copy_bytes_ * 3;
    for (auto& [fd, c] : conns_) {
        if (!c->copy || !c->out || c->phase != Conn::Phase::Writing) continue;
        Held& copy = copies[c->copy];
        if (copy.readers.empty() && c->copy != newest_copy_) {
            copy.bytes = c->out->size();
            held += copy.bytes;
        }
        copy.furthest = std::max(copy.furthest, double(c->sent) / double(std::max<std::size_t>(1, c->out->size())));
        copy.readers.push_back(fd);
    }
    if (held <= options_.export_memory) return;
    // Outdated copies whose readers are furthest behind give way first: their readers lose
    // the least, and a copy's memory goes only once its last reader does.
    std::vector<std::pair<double, std::uint64_t>> order;
    for (const auto& [number, copy] : copies)
        if (number != newest_copy_) order.emplace_back(copy.furthest, number);
    std::sort(order.begin(), order.end());
    for (const auto& [furthest, number] : order) {
        if (held <= options_.export_memory) break;
        for (int fd : copies[number].readers) close_conn(fd, true);
        held -= copies[number].bytes;
    }
}

void SyncServer::worker() {
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> g(mutex_);
            jobs_cv_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::shared_ptr<const std::string> response;
        std::uint64_t copy = 0;
        if (job.import) {
            const bool large = job.body.size() >= kLargeReply;
            std::unique_lock one_import(import_mutex_);
            auto r = import_sync_credentials(job.body, state_.database());
            std::string().swap(job.body);
            // What reading a large body cost goes back to the system, not just to the
            // allocator of this worker's arena.
            if (large) core::give_back_free_memory();
            one_import.unlock();
            std::string text;
            if (auto* n = std::get_if<ImportCounts>(&r)) {
                std::string message = "已接收 " + std::to_string(n->received) + " 条，新增 " + std::to_string(n->added) +
                                      " 条、更新 " + std::to_string(n->updated) + " 条";
                if (!n->copy_failure.empty()) message += "；" + n->copy_failure + "（客户已保存）";
                text = http_response(
                    200, json{{"code", 0}, {"message", message}, {"added", n->added}, {"updated", n->updated}});
            } else if (auto* refused = std::get_if<BodyRefused>(&r)) {
                text = http_response(400, import_refusal_reply(400, refused->message));
            } else {
                text = http_response(500, failure_reply(std::get<std::string>(r)));
            }
            response = std::make_shared<const std::string>(std::move(text));
        } else {
            ExportCopy made = export_reply(job.asked);
            response = std::move(made.response);
            copy = made.number;
        }
        // Sending is most of what a request costs; the worker sends what the socket takes
        // now and, when that is all of it, shuts our side, so replies go out on every
        // worker at once; the loop sends the rest when the peer has room. The loop does not
        // touch a connection while a worker has it.
        std::size_t sent = 0;
        bool gone = !send_what_fits(job.fd, *response, sent), shut = false;
        if (!gone && sent == response->size() && options_.drain_limit_ms > 0)
            shut = ::shutdown(job.fd, SHUT_WR) == 0;
        {
            std::lock_guard<std::mutex> g(mutex_);
            done_.push_back(Done{job.fd, job.id, std::move(response), sent, gone, shut, copy});
        }
        wake();
    }
}

}  // namespace quorin::lan_sync
