#include "core/readers.hpp"

#include <malloc.h>

#include <chrono>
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
    return int(long_.size() + short_.size());
}

void ReaderPool::submit(std::string what, std::function<void()> read, std::function<void(std::string)> refuse,
                        bool short_read, std::function<bool()> gone) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (stopping_) {
        lk.unlock();
        refuse(what + "未能开始：程序正在退出");
        return;
    }
    std::deque<Job>& lane = short_read ? short_ : long_;
    if (lane.size() >= std::size_t(kMaxQueued)) {
        // Reads whose askers left make room first; they would be dropped unrun anyway.
        std::deque<Job> kept, left;
        for (auto& job : lane) (job.gone && job.gone() ? left : kept).push_back(std::move(job));
        lane.swap(kept);
        if (lane.size() >= std::size_t(kMaxQueued)) {
            lk.unlock();
            for (auto& job : left) job.refuse(job.what + "未能开始：请求方已断开");
            refuse(what + "未能开始：等待中的读取已有 " + std::to_string(kMaxQueued) + " 个，请稍后再试");
            return;
        }
        lk.unlock();
        for (auto& job : left) job.refuse(job.what + "未能开始：请求方已断开");
        lk.lock();
        if (stopping_) {
            lk.unlock();
            refuse(what + "未能开始：程序正在退出");
            return;
        }
    }
    (short_read ? short_ : long_).push_back(Job{std::move(what), std::move(read), std::move(refuse), std::move(gone)});
    work_.notify_all();
    // A reader is started only when none is free for what waits, up to the pool's size: a
    // short read's own reader first, then the readers of any read.
    if (short_read && shorts_ < kShortReaders && start_seat(true, lk)) return;
    const int for_general = int(long_.size() + short_.size()) - idle_short_;
    if (idle_general_ >= for_general || general_ >= size_) return;
    start_seat(false, lk);
}

// Starts a reader; false when none could be started. When no reader at all runs then,
// every queued read is answered at once: nobody would ever run it.
bool ReaderPool::start_seat(bool short_only, std::unique_lock<std::mutex>& lk) {
    Seat& seat = seats_.emplace_back();
    seat.pool = this;
    seat.short_only = short_only;
    try {
        seat.thread = start_thread([this, &seat] { loop(seat); });
    } catch (const std::exception& ex) {
        seats_.pop_back();
        log_line("app", std::string("a reader could not be started: ") + ex.what());
        if (!seats_.empty()) return false;  // the readers there are take it in its turn
        std::deque<Job> refused;
        refused.swap(long_);
        for (auto& job : short_) refused.push_back(std::move(job));
        short_.clear();
        lk.unlock();
        for (auto& job : refused) job.refuse(could_not_start_text(job.what, ex));
        lk.lock();
        return false;
    }
    ++(short_only ? shorts_ : general_);
    return true;
}

bool ReaderPool::has_work(const Seat& seat) const { return !short_.empty() || (!seat.short_only && !long_.empty()); }

void ReaderPool::loop(Seat& seat) {
    current_seat = &seat;
    int& idle = seat.short_only ? idle_short_ : idle_general_;
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        ++idle;
        work_.wait(lk, [&] { return stopping_ || has_work(seat); });
        --idle;
        if (stopping_) break;
        // short reads first: each takes a moment, and the view that asked waits on it
        std::deque<Job>& lane = short_.empty() ? long_ : short_;
        Job job = std::move(lane.front());
        lane.pop_front();
        // While the log is emptied, a new read waits for it (never long: the gate opens
        // when the wait has been long enough, emptied or not).
        gate_changed_.wait(lk, [&] { return !gate_ || stopping_; });
        ++running_;
        lk.unlock();
        if (job.gone && job.gone()) {
            job.refuse(job.what + "未能开始：请求方已断开");
            lk.lock();
            --running_;
            gate_changed_.notify_all();
            continue;
        }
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
    {
        std::lock_guard<std::mutex> g(mutex_);
        --running_;
    }
    gate_changed_.notify_all();
    if (!stopping_) checkpoint();
    // A large reply's sums and text were freed in this reader's arena, where the allocator
    // would keep them for the next read: given back, the program's size follows its reads
    // in flight, not the largest read it ever served.
    ::malloc_trim(0);
}

// Writers add to the log and the checkpoint at their commit copies back only what no
// reader still needs; with reads overlapping, no commit ever finds it all copied, and the
// log only grows. A read that ends may have been the last to need some of it: what it
// freed is copied back now (never waiting for anyone); a log grown past the limit is
// emptied when no reader happens to read from it, and one grown past the gate is emptied
// by holding new reads back for a moment (empty_log).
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
    if (rc != SQLITE_OK || log < 0) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(db_.file() + "-wal", ec);
    if (ec || std::int64_t(size) <= kWalSizeLimit) return;
    // Grown past the gate whatever the readers hold: emptied with none on it.
    if (std::int64_t(size) > kWalGateSize) return empty_log();
    if (copied != log) return;
    // Busy (a writer, or a reader still on the log) is no failure: a later read tries again.
    sqlite3_wal_checkpoint_v2(checkpointer_->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// The log has grown past the gate: new reads wait while the running ones end, then the log
// is copied back and truncated with no reader on it. The checkpointer waits briefly for a
// writer's commit; a read that runs longer than the gate's wait leaves the log for the
// next try. The program's writes wait for it too, for as long as the copy back takes.
void ReaderPool::empty_log() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (gate_ || stopping_) return;
    gate_ = true;
    const bool alone = gate_changed_.wait_for(lk, std::chrono::milliseconds(kWalGateWaitMs),
                                              [&] { return running_ == 0 || stopping_.load(); });
    lk.unlock();
    if (alone && !stopping_) {
        // The program's writes wait the moment it takes (they take the same lock), so a
        // stream of them cannot keep the checkpoint from the log; another connection's
        // write (the copier's mark, the phone's import) is waited for up to half a second.
        auto writer = lock_db(db_);
        if (writer) {
            sqlite3_busy_timeout(checkpointer_->raw(), 500);
            sqlite3_wal_checkpoint_v2(checkpointer_->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_busy_timeout(checkpointer_->raw(), 0);
        }
    }
    lk.lock();
    gate_ = false;
    lk.unlock();
    gate_changed_.notify_all();
}

void ReaderPool::stop() {
    std::deque<Job> refused;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        gate_changed_.notify_all();
        refused.swap(long_);
        for (auto& job : short_) refused.push_back(std::move(job));
        short_.clear();
        for (auto& seat : seats_)
            if (seat.reading) sqlite3_interrupt(seat.reading);
    }
    work_.notify_all();
    for (auto& job : refused) job.refuse(job.what + "未能开始：程序正在退出");
    for (auto& seat : seats_)
        if (seat.thread.joinable()) seat.thread.join();
    std::lock_guard<std::mutex> g(checkpoint_mutex_);
    checkpointer_.reset();
}

bool reading_stopped() {
    auto* seat = static_cast<ReaderPool::Seat*>(current_seat);
    return seat && seat->pool->stopping_.load();
}

namespace detail {
Connection* pooled_reader_connection(Db& db) {
    auto* seat = static_cast<ReaderPool::Seat*>(current_seat);
    if (!seat || &seat->pool->db_ != &db) return nullptr;
    return seat->pool->connection_of(*seat);
}
}  // namespace detail

}  // namespace quorin::core
