/*
 * Starts threads, runs posted jobs one after another on a dedicated thread, and runs each spawned
 * task on a detached thread of its own. Spawned tasks go through start_thread, where a settable
 * hook can refuse the start; the executor creates its thread directly. An exception leaving a job
 * or task is caught and logged, since one escaping a thread's function would end the process. A
 * counter raised before each spawn and lowered when the task ends or cannot start is what
 * wait_idle waits on.
 */
#include "core/runtime.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>

#include "core/log.hpp"

namespace quorin::core {

namespace {
std::mutex& refusal_mutex() {
    static std::mutex m;
    return m;
}
std::function<bool()>& refusal() {
    static std::function<bool()> f;
    return f;
}
}  // namespace

std::thread start_thread(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(refusal_mutex());
        // The hook runs with the mutex held, so it must not start a thread through here or replace
        // itself: either would lock the same mutex again.
        if (refusal() && refusal()()) throw std::system_error(EAGAIN, std::generic_category(), "start_thread");
    }
    return std::thread(std::move(fn));
}

void set_thread_start_refusal(std::function<bool()> refuse) {
    std::lock_guard<std::mutex> g(refusal_mutex());
    refusal() = std::move(refuse);
}

std::string could_not_start_text(std::string_view what, const std::exception& ex) {
    if (auto* sys = dynamic_cast<const std::system_error*>(&ex)) {
        const int code = sys->code().value();
        if (code == EAGAIN || code == ENOMEM)
            return std::string(what) + "未能开始：系统资源不足（" + std::generic_category().message(code) + "）";
        return std::string(what) + "未能开始（" + sys->code().message() + "）";
    }
    // bad_alloc carries no error code, so ENOMEM's message is used.
    if (dynamic_cast<const std::bad_alloc*>(&ex))
        return std::string(what) + "未能开始：系统资源不足（" + std::generic_category().message(ENOMEM) + "）";
    return std::string(what) + "未能开始（" + ex.what() + "）";
}

// The thread starts running loop() at once. It is the last member declared, so the mutex,
// condition, queue and flag are already built.
ThreadExecutor::ThreadExecutor() : thread_([this] { loop(); }) {}

ThreadExecutor::~ThreadExecutor() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ThreadExecutor::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void ThreadExecutor::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: it returns once the queue is empty too, so
            // jobs already posted still run.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lock is released by now, so a job may itself post another.
        try {
            job();
        } catch (const std::exception& e) {
            log_line("app", e.what());
        } catch (...) {
            log_line("app", "unknown failure on the main executor");
        }
    }
}

AsyncRuntime::~AsyncRuntime() { wait_idle(); }

void AsyncRuntime::spawn(std::function<void()> task) {
    running_.fetch_add(1);
    auto finished = [this] {
        // Lowering the count and notifying under the lock keeps a waiter, which may be the
        // destructor, from returning before notify_all is done.
        std::lock_guard<std::mutex> g(mutex_);
        running_.fetch_sub(1);
        cv_.notify_all();
    };
    std::thread worker;
    try {
        worker = start_thread([task = std::move(task), finished]() mutable {
            try {
                task();
            } catch (const std::exception& e) {
                log_line("app", e.what());
            } catch (...) {
                log_line("app", "unknown failure in a task");
            }
            finished();
        });
    } catch (...) {
        finished();  // no thread: nothing will run, and waiters must not wait for it
        throw;
    }
    worker.detach();
}

void AsyncRuntime::wait_idle() {
    std::unique_lock<std::mutex> lk(mutex_);
    cv_.wait(lk, [&] { return running_.load() == 0; });
}

void give_back_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace quorin::core
