#include "ai/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "ai/package.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace quorin::ai {

namespace fs = std::filesystem;

namespace {

// Makes sure the script file holds exactly the built-in text; an edit by hand or an older
// program's script is replaced. Returns the error text of a failed write.
std::optional<std::string> ensure_helper_script(const fs::path& path) {
    // A file larger than the script cannot be it: it is replaced without being read.
    std::string current;
    if (core::read_file(path, current, kInferenceHelperScript.size()) && current == kInferenceHelperScript)
        return std::nullopt;
    std::string error;
    if (!core::atomic_write(path, kInferenceHelperScript, &error)) return "写入推理助手脚本失败：" + error;
    return std::nullopt;
}

InferenceOutcome fail(std::string text) { return {false, std::move(text)}; }

// The model runs under way, and the stop a clean exit asks of them: a pipe that becomes
// readable once and stays so, which every run watches.
struct ModelRuns {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool stopping = false;
    int stop_read = -1, stop_write = -1;

    ModelRuns() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            stop_read = p[0];
            stop_write = p[1];
        }
    }
};

ModelRuns& model_runs() {
    static ModelRuns* runs = new ModelRuns();  // used by a stop hook until the process exits
    return *runs;
}

// One run counted from its start to its end, so that a stop can wait for it.
class CountedRun {
public:
    CountedRun() : runs_(model_runs()) {
        std::lock_guard lock(runs_.mutex);
        refused_ = runs_.stopping;
        if (!refused_) ++runs_.running;
    }
    ~CountedRun() {
        if (refused_) return;
        std::lock_guard lock(runs_.mutex);
        --runs_.running;
        runs_.idle.notify_all();
    }
    CountedRun(const CountedRun&) = delete;
    CountedRun& operator=(const CountedRun&) = delete;
    bool refused() const { return refused_; }

private:
    ModelRuns& runs_;
    bool refused_ = false;
};

}  // namespace

void stop_model_runs() {
    auto& runs = model_runs();
    std::unique_lock lock(runs.mutex);
    runs.stopping = true;
    if (runs.stop_write >= 0) {
        char c = 0;
        [[maybe_unused]] auto w = ::write(runs.stop_write, &c, 1);
    }
    // The supervisor ends the run's processes at once; the bound is for a process the
    // kernel holds, not a wait anyone should see.
    runs.idle.wait_for(lock, std::chrono::seconds(10), [&runs] { return runs.running == 0; });
}

void LastLine::take(std::string_view piece) {
    if (piece.empty()) return;
    // The last break that is not the output's final byte ends the line before the last:
    // it is the new piece's, else a final break that tail_ had.
    const auto nl = piece.substr(0, piece.size() - 1).rfind('\n');
    std::string_view line_start;  // what the last line begins with in this piece
    if (nl != std::string_view::npos) {
        line_start = piece.substr(nl + 1);
    } else if (!tail_.empty() && tail_.back() == '\n') {
        line_start = piece;
    } else if (!overlong_ && tail_.size() + piece.size() <= max_ + 1) {
        tail_.append(piece);  // the same line goes on
        return;
    } else {
        // The same line goes on past the limit.
        overlong_ = true;
        tail_.assign(piece.back() == '\n' ? "\n" : "");
        return;
    }
    overlong_ = line_start.size() > max_ + 1;
    // A line too long to keep leaves only its end (a final break), which says where it ends.
    if (overlong_) tail_.assign(line_start.back() == '\n' ? "\n" : "");
    else tail_.assign(line_start);
}

std::optional<std::string> LastLine::line() const {
    if (overlong_) return std::nullopt;
    std::string_view line = tail_;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_) return std::nullopt;
    return std::string(line);
}

std::string last_output_line(std::string_view output) {
    LastLine last(output.size());
    last.take(output);
    return last.line().value_or("");
}

InferenceOutcome run_local_inference(std::string_view prompt, std::uint32_t max_tokens, std::int64_t timeout_ms) {
    const fs::path script = core::data_dir() / kInferenceHelperName;
    if (auto error = ensure_helper_script(script)) return fail(*error);

    const std::string script_text = script.string();
    const std::string package_text = ai_plugin_dir().string();
    if (!core::is_valid_utf8(script_text) || !core::is_valid_utf8(package_text)) return fail("路径无效");

    CountedRun counted;
    if (counted.refused()) return fail("推理已停止：程序正在退出");

    platform::ChildRequest request;
    request.program = "node";
    request.args = {script_text, package_text, std::to_string(max_tokens)};
    request.input = std::string(prompt);
    request.timeout_ms = timeout_ms;
    // The model starts processes of its own (the inference library may): none of them
    // may outlive the question or the program, nor hold the answer back by keeping the
    // model's output open after the model itself has exited.
    request.supervised = true;
    request.stop_fd = model_runs().stop_read;
    // Only the reply line counts: output before it is read and let go, the error stream
    // is read (so the child never stalls on a full pipe) and mostly dropped.
    LastLine reply_line(kInferenceLineMaxBytes);
    request.on_output = [&reply_line](std::string_view piece) {
        reply_line.take(piece);
        return true;
    };
    request.max_error_bytes = kInferenceErrorMaxBytes;
    auto child = platform::run_child(request);
    if (!child.started)
        return fail("无法启动 Node.js（" + child.start_error + "），AI 分析需要安装 Node.js 或使用经典版");
    if (child.timed_out) return fail("推理超时");
    if (child.stopped) {
        if (model_runs().stopping) return fail("推理已停止：程序正在退出");
        return fail("推理进程失败：推理进程被外部结束");
    }

    // The exit code and standard error say nothing the reply line does not.
    const auto last = reply_line.line();
    if (!last) return fail("推理结果解析失败：最后一行超过 " + core::size_limit_text(kInferenceLineMaxBytes));
    const std::string line = core::utf8_lossy(*last);
    auto reply = parse_outside_json(line);
    if (!reply) return fail("推理结果解析失败：" + json_error_text(line));
    if (reply->is_object()) {
        auto ok = reply->find("ok");
        if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
            auto text = reply->find("text");
            if (text != reply->end() && text->is_string()) return {true, text->get<std::string>()};
            return fail("推理结果为空");
        }
        auto error = reply->find("error");
        if (error != reply->end() && error->is_string()) return fail(error->get<std::string>());
    }
    return fail("AI 推理失败");
}

}  // namespace quorin::ai
