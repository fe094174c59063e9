// Table questions whose model writes hostile SQL, through the dispatcher as the page
// calls them: each statement runs in a process of its own and is answered with its reason
// whatever it costs, the program's memory stays small, no temporary file outlives the
// question, and other commands -- writes included -- keep answering during the question.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "ai/query_child.hpp"
#include "ai/questions.hpp"
#include "ai_fixture.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "support/commands.hpp"

namespace quorin::ai::test {
namespace {

using namespace std::chrono_literals;
using quorin::test::CallResult;
using quorin::test::CoreHarness;
using quorin::test::FixedClock;

// The address sanitizer's allocator pads every block and holds freed ones back (its
// quarantine, 256 MB by default) before giving them out again, so a sanitized build grows
// by what was freed as well.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kAllocatorFactor = 2;
constexpr long kQuarantineKb = 256 * 1024;
#else
constexpr long kAllocatorFactor = 1;
constexpr long kQuarantineKb = 0;
#endif
// The program's growth during a question whose reply is a line of text: the statement's
// values live in its own process, so this is the threads and buffers of a question.
constexpr long kMemoryBoundKb = 64 * 1024 * kAllocatorFactor + kQuarantineKb;
// The statement's process may grow by 256 MB; what it starts with (the program's own
// mappings, a sanitizer's shadow) comes on top, and in a sanitized build so do the blocks
// its allocator holds back.
constexpr long kChildBoundKb = (256 + 160) * 1024 + kQuarantineKb;
constexpr std::uintmax_t kTempFileBound = 64u << 20;

// The statement's process while it runs: a child of this process started in the
// statement's mode (its arguments are the program's own until it has started).
std::optional<int> running_query_child() {
    const std::string parent = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string program, flag;
        if (!std::getline(cmdline, program, '\0') || !std::getline(cmdline, flag, '\0') || flag != kQueryChildFlag)
            continue;
        std::ifstream stat(entry.path() / "stat");  // "pid (name) state ppid ..."
        std::string line, state, ppid;
        std::getline(stat, line);
        std::istringstream after_name(line.substr(std::min(line.size(), line.rfind(')') + 1)));
        if (after_name >> state >> ppid && ppid == parent) return std::stoi(pid);
    }
    return std::nullopt;
}

// The largest resident size (kB) that any child of this process reached, counted once it
// was waited for: every statement's process is, so none of them can exceed this.
long children_peak_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// The most the statement's process holds at once in files open under `root`, all of them
// together (SQLite unlinks its temporary files as it opens them, so they are seen through
// the process's descriptors), sampled until the question is answered.
class TempWatch {
public:
    explicit TempWatch(fs::path root) : root_(std::move(root)), thread_([this] { watch(); }) {}
    ~TempWatch() { stop(); }
    std::uintmax_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return largest_;
    }

private:
    void watch() {
        while (!done_) {
            if (auto pid = running_query_child()) {
                std::error_code ec;
                std::uintmax_t total = 0;
                for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd", ec)) {
                    std::error_code lec;
                    auto target = fs::read_symlink(fd.path(), lec).string();
                    struct stat st {};
                    if (!lec && target.rfind(root_.string(), 0) == 0 && ::stat(fd.path().c_str(), &st) == 0)
                        total += std::uintmax_t(st.st_size);
                }
                largest_ = std::max(largest_, total);
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    fs::path root_;
    std::atomic<bool> done_{false};
    std::uintmax_t largest_ = 0;
    std::thread thread_;
};

std::string model_answer(const std::string& sql) {
    std::string quoted;
    for (char c : json({{"ok", true}, {"text", sql}}).dump()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "printf '%s\\n' '" + quoted + "'";
}

class HostileSqlTest : public ::testing::Test {
protected:
    HostileSqlTest() {
        fs::create_directories(temp_root());
        limits.clock = &deadline_clock;
        h.services->provide(limits);
        quorin::register_ai_commands(*h.dispatcher, *h.services);
        quorin::register_records_commands(*h.dispatcher, *h.services);
        quorin::register_update_commands(*h.dispatcher, *h.services);
        auto conn = core::lock_db(*h.db);
        conn->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2000)"
                   " INSERT INTO sales(period, region, customer, netRevenue) SELECT '2026-08', 'r' || (x % 7), 'c' || x, x FROM c");
    }
    Pending start(const std::string& cmd, const json& args) { return start_call(*h.dispatcher, cmd, args); }
    Pending ask_table() { return start("ai_ask", {{"payload", {{"type", "table"}, {"question", "每个区域多少行"}}}}); }
    fs::path bin() const { return h.dir.root() / "bin"; }
    fs::path temp_root() const { return h.dir.root() / "tmp"; }
    bool temp_root_empty() const { return fs::is_empty(temp_root()); }
    // Waits until the statement's process runs; its deadline is set by then, so moving the
    // clock afterwards always moves it towards that deadline.
    std::int64_t wait_for_child(Pending& question) {
        EXPECT_TRUE(quorin::test::wait_until([&] { return running_query_child() || question.answered_within(0ms); }));
        EXPECT_FALSE(question.answered_within(0ms)) << question.answer.get().text;
        return deadline_clock.now_ms() + limits.deadline_ms;
    }

    // The deadline's clock stands still until a test moves it, so a slow statement runs
    // for as long as the test's checks take on however busy a machine. Declared before
    // the harness, whose tasks may read it until the harness ends.
    FixedClock deadline_clock;
    CoreHarness h;
    QueryLimits limits{20000, 5000};
    ScopedEnv mock{"AI_DEV_MOCK", std::nullopt};
    ScopedEnv tmpdir{"TMPDIR", (h.dir.root() / "tmp").string()};
};

std::string repeated(const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item + (item.find("AS") == std::string::npos ? "" : std::to_string(i));
    return out;
}

// `count` materialized tables named t0... of `rows` rows of 999 random bytes each, over
// the numbers 1 to 60,000 (n).
std::string repeated_ctes(int count, int rows) {
    std::string out = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)";
    for (int i = 0; i < count; ++i)
        out += ", t" + std::to_string(i) + " AS MATERIALIZED (SELECT i, randomblob(999) AS b FROM n WHERE i <= " +
               std::to_string(rows) + ")";
    return out;
}
// The first row of a join of every one of them: each is filled before it is read, so
// all are held at once (no condition that could be pushed into them).
std::string ctes_read(int count) {
    std::string from;
    for (int i = 0; i < count; ++i) from += (i ? ", t" : "t") + std::to_string(i);
    return "count(*) AS s FROM (SELECT 1 FROM " + from + " LIMIT 1)";
}

