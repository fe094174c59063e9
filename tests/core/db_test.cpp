#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/app.hpp"
#include "core/atomic_file.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> table_names(Connection& c) {
    std::vector<std::string> out;
    Stmt st(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (st.step()) out.push_back(st.text(0));
    return out;
}
}  // namespace

TEST(Paths, DataFolderFollowsAppdataAndFallsBack) {
    test::TempDataDir dir;
    EXPECT_EQ(data_dir(), dir.root() / "morvanta");
    EXPECT_EQ(db_path(), dir.root() / "morvanta" / "customers.db");
    ::setenv("APPDATA", "", 1);
    EXPECT_EQ(data_dir(), std::filesystem::path("morvanta"));
    // A value that is not valid Unicode text is replaced by the current folder.
    ::setenv("APPDATA", "/tmp/\xff\xfe", 1);
    EXPECT_EQ(data_dir(), std::filesystem::path(".") / "morvanta");
    EXPECT_EQ(db_path(), std::filesystem::path(".") / "morvanta" / "customers.db");
    ::unsetenv("APPDATA");
    ::setenv("XDG_DATA_HOME", "/x/share", 1);
    EXPECT_EQ(data_dir(), std::filesystem::path("/x/share/morvanta"));
    ::unsetenv("XDG_DATA_HOME");
}

TEST(Startup, NewDataFolderGetsPrivateFolderAndAllFourteenTables) {
    test::TempDataDir dir;
    auto conn = open_database();
    ASSERT_TRUE(conn);
    struct stat st {};
    ASSERT_EQ(::stat(dir.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ensure_core_tables(*conn);
    ensure_program_tables(*conn);
    EXPECT_EQ(table_names(*conn),
              (std::vector<std::string>{"crawl_runs", "customer_region_override", "customers", "daily_report_config",
                                        "fetch_log", "new_product_plan", "plugins", "product_series", "sales",
                                        "sales_invoice", "sales_plan", "task_group_customers", "task_group_items",
                                        "task_groups"}));
    // The plugins statement is stored as written, less its IF NOT EXISTS and final ";".
    std::string plugins = kPluginsTableSql;
    EXPECT_EQ(plugins.size(), 443u);
    Stmt q(*conn, "SELECT sql FROM sqlite_master WHERE name = 'plugins'");
    ASSERT_TRUE(q.step());
    std::string expected = plugins;
    expected.erase(expected.find(" IF NOT EXISTS"), 14);
    expected.pop_back();  // SQLite keeps no final semicolon
    EXPECT_EQ(q.text(0), expected);
    // Unique materials and a task-group time stamp filled on insert.
    conn->exec("INSERT INTO product_series (material) VALUES ('m')");
    EXPECT_THROW(conn->exec("INSERT INTO product_series (material) VALUES ('m')"), DbError);
    conn->exec("INSERT INTO task_groups (name, period) VALUES ('g', '2025-01')");
    Stmt tg(*conn, "SELECT typeof(updated_at) FROM task_groups");
    ASSERT_TRUE(tg.step());
    EXPECT_EQ(tg.text(0), "text");
}

TEST(Journal, ReadersAndAWriterNeverWaitForEachOtherAndAnExitLeavesOneFile) {
    test::TempDataDir dir;
    auto opened = open_database();
    ASSERT_TRUE(opened);
    ensure_core_tables(*opened);
    // As in the program, the Db outlives everything: its lock stays held after the exit.
    static Db* shared = new Db(std::move(*opened));
    Db& db = *shared;
    {
        // A reader in the middle of its statement holds its view of the file...
        auto reader = Connection::open(db_path());
        sqlite3_busy_timeout(reader.raw(), 0);
        reader.exec("INSERT INTO customers(name) VALUES ('a'), ('b')");
        Stmt reading(reader, "SELECT name FROM customers ORDER BY name");
        ASSERT_TRUE(reading.step());
        // ...while the shared connection commits without waiting (no busy time at all)...
        {
            auto conn = lock_db(db);
            sqlite3_busy_timeout(conn->raw(), 0);
            EXPECT_NO_THROW(conn->exec("INSERT INTO customers(name) VALUES ('c')"));
            EXPECT_NO_THROW(conn->exec("UPDATE customers SET name = 'B' WHERE name = 'b'"));
        }
        // ...and the reader goes on with the rows as they were when it began.
        ASSERT_TRUE(reading.step());
        EXPECT_EQ(reading.text(0), "b");
        EXPECT_FALSE(reading.step());
    }
    EXPECT_TRUE(fs::exists(test::wal_path()));
    EXPECT_TRUE(fs::exists(test::shm_path()));
    close_for_exit(db);
    EXPECT_FALSE(fs::exists(test::wal_path()));
    EXPECT_FALSE(fs::exists(test::shm_path()));
    // The file alone holds every committed row, and stays in the same mode.
    auto copy = Connection::open(db_path());
    Stmt names(copy, "SELECT group_concat(name, ',') FROM (SELECT name FROM customers ORDER BY name)");
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.text(0), "B,a,c");
    Stmt mode(copy, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
}

// Each stored sales and invoice line keeps one B-tree per way it is looked up: a new
// folder gets the four indexes, an older one loses the equal twins an earlier version made,
// the dealer index that the (dealer, region) one replaced and the bills' (month, dealer)
// index that the one holding their days and sums replaced.
TEST(Startup, SalesIndexesAreMadeOnceAndTwinsDropped) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older folder" : "new folder");
        test::TempDataDir dir;
        ensure_private_dir(dir.data());
        auto conn = open_database();
        ASSERT_TRUE(conn);
        ensure_core_tables(*conn);
        if (older)
            conn->exec("CREATE INDEX sales_by_period ON sales(period, customer, materialCode);"
                       "CREATE INDEX sales_invoice_by_period ON sales_invoice(period, customer);"
                       "CREATE INDEX sales_by_customer ON sales(customer);"
                       "CREATE INDEX sales_invoice_group ON sales_invoice(period, customer);");
        ensure_program_tables(*conn);
        Stmt q(*conn, "SELECT group_concat(name, ',') FROM (SELECT tbl_name || '.' || name AS name FROM sqlite_master "
                      "WHERE type = 'index' AND sql IS NOT NULL AND tbl_name IN ('sales', 'sales_invoice') ORDER BY 1)");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.text(0),
                  "sales.sales_by_customer_region,sales.sales_identity,sales_invoice.sales_invoice_bills,"
                  "sales_invoice.sales_invoice_by_customer");
    }
}

