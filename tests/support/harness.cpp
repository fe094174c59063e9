/*
 * Gives tests a throwaway data folder, a database with a dispatcher on top of it, and switches for
 * the surroundings: time zone, locale, file size limit and clock. The environment, locale and
 * limits belong to the whole process, so the scope objects change them in the constructor and set
 * them again in the destructor; two of the same kind must nest. Commands go through the dispatcher
 * and the caller waits for the reply. Other helpers read process state from /proc or damage a
 * database on purpose.
 */
#include "support/harness.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <random>

#include "core/paths.hpp"
#include "core/schema.hpp"

namespace quorin::test {
namespace fs = std::filesystem;

TempDataDir::TempDataDir() {
    std::random_device rd;
    auto base = fs::temp_directory_path() / ("quorin-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(base);
    root_ = base;
    // Copied before setenv replaces it. The flag keeps an APPDATA that was set but empty apart
    // from one that was not set, which the destructor must unset.
    if (const char* a = std::getenv("APPDATA")) {
        had_appdata_ = true;
        old_appdata_ = a;
    }
    ::setenv("APPDATA", root_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
    if (had_appdata_) ::setenv("APPDATA", old_appdata_.c_str(), 1);
    else ::unsetenv("APPDATA");
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void EventSink::emit(const std::string& event, const json& payload) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back({event, payload});
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
    cv_.notify_all();
}

std::vector<Event> EventSink::events() const {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
}

// Returns the count at the end of the wait, also on time-out, and it may exceed n; the caller has
// to compare it.
size_t EventSink::wait_for(size_t n, int ms) const {
    std::unique_lock<std::mutex> lk(mutex_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return events_.size() >= n; });
    return events_.size();
}

// The instant of a wall-clock time, by SQLite's date functions with `modifier`.
static std::int64_t epoch_ms_of(const std::string& datetime, const char* modifier) {
    auto conn = core::Connection::open_memory();
    core::Stmt st(conn, "SELECT CAST(strftime('%s', ?1, ?2) AS INTEGER)");
    st.bind(1, datetime).bind(2, std::string(modifier));
    st.step();
    return st.int64(0) * 1000;
}

// The "utc" modifier reads the text as local time in the process's zone, so a ZoneScope must be in
// place before this call.
void FixedClock::set_local(const std::string& datetime) { ms_ = epoch_ms_of(datetime, "utc"); }

DecimalCommaLocale::DecimalCommaLocale() {
    static const char* kName = "de_DE.UTF-8";
    if (::setlocale(LC_ALL, kName)) return;
    // One generated locale serves every test of the process and goes with it.
    struct Generated {
        fs::path dir = fs::temp_directory_path() / ("quorin-locale-" + std::to_string(::getpid()));
        ~Generated() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    // Must come before `generated`, whose initialiser uses its path. Both are initialised once per
    // process, so a failed localedef run is not repeated by later objects.
    static const Generated folder;
    static const std::string generated = [] {
        const fs::path& dir = folder.dir;
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / kName).string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || !fs::exists(dir / kName / "LC_NUMERIC", ec)) return std::string();
        return dir.string();
    }();
    if (generated.empty()) {
        unavailable_ = "de_DE.UTF-8 is not installed and localedef could not generate it";
        return;
    }
    ::setenv("LOCPATH", generated.c_str(), 1);
    if (!::setlocale(LC_ALL, kName)) unavailable_ = "de_DE.UTF-8 generated in " + generated + " but not accepted";
}

DecimalCommaLocale::~DecimalCommaLocale() { ::setlocale(LC_ALL, "C"); }

// Takes the text as UTC+8 whatever the process's zone: 2024-01-01 08:00:00 less 8 hours is
// midnight UTC, giving 1704067200000.
void FixedClock::set_portal(const std::string& datetime) { ms_ = epoch_ms_of(datetime, "-8 hours"); }

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    // By default SIGXFSZ kills the process; ignored, a write beyond the limit fails with EFBIG
    // instead, which the code under test can handle.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    old_cur_ = limit.rlim_cur;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = old_cur_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, old_handler_);
}

ZoneScope::ZoneScope(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
}

ZoneScope::~ZoneScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// Reads to end of file, since /proc files do not report their real size. A file that cannot be
// opened, or a read that fails midway, gives an empty string rather than partial text.
std::string proc_text(long pid, const char* file) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) out.clear();
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

