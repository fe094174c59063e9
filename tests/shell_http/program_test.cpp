// The program itself: start-up failure and the headless door as a separate process.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <atomic>
#include <string>
#include <optional>
#include <thread>
#include <utility>
#include <clocale>
#include <functional>
#include <regex>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/db.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "formats/zip_archive.hpp"
#include "raw_client.hpp"
#include "support/harness.hpp"

namespace {

std::string drain(int fd);

// A started program. One still running when its test ends early (a failed check) is
// killed, so it never outlives the test holding ctest's output open.
struct Child {
    pid_t pid = -1;  // -1 once it has ended and been waited for
    int err_fd = -1;
    int status = 0;  // its wait status, once ended
    Child() = default;
    Child(pid_t p, int fd) : pid(p), err_fd(fd) {}
    Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), err_fd(std::exchange(o.err_fd, -1)) {}
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            reset();
            pid = std::exchange(o.pid, -1);
            err_fd = std::exchange(o.err_fd, -1);
        }
        return *this;
    }
    ~Child() { reset(); }
    void reset() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (err_fd >= 0) close(std::exchange(err_fd, -1));
    }
    // Waits for the program's end; its wait status.
    int wait() {
        if (pid > 0) waitpid(std::exchange(pid, -1), &status, 0);
        return status;
    }
    bool running() {
        if (pid <= 0) return false;
        if (waitpid(pid, &status, WNOHANG) == 0) return true;
        pid = -1;
        return false;
    }
    // All it wrote to its error output until it closed it.
    std::string err() { return err_fd >= 0 ? drain(std::exchange(err_fd, -1)) : ""; }
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The program's LAN sync server takes a free port, never one another test may hold.
    std::string lan_port = "QUORIN_LAN_PORT=" + std::to_string(quorin::test::free_loopback_port());
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        putenv(lan_port.data());
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    return {pid, pipefd[0]};
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

