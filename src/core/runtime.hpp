// Where work runs: the main executor (synchronous commands, one at a time in arrival
// order) and the async runtime (asynchronous commands and long-lived loops).
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quorin::core {

// Starts a thread running `fn`: every thread the program starts for a task (the async
// runtime's, the readers', the workbook copier's) is started here. Throws std::system_error
// when the system gives no thread (out of threads or memory), as std::thread does.
std::thread start_thread(std::function<void()> fn);
// For tests: while set, `refuse()` is asked before each start, and a true answer refuses
// it as the system would (EAGAIN). An empty function ends it.
void set_thread_start_refusal(std::function<bool()> refuse);

// What the user reads when `what` could not start because the system gave no thread or
// memory for it: "{what}未能开始：系统资源不足（Resource temporarily unavailable）"; another
// failure is named by its own text.
std::string could_not_start_text(std::string_view what, const std::exception& ex);

class Executor {
public:
    virtual ~Executor() = default;
    // Queues `job`; jobs run one at a time in the order they were posted.
    virtual void post(std::function<void()> job) = 0;
};

// A dedicated thread working through a FIFO queue (the main executor under --serve).
class ThreadExecutor final : public Executor {
public:
    ThreadExecutor();
    ~ThreadExecutor() override;  // finishes queued jobs, then joins
    void post(std::function<void()> job) override;
    bool on_executor_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs each task on a thread of its own: crawls wait on locks and sleep between requests,
// so a fixed pool could starve. Nothing bounds how many run at once: each asynchronous
// call and each answer handed over (AnswerLater) holds a thread until it ends, and a
// thread that cannot be started throws from spawn for the caller to report.
class AsyncRuntime {
public:
    AsyncRuntime() = default;
    ~AsyncRuntime();  // waits for running tasks
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;
    void spawn(std::function<void()> task);
    void wait_idle();  // blocks until no task runs (tests)
    int running() const { return running_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> running_{0};
};

// Hands the heap's free memory back to the system. Many freed blocks of a few kilobytes
// to a few megabytes (request heads, replies, a workbook's strings) otherwise stay with
// the allocator for good, spread over the threads' arenas. It walks every arena: call it
// after much was freed, not after every small free.
void give_back_free_memory();

}  // namespace quorin::core