TEST(Startup, ExistingTablesAreLeftAlone) {
    test::TempDataDir dir;
    ensure_private_dir(dir.data());
    {
        auto c = Connection::open(db_path());
        c.exec("CREATE TABLE plugins (id TEXT); INSERT INTO plugins VALUES ('kept');"
               "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO customers (name) VALUES ('A');");
    }
    auto conn = open_database();
    ASSERT_TRUE(conn);
    ensure_core_tables(*conn);
    ensure_program_tables(*conn);
    Stmt cols(*conn, "SELECT count(*) FROM pragma_table_info('plugins')");
    ASSERT_TRUE(cols.step());
    EXPECT_EQ(cols.int64(0), 1);
    Stmt rows(*conn, "SELECT (SELECT id FROM plugins), (SELECT name FROM customers)");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.text(0), "kept");
    EXPECT_EQ(rows.text(1), "A");
}

// A database that cannot be opened is said in Chinese, naming the file and why.
TEST(Startup, UnopenableDatabaseIsReported) {
    test::TempDataDir dir;
    const std::string file = (dir.data() / "customers.db").string();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string reason;  // what follows "无法打开数据库 <file>："
    };
    const Case cases[] = {
        // Neither the folder nor the database can exist.
        {"a file where the data folder should be", [&] { std::ofstream(dir.data()) << "not a folder"; },
         "无法打开数据库文件（unable to open database file；Not a directory (os error 20)）"},
        {"a folder where the database should be", [&] { fs::create_directories(dir.data() / "customers.db"); },
         "该位置是一个文件夹，不是数据库文件（unable to open database file）"},
        {"a file that is no database", [&] {
             fs::create_directories(dir.data());
             std::ofstream(file) << std::string(4096, 'x');
         },
         "数据库文件已损坏（file is not a database）"},
        {"a file the user may not read", [&] {
             fs::create_directories(dir.data());
             std::ofstream(file) << "";
             fs::permissions(file, fs::perms::none);
         },
         "没有读写权限（Permission denied (os error 13)）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (::geteuid() == 0 && c.reason.starts_with("没有读写权限")) continue;  // root reads every file
        std::error_code ec;
        if (fs::exists(file, ec)) fs::permissions(file, fs::perms::owner_all, ec);
        fs::remove_all(dir.data(), ec);
        c.arrange();
        std::string refusal;
        testing::internal::CaptureStderr();
        auto conn = open_database(&refusal);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(conn);
        EXPECT_EQ(refusal, "无法打开数据库 " + file + "：" + c.reason);
        EXPECT_EQ(err, "[app] " + refusal + "\n");
    }
}

