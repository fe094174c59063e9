#include "ai/query_child.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/memory.hpp"

namespace quorin::ai {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStatementBytes = 1 << 20;

// ------------------------------------------------------------------ the child's side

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
        !set_limit(RLIMIT_AS, rlim_t(platform::address_space_bytes()) + child.memory_bytes)) {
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
    if (!result.ok) return put_line({{"error", result.error}, {"code", result.sqlite_code}}) ? 0 : 1;
    return put_line({{"done", {{"truncated", result.truncated}, {"dropped", result.row_dropped}}}}) ? 0 : 1;
}

// ------------------------------------------------------------------ the program's side

// The statement's own temporary folder, removed with everything in it when the
// statement's process has ended.
class TempFolder {
public:
    TempFolder() {
        std::error_code ec;
        auto base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "quorin-query-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
        else error_ = core::os_error_text(errno);
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    std::string error_;
};

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// The reply as it arrives, one line per message; a line is parsed once whole, so the
// program never holds more than the rows kept and the line being read.
class ReplyReader {
public:
    explicit ReplyReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    bool take(std::string_view chunk) {
        received_ += chunk.size();
        if (received_ > max_bytes_) return false;  // more than any reply within the caps
        std::size_t from = pending_.size();
        pending_.append(chunk);
        std::size_t start = 0;
        for (auto nl = pending_.find('\n', from); nl != std::string::npos; nl = pending_.find('\n', start)) {
            if (!line(std::string_view(pending_).substr(start, nl - start))) return false;
            start = nl + 1;
        }
        pending_.erase(0, start);
        return true;
    }
    QueryResult result;
    bool finished = false;  // a last message (done or error) arrived

private:
    bool line(std::string_view text) {
        json message = json::parse(text, nullptr, false);
        if (!message.is_object()) return false;
        if (auto row = message.find("row"); row != message.end()) {
            result.rows.push_back(std::move(*row));
        } else if (auto columns = message.find("columns"); columns != message.end() && columns->is_array()) {
            for (auto& c : *columns) result.columns.push_back(core::text_or_empty(c));
        } else if (auto done = message.find("done"); done != message.end() && done->is_object()) {
            result.ok = true;
            result.truncated = core::member(*done, "truncated") == true;
            result.row_dropped = core::member(*done, "dropped") == true;
            finished = true;
        } else if (auto error = message.find("error"); error != message.end() && error->is_string()) {
            result.error = error->get<std::string>();
            result.sqlite_code = int(core::int_or_zero(core::member(message, "code")));
            finished = true;
        }
        return true;
    }
    std::size_t max_bytes_;
    std::size_t received_ = 0;
    std::string pending_;
};

QueryResult failure(std::string reason) {
    QueryResult r;
    r.error = std::move(reason);
    return r;
}

// The reasons a statement's process gives up, in the user's words.
std::string reason_of(const QueryResult& r, const ChildLimits& child) {
    switch (r.sqlite_code) {
        case SQLITE_NOMEM:
            return "查询所需内存超过 " + mib(child.memory_bytes) + "，已停止";
        case SQLITE_FULL:
        case SQLITE_IOERR:
            return "查询的临时文件超过 " + mib(child.file_bytes) + "，已停止";
        case SQLITE_TOOBIG:
            return "查询中的单个值超过 " + mib(kMaxQueryValueBytes) + "，已停止";
        default:
            return r.error;
    }
}

}  // namespace

bool is_query_child(int argc, char** argv) { return argc >= 2 && argv[1] == kQueryChildFlag; }

int query_child_main(int argc, char** argv) {
    // flag, database, temporary folder, rows, text bytes, memory bytes, file bytes
    if (argc != 8) return 2;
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
    // Nothing of the program's own ending (handlers, leak reports) belongs to this process.
    std::fflush(nullptr);
    ::_exit(code);
}

QueryResult run_query_in_child(const fs::path& db_file, std::string_view statement, const QueryLimits& limits,
                               const ChildLimits& child) {
    TempFolder temp;
    if (temp.path().empty()) return failure("无法创建查询临时文件夹：" + temp.error());

    platform::StreamedChildRequest req;
    req.program = "/proc/self/exe";
    req.args = {std::string(kQueryChildFlag), db_file.string(), temp.path().string(), std::to_string(limits.max_rows),
                std::to_string(limits.max_text_bytes), std::to_string(child.memory_bytes),
                std::to_string(child.file_bytes)};
    req.input = std::string(statement);
    // SQLite's temporary files go to the statement's own folder; under a sanitizer a failed
    // allocation is answered as one (out of memory) instead of ending the process.
    std::string asan = "allocator_may_return_null=1";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    req.env = {{"SQLITE_TMPDIR", temp.path().string()}, {"TMPDIR", temp.path().string()}, {"ASAN_OPTIONS", asan}};
    req.timeout_ms = limits.deadline_ms;
    req.clock = limits.clock;
    // Column names and values within the text cap, escaped at worst six bytes for one,
    // with each row's framing: more means something other than a reply is coming.
    ReplyReader reader(limits.max_text_bytes * 6 + limits.max_rows * 64 + (1 << 20));
    req.on_output = [&reader](std::string_view chunk) { return reader.take(chunk); };
    auto run = platform::run_child_streamed(req);

    if (!run.started) return failure("无法启动查询进程：" + run.start_error);
    if (run.timed_out)
        return failure("查询超过 " + std::to_string(limits.deadline_ms / 1000) + " 秒未完成，已停止");
    if (run.stopped) return failure("查询进程的回复无法识别");
    if (!reader.finished) return failure("查询进程意外结束（内存或临时文件超出限制）");
    QueryResult result = std::move(reader.result);
    if (!result.ok) result.error = reason_of(result, child);
    return result;
}

}  // namespace quorin::ai
