// The LAN sync listener: one thread runs an epoll loop over the listener and every
// connection (reading, timing out, writing), and a small fixed pool of workers does the
// database work of the two guarded routes, so a slow client, a slow disk or a busy
// database never holds up the others and the number of threads never grows.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "lan_sync/state.hpp"

namespace quorin::lan_sync {

struct ServerOptions {
    std::string address = "0.0.0.0";
    int port = kLanSyncPort;
    // The head: from accept to its end; a phone sends it in one piece, so anything slower
    // is a stuck or hostile client holding a slot. A body: the longest it may stay silent;
    // one that does is cut short and answered so, never imported.
    int read_limit_ms = 15000;
    // A reply: the longest the peer may take nothing of it. A slow phone that keeps
    // reading gets the whole of a large export however long that takes; one that stops
    // is closed.
    int write_limit_ms = 15000;
    // After the reply, what the peer still sends is read and dropped for this long before
    // the connection closes: closing with unread bytes would reset the connection, and
    // the peer could lose the reply it has not read yet.
    int drain_limit_ms = 2000;
    // A port still held by a program that is stopping ("address in use") is tried again
    // every 100 ms for this long; 0: one attempt.
    int bind_retry_ms = 0;
    // Told the reason once, when the first attempt finds the port in use and retrying begins.
    std::function<void(const std::string&)> on_port_in_use;
    // Open connections at most; at the cap the oldest one that holds no judged request
    // (its head still coming, a body being dropped, or what follows a reply) makes room
    // for the newcomer; an import whose body is being read does not. 0: derived from the
    // process's open-file limit.
    std::size_t max_connections = 0;
    // Threads for the database work; 0: one per processor, between 2 and 8.
    int workers = 0;
    // The export copies held for readers together, with room for one more being made.
    // Every commit makes the next export a new copy while slow readers still hold older
    // ones; past this, the readers of outdated copies give way, the slowest first. The
    // rest of the 128 MB that exports may take is for copies still with a worker and for
    // the workers' own reading of the database.
    std::size_t export_memory = 96u << 20;
    // Import bodies being read or imported, together: each holds its announced length from
    // its head on until its reply; an import that would pass this is answered 503.
    std::size_t body_budget = 16u << 20;
    // The clock of the time limits above; the system's steady clock when none. Tests
    // set one to move time on by hand.
    const core::Clock* clock = nullptr;
};

class SyncServer {
public:
    SyncServer(LanSyncState& state, ServerOptions options);
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // Binds the listener (close-on-exec, non-blocking). The error's text when it fails.
    // While retrying a port in use, stop() ends the attempts.
    std::optional<std::string> bind();
    int port() const { return port_; }  // the bound port

    // Serves until stop() or an accept error that retrying cannot cure. Starts the
    // workers first; on return every connection is closed and the workers have ended.
    // The runtime's own failure (a worker that cannot be started) is thrown.
    void run();
    // From any thread; run() returns soon after.
    void stop();
    // The bytes import bodies hold of options.body_budget now; from any thread.
    std::size_t body_bytes_held() const { return body_held_.load(); }

private:
    struct Conn;
    struct SharedExport;
    // A reply this large is worth handing back to the system once nobody sends it.
    static constexpr std::size_t kLargeReply = 1 << 20;
    struct Job {
        int fd;
        std::uint64_t id;
        bool import;
        std::string body;
        std::chrono::steady_clock::time_point asked;  // when the request was complete
    };
    // An export reply and which copy it is: copies are numbered as they are made, from 1.
    struct ExportCopy {
        std::shared_ptr<const std::string> response;
        std::uint64_t number = 0;  // 0: no copy (a failure's reply)
    };
    struct Done {
        int fd;
        std::uint64_t id;
        std::shared_ptr<const std::string> response;
        std::size_t sent;  // bytes of it the worker already sent
        bool gone;         // the peer was gone when the worker sent
        bool shut;         // all of it went, and the worker shut our side
        std::uint64_t copy;  // ExportCopy::number of an export reply, else 0
    };

    void loop();
    void accept_ready();
    void admit(int fd);
    // Bodies that hold their place without sending give way, longest stalled first, told
    // their body did not arrive whole, while `full()` holds.
    void give_way_trickling(const std::function<bool()>& full);
    void on_readable(Conn& c);
    void request_complete(Conn& c);
    // The peer closed, or fell silent, before its body was all there.
    void body_ended(Conn& c);
    void head_complete(Conn& c, std::size_t head_end);
    void reply(Conn& c, std::string response);
    void reply(Conn& c, std::shared_ptr<const std::string> response, std::size_t already_sent = 0);
    void flush(Conn& c);
    void drain(Conn& c);
    void watch(Conn& c, std::uint32_t events);
    // `cut_off`: the reply is given up unfinished, and the peer told so by a reset.
    void close_conn(int fd, bool cut_off = false);
    void expire_deadlines();
    void take_finished();
    void worker();
    ExportCopy export_reply(std::chrono::steady_clock::time_point asked);
    // Keeps the export copies that connections hold within options_.export_memory.
    void shed_outdated_copies();
    void release_reply(Conn& c);
    void release_body(Conn& c);
    std::chrono::steady_clock::time_point timer_now() const;
    std::chrono::steady_clock::time_point after(int ms) const;
    // How much of its reply the system has sent on to the peer.
    static std::size_t taken_by_peer(const Conn& c);
    void wake();

    LanSyncState& state_;
    ServerOptions options_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;

    std::mutex mutex_;
    // One import is read and written at a time: each holds what it imports in memory
    // until it commits, and the writes wait for one another anyway.
    std::mutex import_mutex_;  // guards jobs_, done_, stopping_
    std::condition_variable jobs_cv_;
    std::deque<Job> jobs_;
    std::deque<Done> done_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::unique_ptr<SharedExport> export_;

    // Loop-thread only.
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
    // Connections whose peer is still sending a head, a body nobody keeps, or what
    // follows the reply, oldest first: the ones that give way at the cap.
    std::map<std::uint64_t, int> reading_;
    std::uint64_t next_id_ = 1;
    std::size_t cap_ = 0;
    bool accept_paused_ = false;
    bool accept_failed_ = false;
    std::chrono::steady_clock::time_point accept_resume_;
    std::chrono::steady_clock::time_point next_deadline_;
    std::uint64_t newest_copy_ = 0;        // the number of the newest export copy handed out
    std::size_t newest_copy_bytes_ = 0;
    std::atomic<std::size_t> body_held_{0};  // written by the loop thread only
};

// The connection cap for an open-file limit: room for the program's other files.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

}  // namespace quorin::lan_sync