TEST(Transactions, RollBackUnlessCommittedAndNeverStayOpen) {
    test::CoreHarness h;
    auto conn = lock_db(*h.db);
    ASSERT_TRUE(conn);
    {
        Tx tx(*conn);
        conn->exec("INSERT INTO sales_plan (period) VALUES ('2025-01')");
    }
    EXPECT_TRUE(sqlite3_get_autocommit(conn->raw()));
    {
        Tx tx(*conn);
        conn->exec("INSERT INTO sales_plan (period) VALUES ('2025-02')");
        {
            Savepoint sp(*conn, "row");
            conn->exec("INSERT INTO sales_plan (period) VALUES ('dropped')");
        }
        tx.commit();
    }
    Stmt st(*conn, "SELECT group_concat(period) FROM sales_plan");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "2025-02");
}

TEST(Transactions, FailedCommitRollsBack) {
    test::CoreHarness h;
    auto conn = lock_db(*h.db);
    ASSERT_TRUE(conn);
    // A deferred foreign key is checked at COMMIT: a violation fails the COMMIT and leaves
    // the transaction open, for the guard to roll back. (Readers no longer make a COMMIT
    // wait: the database writes ahead to a log.)
    conn->exec("PRAGMA foreign_keys = ON;"
               "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
               "CREATE TEMP TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    {
        Tx tx(*conn);
        conn->exec("INSERT INTO sales_plan (period) VALUES ('x')");
        conn->exec("INSERT INTO child (pid) VALUES (5)");
        EXPECT_THROW(tx.commit(), DbError);
    }
    EXPECT_TRUE(sqlite3_get_autocommit(conn->raw()));
    Stmt st(*conn, "SELECT count(*) FROM sales_plan WHERE period = 'x'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0);
}

TEST(DbLock, AThrowPoisonsOnlyAConnectionThatCannotBeBroughtBack) {
    test::CoreHarness h;
    // A throw outside any held lock poisons nothing.
    EXPECT_THROW(throw std::runtime_error("x"), std::runtime_error);
    EXPECT_FALSE(h.db->poisoned());
    struct Case {
        const char* what;
        void (*body)(Connection&);
    };
    const Case cases[] = {
        {"no transaction open", [](Connection& c) { c.exec("INSERT INTO sales_plan (period) VALUES ('none')"); }},
        {"the guard rolls back", [](Connection& c) {
             Tx tx(c);
             c.exec("INSERT INTO sales_plan (period) VALUES ('guarded')");
         }},
        {"a savepoint inside the guard", [](Connection& c) {
             Tx tx(c);
             Savepoint sp(c, "unit");
             c.exec("INSERT INTO sales_plan (period) VALUES ('saved')");
         }},
        {"a transaction begun by hand", [](Connection& c) {
             c.exec("BEGIN");
             c.exec("INSERT INTO sales_plan (period) VALUES ('by hand')");
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        try {
            auto conn = lock_db(*h.db);
            ASSERT_TRUE(conn);
            k.body(*conn);
            throw std::runtime_error("failed inside");
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(h.db->poisoned());
        auto again = lock_db(*h.db);
        ASSERT_TRUE(again);
        EXPECT_TRUE(sqlite3_get_autocommit(again->raw()));
    }
    {
        auto conn = lock_db(*h.db);
        Stmt st(*conn, "SELECT group_concat(period) FROM sales_plan");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "none");  // only the write outside any transaction stays
    }

    // A connection left inside a transaction it cannot roll back is given up for good.
    test::poison_db(*h.db);
    EXPECT_TRUE(h.db->poisoned());
    for (int i = 0; i < 2; ++i) {
        auto again = lock_db(*h.db);
        EXPECT_FALSE(again);
        EXPECT_EQ(to_json_text(again.failure()), R"({"error":"poisoned lock: another task failed inside","ok":false})");
    }
}

// Whatever the path names, reading it answers true with the bytes or false, never throws.
TEST(ReadFile, OnlyRegularFilesAreRead) {
    test::TempDataDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.root() / "folder");
    std::ofstream(dir.root() / "file.json", std::ios::binary) << "{\"a\":1}";
    std::ofstream(dir.root() / "empty", std::ios::binary);
    ASSERT_EQ(::mkfifo((dir.root() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.root() / "file.json", dir.root() / "link");
    struct Case {
        fs::path path;
        bool readable;
        std::string text;
    };
    const Case cases[] = {
        {dir.root() / "file.json", true, "{\"a\":1}"},
        {dir.root() / "empty", true, ""},
        {dir.root() / "link", true, "{\"a\":1}"},
        {dir.root() / "folder", false, "kept"},
        {dir.root() / "fifo", false, "kept"},
        {"/dev/zero", false, "kept"},
        {"/dev/null", false, "kept"},
        {dir.root() / "missing", false, "kept"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path.string());
        std::string out = "kept";
        bool ok = true;
        EXPECT_NO_THROW(ok = read_file(k.path, out));
        EXPECT_EQ(ok, k.readable);
        EXPECT_EQ(out, k.text);
    }
}

TEST(Startup, SetupHooksRunInTheirOrderAndOneFailureStopsNoOther) {
    // Subsystems register in whatever order the build lists them; the background work must
    // still start as update loop, scheduler, LAN sync server, tray.
    SetupHooks hooks;
    std::vector<std::string> ran;
    hooks.add(40, [&] { ran.push_back("tray"); });
    hooks.add(10, [&] { ran.push_back("update"); });
    hooks.add(30, [&] { ran.push_back("lan"); });
    hooks.add(20, [&] {
        ran.push_back("scheduler");
        throw std::runtime_error("scheduler would not start");
    });
    testing::internal::CaptureStderr();
    hooks.run_all();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<std::string>{"update", "scheduler", "lan", "tray"}));
    EXPECT_EQ(err, "[app] setup: scheduler would not start\n");
}

// A file layer over the system's own for the connections that name it ("?vfs=failing"),
// failing as a disk does: writes refused with `write_errno` set, as the system sets it; a
// main database asked read-write opened read-only, as SQLite's own layer does when the
// read-write open fails (an I/O error).
struct FailingFiles {
    static inline int write_errno = 0;
    static inline bool open_read_only = false;
    static inline const sqlite3_io_methods* real = nullptr;
    static inline sqlite3_io_methods patched{};
    static inline sqlite3_vfs vfs{};

    static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
        if (write_errno == 0) return real->xWrite(f, data, n, at);
        errno = write_errno;
        return SQLITE_IOERR_WRITE;
    }
    static int open(sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        auto* base = static_cast<sqlite3_vfs*>(self->pAppData);
        if (open_read_only && (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READWRITE))
            flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
        const int rc = base->xOpen(base, name, f, flags, out);
        if (rc == SQLITE_OK && f->pMethods) {
            if (!real) {
                real = f->pMethods;
                patched = *real;
                patched.xWrite = write;
                patched.xFileControl = file_control;
            }
            if (f->pMethods == real) f->pMethods = &patched;
        }
        return rc;
    }
    // A file's last error, as the system's layer keeps it: the one set.
    static int file_control(sqlite3_file* f, int op, void* arg) {
        if (op != SQLITE_FCNTL_LAST_ERRNO || write_errno == 0) return real->xFileControl(f, op, arg);
        *static_cast<int*>(arg) = write_errno;
        return SQLITE_OK;
    }
    static void install() {
        if (vfs.zName) return;
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        vfs = *base;
        vfs.pNext = nullptr;
        vfs.zName = "failing";
        vfs.pAppData = base;
        vfs.xOpen = open;
        sqlite3_vfs_register(&vfs, 0);
    }
};

// A disk failing under SQLite: the system's reason is named after SQLite's words, a quota
// refused reads as such, and a database that could only be opened read-only says why its
// writes are refused.
TEST(DbFailureText, TheSystemsReasonUnderAFailingDisk) {
    FailingFiles::install();
    test::TempDataDir dir;
    const std::string uri = "file:" + (dir.root() / "disk.db").string() + "?vfs=failing";
    auto failure_of = [](Connection& conn) -> std::string {
        try {
            conn.exec("INSERT INTO t VALUES ('x')");
        } catch (const DbError& e) {
            return db_failure_text(e);
        }
        return "no failure";
    };
    {
        auto conn = Connection::open(uri);
        conn.exec("CREATE TABLE t (v TEXT)");
        struct Case {
            int err;
            std::string sentence;
        } cases[] = {{EDQUOT, "磁盘配额已用完，数据未能写入"}, {EIO, "读写数据库文件出错"}};
        for (const auto& c : cases) {
            FailingFiles::write_errno = c.err;
            EXPECT_EQ(failure_of(conn), c.sentence + "（disk I/O error；" + os_error_text(c.err) + "）");
        }
        FailingFiles::write_errno = 0;
        EXPECT_EQ(failure_of(conn), "no failure");
    }
    FailingFiles::open_read_only = true;
    auto conn = Connection::open(uri);
    FailingFiles::open_read_only = false;
    EXPECT_EQ(failure_of(conn),
              "数据库文件打开时一度无法读写，程序只能读取它，数据未能写入；请重新启动程序（attempt to write a readonly database）");
    // A file opened read-only on purpose is not said to have failed.
    auto asked = Connection::open("file:" + (dir.root() / "disk.db").string() + "?mode=ro");
    EXPECT_EQ(failure_of(asked), "数据库文件只读，数据未能写入（attempt to write a readonly database）");
}

// Each failure provoked for real on a database file: the user reads what went wrong in
// Chinese first, SQLite's own words after it.
TEST(DbFailureText, ChineseSentenceFirstThenTheSystemsText) {
    test::TempDataDir dir;
    const auto path = dir.root() / "failures.db";
    auto conn = Connection::open(path);
    conn.exec("CREATE TABLE t (k TEXT UNIQUE NOT NULL, v BLOB)");
    conn.exec("INSERT INTO t (k) VALUES ('a')");
    auto failure_of = [&](const std::string& sql, std::string_view duplicate = {}) -> std::string {
        try {
            conn.exec(sql);
        } catch (const DbError& e) {
            return db_failure_text(e, duplicate);
        }
        return "no failure";
    };
    struct Case {
        std::string sql, duplicate, text;
    } cases[] = {
        {"INSERT INTO t (k) VALUES ('a')", "", "已有相同的记录，不能重复保存（UNIQUE constraint failed: t.k）"},
        {"INSERT INTO t (k) VALUES ('a')", "该物料已存在", "该物料已存在（UNIQUE constraint failed: t.k）"},
        {"INSERT INTO t (k) VALUES (NULL)", "该物料已存在", "数据不符合数据库的要求，未能保存（NOT NULL constraint failed: t.k）"},
        {"SELECT * FROM nowhere", "", "数据库操作失败（no such table: nowhere）"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.sql, c.duplicate), c.text) << c.sql;

    // A full disk, as SQLite reports it when the file may grow no further.
    conn.exec("PRAGMA max_page_count = " + std::to_string([&] {
        Stmt st(conn, "PRAGMA page_count");
        st.step();
        return st.int64(0) + 1;
    }()));
    EXPECT_EQ(failure_of("INSERT INTO t (k, v) VALUES ('big', zeroblob(1000000))"), "磁盘空间不足，数据未能写入（database or disk is full）");
    EXPECT_EQ(reply_db_error(DbError(SQLITE_BUSY, "database is locked")),
              json::parse(R"({"error": "数据库正被占用，操作未能完成（database is locked）", "ok": false})"));

    // A second connection finds the file locked by the first one's write.
    conn.exec("BEGIN IMMEDIATE");
    auto other = Connection::open(path);
    other.exec("PRAGMA busy_timeout = 0");
    try {
        other.exec("INSERT INTO t (k) VALUES ('b')");
        ADD_FAILURE() << "the write went through a held lock";
    } catch (const DbError& e) {
        EXPECT_EQ(db_failure_text(e), "数据库正被占用，操作未能完成（database is locked）");
    }
    conn.exec("ROLLBACK");
}

namespace {

// The system's reads of every database file fail with `err` while it is set: the read
// SQLite asks of the system itself, through the system-call table SQLite keeps for this.
std::atomic<int> failing_reads{0};
sqlite3_syscall_ptr real_pread64 = nullptr;
ssize_t failing_pread64(int fd, void* buf, size_t n, off_t at) {
    if (int err = failing_reads.load()) {
        errno = err;
        return -1;
    }
    return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(real_pread64)(fd, buf, n, at);
}

}  // namespace

// A read the system failed is not a damaged file: the user told so might restore a backup
// they do not need. A file really damaged is still called so.
TEST(DbFailureText, AFailedReadIsAnIoErrorAndOnlyADamagedFileIsCalledDamaged) {
    test::TempDataDir dir;
    const auto path = dir.root() / "reads.db";
    {
        auto conn = Connection::open(path);
        use_write_ahead_log(conn);
        conn.exec("CREATE TABLE t (v BLOB)");
        conn.exec("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
                  "INSERT INTO t SELECT randomblob(200) FROM c");
    }
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    real_pread64 = vfs->xGetSystemCall(vfs, "pread64");
    ASSERT_NE(real_pread64, nullptr) << "this SQLite reads through another call";
    ASSERT_EQ(vfs->xSetSystemCall(vfs, "pread64", reinterpret_cast<sqlite3_syscall_ptr>(&failing_pread64)), SQLITE_OK);
    auto count_of = [&](int err) -> std::string {
        auto conn = Connection::open_read_only(path.string());
        Stmt st(conn, "SELECT COUNT(*) FROM t");  // the schema is read here, before the fault
        failing_reads = err;
        try {
            st.step();
            failing_reads = 0;
            return std::to_string(st.int64(0));
        } catch (const DbError& e) {
            failing_reads = 0;
            return db_failure_text(e);
        }
    };
    EXPECT_EQ(count_of(0), "2000");
    EXPECT_EQ(count_of(EIO).rfind("读写数据库文件出错（", 0), 0u) << count_of(EIO);
    EXPECT_NE(count_of(EIO).find("os error 5"), std::string::npos) << count_of(EIO);
    vfs->xSetSystemCall(vfs, "pread64", real_pread64);
    {
        auto conn = Connection::open(path);
        Stmt check(conn, "PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");  // the file was whole all along
    }
    // Now truly damaged.
    ASSERT_GT(test::damage_leaf_page(path, "t"), 1);
    EXPECT_EQ(count_of(0).rfind("数据库文件已损坏（", 0), 0u) << count_of(0);
}