// A statement that reads for as long as it is let: three copies of the table joined.
constexpr const char* kSlowJoin = "SELECT count(*) AS n FROM sales a, sales b, sales c WHERE a.netRevenue + b.netRevenue > c.netRevenue";

TEST_F(HostileSqlTest, StatementsPastTheirLimitsAreAnsweredWithTheReasonAndLeaveNothingBehind) {
    const std::string memory = "查询执行失败：查询所需内存超过 256 MB，已停止";
    const std::string disk = "查询执行失败：临时文件超过 64 MB";
    const std::string value = "查询执行失败：查询中的单个值超过 16 MB，已停止";
    const std::string time = "查询执行失败：查询超过 20 秒未完成，已停止";
    struct Case {
        std::string sql;
        std::string error;
    };
    const Case cases[] = {
        {"SELECT " + repeated("randomblob(16000000) AS c", 64) + " FROM sales", memory},
        {"SELECT " + repeated("hex(zeroblob(8000000)) AS c", 64) + " FROM sales", memory},
        {"SELECT max(" + repeated("randomblob(16000000)", 127) + ") AS m", memory},
        {"SELECT json_group_array(hex(randomblob(500000))) AS j FROM sales", memory},
        {"SELECT length(b) AS n, count(*) OVER () AS c FROM (SELECT randomblob(8000000) AS b FROM sales)", disk},
        {"SELECT length(b) AS n FROM (SELECT randomblob(16000000) AS b FROM sales) ORDER BY b", disk},
        // Many temporary tables, each well within the file-size limit, past it together.
        {repeated_ctes(13, 60000) + " SELECT " + ctes_read(13),
         disk},
        {"SELECT count(*) AS n FROM (SELECT DISTINCT randomblob(100000) AS b FROM sales, (SELECT 1 UNION ALL SELECT 2))",
         disk},
        {"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<5000) SELECT zeroblob(300000000) FROM r", value},
        {"SELECT count(randomblob(100000000)) FROM sales", value},
        {"SELECT hex(fts3_tokenizer('simple')) AS p FROM sales", "查询执行失败：查询被拒绝，只能读取销售表 sales（not authorized to use function: fts3_tokenizer）"},
        {kSlowJoin, time},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 120));
        FakeNode node(bin(), model_answer(c.sql));
        PeakMemory memory;
        TempWatch temp(temp_root());
        auto question = ask_table();
        if (c.error == time) {
            const auto deadline = wait_for_child(question);
            // One millisecond short of the limit the statement goes on; at the limit it is killed.
            deadline_clock.set(deadline - 1);
            EXPECT_FALSE(question.answered_within(200ms));
            deadline_clock.set(deadline);
        }
        ASSERT_TRUE(question.answered_within(300s));
        EXPECT_LE(temp.stop(), kTempFileBound);
        auto r = question.answer.get();
        ASSERT_TRUE(r.resolved) << r.text;
        EXPECT_EQ(r.value(), json({{"ok", false}, {"error", c.error}}));
        EXPECT_LT(memory.growth_kb(), kMemoryBoundKb) << (memory.reset() ? "" : "(peak not reset)");
        EXPECT_LT(children_peak_kb(), kChildBoundKb);
        EXPECT_FALSE(running_query_child());
        EXPECT_TRUE(temp_root_empty()) << "a temporary file outlived its question";
        EXPECT_FALSE(h.db->poisoned());
    }
    auto conn = core::lock_db(*h.db);
    ASSERT_TRUE(conn);
    EXPECT_NO_THROW(conn->exec("INSERT INTO customers(name) VALUES ('甲')"));
}

