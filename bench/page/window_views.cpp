// The views opened in the program's own window: the program as it starts in its window
// (the same front door and commands), on the data folder APPDATA names, signed in by the
// sign-in it remembers there. Run under a virtual display with a session bus of its own:
//   xvfb-run -a dbus-run-session -- bench_page_window SCRIPT PLAN ROUNDS
// SCRIPT is bench/page/open_view.js; PLAN a JSON list of views, each {name, before: [steps],
// open: step}. Each round opens every view: its steps before (not measured), then its own
// step, measured: the time from the click to the figures shown as the page takes it, the
// CPU time the WebKit web process's main thread spent meanwhile and within its longest stall
// (its schedstat sampled every 2 ms, matched by time with the stalls a 5 ms timer in the page
// saw: WebKit reports no long tasks), and the web process's peak memory over the step (its
// VmHWM, reset before the step; what earlier openings left uncollected counts in it). After each opening the same asks go to SQLite alone on the
// program's database. One JSON line per opening and per floor run on standard output.
#include <gtk/gtk.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "floor.hpp"
#include "shell_gtk/page_script.hpp"
#include "shell/gtk/window_door.hpp"

namespace quorin {
void register_all_commands(core::Dispatcher& d, core::Services& s);
}

using namespace quorin;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool pump_until(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using page_script::JsResult;

// Runs `body` as an async function in the page; its JSON value, or the error.
JsResult js(WebKitWebView* view, const std::string& body, int limit_ms) {
    JsResult r;
    page_script::start(view, body, r);
    if (!pump_until([&] { return r.done; }, limit_ms)) {
        r.error = "the page did not answer";
        // The callback still holds &r: keep the loop turning until it has run.
        pump_until([&] { return r.done; }, 600000);
    }
    return r;
}

std::string comm_of(pid_t pid) {
    std::string c = read_text("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// The web process: a child of ours named WebKitWebProcess (the largest, should there be two).
pid_t web_process() {
    pid_t best = -1;
    long best_kb = -1;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename();
        if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
        const pid_t pid = std::atoi(n.c_str());
        std::string stat = read_text(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid() || comm_of(pid).rfind("WebKitWebProces", 0) != 0) continue;
        const long kb = status_kb(pid, "VmRSS");
        if (kb > best_kb) best = pid, best_kb = kb;
    }
    return best;
}

// The whole process's CPU time in ms, in the kernel's ticks.
double process_cpu_ms(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    rest >> utime >> stime;
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The main thread's CPU time, sampled every 2 ms while it runs: (epoch ms, CPU ns).
class Sampler {
public:
    explicit Sampler(pid_t pid) : path_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat") {
        thread_ = std::thread([this] {
            while (!stop_) {
                take();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            take();
        });
    }
    ~Sampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // CPU ms between two epoch times, the samples interpolated.
    double cpu_ms(double a, double b) const { return (at(b) - at(a)) / 1e6; }
    bool empty() const { return samples_.size() < 2; }

private:
    void take() {
        std::ifstream in(path_);
        double ns = -1;
        if (in >> ns) samples_.push_back({epoch_ms(), ns});
    }
    double at(double t) const {
        if (samples_.empty()) return 0;
        if (t <= samples_.front().first) return samples_.front().second;
        if (t >= samples_.back().first) return samples_.back().second;
        auto hi = std::lower_bound(samples_.begin(), samples_.end(), std::make_pair(t, -1e300));
        auto lo = hi - 1;
        const double f = (t - lo->first) / std::max(1e-9, hi->first - lo->first);
        return lo->second + f * (hi->second - lo->second);
    }
    std::string path_;
    std::vector<std::pair<double, double>> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void print(const json& j) {
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_page_window SCRIPT PLAN ROUNDS\n");
        return 2;
    }
    const std::string script = read_text(argv[1]);
    const json plan = json::parse(read_text(argv[2]), nullptr, false);
    const int rounds = std::atoi(argv[3]);
    if (script.empty() || !plan.is_array() || rounds < 1) {
        std::fprintf(stderr, "bench_page_window: no script, plan or rounds\n");
        return 2;
    }
    char arg0[] = "quorin";
    char* args[] = {arg0, nullptr};
    shell_gtk::WindowDoor door(1, args);
    if (!door.available()) {
        std::fprintf(stderr, "FAILED: no display\n");
        return 1;
    }
    int failures = 0;
    auto step = [&](const json& want, int limit_ms) {
        return js(door.web_view(), "return await " + script + "(" + want.dump() + ");", limit_ms);
    };
    auto scenario = [&] {
        pump_until([&] { return door.web_view() != nullptr; }, 600000);
        WebKitWebView* view = door.web_view();
        const bool ready = pump_until(
            [&] {
                auto r = js(view, "return !!window.__MV_SHELL__ && location.hash === '#/customers' && !!document.querySelector('.sidebar');", 60000);
                return r.value == true;
            },
            600000);
        if (!ready) {
            print({{"engine", "webkit"}, {"error", "the window never showed 客户数据 signed in"}});
            ++failures;
            return;
        }
        auto conn = core::Connection::open(core::db_path());
        for (int round = 1; round <= rounds; ++round) {
            for (const auto& v : plan) {
                const std::string name = v["name"];
                bool before_ok = true;
                for (const auto& b : v["before"]) {
                    auto r = step(b, 600000);
                    if (!r.error.empty() || r.value.contains("error")) {
                        print({{"engine", "webkit"}, {"view", name}, {"round", round},
                               {"error", "before the step: " + (r.error.empty() ? r.value["error"].dump() : r.error)}});
                        before_ok = false;
                        break;
                    }
                }
                if (!before_ok) {
                    ++failures;
                    continue;
                }
                // This WebKitGTK collects no garbage on request: what earlier openings left and
                // it has not collected yet counts in this opening's peak.
                const pid_t web = web_process();
                std::ofstream("/proc/" + std::to_string(web) + "/clear_refs") << "5";
                Sampler sampler(web);
                const double process_at = process_cpu_ms(web);
                auto r = step(v["open"], 600000);
                const double process_cpu = process_cpu_ms(web) - process_at;
                sampler.finish();
                json out{{"engine", "webkit"}, {"view", name}, {"round", round}, {"web_pid", web}};
                if (!r.error.empty() || !r.value.is_object() || r.value.contains("error")) {
                    out["error"] = r.error.empty() ? r.value.dump() : r.error;
                    print(out);
                    ++failures;
                    continue;
                }
                const json& o = r.value;
                const double t0 = o["t0"], t1 = o["t1"];
                double longest = 0, longest_cpu = 0;
                for (const auto& g : o["gaps"]) {
                    longest = std::max(longest, double(g[1]) - double(g[0]) - 5);
                    longest_cpu = std::max(longest_cpu, sampler.cpu_ms(g[0], g[1]));
                }
                out["shown_ms"] = o["shown_ms"];
                out["shown_cpu_ms"] = sampler.cpu_ms(t0, t1);
                out["step_cpu_ms"] = sampler.cpu_ms(t0, o["end"]);
                out["longest_task_ms"] = longest;
                out["longest_task_cpu_ms"] = longest_cpu;
                out["process_cpu_ms"] = process_cpu;
                out["peak_mb"] = status_kb(web, "VmHWM") / 1024.0;
                out["rows"] = o["rows"];
                out["sample"] = o["sample"];
                out["asks"] = o["asks"].size();
                print(out);
                json floor{{"engine", "floor-webkit"}, {"view", name}, {"round", round}};
                floor.update(bench::floor_json(bench::run_floor(conn, o["asks"])));
                print(floor);
            }
        }
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] {
            scenario();
            door.request_quit(failures ? 1 : 0);
        }),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    const int code = core::run(door, register_all_commands);
    std::fflush(nullptr);
    std::_Exit(code);
}
