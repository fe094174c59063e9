#include "ai/query_child.hpp"

#include <sqlite3.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "ai/package.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace quorin::ai {

namespace {

namespace fs = std::filesystem;

// The one statement process running, for stop_query_children(). One is enough: statements
// run only inside a question, and `ai_ask` holds its `one_question` mutex for the
// whole question, so no two run at once. A caller that ran statements side by side (a
// test, a benchmark) would leave all but the last unknown to a stop.
std::atomic<int> g_running_pid{0};
std::atomic<bool> g_stopping{false};

std::mutex g_program_mutex;
fs::path g_program;  // set by a test whose own program is not `quorin`

constexpr std::string_view kTempFolderPrefix = "quorin-query-";

fs::path temp_base() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

// The statement's own temporary folder, removed with everything in it when the
// statement's process has ended. Its name carries the program's process id, so that a
// later start can tell the folder of a killed program from one still in use.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (temp_base() / (std::string(kTempFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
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
    std::string limit;      // the limit the statement's process says it reached, if any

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
            limit = core::text_or_empty(core::member(message, "limit"));
            finished = true;
        }
        return true;
    }
    std::size_t max_bytes_;
    std::size_t received_ = 0;
    std::string pending_;
};

QueryResult failed_query(std::string reason) {
    QueryResult r;
    r.error = std::move(reason);
    return r;
}

// The reason a statement's process gave up, in the user's words: the limit it says it
// reached, else SQLite's own text.
std::string reason_of(const QueryResult& r, const std::string& limit, const ChildLimits& child) {
    if (limit == "temp") return "临时文件超过 " + core::size_limit_text(child.file_bytes);
    if (limit == "memory") return "查询所需内存超过 " + core::size_limit_text(child.memory_bytes) + "，已停止";
    if (limit == "value") return "查询中的单个值超过 " + core::size_limit_text(kMaxQueryValueBytes) + "，已停止";
    // SQLite's own words on a failed step come after what failed. A fault of the database
    // file keeps SQLite's text alone: it is named as every command names such a fault.
    const int code = r.sqlite_code & 0xff;
    if (code != 0 && code != SQLITE_CORRUPT && code != SQLITE_NOTADB && code != SQLITE_IOERR)
        return "读取数据时出错（" + r.error + "）";
    return r.error;
}

// A process that ended without its last message: what ended it, as far as it is known.
std::string unexpected_end(const platform::StreamedChildResult& run) {
    if (run.signal) return "查询进程意外结束（信号 " + std::to_string(run.signal) + "）";
    return "查询进程意外结束（退出状态 " + std::to_string(run.exit_code) + "）";
}

}  // namespace

ChildLimits child_limits_for(const fs::path& db_file, std::size_t base_temp_bytes) {
    ChildLimits limits;
    std::uintmax_t store = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        auto size = fs::file_size(fs::path(db_file.string() + suffix), ec);
        if (!ec) store += size;
    }
    std::uintmax_t temp = std::max<std::uintmax_t>(base_temp_bytes, store);
    std::error_code ec;
    auto space = fs::space(temp_base(), ec);
    if (!ec) {
        const std::uintmax_t keep = disk_reserve_bytes(space.capacity);
        temp = std::min(temp, space.available > keep ? space.available - keep : 0);
    }
    // Room for at least a page or two: a disk that is full is reported by the statement.
    limits.file_bytes = std::size_t(std::max<std::uintmax_t>(temp, 1 << 20));
    return limits;
}

void set_query_program(const fs::path& program) {
    std::lock_guard lock(g_program_mutex);
    g_program = program;
}

fs::path query_program() {
    {
        std::lock_guard lock(g_program_mutex);
        if (!g_program.empty()) return g_program;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(kQueryProgramName) : self.parent_path() / kQueryProgramName;
}

QueryResult run_query_in_child(const fs::path& db_file, std::string_view statement, const QueryLimits& limits,
                               const ChildLimits& child) {
    TempFolder temp;
    if (temp.path().empty()) return failed_query("无法创建查询临时文件夹：" + temp.error());

    platform::StreamedChildRequest req;
    req.program = query_program().string();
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
    req.on_started = [](int pid) {
        g_running_pid = pid;
        if (g_stopping) ::kill(pid, SIGKILL);  // the program is stopping: no new reader of the file
    };
    // The rows within the text cap (counted as sent), each row's framing and the column
    // names' line: more means something other than a reply is coming.
    ReplyReader reader(limits.max_text_bytes + limits.max_rows * 64 + (std::size_t(8) << 20));
    req.on_output = [&reader](std::string_view chunk) { return reader.take(chunk); };
    auto run = platform::run_child_streamed(req);
    g_running_pid = 0;

    if (!run.started) return failed_query("无法启动查询进程：" + run.start_error);
    if (run.timed_out)
        return failed_query("查询超过 " + std::to_string(limits.deadline_ms / 1000) + " 秒未完成，已停止");
    if (run.stopped) return failed_query("查询进程的回复无法识别");
    if (!reader.finished) return failed_query(unexpected_end(run));
    QueryResult result = std::move(reader.result);
    if (!result.ok) result.error = reason_of(result, reader.limit, child);
    return result;
}

void stop_query_children() {
    g_stopping = true;
    if (int pid = g_running_pid; pid > 0) ::kill(pid, SIGKILL);
    // The question's thread reaps it and clears the id; a killed process is gone at once,
    // so this is a bound that is never reached rather than a wait.
    for (int i = 0; i < 5000 && g_running_pid != 0; ++i) ::usleep(2000);
}

int remove_leftover_query_folders() {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(temp_base(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kTempFolderPrefix)) continue;
        // "quorin-query-<pid>-XXXXXX"; a folder of a program still running stays.
        std::string_view rest = std::string_view(name).substr(kTempFolderPrefix.size());
        auto dash = rest.find('-');
        auto pid = core::parse_int(rest.substr(0, dash));
        if (dash == std::string_view::npos || !pid || *pid <= 0 || *pid > INT32_MAX) continue;
        if (*pid == ::getpid() || ::kill(pid_t(*pid), 0) == 0 || errno == EPERM) continue;
        std::error_code type_ec, rm_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        fs::remove_all(it->path(), rm_ec);
        if (!rm_ec) ++removed;
    }
    return removed;
}

}  // namespace quorin::ai
