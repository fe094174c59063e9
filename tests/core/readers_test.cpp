// The readers: reads beside the main executor on a small fixed pool, in arrival order,
// seeing every write answered before they were asked, and ending at a stop so the file
// alone holds what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;
using quorin::test::CoreHarness;
namespace fs = std::filesystem;

namespace {

// Collects the answers of calls sent without waiting, by the order they were sent.
struct Answers {
    std::mutex m;
    std::vector<std::optional<test::CallResult>> got;
    ReplyPtr reply(std::size_t i) {
        {
            std::lock_guard g(m);
            if (got.size() <= i) got.resize(i + 1);
        }
        return std::make_shared<Reply>([this, i](bool resolved, std::string text) {
            std::lock_guard g(m);
            got[i] = test::CallResult{resolved, std::move(text)};
        });
    }
    std::size_t count() {
        std::lock_guard g(m);
        std::size_t n = 0;
        for (auto& a : got) n += a.has_value();
        return n;
    }
    test::CallResult at(std::size_t i) {
        std::lock_guard g(m);
        return *got.at(i);
    }
};

// What a reader does here takes milliseconds: a state not reached within seconds never comes.
constexpr std::chrono::milliseconds kSoon = std::chrono::seconds(10);
template <typename Pred>
bool soon(Pred ok) {
    return test::wait_until(ok, kSoon);
}

// The customer named in a read's arguments, as a number.
int read_number(const std::optional<std::string>& customer) { return customer ? std::stoi(*customer) : -1; }

}  // namespace

TEST(Readers, MoreReadsThanReadersAreAllAnsweredInArrivalOrderOnAFewThreads) {
    CoreHarness h;
    constexpr int kReads = 12;
    // Each read holds its reader until its own gate opens.
    std::vector<std::promise<void>> gates(kReads);
    std::vector<std::shared_future<void>> opened;
    for (auto& g : gates) opened.push_back(g.get_future().share());
    std::mutex m;
    std::vector<int> started;
    h.dispatcher->read("sales_read_master", [&](Db& db, std::optional<json>, std::optional<std::string> customer) {
        const int n = read_number(customer);
        {
            std::lock_guard g(m);
            started.push_back(n);
        }
        opened.at(std::size_t(n)).wait();
        auto conn = read_db(db);
        Stmt st(*conn, "SELECT COUNT(*) FROM customers");
        st.step();
        return json{{"count", st.int64(0)}, {"n", n}};
    });
    h.open().exec("INSERT INTO customers(name) VALUES ('a'), ('b')");
    Answers answers;
    for (int i = 0; i < kReads; ++i)
        h.dispatcher->invoke("sales_read_master", json{{"customer", std::to_string(i)}}, answers.reply(std::size_t(i)));
    auto started_count = [&] {
        std::lock_guard g(m);
        return int(started.size());
    };
    // The pool's readers take the first reads; the rest wait their turn, on no thread.
    ASSERT_TRUE(soon([&] { return started_count() == ReaderPool::kReaders; }));
    EXPECT_EQ(h.dispatcher->readers().queued(), kReads - ReaderPool::kReaders);
    EXPECT_EQ(h.dispatcher->readers().threads(), ReaderPool::kReaders);
    EXPECT_EQ(h.runtime.running(), 0);
    EXPECT_EQ(answers.count(), 0u);
    // Each read let go frees one reader, which takes the read asked next.
    for (int i = 0; i < kReads; ++i) {
        gates[std::size_t(i)].set_value();
        ASSERT_TRUE(soon([&] { return answers.count() == std::size_t(i + 1); })) << i;
        const int expected = std::min(kReads, i + 1 + ReaderPool::kReaders);
        ASSERT_TRUE(soon([&] { return started_count() == expected; })) << i;
        EXPECT_LE(h.dispatcher->readers().threads(), ReaderPool::kReaders);
    }
    // Begun in the order asked: the first reads together, one per reader (in whatever order
    // their threads happen to run), then each as a reader came free.
    std::vector<int> in_order;
    for (int i = 0; i < kReads; ++i) in_order.push_back(i);
    std::sort(started.begin(), started.begin() + ReaderPool::kReaders);
    EXPECT_EQ(started, in_order);
    for (int i = 0; i < kReads; ++i) {
        auto a = answers.at(std::size_t(i));
        EXPECT_TRUE(a.resolved) << a.text;
        EXPECT_EQ(a.value(), (json{{"count", 2}, {"n", i}}));
    }
    // The readers stay, and no more of them were started.
    EXPECT_EQ(h.dispatcher->readers().threads(), ReaderPool::kReaders);
}