// The port the program wrote to `port_file`, waiting for it as long as the program runs
// (however busy the machine); 0 when it ended first.
int wait_for_port(Child& c, const std::filesystem::path& port_file) {
    std::string port_text;
    while (!quorin::core::read_file(port_file, port_text) || port_text.empty()) {
        if (!c.running()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::stoi(port_text);
}

// Starts `quorin --serve --port 0` on the data folder of `dir`, with `env` added; the
// port, or 0.
int start_serving(Child& c, const quorin::test::TempDataDir& dir, const std::string& token,
                  std::vector<std::string> env = {}) {
    auto port_file = dir.root() / "port";
    std::filesystem::remove(port_file);
    env.insert(env.end(),
               {"APPDATA=" + dir.root().string(), "QUORIN_IPC_TOKEN=" + token, "QUORIN_PORT_FILE=" + port_file.string()});
    c = spawn({QUORIN_BIN, "--serve", "--port", "0"}, env);
    return wait_for_port(c, port_file);
}

// Stops the program; what it logged.
std::string stop_serving(Child& c) {
    if (c.pid > 0) kill(c.pid, SIGTERM);
    c.wait();
    return c.err();
}

// The most memory the process has held so far, in kB.
long peak_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// A data folder the program cannot make, write or open its database in ends it at once
// with status 1 and the reason, naming the folder, on standard error; nothing is made
// elsewhere in its stead.
TEST(Program, ExitsWithStatusOneAndTheReasonWhenTheDataFolderCannotBeUsed) {
    namespace fs = std::filesystem;
    quorin::test::TempDataDir dir;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string appdata;
        std::string err_start;
    };
    const Case cases[] = {
        {"a file where the folder should be", [&] { std::ofstream(dir.data()) << "a file"; }, dir.root().string(),
         "[app] 无法创建数据文件夹 " + dir.data().string() + "：该位置已有同名的文件（"},
        {"a folder where the database should be", [&] { fs::create_directories(dir.data() / "customers.db"); },
         dir.root().string(), "[app] 无法打开数据库 " + (dir.data() / "customers.db").string() + "：该位置是一个文件夹"},
        {"an APPDATA that is not text", [] {}, dir.root().string() + "/\xff\xfe",
         "[app] 环境变量 APPDATA 的值不是有效的 UTF-8 文本，无法确定数据文件夹；请改正或取消 APPDATA 后再启动\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.data());
        c.arrange();
        auto child = spawn({QUORIN_BIN, "--serve"}, {"APPDATA=" + c.appdata});
        std::string err = child.err();
        int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
        EXPECT_FALSE(fs::exists("morvanta")) << "made in the working folder";
    }
}

TEST(Program, ServesCommandsOnLoopbackAndWritesItsPort) {
    quorin::test::TempDataDir dir;
    auto port_file = dir.root() / "port";
    auto c = spawn({QUORIN_BIN, "--serve", "--port", "0"},
                   {"APPDATA=" + dir.root().string(), "QUORIN_IPC_TOKEN=t0k", "QUORIN_PORT_FILE=" + port_file.string()});
    int port = wait_for_port(c, port_file);
    ASSERT_GT(port, 0) << c.err();
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Post("/__mv/invoke", {{"X-MV-Token", "t0k"}}, R"({"cmd":"no_such","args":{}})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"e":"未知命令 no_such，未执行"})");
    auto refused = cl.Post("/__mv/invoke", R"({"cmd":"no_such","args":{}})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // A fresh data folder now holds the database with its tables.
    EXPECT_TRUE(std::filesystem::exists(dir.data() / "customers.db"));
    std::string err = stop_serving(c);
    EXPECT_EQ(err.find("t0k"), std::string::npos) << "the token must never be logged";
}

TEST(Program, RefusesUnwantedBodiesWithoutReadingThem) {
    quorin::test::TempDataDir dir;
    Child c;
    int port = start_serving(c, dir, "t0k");
    ASSERT_GT(port, 0);
    std::string call = R"({"cmd":"no_such","args":{}})";
    auto head = [&](const std::string& extra, unsigned long long length) {
        return "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    {
        quorin::test::Raw warm(port);
        ASSERT_TRUE(warm.send(head("X-MV-Token: t0k\r\n", call.size()) + call));
        ASSERT_EQ(warm.read_reply().status, 200);
    }
    long before = peak_kb(c.pid);
    struct Case {
        std::string extra;
        int status;
    };
    // 1.5 GB announced, and 128 MiB of it really sent while the answer is read.
    for (const Case& k : {Case{"", 401}, Case{"X-MV-Token: t0k\r\n", 413}}) {
        SCOPED_TRACE(k.status);
        quorin::test::Raw r(port);
        ASSERT_TRUE(r.send(head(k.extra, 1500000000ull)));
        std::thread pour([fd = r.fd] {
            std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 128; ++i)
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        });
        EXPECT_EQ(r.read_reply().status, k.status);
        pour.join();
    }
    long after = peak_kb(c.pid);
    EXPECT_LT(after - before, 8 * 1024) << "peak memory grew from " << before << " kB to " << after << " kB";
    stop_serving(c);
}

TEST(Program, MakesItsDataPrivateAndLogsTheAddressFileOnlyWhenWritten) {
    namespace fs = std::filesystem;
    quorin::test::TempDataDir dir;
    fs::create_directories(dir.data());
    std::ofstream(dir.data() / "customers.db").close();
    ::chmod(dir.data().c_str(), 0755);
    ::chmod((dir.data() / "customers.db").c_str(), 0644);
    Child c;
    ASSERT_GT(start_serving(c, dir, "t0k"), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir.data() / "serve-url.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string log = stop_serving(c);
    ASSERT_EQ(::stat(dir.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.data() / "customers.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The address died with the program: the file no longer sends anyone to it.
    EXPECT_FALSE(fs::exists(dir.data() / "serve-url.txt"));
    EXPECT_NE(log.find("the address with its token is in "), std::string::npos) << log;

    // Something in the way of the address file: the log must not claim it was written.
    fs::create_directories(dir.data() / "serve-url.txt" / "in-the-way");
    ASSERT_GT(start_serving(c, dir, "t0k"), 0);
    log = stop_serving(c);
    EXPECT_EQ(log.find("the address with its token is in "), std::string::npos) << log;
    EXPECT_NE(log.find("could not be written"), std::string::npos) << log;
    EXPECT_EQ(log.find("t0k"), std::string::npos) << "the token must never be logged";
}

TEST(Program, ServesTheTokenHolderWhileThousandsOfIdleConnectionsAreHeldAndReopened) {
    // As many idle connections as the door's cap, each having sent one line of a head, are
    // held open and then all reopened; the token holder is served each time.
    const int crowd = 8192;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = rlim_t(crowd) + 512;
    if (lim.rlim_max < want) GTEST_SKIP() << "needs " << want << " open files";
    rlimit saved = lim;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    quorin::test::TempDataDir dir;
    Child c;
    int port = start_serving(c, dir, "t0k");
    ASSERT_GT(port, 0);
    const std::string call = R"({"cmd":"no_such","args":{}})";
    const std::string request = "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-MV-Token: t0k\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    std::vector<quorin::test::Raw> idle;
    idle.reserve(crowd);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "held open" : "reopened");
        for (int i = 0; i < crowd; ++i) {
            if (round == 0) idle.emplace_back(port);
            else idle[i] = quorin::test::Raw(port);
            ASSERT_GE(idle[i].fd, 0) << "connection " << i;
            idle[i].send("GET / HTTP/1.1\r\n");
        }
        for (int k = 0; k < 3; ++k) {
            quorin::test::Raw holder(port, 10);
            ASSERT_TRUE(holder.send(request));
            auto a = holder.read_reply();
            EXPECT_EQ(a.status, 200) << "the token holder was locked out";
            EXPECT_EQ(a.body, R"({"e":"未知命令 no_such，未执行"})");
        }
    }
    idle.clear();
    stop_serving(c);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A German desktop, in window mode without a display (the toolkit sets the user's locale,
// then the program serves over HTTP): the workbooks it writes keep their full stops.
TEST(Program, WorkbooksKeepFullStopsOnADecimalCommaDesktop) {
    quorin::test::DecimalCommaLocale comma;  // makes de_DE.UTF-8 available to the program too
    if (!comma.unavailable().empty()) GTEST_SKIP() << comma.unavailable();
    ::setlocale(LC_ALL, "C");
    quorin::test::TempDataDir dir;
    auto port_file = dir.root() / "port";
    auto c = spawn({QUORIN_BIN, "--port", "0"},
                   {"APPDATA=" + dir.root().string(), "QUORIN_IPC_TOKEN=t0k", "QUORIN_PORT_FILE=" + port_file.string(),
                    "DISPLAY=", "WAYLAND_DISPLAY=", "LC_ALL=de_DE.UTF-8", "QUORIN_SCHEDULER=off"});
    int port = wait_for_port(c, port_file);
    ASSERT_GT(port, 0) << c.err();
    {
        auto conn = quorin::core::Connection::open(dir.data() / "customers.db");
        conn.exec("INSERT INTO sales (period, customer, materialName, qtyEA, netRevenue) VALUES "
                  "('2025-06', '甲', '纯牛奶', 3, 396812.37), ('2025-05', '甲', '纯牛奶', 2, 410203.5)");
    }
    const auto out = dir.root() / "周报.xlsx";
    httplib::Client cl("127.0.0.1", port);
    const quorin::json call = {{"cmd", "report_export_weekly"}, {"args", {{"period", "2025-06"}, {"outPath", out.string()}}}};
    auto r = cl.Post("/__mv/invoke", {{"X-MV-Token", "t0k"}}, call.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_NE(r->body.find("\"ok\":true"), std::string::npos) << r->body;
    quorin::formats::ZipArchive zip(out, quorin::formats::ReadLimits{});
    for (const char* part : {"xl/worksheets/sheet1.xml", "xl/styles.xml"}) {
        SCOPED_TRACE(part);
        auto xml = zip.read_all(part, 64 << 20);
        ASSERT_TRUE(xml);
        // Every number the file holds: cell values and the widths, heights and margins.
        static const std::regex decimal_comma(R"(<v>-?[0-9]+,[0-9]|="-?[0-9]+,[0-9])");
        EXPECT_FALSE(std::regex_search(*xml, decimal_comma));
    }
    EXPECT_NE(zip.read_all("xl/worksheets/sheet1.xml", 64 << 20)->find("<v>39.68"), std::string::npos);
    stop_serving(c);
}

TEST(Program, ASecondProgramOnTheSameFolderExitsAndLeavesTheFirstAlone) {
    namespace fs = std::filesystem;
    quorin::test::TempDataDir dir;
    Child first;
    int port = start_serving(first, dir, "t0k");
    ASSERT_GT(port, 0);
    auto url_file = dir.data() / "serve-url.txt";
    std::string url_before;
    ASSERT_TRUE(quorin::core::read_file(url_file, url_before));
    struct stat url_st {};
    ASSERT_EQ(::stat(url_file.c_str(), &url_st), 0);
    const std::string expected = "[app] the data folder " + dir.data().string() + " is in use by process " +
                                 std::to_string(first.pid) + "; only one program may run on it; its address is in " +
                                 url_file.string() + "\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"--serve", {QUORIN_BIN, "--serve", "--port", "0"}},
        {"window mode without a display", {QUORIN_BIN}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto second_port = dir.root() / "second-port";
        auto second = spawn(k.args, {"APPDATA=" + dir.root().string(), "QUORIN_IPC_TOKEN=other",
                                     "QUORIN_PORT_FILE=" + second_port.string(), "DISPLAY=", "WAYLAND_DISPLAY="});
        std::string err = second.err();
        int status = second.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(err.substr(err.find("[app] the data folder")), expected) << err;
        EXPECT_FALSE(fs::exists(second_port));
    }
    // The first program's address file is as it was, and it still serves.
    std::string url_after;
    ASSERT_TRUE(quorin::core::read_file(url_file, url_after));
    EXPECT_EQ(url_after, url_before);
    struct stat after_st {};
    ASSERT_EQ(::stat(url_file.c_str(), &after_st), 0);
    EXPECT_EQ(after_st.st_ino, url_st.st_ino);
    EXPECT_EQ(after_st.st_mtim.tv_nsec, url_st.st_mtim.tv_nsec);
    quorin::test::Raw r(port);
    const std::string call = R"({"cmd":"no_such","args":{}})";
    ASSERT_TRUE(r.send("POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-MV-Token: t0k\r\nContent-Length: " +
                       std::to_string(call.size()) + "\r\n\r\n" + call));
    EXPECT_EQ(r.read_reply().body, R"({"e":"未知命令 no_such，未执行"})");
    stop_serving(first);
    // Once it has ended, the folder is free again.
    Child next;
    EXPECT_GT(start_serving(next, dir, "t0k"), 0);
    stop_serving(next);
}

namespace {

namespace fs = std::filesystem;
using quorin::json;

bool process_gone(pid_t pid) {
    char s = quorin::test::process_state(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

// The ids of `parent`'s children whose command line holds `marker`.
std::vector<pid_t> children_of(pid_t parent, const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = quorin::test::proc_text(std::stol(name), "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        const std::string cmdline = quorin::test::proc_text(std::stol(name), "cmdline");
        if (cmdline.find(marker) != std::string::npos) out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

// The command's value, answered through the door (a question may take long).
json invoke(int port, const std::string& cmd, const json& args) {
    httplib::Client cl("127.0.0.1", port);
    cl.set_read_timeout(std::chrono::minutes(10));
    auto r = cl.Post("/__mv/invoke", {{"X-MV-Token", "t0k"}}, json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!r) return json();
    auto body = json::parse(r->body, nullptr, false);
    return body.is_object() && body.contains("r") ? body["r"] : body;
}

std::vector<std::string> query_folders(const fs::path& tmp) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec))
        if (e.path().filename().string().rfind("quorin-query-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
}

// A data folder with a stand-in `node` first on PATH and a temporary folder of its own.
// The model answers a chat question by writing its process id and waiting for ever, and
// a table question with a statement that runs until its 20 s limit.
struct ModelSetup {
    quorin::test::TempDataDir dir;
    fs::path bin = dir.root() / "bin";
    fs::path tmp = dir.root() / "tmp";
    fs::path node_pid = dir.root() / "node.pid";
    fs::path sleepers = dir.root() / "sleepers.pid";
    ModelSetup() {
        fs::create_directories(bin);
        fs::create_directories(tmp);
        const std::string sql = R"({"ok":true,"text":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"})";
        std::ofstream(bin / "node") << "#!/bin/sh\n"
                                       "prompt=$(cat)\n"
                                       "case \"$prompt\" in *SQL*) printf '%s\\n' '" << sql << "'; exit 0;; esac\n"
                                       // Processes of its own, as the inference library may start:
                                       // in its group, in sessions of their own, holding its output.
                                       "for i in 1 2 3; do (sleep 100000 & echo $! >> '" << sleepers.string() << "'); "
                                       "(setsid sleep 100000 & echo $! >> '" << sleepers.string() << "'); done\n"
                                       "sleep 100000 & echo $! >> '" << sleepers.string() << "'\n"
                                       "echo $$ > '" << node_pid.string() << "'\n"
                                       "exec sleep 100000\n";
        ::chmod((bin / "node").c_str(), 0755);
    }
    std::vector<std::string> env() const {
        return {"PATH=" + bin.string() + ":/usr/bin:/bin", "TMPDIR=" + tmp.string(), "QUORIN_SCHEDULER=off"};
    }
};

// A question asked on a thread of its own. A failed assertion that leaves the test early
// ends the program first, so the question returns and its thread is joined instead of
// aborting the whole test binary and leaving the program behind, and says what the
// question was answered.
class Asking {
public:
    Asking(Child& c, int port, json payload)
        : c_(c), t_([this, port, payload = std::move(payload)] { reply_ = invoke(port, "ai_ask", {{"payload", payload}}); }) {}
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
    ~Asking() {
        if (!t_.joinable()) return;
        c_.reset();
        t_.join();
        ADD_FAILURE() << "left during the question, which was answered: " << reply_.dump();
    }
    void join() { t_.join(); }

private:
    Child& c_;
    json reply_;
    std::thread t_;
};

}  // namespace

// The model's process ends with the program however the program ends, and a program
// killed during a question leaves its statement's folder only until the next start.
TEST(Program, TheModelEndsWithTheProgramAndAQueryFolderDoesNotOutliveARestart) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        ModelSetup m;
        Child c;
        int port = start_serving(c, m.dir, "t0k", m.env());
        ASSERT_GT(port, 0) << c.err();
        Asking ask(c, port, {{"type", "chat"}, {"question", "你好"}});
        std::string pid_text;
        ASSERT_TRUE(quorin::test::wait_until([&] { return quorin::core::read_file(m.node_pid, pid_text) && !pid_text.empty(); }));
        std::vector<pid_t> started{pid_t(std::stol(pid_text))};
        std::ifstream sleepers(m.sleepers);
        for (long pid; sleepers >> pid;) started.push_back(pid_t(pid));
        ASSERT_EQ(started.size(), 8u);
        for (pid_t pid : started) ASSERT_FALSE(process_gone(pid));
        kill(c.pid, sig);
        c.wait();
        for (pid_t pid : started)
            EXPECT_TRUE(quorin::test::wait_until([&] { return process_gone(pid); }))
                << pid << " (of the model's processes) outlived the program";
        ask.join();
    }

    ModelSetup m;
    Child c;
    int port = start_serving(c, m.dir, "t0k", m.env());
    ASSERT_GT(port, 0) << c.err();
    Asking ask(c, port, {{"type", "table"}, {"question", "几行"}});
    ASSERT_TRUE(quorin::test::wait_until([&] { return !children_of(c.pid, "--ai-query-child").empty(); }));
    ASSERT_EQ(query_folders(m.tmp).size(), 1u);
    kill(c.pid, SIGKILL);
    c.wait();
    ask.join();
    EXPECT_EQ(query_folders(m.tmp).size(), 1u) << "nothing was left behind to remove";
    ASSERT_GT(start_serving(c, m.dir, "t0k", m.env()), 0) << c.err();
    EXPECT_TRUE(query_folders(m.tmp).empty());
    stop_serving(c);
}

// A clean stop folds the write-ahead log back into the database and removes it, also
// while a statement's process or the LAN export still reads the file, and takes the dead
// address away with it.
TEST(Program, StoppingDuringAQuestionOrAHeldExportLeavesOnlyTheDatabase) {
    for (const std::string holder : {"question", "export"}) {
        SCOPED_TRACE(holder);
        ModelSetup m;
        const int lan_port = quorin::test::free_loopback_port();
        auto env = m.env();
        env.push_back("QUORIN_LAN_PORT=" + std::to_string(lan_port));
        Child c;
        int port = start_serving(c, m.dir, "t0k", env);
        ASSERT_GT(port, 0) << c.err();
        ASSERT_EQ(invoke(port, "db_add", {{"payload", {{"name", "甲"}, {"account", "a1"}, {"credential", "cHc="}}}})["ok"], true);
        std::optional<Asking> ask;
        if (holder == "question") {
            ask.emplace(c, port, json{{"type", "table"}, {"question", "几行"}});
            ASSERT_TRUE(quorin::test::wait_until([&] {
                for (pid_t child : children_of(c.pid, "--ai-query-child")) {
                    // Once it holds the database open it keeps the log from being removed.
                    std::error_code ec;
                    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
                        std::error_code lec;
                        if (fs::read_symlink(fd.path(), lec).filename() == "customers.db") return true;
                    }
                }
                return false;
            }));
        } else {
            // The phone port is bound on a thread of its own after the door serves.
            json info;
            ASSERT_TRUE(quorin::test::wait_until([&] {
                info = invoke(port, "lan_sync_info", json::object());
                return info.value("running", false) || info.contains("error");
            }));
            ASSERT_TRUE(info.value("running", false)) << info.dump();
            const std::string token = info.value("token", "");
            ASSERT_FALSE(token.empty());
            httplib::Client lan("127.0.0.1", lan_port);
            auto r = lan.Get("/api/credentials?token=" + token);
            ASSERT_TRUE(r);
            EXPECT_NE(r->body.find("a1"), std::string::npos) << r->body;
        }
        EXPECT_TRUE(fs::exists(m.dir.data() / "customers.db-wal"));
        kill(c.pid, SIGTERM);
        EXPECT_EQ(c.wait(), 0) << c.err();
        if (ask) ask->join();
        EXPECT_TRUE(fs::exists(m.dir.data() / "customers.db"));
        EXPECT_FALSE(fs::exists(m.dir.data() / "customers.db-wal"));
        EXPECT_FALSE(fs::exists(m.dir.data() / "customers.db-shm"));
        EXPECT_FALSE(fs::exists(m.dir.data() / "serve-url.txt"));
        // Nothing was lost on the way: the row is in the file itself.
        auto conn = quorin::core::Connection::open(m.dir.data() / "customers.db");
        quorin::core::Stmt count(conn, "SELECT count(*) FROM customers WHERE account = 'a1'");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.int64(0), 1);
    }
}

namespace {

// Whether `pid` holds a whole-file lock (the data folder's).
bool holds_folder_lock(pid_t pid) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access;
        long holder = 0;
        fields >> number >> kind >> mode >> access >> holder;
        if (kind == "FLOCK" && holder == pid) return true;
    }
    return false;
}

}  // namespace

// A stop asked for while the program is still starting (a service manager, a logout) is
// never lost, whatever the signal and however far start-up has come: the program ends
// cleanly, leaving the database as one file and no address file behind. The program is
// held still (SIGSTOP) at each step so the signal lands there, however busy the machine.
TEST(Program, AStopAskedAtAnyStepOfStartUpEndsItCleanly) {
    struct Step {
        const char* what;
        std::function<bool(Child&, const quorin::test::TempDataDir&)> reached;
    };
    const Step steps[] = {
        {"the folder just locked", [](Child& c, const auto&) { return holds_folder_lock(c.pid); }},
        {"the database open, the door not serving",
         [](Child&, const auto& dir) { return fs::exists(dir.data() / "customers.db-wal"); }},
        {"the door serving, no request yet", [](Child&, const auto& dir) { return fs::exists(dir.root() / "port"); }},
    };
    for (const auto& step : steps) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(step.what) + ", signal " + std::to_string(sig));
            quorin::test::TempDataDir dir;
            Child c = spawn({QUORIN_BIN, "--serve", "--port", "0"},
                            {"APPDATA=" + dir.root().string(), "QUORIN_IPC_TOKEN=t0k",
                             "QUORIN_PORT_FILE=" + (dir.root() / "port").string(), "QUORIN_SCHEDULER=off"});
            ASSERT_TRUE(quorin::test::wait_until([&] { return step.reached(c, dir) || !c.running(); },
                                                 std::chrono::minutes(5), std::chrono::milliseconds(1)));
            ASSERT_TRUE(c.running()) << c.err();
            kill(c.pid, SIGSTOP);
            kill(c.pid, sig);
            kill(c.pid, SIGCONT);
            ASSERT_TRUE(quorin::test::wait_until([&] { return !c.running(); }, std::chrono::minutes(2)))
                << "the stop was lost";
            ASSERT_TRUE(WIFEXITED(c.status)) << c.err();
            EXPECT_EQ(WEXITSTATUS(c.status), 0) << c.err();
            for (const char* left : {"customers.db-wal", "customers.db-shm", "serve-url.txt"})
                EXPECT_FALSE(fs::exists(dir.data() / left)) << left;
        }
    }
}