TEST_F(HostileSqlTest, WhileAStatementReadsWritesGoThroughAndAnotherQuestionIsAnsweredAtOnce) {
    FakeNode node(bin(), model_answer(kSlowJoin));
    auto question = ask_table();
    const auto deadline = wait_for_child(question);

    // The writes neither wait for the reader nor fail on it: each is answered, done, while
    // the statement still holds its read of the file.
    auto add = start("db_add", {{"payload", {{"name", "读写并行"}}}});
    auto plan = start("plan_save", {{"payload", {{"period", "2026-09"}, {"dealers", {{{"customer", "A"}, {"task", 1}}}}}}});
    auto state = start("update_state", json::object());
    auto again = start("ai_ask", {{"payload", {{"type", "chat"}, {"question", "再问一次"}}}});
    for (auto* p : {&add, &plan, &state, &again}) ASSERT_TRUE(p->answered_within(300s));
    auto added = add.answer.get().value();
    EXPECT_EQ(added["ok"], true) << added;
    auto planned = plan.answer.get().value();
    EXPECT_EQ(planned, json::parse(R"({"dealerCount": 1, "ok": true, "productCount": 0})")) << planned;
    EXPECT_EQ(state.answer.get().value()["ok"], true);
    EXPECT_EQ(again.answer.get().value(), json({{"ok", false}, {"error", "上一个问题仍在查询，请稍候再问"}}));
    EXPECT_TRUE(running_query_child()) << "the statement ended before the checks: they prove nothing";
    EXPECT_FALSE(question.answered_within(0ms));
    {
        auto conn = core::lock_db(*h.db);
        core::Stmt s(*conn, "SELECT count(*) FROM customers WHERE name = '读写并行'");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.int64(0), 1);
    }

    deadline_clock.set(deadline);
    ASSERT_TRUE(question.answered_within(300s));
    EXPECT_EQ(question.answer.get().value(),
              json({{"ok", false}, {"error", "查询执行失败：查询超过 20 秒未完成，已停止"}}));
    // The next question runs again.
    FakeNode next(bin(), model_answer("SELECT count(*) AS n FROM sales"));
    auto r = h.value("ai_ask", {{"payload", {{"type", "table"}, {"question", "几行"}}}});
    EXPECT_EQ(r["data"]["rows"], json::parse(R"([{"n":2000}])")) << r;
}

