/*
 * Checks the command table, then drives a dispatcher through a test harness and compares the
 * answers with exact texts. A test registers bodies under names from the table, sends a call with
 * JSON arguments, and gets back a resolved flag and a text: the reply as JSON, or the rejection
 * message. Registration comes before the call, since a name without a body is answered as unknown.
 * Later tests use promises to hold a body at a known point, which shows which calls wait on the
 * main executor and which run beside it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/rows.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;
using quorin::test::CoreHarness;

// What the page relies on: one entry per name, found by that name alone, and within a
// command one argument per key of the argument object.
TEST(CommandTable, EachNameOnceFoundByItselfWithEachArgumentNamedOnce) {
    // Insertion into a set reports through `second` whether the key was new, so a duplicate fails
    // on its second appearance, with the trace naming the entry.
    std::set<std::string> names;
    for (const auto& c : command_table()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(names.insert(c.name).second) << "twice in the table";
        // Compares addresses, not contents: the lookup must return this very entry. With two
        // entries of one name, at least one of them would fail here.
        EXPECT_EQ(find_command_spec(c.name), &c);
        EXPECT_FALSE(c.name.empty());
        std::set<std::string> keys;
        for (const auto& a : c.args) EXPECT_TRUE(keys.insert(a.key).second) << a.key;
    }
    EXPECT_EQ(find_command_spec("no_such_command"), nullptr);
}

// Registers bodies that echo what they received, for a few commands of each argument shape.
static void register_echoes(Dispatcher& d) {
    // A name takes one body per dispatcher, so a test that calls this helper must pick other names
    // for its own bodies. Argument keys come from the table, not from the lambda: the parameter
    // `p` of import_parse_file is filled from `filePath`.
    d.sync("db_add", [](Db&, json payload) { return json{{"payload", payload}}; });
    d.sync("task_group_get_by_id", [](Db&, std::int64_t id) { return json{{"id", id}}; });
    d.sync("plugin_toggle", [](Db&, std::string id, bool enabled) { return json{{"enabled", enabled}, {"id", id}}; });
    // An optional parameter is empty both when the key is missing and when its value is null.
    // Echoing "absent" makes that visible, where a plain json parameter such as db_add's payload
    // accepts null as a value.
    d.sync("import_parse_file", [](std::optional<std::string> p) { return json{{"path", p ? json(*p) : json("absent")}}; });
    d.sync("report_get_weekly_data",
           [](Db&, std::string period, std::optional<json> config, std::optional<std::string> plugin) {
               return json{{"config", config ? *config : json("absent")},
                           {"period", period},
                           {"pluginId", plugin ? json(*plugin) : json("absent")}};
           });
    // A lock that can't be taken is returned as the body's own answer, not thrown. Later tests use
    // this command as a probe: the empty customers table gives {"data":[],"ok":true} as long as
    // the database can still be used.
    d.sync("db_get_all", [](Db& db) {
        auto conn = lock_db(db);
        if (!conn) return conn.failure();
        return rows_reply(*conn, "SELECT * FROM customers ORDER BY id");
    });
    d.async("auth_login", [](json payload) { return json{{"async", payload}}; });
}

// Covers conversion of page arguments before a body runs. An argument the command doesn't know is
// ignored, but a missing or mistyped one rejects the call with a message naming the argument, the
// command and the value received.
TEST(Dispatcher, ExtractsArgumentsByKindWithThePageTexts) {
    CoreHarness h;
    register_echoes(*h.dispatcher);
    struct Case {
        const char* cmd;
        const char* args;
        bool resolved;
        // The reply's JSON when `resolved` is true, otherwise the rejection message. Reply keys
        // are written in ascending order, so the expected literals must list them that way too.
        const char* text;
    };
    // Integers have two upper limits. 9223372036854775808 to 18446744073709551615 still parse as
    // unsigned integers and are refused as out of range; 18446744073709551616 parses as floating
    // point and is refused as a decimal. 3.0 is refused too, because the kind of the JSON value
    // decides, not whether it is whole. When several arguments are wrong only one is reported:
    // plugin_toggle with id 7 and enabled "x" names `id`.
    const Case cases[] = {
        {"db_get_all", "{}", true, R"({"data":[],"ok":true})"},
        {"db_get_all", R"({"extra":1})", true, R"({"data":[],"ok":true})"},
        {"db_add", "{}", false, "参数 `payload` 无效（命令 db_add）：缺少此参数"},
        // Arguments that are no object are refused, never read as none.
        {"db_add", "[]", false, core::kMalformedCallText},
        {"db_get_all", "[]", false, core::kMalformedCallText},
        {"db_get_all", R"("x")", false, core::kMalformedCallText},
        {"db_get_all", "null", false, core::kMalformedCallText},
        {"db_add", R"({"payload":null})", true, R"({"payload":null})"},
        {"task_group_get_by_id", R"({"id":3})", true, R"({"id":3})"},
        {"task_group_get_by_id", R"({"id":-3})", true, R"({"id":-3})"},
        {"task_group_get_by_id", R"({"id":"3"})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是文本 \"3\""},
        {"task_group_get_by_id", R"({"id":3.5})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `3.5`"},
        {"task_group_get_by_id", R"({"id":3.0})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `3.0`"},
        {"task_group_get_by_id", R"({"id":1e20})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `100000000000000000000.0`"},
        // The reader writes floating-point values out in plain decimal, never with an exponent.
        {"task_group_get_by_id", R"({"id":1.5e-7})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `0.00000015`"},
        {"task_group_get_by_id", R"({"id":-2.5E1})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `-25.0`"},
        // Integers past either end of the 64-bit ranges are read as floating-point values.
        {"task_group_get_by_id", R"({"id":-9223372036854775809})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `-9223372036854776000.0`"},
        {"task_group_get_by_id", R"({"id":18446744073709551616})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是小数 `18446744073709552000.0`"},
        {"task_group_get_by_id", R"({"id":18446744073709551615})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：整数 `18446744073709551615` 超出范围"},
        {"task_group_get_by_id", R"({"id":-9223372036854775808})", true, R"({"id":-9223372036854775808})"},
        {"task_group_get_by_id", R"({"id":9223372036854775808})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：整数 `9223372036854775808` 超出范围"},
        {"task_group_get_by_id", R"({"id":null})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是null"},
        {"task_group_get_by_id", R"({"id":true})", false,
         "参数 `id` 无效（命令 task_group_get_by_id）：应为整数，收到的是布尔值 `true`"},
        {"plugin_toggle", R"({"id":"p","enabled":1})", false,
         "参数 `enabled` 无效（命令 plugin_toggle）：应为布尔值，收到的是整数 `1`"},
        {"plugin_toggle", R"({"enabled":true})", false,
         "参数 `id` 无效（命令 plugin_toggle）：缺少此参数"},
        {"plugin_toggle", R"({"id":7,"enabled":"x"})", false,
         "参数 `id` 无效（命令 plugin_toggle）：应为文本，收到的是整数 `7`"},
        {"plugin_toggle", R"({"id":"p","enabled":false})", true, R"({"enabled":false,"id":"p"})"},
        {"import_parse_file", R"({"filePath":null})", true, R"({"path":"absent"})"},
        {"import_parse_file", "{}", true, R"({"path":"absent"})"},
        {"import_parse_file", R"({"filePath":"/a b"})", true, R"({"path":"/a b"})"},
        {"import_parse_file", R"({"filePath":["x"]})", false,
         "参数 `filePath` 无效（命令 import_parse_file）：应为文本，收到的是列表"},
        {"report_get_weekly_data", R"({"period":"2025-01"})", true,
         R"({"config":"absent","period":"2025-01","pluginId":"absent"})"},
        {"report_get_weekly_data", R"({"period":"2025-01","config":{"a":1},"pluginId":7})", false,
         "参数 `pluginId` 无效（命令 report_get_weekly_data）：应为文本，收到的是整数 `7`"},
        {"report_get_weekly_data", R"({"period":{"y":1}})", false,
         "参数 `period` 无效（命令 report_get_weekly_data）：应为文本，收到的是对象"},
        {"auth_login", "{}", false,
         "参数 `payload` 无效（命令 auth_login）：缺少此参数"},
        {"auth_login", R"({"payload":{"a":"\n"}})", true, R"({"async":{"a":"\n"}})"},
    };
    for (const auto& c : cases) {
        // `args` must itself be valid JSON, as json::parse throws on anything else and would end
        // the test before the dispatcher saw the call.
        auto r = h.call(c.cmd, json::parse(c.args));
        EXPECT_EQ(r.resolved, c.resolved) << c.cmd << " " << c.args << " -> " << r.text;
        EXPECT_EQ(r.text, c.text) << c.cmd << " " << c.args;
    }
}

TEST(Dispatcher, OnlyExactNamesMatch) {
    CoreHarness h;
    register_echoes(*h.dispatcher);
    // Near misses of a registered name: a prefix, other letter case, a space at either end. None
    // may be trimmed or folded into a match.
    for (const char* name : {"db_get", "DB_GET_ALL", "db_get_all ", " db_get_all", "Db_get_all", "plugin_list"}) {
        auto r = h.call(name);
        EXPECT_FALSE(r.resolved);
        // The message repeats the name exactly as sent, so the stray spaces show up in it.
        EXPECT_EQ(r.text, std::string("未知命令 ") + name + "，未执行");
    }
}

// A mismatch between a body and the table is a programming error, so it throws std::logic_error at
// registration instead of waiting for the first call.
TEST(Dispatcher, RegistrationChecksTheTable) {
    CoreHarness h;
    auto& d = *h.dispatcher;
    EXPECT_THROW(d.sync("no_such_command", [] { return json(); }), std::logic_error);
    // The refused attempt must leave nothing behind: the same name is registered in its proper
    // mode further down, and that has to succeed.
    EXPECT_THROW(d.async("db_get_all", [](Db&) { return json(); }), std::logic_error);  // wrong mode
    // The table's `id` is an integer, so a text parameter has the right count but the wrong kind.
    EXPECT_THROW(d.sync("task_group_get_by_id", [](Db&, std::string) { return json(); }), std::logic_error);
    // One page argument short: the command takes `id` and `enabled`, and the Db parameter doesn't
    // make up the number.
    EXPECT_THROW(d.sync("plugin_toggle", [](Db&, std::string) { return json(); }), std::logic_error);
    // A second body for a name would silently replace the first.
    d.sync("db_get_all", [](Db&) { return json("first"); });
    EXPECT_THROW(d.sync("db_get_all", [](Db&) { return json("second"); }), std::logic_error);
    EXPECT_EQ(h.value("db_get_all"), json("first"));
}

// The command layer hands a body the application handle and Db wherever its parameters
// name them, and only the page arguments are counted against the table; a body may name
// neither, whether or not its command works on the database.
TEST(Dispatcher, HandsABodyTheStateItsParametersName) {
    CoreHarness h;
    auto& d = *h.dispatcher;
    // State parameters may stand on either side of the page argument. Comparing addresses shows
    // that the body gets the harness's own objects and not copies.
    d.sync("update_emit_test", [&](Db& db, std::string type, App& app) {
        return json{{"app", &app == h.app.get()}, {"db", &db == h.db.get()}, {"type", type}};
    });
    d.sync("task_group_get_by_id", [](std::int64_t id) { return json{{"id", id}}; });
    d.async("crawler_auto_run", [&](App& app) { return json{{"app", &app == h.app.get()}}; });
    EXPECT_EQ(h.call("update_emit_test", {{"updateType", "ready"}}).text, R"({"app":true,"db":true,"type":"ready"})");
    EXPECT_EQ(h.call("task_group_get_by_id", {{"id", 4}}).text, R"({"id":4})");
    EXPECT_EQ(h.call("crawler_auto_run").text, R"({"app":true})");
}

TEST(Dispatcher, ThrowingBodyIsRejectedOnceAndPoisonsOnlyThroughAHeldLock) {
    CoreHarness h;
    // Atomic because a body may run on another thread than the test. The count of 1 checked below
    // shows that a failed body isn't tried again.
    std::atomic<int> runs{0};
    // The return type has to be spelled out: a lambda that only throws would otherwise be deduced
    // to return void.
    h.dispatcher->sync("region_get_all", [&](Db&) -> json {
        ++runs;
        throw std::runtime_error("boom outside");
    });
    // Throws while `conn` is held, so the lock is released by stack unwinding. The db_get_all call
    // further down shows whether the database survived that.
    h.dispatcher->sync("health_fix", [&](Db& db) -> json {
        auto conn = lock_db(db);
        if (!conn) return conn.failure();
        throw std::runtime_error("boom inside");
    });
    register_echoes(*h.dispatcher);
    // Keeps the expected error lines out of the test output and collects them for the check on the
    // "[app] " prefix.
    testing::internal::CaptureStderr();
    auto r1 = h.call("region_get_all");
    EXPECT_FALSE(r1.resolved);
    EXPECT_EQ(r1.text, "boom outside");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(h.call("db_get_all").text, R"({"data":[],"ok":true})");
    auto r2 = h.call("health_fix");
    EXPECT_EQ(r2.text, "boom inside");
    // A database refusal that escapes a body still reads as a sentence, not SQLite's bare words.
    h.dispatcher->sync("product_series_get_all", [](Db&) -> json { throw DbError(SQLITE_FULL, "database or disk is full"); });
    EXPECT_EQ(h.call("product_series_get_all").text, "磁盘空间不足，数据未能写入（database or disk is full）");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[app] "), std::string::npos);
    // It had no transaction open: the database serves the next command.
    EXPECT_EQ(h.call("db_get_all").text, R"({"data":[],"ok":true})");
    // The lock is now poisoned on purpose. The probe's body still runs, and its conn.failure()
    // comes back as an ok:false reply.
    quorin::test::poison_db(*h.db);
    EXPECT_EQ(h.call("db_get_all").text, R"({"error":"poisoned lock: another task failed inside","ok":false})");
}

// The return value tells the caller whether its answer was the one delivered. A late answer
// returns false and never reaches the sink, whichever of resolve and reject it uses.
TEST(Dispatcher, ReplyAcceptsOnlyTheFirstAnswer) {
    int sinks = 0;
    Reply r([&](bool, std::string) { ++sinks; });
    EXPECT_TRUE(r.resolve(json(1)));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_FALSE(r.resolve(json(2)));
    EXPECT_EQ(sinks, 1);
}

// Running out of memory fails the one call, in the user's words, and nothing else: the
// program goes on answering, synchronous and asynchronous calls alike.
TEST(Dispatcher, ACallThatRunsOutOfMemoryIsAnsweredAndTheProgramGoesOn) {
    CoreHarness h;
    h.dispatcher->sync("plan_get_all", [](Db&) -> json { throw std::bad_alloc(); });
    h.dispatcher->async("ai_ask", [](Db&, json) -> json { throw std::bad_alloc(); });
    register_echoes(*h.dispatcher);
    testing::internal::CaptureStderr();
    for (const char* cmd : {"plan_get_all", "ai_ask"}) {
        SCOPED_TRACE(cmd);
        // ai_ask needs the payload, or it would be refused for a missing argument before its body
        // could throw. plan_get_all just ignores the extra key.
        auto r = h.call(cmd, json{{"payload", json::object()}});
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.text, "内存不足，未能完成本次操作（" + std::string(cmd) + "）");
        EXPECT_EQ(h.call("db_get_all").text, R"({"data":[],"ok":true})");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed: out of memory"), std::string::npos);

    // An answer too large to hand on is still an answer: a short refusal takes its place.
    std::vector<std::pair<bool, std::string>> got;
    // Stands in for a receiver that can't take the large answer: it throws on the resolved one and
    // records only what comes after.
    Reply reply([&](bool resolved, std::string text) {
        if (resolved) throw std::bad_alloc();
        got.emplace_back(resolved, std::move(text));
    });
    // Still true, because the call did get an answer. The refusal text carries no command name
    // here, unlike the one above, since this Reply was built without a command.
    EXPECT_TRUE(reply.resolve(json::array({1, 2, 3})));
    EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{false, "内存不足，未能完成本次操作"}}));
}

TEST(Dispatcher, SynchronousCallsRunOneAtATimeInArrivalOrder) {
    CoreHarness h;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> running;
    std::vector<std::string> order;
    std::mutex m;
    h.dispatcher->sync("region_get_all", [&](Db&) {
        // A promise can be set only once, so this body must run a single time per test; a second
        // run would throw.
        running.set_value();
        released.wait();  // the first call holds the main executor
        std::lock_guard<std::mutex> g(m);
        order.push_back("first");
        return json("first");
    });
    h.dispatcher->sync("health_fix", [&](Db&) {
        std::lock_guard<std::mutex> g(m);
        order.push_back("second");
        return json("second");
    });
    // h.call blocks until the answer arrives, so each held call needs a thread of its own while
    // the test goes on.
    auto first = std::async(std::launch::async, [&] { return h.call("region_get_all"); });
    // The second is sent once the first runs (a hang guard bounds the wait).
    ASSERT_EQ(running.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] { return h.call("health_fix"); });
    // The second call has arrived but cannot run while the first holds the executor.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Has to come before the get() calls below, which would otherwise wait forever on a body that
    // is still held.
    release.set_value();
    EXPECT_EQ(first.get().text, "\"first\"");
    EXPECT_EQ(second.get().text, "\"second\"");
    // The replies alone don't show which body ran first; this list does. It is read without the
    // mutex because both calls have finished by now.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(Dispatcher, AsynchronousCallsDoNotHoldTheMainExecutor) {
    CoreHarness h;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Held open like the first call in the previous test, but registered as asynchronous, so the
    // probe below must be answered before the release.
    h.dispatcher->async("auth_me", [&]() {
        released.wait();
        return json("slow");
    });
    register_echoes(*h.dispatcher);
    auto slow = std::async(std::launch::async, [&] { return h.call("auth_me"); });
    // Meanwhile synchronous calls are answered.
    EXPECT_EQ(h.call("db_get_all").text, R"({"data":[],"ok":true})");
    release.set_value();
    EXPECT_EQ(slow.get().text, "\"slow\"");
}

// A body can refuse by returning a value instead of throwing; the text reaches the caller
// unchanged.
TEST(Dispatcher, OutcomeCanRejectTheCall) {
    CoreHarness h;
    h.dispatcher->async("crawler_run", [](Db&, json) { return Outcome::reject("数据库锁定"); });
    auto r = h.call("crawler_run", json{{"payload", json::object()}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "数据库锁定");
}

TEST(Dispatcher, ASynchronousBodyHandsItsWaitToATaskAndTheCallIsAnsweredFromThere) {
    CoreHarness h;
    register_echoes(*h.dispatcher);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> checked_on_main{false};
    // The body's quick part runs in its turn on the main executor; what it would wait for
    // runs as a task and answers the call, whatever it answers.
    h.dispatcher->sync("app_open_external", [&](std::string url) -> Outcome {
        checked_on_main = h.main.on_executor_thread();
        // Captures by value, because the task outlives the body and its `url` parameter. The
        // explicit Outcome return type is needed since the branches return different types.
        return Outcome::answer_later([released, url]() -> Outcome {
            released.wait();
            // The three endings of a task, by url: an exception becomes a rejection with its
            // message, an explicit refusal stays one, and plain JSON resolves the call.
            if (url == "throw") throw std::runtime_error("launcher gone");
            if (url == "refuse") return Outcome::reject("refused");
            return json{{"opened", url}};
        });
    });
    struct Case {
        const char* url;
        bool resolved;
        const char* text;
    };
    const Case cases[] = {
        {"https://a.test/", true, R"({"opened":"https://a.test/"})"},
        {"refuse", false, "refused"},
        {"throw", false, "launcher gone"},
    };
    std::vector<std::future<test::CallResult>> waiting;
    // One thread per call, since each blocks until its task answers. The futures keep the order of
    // `cases`, so results can be matched by index whichever task ends first.
    for (const auto& c : cases)
        waiting.push_back(std::async(std::launch::async, [&h, url = c.url] {
            return h.call("app_open_external", json{{"url", url}});
        }));
    // All three wait, and the main executor still answers the next calls.
    EXPECT_TRUE(test::wait_until([&] { return h.runtime.running() == 3; }));
    EXPECT_EQ(h.call("db_get_all").text, R"({"data":[],"ok":true})");
    // A zero wait only polls: a timeout means the call is still unanswered, so the probe really
    // was served while the three were pending.
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(checked_on_main);
    // One set_value wakes all three tasks, because their copies of the shared future refer to the
    // same state.
    release.set_value();
    for (size_t i = 0; i < waiting.size(); ++i) {
        auto r = waiting[i].get();
        EXPECT_EQ(r.resolved, cases[i].resolved) << cases[i].url;
        EXPECT_EQ(r.text, cases[i].text) << cases[i].url;
    }
}
