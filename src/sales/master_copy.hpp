// Keeping the sales master workbook, the copy of `sales` people open, in step with the
// store. The views read the store; the copy is rewritten after every write that changes
// sales rows or names, on a thread of its own and from a connection of its own, so a
// large store's rewrite never holds the commands. Whether the copy is behind is kept in
// the database: a rewrite that failed, or that a stop cut short, is done again at the
// next start or write.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/dispatcher.hpp"

namespace quorin::sales {

// The rewrites of one database's copy, kept with the database (core::DatabaseState).
struct MasterCopier;

// A request's place among the rewrites of its database's copy.
struct MasterTicket {
    std::shared_ptr<MasterCopier> copier;
    std::uint64_t number = 0;
};

// Marks the copy behind the store (`conn` is the Db connection, locked, after the write
// committed, or another connection keeping the same core::DatabaseState) and asks for a
// rewrite; the ticket to wait on. The copy is rewritten from everything committed when its
// rewrite starts, one rewrite of a database at a time.
MasterTicket request_master_rewrite(core::Connection& conn);

// Waits at most `limit` for the rewrite of `ticket` (or a later one): `done` when it
// ended, with the Chinese text of its failure in `error` (empty when the copy was
// written). One not done by then ends on its own and logs its failure.
struct MasterRewrite {
    bool done = false;
    std::string error;
};
MasterRewrite await_master_rewrite(const MasterTicket& ticket, std::chrono::milliseconds limit);

// How long a write that answers the page waits for the copy before it answers without
// it (half a second): the copy of a small store is written by then, a large one's goes on
// alone while the write's answer is on its way.
std::chrono::milliseconds master_wait_limit();
void set_master_wait_limit(std::chrono::milliseconds limit);  // for tests

// A command on the main executor after `sales` changed outside a crawl (a customer renamed,
// regions written): asks for the rewrite and answers the call from a task of its own once
// the rewrite ended or master_wait_limit() passed, so the next command runs at once and
// the database is let go meanwhile. `answer` makes the reply from the Chinese text of a
// rewrite that failed by then (nothing when it was written or still runs: one still running
// stays marked behind, logs its own failure, and the health check names it). `conn` is
// locked.
core::Outcome answer_after_master_rewrite(core::Connection& conn,
                                          std::function<json(const std::optional<std::string>& failed)> answer);

// After `sales` changed outside a crawl, on a thread that may wait (the phone's import; a
// command on the main executor answers through answer_after_master_rewrite instead):
// marks the copy behind the store and has it rewritten off the caller's thread
// (master_copy.hpp), waiting for it at most master_wait_limit(). Answers the Chinese text
// of a rewrite that failed within that time; one that goes on longer logs its own failure.
// What was stored stays either way. `conn` is locked.
std::optional<std::string> refresh_sales_master(core::Connection& conn);

// Whether the copy is marked behind the store, and why: empty when it is not.
// `conn` is locked. A failed read answers as marked: a rewrite never does harm.
std::optional<std::string> master_stale_reason(core::Connection& conn);

// At start: asks for a rewrite when the copy is marked behind, missing, or cannot be
// opened as a workbook.
void mend_master_copy(core::Connection& conn);

// At a stop: abandons the rewrite of the database's copy in progress (its reads are interrupted,
// what it wrote so far is dropped, the old copy stays) and begins no other; returns once
// none runs. The copy stays marked behind the store and is rewritten at the next start.
void stop_master_rewrites(core::DatabaseState& database);

// Waits until no rewrite of any database runs or waits (tests). A rewrite whose thread
// could not be started is none.
void wait_master_idle();

// For tests: called on the copier's thread as each rewrite begins, after it read the store's
// moment, with how many rewrites began before it plus one; it may wait, or throw to fail
// that rewrite. Set it only while no rewrite runs.
void set_master_rewrite_hook(std::function<void(int)> hook);

}  // namespace quorin::sales
