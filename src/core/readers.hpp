// The readers: a small fixed pool of threads that run the commands which only read (a
// view's months of rows) beside the main executor, in the order they were asked. Each
// reader keeps its read-only connection between reads, so memory and threads grow with
// the pool, not with the reads asked; the reads beyond the pool wait their turn, up to
// kMaxQueued of them. A short read (one dealer, a few months) has a lane of its own and a
// reader that takes nothing else, so it never waits behind a queue of year-long reads; a
// read whose asker has gone is dropped before it runs.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/db.hpp"

namespace quorin::core {

// The write-ahead log's limit. After each read, what no reader still needs is copied back
// into the file; once the log has grown past this size it is emptied (truncated) as soon as
// no reader reads from it, and it is cut back to this size whenever it is emptied.
inline constexpr std::int64_t kWalSizeLimit = std::int64_t(16) << 20;
// Past this size the log is emptied with no reader on it: new reads wait (kWalGateWait at
// most) for the running ones to end, the log is truncated, and they go on. Reads that always
// overlap would otherwise each keep a part of it, and it would only grow.
inline constexpr std::int64_t kWalGateSize = std::int64_t(32) << 20;
inline constexpr int kWalGateWaitMs = 2000;

// On a reader: whether its pool is stopping, for a body's long loop outside SQLite (writing a
// large reply) to end at once; false on any other thread.
bool reading_stopped();

class ReaderPool {
public:
    static constexpr int kReaders = 3;        // readers of any read
    static constexpr int kShortReaders = 1;   // readers of short reads only, beside them
    static constexpr int kMaxQueued = 64;     // reads waiting in each lane
    explicit ReaderPool(Db& db, int readers = kReaders);
    ~ReaderPool();  // stop()
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // Queues `read` behind the reads of its lane asked before it. A read that will never run
    // is answered through `refuse` with the user's text instead, always "{what}未能开始：…":
    // no reader runs and none could be started, its lane is full, the pool stopped first, or
    // `gone` said, when a reader came to it, that nobody waits for its answer any more.
    void submit(std::string what, std::function<void()> read, std::function<void(std::string)> refuse,
                bool short_read = false, std::function<bool()> gone = {});

    // At a stop, before the last connection checkpoints: refuses the reads still queued,
    // interrupts the running ones, waits for every reader and closes its connection.
    void stop();

    int threads() const;  // readers started, of both kinds
    int queued() const;   // reads waiting for a reader, in both lanes

private:
    struct Job {
        std::string what;
        std::function<void()> read;
        std::function<void(std::string)> refuse;
        std::function<bool()> gone;
    };
    struct Seat {
        ReaderPool* pool = nullptr;
        std::thread thread;
        std::optional<Connection> conn;  // used and closed by its reader only
        sqlite3* reading = nullptr;      // the connection while a read runs (for stop)
        bool short_only = false;
    };
    friend Connection* detail::pooled_reader_connection(Db& db);
    friend bool reading_stopped();

    void loop(Seat& seat);
    bool start_seat(bool short_only, std::unique_lock<std::mutex>& lk);
    bool has_work(const Seat& seat) const;
    Connection* connection_of(Seat& seat);
    void after_read(Seat& seat);
    void checkpoint();
    void empty_log();
    static int stop_requested(void* pool);

    Db& db_;
    const int size_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> long_, short_;  // the two lanes
    std::list<Seat> seats_;
    int general_ = 0, idle_general_ = 0, shorts_ = 0, idle_short_ = 0;
    int running_ = 0;       // reads running now
    bool gate_ = false;     // new reads wait: the log is being emptied
    std::condition_variable gate_changed_;
    std::atomic<bool> stopping_{false};
    std::mutex checkpoint_mutex_;
    std::optional<Connection> checkpointer_;  // read-write, only for checkpoints
};

}  // namespace quorin::core