TEST_F(HostileSqlTest, ALargeResultStopsAtTheRowOrTextCapWithItsNote) {
    struct Case {
        const char* sql;
        std::size_t rows;
        const char* summary;
    };
    const Case cases[] = {
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 6000) SELECT x FROM c", 5000,
         "查询完成：5000 行结果。（仅显示前 5000 行）"},
        // 1 MB blobs are 1,333,336 characters of base64 each: twelve fit in 16 MiB.
        {"SELECT customer, randomblob(1000000) AS b FROM sales", 12, "查询完成：12 行结果。（仅显示前 12 行）"},
        // 13 MB is more than 16 MiB as base64: the first row itself does not fit.
        {"SELECT randomblob(13000000) AS b FROM sales", 0, "查询完成：第 1 行结果超过 16 MB 的显示上限，未能显示。"},
    };
    for (const auto& c : cases) {
        FakeNode node(bin(), model_answer(c.sql));
        PeakMemory memory;
        auto question = ask_table();
        ASSERT_TRUE(question.answered_within(300s)) << c.sql;
        auto r = question.answer.get().value();
        ASSERT_TRUE(r["ok"]) << r;
        EXPECT_EQ(r["data"]["rows"].size(), c.rows) << c.sql;
        EXPECT_EQ(r["data"]["truncated"], true) << c.sql;
        EXPECT_EQ(r["data"]["summary"], c.summary) << c.sql;
        // The reply itself (up to 16 MiB of text, held as rows and once more as the reply's
        // text) is all the program keeps.
        EXPECT_LT(memory.growth_kb(), kMemoryBoundKb + 3 * 16 * 1024 * kAllocatorFactor) << c.sql;
    }
}

// Temporary tables within the budget together answer as usual; rows of control
// characters stop at the text cap as the reply sends them (six bytes each), not as
// stored; a statement's process ended from outside is reported as just that.
TEST_F(HostileSqlTest, TemporaryStorageWithinTheBudgetAnswersAndTheReplyIsCappedAsSent) {
    {
        FakeNode node(bin(), model_answer(repeated_ctes(5, 10000) + " SELECT " + ctes_read(5)));
        TempWatch temp(temp_root());
        auto question = ask_table();
        ASSERT_TRUE(question.answered_within(300s));
        EXPECT_LE(temp.stop(), kTempFileBound);
        auto r = question.answer.get().value();
        EXPECT_EQ(r["data"]["rows"], json::parse(R"([{"s":1}])")) << r.dump().substr(0, 300);
    }
    {
        // 1,000,000 characters of U+0001 a row: 6 MB as sent, so two rows fit in 16 MiB.
        FakeNode node(bin(), model_answer("SELECT replace(hex(zeroblob(1000000)), '00', char(1)) AS t FROM sales"));
        PeakMemory memory;
        auto question = ask_table();
        ASSERT_TRUE(question.answered_within(300s));
        auto answer = question.answer.get();
        EXPECT_LT(answer.text.size(), std::size_t(16) << 20);
        auto r = answer.value();
        ASSERT_EQ(r["ok"], true) << answer.text.substr(0, 300);
        EXPECT_EQ(r["data"]["rows"].size(), 2u);
        EXPECT_EQ(r["data"]["truncated"], true);
        EXPECT_LT(memory.growth_kb(), kMemoryBoundKb + 3 * 16 * 1024 * kAllocatorFactor);
    }
    {
        FakeNode node(bin(), model_answer(kSlowJoin));
        auto question = ask_table();
        wait_for_child(question);
        ::kill(*running_query_child(), SIGKILL);
        ASSERT_TRUE(question.answered_within(300s));
        EXPECT_EQ(question.answer.get().value(),
                  json({{"ok", false}, {"error", "查询执行失败：查询进程意外结束（信号 9）"}}));
        EXPECT_TRUE(temp_root_empty());
    }
}

