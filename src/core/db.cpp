#include "core/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/readers.hpp"
#include "core/text.hpp"

namespace quorin::core {

namespace {
int disk_refusal(sqlite3* db);

// The errno of the last failed operation on the database file or its log (0 when none).
int read_failure_errno(sqlite3* db) {
    int err = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK && err != 0) return err;
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log && log->pMethods &&
        log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK)
        return err;
    return 0;
}
}  // namespace

void Connection::fail(int rc, const std::string& message) const {
    const int primary = rc & 0xff;
    int system = 0;
    if (db_ && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
        // SQLite keeps the system's errno of some failed file operations; the database
        // file keeps that of its own last failure.
        system = sqlite3_system_errno(db_);
        if (system == 0) sqlite3_file_control(db_, "main", SQLITE_FCNTL_LAST_ERRNO, &system);
        // A write of the journal or the write-ahead log at a commit leaves neither: a full
        // disk or quota then refuses a small write beside the database too.
        if (system == 0 && primary == SQLITE_IOERR) system = disk_refusal(db_);
    }
    if (db_ && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
        // SQLite answers a read the system failed (EIO, ENXIO, ERANGE) as a damaged file, and
        // keeps the errno only with the file whose read failed: one of them names a failed
        // read, not damage.
        system = read_failure_errno(db_);
    }
    throw DbError(rc, message, system, primary == SQLITE_READONLY ? read_only_open_ : std::nullopt);
}

namespace {
[[noreturn]] void throw_db(const Connection& conn, int rc) {
    conn.fail(rc, conn.raw() ? sqlite3_errmsg(conn.raw()) : sqlite3_errstr(rc));
}

// ENOSPC or EDQUOT when a small file cannot be written and synced beside the database;
// 0 otherwise (the disk takes it, or fails in another way that says nothing of room).
int disk_refusal(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return 0;
    const std::filesystem::path probe = hidden_temp_path(file);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? errno : 0;
    static const char block[4096] = {};
    int err = 0;
    if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block) || ::fsync(fd) != 0) err = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    return err == ENOSPC || err == EDQUOT ? err : 0;
}

// Why a database asked read-write came back read-only: the errno of a read-write open of
// its file tried now, 0 when that open goes through (the failure has passed).
int read_write_open_errno(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return 0;
    const int fd = ::open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}
}  // namespace

// ---------------------------------------------------------------- Connection

namespace {

sqlite3* open_with(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int system = db ? sqlite3_system_errno(db) : 0;
        sqlite3_close_v2(db);
        throw DbError(rc, msg, system);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 0);
    return db;
}

}  // namespace

Connection Connection::open_read_only(const std::string& path) {
    return Connection(open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
}

Connection Connection::open(const std::string& path) {
    sqlite3* db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    Connection conn(db);
    // Read-only though asked read-write, unless the name asked for it ("?mode=ro").
    const char* mode = sqlite3_uri_parameter(sqlite3_db_filename(db, "main"), "mode");
    if (sqlite3_db_readonly(db, "main") == 1 && !(mode && std::string_view(mode) == "ro"))
        conn.read_only_open_ = read_write_open_errno(db);
    return conn;
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), state_(o.state_), read_only_open_(o.read_only_open_) {
    o.db_ = nullptr;
}
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        state_ = o.state_;
        read_only_open_ = o.read_only_open_;
        o.db_ = nullptr;
    }
    return *this;
}

void Connection::share_state(std::shared_ptr<DatabaseState> state) {
    if (state) state_ = std::move(state);
}
Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

