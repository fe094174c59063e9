// The one-crawl-at-a-time lock. A period crawl started by its command, and an automatic
// crawl around both of its period crawls, hold it for the whole run; the sign-in test, the
// single-account crawl and the prefetch never take it. A crawl that finds it held waits
// (it is never refused), and waiters are let in one at a time in the order they came, so
// a crawl asked for early is never overtaken by one asked for later.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorin::crawl {

class CrawlLock {
public:
    void lock();
    void unlock();
    // How many crawls hold it or wait for it, and whether there is any.
    std::uint64_t queued() const;
    bool busy() const { return queued() != 0; }

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// Holds the lock for its scope, so every way out of a run (a reply, an error, an
// exception) lets the next crawl in.
class CrawlLockGuard {
public:
    explicit CrawlLockGuard(CrawlLock& lock) : lock_(lock) { lock_.lock(); }
    ~CrawlLockGuard() { lock_.unlock(); }
    CrawlLockGuard(const CrawlLockGuard&) = delete;
    CrawlLockGuard& operator=(const CrawlLockGuard&) = delete;

private:
    CrawlLock& lock_;
};

// The process-wide lock: made on first use and never destroyed, so a crawl still running
// when the program ends never meets a destroyed lock.
CrawlLock& crawl_lock();

}  // namespace quorin::crawl