TEST(Readers, AReadSeesEveryWriteAnsweredBeforeItWasAsked) {
    CoreHarness h;
    h.dispatcher->sync("db_add", [](Db& db, json payload) {
        auto conn = lock_db(db);
        if (!conn) return conn.failure();
        Tx tx(*conn);
        Stmt st(*conn, "INSERT INTO customers(name) VALUES (?1)");
        st.bind(1, payload.get<std::string>()).run();
        const auto id = conn->last_insert_rowid();
        tx.commit();
        return json{{"id", id}};
    });
    h.dispatcher->read("sales_read_master", [](Db& db, std::optional<json>, std::optional<std::string>) {
        auto conn = read_db(db);
        Stmt st(*conn, "SELECT COALESCE(MAX(id), 0) FROM customers");
        st.step();
        return json{{"max", st.int64(0)}};
    });
    // Readers kept busy beside it, so every reader's connection has read before (a reader
    // that kept its moment from an earlier read would answer without the new rows).
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) h.call("sales_read_master");
    });
    for (int i = 0; i < 200; ++i) {
        const auto id = h.value("db_add", json{{"payload", "c" + std::to_string(i)}}).at("id").get<std::int64_t>();
        // Several reads asked at once after the answer: whichever reader takes each.
        std::vector<std::future<test::CallResult>> reads;
        for (int k = 0; k < ReaderPool::kReaders + 1; ++k)
            reads.push_back(std::async(std::launch::async, [&] { return h.call("sales_read_master"); }));
        for (auto& r : reads) {
            auto got = r.get();
            ASSERT_TRUE(got.resolved) << got.text;
            ASSERT_GE(got.value().at("max").get<std::int64_t>(), id) << "write " << i;
        }
    }
    stop = true;
    busy.join();
}

TEST(Readers, AReadThatCannotStartIsAnsweredInChinese) {
    CoreHarness h;
    h.dispatcher->read("sales_read_master", [](Db&, std::optional<json>, std::optional<std::string>) { return json(1); });
    h.dispatcher->async("auth_me", [] { return json("me"); });
    h.dispatcher->sync("app_open_external", [](std::string) -> Outcome {
        return Outcome::answer_later([]() -> Outcome { return json("opened"); });
    });
    set_thread_start_refusal([] { return true; });
    const std::string scarce = "未能开始：系统资源不足（Resource temporarily unavailable）";
    auto read = h.call("sales_read_master");
    auto body = h.call("auth_me");
    auto later = h.call("app_open_external", json{{"url", "https://a.test/"}});
    set_thread_start_refusal({});
    EXPECT_FALSE(read.resolved);
    EXPECT_EQ(read.text, "读取数据（sales_read_master）" + scarce);
    EXPECT_FALSE(body.resolved);
    EXPECT_EQ(body.text, "本次操作（auth_me）" + scarce);
    EXPECT_FALSE(later.resolved);
    EXPECT_EQ(later.text, "本次操作（app_open_external）的后续步骤" + scarce);
    // Once threads can be had again, the same calls go through.
    EXPECT_EQ(h.call("sales_read_master").text, "1");
    EXPECT_EQ(h.call("auth_me").text, "\"me\"");
    EXPECT_EQ(h.call("app_open_external", json{{"url", "https://a.test/"}}).text, "\"opened\"");
}

