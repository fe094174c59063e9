/*
 * Brings the sales store up to date on a thread of its own: retired indexes are dropped, missing
 * ones built and extra tasks run, while calls that need the store can be held back. plan lists the
 * steps with weights, launch starts run, and run_step checks the disk space and carries out one
 * step at a time. finish takes effect once, whether the work ended or stop cut it short, and lets
 * the held calls go or refuses them. Progress and phase are shared under mutex_; the stop flag is
 * atomic because SQLite's callbacks read it in the middle of a statement. plan has to come before
 * launch, which treats an empty list as nothing to do.
 */
#include "core/preparation.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::core {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

std::string megabytes(std::uint64_t bytes) { return size_limit_text(bytes, SizeText::megabytes_up); }

std::int64_t pragma_int(Connection& conn, const char* sql) {
    // No row and a NULL both read as 0, which also covers max(rowid) of an empty table.
    Stmt st(conn, sql);
    return st.step() && !st.is_null(0) ? st.int64(0) : 0;
}

// The folder SQLite puts the sorter's temporary files in while it builds an index.
std::filesystem::path sqlite_temp_folder() {
    // The order follows SQLite's own search for a temporary folder on Unix; short_of_space would
    // otherwise charge the sorter's files to the wrong disk.
    for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v && ::access(v, W_OK | X_OK) == 0) return v;
    }
    for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp"})
        if (::access(dir, W_OK | X_OK) == 0) return dir;
    return ".";
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {}, sb {};
    // A path that cannot be examined counts as being on another file system.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

const char* phase_name(StorePreparation::Phase p) {
    switch (p) {
        case StorePreparation::Phase::Preparing: return "preparing";
        case StorePreparation::Phase::Ready: return "ready";
        case StorePreparation::Phase::WaitingForSpace: return "waiting-space";
        case StorePreparation::Phase::Failed: return "failed";
    }
    return "failed";
}

}  // namespace

// A command not ruled out here counts as needing the store, so a new one that never reads the
// database has to be added to the list.
bool needs_prepared_store(std::string_view command) {
    // Nothing of these reads the database: the program's server, files and dialogs, the
    // clipboard, the update feed, the phone link's own state.
    for (std::string_view prefix : {"auth_", "app_", "update_", "lan_sync_"})
        if (command.starts_with(prefix)) return false;
    return command != "import_parse_file";
}

// Multiplies the highest row id by the average entry size of up to 2000 sampled rows, so deleted
// rows make the answer larger. With 100000 rows and an average key of 30 bytes it is 100000 * (30
// + 17) * 1.25 + 65536 = 5940536 bytes.
std::uint64_t estimate_index_bytes(Connection& conn, std::size_t index) {
    const SalesIndex& ix = kSalesIndexes[index];
    const std::int64_t rows = pragma_int(conn, (std::string("SELECT max(rowid) FROM ") + ix.table).c_str());
    if (rows <= 0) return 0;
    std::string sum, cols = ix.columns;
    // Each column is wrapped in a function call below, so the list must hold plain column names
    // parted by commas. The last one has no comma after it: `comma` becomes the size and `start`
    // then passes it, which ends the loop.
    for (std::size_t start = 0; start <= cols.size();) {
        std::size_t comma = cols.find(',', start);
        if (comma == std::string::npos) comma = cols.size();
        std::string col(trim_ws(cols.substr(start, comma - start)));
        if (!sum.empty()) sum += " + ";
        // The cast makes length count bytes rather than characters, which matters for Chinese
        // text. Without coalesce one NULL column would make the whole sum NULL, and avg would skip
        // that row.
        sum += "length(CAST(coalesce(" + col + ", '') AS BLOB)) + 2";
        start = comma + 1;
    }
    Stmt st(conn, "SELECT avg(" + sum + ") FROM (SELECT " + cols + " FROM " + ix.table + " LIMIT 2000)");
    double key = st.step() && !st.is_null(0) ? st.number(0) : 0;
    // An entry holds its key, the row id and a record header, behind a cell pointer; pages
    // are not filled to the last byte and the interior pages come on top.
    const double entry = key + 9 + 8;
    return static_cast<std::uint64_t>(double(rows) * entry * 1.25) + 64 * 1024;
}

