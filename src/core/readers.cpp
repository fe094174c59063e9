#include "core/readers.hpp"

#include <exception>
#include <filesystem>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace quorin::core {

namespace {
// The seat of the reader running on this thread, if it is one.
thread_local void* current_seat = nullptr;
}  // namespace

ReaderPool::ReaderPool(Db& db, int readers) : db_(db), size_(readers < 1 ? 1 : readers) {}

ReaderPool::~ReaderPool() { stop(); }

int ReaderPool::threads() const {
    std::lock_guard<std::mutex> g(mutex_);
    return int(seats_.size());
}

int ReaderPool::queued() const {
    std::lock_guard<std::mutex> g(mutex_);
    return int(queue_.size());
}

void ReaderPool::submit(std::string what, std::function<void()> read, std::function<void(std::string)> refuse) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (stopping_) {
        lk.unlock();
        refuse(what + "未能开始：程序正在退出");
        return;
    }
    queue_.push_back(Job{std::move(what), std::move(read), std::move(refuse)});
    // A reader is started only when none is free for this read, up to the pool's size.
    if (idle_ >= int(queue_.size()) || int(seats_.size()) >= size_) {
        work_.notify_one();
        return;
    }
    Seat& seat = seats_.emplace_back();
    seat.pool = this;
    try {
        seat.thread = start_thread([this, &seat] { loop(seat); });
    } catch (const std::exception& ex) {
        seats_.pop_back();
        log_line("app", std::string("a reader could not be started: ") + ex.what());
        if (!seats_.empty()) {
            work_.notify_one();  // the readers there are take it in its turn
            return;
        }
        // Nobody would ever run what waits: every queued read is answered now.
        std::deque<Job> refused;
        refused.swap(queue_);
        lk.unlock();
        for (auto& job : refused) job.refuse(could_not_start_text(job.what, ex));
    }
}

void ReaderPool::loop(Seat& seat) {
    current_seat = &seat;
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            job.read();
        } catch (const std::exception& e) {
            log_line("app", e.what());
        } catch (...) {
            log_line("app", "unknown failure in a read");
        }
        job = Job{};  // the reply's buffers go before the next read
        after_read(seat);
        lk.lock();
    }
    seat.reading = nullptr;
    lk.unlock();
    seat.conn.reset();
    current_seat = nullptr;
}

int ReaderPool::stop_requested(void* pool) { return static_cast<ReaderPool*>(pool)->stopping_.load() ? 1 : 0; }

Connection* ReaderPool::connection_of(Seat& seat) {
    if (db_.file().empty() || db_.poisoned()) return nullptr;
    if (!seat.conn) {
        try {
            seat.conn.emplace(Connection::open_read_only(db_.file()));
            seat.conn->share_state(db_.state());
        } catch (const DbError& e) {
            log_line("app", std::string("database: a reader could not be opened: ") + e.what());
            return nullptr;
        }
        // A stop ends a long read at its next steps, also one that began after the stop's
        // interruption.
        sqlite3_progress_handler(seat.conn->raw(), 1000, &ReaderPool::stop_requested, this);
    }
    std::lock_guard<std::mutex> g(mutex_);
    seat.reading = seat.conn->raw();
    return &*seat.conn;
}

void ReaderPool::after_read(Seat& seat) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        seat.reading = nullptr;
    }
    if (seat.conn) {
        // A read never keeps its moment past its reply: an open read transaction would hold
        // the log's frames from every checkpoint.
        if (!sqlite3_get_autocommit(seat.conn->raw()))
            sqlite3_exec(seat.conn->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        // A read the system failed stays with the connection's file (see Connection::fail):
        // the next read gets a fresh one, so a later failure is judged by its own.
        int failed = 0;
        sqlite3_file_control(seat.conn->raw(), "main", SQLITE_FCNTL_LAST_ERRNO, &failed);
        if (failed != 0) seat.conn.reset();
    }
    if (!stopping_) checkpoint();
}

// Writers add to the log and the checkpoint at their commit copies back only what no
// reader still needs; with reads overlapping, no commit ever finds it all copied, and the
// log only grows. A read that ends may have been the last to need some of it: what it
// freed is copied back now (never waiting for anyone), and a log grown past the limit is
// emptied once no reader reads from it.
void ReaderPool::checkpoint() {
    if (db_.file().empty()) return;
    std::unique_lock<std::mutex> lk(checkpoint_mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return;  // another reader is at it
    try {
        if (!checkpointer_) {
            checkpointer_.emplace(Connection::open(db_.file()));
            sqlite3_busy_timeout(checkpointer_->raw(), 0);  // never wait: the next read tries again
            checkpointer_->exec("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit));
            // A connection finds the file in write-ahead-log mode at its first read;
            // until then it has no log to checkpoint.
            checkpointer_->exec("PRAGMA schema_version");
        }
    } catch (const DbError& e) {
        checkpointer_.reset();
        log_line("app", std::string("database: the log could not be checked: ") + e.what());
        return;
    }
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(checkpointer_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc != SQLITE_OK || log < 0 || copied != log) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(db_.file() + "-wal", ec);
    if (ec || std::int64_t(size) <= kWalSizeLimit) return;
    // Busy (a writer, or a reader still on the log) is no failure: a later read tries again.
    sqlite3_wal_checkpoint_v2(checkpointer_->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void ReaderPool::stop() {
    std::deque<Job> refused;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        refused.swap(queue_);
        for (auto& seat : seats_)
            if (seat.reading) sqlite3_interrupt(seat.reading);
    }
    work_.notify_all();
    for (auto& job : refused) job.refuse(job.what + "未能完成：程序正在退出");
    for (auto& seat : seats_)
        if (seat.thread.joinable()) seat.thread.join();
    std::lock_guard<std::mutex> g(checkpoint_mutex_);
    checkpointer_.reset();
}

namespace detail {
Connection* pooled_reader_connection(Db& db) {
    auto* seat = static_cast<ReaderPool::Seat*>(current_seat);
    if (!seat || &seat->pool->db_ != &db) return nullptr;
    return seat->pool->connection_of(*seat);
}
}  // namespace detail

}  // namespace quorin::core
