// The readers: a small fixed pool of threads that run the commands which only read (a
// view's months of rows) beside the main executor, in the order they were asked. Each
// reader keeps its read-only connection between reads, so memory and threads grow with
// the pool, not with the reads asked; the reads beyond the pool wait their turn.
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

// The write-ahead log is cut back to this size whenever it is emptied; while reads go on
// it is emptied as soon as no reader still needs what it holds.
inline constexpr std::int64_t kWalSizeLimit = std::int64_t(16) << 20;

class ReaderPool {
public:
    static constexpr int kReaders = 3;
    explicit ReaderPool(Db& db, int readers = kReaders);
    ~ReaderPool();  // stop()
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // Queues `read` behind the reads asked before it. A read that will never run is
    // answered through `refuse` with the user's text instead: no reader runs and none could
    // be started ("{what}未能开始：系统资源不足（…）"), or the pool stopped first.
    void submit(std::string what, std::function<void()> read, std::function<void(std::string)> refuse);

    // At a stop, before the last connection checkpoints: refuses the reads still queued,
    // interrupts the running ones, waits for every reader and closes its connection.
    void stop();

    int threads() const;  // readers started
    int queued() const;   // reads waiting for a reader

private:
    struct Job {
        std::string what;
        std::function<void()> read;
        std::function<void(std::string)> refuse;
    };
    struct Seat {
        ReaderPool* pool = nullptr;
        std::thread thread;
        std::optional<Connection> conn;  // used and closed by its reader only
        sqlite3* reading = nullptr;      // the connection while a read runs (for stop)
    };
    friend Connection* detail::pooled_reader_connection(Db& db);

    void loop(Seat& seat);
    Connection* connection_of(Seat& seat);
    void after_read(Seat& seat);
    void checkpoint();
    static int stop_requested(void* pool);

    Db& db_;
    const int size_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> queue_;
    std::list<Seat> seats_;
    int idle_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex checkpoint_mutex_;
    std::optional<Connection> checkpointer_;  // read-write, only for checkpoints
};

}  // namespace quorin::core
