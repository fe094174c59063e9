/*
 * Copies each published frame into every subscriber's own queue, which next() empties in order.
 * Locks nest hub first, then subscriber; next() takes only the subscriber's and releases it while
 * waiting, so publish() can get in.
 */
#include "shell/http/event_hub.hpp"

#include <chrono>

namespace quorin::shell_http {

EventHub::SubscriberPtr EventHub::subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard<std::mutex> g(mutex_);
    subs_.insert(s);
    return s;
}

void EventHub::unsubscribe(const SubscriberPtr& s) {
    std::lock_guard<std::mutex> g(mutex_);
    subs_.erase(s);
}

void EventHub::publish(const std::string& frame) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& s : subs_) {
        {
            std::lock_guard<std::mutex> sg(s->mutex);
            // A reader that stopped reading does not hold the program hostage: its oldest
            // frames go once it lags far behind.
            if (s->queue.size() > 10000) s->queue.pop_front();
            // The size was tested before this push, so a queue levels off at 10001 frames.
            s->queue.push_back(frame);
        }
        s->cv.notify_one();
    }
}

void EventHub::close_all() {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& s : subs_) {
        {
            std::lock_guard<std::mutex> sg(s->mutex);
            // Set under the reader's mutex, or a reader between its check and its sleep would miss
            // the wake.
            s->closed = true;
        }
        s->cv.notify_all();
    }
}

std::optional<std::string> EventHub::next(const SubscriberPtr& s, int ms) {
    std::unique_lock<std::mutex> lk(s->mutex);
    s->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s->closed || !s->queue.empty(); });
    // Tests the queue, not `closed`: frames queued before closing are still handed out.
    if (s->queue.empty()) return std::nullopt;
    std::string f = std::move(s->queue.front());
    s->queue.pop_front();
    return f;
}

}  // namespace quorin::shell_http
