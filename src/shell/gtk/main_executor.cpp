#include "shell/gtk/main_executor.hpp"

#include <glib.h>

#include <exception>

#include "core/log.hpp"

namespace quorin::shell_gtk {

void GtkMainExecutor::post(std::function<void()> job) {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(job));
    schedule_locked();
}

void GtkMainExecutor::schedule_locked() {
    if (scheduled_ || queue_.empty()) return;
    scheduled_ = true;
    // g_idle_add is safe from any thread; the source runs on the default main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainExecutor::run_next, this, nullptr);
}

int GtkMainExecutor::run_next(void* p) {
    auto* self = static_cast<GtkMainExecutor*>(p);
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        self->scheduled_ = false;
        // Inside a nested loop of a running job: leave the queue alone; the job's end
        // schedules the next one.
        if (self->running_ || self->queue_.empty()) return G_SOURCE_REMOVE;
        job = std::move(self->queue_.front());
        self->queue_.pop_front();
    }
    self->running_ = true;
    try {
        job();
    } catch (const std::exception& e) {
        core::log_line("app", e.what());
    } catch (...) {
        core::log_line("app", "unknown failure in a main-thread job");
    }
    self->running_ = false;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->schedule_locked();
    return G_SOURCE_REMOVE;
}

}  // namespace quorin::shell_gtk