StorePreparation::StorePreparation(std::filesystem::path db_file, PreparationOptions options)
    : db_file_(std::move(db_file)), options_(std::move(options)) {}

// The thread uses this object's members, so it has to be joined before they are destroyed.
StorePreparation::~StorePreparation() { stop(); }

void StorePreparation::plan(Connection& conn, Report report) {
    report_ = std::move(report);
    double create_weight = 0;
    try {
        bool retired = false;
        for (const char* name : kRetiredSalesIndexes) retired = retired || has_index(conn, name);
        // The new indexes are collected apart because the drop step goes ahead of them but takes
        // its weight from their total.
        std::vector<Step> creates;
        for (std::size_t i = 0; i < std::size(kSalesIndexes); ++i) {
            if (has_index(conn, kSalesIndexes[i].name)) continue;
            Step s{Step::Kind::CreateIndex, create_index_sql(kSalesIndexes[i]),
                   std::string("建立索引 ") + kSalesIndexes[i].name, i, 1};
            // Weights are estimated bytes, at least 1, so that a step on an empty table still
            // counts in the percentage.
            s.weight = std::max(1.0, double(estimate_index_bytes(conn, i)));
            create_weight += s.weight;
            creates.push_back(std::move(s));
        }
        // The retired indexes go first: the pages they free are taken by the new ones, so
        // the file grows by the difference rather than by the whole of the new ones.
        if (retired) {
            std::string sql;
            // IF EXISTS is needed because the step is planned when even one of the retired indexes
            // is there.
            for (const char* name : kRetiredSalesIndexes) sql += std::string("DROP INDEX IF EXISTS ") + name + ";";
            // The drop counts as a fifth of the building work: indexes estimated at 50 MB together
            // give it a weight of 10 MB.
            steps_.push_back(Step{Step::Kind::DropRetired, sql, "移除旧索引", 0, std::max(1.0, create_weight / 5)});
        }
        for (auto& s : creates) steps_.push_back(std::move(s));
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            if (!tasks_[i].needed(conn)) continue;
            // A task without an estimate gets the smallest weight, 1.
            const double bytes = tasks_[i].bytes ? double(tasks_[i].bytes(conn)) : 0;
            steps_.push_back(Step{Step::Kind::Task, "", tasks_[i].label, i, std::max(1.0, bytes)});
        }
    } catch (const DbError& e) {
        // The schema cannot be read: the store is used as it is, and the reason logged.
        log_line("app", std::string("cannot tell what the store needs: ") + e.what());
        // A half-made list is thrown away, and launch then finishes at once.
        steps_.clear();
    }
}

void StorePreparation::launch() {
    if (steps_.empty()) {
        // With nothing to do, the phase becomes Ready and the hooks and held calls run on the
        // caller's thread.
        finish(false);
        return;
    }
    log_line("app", "preparing the store: " + std::to_string(steps_.size()) + " step(s)");
    try {
        thread_ = start_thread([this] { run(); });
    } catch (...) {
        // Without this the held calls would wait for a thread that never started; the exception
        // still reaches the caller.
        finish(false);
        throw;
    }
}