void Connection::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        fail(rc, msg);
    }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Connection& conn, std::string_view sql) : conn_(&conn) {
    int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throw_db(conn, rc);
    if (!stmt_) throw DbError(SQLITE_MISUSE, "not an SQL statement");
}
Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Stmt::check_bind(int rc) {
    if (rc != SQLITE_OK) throw_db(*conn_, rc);
}
Stmt& Stmt::bind(int i, std::string_view text) {
    check_bind(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
    check_bind(sqlite3_bind_int64(stmt_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    check_bind(sqlite3_bind_double(stmt_, i, v));
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    check_bind(sqlite3_bind_null(stmt_, i));
    return *this;
}
Stmt& Stmt::bind_json(int i, const json& v) {
    switch (v.type()) {
        case json::value_t::string: return bind(i, std::string_view(v.get_ref<const std::string&>()));
        case json::value_t::number_integer: return bind(i, v.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u <= std::uint64_t(INT64_MAX)) return bind(i, std::int64_t(u));
            return bind(i, double(u));
        }
        case json::value_t::number_float: return bind(i, v.get<double>());
        case json::value_t::boolean: return bind(i, std::int64_t(v.get<bool>() ? 1 : 0));
        case json::value_t::null:
        case json::value_t::discarded: return bind_null(i);
        default: return bind(i, v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db(*conn_, rc);
}
void Stmt::run() {
    while (step()) {
    }
}
void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
std::string Stmt::column_name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
}
int Stmt::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
int Stmt::bind_parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

static const char* class_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::string Stmt::raw_bytes(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

std::string Stmt::text(int i) const {
    int t = column_type(i);
    if (t != SQLITE_TEXT)
        throw DbError(SQLITE_MISMATCH, "Invalid column type " + std::string(class_name(t)) + " at index: " +
                                           std::to_string(i) + ", name: " + column_name(i));
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}
std::int64_t Stmt::int64(int i) const {
    int t = column_type(i);
    if (t != SQLITE_INTEGER)
        throw DbError(SQLITE_MISMATCH, "Invalid column type " + std::string(class_name(t)) + " at index: " +
                                           std::to_string(i) + ", name: " + column_name(i));
    return sqlite3_column_int64(stmt_, i);
}
double Stmt::number(int i) const {
    int t = column_type(i);
    if (t == SQLITE_INTEGER) return double(sqlite3_column_int64(stmt_, i));
    if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
    throw DbError(SQLITE_MISMATCH, "Invalid column type " + std::string(class_name(t)) + " at index: " +
                                       std::to_string(i) + ", name: " + column_name(i));
}
std::optional<std::string> Stmt::opt_text(int i) const {
    if (column_type(i) != SQLITE_TEXT) return std::nullopt;
    return text(i);
}
std::optional<std::string> utf8_text(const Stmt& st, int col) {
    auto t = st.opt_text(col);
    if (!t || !is_valid_utf8(*t)) return std::nullopt;
    return t;
}
std::optional<std::int64_t> Stmt::opt_int64(int i) const {
    if (column_type(i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
}
std::optional<double> Stmt::opt_number(int i) const {
    int t = column_type(i);
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
    return number(i);
}

// ---------------------------------------------------------------- Tx, Savepoint

Tx::Tx(Connection& conn, const char* begin_sql) : conn_(conn) {
    conn_.exec(begin_sql);
    open_ = true;
}
Tx::~Tx() {
    if (open_ && !sqlite3_get_autocommit(conn_.raw())) {
        sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}
void Tx::commit() {
    try {
        conn_.exec("COMMIT");
        open_ = false;
    } catch (...) {
        // A failed COMMIT (busy, constraint at commit) leaves the transaction open; roll
        // back here so the shared connection is never left inside it.
        if (!sqlite3_get_autocommit(conn_.raw())) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        open_ = false;
        throw;
    }
}

Savepoint::Savepoint(Connection& conn, std::string name) : conn_(conn), name_(std::move(name)) {
    outermost_ = sqlite3_get_autocommit(conn_.raw()) != 0;
    conn_.exec("SAVEPOINT " + name_);
    open_ = true;
}
Savepoint::~Savepoint() {
    if (open_) {
        // Each on its own: on a damaged page the rollback to the savepoint can fail, and the
        // release must still be tried. A savepoint that began the transaction ends it
        // whatever happened, or the connection's next transaction could not begin.
        sqlite3_exec(conn_.raw(), ("ROLLBACK TO " + name_).c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(conn_.raw(), ("RELEASE " + name_).c_str(), nullptr, nullptr, nullptr);
        if (outermost_ && sqlite3_get_autocommit(conn_.raw()) == 0)
            sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}
void Savepoint::release() {
    conn_.exec("RELEASE " + name_);
    open_ = false;
}

// ---------------------------------------------------------------- Db

Db::Db(Connection conn) : conn_(std::move(conn)) {
    const char* file = conn_.raw() ? sqlite3_db_filename(conn_.raw(), "main") : nullptr;
    if (file) file_ = file;
}

bool Db::poisoned() const { return poisoned_.load(); }

DbLock::DbLock(Db& db) : db_(&db), lock_(db.mutex_), uncaught_at_start_(std::uncaught_exceptions()) {}
DbLock::DbLock(DbLock&& o) noexcept
    : db_(o.db_), lock_(std::move(o.lock_)), uncaught_at_start_(o.uncaught_at_start_) {}
DbLock::~DbLock() {
    if (!lock_.owns_lock() || std::uncaught_exceptions() <= uncaught_at_start_) return;
    // A body failed while holding the connection. Its transaction guard has normally rolled
    // back already; one left open by hand is rolled back here. Only a connection still inside
    // a transaction afterwards (the rollback failed) or no longer answering is unsafe to hand
    // to the next command, and only then is the Db given up for good.
    sqlite3* raw = db_->conn_.raw();
    if (raw && !sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!raw || !sqlite3_get_autocommit(raw) || sqlite3_exec(raw, "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK)
        db_->poisoned_ = true;
}

LockResult lock_db(Db& db) {
    LockResult r;
    DbLock lock(db);
    if (db.poisoned_) {
        r.failure_ = json{{"error", kPoisonedText}, {"ok", false}};
        return r;  // the lock is released here
    }
    r.lock_.emplace(std::move(lock));
    return r;
}

ReadAccess read_db(Db& db) {
    ReadAccess r;
    if (Connection* kept = detail::pooled_reader_connection(db)) {
        r.kept_ = kept;
        return r;
    }
    if (!db.file_.empty() && !db.poisoned()) {
        try {
            r.own_.emplace(Connection::open_read_only(db.file_));
            r.own_->share_state(db.state());
            return r;
        } catch (const DbError& e) {
            // No second connection (out of file handles, say): the read still gets its rows,
            // through the shared one.
            log_line("app", std::string("database: a reader could not be opened, reading through the shared connection: ") +
                                e.what());
        }
    }
    r.shared_.emplace(lock_db(db));
    return r;
}

// ---------------------------------------------------------------- journal

void use_write_ahead_log(Connection& conn) {
    Stmt mode(conn, "PRAGMA journal_mode=WAL");
    mode.step();
    conn.exec("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit));
}

void close_for_exit(Db& db) {
    // Never released (see the header). Every database closed this way keeps its lock in
    // the list, so none is dropped when a second one is closed (a test closes several).
    static auto* held = new std::deque<LockResult>();
    LockResult& lock = held->emplace_back(lock_db(db));
    if (!lock) return;
    sqlite3_exec(lock->raw(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    lock->close();
}

namespace {

bool is_duplicate(const DbError& e) {
    std::string_view text = e.what();
    return (e.code & 0xff) == SQLITE_CONSTRAINT &&
           (text.find("UNIQUE") != std::string_view::npos || text.find("PRIMARY KEY") != std::string_view::npos);
}

// What the primary result code says, in the user's words; what the system said under it
// names a full disk or quota, and a database that could only be opened read-only.
std::string failure_sentence(const DbError& e) {
    if (e.system_errno == ENOSPC) return "磁盘空间不足，数据未能写入";
    if (e.system_errno == EDQUOT) return "磁盘配额已用完，数据未能写入";
    if ((e.code & 0xff) == SQLITE_READONLY && e.read_only_open) {
        if (*e.read_only_open != 0)
            return "数据库文件无法以读写方式打开（" + os_error_text(*e.read_only_open) + "），程序只能读取它，数据未能写入";
        return "数据库文件打开时一度无法读写，程序只能读取它，数据未能写入；请重新启动程序";
    }
    switch (e.code & 0xff) {
        case SQLITE_CONSTRAINT: return is_duplicate(e) ? "已有相同的记录，不能重复保存" : "数据不符合数据库的要求，未能保存";
        case SQLITE_FULL: return "磁盘空间不足，数据未能写入";
        case SQLITE_READONLY: return "数据库文件只读，数据未能写入";
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "数据库正被占用，操作未能完成";
        case SQLITE_IOERR: return "读写数据库文件出错";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return e.system_errno != 0 ? "读写数据库文件出错" : "数据库文件已损坏";
        case SQLITE_CANTOPEN: return "无法打开数据库文件";
        case SQLITE_NOMEM: return "内存不足，数据库操作未能完成";
        case SQLITE_TOOBIG: return "数据过大，数据库未能保存";
        case SQLITE_INTERRUPT: return "数据库操作被中断";
        default: return "数据库操作失败";
    }
}

}  // namespace

std::string db_failure_text(const DbError& e, std::string_view duplicate) {
    std::string out = !duplicate.empty() && is_duplicate(e) ? std::string(duplicate) : failure_sentence(e);
    std::string system = e.what();
    if (e.system_errno != 0) system += (system.empty() ? "" : "；") + os_error_text(e.system_errno);
    if (!system.empty()) out += "（" + system + "）";
    return out;
}

json reply_db_error(const DbError& e, std::string_view duplicate) {
    // Answered to the user and kept in the log, with SQLite's own words.
    log_line("app", std::string("database: ") + e.what());
    return reply_error(db_failure_text(e, duplicate));
}

}  // namespace quorin::core