// A stop while reads hold their moment open and a write was answered during them: the
// reads are ended, the log is copied into the file and removed, and the file alone holds
// the write.
TEST(Readers, AStopWithReadsHeldOpenLeavesTheFileAloneHoldingTheAnsweredWrite) {
    test::TempDataDir dir;
    auto opened = open_database();
    ASSERT_TRUE(opened);
    ensure_core_tables(*opened);
    // As in the program, the Db outlives everything: its lock stays held after the exit.
    static Db* shared = new Db(std::move(*opened));
    Db& db = *shared;
    test::EventSink shell;
    ThreadExecutor main;
    AsyncRuntime runtime;
    App app(db, shell, runtime);
    Dispatcher d(app, main);
    {
        auto conn = lock_db(db);
        conn->exec("INSERT INTO customers(name) VALUES ('before')");
    }
    std::atomic<int> holding{0};
    // Each read steps through rows without end, its read transaction open all along, as a
    // long read of a large store does.
    d.read("sales_read_master", [&](Db& db, std::optional<json>, std::optional<std::string>) {
        auto conn = read_db(db);
        Stmt names(*conn, "SELECT COUNT(*) FROM customers");
        names.step();
        Stmt st(*conn, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c");
        st.step();
        ++holding;
        while (st.step()) {
        }
        return json("read to the end");
    });
    Answers answers;
    const int kReads = ReaderPool::kReaders + 2;
    for (int i = 0; i < kReads; ++i) d.invoke("sales_read_master", json::object(), answers.reply(std::size_t(i)));
    ASSERT_TRUE(soon([&] { return holding == ReaderPool::kReaders; }));
    {
        auto conn = lock_db(db);
        Tx tx(*conn);
        conn->exec("INSERT INTO customers(name) VALUES ('answered during the reads')");
        tx.commit();
    }
    ASSERT_TRUE(fs::exists(test::wal_path()));
    d.stop_reads();
    close_for_exit(db);
    EXPECT_FALSE(fs::exists(test::wal_path()));
    EXPECT_FALSE(fs::exists(test::shm_path()));
    // Every read was answered: the running ones as cut short, the waiting ones as not begun.
    ASSERT_EQ(answers.count(), std::size_t(kReads));
    for (int i = 0; i < kReads; ++i) {
        auto a = answers.at(std::size_t(i));
        EXPECT_FALSE(a.resolved) << i;
        if (i < ReaderPool::kReaders) EXPECT_EQ(a.text, "数据库操作被中断（interrupted）") << i;
        else EXPECT_EQ(a.text, "读取数据（sales_read_master）未能开始：程序正在退出") << i;
    }
    // The file alone, copied where no log can be beside it, holds the write.
    const fs::path alone = dir.root() / "alone.db";
    fs::copy_file(db_path(), alone);
    auto copy = Connection::open(alone);
    Stmt names(copy, "SELECT group_concat(name, ',') FROM (SELECT name FROM customers ORDER BY id)");
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.text(0), "before,answered during the reads");
}

// Reads that never stop, each ending only after the next began, beside writes that go on:
// the log is given back as the readers move past it, not only at exit.
TEST(Readers, TheLogStaysBoundedWhileReadsOverlapAndWritesGoOn) {
    CoreHarness h;
    h.open().exec("CREATE TABLE blobs (v BLOB)");
    std::atomic<long> begun{0}, ended{0};
    std::atomic<bool> stop{false};
    h.dispatcher->read("sales_read_master", [&](Db& db, std::optional<json>, std::optional<std::string>) {
        auto conn = read_db(db);
        Tx moment(*conn);
        Stmt st(*conn, "SELECT COUNT(*) FROM blobs");
        st.step();
        const long mine = ++begun;
        // Held until the read after it has begun: some read always holds its moment.
        while (!stop && begun.load() <= mine) std::this_thread::yield();
        ++ended;
        return json(st.int64(0));
    });
    std::atomic<long> outstanding{0};
    std::thread feeder([&] {
        while (!stop) {
            if (outstanding.load() >= ReaderPool::kReaders + 1) {
                std::this_thread::yield();
                continue;
            }
            ++outstanding;
            h.dispatcher->invoke("sales_read_master", json::object(),
                                 std::make_shared<Reply>([&](bool, std::string) { --outstanding; }));
        }
    });
    auto write = [&] {
        auto conn = lock_db(*h.db);
        conn->exec("INSERT INTO blobs VALUES (randomblob(65536))");
    };
    // Writes between which the readers move on: 400 of 64 KB, 26 MB through the log.
    std::uintmax_t largest = 0;
    for (int i = 0; i < 400; ++i) {
        write();
        largest = std::max(largest, test::wal_size());
        const long after = ended.load() + 2 * (ReaderPool::kReaders + 1);
        ASSERT_TRUE(test::wait_until([&] { return ended.load() >= after; }, kSoon, std::chrono::milliseconds(0)));
    }
    // 26 MB went through the log: kept within its limit, it was checkpointed as the reads
    // moved on (how far below the limit it stays depends on how busy the machine is).
    EXPECT_LE(largest, std::uintmax_t(kWalSizeLimit)) << "the log grew while reads overlapped";
    // A burst with no pause for the readers: 20 MB at once; then, the reads still going on,
    // the log comes back within its limit.
    for (int i = 0; i < 320; ++i) write();
    const auto after_burst = test::wal_size();
    EXPECT_TRUE(soon([&] { return test::wal_size() <= std::uintmax_t(kWalSizeLimit); }))
        << "after the burst: " << after_burst << ", now " << test::wal_size();
    stop = true;
    feeder.join();
    ASSERT_TRUE(soon([&] { return outstanding.load() == 0; }));
}

