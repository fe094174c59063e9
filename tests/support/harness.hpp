// Test fixtures shared by every subsystem's tests.
//
//   TempDataDir   a fresh folder; APPDATA points at it, so data_dir() is <tmp>/morvanta
//   EventSink     a Shell that records emitted events
//   FixedClock    a Clock whose time the test sets
//   CoreHarness   a real database in a TempDataDir with all tables, Db, App, Dispatcher on
//                 a real main executor; call() runs a command as the page would
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"

namespace quorin::test {

using quorin::json;

// Polls `ok` every `step` until it holds; whether it does. The limit is only a hang guard:
// a busy machine may take many times what an idle one does, so only a failing wait uses it.
template <class Pred>
bool wait_until(Pred ok, std::chrono::milliseconds limit = std::chrono::minutes(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() >= give_up) return ok();
        std::this_thread::sleep_for(step);
    }
    return true;
}

class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    const std::filesystem::path& root() const { return root_; }  // what APPDATA holds
    std::filesystem::path data() const { return root_ / "morvanta"; }

private:
    std::filesystem::path root_;
    std::string old_appdata_;
    bool had_appdata_ = false;
};

struct Event {
    std::string name;
    json payload;
};

class EventSink final : public core::Shell {
public:
    void emit(const std::string& event, const json& payload) override;
    void request_quit(int code) override { quit_code = code; }
    std::vector<Event> events() const;
    // Waits until at least n events arrived (or `ms` passed, a hang guard); the count.
    size_t wait_for(size_t n, int ms = 300000) const;
    int quit_code = -1;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

class FixedClock final : public core::Clock {
public:
    explicit FixedClock(std::int64_t ms = 0) : ms_(ms) {}
    std::int64_t now_ms() const override { return ms_.load(); }
    bool sleep_ms(std::int64_t ms, const bool* stop = nullptr) const override {
        ms_ += ms;
        return !(stop && *stop);
    }
    void set(std::int64_t ms) { ms_ = ms; }
    // Local wall-clock time "YYYY-MM-DD HH:MM:SS" in the machine's time zone.
    void set_local(const std::string& datetime);
    // The portal's wall-clock time "YYYY-MM-DD HH:MM:SS" (UTC+8), whatever the machine's zone.
    void set_portal(const std::string& datetime);

private:
    mutable std::atomic<std::int64_t> ms_;
};

// The process's time zone set to `tz` (a TZ value) for as long as it lives; the zone it
// had comes back after.
class ZoneScope {
public:
    explicit ZoneScope(const std::string& tz);
    ~ZoneScope();

private:
    std::optional<std::string> old_;
};

// Files written by the process may grow to `bytes` at most for as long as it lives: a
// write past that fails with EFBIG, as a full disk fails one (SIGXFSZ is ignored
// meanwhile). Sockets and pipes are not limited.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();

private:
    unsigned long old_cur_ = 0;
    void (*old_handler_)(int) = nullptr;
};

// The answer of one call as the page sees it.
struct CallResult {
    bool resolved = false;
    std::string text;  // JSON text when resolved, the rejection text otherwise
    json value() const { return resolved ? json::parse(text) : json(); }
};

// The process's locale set to de_DE.UTF-8 (a decimal comma), as the window toolkit sets it
// on a German desktop; the locale is generated with localedef into a temporary LOCPATH
// when the system lacks it. `unavailable()` says why it could not be set (the test skips
// with that reason). The destructor puts the "C" locale back.
class DecimalCommaLocale {
public:
    DecimalCommaLocale();
    ~DecimalCommaLocale();
    const std::string& unavailable() const { return unavailable_; }

private:
    std::string unavailable_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago, for a program under test
// that must not take a fixed port other tests may hold.
int free_loopback_port();

// What /proc/<pid>/<file> holds now, or "" once the process is gone: a process that ends
// between the open and the read fails the read, which a stream would throw on.
std::string proc_text(long pid, const char* file);

// A process's state letter from /proc ('Z' for one that has ended but is not yet reaped),
// or 0 when there is no such process.
char process_state(long pid);

// Leaves `db` as a command body does whose failure the connection cannot recover from: it
// throws while holding the lock inside a transaction that can no longer be rolled back.
// Every later lock answers the poisoned failure.
void poison_db(core::Db& db);

// Zeroes one leaf page of `table` (a table or an index) in the database file at `path`: the
// middle one of its leaves, or its only page when it has one. Everything in the write-ahead
// log is checkpointed into the file first. Answers how many leaf pages it had.
int damage_leaf_page(const std::filesystem::path& path, const std::string& table);

// The write-ahead log and its index beside the data folder's database, and how large the
// log is now (0 when there is none).
std::filesystem::path wal_path();
std::filesystem::path shm_path();
std::uintmax_t wal_size();

class CoreHarness {
public:
    CoreHarness();  // creates the data folder, the database and every table
    ~CoreHarness();
    TempDataDir dir;
    EventSink shell;
    core::ThreadExecutor main;
    core::AsyncRuntime runtime;
    std::unique_ptr<core::Db> db;
    std::unique_ptr<core::App> app;
    std::unique_ptr<core::Services> services;
    std::unique_ptr<core::Dispatcher> dispatcher;

    // Calls a command through the dispatcher (main executor, async tasks) and waits.
    CallResult call(const std::string& cmd, const json& args = json::object());
    // Calls and parses the resolved value; fails the test when the call was rejected.
    json value(const std::string& cmd, const json& args = json::object());
    // A second connection to the same file, for checking what was stored.
    core::Connection open() const;
};

}  // namespace quorin::test
