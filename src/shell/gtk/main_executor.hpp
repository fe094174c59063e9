// Synchronous commands run on the GTK main thread, one at a time, in arrival order.
// A body may run a nested main loop (a file dialog does); the next job must still wait
// until the running one has returned, so jobs are started only from the outermost level.
#pragma once
#include <deque>
#include <functional>
#include <mutex>

#include "core/runtime.hpp"

namespace quorin::shell_gtk {

class GtkMainExecutor final : public core::Executor {
public:
    // Callable from any thread.
    void post(std::function<void()> job) override;

private:
    static int run_next(void* self);  // GSourceFunc
    void schedule_locked();
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool running_ = false;  // touched on the main thread only
};

}  // namespace quorin::shell_gtk
