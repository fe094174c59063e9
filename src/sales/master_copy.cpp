#include "sales/master_copy.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/schema.hpp"
#include "formats/xlsx_reader.hpp"
#include "sales/master_writer.hpp"

namespace quorin::sales {
namespace fs = std::filesystem;

namespace {

// `generation` counts the marks: a rewrite clears the mark only when no write marked the
// copy again after the moment it read the store at.
constexpr const char* kStateTableSql =
    "CREATE TABLE IF NOT EXISTS sales_master_copy (id INTEGER PRIMARY KEY CHECK (id = 1), stale_since TEXT, reason TEXT, "
    "generation INTEGER NOT NULL DEFAULT 0)";

void ensure_state_table(core::Connection& conn) {
    conn.exec(kStateTableSql);
    // A folder from before the generation was kept.
    core::Stmt columns(conn, "SELECT COUNT(*) FROM pragma_table_info('sales_master_copy') WHERE name = 'generation'");
    if (columns.step() && columns.int64(0) == 0)
        conn.exec("ALTER TABLE sales_master_copy ADD COLUMN generation INTEGER NOT NULL DEFAULT 0");
}

void mark_stale(core::Connection& conn, const std::string& reason) {
    ensure_state_table(conn);
    core::Stmt st(conn,
                  "INSERT INTO sales_master_copy (id, stale_since, reason, generation) VALUES (1, ?1, ?2, 1) "
                  "ON CONFLICT(id) DO UPDATE SET stale_since = excluded.stale_since, reason = excluded.reason, "
                  "generation = sales_master_copy.generation + 1");
    st.bind(1, core::now_local_datetime(core::clock())).bind(2, reason);
    st.run();
}

std::function<void(int)>& rewrite_hook() {
    static std::function<void(int)> hook;
    return hook;
}

// How long a write that answers the page waits for the copy, for every database's. With the
// write before it, a rename of a large store still answers within a second.
struct WaitLimit {
    std::mutex mutex;
    std::chrono::milliseconds limit{500};
};

WaitLimit& wait_limit() {
    static auto* w = new WaitLimit();  // outlives every thread that may still use it
    return *w;
}

// The copiers of every database that run or are starting: a clean stop waits for none.
struct RunningCopiers {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
};

RunningCopiers& running_copiers() {
    static auto* r = new RunningCopiers();  // outlives every thread that may still use it
    return *r;
}

void copier_starts() {
    std::lock_guard lock(running_copiers().mutex);
    ++running_copiers().count;
}

void copier_ends() {
    auto& r = running_copiers();
    std::lock_guard lock(r.mutex);
    if (--r.count == 0) r.idle.notify_all();
}

// The file the copy is made from: the asking connection's database. A database in memory
// has none another connection could open; the data folder's stands in for it.
fs::path database_file(core::Connection& conn) {
    const char* file = conn.raw() ? ::sqlite3_db_filename(conn.raw(), "main") : nullptr;
    if (file && *file) return file;
    return core::db_path();
}

}  // namespace

// One rewrite at a time, on a thread of its own; requests made while one runs are served
// by one more rewrite after it, which reads everything committed by then. Its thread keeps
// it as long as it runs, should the database close meanwhile.
struct MasterCopier {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t asked = 0, finished = 0;
    std::string last_error;  // of the rewrite that finished last
    bool running = false;
    bool stopping = false;      // the program stops: no rewrite begins, the one running ends
    sqlite3* reading = nullptr;  // the running rewrite's connection, for a stop to interrupt
    std::atomic<bool> abandon{false};
    int rewrites = 0;     // begun since the program started (for the test hook)
    fs::path db, target;  // of the latest request: the database's file and the data folder's copy

    void run() {
        {
            std::unique_lock lock(mutex);
            while (finished < asked && !stopping) {
                const std::uint64_t serving = asked;
                const fs::path db_file = db, target_file = target;
                const int nth = ++rewrites;
                lock.unlock();
                std::string error = rewrite(db_file, target_file, nth);
                lock.lock();
                finished = serving;
                last_error = error;
                changed.notify_all();
            }
            if (stopping) {
                // What was asked stays marked and is rewritten at the next start.
                finished = asked;
                last_error = kAbandonedText;
            }
            running = false;
            changed.notify_all();
        }
        copier_ends();
    }