namespace {

// A folder of the previous release: the dealer index of one column where the views now read
// the (dealer, region) one, and a customer with a sales line.
void previous_release_store(const quorin::test::TempDataDir& dir) {
    quorin::core::ensure_private_dir(dir.data());
    auto conn = quorin::core::Connection::open(dir.data() / "customers.db");
    quorin::core::use_write_ahead_log(conn);
    quorin::core::ensure_core_tables(conn);
    quorin::core::ensure_program_table_shapes(conn);
    conn.exec("CREATE INDEX sales_by_customer ON sales (customer);"
              "CREATE INDEX sales_identity ON sales (period, customer, materialCode);"
              "CREATE INDEX sales_invoice_bills ON sales_invoice (period, customer, billDate, receivable);"
              "CREATE INDEX sales_invoice_by_customer ON sales_invoice (customer);"
              "INSERT INTO customers (name, account, credential) VALUES ('甲', 'a1', 'cHc=');"
              "INSERT INTO sales (period, customer, region) VALUES ('2026-10', '甲', '华东');");
}

// Reads the program's error output until it holds `needle` or `limit` passed; what was read.
std::string read_err_until(Child& c, const std::string& needle, std::chrono::seconds limit) {
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p{c.err_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(c.err_fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, std::size_t(n));
    }
    return seen;
}

std::string sales_indexes(const fs::path& db) {
    auto conn = quorin::core::Connection::open(db);
    quorin::core::Stmt q(conn, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                               "AND tbl_name = 'sales' AND sql IS NOT NULL ORDER BY name)");
    return q.step() ? q.text(0) : "";
}

}  // namespace

