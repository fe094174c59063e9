// The statement's own program, started by `run_query_in_child`: it limits its own address
// space and file sizes before it reads the statement, opens the database read-only, and
// writes the rows back on its standard output, one JSON message a line. It links SQLite
// and little else, so it is running within milliseconds of its start.
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "ai/query_child.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/memory.hpp"

namespace quorin::ai {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStatementBytes = 1 << 20;

// Writes all of `text` to standard output; false once the reader is gone.
bool put(std::string_view text) {
    while (!text.empty()) {
        auto w = ::write(1, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text.remove_prefix(std::size_t(w));
    }
    return true;
}

bool put_line(const json& value) {
    return put(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

bool set_limit(int resource, rlim_t bytes) {
    rlimit lim{bytes, bytes};
    return ::setrlimit(resource, &lim) == 0;
}

// All temporary storage of the statement together -- sorters, materialized views and
// common table expressions, indexes built on the fly, each a file of its own -- is held
// to one budget. The file-size limit alone bounds each file, not their sum, and SQLite
// unlinks these files as it opens them, so nothing outside the process sees them. The
// default file system is wrapped: every temporary file counts the furthest byte written
// to it, and a write past the budget fails as a full disk, which this process then
// reports as that limit. (Keeping them in memory instead would count them against the
// memory limit, four times larger, and report a full disk as a lack of memory.)
struct TempBudget {
    sqlite3_vfs* real = nullptr;
    std::size_t limit = 0;
    std::size_t used = 0;  // one connection at a time writes: the statement's thread
    bool reached = false;
};
TempBudget g_temp;

struct CountedFile {
    sqlite3_file base;
    std::size_t size;  // the furthest byte written, as the budget counts it
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// The system's own file follows this one in the same block, aligned as it needs.
static_assert(sizeof(CountedFile) % alignof(std::max_align_t) == 0);

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real(); }

int counted_close(sqlite3_file* f) {
    auto* c = reinterpret_cast<CountedFile*>(f);
    g_temp.used -= std::min(g_temp.used, c->size);
    c->size = 0;
    return c->real()->pMethods->xClose(c->real());
}
int counted_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int counted_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    auto* c = reinterpret_cast<CountedFile*>(f);
    const std::size_t end = std::size_t(offset) + std::size_t(amount);
    if (end > c->size) {
        const std::size_t grow = end - c->size;
        if (g_temp.used + grow > g_temp.limit) {
            g_temp.reached = true;
            return SQLITE_FULL;
        }
        g_temp.used += grow;
        c->size = end;
    }
    return c->real()->pMethods->xWrite(c->real(), buf, amount, offset);
}
int counted_truncate(sqlite3_file* f, sqlite3_int64 size) {
    auto* c = reinterpret_cast<CountedFile*>(f);
    if (std::size_t(size) < c->size) {
        g_temp.used -= std::min(g_temp.used, c->size - std::size_t(size));
        c->size = std::size_t(size);
    }
    return c->real()->pMethods->xTruncate(c->real(), size);
}
int counted_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int counted_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int counted_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int counted_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int counted_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int counted_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int counted_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int counted_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

// Version 1: temporary files are never shared or mapped into memory.
const sqlite3_io_methods kCountedMethods = {
    1,           counted_close,        counted_read,       counted_write,          counted_truncate,
    counted_sync, counted_file_size,   counted_lock,       counted_unlock,         counted_check_reserved,
    counted_file_control, counted_sector_size, counted_device,
    nullptr,     nullptr,              nullptr,            nullptr,                nullptr,
    nullptr,
};

constexpr int kTemporaryFiles = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB |
                                SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_DELETEONCLOSE;

int counted_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* real = g_temp.real;
    // The database itself is only read: it is opened as the system's file system opens it.
    if (name && !(flags & kTemporaryFiles)) return real->xOpen(real, name, file, flags, out_flags);
    auto* c = reinterpret_cast<CountedFile*>(file);
    c->base.pMethods = nullptr;
    c->size = 0;
    int rc = real->xOpen(real, name, c->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
        if (c->real()->pMethods) c->real()->pMethods->xClose(c->real());
        return rc;
    }
    c->base.pMethods = &kCountedMethods;
    return SQLITE_OK;
}

// Makes the counting file system the default for every connection opened afterwards.
bool count_temporary_storage(std::size_t limit) {
    static sqlite3_vfs counted;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real) return false;
    g_temp.real = real;
    g_temp.limit = limit;
    counted = *real;
    counted.zName = "quorin-counted-temp";
    counted.szOsFile = int(sizeof(CountedFile)) + real->szOsFile;
    counted.xOpen = counted_open;
    counted.pNext = nullptr;
    return sqlite3_vfs_register(&counted, 1) == SQLITE_OK;
}

int child_run(const fs::path& db_file, const fs::path& temp_dir, const QueryLimits& limits, const ChildLimits& child) {
    // A write past the file-size limit fails with EFBIG instead of ending the process, so
    // SQLite reports it and the reason reaches the question.
    ::signal(SIGXFSZ, SIG_IGN);
    // The program kills this process at its deadline; should the program itself end
    // first, this one goes with it instead of reading on alone. (The thread that started
    // it waits for it, so that thread ends only with the program.)
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;
    if (!set_limit(RLIMIT_CORE, 0) || !set_limit(RLIMIT_FSIZE, child.file_bytes) ||
        !set_limit(RLIMIT_AS, rlim_t(platform::address_space_bytes()) + child.memory_bytes) ||
        !count_temporary_storage(child.file_bytes)) {
        put_line({{"error", "无法限制查询进程的资源"}, {"code", 0}});
        return 1;
    }
    sqlite3_temp_directory = sqlite3_mprintf("%s", temp_dir.c_str());

    std::string statement;
    char buf[4096];
    while (statement.size() <= kMaxStatementBytes) {
        auto r = ::read(0, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        statement.append(buf, std::size_t(r));
    }
    if (statement.size() > kMaxStatementBytes) {
        put_line({{"error", "查询语句过长"}, {"code", 0}});
        return 1;
    }

    QueryLimits inner = limits;
    inner.deadline_ms = 0;  // the program kills this process at its deadline
    inner.clock = nullptr;
    bool reader_gone = false;
    QueryResult result;
    try {
        result = run_readonly_query(
            db_file, statement, inner, [](const std::vector<std::string>& columns) { put_line({{"columns", columns}}); },
            [&reader_gone](json row) {
                if (reader_gone) return;
                std::string line = "{\"row\":";
                line += row.dump(-1, ' ', false, json::error_handler_t::replace);
                row = nullptr;
                line += "}\n";
                reader_gone = !put(line);
            });
    } catch (const std::bad_alloc&) {
        result = QueryResult{};
        result.error = "out of memory";
        result.sqlite_code = SQLITE_NOMEM;
    }
    if (reader_gone) return 1;
    if (!result.ok) {
        // The limit this process knows it reached, if any: that is the reason, whatever
        // SQLite's own code for the failure was.
        json message = {{"error", result.error}, {"code", result.sqlite_code}};
        if (g_temp.reached) message["limit"] = "temp";
        else if (result.sqlite_code == SQLITE_NOMEM) message["limit"] = "memory";
        else if (result.sqlite_code == SQLITE_TOOBIG) message["limit"] = "value";
        return put_line(message) ? 0 : 1;
    }
    return put_line({{"done", {{"truncated", result.truncated}, {"dropped", result.row_dropped}}}}) ? 0 : 1;
}

}  // namespace

int query_child_main(int argc, char** argv) {
    // flag, database, temporary folder, rows, text bytes, memory bytes, file bytes
    if (argc != 8 || argv[1] != kQueryChildFlag) return 2;
    auto number = [&](int i) -> std::size_t {
        auto v = core::parse_int(argv[i]);
        return v && *v > 0 ? std::size_t(*v) : 0;
    };
    QueryLimits limits;
    limits.max_rows = number(4);
    limits.max_text_bytes = number(5);
    ChildLimits child{number(6), number(7)};
    if (!limits.max_rows || !limits.max_text_bytes || !child.memory_bytes || !child.file_bytes) return 2;
    const int code = child_run(argv[2], argv[3], limits, child);
    // The reply is written; nothing of an ordinary ending (exit handlers, a sanitizer's leak
    // report over what the killed statement left) has anything to add to it.
    std::fflush(nullptr);
    ::_exit(code);
}


}  // namespace quorin::ai