    static constexpr const char* kAbandonedText = "销售数据总表的重写因程序退出而中止，下次启动时重写";

    static int abandoned(void* copier) { return static_cast<MasterCopier*>(copier)->abandon.load() ? 1 : 0; }

    // Writes the copy from a connection of its own (a consistent snapshot of the store,
    // never waiting on Db) and clears the mark the snapshot saw; a failure leaves the mark
    // with its reason. Whatever goes wrong in it, out of memory included, is a failed
    // rewrite: said, logged and marked, never the end of the program.
    std::string rewrite(const fs::path& db_file, const fs::path& target_file, int nth) noexcept {
        std::string error;
        std::string reason;
        std::optional<core::Connection> conn;
        // The connection is the stop's to interrupt while it reads, and no longer once closed.
        struct Reading {
            MasterCopier& copier;
            ~Reading() {
                std::lock_guard lock(copier.mutex);
                copier.reading = nullptr;
            }
        } reading{*this};
        try {
            conn.emplace(core::Connection::open(db_file));
            {
                std::lock_guard lock(mutex);
                if (stopping) return kAbandonedText;
                this->reading = conn->raw();
            }
            // A stop ends the rewrite at its next steps: the rows are deflated as they are
            // read, so no long stretch of writing follows the last row read.
            ::sqlite3_progress_handler(conn->raw(), 1000, &MasterCopier::abandoned, this);
            try {
                ensure_state_table(*conn);
            } catch (const core::DbError& e) {
                // Read as none below; the copy is still written.
                core::log_line("app", "销售数据总表的待重写标记无法读取：" + std::string(e.what()));
            }
            MasterWriteResult written;
            std::int64_t generation = -1;
            {
                // The mark and the rows from one moment: a write committed after it marks
                // again, with a later generation, which this rewrite leaves in place.
                core::Tx snapshot(*conn, "BEGIN");
                try {
                    core::Stmt mark(*conn, "SELECT generation FROM sales_master_copy WHERE id = 1");
                    generation = mark.step() ? mark.int64(0) : 0;
                } catch (const core::DbError& e) {
                    if (!core::is_missing_table(e)) throw;
                    generation = 0;
                }
                if (auto& hook = rewrite_hook()) hook(nth);
                written = write_sales_master(*conn, target_file);
            }
            if (written.ok()) {
                try {
                    core::Stmt clear(*conn, "DELETE FROM sales_master_copy WHERE id = 1 AND generation = ?1");
                    clear.bind(1, generation).run();
                } catch (const core::DbError& e) {
                    // The copy is written; the mark stays and only costs one more rewrite.
                    core::log_line("app", "销售数据总表已更新，但待重写标记未能清除：" + std::string(e.what()));
                }
                return {};
            }
            error = "销售数据总表未能更新：" + written.error;
            reason = written.error;
        } catch (const core::DbError& e) {
            error = "销售数据总表未能更新：" + core::db_failure_text(e);
            reason = e.what();
        } catch (const std::bad_alloc&) {
            error = "销售数据总表未能更新：" + core::out_of_memory_text("销售数据总表的重写");
            reason = "内存不足";
        } catch (const std::exception& e) {
            error = "销售数据总表未能更新：" + std::string(e.what());
            reason = e.what();
        } catch (...) {
            error = "销售数据总表未能更新：未知错误";
            reason = error;
        }
        if (abandon.load()) {
            // Cut short by a stop: the mark of the write that asked for it stays, and the
            // database is written no more.
            try {
                core::log_line("app", kAbandonedText);
            } catch (...) {
            }
            return kAbandonedText;
        }
        try {
            if (conn) mark_stale(*conn, reason);
        } catch (const std::exception& e) {
            // The mark of the write that asked for this rewrite is still there.
            core::log_line("app", "销售数据总表的待重写标记未能写入：" + std::string(e.what()));
        }
        try {
            core::log_line("app", error + "（销售数据已存入本地数据库，下次启动或写入时重写）");
        } catch (...) {
        }
        return error;
    }
};

MasterTicket request_master_rewrite(core::Connection& conn) {
    try {
        mark_stale(conn, "");
    } catch (const core::DbError& e) {
        // The rewrite below still runs; only a stop before it ends would leave it undone.
        core::log_line("app", "销售数据总表的待重写标记未能写入：" + std::string(e.what()));
    }
    std::shared_ptr<MasterCopier> c = conn.state().part<MasterCopier>();
    std::lock_guard lock(c->mutex);
    c->db = database_file(conn);
    c->target = master_path();
    MasterTicket ticket{c, ++c->asked};
    if (c->stopping) {
        // The mark written above has it rewritten at the next start.
        c->finished = c->asked;
        c->last_error = MasterCopier::kAbandonedText;
        c->changed.notify_all();
    } else if (!c->running) {
        copier_starts();
        try {
            core::start_thread([c] { c->run(); }).detach();
            c->running = true;
        } catch (const std::exception& e) {
            copier_ends();
            // Started like every other task: no thread now is a rewrite that failed. The
            // mark stays, those waiting hear of it, and the next write tries again.
            c->finished = c->asked;
            c->last_error = "销售数据总表未能更新：" + core::could_not_start_text("销售数据总表的重写", e);
            core::log_line("app", c->last_error);
            c->changed.notify_all();
        }
    }
    return ticket;
}

MasterRewrite await_master_rewrite(const MasterTicket& ticket, std::chrono::milliseconds limit) {
    if (!ticket.copier) return {true, {}};  // nothing was asked
    MasterCopier& c = *ticket.copier;
    std::unique_lock lock(c.mutex);
    if (!c.changed.wait_for(lock, limit, [&] { return c.finished >= ticket.number; })) return {};
    return {true, c.last_error};
}

std::chrono::milliseconds master_wait_limit() {
    std::lock_guard lock(wait_limit().mutex);
    return wait_limit().limit;
}

void set_master_wait_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(wait_limit().mutex);
    wait_limit().limit = limit;
}

