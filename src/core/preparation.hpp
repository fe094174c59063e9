// What the store needs before the views can read it (new indexes, retired ones dropped),
// prepared after the front door has opened, on a task of its own: the page is told how
// far it is, the calls that need the store wait for it, and a stop interrupts the step
// in progress (SQLite rolls it back; the next start does it again).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

struct sqlite3;

namespace quorin::core {

// The event that carries status() to the page as it changes.
inline constexpr const char* kPreparationEvent = "store-preparation";
// The page's word while the store is prepared.
inline constexpr const char* kPreparingText = "正在升级本地数据…";
// A call that waited for the preparation when the program stops.
inline constexpr const char* kPreparationStoppedText = "程序正在退出，本地数据的升级将在下次启动时继续";

struct PreparationOptions {
    // The bytes free for the data folder's files; none when it cannot be told (the step
    // then goes ahead). Tests give a small disk here.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Tests: called now and then while a step's own statement runs (not while its needs are
    // estimated), on the preparing thread.
    std::function<void()> inside_step;
};

// A step a subsystem adds to the preparation (core knows no subsystem): what the store
// needs of it is looked at with the schema, and it runs on the preparing connection.
struct PreparationTask {
    std::string label;  // Chinese, for the page
    // Whether this store still needs the task.
    std::function<bool(Connection&)> needed;
    // Roughly the bytes the task writes into the file: its share of the progress and the
    // free space it asks for.
    std::function<std::uint64_t(Connection&)> bytes;
    // Does the task in one transaction of its own, calling `going` with its fraction done
    // (0 to 1) now and then; `going` answers false once a stop is asked for, and the task
    // then rolls back and answers false. Throws DbError on a failure (rolled back too).
    std::function<bool(Connection&, const std::function<bool(double)>& going)> run;
};

// One preparation per program start.
class StorePreparation {
public:
    enum class Phase { Preparing, Ready, WaitingForSpace, Failed };
    using Report = std::function<void(const json& status)>;

    explicit StorePreparation(std::filesystem::path db_file, PreparationOptions options = {});
    ~StorePreparation();  // stops
    StorePreparation(const StorePreparation&) = delete;
    StorePreparation& operator=(const StorePreparation&) = delete;

    // Reads from `conn` which steps the store still needs (a look at its schema). None:
    // the store is ready at once, on this thread. Otherwise they run on a thread of their
    // own, on a connection of their own; `report` is given the status as it changes.
    // Throws what start_thread throws; the store then stays as it is and counts as ready.
    void start(Connection& conn, Report report) {
        plan(conn, std::move(report));
        launch();
    }
    // start() in two halves: the look at the schema, with the caller holding the store's
    // lock; then the thread, or the end at once with the hooks waiting for it run, which
    // may take that lock themselves.
    void plan(Connection& conn, Report report);
    void launch();
    // Before plan(): a step of a subsystem's, run after the indexes.
    void add_task(PreparationTask task) { tasks_.push_back(std::move(task)); }
    // The store cannot be looked at (its connection is lost): it is used as it is.
    void skip() { finish(false); }
    // Interrupts the step in progress and waits for the thread (a rollback takes
    // milliseconds); calls still waiting are refused with kPreparationStoppedText. Idempotent.
    void stop();

    // Whether the calls that need the store may run: the preparation ended, however it
    // ended (a step waiting for space or failed leaves a store that still answers).
    bool settled() const { return settled_.load(); }
    // Whether a stop was asked for.
    bool stopping() const { return stopping_.load(); }
    Phase phase() const;
    // {"phase": "preparing"|"ready"|"waiting-space"|"failed", "step", "steps", "percent",
    //  "text", "needBytes"}
    json status() const;
    // "正在升级本地数据…（第 i/n 步，p%）".
    std::string progress_text() const;

    // While the preparation runs: keeps `go` to be run once it has ended (on its thread),
    // or `refuse` with the stop's text at a stop, and answers true. Once it has ended: false.
    bool hold(std::function<void()> go, std::function<void(std::string)> refuse);
    // Runs `fn` once the preparation has ended, never after a stop (at once when it has).
    void when_settled(std::function<void()> fn);
    // Tests: blocks until the preparation has ended or stopped, and what its end brings (the
    // last status reported, the hooks, the calls that waited) is done.
    void wait_settled();

private:
    struct Step {
        enum class Kind { DropRetired, CreateIndex, Task } kind;
        std::string sql;
        std::string label;      // Chinese, for the page
        std::size_t index = 0;  // into kSalesIndexes for CreateIndex, into tasks_ for Task
        double weight = 1;
    };
    void run();
    bool run_step(Connection& conn, const Step& step);
    std::optional<std::string> short_of_space(Connection& conn, const Step& step);
    void finish(bool stopped);
    void publish();
    void publish_now_and_then();
    json status_locked() const;
    static int on_progress(void* self);
    static int on_busy(void* self, int count);

    std::filesystem::path db_file_;
    PreparationOptions options_;
    Report report_;
    std::vector<Step> steps_;
    std::vector<PreparationTask> tasks_;
    double step_fraction_ = 0;  // of the step in progress, for a task that tells it
    std::chrono::steady_clock::time_point last_publish_{};

    mutable std::mutex mutex_;
    std::condition_variable settled_cv_;
    Phase phase_ = Phase::Preparing;
    std::size_t step_ = 0;  // the step in progress, from 0
    double done_weight_ = 0;
    std::string text_;
    std::uint64_t need_bytes_ = 0;
    sqlite3* preparing_ = nullptr;  // the preparing connection while open
    std::vector<std::pair<std::function<void()>, std::function<void(std::string)>>> held_;
    std::vector<std::function<void()>> after_;
    std::atomic<bool> settled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> in_statement_{false};  // a step's own statement runs
    bool ended_ = false;     // settled or stopped
    bool finished_ = false;  // and all that the end brings done
    std::thread thread_;
};

// Whether `command` reads or writes the store, and so waits while it is being prepared.
// The account's, the desktop's, the updater's and the phone link's commands do not.
bool needs_prepared_store(std::string_view command);

// The size an index of `index` over its table's rows will take, roughly and rather more than
// less: its rows counted by the highest row id, its entries' size from a sample of rows.
std::uint64_t estimate_index_bytes(Connection& conn, std::size_t index);

}  // namespace quorin::core
