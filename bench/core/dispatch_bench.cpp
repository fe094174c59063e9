// A command round trip with db_get_all-shaped work over 10,000 customers: called through
// the dispatcher directly, and through the loopback HTTP door. Run:
//   build/bench/core/bench_dispatch
// and compare the two times (the door's overhead is the ratio).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "core/rows.hpp"
#include "shell/http/http_door.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;

namespace {

struct World {
    test::CoreHarness h;
    shell_http::EventHub hub;
    std::unique_ptr<shell_http::HttpServer> server;
    int port = -1;
    World() {
        {
            auto conn = lock_db(*h.db);
            Tx tx(*conn);
            Stmt ins(*conn,
                     "INSERT INTO customers (name, alias, district, owner, orders, kg, amt, status, account, credential, "
                     "contact_name, contact_info, balance, brand) VALUES (?1, ?2, '华东', '张三', ?3, ?4, ?5, '正常', "
                     "?6, 'cGFzcw==', '李四', '13800000000', 12.5, 'molbrant')");
            for (int i = 0; i < 10000; ++i) {
                ins.reset();
                ins.bind(1, "客户" + std::to_string(i)).bind(2, "别名" + std::to_string(i)).bind(3, i).bind(4, i * 1.5);
                ins.bind(5, i * 3.25).bind(6, "acct" + std::to_string(i));
                ins.run();
            }
            tx.commit();
        }
        h.dispatcher->sync("db_get_all", [](Db& db) {
            auto conn = lock_db(db);
            if (!conn) return conn.failure();
            return rows_reply(*conn, "SELECT * FROM customers ORDER BY id");
        });
        server = std::make_unique<shell_http::HttpServer>(*h.dispatcher, hub, "bench");
        port = server->bind(0);
        server->start_background();
    }
};

World& world() {
    static World w;
    return w;
}

void BM_Direct(benchmark::State& state) {
    auto& w = world();
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = w.h.call("db_get_all");
        bytes = r.text.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["reply_bytes"] = double(bytes);
}

void BM_HttpDoor(benchmark::State& state) {
    auto& w = world();
    httplib::Client c("127.0.0.1", w.port);
    c.set_keep_alive(true);
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = c.Post("/__mv/invoke", {{"X-MV-Token", "bench"}}, R"({"cmd":"db_get_all","args":{}})",
                        "application/json");
        if (!r || r->status != 200) state.SkipWithError("request failed");
        bytes = r->body.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["reply_bytes"] = double(bytes);
}

}  // namespace

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpDoor)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