std::optional<std::string> master_stale_reason(core::Connection& conn) {
    try {
        core::Stmt st(conn, "SELECT COALESCE(reason, '') FROM sales_master_copy WHERE id = 1");
        if (!st.step()) return std::nullopt;
        return st.text(0);
    } catch (const core::DbError& e) {
        if (core::is_missing_table(e)) return std::nullopt;
        return "无法读取销售数据总表的状态：" + core::db_failure_text(e);
    }
}

void mend_master_copy(core::Connection& conn) {
    const fs::path target = master_path();
    bool mend = master_stale_reason(conn).has_value();
    std::error_code ec;
    if (!mend && !fs::exists(target, ec)) mend = true;
    if (!mend) {
        try {
            formats::XlsxWorkbook book(target);
            mend = book.sheet_names().empty();
        } catch (const std::exception&) {
            mend = true;  // damaged: people would open a broken copy
        }
    }
    if (mend) request_master_rewrite(conn);
}

namespace {

std::optional<std::string> failure_of(const MasterTicket& ticket, std::chrono::milliseconds limit) {
    auto outcome = await_master_rewrite(ticket, limit);
    if (outcome.done && !outcome.error.empty()) return outcome.error;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> refresh_sales_master(core::Connection& conn) {
    return failure_of(request_master_rewrite(conn), master_wait_limit());
}

core::Outcome answer_after_master_rewrite(core::Connection& conn,
                                          std::function<json(const std::optional<std::string>& failed)> answer) {
    MasterTicket ticket = request_master_rewrite(conn);
    const auto limit = master_wait_limit();
    return core::Outcome::answer_later(
        [ticket, limit, answer = std::move(answer)] { return core::Outcome(answer(failure_of(ticket, limit))); });
}

void set_master_rewrite_hook(std::function<void(int)> hook) { rewrite_hook() = std::move(hook); }

void stop_master_rewrites(core::DatabaseState& database) {
    std::shared_ptr<MasterCopier> c = database.part<MasterCopier>();
    std::unique_lock lock(c->mutex);
    c->stopping = true;
    c->abandon = true;
    if (c->reading) ::sqlite3_interrupt(c->reading);
    c->changed.wait(lock, [&] { return !c->running; });
}

void wait_master_idle() {
    auto& r = running_copiers();
    std::unique_lock lock(r.mutex);
    r.idle.wait(lock, [&] { return r.count == 0; });
}

}  // namespace quorin::sales