char process_state(long pid) {
    const std::string stat = proc_text(pid, "stat");  // "pid (name) state ppid ..."
    // The name may itself hold spaces and parentheses, so the last ')' is the one that ends it: in
    // "42 (a) b) S 1" it is at index 8 and the state at 10. Without a readable stat the result is
    // 0.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Binding to port 0 lets the kernel choose, and getsockname tells which. The socket is closed
// before returning, so the port is not reserved for the caller; 0 means failure.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

std::filesystem::path wal_path() { return core::db_path().string() + "-wal"; }

std::filesystem::path shm_path() { return core::db_path().string() + "-shm"; }

std::uintmax_t wal_size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(wal_path(), ec);
    return ec ? 0 : n;
}

int damage_leaf_page(const std::filesystem::path& path, const std::string& table) {
    std::vector<std::int64_t> leaves;
    std::int64_t page_size = 0;
    {
        auto conn = core::Connection::open(path);
        // Moves the log's pages into the main file and empties the log; a newer copy of the page
        // left there would hide the damage.
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        core::Stmt st(conn, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno");
        st.bind(1, table);
        while (st.step()) leaves.push_back(st.int64(0));
        core::Stmt size(conn, "PRAGMA page_size");
        size.step();
        page_size = size.int64(0);
    }
    if (leaves.empty()) throw std::runtime_error("no leaf page of " + table);
    // Takes the middle leaf, index 3 of 7. Pages count from 1, so page 5 of 4096 bytes starts at
    // offset 16384.
    const std::int64_t page = leaves[leaves.size() / 2];
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) throw std::runtime_error("cannot open " + path.string());
    const std::vector<char> zeros(static_cast<std::size_t>(page_size), 0);
    const bool written = std::fseek(f, long((page - 1) * page_size), SEEK_SET) == 0 &&
                         std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
    std::fclose(f);
    if (!written) throw std::runtime_error("cannot damage " + path.string());
    return int(leaves.size());
}

void poison_db(core::Db& db) {
    try {
        auto conn = core::lock_db(db);
        if (!conn) return;
        // Has to run before the handler is installed, or it would be interrupted too. The throw
        // then unwinds `conn` with this transaction still open.
        conn->exec("BEGIN");
        // Every later statement on the connection is interrupted, its ROLLBACK included.
        sqlite3_progress_handler(conn->raw(), 1, [](void*) { return 1; }, nullptr);
        throw std::runtime_error("a failure the connection cannot recover from");
    } catch (const std::runtime_error&) {
    }
}

CoreHarness::CoreHarness() {
    // The folder must exist before the database is opened in it. The objects below are built in
    // order because each takes a reference to an earlier one.
    core::ensure_private_dir(dir.data());
    auto conn = core::Connection::open(core::db_path());
    core::use_write_ahead_log(conn);  // as the program's shared connection
    core::ensure_core_tables(conn);
    core::ensure_program_tables(conn);
    db = std::make_unique<core::Db>(std::move(conn));
    app = std::make_unique<core::App>(*db, shell, runtime);
    services = std::make_unique<core::Services>(*app);
    dispatcher = std::make_unique<core::Dispatcher>(*app, main);
}

// Background work is waited for here, while the members it may use still exist.
CoreHarness::~CoreHarness() { runtime.wait_idle(); }

// Blocks without a time limit until the reply is given, so the command must answer. The callback
// refers to the local promise, which get() keeps in scope until then.
CallResult CoreHarness::call(const std::string& cmd, const json& args) {
    std::promise<CallResult> p;
    auto f = p.get_future();
    auto reply = std::make_shared<core::Reply>([&p](bool resolved, std::string text) {
        p.set_value(CallResult{resolved, std::move(text)});
    });
    dispatcher->invoke(cmd, args, reply);
    return f.get();
}

// A rejection is recorded as a test failure but does not stop the test, which goes on with a null
// value.
json CoreHarness::value(const std::string& cmd, const json& args) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.resolved) << cmd << " was rejected: " << r.text;
    return r.resolved ? json::parse(r.text) : json();
}

core::Connection CoreHarness::open() const { return core::Connection::open(core::db_path()); }

}  // namespace quorin::test
