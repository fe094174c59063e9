// The database layer: connections, statements with numbered parameters and strict typed
// reads, the transaction guard, and the shared, poisonable handle `Db`.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json.hpp"

namespace quorin::core {

// An SQLite error carrying the library's own message text, and what the system said when
// a file operation failed under it: `system_errno` (0 when none) and, for a write refused
// because the database could only be opened read-only, `read_only_open` (the errno of a
// read-write open tried again then, 0 when that open went through).
struct DbError : std::runtime_error {
    int code;
    int system_errno = 0;
    std::optional<int> read_only_open;
    DbError(int code, const std::string& message, int system_errno = 0, std::optional<int> read_only_open = {})
        : std::runtime_error(message), code(code), system_errno(system_errno), read_only_open(read_only_open) {}
};

// A database failure as the user reads it: a Chinese sentence saying what went wrong, with
// SQLite's own text after it in brackets, e.g. "磁盘空间不足，数据未能写入（database or
// disk is full）". `duplicate` replaces the sentence for a uniqueness refusal when the
// caller can name the thing that already exists ("该物料已存在"). The page puts what it
// was doing ("保存失败：") before it.
std::string db_failure_text(const DbError& e, std::string_view duplicate = {});
// The failure reply of a command that hit a database error: reply_error with that text.
json reply_db_error(const DbError& e, std::string_view duplicate = {});

// What the program keeps in memory about one database beside what its file holds (a
// failure the file could not take, the rewrites of a copy made from it): one per database,
// shared by the connections the program opens on it (share_state), gone with the last of
// them. Each subsystem keeps its own part, a type of its own, made on first use.
class DatabaseState {
public:
    // The part of type `T` (default-constructible), made on first use. The pointer keeps
    // it for a thread that outlives the connections.
    template <class T>
    std::shared_ptr<T> part() {
        std::lock_guard<std::mutex> g(mutex_);
        auto& kept = parts_[std::type_index(typeid(T))];
        if (!kept) kept = std::make_shared<T>();
        return std::static_pointer_cast<T>(kept);
    }

private:
    std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> parts_;
};

// One open SQLite connection. Opened read-write, created when missing, URI file names,
// no SQLite mutex (callers serialise), busy timeout 5000 ms, no pragmas.
class Connection {
public:
    // Throws DbError with SQLite's message when the file cannot be opened.
    static Connection open(const std::string& path);
    static Connection open(const std::filesystem::path& path) { return open(path.string()); }
    static Connection open_memory() { return open(std::string(":memory:")); }
    // Opened read-only, never created: a reader beside the connection that writes.
    static Connection open_read_only(const std::string& path);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* raw() const { return db_; }
    // What the program keeps about this connection's database: its own unless it shares
    // another connection's (share_state).
    DatabaseState& state() const { return *state_; }
    const std::shared_ptr<DatabaseState>& state_handle() const { return state_; }
    // This connection is another one on the database `state` describes (a reader, an
    // import's own connection): from now on it keeps what that database keeps.
    void share_state(std::shared_ptr<DatabaseState> state);
    // Closes the connection now; nothing may use it afterwards.
    void close();
    // Runs one or more statements without parameters; throws DbError.
    void exec(const std::string& sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    std::string last_error() const;

    // The error of `rc` on this connection, with what the system said under it.
    [[noreturn]] void fail(int rc, const std::string& message) const;

private:
    explicit Connection(sqlite3* db) : db_(db), state_(std::make_shared<DatabaseState>()) {}
    sqlite3* db_ = nullptr;
    std::shared_ptr<DatabaseState> state_;
    // Asked read-write but opened read-only (SQLite falls back to that when the read-write
    // open fails, an I/O error included): the errno of a read-write open tried again then,
    // 0 when it went through; none when opened as asked.
    std::optional<int> read_only_open_;
};

// A prepared statement. Binds are numbered from 1; reads are strict: reading a column as
// text fails unless the value is TEXT, as an integer unless INTEGER, as a number unless
// INTEGER or REAL. The `opt_` readers give nothing for NULL and for other classes.
class Stmt {
public:
    Stmt(Connection& conn, std::string_view sql);  // throws DbError
    Stmt(Stmt&&) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    Stmt& bind(int index, double value);
    Stmt& bind_null(int index);
    // Binds a JSON value by its type: string as TEXT, integer as INTEGER, other numbers
    // as REAL, boolean as INTEGER 0/1, null as NULL; arrays and objects as their JSON text.
    Stmt& bind_json(int index, const json& value);

    // Advances; true while a row is available. Throws DbError on failure.
    bool step();
    // Steps to completion (for statements without rows); throws DbError.
    void run();
    void reset();

    int column_count() const;
    std::string column_name(int i) const;
    int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }

    std::string text(int i) const;        // TEXT only, else throws DbError
    std::int64_t int64(int i) const;      // INTEGER only
    double number(int i) const;           // INTEGER or REAL
    std::optional<std::string> opt_text(int i) const;
    std::optional<std::int64_t> opt_int64(int i) const;
    std::optional<double> opt_number(int i) const;
    std::string raw_bytes(int i) const;   // the value's bytes as SQLite converts them