void StorePreparation::run() {
    const auto began = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
        Connection conn = Connection::open(db_file_);
        use_write_ahead_log(conn);
        // SQLite calls on_progress about every 1000 virtual machine instructions, which lets a
        // stop break into a long index build.
        sqlite3_progress_handler(conn.raw(), 1000, &StorePreparation::on_progress, this);
        // Nothing else of this program writes while the store is prepared; another program
        // holding the file is waited for, as long as no stop is asked for.
        sqlite3_busy_handler(conn.raw(), &StorePreparation::on_busy, this);
        {
            std::lock_guard<std::mutex> g(mutex_);
            // From here stop can interrupt the running statement through this handle.
            preparing_ = conn.raw();
        }
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (stopping_.load()) break;
            {
                std::lock_guard<std::mutex> g(mutex_);
                step_ = i;
            }
            publish();
            // A step that failed or ran out of space ends the whole run; later steps are not
            // tried.
            if (!run_step(conn, steps_[i])) break;
            std::lock_guard<std::mutex> g(mutex_);
            // The weight is added and the fraction cleared under one lock, so status never counts
            // the same step twice.
            done_weight_ += steps_[i].weight;
            step_fraction_ = 0;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            // stop no longer interrupts through the handle after this; the vacuum below is still
            // cut short by on_progress.
            preparing_ = nullptr;
            // A step that failed or lacked space has already set its own phase, which must not be
            // overwritten with Ready.
            if (phase_ == Phase::Preparing && !stopping_.load()) phase_ = Phase::Ready;
        }
        if (!stopping_.load() && phase() == Phase::Ready && pragma_int(conn, "PRAGMA auto_vacuum") == 2) {
            // A file kept for incremental vacuum gives the dropped indexes' pages back.
            try {
                // The indexes are already in place, so a failure here is only logged and the phase
                // stays Ready.
                conn.exec("PRAGMA incremental_vacuum");
            } catch (const DbError& e) {
                log_line("app", std::string("incremental vacuum: ") + e.what());
            }
        }
    } catch (const DbError& e) {
        std::lock_guard<std::mutex> g(mutex_);
        preparing_ = nullptr;
        if (!stopping_.load()) {
            log_line("app", std::string("preparing the store: ") + e.what());
            phase_ = Phase::Failed;
            text_ = "升级本地数据未能完成：" + db_failure_text(e) + "；程序将在下次启动时再试";
        }
    }
    stopped = stopping_.load();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log_line("app", std::string(stopped ? "store preparation stopped after " : "store preparation ended (") +
                        (stopped ? "" : std::string(phase_name(phase())) + ") after ") + std::to_string(ms.count()) +
                        " ms");
    // The connection was closed at the end of the try block, so the hooks and held calls do not
    // run into its locks.
    finish(stopped);
}

// Tells run whether to go on to the next step. An error or a lack of space sets the phase and the
// text for the user; a stop leaves both as they were.
bool StorePreparation::run_step(Connection& conn, const Step& step) {
    // Dropping indexes frees pages, so that step is not checked for space.
    if (step.kind == Step::Kind::CreateIndex || step.kind == Step::Kind::Task) {
        std::optional<std::string> short_text;
        try {
            short_text = short_of_space(conn, step);
        } catch (const DbError& e) {
            if (stopping_.load()) return false;
            // A failed estimate does not hold the step back: it is tried, and a real shortage then
            // shows up as its own error.
            log_line("app", std::string("estimating an index: ") + e.what());
        }
        if (short_text) {
            log_line("app", "store preparation waits for space: " + *short_text);
            std::lock_guard<std::mutex> g(mutex_);
            // Nothing polls for space after this: the run ends, and the message asks for a
            // restart.
            phase_ = Phase::WaitingForSpace;
            text_ = *short_text;
            return false;
        }
    }
    try {
        if (step.kind == Step::Kind::Task) {
            // The task keeps its own transaction; the progress handler interrupts it too.
            in_statement_.store(true);
            // The callback's answer asks the task to end by itself when a stop is wanted. The
            // fraction is clamped so that a task's rounding cannot push the percentage out of
            // range.
            const bool done = tasks_[step.index].run(conn, [this](double fraction) {
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    step_fraction_ = std::clamp(fraction, 0.0, 1.0);
                }
                publish_now_and_then();
                return !stopping_.load();
            });
            in_statement_.store(false);
            return done && !stopping_.load();
        }
        // One statement, one transaction: an interrupted step leaves nothing of itself.
        Tx tx(conn, "BEGIN IMMEDIATE");
        in_statement_.store(true);
        conn.exec(step.sql);
        in_statement_.store(false);
        tx.commit();
        return true;
    } catch (const DbError& e) {
        in_statement_.store(false);
        // An interrupted statement also arrives as a DbError; after a stop it is no failure, so
        // the phase is left alone.
        if (stopping_.load()) return false;
        log_line("app", "store preparation, " + step.label + ": " + e.what());
        std::lock_guard<std::mutex> g(mutex_);
        phase_ = Phase::Failed;
        text_ = "升级本地数据未能完成（" + step.label + "）：" + db_failure_text(e) + "；程序将在下次启动时再试";
        return false;
    }
}