namespace {

// Reads that hold their reader until let go: a long read (no dealer named) waits at the
// gate; a short one (one dealer, one month) answers at once. Counts what began.
struct GatedReads {
    // Shared with the reads themselves: a read still on its reader when the test ends (an
    // assertion gave up early) keeps what it waits on alive.
    struct State {
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::atomic<int> long_begun{0}, short_begun{0};
        std::once_flag opening;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::atomic<int>& long_begun = state->long_begun;
    std::atomic<int>& short_begun = state->short_begun;
    void open() {
        std::call_once(state->opening, [&] { state->gate.set_value(); });
    }
    // Let go of whatever still waits, so the readers can stop.
    ~GatedReads() { open(); }

    void register_on(Dispatcher& d) {
        d.read("sales_read_master", [state = state](Db&, std::optional<json>, std::optional<std::string> customer) {
            if (customer) {
                ++state->short_begun;
                return json("short");
            }
            ++state->long_begun;
            state->opened.wait();
            return json("long");
        });
    }
};

const json kYear = {"2026-01", "2026-02", "2026-03", "2026-04", "2026-05", "2026-06",
                    "2026-07", "2026-08", "2026-09", "2026-10", "2026-11", "2026-12"};
const json kShortRead = {{"customer", "甲"}, {"periods", {"2026-03", "2026-02", "2025-03"}}};

}  // namespace

// Year reads fill every reader and queue behind: a dealer's month is still answered at
// once, by the reader kept for such reads; the year reads then finish in their order.
TEST(Readers, AShortReadIsAnsweredWhileYearReadsHoldEveryReader) {
    CoreHarness h;
    GatedReads reads;
    reads.register_on(*h.dispatcher);
    Answers answers;
    constexpr int kYearReads = 12;
    for (int i = 0; i < kYearReads; ++i)
        h.dispatcher->invoke("sales_read_master", json{{"periods", kYear}}, answers.reply(std::size_t(i)));
    ASSERT_TRUE(soon([&] { return reads.long_begun == ReaderPool::kReaders; }));
    // A dealer named but a year asked is no short read: it waits with the others.
    h.dispatcher->invoke("sales_read_master", json{{"customer", "甲"}, {"periods", kYear}}, answers.reply(kYearReads));
    for (int i = 0; i < 3; ++i) {
        const auto r = h.call("sales_read_master", kShortRead);
        EXPECT_TRUE(r.resolved) << r.text;
        EXPECT_EQ(r.text, "\"short\"");
    }
    EXPECT_EQ(reads.long_begun, ReaderPool::kReaders);
    EXPECT_EQ(h.dispatcher->readers().queued(), kYearReads + 1 - ReaderPool::kReaders);
    EXPECT_EQ(h.dispatcher->readers().threads(), ReaderPool::kReaders + ReaderPool::kShortReaders);
    reads.open();
    ASSERT_TRUE(soon([&] { return answers.count() == kYearReads + 1; }));
    for (int i = 0; i < kYearReads; ++i) EXPECT_EQ(answers.at(std::size_t(i)).text, "\"long\"") << i;
    EXPECT_EQ(answers.at(kYearReads).text, "\"short\"");
}

// A read whose asker has gone is not run: answered as never begun when a reader comes to it.
// A lane holds so many reads; one more is refused at once, and the other lane still serves.
TEST(Readers, ReadsNobodyWaitsForAreDroppedAndTheQueueIsBounded) {
    CoreHarness h;
    GatedReads reads;
    reads.register_on(*h.dispatcher);
    Answers held;
    for (int i = 0; i < ReaderPool::kReaders; ++i)
        h.dispatcher->invoke("sales_read_master", json{{"periods", kYear}}, held.reply(std::size_t(i)));
    ASSERT_TRUE(soon([&] { return reads.long_begun == ReaderPool::kReaders; }));

    // A full lane: one more is refused at once, before any reader is free.
    Answers queued;
    std::vector<ReplyPtr> replies;
    for (int i = 0; i < ReaderPool::kMaxQueued; ++i) {
        replies.push_back(queued.reply(std::size_t(i)));
        h.dispatcher->invoke("sales_read_master", json{{"periods", kYear}}, replies.back());
    }
    EXPECT_EQ(h.dispatcher->readers().queued(), ReaderPool::kMaxQueued);
    const auto refused = h.call("sales_read_master", json{{"periods", kYear}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.text, "读取数据（sales_read_master）未能开始：等待中的读取已有 64 个，请稍后再试");
    EXPECT_EQ(h.call("sales_read_master", kShortRead).text, "\"short\"");

    // Half of the queued askers leave: a newcomer finds room, and the gone are never run.
    for (int i = 0; i < ReaderPool::kMaxQueued; i += 2) replies[std::size_t(i)]->abandon();
    Answers late;
    h.dispatcher->invoke("sales_read_master", json{{"periods", kYear}}, late.reply(0));
    EXPECT_EQ(h.dispatcher->readers().queued(), ReaderPool::kMaxQueued / 2 + 1);
    reads.open();
    // every read answered, the first ones too: none may answer into what the test let go
    ASSERT_TRUE(soon([&] {
        return held.count() == std::size_t(ReaderPool::kReaders) &&
               queued.count() == std::size_t(ReaderPool::kMaxQueued) && late.count() == 1;
    }));
    EXPECT_EQ(reads.long_begun, ReaderPool::kReaders + ReaderPool::kMaxQueued / 2 + 1);
    for (int i = 0; i < ReaderPool::kMaxQueued; ++i) {
        const auto a = queued.at(std::size_t(i));
        if (i % 2 == 0) EXPECT_EQ(a.text, "读取数据（sales_read_master）未能开始：请求方已断开") << i;
        else EXPECT_EQ(a.text, "\"long\"") << i;
    }
    EXPECT_EQ(late.at(0).text, "\"long\"");
}

// Reads that overlap without pause, each keeping its moment a little while, beside a writer
// that never waits for them: some read is always on the log, so it is emptied only by
// holding new reads back a moment. Without that it grows with every write.
TEST(Readers, TheLogIsEmptiedPastItsGateThoughReadsNeverPause) {
    CoreHarness h;
    h.open().exec("CREATE TABLE blobs (v BLOB)");
    std::atomic<bool> stop{false};
    h.dispatcher->read("sales_read_master", [&](Db& db, std::optional<json>, std::optional<std::string>) {
        auto conn = read_db(db);
        Tx moment(*conn);
        Stmt st(*conn, "SELECT COUNT(*) FROM blobs");
        st.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return json(st.int64(0));
    });
    std::atomic<long> outstanding{0};
    std::thread feeder([&] {
        while (!stop) {
            if (outstanding.load() >= ReaderPool::kReaders + 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++outstanding;
            h.dispatcher->invoke("sales_read_master", json::object(),
                                 std::make_shared<Reply>([&](bool, std::string) { --outstanding; }));
        }
    });
    ASSERT_TRUE(soon([&] { return outstanding.load() > ReaderPool::kReaders; }));
    // 160 MB through the log, five times the gate, as fast as the writer can.
    std::uintmax_t largest = 0;
    for (int i = 0; i < 2560; ++i) {
        auto conn = lock_db(*h.db);
        conn->exec("INSERT INTO blobs VALUES (randomblob(65536))");
        largest = std::max(largest, test::wal_size());
    }
    stop = true;
    feeder.join();
    ASSERT_TRUE(soon([&] { return outstanding.load() == 0; }));
    EXPECT_LE(largest, std::uintmax_t(64) << 20) << "the log grew while reads overlapped";
}