// A start on such a folder serves at once while the store is prepared beside it: the page's
// status says so and how far, a call that needs the store waits and is answered once it is
// ready, the phone is told the same in Chinese instead of finding the port shut. The store
// is kept from being prepared by another program holding its write lock, so this holds
// however fast the machine is.
TEST(Program, AStartOnAPreviousReleasesFolderServesAtOnceAndPreparesBesideIt) {
    quorin::test::TempDataDir dir;
    previous_release_store(dir);
    auto holder = quorin::core::Connection::open(dir.data() / "customers.db");
    holder.exec("BEGIN IMMEDIATE");
    const int lan_port = quorin::test::free_loopback_port();
    Child c;
    int port = start_serving(c, dir, "t0k", {"QUORIN_SCHEDULER=off", "QUORIN_LAN_PORT=" + std::to_string(lan_port)});
    ASSERT_GT(port, 0) << c.err();

    json status = invoke(port, "app_get_store_status", json::object());
    EXPECT_EQ(status["phase"], "preparing") << status.dump();
    EXPECT_EQ(status["text"], "正在升级本地数据…（第 1/3 步，0%）") << status.dump();

    std::atomic<bool> answered{false};
    json rows;
    std::thread waiting([&] {
        rows = invoke(port, "db_get_all", json::object());
        answered = true;
    });
    json info;
    ASSERT_TRUE(quorin::test::wait_until([&] {
        info = invoke(port, "lan_sync_info", json::object());
        return info.value("running", false) || info.contains("error");
    }));
    ASSERT_TRUE(info.value("running", false)) << info.dump();
    httplib::Client lan("127.0.0.1", lan_port);
    auto r = lan.Get("/api/credentials?token=" + info.value("token", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    const json refusal = json::parse(r->body, nullptr, false);
    EXPECT_EQ(refusal.value("message", ""), "电脑端正在升级本地数据…（第 1/3 步，0%），请稍后重试，未同步任何数据") << r->body;
    EXPECT_FALSE(answered.load());  // still waiting, as long as the store is held

    holder.exec("ROLLBACK");
    waiting.join();
    ASSERT_TRUE(rows.is_object()) << rows.dump();
    EXPECT_EQ(rows["data"].size(), 1u) << rows.dump();
    EXPECT_EQ(invoke(port, "app_get_store_status", json::object())["phase"], "ready");
    auto served = lan.Get("/api/credentials?token=" + info.value("token", ""));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_NE(served->body.find("a1"), std::string::npos);
    EXPECT_EQ(stop_serving(c).find("[app] preparing the store: 3 step(s)") != std::string::npos, true);
    EXPECT_EQ(sales_indexes(dir.data() / "customers.db"),
              "sales_by_customer_region,sales_identity");
}

// A stop while the store is prepared ends the program within seconds, the step undone;
// the next start prepares it to the end with every row kept.
TEST(Program, AStopDuringThePreparationEndsAtOnceAndTheNextStartFinishesIt) {
    quorin::test::TempDataDir dir;
    previous_release_store(dir);
    {
        auto holder = quorin::core::Connection::open(dir.data() / "customers.db");
        holder.exec("BEGIN IMMEDIATE");
        Child c;
        int port = start_serving(c, dir, "t0k", {"QUORIN_SCHEDULER=off"});
        ASSERT_GT(port, 0) << c.err();
        ASSERT_EQ(invoke(port, "app_get_store_status", json::object())["phase"], "preparing");
        kill(c.pid, SIGTERM);
        // The preparation lets go at once; the other program then ends its transaction, so
        // that the last checkpoint can fold the log away.
        const std::string said = read_err_until(c, "[app] store preparation stopped", std::chrono::seconds(5));
        ASSERT_NE(said.find("[app] store preparation stopped"), std::string::npos) << said;
        holder.exec("ROLLBACK");
        holder.close();
        ASSERT_TRUE(quorin::test::wait_until([&] { return !c.running(); }, std::chrono::seconds(5)))
            << "still running 5 s after the stop";
        ASSERT_TRUE(WIFEXITED(c.status));
        EXPECT_EQ(WEXITSTATUS(c.status), 0) << c.err();
    }
    EXPECT_FALSE(fs::exists(dir.data() / "customers.db-wal"));
    EXPECT_EQ(sales_indexes(dir.data() / "customers.db"), "sales_by_customer,sales_identity");
    Child next;
    int port = start_serving(next, dir, "t0k", {"QUORIN_SCHEDULER=off"});
    ASSERT_GT(port, 0) << next.err();
    ASSERT_TRUE(quorin::test::wait_until(
        [&] { return invoke(port, "app_get_store_status", json::object())["phase"] != "preparing"; }));
    EXPECT_EQ(invoke(port, "app_get_store_status", json::object())["phase"], "ready");
    EXPECT_EQ(invoke(port, "db_get_all", json::object())["data"].size(), 1u);
    stop_serving(next);
    EXPECT_EQ(sales_indexes(dir.data() / "customers.db"), "sales_by_customer_region,sales_identity");
    EXPECT_FALSE(fs::exists(dir.data() / "customers.db-wal"));
}