// Returns the message for the user when the disk is too small for the step, and nothing when there
// is room or the free space cannot be found out.
std::optional<std::string> StorePreparation::short_of_space(Connection& conn, const Step& step) {
    const std::filesystem::path folder = db_file_.parent_path();
    std::optional<std::uint64_t> free;
    std::uint64_t capacity = 0;
    if (options_.free_space) {
        // The capacity stays 0 on this path, so the full 64 MiB reserve applies.
        free = options_.free_space(folder);
    } else {
        std::error_code ec;
        auto space = std::filesystem::space(folder, ec);
        if (!ec) {
            free = space.available;
            capacity = space.capacity;
        }
    }
    if (!free) return std::nullopt;
    const std::uint64_t index = step.kind == Step::Kind::Task
                                    ? (tasks_[step.index].bytes ? tasks_[step.index].bytes(conn) : 0)
                                    : estimate_index_bytes(conn, step.index);
    const auto page = static_cast<std::uint64_t>(std::max<std::int64_t>(512, pragma_int(conn, "PRAGMA page_size")));
    const auto free_pages = static_cast<std::uint64_t>(pragma_int(conn, "PRAGMA freelist_count")) * page;
    // The new pages pass through the write-ahead log (a frame header each) before the file,
    // which grows by what its free pages cannot hold; the sorter spills the entries to
    // temporary files, on this disk when SQLite's temporary folder is on it. What is left
    // after all that is for the writes the program makes next.
    const std::uint64_t wal = index + index / page * 24;
    // The values are unsigned, so subtracting more free pages than the index needs would wrap to a
    // huge number.
    const std::uint64_t growth = index > free_pages ? index - free_pages : 0;
    const std::uint64_t sorter = same_file_system(sqlite_temp_folder(), folder) ? index : 0;
    // A twentieth of the disk lowers the reserve only below 1280 MiB: a 640 MiB disk keeps 32 MiB.
    const std::uint64_t reserve = capacity ? std::min<std::uint64_t>(64 * kMiB, capacity / 20) : 64 * kMiB;
    // For a 100 MiB index with 4096-byte pages, no free pages and the sorter on this disk, that is
    // about 100.6 + 100 + 100 + 64 = 364.6 MiB.
    const std::uint64_t need = wal + growth + sorter + reserve;
    if (*free >= need) return std::nullopt;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Kept for status, which hands it on as "needBytes".
        need_bytes_ = need;
    }
    return "磁盘空间不足：升级本地数据还需要约 " + megabytes(need) + " 可用空间（现有 " + std::to_string(*free / kMiB) +
           " MB）。请清理数据文件夹所在的磁盘后重新启动程序，升级将在下次启动时继续";
}

// Runs on the preparing thread inside SQLite. A nonzero answer aborts the statement, which
// run_step then sees as a DbError with the stop flag set.
int StorePreparation::on_progress(void* self) {
    auto* p = static_cast<StorePreparation*>(self);
    if (p->options_.inside_step && p->in_statement_.load()) p->options_.inside_step();
    return p->stopping_.load() ? 1 : 0;
}

// A nonzero answer makes SQLite try the lock again, 0 makes it give up with a busy error. The
// number of tries is not limited, and the short sleep bounds how late a stop is noticed.
int StorePreparation::on_busy(void* self, int) {
    auto* p = static_cast<StorePreparation*>(self);
    if (p->stopping_.load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return p->stopping_.load() ? 0 : 1;
}

void StorePreparation::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Even after the end a thread may remain to be joined, so the early return needs both
        // conditions.
        if (ended_ && !thread_.joinable()) return;
        // The flag is set before the interrupt, so the error that follows is taken for a stop and
        // not for a failure.
        stopping_.store(true);
        if (preparing_) sqlite3_interrupt(preparing_);
    }
    // The lock is released by now because run needs it to end. A hook or held call may reach this
    // on the preparing thread itself, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Has an effect only if nothing finished before, for example when launch was never called.
    finish(true);
}

