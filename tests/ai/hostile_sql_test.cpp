// Table questions whose model writes hostile SQL, through the dispatcher as the page
// calls them: each is answered soon, with memory that stays small, while other commands
// keep answering during the question; the Db lock stays usable afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "ai/questions.hpp"
#include "ai_fixture.hpp"
#include "core/paths.hpp"
#include "support/commands.hpp"

namespace quorin::ai::test {
namespace {

using namespace std::chrono_literals;
using quorin::test::CallResult;
using quorin::test::CoreHarness;
using quorin::test::FixedClock;

constexpr long kMemoryBoundKb = 200 * 1024;

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// The peak resident size of this process from here on, measured against the size now.
class PeakMemory {
public:
    PeakMemory() {
        // Writing 5 resets the peak to the present size, so an earlier test's peak cannot
        // hide this one's; without it the peak can only be compared with the old peak.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        reset_ = clear.good();
        base_kb_ = reset_ ? status_kb("VmRSS") : status_kb("VmHWM");
    }
    long growth_kb() const { return status_kb("VmHWM") - base_kb_; }
    bool reset() const { return reset_; }

private:
    bool reset_ = false;
    long base_kb_ = 0;
};

// A call in flight: its answer arrives whenever the dispatcher gives it.
struct Pending {
    std::future<CallResult> answer;
    bool answered_within(std::chrono::milliseconds ms) { return answer.wait_for(ms) == std::future_status::ready; }
};

// A connection that tells whether someone is reading the database file: a reader's shared
// lock makes an exclusive transaction fail at once.
class ReadProbe {
public:
    ReadProbe() : conn_(core::Connection::open(core::db_path())) { sqlite3_busy_timeout(conn_.raw(), 0); }
    bool someone_reads() {
        int rc = sqlite3_exec(conn_.raw(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        return rc == SQLITE_BUSY;
    }

private:
    core::Connection conn_;
};

std::string model_answer(const std::string& sql) {
    std::string quoted;
    for (char c : json({{"ok", true}, {"text", sql}}).dump()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "printf '%s\\n' '" + quoted + "'";
}

class HostileSqlTest : public ::testing::Test {
protected:
    HostileSqlTest() {
        limits.clock = &watchdog_clock;
        h.services->provide(limits);
        quorin::register_ai_commands(*h.dispatcher, *h.services);
        auto conn = core::lock_db(*h.db);
        conn->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2000)"
                   " INSERT INTO sales(period, region, customer, netRevenue) SELECT '2026-08', 'r' || (x % 7), 'c' || x, x FROM c");
    }
    Pending start(const std::string& cmd, const json& args) {
        auto promise = std::make_shared<std::promise<CallResult>>();
        Pending p{promise->get_future()};
        h.dispatcher->invoke(cmd, args,
                             std::make_shared<core::Reply>([promise](bool resolved, std::string text) {
                                 promise->set_value(CallResult{resolved, std::move(text)});
                             }));
        return p;
    }
    Pending ask_table() { return start("ai_ask", {{"payload", {{"type", "table"}, {"question", "每个区域多少行"}}}}); }
    fs::path bin() const { return h.dir.root() / "bin"; }

    // The watchdog's clock stands still until a test moves it, so a slow statement runs
    // for as long as the test's checks take on however busy a machine. Declared before
    // the harness, whose tasks may read it until the harness ends.
    FixedClock watchdog_clock;
    CoreHarness h;
    QueryLimits limits{10000, 5000};
    ScopedEnv mock{"AI_DEV_MOCK", std::nullopt};
};

TEST_F(HostileSqlTest, HostileStatementsAreAnsweredSoonWithLittleMemoryWhileOtherCommandsAnswer) {
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<5000) SELECT zeroblob(300000000) FROM r",
         "查询执行失败：string or blob too big"},
        {"SELECT count(randomblob(100000000)) FROM sales", "查询执行失败：string or blob too big"},
        {"SELECT hex(fts3_tokenizer('simple')) AS p FROM sales", "查询执行失败：not authorized to use function: fts3_tokenizer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto started = bin() / "started";
        const auto go = bin() / "go";
        fs::remove(started);
        fs::remove(go);
        // The model holds its answer until the test lets it go, so the other command below
        // is asked while the question is certainly in progress.
        FakeNode node(bin(), "touch '" + started.string() + "'; i=0; while [ ! -f '" + go.string() +
                                 "' ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done; " + model_answer(c.sql));
        PeakMemory memory;
        auto question = ask_table();
        ASSERT_TRUE(quorin::test::wait_until([&] { return fs::exists(started); }));
        auto other = start("ai_market", json::object());
        EXPECT_TRUE(other.answered_within(300s)) << "another command waited for the question";
        EXPECT_FALSE(question.answered_within(0ms));
        write_file(go, "");
        const auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(question.answered_within(25s));
        EXPECT_LT(std::chrono::steady_clock::now() - released, 25s);
        auto r = question.answer.get();
        ASSERT_TRUE(r.resolved) << r.text;
        EXPECT_EQ(r.value(), json({{"ok", false}, {"error", c.error}}));
        EXPECT_LT(memory.growth_kb(), kMemoryBoundKb) << (memory.reset() ? "" : "(peak not reset)");
        EXPECT_FALSE(h.db->poisoned());
    }
    auto conn = core::lock_db(*h.db);
    ASSERT_TRUE(conn);
    EXPECT_NO_THROW(conn->exec("INSERT INTO customers(name) VALUES ('甲')"));
}

TEST_F(HostileSqlTest, TheWatchdogStopsASlowStatementWhileOtherCommandsAnswer) {
    // Every row makes 16 MiB of random bytes: 2,000 rows take a minute or more, so the
    // statement is still in one of its steps when the watchdog's time comes.
    FakeNode node(bin(), model_answer("SELECT count(randomblob(16777216)) AS n FROM sales"));
    ReadProbe probe;
    PeakMemory memory;
    auto question = ask_table();
    // The statement reads the file from its first step until it is stopped.
    ASSERT_TRUE(quorin::test::wait_until([&] { return probe.someone_reads() || question.answered_within(0ms); }));
    ASSERT_FALSE(question.answered_within(0ms)) << question.answer.get().text;
    auto other = start("ai_market", json::object());
    ASSERT_TRUE(other.answered_within(300s)) << "another command waited for the statement";
    EXPECT_TRUE(other.answer.get().resolved);
    // Answered while the statement still runs: its time has not come yet.
    EXPECT_TRUE(probe.someone_reads());
    EXPECT_FALSE(question.answered_within(0ms));

    // One millisecond short of the limit the statement goes on; at the limit it stops.
    watchdog_clock.set(9999);
    EXPECT_FALSE(question.answered_within(200ms));
    watchdog_clock.set(10000);
    ASSERT_TRUE(question.answered_within(300s));
    auto r = question.answer.get();
    ASSERT_TRUE(r.resolved) << r.text;
    EXPECT_EQ(r.value(), json({{"ok", false}, {"error", "查询执行失败：查询超过 10 秒未完成，已停止"}}));
    EXPECT_FALSE(probe.someone_reads());
    EXPECT_LT(memory.growth_kb(), kMemoryBoundKb) << (memory.reset() ? "" : "(peak not reset)");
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
    };
    for (const auto& c : cases) {
        FakeNode node(bin(), model_answer(c.sql));
        auto question = ask_table();
        ASSERT_TRUE(question.answered_within(300s)) << c.sql;
        auto r = question.answer.get().value();
        ASSERT_TRUE(r["ok"]) << r;
        EXPECT_EQ(r["data"]["rows"].size(), c.rows) << c.sql;
        EXPECT_EQ(r["data"]["truncated"], true) << c.sql;
        EXPECT_EQ(r["data"]["summary"], c.summary) << c.sql;
    }
}

}  // namespace
}  // namespace quorin::ai::test