// The bound on temporary storage follows the store: from a base of 1 MB here (64 MB in the
// program) over a store of several, a grouping of the whole table that needs more than the
// base answers, while a statement that only multiplies rows still stops at the bound.
TEST_F(HostileSqlTest, TheTemporaryStorageBoundFollowsTheStore) {
    {
        auto conn = core::lock_db(*h.db);
        conn->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 150000)"
                   " INSERT INTO sales(period, region, customer, materialName, netRevenue)"
                   " SELECT '2026-08', 'r' || (x % 7), printf('客户%08d', x), printf('物料%020d', x), x FROM c");
    }
    const auto db = core::db_path();
    const ChildLimits store = child_limits_for(db, 1 << 20);
    EXPECT_GE(store.file_bytes, fs::file_size(db));
    const std::string grouping =
        "SELECT customer, materialName, SUM(netRevenue) AS s FROM sales GROUP BY customer, materialName ORDER BY s DESC LIMIT 2";
    struct Case {
        const char* what;
        std::string sql;
        ChildLimits child;
        std::string error;  // empty: answered
    } cases[] = {
        {"the grouping within the base alone", grouping, ChildLimits{store.memory_bytes, 1 << 20}, "临时文件超过 1 MB"},
        {"the grouping within the store's bound", grouping, store, ""},
        {"rows multiplied", "SELECT count(*) AS n FROM (SELECT DISTINCT a.customer, b.materialName FROM sales a, sales b)",
         store, "临时文件超过 " + core::size_limit_text(store.file_bytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempWatch temp(temp_root());
        auto r = run_query_in_child(db, c.sql, QueryLimits{}, c.child);
        EXPECT_LE(temp.stop(), c.child.file_bytes);
        EXPECT_EQ(r.ok, c.error.empty()) << r.error;
        if (c.error.empty()) {
            ASSERT_EQ(r.rows.size(), 2u);
            EXPECT_EQ(r.rows[0]["s"], 150000);
        } else {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_TRUE(temp_root_empty());
    }
}

}  // namespace
}  // namespace quorin::ai::test

namespace quorin::ai::test {
namespace {

// A table question over a store larger than the 64 MB base, asked as the page asks it:
// grouping the whole `sales` table needs more temporary storage than the base and
// answers; a statement that only multiplies rows still stops at the store's bound.
TEST_F(HostileSqlTest, AWholeTableQuestionOverAStoreLargerThanTheBaseAnswers) {
    const auto db = core::db_path();
    {
        auto conn = core::lock_db(*h.db);
        conn->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 700000)"
                   " INSERT INTO sales(period, region, customer, materialName, netRevenue)"
                   " SELECT '2026-08', 'r' || (x % 7), printf('客户%040d', x), printf('物料%040d', x), x FROM c");
        // The log folded back, so the store's bound is its file.
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::uintmax_t base = std::uintmax_t(64) << 20;
    ASSERT_GT(fs::file_size(db), base);
    const ChildLimits store = child_limits_for(db);
    struct Case {
        const char* what;
        std::string sql;
        std::string error;  // empty: answered
    } cases[] = {
        {"the whole table grouped",
         "SELECT customer, materialName, SUM(netRevenue) AS s FROM sales GROUP BY customer, materialName ORDER BY s DESC LIMIT 2",
         ""},
        {"rows multiplied", "SELECT count(*) AS n FROM (SELECT DISTINCT a.customer, b.materialName FROM sales a, sales b)",
         "查询执行失败：临时文件超过 " + core::size_limit_text(store.file_bytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode node(bin(), model_answer(c.sql));
        TempWatch temp(temp_root());
        auto question = ask_table();
        ASSERT_TRUE(question.answered_within(300s));
        const std::uintmax_t held = temp.stop();
        auto r = question.answer.get().value();
        EXPECT_LE(held, store.file_bytes);
        if (c.error.empty()) {
            ASSERT_EQ(r["ok"], true) << r.dump();
            ASSERT_EQ(r["data"]["rows"].size(), 2u);
            EXPECT_EQ(r["data"]["rows"][0]["s"], 700000);
            EXPECT_GT(held, base) << "the grouping fitted the base: it shows nothing about the store's bound";
        } else {
            EXPECT_EQ(r, json({{"ok", false}, {"error", c.error}}));
        }
        EXPECT_TRUE(temp_root_empty());
    }
}

}  // namespace
}  // namespace quorin::ai::test