void StorePreparation::finish(bool stopped) {
    std::vector<std::pair<std::function<void()>, std::function<void(std::string)>>> held;
    std::vector<std::function<void()>> after;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (ended_) return;
        // Setting this and emptying the lists under one lock means that a call reaching hold is
        // either in the list taken here or sees that the end has come.
        ended_ = true;
        // WaitingForSpace and Failed stay as they are, yet the held calls still go ahead: the
        // store is used without the missing steps.
        if (!stopped && phase_ == Phase::Preparing) phase_ = Phase::Ready;
        held.swap(held_);
        after.swap(after_);
        settled_.store(!stopped);
    }
    settled_cv_.notify_all();
    if (stopped) {
        // Hooks from when_settled are dropped without running after a stop.
        for (auto& h : held) h.second(kPreparationStoppedText);
    } else {
        publish();
        // The hooks run before the held calls, and one that throws a standard exception does not
        // keep the others from running.
        for (auto& fn : after) {
            try {
                fn();
            } catch (const std::exception& e) {
                log_line("app", std::string("after the store's preparation: ") + e.what());
            }
        }
        for (auto& h : held) h.first();
    }
    // Only now is everything the end brings done: the last word to the page, the hooks and
    // the calls that waited (wait_settled waits for this).
    {
        std::lock_guard<std::mutex> g(mutex_);
        finished_ = true;
    }
    settled_cv_.notify_all();
}

void StorePreparation::publish_now_and_then() {
    // A task tells its fraction often; the page needs a word about twice a second.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (now - last_publish_ < std::chrono::milliseconds(500)) return;
        last_publish_ = now;
    }
    publish();
}

void StorePreparation::publish() {
    json s;
    {
        std::lock_guard<std::mutex> g(mutex_);
        s = status_locked();
    }
    // Called without the lock, so the receiver may ask for status without blocking itself on
    // mutex_.
    if (report_) report_(s);
}

StorePreparation::Phase StorePreparation::phase() const {
    std::lock_guard<std::mutex> g(mutex_);
    return phase_;
}

json StorePreparation::status() const {
    std::lock_guard<std::mutex> g(mutex_);
    return status_locked();
}

// The caller must hold mutex_, which is not recursive.
json StorePreparation::status_locked() const {
    double total = 0;
    for (const auto& s : steps_) total += s.weight;
    const double doing = step_ < steps_.size() ? steps_[step_].weight * step_fraction_ : 0;
    // With weights 10, 30 and 60, two steps done and the third half way, this is (40 + 30) * 100 /
    // 100 = 70.
    int percent = phase_ == Phase::Ready ? 100 : total > 0 ? int((done_weight_ + doing) * 100 / total) : 0;
    const bool preparing = phase_ == Phase::Preparing;
    std::string text = text_;
    if (preparing)
        text = std::string(kPreparingText) + "（第 " + std::to_string(step_ + 1) + "/" + std::to_string(steps_.size()) +
               " 步，" + std::to_string(percent) + "%）";
    return json{{"phase", phase_name(phase_)},
                {"step", steps_.empty() ? 0 : std::int64_t(std::min(step_ + 1, steps_.size()))},
                {"steps", std::int64_t(steps_.size())},
                {"percent", percent},
                {"text", text},
                {"needBytes", need_bytes_}};
}

std::string StorePreparation::progress_text() const { return status()["text"].get<std::string>(); }

// True means the call was taken over, to be run or refused later or refused at once; false means
// the store is settled and the caller goes ahead by itself.
bool StorePreparation::hold(std::function<void()> go, std::function<void(std::string)> refuse) {
    std::lock_guard<std::mutex> g(mutex_);
    if (ended_) {
        if (settled_.load()) return false;
        // Stopped: nothing may touch the store any more.
        refuse(kPreparationStoppedText);
        return true;
    }
    // `go` will run on whichever thread reaches finish, not on the caller's.
    held_.emplace_back(std::move(go), std::move(refuse));
    return true;
}

void StorePreparation::when_settled(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!ended_) {
            after_.push_back(std::move(fn));
            return;
        }
        if (!settled_.load()) return;
    }
    // Already settled: the function runs at once on the caller's thread, outside the lock.
    fn();
}

void StorePreparation::wait_settled() {
    std::unique_lock<std::mutex> lk(mutex_);
    // Returns after a stop as well. A hook or held call must not wait here, since finished_ is set
    // only once they have all returned.
    settled_cv_.wait(lk, [&] { return finished_; });
}

}  // namespace quorin::core
