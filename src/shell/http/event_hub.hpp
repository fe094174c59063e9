// Fan-out of back-end events to the page's event streams. emit() never blocks on a
// reader: each subscriber has its own queue.
#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorin::shell_http {

class EventHub {
public:
    struct Subscriber {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> queue;  // ready-to-send "data: ...\n\n" frames
        bool closed = false;
    };
    using SubscriberPtr = std::shared_ptr<Subscriber>;

    SubscriberPtr subscribe();
    void unsubscribe(const SubscriberPtr& s);
    // Queues one frame for every subscriber.
    void publish(const std::string& frame);
    // Wakes and closes every subscriber (shutdown).
    void close_all();
    // Waits up to `ms` for a frame; nullopt on time-out or when closed (check `closed`).
    static std::optional<std::string> next(const SubscriberPtr& s, int ms);

private:
    std::mutex mutex_;
    std::set<SubscriberPtr> subs_;
};

}  // namespace quorin::shell_http
