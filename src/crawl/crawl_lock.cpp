#include "crawl/crawl_lock.hpp"

namespace quorin::crawl {

void CrawlLock::lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lk, [&] { return serving_ == ticket; });
}

void CrawlLock::unlock() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        ++serving_;
    }
    // Every waiter wakes and checks its ticket; only the next one in line goes on.
    turn_.notify_all();
}

std::uint64_t CrawlLock::queued() const {
    std::lock_guard<std::mutex> g(mutex_);
    return next_ticket_ - serving_;
}

CrawlLock& crawl_lock() {
    static CrawlLock* lock = new CrawlLock();
    return *lock;
}

}  // namespace quorin::crawl