    int bind_parameter_count() const;
    sqlite3_stmt* raw() const { return stmt_; }
    Connection& connection() const { return *conn_; }

private:
    void check_bind(int rc);
    Connection* conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The strict read for rows handed to the page: TEXT that is valid UTF-8, or nothing.
std::optional<std::string> utf8_text(const Stmt& st, int col);

// Transaction guard: BEGIN on construction (or the given statement, e.g. "BEGIN IMMEDIATE"),
// ROLLBACK on every path that did not commit -- including a failed COMMIT -- so the shared
// connection is never left inside a transaction.
class Tx {
public:
    explicit Tx(Connection& conn, const char* begin_sql = "BEGIN");
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();
    void commit();  // throws DbError after rolling back
private:
    Connection& conn_;
    bool open_ = false;
};

// Savepoint guard for one unit inside a transaction (a crawled row, an invoice group).
class Savepoint {
public:
    Savepoint(Connection& conn, std::string name);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();
    void release();  // keeps the work
private:
    Connection& conn_;
    std::string name_;
    bool open_ = false;
    bool outermost_ = false;  // it began the transaction
};

// The shared connection behind one lock. An exception unwinding through a held lock
// poisons it only when the connection cannot be brought back: it is still inside a
// transaction after a rollback, or no longer answers. An exception whose transaction rolled
// back (or that had none open) leaves the Db usable. A poisoned Db stays poisoned for the
// life of the process.
class LockResult;
class ReadAccess;
class Db;
LockResult lock_db(Db& db);
ReadAccess read_db(Db& db);
namespace detail {
// The connection the calling thread keeps for reading `db` when it is one of the readers
// (readers.hpp), opened on first use; nullptr on any other thread.
Connection* pooled_reader_connection(Db& db);
}  // namespace detail

class Db {
public:
    explicit Db(Connection conn);
    bool poisoned() const;
    const std::string& file() const { return file_; }  // empty for a database in memory
    // What the program keeps about the database; every connection opened to read it beside
    // the shared one keeps the same.
    const std::shared_ptr<DatabaseState>& state() const { return conn_.state_handle(); }

private:
    friend class DbLock;
    friend class LockResult;
    friend LockResult lock_db(Db& db);
    friend class ReadAccess;
    friend ReadAccess read_db(Db& db);
    mutable std::mutex mutex_;
    // Set under the lock; read without it too, by a reader that never takes the lock.
    std::atomic<bool> poisoned_{false};
    Connection conn_;
    std::string file_;  // the database file's path; empty for a database in memory
};

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

// A held Db lock. Released at the end of its scope; an exception unwinding through it
// rolls back what is still open and poisons the Db when that fails (see Db).
class DbLock {
public:
    DbLock(DbLock&&) noexcept;
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    ~DbLock();
    Connection& operator*() const { return db_->conn_; }
    Connection* operator->() const { return &db_->conn_; }
    Connection& conn() const { return db_->conn_; }

private:
    friend class LockResult;
    friend LockResult lock_db(Db& db);
    explicit DbLock(Db& db);
    Db* db_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_start_;
};

// What lock_db answers: the held lock, or (poisoned) the ready failure reply
// {"error": "poisoned lock: another task failed inside", "ok": false}.
class LockResult {
public:
    explicit operator bool() const { return lock_.has_value(); }
    Connection& operator*() const { return lock_->conn(); }
    Connection* operator->() const { return &lock_->conn(); }
    const json& failure() const { return failure_; }
    std::string failure_text() const { return kPoisonedText; }
    DbLock& lock() { return *lock_; }

private:
    friend LockResult lock_db(Db& db);
    std::optional<DbLock> lock_;
    json failure_;
};

// Waits for the lock without a time limit.
LockResult lock_db(Db& db);

// What read_db answers: a connection to read from, or (poisoned) the failure reply that
// lock_db gives.
class ReadAccess {
public:
    explicit operator bool() const { return kept_ || own_.has_value() || (shared_ && *shared_); }
    Connection& operator*() { return kept_ ? *kept_ : own_ ? *own_ : **shared_; }
    Connection* operator->() { return &**this; }
    const json& failure() const { return shared_ ? shared_->failure() : failure_; }

private:
    friend ReadAccess read_db(Db& db);
    Connection* kept_ = nullptr;  // a reader's own, kept between reads
    std::optional<Connection> own_;
    std::optional<LockResult> shared_;
    json failure_;
};

// For a command that only reads and may read much (a view's months of rows): a
// connection of its own, opened read-only on the database's file (on a reader of the
// pool, the one that reader keeps), so the read neither
// waits for the shared connection nor holds it while other commands and writers go on. In
// write-ahead-log mode the reader sees what was committed when its read began. A database
// without a file (in memory), or a file that cannot be opened again, is read through the
// shared connection under its lock.
ReadAccess read_db(Db& db);

// Puts the database file in write-ahead-log mode (it stays so in the file): readers never
// make a writer wait and a writer never makes readers wait; writers still wait for each
// other up to the busy timeout. While the program runs, the "-wal" and "-shm" files beside
// the database belong to it.
// The log is cut back to kWalSizeLimit (readers.hpp) whenever a checkpoint empties it.
void use_write_ahead_log(Connection& conn);

// At a clean exit: waits for the lock, copies the log into the database file, closes the
// connection and keeps the lock for good, so nothing running late touches the closed
// connection. SQLite removes the "-wal" and "-shm" files only when the connection closed
// is the last one open on the file: the stop hooks end the readers, the statements'
// processes and the LAN export before, and a connection still open elsewhere keeps them.
void close_for_exit(Db& db);

}  // namespace quorin::core
